// Helpers shared by the tests of every module.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_util.h"
#include "base/log.h"
#include "poll_testutil.h"
#include "shared.h"

// Fails the test with the error's text when `r` (a Result) is a failure.
#define ASSERT_OK(r)                                                  \
  do {                                                                \
    const auto& dv_assert_r_ = (r);                                   \
    ASSERT_TRUE(dv_assert_r_.ok()) << dv_assert_r_.error().text();    \
  } while (0)
#define EXPECT_OK(r)                                                  \
  do {                                                                \
    const auto& dv_expect_r_ = (r);                                   \
    EXPECT_TRUE(dv_expect_r_.ok()) << dv_expect_r_.error().text();    \
  } while (0)
// Expects `r` to fail with exactly the text `text`.
#define EXPECT_ERR(r, expected_text)                                  \
  do {                                                                \
    const auto& dv_expect_r_ = (r);                                   \
    if (dv_expect_r_.ok()) {                                          \
      ADD_FAILURE() << "expected the error: " << (expected_text);     \
    } else {                                                          \
      EXPECT_EQ(dv_expect_r_.error().text(), (expected_text));        \
    }                                                                 \
  } while (0)

// gtest's ASSERT_* macros `return`, which a coroutine cannot: these end the coroutine instead.
// The awaited value goes into a local first (no `co_await` inside gtest's macros).
#define CO_ASSERT_OK(expr)                                                     \
  do {                                                                         \
    auto dv_r_ = (expr);                                                       \
    if (!dv_r_.ok()) {                                                         \
      ADD_FAILURE() << dv_r_.error().text();                                   \
      co_return;                                                               \
    }                                                                          \
  } while (0)
#define CO_EXPECT_OK(expr)                                                     \
  do {                                                                         \
    auto dv_r_ = (expr);                                                       \
    EXPECT_TRUE(dv_r_.ok()) << dv_r_.error().text();                           \
  } while (0)
#define CO_EXPECT_ERR(expr, want)                                              \
  do {                                                                         \
    auto dv_r_ = (expr);                                                       \
    if (dv_r_.ok()) {                                                          \
      ADD_FAILURE() << "expected the failure " << (want);                      \
    } else {                                                                   \
      EXPECT_EQ(dv_r_.error().text(), (want));                                 \
    }                                                                          \
  } while (0)
#define CO_EXPECT_TRUE(expr)                                                   \
  do {                                                                         \
    bool dv_b_ = (expr);                                                       \
    EXPECT_TRUE(dv_b_) << #expr;                                               \
  } while (0)
#define CO_EXPECT_FALSE(expr)                                                  \
  do {                                                                         \
    bool dv_b_ = (expr);                                                       \
    EXPECT_FALSE(dv_b_) << #expr;                                              \
  } while (0)

namespace dovranel::testutil {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether this build runs under a sanitizer, which slows the code several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// How long a test may run in real time before its hang guard ends the process: longer under a
// sanitizer, within CTest's limit of 300 s per test.
inline constexpr std::chrono::seconds kHangLimit{kSanitized ? 270 : 120};

// How long `wait_until` waits by default: well within the hang guard, so that a wait that runs
// out fails the test naming what it waited for, and the test goes on to its end.
inline constexpr std::chrono::seconds kWaitLimit{kSanitized ? 120 : 60};

// Waits (real time, at most `bound`) until `cond()` holds, for a state that another thread, a
// task on the runtime or another process brings about: true once it holds; otherwise the test
// fails with "waited <bound> for <what>" at the caller's line, and the result is false (wrap the
// call in ASSERT_TRUE where the test cannot go on). A test never waits for a fixed time instead.
// `longest_pause` is that of `poll_until`.
template <class F>
bool wait_until(F&& cond, std::string_view what,
                std::chrono::milliseconds bound = kWaitLimit,
                std::chrono::milliseconds longest_pause = std::chrono::milliseconds(20),
                std::source_location at = std::source_location::current()) {
  if (poll_until(std::forward<F>(cond), bound, longest_pause)) return true;
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
      << "waited " << bound.count() << " ms for " << what;
  return false;
}

// Captured lines whose message is exactly `text`, or starts with `prefix`.
size_t count_lines(const log::CaptureForTest& capture, std::string_view text);
size_t count_prefixed(const log::CaptureForTest& capture, std::string_view prefix);
inline bool has_line(const log::CaptureForTest& capture, std::string_view text) {
  return count_lines(capture, text) > 0;
}
// `wait_until` at least `n` captured lines are `text` (start with `prefix`). For a state that
// the code reports only in its log; a state that can be read directly is waited for as such.
bool wait_for_line(const log::CaptureForTest& capture, std::string_view text, size_t n = 1,
                   std::source_location at = std::source_location::current());
bool wait_for_prefix(const log::CaptureForTest& capture, std::string_view prefix, size_t n = 1,
                     std::source_location at = std::source_location::current());

// Fails the process (rather than hanging the suite) when the scope it guards does not end within
// `limit` (or DOVRANEL_HANG_LIMIT seconds, when the environment names more), naming the test and
// `what` (when given), after running `cleanup` (when given; it must itself be bounded), e.g. to
// leave nothing mounted. Real time is used only here, as a hang guard.
class HangGuard {
 public:
  explicit HangGuard(std::chrono::seconds limit = kHangLimit, std::string what = {},
                     std::function<void()> cleanup = {});
  ~HangGuard();
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The runtime of a test of asynchronous code: a multi-threaded runtime, a virtual clock that
// outlives it (unfinished tasks may still use it while the runtime goes), and the hang guard,
// which covers the whole test from set-up to tear-down.
class AsyncFixture {
 protected:
  template <class T = void>
  using awaitable = async_util::awaitable<T>;

  explicit AsyncFixture(unsigned workers = 4) : rt_(workers) {}

  // Runs the coroutine `f()` to its end on the runtime and returns its value.
  template <class F>
  auto run(F f) {
    return rt_.block_on(std::move(f));
  }
  // Runs `a` to its end on the runtime and returns its value (`Unit` for void).
  template <class T>
  async_util::ValueOrUnit<T> wait(awaitable<T> a) {
    auto f = [a = std::move(a)]() mutable -> awaitable<async_util::ValueOrUnit<T>> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(a);
        co_return async_util::Unit{};
      } else {
        T v = co_await std::move(a);
        co_return v;
      }
    };
    return rt_.block_on(std::move(f));
  }

  // Starts `f()` as a task and completes once it has run up to its first suspension: the task
  // races `f()` against a long virtual sleep on one strand, and `f()` is started first, so the
  // sleep is registered only after `f()` suspended (or ended).
  template <class F>
  awaitable<async_util::JoinHandle<void>> start_parked(F f) {
    using namespace std::chrono_literals;
    size_t before = clock_.sleepers();
    auto body = [this, f = std::move(f)]() mutable -> awaitable<void> {
      co_await async_util::first_to_end(f(), clock_.sleep_for(24h));
    };
    async_util::JoinHandle<void> h = async_util::spawn(rt_.executor(), std::move(body));
    co_await clock_.wait_sleepers(before + 1);
    co_return h;
  }

  // Checks that `op` is still waiting once a virtual 1 s time-out is armed beside it, then lets
  // the time-out end it (`op` is cancelled).
  template <class T>
  awaitable<void> expect_blocked(awaitable<T> op) {
    using namespace std::chrono_literals;
    using R = typename async_util::detail::TimeoutResult<T>::type;
    auto bounded = [this, op = std::move(op)]() mutable -> awaitable<R> {
      R s = co_await async_util::with_timeout(clock_, 1s, std::move(op));
      co_return s;
    };
    size_t before = clock_.sleepers();
    async_util::JoinHandle<R> h = async_util::spawn(rt_.executor(), std::move(bounded));
    auto ended = h.join();
    auto armed = clock_.wait_sleepers(before + 1);
    auto first = co_await async_util::first_to_end(std::move(ended), std::move(armed));
    if (first.index() == 0) {
      ADD_FAILURE() << "the operation did not wait";
      co_return;
    }
    clock_.advance(1s);
    Result<R> s = co_await h.join();
    EXPECT_TRUE(s.ok());
    if (s.ok()) EXPECT_ERR(*s, "timed out after 1 seconds");
  }

  // Advances the virtual clock by `step` at a time, at most `max_steps` times, until `cond()`
  // holds: for a state that tasks reach after timed waits the test cannot count (heartbeats, and
  // time-outs armed a moment after something else). After each step the woken tasks get a short
  // real-time moment to bring it about, and after the last one `wait_until` its whole bound.
  // True once it holds; otherwise the test fails naming `what`.
  template <class F>
  bool advance_until(F&& cond, async_util::Duration step, std::string_view what,
                     int max_steps = 200,
                     std::source_location at = std::source_location::current()) {
    using namespace std::chrono_literals;
    for (int i = 1; i < max_steps; ++i) {
      if (cond()) return true;
      clock_.advance(step);
      if (poll_until(cond, 20ms)) return true;
    }
    if (cond()) return true;
    clock_.advance(step);
    return wait_until(cond, what, kWaitLimit, std::chrono::milliseconds(20), at);
  }

  HangGuard hang_guard_;
  async_util::VirtualClock clock_;
  async_util::Runtime rt_;
};

// A test fixture over `AsyncFixture`.
class AsyncTest : public ::testing::Test, public AsyncFixture {
 protected:
  explicit AsyncTest(unsigned workers = 4) : AsyncFixture(workers) {}
};

// Bytes from a hexadecimal text; spaces are ignored ("03 00 61").
std::vector<unsigned char> hex_bytes(std::string_view hex);
// `n` deterministic pseudo-random bytes (the same for the same seed), incompressible.
std::vector<unsigned char> random_bytes(size_t n, uint32_t seed);
// Lower-case hexadecimal text of bytes, no separators.
std::string to_hex(const void* data, size_t n);
template <class C>
std::string to_hex(const C& c) {
  return to_hex(c.data(), c.size());
}

// Waits until the coarse clock that file times come from has passed `t`.
void tick_past(const struct timespec& t);
// Renames a new file holding `text` over the file at `path`, with that file's permissions and
// modification time, as a copy that keeps times does. The clock first ticks past the old file's
// change time: only the inode and the change time tell the two apart.
void replace_keeping_times(const std::filesystem::path& path, std::string_view text);

// Runs a shell command and returns its standard output; fails the test when it exits non-zero.
std::string run_command(const std::string& command);

// The sockets the process has open, by name ("socket:[<inode>]"). A leak check takes them before
// and compares with `sockets_opened_since`: files and pipes are left out, since the sanitizer
// runtimes open and close their own at any moment, and a socket that closed meanwhile is no leak.
std::set<std::string> open_sockets();
// The sockets open now that were not open in `before`.
std::vector<std::string> sockets_opened_since(const std::set<std::string>& before);

// Lowers the process's descriptor limit so that no new descriptor can be made (accepting then
// fails with "Too many open files"); restored when destroyed.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoNewDescriptors() { restore(); }
  void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

}  // namespace dovranel::testutil
