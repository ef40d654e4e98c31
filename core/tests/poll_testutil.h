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
// calls starts at 1 ms and doubles up to `longest_pause`, so that what comes at once is seen at
// once and a long wait costs little; a costly `cond` (comparing whole trees) asks for a longer
// one, so that the looking does not slow down what it waits for.
template <class F>
bool poll_until(F&& cond, std::chrono::milliseconds bound,
                std::chrono::milliseconds longest_pause = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, longest_pause);
  }
}

}  // namespace dovranel::testutil
