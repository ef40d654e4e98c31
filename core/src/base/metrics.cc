#include "base/metrics.h"

#include <fmt/format.h>
#include <malloc.h>

#include "base/log.h"

namespace dovranel::metrics {

void WakeSlot::offer() {
  // A plain load first keeps a busy link from bouncing the cache line with a write on every
  // message while a wake-up is already waiting.
  if (pending_.load(std::memory_order_relaxed)) return;
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  if (on_wake_) on_wake_();
}

bool WakeSlot::take() { return pending_.exchange(false, std::memory_order_acq_rel); }

void Counter::inc(uint64_t n) {
  bytes.fetch_add(n, std::memory_order_relaxed);
  messages.fetch_add(1, std::memory_order_relaxed);
  wake_.offer();
}

std::string format_byte_rate(double r, double m) {
  std::string bytes;
  if (r == 0) {
    bytes = "-";
  } else if (r < 1000) {
    bytes = fmt::format("{:.2f} KB/s", r / 1000);
  } else if (r < 1000000) {
    bytes = fmt::format("{:.1f} KB/s", r / 1000);
  } else {
    bytes = fmt::format("{:.1f} MB/s", r / 1000000);
  }
  return fmt::format("{:<12} {:<13}", bytes, fmt::format("{:.1f} msg/s", m));
}

Sample sample(const Counter& c, const async_util::Clock& clock) {
  Sample s;
  s.bytes = c.bytes.load(std::memory_order_relaxed);
  s.messages = c.messages.load(std::memory_order_relaxed);
  s.at = clock.now();
  return s;
}

namespace {
struct Rate {
  double bytes;
  double messages;
};
Rate rate(const Sample& a, const Sample& b) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(b.at - a.at).count();
  double elapsed = static_cast<double>(us) / 1000000.0;
  return Rate{static_cast<double>(b.bytes - a.bytes) / elapsed,
              static_cast<double>(b.messages - a.messages) / elapsed};
}

struct Loop {
  std::shared_ptr<MetricsAggregator> agg;
  std::shared_ptr<async_util::Notify> wake;
  async_util::Clock* clock;
  std::function<void()> after_burst;
};

async_util::awaitable<void> metrics_loop(Loop l) {
  // A window with a line has passed since `after_burst` last ran.
  bool busy = false;
  for (;;) {
    co_await l.wake->notified();
    l.agg->take_wake();
    Sample up0 = sample(l.agg->upload, *l.clock);
    Sample down0 = sample(l.agg->download, *l.clock);
    co_await l.clock->sleep_for(kWindow);
    Sample up1 = sample(l.agg->upload, *l.clock);
    Sample down1 = sample(l.agg->download, *l.clock);
    std::optional<std::string> line = window_line(up0, down0, up1, down1);
    if (line) {
      busy = true;
      if (log::enabled(log::Level::Info, kTarget)) DOVRANEL_INFO(kTarget, "{}", *line);
    } else if (busy) {
      // The traffic of a window with a line always wakes the next window, so a burst's end is
      // seen at most one window after its last line.
      busy = false;
      if (l.after_burst) l.after_burst();
    }
  }
}
}  // namespace

std::optional<std::string> window_line(const Sample& up0, const Sample& down0, const Sample& up1,
                                       const Sample& down1) {
  Rate up = rate(up0, up1);
  Rate down = rate(down0, down1);
  if (!(up.bytes > 1000) && !(down.bytes > 1000)) return std::nullopt;
  return fmt::format("Upload: {} Download: {}", format_byte_rate(up.bytes, up.messages),
                     format_byte_rate(down.bytes, down.messages));
}

void release_free_memory() { (void)::malloc_trim(0); }

std::shared_ptr<MetricsAggregator> start_metrics(const async_util::Executor& ex,
                                                 async_util::Clock& clock,
                                                 std::function<void()> after_burst) {
  auto wake = std::make_shared<async_util::Notify>();
  auto agg = std::make_shared<MetricsAggregator>([wake] { wake->notify_one(); });
  Loop l{agg, wake, &clock, std::move(after_burst)};
  auto job = [l]() { return metrics_loop(l); };
  // Ends once the aggregator it reports is gone.
  async_util::spawn(ex, std::move(job)).detach();
  return agg;
}

}  // namespace dovranel::metrics
