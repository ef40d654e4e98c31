// Helpers shared by the tests of every module.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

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

// Fails the process (rather than hanging the suite) when the scope it guards does not end within
// `limit`. Real time is used only here, as a hang guard.
class HangGuard {
 public:
  explicit HangGuard(std::chrono::seconds limit = std::chrono::seconds(120));
  ~HangGuard();
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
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

// Runs a shell command and returns its standard output; fails the test when it exits non-zero.
std::string run_command(const std::string& command);

}  // namespace dovranel::testutil
