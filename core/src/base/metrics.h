// Transfer counters: what the process sends and receives over its message links.
//
// Every message link counts into one process-wide `MetricsAggregator` (held by the shared
// settings record): each message sent with `upload.inc`, each frame received with
// `download.inc`. Counts only grow; they are never reset. Counting also leaves one wake-up for
// whoever measures rates, so a measurer can sleep while the links are idle. The measuring task
// itself lives with its runtime elsewhere; this module has no async dependency.
//
// Thread rules: any thread may call `Counter::inc` and read the counts at any time. Counting is
// two relaxed atomic additions and one lock-free offer; it never blocks and never fails. The
// wake-up callback, when set, runs on the counting thread and must not block.
//
// Rates. `start_metrics` makes the process's aggregator together with its measuring task: after
// a wake-up the task reads both counters, sleeps 2 seconds on the injected clock, reads them
// again and logs INFO "Upload: {} Download: {}" (target "dovranel::metrics") when either byte
// rate is above 1000 bytes per second. Traffic counted during a window leaves one wake-up, so the
// next window follows at once; without traffic the task sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async_util.h"

namespace dovranel::metrics {

// A wake-up slot with room for one wake-up and no data: offering when one is already waiting
// does nothing, so a burst of traffic leaves exactly one pending wake-up.
class WakeSlot {
 public:
  // `on_wake`, when given, is called each time an offer actually stores a wake-up (the slot was
  // empty). It is fixed at construction, so counting threads read it without a lock.
  explicit WakeSlot(std::function<void()> on_wake = {}) : on_wake_(std::move(on_wake)) {}
  WakeSlot(const WakeSlot&) = delete;
  WakeSlot& operator=(const WakeSlot&) = delete;

  // Stores a wake-up unless one is already waiting. Never waits.
  void offer();
  // Takes the pending wake-up: true when there was one (the slot is then empty), else false.
  bool take();
  // Whether a wake-up is waiting, without taking it.
  bool pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> pending_{false};
  const std::function<void()> on_wake_;
};

// Byte and message counts of one direction.
class Counter {
 public:
  // `wake` must outlive the counter (the aggregator owns both).
  explicit Counter(WakeSlot& wake) : wake_(wake) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Adds `n` to `bytes` and 1 to `messages`, then offers one wake-up without waiting.
  void inc(uint64_t n);

  // Bytes and messages counted since creation.
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> messages{0};

 private:
  WakeSlot& wake_;
};

// The two counters of the process and the single wake-up slot they share. Shared by every link
// (hold it through a shared pointer); its identity matters, so it is neither copied nor moved.
class MetricsAggregator {
 public:
  // `on_wake` is passed to the shared wake-up slot (see `WakeSlot`).
  explicit MetricsAggregator(std::function<void()> on_wake = {})
      : wake_(std::move(on_wake)), upload(wake_), download(wake_) {}
  MetricsAggregator(const MetricsAggregator&) = delete;
  MetricsAggregator& operator=(const MetricsAggregator&) = delete;

  // Takes the wake-up left by counting in either direction: true when there was one.
  bool take_wake() { return wake_.take(); }
  // Whether a wake-up is waiting, without taking it.
  bool wake_pending() const { return wake_.pending(); }

 private:
  WakeSlot wake_;  // Declared before the counters, which keep a reference to it.

 public:
  Counter upload;    // What the process sends.
  Counter download;  // What the process receives.
};

inline constexpr std::string_view kTarget = "dovranel::metrics";
inline constexpr std::chrono::seconds kWindow{2};

// The text shown for one direction: the byte rate ("-" for 0; below 1000 as KB/s with two
// decimals; below 1,000,000 as KB/s with one decimal; otherwise, a rate that is not a number
// included, as MB/s with one decimal) left-aligned in 12 characters, a space, and the message
// rate with one decimal and " msg/s" left-aligned in 13 characters.
std::string format_byte_rate(double bytes_per_second, double messages_per_second);

// One reading of a counter.
struct Sample {
  uint64_t bytes = 0;
  uint64_t messages = 0;
  async_util::TimePoint at{};
};
Sample sample(const Counter& c, const async_util::Clock& clock);

// The log line of one window (readings at its start and its end per direction), or none when
// neither byte rate is above 1000 per second. Elapsed time counts in whole microseconds.
std::optional<std::string> window_line(const Sample& up0, const Sample& down0, const Sample& up1,
                                       const Sample& down1);

// Hands the memory the allocator keeps free, in every arena, back to the system. A burst of
// work frees far more than the process holds afterwards, and the allocator keeps it otherwise.
void release_free_memory();

// The process's aggregator with its measuring task started (detached) on `ex`; the task runs
// for as long as the process, timed by `clock`, which must outlive it. `after_burst` runs on the
// task once per burst of traffic: when a window without a log line follows one with a line.
std::shared_ptr<MetricsAggregator> start_metrics(
    const async_util::Executor& ex, async_util::Clock& clock = async_util::real_clock(),
    std::function<void()> after_burst = release_free_memory);

}  // namespace dovranel::metrics
