#include "base/subscribe_log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil.h"

namespace dovranel::subscribe_log {
namespace {

using log::Level;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::MatchesRegex;

// Only a guard against a hang: every wait below normally ends as soon as the forwarding thread
// has done its part.
constexpr auto kHangGuard = std::chrono::seconds(20);

// The receiving side of a subscriber's bounded queue, as the daemon would hold it.
struct Queue {
  explicit Queue(size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::condition_variable changed;
  const size_t capacity;
  std::deque<Line> items;        // Guarded by mutex.
  bool receiver_closed = false;  // Guarded by mutex.
  bool sender_released = false;  // Guarded by mutex.

  // Waits until `n` lines are queued and returns their texts, without taking them.
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kHangGuard, [&] { return items.size() >= n; })) {
      ADD_FAILURE() << "only " << items.size() << " of " << n << " lines arrived";
    }
    return texts_locked();
  }
  Line pop() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kHangGuard, [&] { return !items.empty(); })) {
      ADD_FAILURE() << "no line arrived";
      return std::make_shared<const std::string>();
    }
    Line l = items.front();
    items.pop_front();
    return l;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    return texts_locked();
  }
  void close_receiver() {
    std::lock_guard lock(mutex);
    receiver_closed = true;
    items.clear();
  }
  bool released() {
    std::lock_guard lock(mutex);
    return sender_released;
  }
  void wait_released() {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kHangGuard, [&] { return sender_released; }))
        << "the sending end was never released";
  }

 private:
  std::vector<std::string> texts_locked() {
    std::vector<std::string> out;
    for (const Line& l : items) out.push_back(*l);
    return out;
  }
};

// The sending end. `chatty` makes every offer log a DEBUG line, as a queue that reports what it
// does would.
class QueueSink final : public LineSink {
 public:
  QueueSink(std::shared_ptr<Queue> queue, bool chatty) : queue_(std::move(queue)), chatty_(chatty) {}
  ~QueueSink() override {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->sender_released = true;
    }
    queue_->changed.notify_all();
  }
  Offer try_send(Line line) override {
    if (chatty_) DOVRANEL_DEBUG("dovranel::test::sink", "offered {}", *line);
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->receiver_closed) return Offer::Closed;
      if (queue_->items.size() >= queue_->capacity) return Offer::Full;
      queue_->items.push_back(std::move(line));
    }
    queue_->changed.notify_all();
    return Offer::Accepted;
  }

 private:
  std::shared_ptr<Queue> queue_;
  bool chatty_;
};

std::shared_ptr<Queue> subscribe_queue(Forwarder& forwarder, size_t capacity = 10000) {
  auto queue = std::make_shared<Queue>(capacity);
  EXPECT_TRUE(forwarder.subscribe(std::make_unique<QueueSink>(queue, false)));
  return queue;
}

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Takes lines until one ends with `suffix` (at most 100000, against a hang) and returns them all.
std::vector<std::string> pop_until(Queue& queue, std::string_view suffix) {
  std::vector<std::string> out;
  while (out.size() < 100000) {
    out.push_back(*queue.pop());
    if (out.back().ends_with(suffix)) return out;
    if (out.back().empty()) break;  // pop gave up
  }
  ADD_FAILURE() << "no line ending with " << suffix;
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- Line format ------------------------------------------------------------------------------

// Sets TZ for the lifetime of the object (a POSIX rule, so no time-zone files are needed).
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatLine, LocalTimeMillisecondsLevelAndMessage) {
  using namespace std::chrono;
  // 2021-03-04 14:05:09 UTC (date -u -d "2021-03-04 14:05:09" +%s).
  constexpr int64_t kT = 1614866709;
  // 2021-03-04 23:59:59 UTC.
  constexpr int64_t kLastSecond = 1614902399;
  struct Case {
    const char* tz;
    int64_t secs;
    int64_t micros;
    Level level;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", kT, 123000, Level::Info, "hello", "[14:05:09.123] [INFO] hello"},
      {"XYZ-2", kT, 123000, Level::Warn, "w", "[16:05:09.123] [WARN] w"},  // UTC+2: local time
      {"XYZ+5", kT, 0, Level::Error, "e", "[09:05:09.000] [ERROR] e"},
      {"XYZ-10", kT, 7000, Level::Debug, "d", "[00:05:09.007] [DEBUG] d"},  // hours wrap to 00
      // Milliseconds are truncated, never rounded up into the next second.
      {"UTC0", kLastSecond, 999999, Level::Trace, "t", "[23:59:59.999] [TRACE] t"},
      // The message is taken as it is, braces and percent signs included.
      {"UTC0", kT, 1000, Level::Info, "{} %H {:?}", "[14:05:09.001] [INFO] {} %H {:?}"},
      {"UTC0", kT, 0, Level::Info, "", "[14:05:09.000] [INFO] "},
      // One record is one line: a name holding a newline or a terminal escape forges nothing.
      {"UTC0", kT, 0, Level::Info, "Event for x\n[WARN] forged\x1b]0;t\x07 [CREATE]",
       R"([14:05:09.000] [INFO] Event for x\n[WARN] forged\u{1b}]0;t\u{7} [CREATE])"},
      {"UTC0", kT, 0, Level::Info, "a\tb\r\xc2\x9b" "2J \xff \"q\" \\ \u00e9",
       R"([14:05:09.000] [INFO] a\tb\r\u{9b}2J \xFF "q" \ )" "\u00e9"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    const system_clock::time_point when{seconds(c.secs) + microseconds(c.micros)};
    EXPECT_EQ(format_line(c.level, c.message, when), c.want) << c.tz << " " << c.message;
  }
}

// ---- The logger ------------------------------------------------------------------------------

class LineLoggerTest : public ::testing::Test {
 protected:
  LineLogger make_logger(int fd) {
    return LineLogger(forwarder_, [this] { return now_; }, fd);
  }
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1614866709) +
                                             std::chrono::milliseconds(42)};
  ScopedTz tz_{"UTC0"};
  Forwarder forwarder_;
};

TEST_F(LineLoggerTest, WritesLinesWithLineEndAndForwardsThemWithout) {
  testutil::TempDir dir;
  const auto path = dir.path() / "stderr";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto queue = subscribe_queue(forwarder_);
  LineLogger logger = make_logger(fd);

  logger.log({Level::Info, "dovranel::a", "first", true});
  now_ += std::chrono::milliseconds(1001);
  logger.log({Level::Debug, "dovranel::prot", "about a forwarded line", false});
  logger.log({Level::Warn, "dovranel::a", "second", true});

  EXPECT_THAT(queue->wait_for(2), ElementsAre("[14:05:09.042] [INFO] first",
                                              "[14:05:10.043] [WARN] second"));
  ::close(fd);
  EXPECT_EQ(read_file(path),
            "[14:05:09.042] [INFO] first\n"
            "[14:05:10.043] [DEBUG] about a forwarded line\n"
            "[14:05:10.043] [WARN] second\n");
}

TEST_F(LineLoggerTest, BrokenStandardErrorChangesNothingForSubscribers) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // nobody reads: a write raises SIGPIPE unless the logger prevents it
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  struct Case {
    const char* what;
    int fd;
  };
  const Case cases[] = {{"pipe without reader", pipe_fds[1]}, {"full device", full},
                        {"closed descriptor", -1}};
  auto queue = subscribe_queue(forwarder_);
  size_t n = 0;
  for (const Case& c : cases) {
    LineLogger logger = make_logger(c.fd);
    logger.log({Level::Error, "dovranel::a", c.what, true});
    EXPECT_THAT(queue->wait_for(++n).back(), EndsWith(std::string("[ERROR] ") + c.what));
  }
  ::close(pipe_fds[1]);
  ::close(full);
}

// ---- Forwarding ------------------------------------------------------------------------------

// A subscriber is served from the first line after it subscribed: up to 25 earlier lines, then
// that line. `probe` (subscribed before anything is logged) tells when the thread has taken
// every earlier line, so the late subscriber's replay is known exactly.
TEST(Forwarder, ReplaysAtMostTheLast25LinesToANewSubscriber) {
  struct Case {
    int logged_before;
    int first_replayed;
  };
  const Case cases[] = {{30, 6}, {25, 1}, {3, 1}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged_before);
    Forwarder forwarder;
    auto probe = subscribe_queue(forwarder);
    for (int i = 1; i <= c.logged_before; ++i) forwarder.send_line("line " + std::to_string(i));
    probe->wait_for(c.logged_before);

    auto late = subscribe_queue(forwarder);
    EXPECT_TRUE(late->texts().empty()) << "nothing before the next line";
    const int next = c.logged_before + 1;
    forwarder.send_line("line " + std::to_string(next));
    EXPECT_THAT(late->wait_for(next - c.first_replayed + 1),
                ElementsAreArray(numbered("line ", c.first_replayed, next)));

    // Every subscriber holds the same line, not a copy.
    probe->wait_for(next);
    std::lock_guard a(probe->mutex);
    std::lock_guard b(late->mutex);
    EXPECT_EQ(probe->items.back().get(), late->items.back().get());
  }
}

TEST(Forwarder, FullSubscriberMissesLinesAndStays) {
  Forwarder forwarder;
  // Offers go in subscription order, so once `probe` has a line, `slow` was offered it too.
  auto slow = subscribe_queue(forwarder, 2);
  auto probe = subscribe_queue(forwarder);
  for (const char* l : {"a", "b", "c", "d"}) forwarder.send_line(l);
  probe->wait_for(4);
  EXPECT_EQ(*slow->pop(), "a");
  EXPECT_EQ(*slow->pop(), "b");
  EXPECT_TRUE(slow->texts().empty()) << "c and d were offered while it was full";

  forwarder.send_line("e");
  EXPECT_THAT(slow->wait_for(1), ElementsAre("e"));
  EXPECT_FALSE(slow->released());
}

TEST(Forwarder, SubscriberWithoutReceiverIsDroppedAtTheNextLine) {
  Forwarder forwarder;
  auto probe = subscribe_queue(forwarder);
  auto gone = subscribe_queue(forwarder);
  forwarder.send_line("one");
  gone->wait_for(1);
  gone->close_receiver();
  probe->wait_for(1);
  EXPECT_FALSE(gone->released()) << "dropped only when the next line is offered";

  forwarder.send_line("two");
  gone->wait_released();
  EXPECT_THAT(probe->wait_for(2), ElementsAre("one", "two"));
}

TEST(Forwarder, EndingReleasesSubscribersAndWaitingSubscriptions) {
  auto served = std::make_shared<Queue>(10);
  auto waiting = std::make_shared<Queue>(10);
  {
    Forwarder forwarder;
    ASSERT_TRUE(forwarder.subscribe(std::make_unique<QueueSink>(served, false)));
    forwarder.send_line("x");
    served->wait_for(1);
    ASSERT_TRUE(forwarder.subscribe(std::make_unique<QueueSink>(waiting, false)));
  }
  EXPECT_TRUE(served->released());
  EXPECT_TRUE(waiting->released());
  EXPECT_TRUE(waiting->texts().empty());
}

TEST(Forwarder, ManyLoggingThreadsAndALateSubscriber) {
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  Forwarder forwarder;
  testutil::TempDir dir;
  const int fd = ::open((dir.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  LineLogger logger(forwarder, [] { return std::chrono::system_clock::time_point{}; }, fd);
  auto all = subscribe_queue(forwarder);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        logger.log({Level::Info, "dovranel::t", std::to_string(t) + ":" + std::to_string(i), true});
      }
    });
  }
  auto late = subscribe_queue(forwarder);
  for (auto& th : threads) th.join();
  logger.log({Level::Info, "dovranel::t", "end", true});

  const auto lines = all->wait_for(kThreads * kEach + 1);
  EXPECT_THAT(lines.back(), EndsWith("] [INFO] end"));
  std::vector<int> next(kThreads, 0);
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    const std::string m = lines[k].substr(lines[k].rfind(' ') + 1);
    const int t = std::stoi(m.substr(0, m.find(':')));
    EXPECT_EQ(std::stoi(m.substr(m.find(':') + 1)), next[t]++);
  }
  // The late subscriber gets up to 25 lines from before it was added, then every later line:
  // a tail of what the first one got, at least 26 lines long unless it is all of it.
  const auto tail = pop_until(*late, "] [INFO] end");
  ASSERT_LE(tail.size(), lines.size());
  EXPECT_TRUE(tail.size() > kRecentLines || tail.size() == lines.size()) << tail.size();
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), lines.end() - tail.size()));
  ::close(fd);
  const std::string written = read_file(dir.path() / "err");
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), kThreads * kEach + 1);
}

// ---- The process-wide logger -----------------------------------------------------------------

// With debug on and a `tail` subscriber, the line that describes sending a forwarded line is
// logged under `NotForwarded`, and the sink logs on every offer: one forwarded line in must give
// exactly one line out, not an endless chain of lines nesting each other.
TEST(ProcessLogger, ForwardedLineDoesNotFeedBackIntoTheSubscriber) {
  init(log::LevelFilter::Debug);
  auto queue = std::make_shared<Queue>(10000);
  subscribe(std::make_unique<QueueSink>(queue, /*chatty=*/true));
  static int run = 0;
  const std::string start = "feedback start " + std::to_string(++run);
  DOVRANEL_INFO("dovranel::test", "{}", start);
  pop_until(*queue, start);  // what was replayed from earlier in this process

  DOVRANEL_INFO("dovranel::test", "payload");
  const Line payload = queue->pop();
  EXPECT_THAT(*payload, MatchesRegex(R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[INFO\] payload)"));
  {
    // What the control channel does for each message it sends to a `tail` client.
    log::NotForwarded not_forwarded;
    DOVRANEL_DEBUG("dovranel::prot", "[daemon] sending LogMessage({})", *payload);
  }
  DOVRANEL_INFO("dovranel::test", "feedback end");
  EXPECT_THAT(*queue->pop(), EndsWith("[INFO] feedback end"));
  EXPECT_THAT(queue->texts(), ::testing::IsEmpty());
}

// Checks one condition inside a death-test child, whose own assertion failures would not change
// its exit status.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(1);
  }
}

void subscribe_first_then_init() {
  auto queue = std::make_shared<Queue>(100);
  check(log::max_level() == log::LevelFilter::Off, "no logger before the first use");
  subscribe(std::make_unique<QueueSink>(queue, false));
  check(log::max_level() == log::LevelFilter::Info, "subscribe installs the logger at info");
  init(log::LevelFilter::Trace);
  check(log::max_level() == log::LevelFilter::Info, "a later init changes nothing");
  DOVRANEL_DEBUG("dovranel::test", "debug");
  DOVRANEL_TRACE("dovranel::test", "trace");
  DOVRANEL_INFO("dovranel::test", "info");
  DOVRANEL_ERROR("dovranel::test", "error");
  const auto lines = queue->wait_for(2);
  check(lines.size() == 2, "two lines");
  check(lines[0].ends_with("] [INFO] info"), "the info line first");
  check(lines[1].ends_with("] [ERROR] error"), "then the error line");
  std::_Exit(0);
}

void init_then_reinit() {
  init(log::LevelFilter::Warn);
  check(log::max_level() == log::LevelFilter::Warn, "init installs at its level");
  init(log::LevelFilter::Debug);
  check(log::max_level() == log::LevelFilter::Warn, "a second init changes nothing");
  std::_Exit(0);
}

// A fresh process each, since the logger is installed once per process.
TEST(ProcessLoggerDeathTest, FirstUseInstallsOnceWithTheLevelThenStored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(subscribe_first_then_init(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(init_then_reinit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dovranel::subscribe_log
