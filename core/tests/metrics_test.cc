#include "base/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "testutil.h"

#include <atomic>
#include <thread>
#include <vector>

namespace dovranel::metrics {
namespace {

TEST(Metrics, IncCountsBytesAndMessagesPerDirection) {
  MetricsAggregator m;
  m.upload.inc(1000);
  m.upload.inc(0);  // An empty message is still a message.
  m.upload.inc(4000);
  m.download.inc(7);
  EXPECT_EQ(m.upload.bytes.load(), 5000u);
  EXPECT_EQ(m.upload.messages.load(), 3u);
  EXPECT_EQ(m.download.bytes.load(), 7u);
  EXPECT_EQ(m.download.messages.load(), 1u);
}

TEST(Metrics, BothDirectionsShareOneWakeUpThatHoldsAtMostOne) {
  int woken = 0;
  MetricsAggregator m([&] { ++woken; });
  EXPECT_FALSE(m.take_wake());  // Nothing counted yet: nothing to wake for.

  m.upload.inc(1);
  m.download.inc(1);  // A wake-up is already waiting: no second one is queued.
  m.upload.inc(1);
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(m.wake_pending());
  EXPECT_TRUE(m.take_wake());
  EXPECT_FALSE(m.take_wake());

  m.download.inc(1);  // Traffic after the wake-up was taken leaves a new one.
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(m.take_wake());
}

TEST(Metrics, ConcurrentCountingLosesNothing) {
  MetricsAggregator m;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) m.upload.inc(3);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.upload.messages.load(), uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(m.upload.bytes.load(), uint64_t{kThreads} * kPerThread * 3);
  EXPECT_TRUE(m.take_wake());
  EXPECT_FALSE(m.take_wake());
}

TEST(Metrics, FormatByteRateTable) {
  struct Case {
    double bytes, messages;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, 0, "-            0.0 msg/s    "},
      {999, 1.5, "1.00 KB/s    1.5 msg/s    "},
      {1, 0, "0.00 KB/s    0.0 msg/s    "},
      {1000, 2, "1.0 KB/s     2.0 msg/s    "},
      {999999, 10, "1000.0 KB/s  10.0 msg/s   "},
      {1.5e6, 12345.67, "1.5 MB/s     12345.7 msg/s"},
      {2.5e9, 123456.7, "2500.0 MB/s  123456.7 msg/s"},  // longer texts are not cut
      {std::nan(""), 0, "nan MB/s     0.0 msg/s    "},
  };
  for (const Case& c : cases) EXPECT_EQ(format_byte_rate(c.bytes, c.messages), c.want) << c.bytes;
}

TEST(Metrics, WindowLineAboveOneThousandBytesPerSecondOnly) {
  async_util::TimePoint t0{};
  auto at = [&](uint64_t b, uint64_t m, std::chrono::microseconds d) { return Sample{b, m, t0 + d}; };
  using std::chrono::microseconds;
  // 2000 bytes in 2 s is exactly 1000/s: not logged.
  EXPECT_FALSE(window_line(at(0, 0, microseconds(0)), at(0, 0, microseconds(0)),
                           at(2000, 2, microseconds(2000000)), at(0, 0, microseconds(2000000))));
  // One byte more is.
  auto line = window_line(at(0, 0, microseconds(0)), at(0, 0, microseconds(0)),
                          at(2001, 2, microseconds(2000000)), at(0, 0, microseconds(2000000)));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "Upload: 1.0 KB/s     1.0 msg/s     Download: -            0.0 msg/s    ");
  // Each direction uses its own times.
  line = window_line(at(0, 0, microseconds(0)), at(100, 0, microseconds(500000)),
                     at(0, 0, microseconds(2000000)), at(3000100, 4, microseconds(2500000)));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "Upload: -            0.0 msg/s     Download: 1.5 MB/s     2.0 msg/s    ");
}

// The measuring task on the virtual clock. Each step waits (bounded in real time) for the task to
// be asleep in its next window before the clock moves, so the windows are exact.
class MetricsLoopTest : public testutil::AsyncTest {
 protected:
  static constexpr std::chrono::seconds kStepLimit{30};

  // Waits until the task sleeps in a window.
  void wait_window() {
    ASSERT_OK(run([this]() {
      return async_util::with_timeout(async_util::real_clock(), kStepLimit, clock_.wait_sleepers(1));
    }));
  }
  // Waits until the task no longer sleeps on the clock (it then waits for traffic).
  void wait_idle() {
    ASSERT_TRUE(testutil::wait_until([this] { return clock_.sleepers() == 0; },
                                     "the task to wait for traffic", kStepLimit));
  }
};

TEST_F(MetricsLoopTest, WindowsFollowTrafficAndLogOnlyAboveTheThreshold) {
  using namespace std::chrono_literals;
  log::CaptureForTest capture(log::LevelFilter::Info);
  auto agg = start_metrics(rt_.executor(), clock_);
  const std::string first =
      "Upload: 2.5 KB/s     2.0 msg/s     Download: -            0.0 msg/s    ";

  // What wakes the task is counted before its window starts, so it is not in the window.
  agg->download.inc(100000);
  wait_window();
  for (int i = 0; i < 4; ++i) agg->upload.inc(1250);  // 5000 bytes in 4 messages
  clock_.advance(2s);
  // Traffic during the window left a wake-up: the next window starts at once.
  wait_window();
  EXPECT_THAT(capture.messages(), testing::ElementsAre(first));

  // Exactly 1000 bytes per second each way: nothing is logged.
  agg->upload.inc(2000);
  agg->download.inc(2000);
  clock_.advance(2s);
  wait_window();
  EXPECT_THAT(capture.messages(), testing::ElementsAre(first));

  // A window without traffic leaves no wake-up: the task then waits for traffic, not time.
  clock_.advance(2s);
  wait_idle();
  clock_.advance(10s);
  EXPECT_EQ(clock_.sleepers(), 0u);

  // Counting wakes it again.
  agg->upload.inc(1);
  wait_window();
  agg->download.inc(3000000);
  clock_.advance(2s);
  wait_window();
  EXPECT_THAT(capture.messages(),
              testing::ElementsAre(
                  first, "Upload: -            0.0 msg/s     Download: 1.5 MB/s     0.5 msg/s    "));
}

// The end of a burst of traffic (a window without a line after windows with one) runs the
// release of freed memory once; traffic that never reaches a line, or no traffic, runs nothing.
TEST_F(MetricsLoopTest, TheEndOfABurstOfTrafficReleasesFreedMemoryOnce) {
  using namespace std::chrono_literals;
  auto released = std::make_shared<std::atomic<int>>(0);
  auto agg = start_metrics(rt_.executor(), clock_, [released] { ++*released; });

  agg->download.inc(1);
  wait_window();
  for (int burst = 0; burst < 2; ++burst) {
    agg->upload.inc(5000);
    clock_.advance(2s);
    wait_window();
    EXPECT_EQ(released->load(), 0) << "window " << burst;
  }
  // The first quiet window ends the burst.
  clock_.advance(2s);
  EXPECT_TRUE(testutil::wait_until([&] { return released->load() != 0; },
                                   "the release at the end of the burst", kStepLimit));
  EXPECT_EQ(released->load(), 1);
  wait_idle();
  clock_.advance(10s);
  EXPECT_EQ(released->load(), 1);

  // A trickle below the line is no burst.
  agg->upload.inc(1);
  wait_window();
  agg->upload.inc(1);
  clock_.advance(2s);
  wait_window();
  clock_.advance(2s);
  wait_idle();
  EXPECT_EQ(released->load(), 1);
}

}  // namespace
}  // namespace dovranel::metrics
