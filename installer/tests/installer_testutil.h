// Helpers shared by the installer's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "testutil.h"

namespace dovranel::testutil {

// The text of a failed result, or a marker that makes the comparison fail when it succeeded.
template <class R>
std::string error_of(const R& r) {
  return r.ok() ? "<succeeded>" : r.error().text();
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// What the calls made inside `f` printed on standard output.
template <class F>
std::string printed(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// The permission bits of the file at `p`.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Points HOME and DOVRANEL_DIR at a temporary home for one test, and restores them.
class TempHome {
 public:
  TempHome() : home_(dir_.path() / "home"), main_(home_ / "it's a \"dir\" $HOME") {
    std::filesystem::create_directories(home_);
    save("HOME", home_);
    save("DOVRANEL_DIR", main_);
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& main() const { return main_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  void save(const std::string& name, const std::filesystem::path& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  TempDir dir_;
  std::filesystem::path home_, main_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace dovranel::testutil
