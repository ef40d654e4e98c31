#include "metrics.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dovranel::metrics
