#include "testutil.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace dovranel::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dovranel-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void tick_past(const struct timespec& t) {
  for (int i = 0; i < 100000000; ++i) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec > t.tv_nsec)) break;
  }
}

void replace_keeping_times(const std::filesystem::path& path, std::string_view text) {
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  tick_past(st.st_ctim);
  std::filesystem::path other = path;
  other += ".user-copy";
  std::ofstream(other, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(other.c_str(), st.st_mode & 07777), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  std::filesystem::rename(other, path);
}

namespace {

// A test CTest lets run longer (see dovranel_slow_tests) is told so through its environment.
std::chrono::seconds hang_limit(std::chrono::seconds limit) {
  const char* env = std::getenv("DOVRANEL_HANG_LIMIT");
  if (env == nullptr) return limit;
  char* end = nullptr;
  const long long s = std::strtoll(env, &end, 10);
  if (end == env || *end != '\0' || s <= limit.count()) return limit;
  return std::chrono::seconds(s);
}

}  // namespace

HangGuard::HangGuard(std::chrono::seconds limit, std::string what, std::function<void()> cleanup)
    : thread_([this, limit = hang_limit(limit), what = std::move(what),
               cleanup = std::move(cleanup)] {
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, limit, [this] { return done_; })) {
          const ::testing::TestInfo* test =
              ::testing::UnitTest::GetInstance()->current_test_info();
          std::fprintf(stderr, "test %s.%s still running after %lld s%s%s\n",
                       test ? test->test_suite_name() : "?", test ? test->name() : "?",
                       static_cast<long long>(limit.count()), what.empty() ? "" : ": ",
                       what.c_str());
          std::fflush(stdout);
          if (cleanup) cleanup();
          std::abort();
        }
      }) {}

HangGuard::~HangGuard() {
  {
    std::lock_guard g(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::vector<unsigned char> hex_bytes(std::string_view hex) {
  std::vector<unsigned char> out;
  int pending = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<unsigned char>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> b(n);
  for (auto& x : b) x = static_cast<unsigned char>(gen());
  return b;
}

std::string to_hex(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string run_command(const std::string& command) {
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "popen failed: " << command;
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command;
  return out;
}

std::set<std::string> open_sockets() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) {
    ADD_FAILURE() << "cannot list /proc/self/fd";
    return out;
  }
  while (const dirent* e = readdir(d)) {
    char target[64];
    const ssize_t n = ::readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string name(target, static_cast<size_t>(n));
    if (name.starts_with("socket:")) out.insert(name);
  }
  closedir(d);
  return out;
}

std::vector<std::string> sockets_opened_since(const std::set<std::string>& before) {
  std::vector<std::string> out;
  for (const std::string& s : open_sockets()) {
    if (!before.contains(s)) out.push_back(s);
  }
  return out;
}

size_t count_lines(const log::CaptureForTest& capture, std::string_view text) {
  size_t n = 0;
  for (const std::string& m : capture.messages()) n += m == text ? 1 : 0;
  return n;
}

size_t count_prefixed(const log::CaptureForTest& capture, std::string_view prefix) {
  size_t n = 0;
  for (const std::string& m : capture.messages()) n += m.starts_with(prefix) ? 1 : 0;
  return n;
}

bool wait_for_line(const log::CaptureForTest& capture, std::string_view text, size_t n,
                   std::source_location at) {
  const std::string what = std::to_string(n) + " log line(s) \"" + std::string(text) + "\"";
  return wait_until([&] { return count_lines(capture, text) >= n; }, what, kWaitLimit,
                    std::chrono::milliseconds(20), at);
}

bool wait_for_prefix(const log::CaptureForTest& capture, std::string_view prefix, size_t n,
                     std::source_location at) {
  const std::string what =
      std::to_string(n) + " log line(s) starting \"" + std::string(prefix) + "\"";
  return wait_until([&] { return count_prefixed(capture, prefix) >= n; }, what, kWaitLimit,
                    std::chrono::milliseconds(20), at);
}

}  // namespace dovranel::testutil
