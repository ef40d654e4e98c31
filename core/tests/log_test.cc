/*
 * Checks how log records are filtered, formatted, captured and handed to an installed logger, and
 * how a run of equal failures is condensed into few lines. Most tests open a CaptureForTest, write
 * through the functions or macros, and compare what it collected. The active filter and
 * destination are shared by the whole process, so captures are used as nested scopes, and the
 * install test needs its first run to come before any other install. The repeated-failure tests
 * need no capture or clock: they pass time points in and get back the lines to log.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace dovranel::log {
namespace {

using ::testing::ElementsAre;

constexpr const char* kTarget = "dovranel::test";

TEST(ParseLogLevel, NamesInAnyCaseOthersNone) {
  struct Case {
    const char* text;
    std::optional<LevelFilter> want;
  };
  const Case cases[] = {
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"WARN", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"Debug", LevelFilter::Debug},
      {"tRaCe", LevelFilter::Trace},
      {"warning", std::nullopt},  // only the exact names count
      {" info", std::nullopt},    // no trimming
      {"info ", std::nullopt},
      {"off", std::nullopt},  // the filter exists, but the setting cannot name it
      {"", std::nullopt},
      {"inf", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make leading and trailing spaces visible when a case fails.
    EXPECT_EQ(parse_log_level(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(LevelFilter, PassesTheLevelAndEveryMoreSevereOne) {
  // Rows: filter; columns: ERROR, WARN, INFO, DEBUG, TRACE.
  struct Case {
    LevelFilter filter;
    bool pass[5];
  };
  const Case cases[] = {
      {LevelFilter::Off, {false, false, false, false, false}},
      {LevelFilter::Error, {true, false, false, false, false}},
      {LevelFilter::Warn, {true, true, false, false, false}},
      {LevelFilter::Info, {true, true, true, false, false}},
      {LevelFilter::Debug, {true, true, true, true, false}},
      {LevelFilter::Trace, {true, true, true, true, true}},
  };
  // The order must match the columns of pass, since both are read with the same index.
  const Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  for (const Case& c : cases) {
    CaptureForTest capture(c.filter);
    for (int i = 0; i < 5; ++i) {
      // Three routes must agree: passes() judges the filter it is given, enabled() consults the
      // active one, and write() drops a refused record itself, without relying on the macros to
      // check first.
      EXPECT_EQ(passes(c.filter, levels[i]), c.pass[i]);
      EXPECT_EQ(enabled(levels[i], kTarget), c.pass[i]);
      write(levels[i], kTarget, std::string(level_name(levels[i])));
    }
    std::vector<std::string> want;
    for (int i = 0; i < 5; ++i) {
      if (c.pass[i]) want.emplace_back(level_name(levels[i]));
    }
    EXPECT_EQ(capture.messages(), want);
  }
}

TEST(LogMacros, FormatOnlyWhenEnabledAndKeepTarget) {
  CaptureForTest capture(LevelFilter::Info);
  int evaluated = 0;
  // Counts its own calls, which reveals whether a macro evaluated its arguments.
  auto count = [&] { return ++evaluated; };
  DOVRANEL_DEBUG(kTarget, "debug {}", count());
  DOVRANEL_TRACE(kTarget, "trace {}", count());
  EXPECT_EQ(evaluated, 0);
  DOVRANEL_ERROR("dovranel::a", "error {}", count());
  DOVRANEL_WARN("dovranel::b", "warn {} {}", "x", count());
  // Width 3 pads the 7 with two spaces, which with the one in the text gives the three expected
  // below.
  DOVRANEL_INFO("dovranel::c", "info {:>3}", 7);
  EXPECT_EQ(evaluated, 2);
  EXPECT_THAT(capture.lines(),
              ElementsAre(CaptureForTest::Line{Level::Error, "dovranel::a", "error 1", true},
                          CaptureForTest::Line{Level::Warn, "dovranel::b", "warn x 2", true},
                          CaptureForTest::Line{Level::Info, "dovranel::c", "info   7", true}));
}

TEST(NotForwarded, MarksRecordsOfItsOwnThreadOnlyAndNests) {
  CaptureForTest capture;
  EXPECT_FALSE(forwarding_suppressed());
  {
    NotForwarded outer;
    {
      // Ending the inner scope must not lift the outer one's mark, so a plain flag cleared by each
      // destructor would fail here.
      NotForwarded inner;
      write(Level::Info, kTarget, "inner");
    }
    EXPECT_TRUE(forwarding_suppressed());
    write(Level::Info, kTarget, "outer");
    // Written and joined while the outer mark is still in force on this thread, so the record
    // would be marked too if the state were shared between threads.
    std::thread other([] { write(Level::Info, kTarget, "other thread"); });
    other.join();
  }
  EXPECT_FALSE(forwarding_suppressed());
  write(Level::Info, kTarget, "after");
  EXPECT_THAT(capture.lines(),
              ElementsAre(CaptureForTest::Line{Level::Info, kTarget, "inner", false},
                          CaptureForTest::Line{Level::Info, kTarget, "outer", false},
                          CaptureForTest::Line{Level::Info, kTarget, "other thread", true},
                          CaptureForTest::Line{Level::Info, kTarget, "after", true}));
}

TEST(CaptureForTest, InnermostIsActiveUntilDestroyed) {
  CaptureForTest outer(LevelFilter::Trace);
  write(Level::Debug, kTarget, "one");
  {
    CaptureForTest inner(LevelFilter::Error);
    EXPECT_EQ(max_level(), LevelFilter::Error);
    // The outer capture would take DEBUG, but the inner one hides it completely: what the inner
    // filter refuses is not passed outwards.
    write(Level::Debug, kTarget, "dropped by inner");
    write(Level::Error, kTarget, "two");
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"two"});
  }
  EXPECT_EQ(max_level(), LevelFilter::Trace);
  write(Level::Debug, kTarget, "three");
  // "two" is missing as well, since a record goes to the innermost capture only.
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"one", "three"}));
  outer.clear();
  EXPECT_TRUE(outer.lines().empty());
}

TEST(CaptureForTest, CollectsEveryRecordFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  CaptureForTest capture(LevelFilter::Info);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) DOVRANEL_INFO(kTarget, "{}:{}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // Holds, for each thread, the number its next record must carry. Records of different threads
  // may interleave freely, so order is checked within a thread only.
  std::vector<int> next(kThreads, 0);
  for (const std::string& m : capture.messages()) {
    const int t = std::stoi(m.substr(0, m.find(':')));
    const int i = std::stoi(m.substr(m.find(':') + 1));
    EXPECT_EQ(i, next[t]) << "records of one thread arrive in order";
    next[t] = i + 1;
  }
  // Each thread must end at 200, so a loss at the very end, which the loop above cannot notice, is
  // caught too.
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

// Keeps each record as its target, a space and its message. The mutex guards the list against
// writers on several threads, and seen() returns a copy so that the caller compares without
// holding the lock.
class CountingLogger : public Logger {
 public:
  void log(Record record) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::string(record.target) + " " + record.message);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// One test, because an installed logger stays for the rest of the process.
TEST(Install, DiscardsBeforeInstallThenFiltersAndRefusesASecondLogger) {
  // Static because the installed pointer stays in use after this test returns; a local logger
  // would be left dangling.
  static CountingLogger logger;
  static bool first_run = true;  // --gtest_repeat runs this again in the same process
  // True on the first run only. On a repeat the logger is already installed, so the state before
  // an install can no longer be observed.
  if (std::exchange(first_run, false)) {
    EXPECT_EQ(max_level(), LevelFilter::Off);
    EXPECT_FALSE(enabled(Level::Error, kTarget));
    write(Level::Error, kTarget, "before install");
    ASSERT_TRUE(install(&logger, LevelFilter::Warn));
  }
  // Drops what an earlier repeat left in the static logger.
  logger.clear();
  CountingLogger other;
  EXPECT_FALSE(install(&other, LevelFilter::Trace));
  // A refused install leaves the filter alone too, although it asked for Trace.
  EXPECT_EQ(max_level(), LevelFilter::Warn);

  DOVRANEL_WARN("dovranel::x", "kept {}", 1);
  DOVRANEL_INFO("dovranel::x", "dropped");
  {
    CaptureForTest capture;  // takes records away from the installed logger while alive
    DOVRANEL_ERROR("dovranel::x", "captured");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"captured"});
  }
  write(Level::Error, "dovranel::y", "kept 2");
  // "captured" would have passed the Warn filter but went to the capture; the record after it
  // shows that the logger takes over again once the capture ends.
  EXPECT_EQ(logger.seen(), (std::vector<std::string>{"dovranel::x kept 1", "dovranel::y kept 2"}));
  EXPECT_TRUE(other.seen().empty());
}

}  // namespace
}  // namespace dovranel::log

namespace dovranel::log {
namespace {

// One failure a second: logged at once, then as a count 10 s after the first and at intervals
// that double; another failure at once, after the count still owed for the first; the end once.
TEST(RepeatedFailure, StartThenCountsAtGrowingIntervalsThenTheEnd) {
  using namespace std::chrono_literals;
  RepeatedFailure repeats;
  const RepeatedFailure::TimePoint t0{};
  std::vector<std::pair<int, std::string>> got;
  for (int second = 0; second <= 75; ++second) {
    for (std::string& line : repeats.failed("E", t0 + second * 1s)) got.emplace_back(second, line);
  }
  // Each count covers the failures since the previous line: seconds 1 to 10, 11 to 30 and 31 to
  // 70, as the interval goes from 10 to 20 to 40 s.
  const std::vector<std::pair<int, std::string>> want = {
      {0, "E"},
      {10, "E (10 more times in 10s)"},
      {30, "E (20 more times in 20s)"},
      {70, "E (40 more times in 40s)"},
  };
  EXPECT_EQ(got, want);
  // The failures at 71 to 75 s are still owed, five of them, and the 6 s run from the last line at
  // 70 s to this call.
  EXPECT_EQ(repeats.failed("F", t0 + 76s),
            (std::vector<std::string>{"E (5 more times in 6s)", "F"}));
  EXPECT_TRUE(repeats.failed("F", t0 + 77s).empty());
  std::optional<RepeatedFailure::Ended> ended = repeats.succeeded(t0 + 80s);
  ASSERT_TRUE(ended.has_value());
  // The new text did not start a new run: 76 failures with "E" and two with "F". The duration runs
  // from the first failure to the success at 80 s.
  EXPECT_EQ(ended->failures, 78u);
  EXPECT_EQ(ended->lasted, 80s);
  // The first success closed the run, so there is nothing left to report.
  EXPECT_FALSE(repeats.succeeded(t0 + 81s).has_value());
  // A new run starts from the beginning.
  EXPECT_EQ(repeats.failed("E", t0 + 90s), std::vector<std::string>{"E"});
  EXPECT_TRUE(repeats.failed("E", t0 + 99s).empty());
  // The failures at 99 and 100 s make two, and the interval is back at 10 s instead of continuing
  // from the doubled one.
  EXPECT_EQ(repeats.failed("E", t0 + 100s), std::vector<std::string>{"E (2 more times in 10s)"});
}

// The interval stops growing at an hour.
TEST(RepeatedFailure, IntervalsStopGrowingAtAnHour) {
  using namespace std::chrono_literals;
  RepeatedFailure repeats;
  const RepeatedFailure::TimePoint t0{};
  std::vector<int> minutes;
  for (int minute = 0; minute <= 6 * 60; ++minute) {
    if (!repeats.failed("E", t0 + minute * 1min).empty()) minutes.push_back(minute);
  }
  // Each count comes at the first failure after it is due; from 90 min on, every hour.
  EXPECT_EQ(minutes, (std::vector<int>{0, 1, 2, 3, 5, 8, 14, 25, 47, 90, 150, 210, 270, 330}));
}

}  // namespace
}  // namespace dovranel::log
