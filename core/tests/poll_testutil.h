// Waiting in real time for a condition that another thread or process brings about, for tests
// and for harnesses outside GoogleTest. This is the one place where a test's wait polls: a test
// waits for what it needs to see, never for a fixed time.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace dovranel::testutil {

// Calls `cond()` until it returns true or `bound` has passed (real time): whether it returned
// true. `cond` is called at least once, and once more after the bound ran out. The pause between
// calls starts at 1 ms and grows to 20 ms, so that what comes at once is seen at once and a long
// wait costs little.
template <class F>
bool poll_until(F&& cond, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace dovranel::testutil
