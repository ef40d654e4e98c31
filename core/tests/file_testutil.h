// Small helpers for the tests of the file modules: whole files written and read with the
// standard library (so that the code under test is not its own oracle), permission bits, and the
// temporary siblings left in a directory.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/file.h"

namespace dovranel::file_testutil {

inline constexpr uint64_t kMiB = 1 << 20;

inline void write_file(const std::filesystem::path& p, ByteView bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  write_file(p, as_bytes(text));
}

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline uint32_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The names ending in ".dv-tmp" directly in `dir`.
inline std::vector<std::string> siblings_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (file::is_temporary_sibling_name(e.path().filename().native())) out.push_back(e.path());
  }
  return out;
}

// The name of a temporary sibling made by another process than this one, such as a process
// killed in the middle of a move leaves behind (see `file::temporary_sibling_name`).
inline std::string name_left_by_another_process() {
  return "." + Uuid::new_v4().to_string() + "." + Uuid::new_v4().to_string() + ".dv-tmp";
}

}  // namespace dovranel::file_testutil
