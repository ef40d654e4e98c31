// The cost of the substrate's own operations: calls per second and allocations per call of a
// task's spawn and join, a race won at once and one won by a wake-up, a time-out that does not
// fire, a primitive's wait woken from another task, a blocking-pool job and a task group's task.
// Every allocation through `operator new` is counted (the coroutine frames, handlers, strands
// and shared states all come from there). Plain program; build it in two trees and run the two
// binaries alternately to compare (see README.md).
//
//   async_bench [--rounds N] [--calls N] [--case NAME-PREFIX]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/async_util.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// The replacements below pair malloc with free; g++ cannot see that through inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {
using namespace dovranel::async_util;
using namespace std::chrono_literals;

// One operation, run `calls` times inside one coroutine on a strand of the runtime.
struct Case {
  const char* name;
  awaitable<void> (*run)(size_t calls);
};

awaitable<int> ready_value() { co_return 1; }

awaitable<void> spawn_join(size_t calls) {
  Executor ex = co_await current_executor();
  for (size_t i = 0; i < calls; ++i) {
    auto job = []() -> awaitable<int> { co_return 1; };
    auto h = spawn(ex, job);
    auto r = co_await h.join();
    if (!r.ok()) std::abort();
  }
}

// The common race: the operation is ready at once, the other side waits in a primitive.
awaitable<void> race_ready(size_t calls) {
  Notify never;
  for (size_t i = 0; i < calls; ++i) {
    auto r = co_await first_to_end(ready_value(), never.notified());
    if (r.index() != 0) std::abort();
  }
}

// A race won by a notification given after both sides wait; the losing side is a sleep.
awaitable<void> race_woken(size_t calls) {
  Executor ex = co_await current_executor();
  Notify ping;
  for (size_t i = 0; i < calls; ++i) {
    auto wake = [&ping]() -> awaitable<void> {
      ping.notify_one();
      co_return;
    };
    auto waker = spawn_on(ex, wake);
    auto r = co_await first_to_end(ping.notified(), real_clock().sleep_for(10s));
    if (r.index() != 0) std::abort();
    (void)co_await waker.join();
  }
}

awaitable<void> timeout_not_fired(size_t calls) {
  for (size_t i = 0; i < calls; ++i) {
    auto r = co_await with_timeout(real_clock(), 10s, ready_value());
    if (!r.ok()) std::abort();
  }
}

// Two tasks on their own strands handing a turn back and forth through two notifications: each
// call is one wait of each side and one wake-up of each.
awaitable<void> notify_ping_pong(size_t calls) {
  Executor ex = co_await current_executor();
  Notify to_peer, to_me;
  auto peer = [&to_peer, &to_me, calls]() -> awaitable<void> {
    for (size_t i = 0; i < calls; ++i) {
      co_await to_peer.notified();
      to_me.notify_one();
    }
  };
  auto h = spawn(ex, peer);
  for (size_t i = 0; i < calls; ++i) {
    to_peer.notify_one();
    co_await to_me.notified();
  }
  (void)co_await h.join();
}

// A channel of capacity 1 between two tasks: each call is one send and one receive, most of them
// waiting.
awaitable<void> channel_hand_off(size_t calls) {
  Executor ex = co_await current_executor();
  auto [tx, rx] = channel<size_t>(1);
  auto consumer = [&rx, calls]() -> awaitable<void> {
    for (size_t i = 0; i < calls; ++i) {
      auto v = co_await rx.recv();
      if (!v) std::abort();
    }
  };
  auto h = spawn(ex, consumer);
  for (size_t i = 0; i < calls; ++i) {
    auto st = co_await tx.send(i);
    if (!st.ok()) std::abort();
  }
  (void)co_await h.join();
}

awaitable<void> blocking_job(size_t calls) {
  for (size_t i = 0; i < calls; ++i) {
    auto job = [i] { return i; };
    size_t v = co_await spawn_blocking(job);
    if (v != i) std::abort();
  }
}

// A task of a group that ends on its own, then waited for.
awaitable<void> group_task(size_t calls) {
  Executor ex = co_await current_executor();
  TaskGroup group;
  for (size_t i = 0; i < calls; ++i) {
    auto work = []() -> awaitable<void> { co_return; };
    group.spawn(ex, work);
    co_await group.wait();
  }
}

// A task of a group that waits until the group is closed.
awaitable<void> group_close(size_t calls) {
  Executor ex = co_await current_executor();
  for (size_t i = 0; i < calls; ++i) {
    TaskGroup group;
    Notify never;
    auto work = [&never]() -> awaitable<void> { co_await never.notified(); };
    group.spawn(ex, work);
    co_await group.close_and_wait();
  }
}

const Case kCases[] = {
    {"spawn+join", spawn_join},
    {"race, ready at once", race_ready},
    {"race, won by a wake-up", race_woken},
    {"with_timeout, not fired", timeout_not_fired},
    {"notify ping-pong", notify_ping_pong},
    {"channel hand-off", channel_hand_off},
    {"spawn_blocking", blocking_job},
    {"group task, ends", group_task},
    {"group task, closed", group_close},
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  size_t rounds = 5, calls = 20000;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--case") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::strtoul(argv[i + 1], nullptr, 10);
  }
  Runtime rt(2);
  std::printf("%-26s %14s %14s\n", "operation", "calls/s", "allocs/call");
  for (const Case& c : kCases) {
    if (std::string_view(c.name).substr(0, only.size()) != only) continue;
    std::vector<double> rates, allocs;
    for (size_t r = 0; r < rounds; ++r) {
      uint64_t a0 = g_allocs.load();
      auto t0 = std::chrono::steady_clock::now();
      auto body = [&c, calls]() -> awaitable<void> { co_await c.run(calls); };
      rt.block_on(body);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      rates.push_back(static_cast<double>(calls) / s);
      allocs.push_back(static_cast<double>(g_allocs.load() - a0) / static_cast<double>(calls));
    }
    std::printf("%-26s %14.0f %14.1f\n", c.name, median(rates), median(allocs));
  }
  return 0;
}
