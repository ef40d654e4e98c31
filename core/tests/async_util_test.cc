#include "base/async_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <set>
#include <thread>

#include "base/log.h"
#include "testutil.h"
#include "tsan_suppressions.h"

// The project's ThreadSanitizer suppressions (scripts/tsan.supp), built in so that this program
// has them also when it is run by hand, without the environment CTest gives it.
extern "C" const char* __tsan_default_suppressions() { return dovranel::kTsanSuppressions; }

namespace dovranel::async_util {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using testutil::AsyncTest;

// Lets other work queued on this strand run first.
awaitable<void> yield() {
  Executor ex = co_await current_executor();
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// Yields until `pred()` holds (for effects of tasks on other strands that no wait reports).
template <class P>
awaitable<void> until(P pred) {
  while (!pred()) co_await yield();
}

// Sets a flag when destroyed: shows that a cancelled operation's frame was unwound.
struct Unwound {
  explicit Unwound(std::atomic<bool>& f) : flag(f) {}
  ~Unwound() { flag = true; }
  std::atomic<bool>& flag;
};

// A log of events that tasks on different threads append to.
class EventLog {
 public:
  void add(std::string e) {
    std::lock_guard g(mu_);
    events_.push_back(std::move(e));
  }
  void clear() {
    std::lock_guard g(mu_);
    events_.clear();
  }
  std::vector<std::string> events() const {
    std::lock_guard g(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// ---------------------------------------------------------------------------------------------
// Cancel safety of every primitive. Each probe has one wait that takes something, an action that
// makes it available, and the check that the thing is still there after a cancelled wait.

class Probe {
 public:
  virtual ~Probe() = default;
  // The wait that takes the resource (and drops it again).
  virtual awaitable<void> take() = 0;
  // Makes the resource available, synchronously.
  virtual void provide() = 0;
  // Sets up what the wait must wait for (run once, before anything else).
  virtual awaitable<void> prime() { co_return; }
  // True when the resource can be provided once only (after a take nothing is left to wait for).
  virtual bool single_use() const { return false; }
};

template <class T>
class ChannelRecvProbe : public Probe {
 public:
  explicit ChannelRecvProbe(std::pair<Sender<T>, Receiver<T>> ch)
      : tx_(std::move(ch.first)), rx_(std::move(ch.second)) {}
  awaitable<void> take() override {
    std::optional<T> v = co_await rx_.recv();
    if (!v) throw std::logic_error("channel ended");
  }
  void provide() override { ASSERT_OK(tx_.try_send(T(7))); }

 private:
  Sender<T> tx_;
  Receiver<T> rx_;
};

// A full bounded channel: the wait is a send, which takes the free slot.
class ChannelSendProbe : public Probe {
 public:
  ChannelSendProbe() : ch_(channel<int>(1)) { EXPECT_OK(ch_.first.try_send(1)); }
  awaitable<void> take() override {
    Status s = co_await ch_.first.send(2);
    if (!s.ok()) throw std::logic_error(s.error().text());
  }
  void provide() override {
    auto v = ch_.second.try_recv();
    ASSERT_TRUE(v.has_value());
    // The slot freed here must still be free after a cancelled send: `take` below checks that
    // the cancelled send did not queue its item.
  }

 private:
  std::pair<Sender<int>, Receiver<int>> ch_;
};

class OneshotProbe : public Probe {
 public:
  OneshotProbe() : ch_(oneshot<int>()) {}
  awaitable<void> take() override {
    std::optional<int> v = co_await ch_.second.recv();
    if (!v) throw std::logic_error("no value");
  }
  void provide() override { ASSERT_OK(ch_.first.send(5)); }
  bool single_use() const override { return true; }

 private:
  std::pair<OneshotSender<int>, OneshotReceiver<int>> ch_;
};

class WatchProbe : public Probe {
 public:
  WatchProbe() : ch_(watch<int>(0)) {}
  awaitable<void> take() override {
    bool changed = co_await ch_.second.changed();
    if (!changed) throw std::logic_error("watch ended");
  }
  void provide() override { ch_.first.send(1); }

 private:
  std::pair<WatchSender<int>, WatchReceiver<int>> ch_;
};

class NotifyProbe : public Probe {
 public:
  awaitable<void> take() override { co_await notify_.notified(); }
  void provide() override { notify_.notify_one(); }

 private:
  Notify notify_;
};

class SemaphoreProbe : public Probe {
 public:
  SemaphoreProbe() : sem_(0) {}
  awaitable<void> take() override {
    SemaphorePermit p = co_await sem_.acquire(2);
    p.forget();  // taken for good
  }
  void provide() override { sem_.add_permits(2); }

 private:
  Semaphore sem_;
};

class MutexProbe : public Probe {
 public:
  MutexProbe() : held_(mutex_.try_lock()) { EXPECT_TRUE(held_.has_value()); }
  awaitable<void> take() override {
    auto g = co_await mutex_.lock();
    taken_.emplace(std::move(g));  // kept, so that a second take must wait
  }
  void provide() override { held_.reset(); }

 private:
  Mutex<int> mutex_;
  std::optional<Mutex<int>::Guard> held_;
  std::optional<Mutex<int>::Guard> taken_;
};

// Writer waiting while a reader holds the lock.
class RwWriteProbe : public Probe {
 public:
  awaitable<void> prime() override {
    auto r = co_await lock_.read();
    reader_.emplace(std::move(r));
  }
  awaitable<void> take() override {
    auto w = co_await lock_.write();
    writer_.emplace(std::move(w));
  }
  void provide() override { reader_.reset(); }

 private:
  RwLock<int> lock_;
  std::optional<RwLock<int>::ReadGuard> reader_;
  std::optional<RwLock<int>::WriteGuard> writer_;
};

struct ProbeCase {
  const char* name;
  std::function<std::unique_ptr<Probe>()> make;
};

std::vector<ProbeCase> probe_cases() {
  return {
      {"BoundedChannel", [] { return std::make_unique<ChannelRecvProbe<int>>(channel<int>(2)); }},
      {"UnboundedChannel",
       [] { return std::make_unique<ChannelRecvProbe<int>>(unbounded_channel<int>()); }},
      {"BoundedSend", [] { return std::make_unique<ChannelSendProbe>(); }},
      {"Oneshot", [] { return std::make_unique<OneshotProbe>(); }},
      {"Watch", [] { return std::make_unique<WatchProbe>(); }},
      {"Notify", [] { return std::make_unique<NotifyProbe>(); }},
      {"Semaphore", [] { return std::make_unique<SemaphoreProbe>(); }},
      {"Mutex", [] { return std::make_unique<MutexProbe>(); }},
      {"RwLockWriter", [] { return std::make_unique<RwWriteProbe>(); }},
  };
}

class CancelSafety : public AsyncTest, public ::testing::WithParamInterface<ProbeCase> {
 protected:
  // True when `probe->take()` completes without waiting (a zero sleep started after it wins
  // otherwise).
  awaitable<bool> available_now(Probe& probe) {
    auto r = co_await first_to_end(probe.take(), clock_.sleep_for(0s));
    co_return r.index() == 0;
  }
};

TEST_P(CancelSafety, WaitCancelledMidWaitTakesNothing) {
  auto probe = GetParam().make();
  run([&]() -> awaitable<void> {
    co_await probe->prime();
    CO_EXPECT_FALSE(co_await available_now(*probe));
    auto waiter = [&]() -> awaitable<void> { co_await probe->take(); };
    JoinHandle<void> h = co_await start_parked(waiter);
    h.abort();
    Status s = co_await h.join();
    CO_EXPECT_ERR(s, "task was cancelled");
    probe->provide();
    CO_EXPECT_TRUE(co_await available_now(*probe));
  });
}

TEST_P(CancelSafety, WaitThatLosesRaceAfterWakeUpTakesNothing) {
  auto probe = GetParam().make();
  run([&]() -> awaitable<void> {
    co_await probe->prime();
    CO_EXPECT_FALSE(co_await available_now(*probe));
    // The racing task and this body share one strand. In one step of this body the timer fires
    // first and then the resource arrives, so both wake-ups are queued, the timer's first: the
    // timer branch claims the race while the take has already been woken.
    Executor strand = co_await current_executor();
    auto racer = [&]() -> awaitable<size_t> {
      auto r = co_await first_to_end(probe->take(), clock_.sleep_for(1s));
      co_return r.index();
    };
    JoinHandle<size_t> h = spawn_on(strand, racer);
    co_await clock_.wait_sleepers(1);
    clock_.advance(1s);
    probe->provide();
    Result<size_t> winner = co_await h.join();
    CO_ASSERT_OK(winner);
    EXPECT_EQ(*winner, 1u);
    CO_EXPECT_TRUE(co_await available_now(*probe));
  });
}

TEST_P(CancelSafety, WaitThatWinsTakesTheResource) {
  auto probe = GetParam().make();
  run([&]() -> awaitable<void> {
    co_await probe->prime();
    CO_EXPECT_FALSE(co_await available_now(*probe));
    probe->provide();
    CO_EXPECT_TRUE(co_await available_now(*probe));
    if (!probe->single_use()) {
      CO_EXPECT_FALSE(co_await available_now(*probe));
    }
  });
}

// A wait that loses a race while it waits ends there: no exception passes through the branch (a
// catch block in it never runs), its frames are gone before first_to_end returns, and it took
// nothing. An abort of the same wait still ends it with the exception.
TEST_P(CancelSafety, WaitThatLosesWhileWaitingEndsWithoutAnException) {
  auto probe = GetParam().make();
  run([&]() -> awaitable<void> {
    co_await probe->prime();
    std::atomic<bool> unwound{false};
    bool caught = false;
    auto loser = [&]() -> awaitable<void> {
      Unwound u(unwound);
      try {
        co_await probe->take();
      } catch (...) {
        caught = true;
        throw;
      }
    };
    // Ends after the loser, started first, has begun to wait.
    auto winner = [&]() -> awaitable<int> {
      co_await yield();
      co_return 3;
    };
    auto r = co_await first_to_end(loser(), winner());
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(unwound);
    EXPECT_FALSE(caught);

    JoinHandle<void> h = co_await start_parked(loser);
    h.abort();
    CO_EXPECT_ERR(co_await h.join(), "task was cancelled");
    EXPECT_TRUE(caught);

    probe->provide();
    CO_EXPECT_TRUE(co_await available_now(*probe));
  });
}

// A wait cancelled while another waits behind it: the one behind is served by what comes next.
TEST_P(CancelSafety, CancelledWaitLetsTheNextWaiterIn) {
  auto probe = GetParam().make();
  run([&]() -> awaitable<void> {
    co_await probe->prime();
    auto waiter = [&]() -> awaitable<void> { co_await probe->take(); };
    JoinHandle<void> first = co_await start_parked(waiter);
    JoinHandle<void> second = co_await start_parked(waiter);
    first.abort();
    CO_EXPECT_ERR(co_await first.join(), "task was cancelled");
    probe->provide();
    CO_EXPECT_OK(co_await second.join());
  });
}

INSTANTIATE_TEST_SUITE_P(Primitives, CancelSafety, ::testing::ValuesIn(probe_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AsyncTest, CancelledJoinLeavesTheOutcome) {
  run([&]() -> awaitable<void> {
    Notify gate;
    auto work = [&]() -> awaitable<int> {
      co_await gate.notified();
      co_return 42;
    };
    JoinHandle<int> task = spawn(rt_.executor(), work);
    auto r = co_await first_to_end(task.join(), clock_.sleep_for(0s));
    EXPECT_EQ(r.index(), 1u);
    gate.notify_one();
    Result<int> v = co_await task.join();
    CO_ASSERT_OK(v);
    EXPECT_EQ(*v, 42);
    CO_EXPECT_ERR(co_await task.join(), "task already joined");
  });
}

// ---------------------------------------------------------------------------------------------
// Channels.

TEST_F(AsyncTest, ChannelDeliversInOrderAndDrainsAfterLastSender) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = unbounded_channel<std::string>();
    Sender<std::string> tx2 = tx;
    CO_ASSERT_OK(tx.try_send("a"));
    CO_ASSERT_OK(tx2.try_send("b"));
    { auto drop = std::move(tx); }
    CO_ASSERT_OK(tx2.try_send("c"));
    { auto drop = std::move(tx2); }
    std::vector<std::string> got;
    for (;;) {
      std::optional<std::string> v = co_await rx.recv();
      if (!v) break;
      got.push_back(*v);
    }
    EXPECT_THAT(got, ElementsAre("a", "b", "c"));
  });
}

TEST_F(AsyncTest, ChannelErrorPaths) {
  run([&]() -> awaitable<void> {
    auto ch = channel<int>(1);
    CO_ASSERT_OK(ch.first.try_send(1));
    CO_EXPECT_ERR(ch.first.try_send(2), "channel full");
    // A send waiting for space fails once the receiver goes.
    auto blocked = [&]() -> awaitable<Status> { co_return co_await ch.first.send(3); };
    JoinHandle<Status> h = spawn(rt_.executor(), blocked);
    { auto drop = std::move(ch.second); }
    Result<Status> s = co_await h.join();
    CO_ASSERT_OK(s);
    CO_EXPECT_ERR(*s, "channel closed");
    EXPECT_EQ(s->error().kind(), ErrorKind::Closed);
    Status late = ch.first.try_send(4);
    CO_EXPECT_ERR(late, "channel closed");
    EXPECT_EQ(late.error().kind(), ErrorKind::Closed);
    auto one = oneshot<int>();
    { auto drop = std::move(one.first); }
    EXPECT_EQ(co_await one.second.recv(), std::nullopt);
  });
}

// Many producers and consumers; the consumers keep abandoning receives (each receive races a
// notification that a kicker task fires continuously). Every item must arrive exactly once.
TEST_F(AsyncTest, StressChannelLosesNoItemUnderCancelledReceives) {
  constexpr int kProducers = 6, kPerProducer = 1500, kConsumers = 4;
  run([&]() -> awaitable<void> {
    auto [tx, rx] = channel<int>(8);
    Notify kick;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::multiset<int> got;
    std::atomic<int> abandoned{0};
    std::vector<JoinHandle<void>> producers, consumers;
    for (int p = 0; p < kProducers; ++p) {
      auto produce = [p, tx = tx]() mutable -> awaitable<void> {
        for (int i = 0; i < kPerProducer; ++i) {
          Status s = co_await tx.send(p * kPerProducer + i);
          if (!s.ok()) throw std::logic_error(s.error().text());
        }
      };
      producers.push_back(spawn(rt_.executor(), std::move(produce)));
    }
    { auto drop = std::move(tx); }
    auto kicker = [&]() -> awaitable<void> {
      while (!stop) {
        kick.notify_one();
        co_await yield();
      }
    };
    JoinHandle<void> kicking = spawn(rt_.executor(), kicker);
    for (int c = 0; c < kConsumers; ++c) {
      auto consume = [&]() -> awaitable<void> {
        for (;;) {
          auto r = co_await first_to_end(rx.recv(), kick.notified());
          if (r.index() == 1) {
            ++abandoned;
            continue;
          }
          std::optional<int> v = std::move(std::get<0>(r));
          if (!v) co_return;
          std::lock_guard g(mu);
          got.insert(*v);
        }
      };
      consumers.push_back(spawn(rt_.executor(), consume));
    }
    for (auto& h : producers) CO_EXPECT_OK(co_await h.join());
    for (auto& h : consumers) CO_EXPECT_OK(co_await h.join());
    stop = true;
    CO_EXPECT_OK(co_await kicking.join());
    EXPECT_EQ(got.size(), size_t(kProducers * kPerProducer))
        << abandoned << " receives were abandoned";
    int expect = 0;
    for (int v : got) EXPECT_EQ(v, expect++);
  });
}

// Tasks take and return permits while their acquires keep being abandoned; at no time are more
// permits out than exist, and all come back.
TEST_F(AsyncTest, StressSemaphoreLosesNoPermit) {
  constexpr int kTasks = 16, kRounds = 400;
  constexpr uint64_t kPermits = 3;
  run([&]() -> awaitable<void> {
    Semaphore sem(kPermits);
    Notify kick;
    std::atomic<int> inside{0}, most{0}, served{0};
    std::atomic<bool> stop{false};
    auto kicker = [&]() -> awaitable<void> {
      while (!stop) {
        kick.notify_one();
        co_await yield();
      }
    };
    JoinHandle<void> kicking = spawn(rt_.executor(), kicker);
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      auto work = [&]() -> awaitable<void> {
        for (int i = 0; i < kRounds;) {
          auto r = co_await first_to_end(sem.acquire(1), kick.notified());
          if (r.index() == 1) continue;
          int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          co_await yield();
          --inside;
          ++served;
          ++i;
        }
      };
      tasks.push_back(spawn(rt_.executor(), work));
    }
    for (auto& h : tasks) CO_EXPECT_OK(co_await h.join());
    stop = true;
    CO_EXPECT_OK(co_await kicking.join());
    EXPECT_EQ(served.load(), kTasks * kRounds);
    EXPECT_LE(most.load(), int(kPermits));
    EXPECT_EQ(sem.available(), kPermits);
  });
}

// A waiter at the head of a queue that asks for more than is free holds back those behind it;
// when it is cancelled, they are let in with nothing else happening.
TEST_F(AsyncTest, SemaphoreCancelledHeadLetsSmallerWaitersIn) {
  run([&]() -> awaitable<void> {
    Semaphore sem(1);
    auto big = [&]() -> awaitable<void> { SemaphorePermit p = co_await sem.acquire(2); };
    JoinHandle<void> a = co_await start_parked(big);
    std::atomic<uint64_t> got{0};
    auto small = [&]() -> awaitable<void> {
      SemaphorePermit p = co_await sem.acquire(1);
      got = p.count();
    };
    JoinHandle<void> b = co_await start_parked(small);
    EXPECT_FALSE(b.is_finished());
    a.abort();
    CO_EXPECT_ERR(co_await a.join(), "task was cancelled");
    CO_EXPECT_OK(co_await b.join());
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(sem.available(), 1u);
  });
}

TEST_F(AsyncTest, RwLockWriterTimingOutLetsTheReadersBehindItIn) {
  run([&]() -> awaitable<void> {
    RwLock<int> lock(0);
    auto held = co_await lock.read();
    auto writer = [&]() -> awaitable<Status> {
      auto w = co_await with_timeout(clock_, 5s, lock.write());
      if (!w.ok()) co_return std::move(w).error();
      co_return Status();
    };
    JoinHandle<Status> w = spawn(rt_.executor(), writer);
    co_await clock_.wait_sleepers(1);
    // Registered once the writer's time-out is armed; the writer is queued before it (both on
    // the writer's strand, the write first).
    std::atomic<int> seen{-1};
    auto reader = [&]() -> awaitable<void> {
      auto g = co_await lock.read();
      seen = *g;
    };
    JoinHandle<void> r = co_await start_parked(reader);
    EXPECT_FALSE(r.is_finished());
    clock_.advance(5s);
    Result<Status> timed_out = co_await w.join();
    CO_ASSERT_OK(timed_out);
    CO_EXPECT_ERR(*timed_out, "timed out after 5 seconds");
    EXPECT_EQ(timed_out->error().kind(), ErrorKind::TimedOut);
    // The first reader still holds its share: the second one gets in beside it.
    CO_EXPECT_OK(co_await r.join());
    EXPECT_EQ(seen, 0);
  });
}

TEST_F(AsyncTest, RwLockWaitingWriterHoldsBackLaterReaders) {
  run([&]() -> awaitable<void> {
    RwLock<int> lock;
    EventLog log;
    std::optional<RwLock<int>::ReadGuard> first(co_await lock.read());
    auto writer = [&]() -> awaitable<void> {
      auto w = co_await lock.write();
      log.add("writer");
    };
    auto reader = [&]() -> awaitable<void> {
      auto r = co_await lock.read();
      log.add("reader");
    };
    JoinHandle<void> hw = co_await start_parked(writer);
    JoinHandle<void> hr = co_await start_parked(reader);
    EXPECT_TRUE(log.events().empty());
    first.reset();
    CO_EXPECT_OK(co_await hw.join());
    CO_EXPECT_OK(co_await hr.join());
    EXPECT_THAT(log.events(), ElementsAre("writer", "reader"));
  });
}

// ---------------------------------------------------------------------------------------------
// Tasks and combinators.

TEST_F(AsyncTest, TaskOutcomes) {
  std::vector<std::string> faults;
  std::mutex mu;
  set_fault_hook([&](const std::string& r) {
    std::lock_guard g(mu);
    faults.push_back(r);
  });
  run([&]() -> awaitable<void> {
    auto value = []() -> awaitable<int> { co_return 3; };
    Result<int> v = co_await spawn(rt_.executor(), value).join();
    CO_ASSERT_OK(v);
    EXPECT_EQ(*v, 3);

    auto fault = []() -> awaitable<int> {
      throw std::runtime_error("boom");
      co_return 0;
    };
    CO_EXPECT_ERR(co_await spawn(rt_.executor(), fault).join(), "boom");

    // A broken invariant's report names where it was raised.
    const std::string raised_at = std::string(__FILE__) + ":" + std::to_string(__LINE__ + 2) + ":";
    auto broken = []() -> awaitable<int> {
      throw Fault("broken invariant");
      co_return 0;
    };
    Result<int> b = co_await spawn(rt_.executor(), broken).join();
    CO_EXPECT_FALSE(b.ok());
    if (!b.ok()) {
      EXPECT_THAT(b.error().text(), ::testing::StartsWith("broken invariant at " + raised_at));
    }

    std::atomic<bool> unwound{false};
    Notify never;
    auto stuck = [&]() -> awaitable<void> {
      Unwound u(unwound);
      co_await never.notified();
    };
    JoinHandle<void> h = co_await start_parked(stuck);
    h.abort();
    CO_EXPECT_ERR(co_await h.join(), "task was cancelled");
    EXPECT_TRUE(unwound);
  });
  set_fault_hook(nullptr);
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0], "boom");
  EXPECT_THAT(faults[1],
              ::testing::MatchesRegex("broken invariant at .*async_util_test\\.cc:[0-9]+:[0-9]+"));
}

// A runtime that goes cancels the tasks listed as live, and a task is listed before it reaches
// its strand: the cancellation may come before the task's body has begun. Such a task ends as
// cancelled, like any other, and nothing escapes onto the runtime's threads. Each round ends a
// runtime while a task keeps starting others, so that some are caught starting.
// A strand is made directly over an I/O context's executor, over a strand (then a new strand
// over the same inner executor, not one nested in the other), and over an executor of another
// kind. Each is a strand: handlers posted to it from many threads never overlap, and two strands
// made over the same executor are distinct.
TEST(Strands, EveryKindOfStrandRunsItsHandlersOneAtATime) {
  Runtime rt(4);
  boost::asio::thread_pool pool(4);
  const Executor io = rt.executor();
  const Executor of_strand = make_strand(io);
  const Executor other = pool.get_executor();
  struct Case {
    const char* name;
    Executor over;
  };
  for (const Case& c : {Case{"I/O context", io}, Case{"strand", of_strand},
                        Case{"thread pool", other}}) {
    SCOPED_TRACE(c.name);
    const Executor a = make_strand(c.over);
    const Executor b = make_strand(c.over);
    EXPECT_TRUE(is_strand(a));
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == c.over);
    constexpr int kPosters = 4, kEach = 500;
    std::atomic<int> inside{0}, most{0}, ran{0};
    auto handler = [&] {
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      --inside;
      ++ran;
    };
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) boost::asio::post(a, handler);
      });
    }
    for (auto& t : posters) t.join();
    while (ran.load() < kPosters * kEach) std::this_thread::yield();
    EXPECT_EQ(most.load(), 1);
  }
  EXPECT_FALSE(is_strand(io));
  EXPECT_FALSE(is_strand(other));
  pool.join();
}

TEST(Runtime, EndingWhileTasksStartCancelsThemAll) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    Notify never;  // outlives the runtime, whose tasks wait on it
    std::atomic<int> started{0};
    {
      Runtime rt(1);
      auto starter = [&]() -> awaitable<void> {
        const Executor ex = co_await current_executor();
        for (;;) {
          auto waiting = [&]() -> awaitable<void> { co_await never.notified(); };
          spawn(ex, std::move(waiting)).detach();
          started.fetch_add(1);
          co_await boost::asio::post(ex, boost::asio::use_awaitable);
        }
      };
      spawn(rt.executor(), std::move(starter)).detach();
      ASSERT_TRUE(testutil::wait_until([&] { return started.load() >= 10; }, "tasks starting"));
    }
  }
}

TEST_F(AsyncTest, SpawnBlockingRunsOnAnotherThread) {
  run([&]() -> awaitable<void> {
    std::thread::id here = std::this_thread::get_id();
    auto which = [] { return std::this_thread::get_id(); };
    std::thread::id there = co_await spawn_blocking(which);
    EXPECT_NE(here, there);
    bool thrown = false;
    auto failing = []() -> int { throw std::runtime_error("disk"); };
    try {
      co_await spawn_blocking(failing);
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "disk";
    }
    EXPECT_TRUE(thrown);
  });
}

// Jobs given to a lane while one of its jobs runs wait for it, then run one at a time in the
// order given, on the thread that ran it, without another hand-over to the pool; a failing job
// fails only its own caller. A lane that has run dry takes a thread again for its next job.
TEST_F(AsyncTest, BlockingLaneRunsQueuedJobsInOrderOnTheThreadThatRunsIt) {
  run([&]() -> awaitable<void> {
    BlockingLane lane;
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;                  // guarded by mu
    std::vector<int> order;             // guarded by mu
    std::set<std::thread::id> threads;  // guarded by mu
    std::atomic<int> running{0}, most{0};
    auto record = [&](int i) {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard g(mu);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      }
      // Part of what is tested, not a wait: a window in which a second thread would run a job
      // of the lane at the same time, were that possible.
      std::this_thread::sleep_for(1ms);
      --running;
    };
    // The first job holds its thread until the gate opens.
    std::atomic<bool> gate_entered{false};
    auto gate = [&]() {
      record(0);
      gate_entered = true;
      std::unique_lock l(mu);
      cv.wait(l, [&] { return open; });
    };
    auto first = [&]() -> awaitable<void> { co_await lane.run(gate); };
    // Tasks on one strand start in the order spawned, and each gives its job as it starts.
    const Executor strand = make_strand(rt_.executor());
    std::vector<JoinHandle<void>> tasks;
    tasks.push_back(spawn_on(strand, first));
    constexpr int kJobs = 8;
    for (int i = 1; i <= kJobs; ++i) {
      auto task = [&, i]() -> awaitable<void> {
        auto job = [&, i]() {
          record(i);
          if (i == 3) throw std::runtime_error("job 3 failed");
        };
        bool failed = false;
        try {
          co_await lane.run(job);
        } catch (const std::runtime_error& e) {
          failed = std::string(e.what()) == "job 3 failed";
        }
        EXPECT_EQ(failed, i == 3);
      };
      tasks.push_back(spawn_on(strand, task));
    }
    // Runs once every task before it on the strand has given its job.
    std::atomic<bool> all_given{false};
    auto marker = [&]() -> awaitable<void> {
      all_given = true;
      co_return;
    };
    tasks.push_back(spawn_on(strand, marker));
    auto ready = [&] { return all_given && gate_entered; };
    co_await until(ready);
    {
      std::lock_guard g(mu);
      open = true;
    }
    cv.notify_all();
    for (auto& t : tasks) CO_EXPECT_OK(co_await t.join());
    {
      std::lock_guard g(mu);
      EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8));
      EXPECT_EQ(threads.size(), 1u);
    }
    EXPECT_EQ(most, 1);
    auto later = [&]() { record(9); };
    co_await lane.run(later);
    std::lock_guard g(mu);
    EXPECT_EQ(order.back(), 9);
  });
}

// An execution context of the test's own, run by the test's thread, whose executors record when
// a copy is released after the context has gone. The blocking pool's `post` of a completion is
// held back until the test's thread has run the completion and, having found no outstanding
// work, destroyed the context (or until it waits for outstanding work): whatever executor copy
// the pool thread still holds then is released after the context is gone, unless it counts as
// outstanding work.
class ProbeContext : public boost::asio::execution_context {
 public:
  // What outlives the context: the copies' bookkeeping.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::set<const ProbeContext*> live;
    int copies = 0;
    int released_after_end = 0;
    bool completion_ran = false;  // a function from another thread ran
    bool loop_settled = false;    // the loop destroyed its context or waits for its work
  };

  class executor_type {
   public:
    executor_type(ProbeContext* c, Shared* s, bool tracked) : c_(c), s_(s), tracked_(tracked) {
      take();
    }
    executor_type(const executor_type& o) noexcept : c_(o.c_), s_(o.s_), tracked_(o.tracked_) {
      take();
    }
    executor_type& operator=(const executor_type& o) noexcept {
      executor_type copy(o);
      std::swap(c_, copy.c_);
      std::swap(s_, copy.s_);
      std::swap(tracked_, copy.tracked_);
      return *this;
    }
    ~executor_type() {
      std::lock_guard g(s_->mu);
      if (s_->live.count(c_) == 0) {
        ++s_->released_after_end;
      } else if (tracked_) {
        --c_->work_;
      }
      --s_->copies;
      s_->cv.notify_all();
    }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
      return *c_;
    }
    static constexpr boost::asio::execution::blocking_t query(
        boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t) const { return *this; }
    executor_type require(boost::asio::execution::outstanding_work_t::tracked_t) const {
      return executor_type(c_, s_, true);
    }
    executor_type require(boost::asio::execution::outstanding_work_t::untracked_t) const {
      return executor_type(c_, s_, false);
    }

    template <class F>
    void execute(F f) const {
      const bool from_loop = std::this_thread::get_id() == c_->loop_thread_;
      std::unique_lock l(s_->mu);
      c_->queue_.emplace_back([f = std::move(f), from_loop, s = s_]() mutable {
        f();
        if (!from_loop) {
          std::lock_guard g(s->mu);
          s->completion_ran = true;
        }
      });
      s_->cv.notify_all();
      if (!from_loop) s_->cv.wait(l, [&] { return s_->loop_settled; });
    }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
      return a.c_ == b.c_ && a.tracked_ == b.tracked_;
    }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept {
      return !(a == b);
    }

   private:
    void take() {
      std::lock_guard g(s_->mu);
      if (tracked_ && s_->live.count(c_) != 0) ++c_->work_;
      ++s_->copies;
    }
    ProbeContext* c_;
    Shared* s_;
    bool tracked_;
  };

  explicit ProbeContext(Shared& s) : s_(s), loop_thread_(std::this_thread::get_id()) {
    std::lock_guard g(s_.mu);
    s_.live.insert(this);
  }

  executor_type get_executor() { return executor_type(this, &s_, false); }

  // Runs queued functions until none is queued and no work is outstanding.
  void run() {
    std::unique_lock l(s_.mu);
    for (;;) {
      if (queue_.empty() && s_.completion_ran && work_ > 0) {
        s_.loop_settled = true;  // the pool thread still holds tracked copies
        s_.cv.notify_all();
      }
      s_.cv.wait(l, [&] { return !queue_.empty() || work_ == 0; });
      if (queue_.empty()) return;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      f();
      l.lock();
    }
  }

  // Called by the owner once `run` returned.
  static void destroy(ProbeContext* c) {
    Shared& s = c->s_;
    {
      std::lock_guard g(s.mu);
      s.live.erase(c);
    }
    delete c;
    std::lock_guard g(s.mu);
    s.loop_settled = true;
    s.cv.notify_all();
  }

 private:
  Shared& s_;
  std::thread::id loop_thread_;
  std::deque<UniqueFunction<void()>> queue_;  // guarded by s_.mu
  int work_ = 0;                             // guarded by s_.mu
};

// Blocking work awaited by the last task of a context that is not a runtime's: once the
// completion has run, the context ends and its owner destroys it, and the pool thread must by
// then hold no executor copy that does not keep the context running.
TEST(BlockingPool, ReleasesTheCallersExecutorBeforeItsContextCanEnd) {
  testutil::HangGuard guard;
  static ProbeContext::Shared shared;  // outlives the pool thread's last release
  auto* ctx = new ProbeContext(shared);
  bool done = false;
  auto body = [&]() -> awaitable<void> {
    int ran = co_await spawn_blocking([] { return 7; });
    EXPECT_EQ(ran, 7);
    done = true;
  };
  boost::asio::co_spawn(Executor(ctx->get_executor()), body, boost::asio::detached);
  ctx->run();
  ProbeContext::destroy(ctx);
  EXPECT_TRUE(done);
  {
    std::unique_lock l(shared.mu);
    shared.cv.wait(l, [&] { return shared.copies == 0; });
    EXPECT_TRUE(shared.completion_ran);
    EXPECT_EQ(shared.released_after_end, 0);
  }
}

// The pool never runs more threads than its limit: the excess waits and still runs in turn. A
// thread with nothing to do ends after the idle time-out, and the pool grows again when needed.
TEST(BlockingPool, StaysWithinItsLimitAndShrinksWhenIdle) {
  testutil::HangGuard guard;
  Runtime rt(2, BlockingPoolLimits{4, 20ms});
  std::atomic<int> running{0}, most{0}, done{0};
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto job = [&] {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return open; });
    }
    --running;
    ++done;
  };
  rt.block_on([&]() -> awaitable<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 500; ++i) {
      auto task = [&]() -> awaitable<void> { co_await spawn_blocking(job); };
      tasks.push_back(spawn(rt.executor(), task));
    }
    auto limit_reached = [&] { return running == 4; };
    co_await until(limit_reached);
    EXPECT_EQ(rt.blocking_threads(), 4u);
    {
      std::lock_guard g(mu);
      open = true;
    }
    cv.notify_all();
    for (auto& t : tasks) CO_EXPECT_OK(co_await t.join());
  });
  EXPECT_EQ(done, 500);
  EXPECT_EQ(most, 4);
  EXPECT_LE(rt.blocking_threads(), 4u);
  ASSERT_TRUE(testutil::wait_until([&] { return rt.blocking_threads() == 0; },
                                   "the idle blocking threads to end"));
  rt.block_on([&]() -> awaitable<void> { co_await spawn_blocking(job); });
  EXPECT_EQ(done, 501);
}

TEST_F(AsyncTest, FirstToEndCancelsAndAwaitsTheLoser) {
  run([&]() -> awaitable<void> {
    std::atomic<bool> unwound{false};
    Notify never;
    auto loser = [&]() -> awaitable<int> {
      Unwound u(unwound);
      co_await never.notified();
      co_return 1;
    };
    auto winner = []() -> awaitable<std::string> { co_return "done"; };
    auto r = co_await first_to_end(loser(), winner());
    EXPECT_EQ(r.index(), 1u);
    if (r.index() == 1) {
      EXPECT_EQ(std::get<1>(r), "done");
    }
    EXPECT_TRUE(unwound);  // the loser's frame is gone before first_to_end returns

    auto fails = []() -> awaitable<void> {
      throw std::runtime_error("first");
      co_return;
    };
    bool rethrown = false;
    try {
      co_await first_to_end(fails(), never.notified(), clock_.sleep_for(1h));
    } catch (const std::runtime_error& e) {
      rethrown = std::string(e.what()) == "first";
    }
    EXPECT_TRUE(rethrown);
  });
}

// Losers that wait in other things than the primitives' queues: the clocks' sleeps and a race of
// their own end without an exception too; an Asio timer awaited directly (as a socket would be)
// ends with operation_aborted, as before. Either way the loser's frames are gone when
// first_to_end returns, and what the caller gets is the winner's value.
TEST_F(AsyncTest, LostBranchesEndWhereTheyWait) {
  struct Case {
    const char* name;
    std::function<awaitable<void>()> wait;
    bool throws;
  };
  Notify never;
  RealClock real;
  auto virtual_sleep = [&]() -> awaitable<void> { co_await clock_.sleep_for(1h); };
  auto real_sleep = [&]() -> awaitable<void> { co_await real.sleep_for(1h); };
  auto nested_race = [&]() -> awaitable<void> {
    co_await first_to_end(never.notified(), clock_.sleep_for(1h), real.sleep_for(1h));
  };
  auto timed = [&]() -> awaitable<void> {
    Status s = co_await with_timeout(real, 1h, never.notified());
    (void)s;
  };
  auto asio_timer = []() -> awaitable<void> {
    Executor ex = co_await current_executor();
    boost::asio::steady_timer timer(ex, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  const std::vector<Case> cases = {
      {"virtual clock", virtual_sleep, false},
      {"real clock", real_sleep, false},
      {"a race of its own", nested_race, false},
      {"with_timeout", timed, false},
      {"an Asio timer", asio_timer, true},
  };
  run([&]() -> awaitable<void> {
    for (const Case& c : cases) {
      std::atomic<bool> unwound{false};
      bool caught = false;
      auto loser = [&]() -> awaitable<void> {
        Unwound u(unwound);
        try {
          co_await c.wait();
        } catch (const boost::system::system_error& e) {
          caught = e.code() == boost::asio::error::operation_aborted;
          throw;
        }
      };
      auto winner = [&]() -> awaitable<std::string> {
        co_await yield();
        co_await yield();
        co_return "won";
      };
      auto r = co_await first_to_end(loser(), winner());
      EXPECT_EQ(r.index(), 1u) << c.name;
      if (r.index() == 1) {
        EXPECT_EQ(std::get<1>(r), "won") << c.name;
      }
      EXPECT_TRUE(unwound) << c.name;
      EXPECT_EQ(caught, c.throws) << c.name;
    }
    EXPECT_EQ(clock_.sleepers(), 0u);
  });
}

TEST_F(AsyncTest, WithTimeoutFailsExactlyAtTheDeadline) {
  run([&]() -> awaitable<void> {
    Notify never;
    auto op = [&]() -> awaitable<Status> {
      Status r = co_await with_timeout(clock_, 5s, never.notified());
      co_return r;
    };
    JoinHandle<Status> h = spawn(rt_.executor(), op);
    co_await clock_.wait_sleepers(1);
    clock_.advance(4999ms);
    EXPECT_FALSE(h.is_finished());
    clock_.advance(1ms);
    Result<Status> r = co_await h.join();
    CO_ASSERT_OK(r);
    CO_EXPECT_ERR(*r, "timed out after 5 seconds");
  });
}

TEST_F(AsyncTest, WithTimeoutPassesTheOperationsOutcome) {
  run([&]() -> awaitable<void> {
    auto ok = []() -> awaitable<Result<int>> { co_return 9; };
    Result<int> a = co_await with_timeout(clock_, 1s, ok());
    CO_ASSERT_OK(a);
    EXPECT_EQ(*a, 9);
    auto bad = []() -> awaitable<Result<int>> { co_return Error("refused"); };
    CO_EXPECT_ERR(co_await with_timeout(clock_, 1s, bad()), "refused");

    // An operation that becomes ready when the deadline passes still wins.
    auto at_deadline = [&]() -> awaitable<int> {
      auto op = [&]() -> awaitable<int> {
        co_await clock_.sleep_for(2s);
        co_return 1;
      };
      Result<int> r = co_await with_timeout(clock_, 2s, op());
      co_return r.ok() ? *r : -1;
    };
    JoinHandle<int> h = spawn(rt_.executor(), at_deadline);
    co_await clock_.wait_sleepers(2);
    clock_.advance(2s);
    Result<int> r = co_await h.join();
    CO_ASSERT_OK(r);
    EXPECT_EQ(*r, 1);
  });
}

TEST(TimeoutText, Durations) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {5s, "timed out after 5 seconds"},
      {2500ms, "timed out after 2.5 seconds"},
      {5s + 500us, "timed out after 5 seconds"},  // below 1 ms counts as whole seconds
      {1ms, "timed out after 0.001 seconds"},
      {0s, "timed out after 0 seconds"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::timeout_text(c.d), c.text);
}

TEST_F(AsyncTest, JoinTasksReturnsTheFirstFailureInListOrder) {
  run([&]() -> awaitable<void> {
    Notify gate;
    auto ok = []() -> awaitable<Status> { co_return Status(); };
    auto bad = [](std::string t) {
      return [t]() -> awaitable<Status> { co_return Error(t); };
    };
    auto slow = [&]() -> awaitable<Status> {
      co_await gate.notified();
      co_return Status();
    };
    std::vector<JoinHandle<Status>> all;
    all.push_back(spawn(rt_.executor(), ok));
    all.push_back(spawn(rt_.executor(), ok));
    CO_EXPECT_OK(co_await join_tasks(std::move(all)));

    std::vector<JoinHandle<Status>> failing;
    failing.push_back(spawn(rt_.executor(), bad("second")));
    failing.push_back(spawn(rt_.executor(), bad("third")));
    CO_EXPECT_ERR(co_await join_tasks(std::move(failing)), "second");

    // A slow task ahead of a failed one is waited for first.
    JoinHandle<Status> slow_task = spawn(rt_.executor(), slow);
    JoinHandle<Status> cancelled = spawn(rt_.executor(), slow);
    cancelled.abort();
    std::vector<JoinHandle<Status>> ordered;
    ordered.push_back(std::move(slow_task));
    ordered.push_back(std::move(cancelled));
    gate.notify_one();
    CO_EXPECT_ERR(co_await join_tasks(std::move(ordered)), "task was cancelled");
  });
}

TEST_F(AsyncTest, RetryWithBackoffSeries) {
  log::CaptureForTest capture(log::LevelFilter::Error);
  run([&]() -> awaitable<void> {
    int attempts = 0;
    auto attempt = [&]() -> awaitable<Result<int>> {
      if (++attempts <= 8) co_return Error("busy");
      co_return attempts;
    };
    auto retrying = [&]() -> awaitable<int> {
      co_return co_await retry_with_backoff(clock_, "saving", attempt);
    };
    JoinHandle<int> h = spawn(rt_.executor(), retrying);
    const Duration waits[] = {100ms, 400ms, 1600ms, 6400ms, 25600ms, 102400ms, 300s, 300s};
    for (Duration w : waits) {
      co_await clock_.wait_sleepers(1);
      EXPECT_EQ(*clock_.next_deadline() - clock_.now(), w);
      clock_.advance(w);
    }
    Result<int> r = co_await h.join();
    CO_ASSERT_OK(r);
    EXPECT_EQ(*r, 9);
  });
  std::vector<std::string> expected;
  for (const char* w : {"0.1", "0.4", "1.6", "6.4", "25.6", "102.4", "300", "300"})
    expected.push_back(fmt::format("saving: busy, retrying in {}s", w));
  EXPECT_EQ(capture.messages(), expected);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.target, "dovranel::async_util");
}

TEST_F(AsyncTest, RetryWithBackoffEarlyWakeKeepsTheWait) {
  log::CaptureForTest capture(log::LevelFilter::Error);
  run([&]() -> awaitable<void> {
    Notify wake;
    int attempts = 0;
    auto attempt = [&]() -> awaitable<Status> {
      if (++attempts <= 3) co_return Error("locked");
      co_return Status();
    };
    auto retrying = [&]() -> awaitable<void> {
      co_await retry_with_backoff(clock_, "writing", attempt, &wake);
    };
    JoinHandle<void> h = spawn(rt_.executor(), retrying);
    co_await clock_.wait_sleepers(1);
    wake.notify_one();  // cut short: the next wait is again 0.1 s
    auto two_lines = [&] { return capture.messages().size() == 2; };
    co_await until(two_lines);
    co_await clock_.wait_sleepers(1);
    EXPECT_EQ(*clock_.next_deadline() - clock_.now(), Duration(100ms));
    clock_.advance(100ms);
    co_await clock_.wait_sleepers(1);
    EXPECT_EQ(*clock_.next_deadline() - clock_.now(), Duration(400ms));
    clock_.advance(400ms);
    CO_EXPECT_OK(co_await h.join());
  });
  EXPECT_THAT(capture.messages(), ElementsAre("writing: locked, retrying in 0.1s",
                                              "writing: locked, retrying in 0.1s",
                                              "writing: locked, retrying in 0.4s"));
}

// ---------------------------------------------------------------------------------------------
// LockSet.

class LockSetTest : public AsyncTest {
 protected:
  using Set = LockSet<std::string>;
  using Place = LockSetPlace<std::string>;

  // A coroutine that locks `place`, records `name` and releases.
  auto locker(Place place, std::string name) {
    auto p = std::make_shared<std::optional<Place>>(std::move(place));
    return [this, p, name]() -> awaitable<void> {
      auto g = co_await Place::lock(std::move(**p));
      log_.add(name);
    };
  }

  Set set_;
  EventLog log_;
};

TEST_F(LockSetTest, PlacesGetTheLockInReservationOrder) {
  run([&]() -> awaitable<void> {
    Place a = set_.reserve_place("k");
    Place b = set_.reserve_place("k");
    Place c = set_.reserve_place("k");
    auto held = co_await Place::lock(std::move(a));
    // C and B start waiting before A is released, C first.
    JoinHandle<void> hc = co_await start_parked(locker(std::move(c), "C"));
    JoinHandle<void> hb = co_await start_parked(locker(std::move(b), "B"));
    EXPECT_TRUE(log_.events().empty());
    held.release();
    CO_EXPECT_OK(co_await hb.join());
    CO_EXPECT_OK(co_await hc.join());
    EXPECT_THAT(log_.events(), ElementsAre("B", "C"));
    EXPECT_FALSE(set_.has_entry("k"));
  });
}

TEST_F(LockSetTest, GivenUpPlaceKeepsItsTurn) {
  for (bool while_waiting : {false, true}) {
    SCOPED_TRACE(while_waiting ? "abandoned while waiting" : "never locked");
    run([&]() -> awaitable<void> {
      Place a = set_.reserve_place("k");
      std::optional<Place> b(set_.reserve_place("k"));
      Place c = set_.reserve_place("k");
      auto held = co_await Place::lock(std::move(a));
      if (while_waiting) {
        JoinHandle<void> hb = co_await start_parked(locker(std::move(*b), "B"));
        hb.abort();
        CO_EXPECT_ERR(co_await hb.join(), "task was cancelled");
      } else {
        b.reset();
      }
      JoinHandle<void> hc = co_await start_parked(locker(std::move(c), "C"));
      EXPECT_TRUE(log_.events().empty());
      held.release();
      CO_EXPECT_OK(co_await hc.join());
    });
    EXPECT_THAT(log_.events(), ElementsAre("C"));
    log_.clear();
  }
}

TEST_F(LockSetTest, FreeKeyLocksAtOnceAndEntriesFollowTheNewestPlace) {
  run([&]() -> awaitable<void> {
    {
      auto g = co_await set_.lock("free");
      EXPECT_TRUE(set_.has_entry("free"));
    }
    EXPECT_FALSE(set_.has_entry("free"));

    auto first = co_await set_.lock("k");
    Place newer = set_.reserve_place("k");
    first.release();  // a newer place exists: its entry stays
    EXPECT_TRUE(set_.has_entry("k"));
    {
      auto g = co_await Place::lock(std::move(newer));
    }
    EXPECT_FALSE(set_.has_entry("k"));
  });
}

TEST_F(LockSetTest, PlaceDroppedOutsideRuntimeReleasesOnItsOwnThread) {
  log::CaptureForTest capture(log::LevelFilter::Warn);
  Place a = set_.reserve_place("k");
  std::optional<Place> b(set_.reserve_place("k"));
  Place c = set_.reserve_place("k");
  auto locking = [&]() -> awaitable<LockSetGuard<std::string>> {
    co_return co_await Place::lock(std::move(a));
  };
  std::optional<LockSetGuard<std::string>> held(run(locking));
  b.reset();  // on the test's own thread, which belongs to no runtime
  EXPECT_THAT(capture.messages(), ElementsAre("Releasing lock in separate thread"));
  run([&]() -> awaitable<void> {
    JoinHandle<void> hc = co_await start_parked(locker(std::move(c), "C"));
    EXPECT_TRUE(log_.events().empty());
    held.reset();
    CO_EXPECT_OK(co_await hc.join());
  });
  EXPECT_THAT(log_.events(), ElementsAre("C"));
  EXPECT_EQ(capture.messages().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// WeakMap.

TEST(WeakMap, EntriesLiveWhileAHandleDoes) {
  WeakMap<std::string, int> map;
  {
    auto h = map.insert("a", 5);
    auto again = map.get("a");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(**again, 5);
  }
  EXPECT_FALSE(map.get("a").has_value());
  EXPECT_EQ(map.size(), 0u);

  auto d1 = map.get_default("a");
  EXPECT_EQ(*d1, 0);  // a fresh default value
  *d1 = 7;
  auto d2 = map.get_default("a");
  EXPECT_EQ(&*d1, &*d2);

  // A handle whose key was meanwhile re-inserted leaves the new entry alone.
  std::optional<WeakMap<std::string, int>::Handle> old(map.insert("b", 1));
  auto fresh = map.insert("b", 2);
  old.reset();
  auto now = map.get("b");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(**now, 2);
}

// ---------------------------------------------------------------------------------------------
// UniqueQueue, RunMostRecent, Overlord, TaskGroup.

TEST(UniqueQueueImpl, ReinsertMovesKeyToTheBackWithTheNewValue) {
  UniqueQueueImpl<std::string, int> q;
  q.insert("a", 1);
  q.insert("b", 2);
  q.insert("a", 3);
  EXPECT_EQ(q.pop_front(), std::make_optional(std::make_pair(std::string("b"), 2)));
  EXPECT_EQ(q.pop_front(), std::make_optional(std::make_pair(std::string("a"), 3)));
  EXPECT_EQ(q.pop_front(), std::nullopt);
}

// A key that counts the copies of it that exist.
struct CountedKey {
  static inline int live = 0;
  std::string name;
  explicit CountedKey(std::string n) : name(std::move(n)) { ++live; }
  CountedKey(const CountedKey& o) : name(o.name) { ++live; }
  CountedKey(CountedKey&& o) noexcept : name(std::move(o.name)) { ++live; }
  CountedKey& operator=(const CountedKey&) = default;
  CountedKey& operator=(CountedKey&&) = default;
  ~CountedKey() { --live; }
  friend bool operator==(const CountedKey&, const CountedKey&) = default;
};
struct CountedKeyHash {
  size_t operator()(const CountedKey& k) const { return std::hash<std::string>()(k.name); }
};

// A waiting key is held once (keys are paths, and a tree taken up at once waits whole), and
// the order survives reinsertions.
TEST(UniqueQueueImpl, EachWaitingKeyIsHeldOnce) {
  {
    UniqueQueueImpl<CountedKey, int, CountedKeyHash> q;
    for (int n = 0; n < 100; ++n) q.insert(CountedKey(std::to_string(n)), n);
    for (int n = 0; n < 100; n += 2) q.insert(CountedKey(std::to_string(n)), 100 + n);
    EXPECT_EQ(CountedKey::live, 100);
    EXPECT_EQ(q.size(), 100u);
    std::vector<int> values;
    while (std::optional<std::pair<CountedKey, int>> item = q.pop_front()) {
      EXPECT_EQ(item->first.name, std::to_string(item->second % 100));
      values.push_back(item->second);
    }
    std::vector<int> expected;
    for (int n = 1; n < 100; n += 2) expected.push_back(n);
    for (int n = 0; n < 100; n += 2) expected.push_back(100 + n);
    EXPECT_EQ(values, expected);
    EXPECT_EQ(CountedKey::live, 0);
    EXPECT_TRUE(q.empty());
  }
  EXPECT_EQ(CountedKey::live, 0);
}

TEST_F(AsyncTest, UniqueQueuePopWaitsAndFindsEarlierInsertions) {
  run([&]() -> awaitable<void> {
    UniqueQueue<std::string, int> q;
    std::optional<std::pair<std::string, int>> got;
    auto popper = [&]() -> awaitable<void> { got = co_await q.pop(); };
    JoinHandle<void> h = co_await start_parked(popper);
    EXPECT_FALSE(got.has_value());
    std::vector<std::pair<std::string, int>> one;
    one.emplace_back("x", 1);
    co_await q.insert(std::move(one));
    CO_EXPECT_OK(co_await h.join());
    EXPECT_EQ(got, std::make_optional(std::make_pair(std::string("x"), 1)));

    // Inserted while nobody waits: found without waiting.
    std::vector<std::pair<std::string, int>> two;
    two.emplace_back("y", 2);
    two.emplace_back("z", 3);
    co_await q.insert(std::move(two));
    auto r = co_await first_to_end(q.pop(), clock_.sleep_for(0s));
    EXPECT_EQ(r.index(), 0u);
    if (r.index() == 0) {
      EXPECT_EQ(std::get<0>(r).first, "y");
    }
    auto r2 = co_await first_to_end(q.pop(), clock_.sleep_for(0s));
    EXPECT_EQ(r2.index(), 0u);
    if (r2.index() == 0) {
      EXPECT_EQ(std::get<0>(r2).first, "z");
    }
  });
}

TEST_F(AsyncTest, RunMostRecentSkipsOvertakenJobs) {
  run([&]() -> awaitable<void> {
    RunMostRecent runner;
    auto log = std::make_shared<EventLog>();
    auto started = std::make_shared<Notify>();
    auto release = std::make_shared<Notify>();
    auto done = std::make_shared<Notify>();
    auto j1 = [log, started, release]() -> awaitable<void> {
      log->add("J1 start");
      started->notify_one();
      co_await release->notified();
      log->add("J1 end");
    };
    auto j2 = [log]() -> awaitable<void> {
      log->add("J2");
      co_return;
    };
    auto j3 = [log, done]() -> awaitable<void> {
      log->add("J3");
      done->notify_one();
      co_return;
    };
    co_await runner.run(j1);
    co_await started->notified();  // a single submission runs at once
    co_await runner.run(j2);
    co_await runner.run(j3);
    release->notify_one();
    co_await done->notified();
    EXPECT_THAT(log->events(), ElementsAre("J1 start", "J1 end", "J3"));
  });
}

TEST_F(AsyncTest, OverlordRunsOnTheCurrentActorAndMovesOn) {
  log::CaptureForTest capture(log::LevelFilter::Error);
  run([&]() -> awaitable<void> {
    Overlord<int> overlord;
    EventLog log;
    std::atomic<bool> unwound_on_1{false};
    Notify never;
    // Actor 1 blocks, actor 2 fails, actor 3 succeeds.
    auto op = [&](int actor) -> awaitable<Result<std::string>> {
      log.add(fmt::format("start {}", actor));
      if (actor == 1) {
        Unwound u(unwound_on_1);
        co_await never.notified();
      }
      if (actor == 2) co_return Error("gone");
      co_return fmt::format("done by {}", actor);
    };
    std::optional<std::string> result;
    auto retrying = [&]() -> awaitable<void> { result = co_await overlord.retry("fetch", op); };
    JoinHandle<void> h = co_await start_parked(retrying);
    EXPECT_TRUE(log.events().empty());  // no actor yet: waits
    overlord.set_actor(1);
    auto started = [&] { return log.events().size() == 1; };
    co_await until(started);
    overlord.set_actor(2);  // cancels the run on 1 and restarts on 2, which fails
    auto failed = [&] { return !capture.messages().empty(); };
    co_await until(failed);
    EXPECT_TRUE(unwound_on_1);
    EXPECT_THAT(log.events(), ElementsAre("start 1", "start 2"));  // 2 is not used again
    overlord.set_actor(3);
    CO_EXPECT_OK(co_await h.join());
    EXPECT_EQ(result, std::make_optional<std::string>("done by 3"));
    EXPECT_THAT(log.events(), ElementsAre("start 1", "start 2", "start 3"));
  });
  EXPECT_THAT(capture.messages(), ElementsAre("Error with fetch: gone"));
}

TEST_F(AsyncTest, TaskGroupCloseEndsItsTasks) {
  run([&]() -> awaitable<void> {
    TaskGroup group;
    std::atomic<bool> a_unwound{false}, b_unwound{false};
    Notify never;
    Executor strand = make_strand(rt_.executor());
    std::atomic<int> started{0};
    auto work_a = [&]() -> awaitable<void> {
      Unwound u(a_unwound);
      ++started;
      co_await never.notified();
    };
    auto work_b = [&]() -> awaitable<void> {
      Unwound u(b_unwound);
      ++started;
      co_await never.notified();
    };
    group.spawn(strand, work_a);
    group.spawn(strand, work_b);
    auto both_started = [&] { return started == 2; };
    co_await until(both_started);
    group.close();
    group.close();  // closing twice changes nothing
    auto both = [&] { return a_unwound && b_unwound; };
    co_await until(both);
    EXPECT_TRUE(group.is_closed());

    std::atomic<bool> ran{false};
    auto late = [&]() -> awaitable<void> {
      ran = true;
      co_return;
    };
    group.spawn(strand, late);
    // The late task ends on its first run; a task spawned after it on the same strand runs later.
    auto after = []() -> awaitable<void> { co_return; };
    CO_EXPECT_OK(co_await spawn_on(strand, after).join());
    EXPECT_FALSE(ran);
  });
}

// A stop that closes the group and awaits it returns only once every task has finished its
// clean-up, also a task whose clean-up cannot be cut short (a blocking job it waits for).
TEST_F(AsyncTest, TaskGroupCloseAndWaitReturnsOnceEveryTaskHasEnded) {
  run([&]() -> awaitable<void> {
    TaskGroup group;
    Executor strand = make_strand(rt_.executor());
    std::atomic<bool> quick_unwound{false};
    std::atomic<bool> release_slow{false}, slow_unwound{false};
    std::atomic<int> started{0};
    Notify never;
    auto quick = [&]() -> awaitable<void> {
      Unwound u(quick_unwound);
      ++started;
      co_await never.notified();
    };
    // Stands in a blocking job when the group closes: the job runs to its end first.
    auto slow = [&]() -> awaitable<void> {
      Unwound u(slow_unwound);
      ++started;
      auto job = [&] {
        release_slow.wait(false);
      };
      co_await spawn_blocking(job);
    };
    group.spawn(strand, quick);
    group.spawn(strand, slow);
    EXPECT_EQ(group.running(), 2u);
    auto both_started = [&] { return started == 2; };
    co_await until(both_started);

    auto stop = [&]() -> awaitable<void> { co_await group.close_and_wait(); };
    JoinHandle<void> stopping = spawn(rt_.executor(), stop);
    // The quick task's locals unwind before the group counts it ended: wait for both.
    auto quick_gone = [&] { return quick_unwound.load() && group.running() == 1u; };
    co_await until(quick_gone);
    co_await expect_blocked(stopping.join());
    EXPECT_FALSE(stopping.is_finished());
    EXPECT_EQ(group.running(), 1u);
    release_slow = true;
    release_slow.notify_all();
    CO_EXPECT_OK(co_await stopping.join());
    EXPECT_TRUE(slow_unwound);
    EXPECT_EQ(group.running(), 0u);
    // An empty group is waited for at once.
    co_await group.wait();
  });
}

TEST(Backoff, Series) {
  struct Case {
    Duration start;
    unsigned factor;
    Duration max;
    std::vector<Duration> pauses;
  };
  const Case cases[] = {
      {100ms, 4, 300s, {100ms, 400ms, 1600ms, 6400ms, 25600ms, 102400ms, 300s, 300s}},
      {1s, 2, 300s, {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}},
  };
  VirtualClock clock;
  for (const Case& c : cases) {
    Backoff b(clock, c.start, c.factor, c.max);
    std::vector<Duration> got;
    for (size_t i = 0; i < c.pauses.size(); ++i) {
      EXPECT_EQ(b.next(), c.pauses[i]);
      got.push_back(b.take());
    }
    EXPECT_EQ(got, c.pauses);
  }
}

TEST_F(AsyncTest, SpawnBlockingResultTurnsAJobsExceptionIntoAnError) {
  run([&]() -> awaitable<void> {
    auto throws = []() -> Result<int> { throw std::runtime_error("disk on fire"); };
    CO_EXPECT_ERR(co_await spawn_blocking_result(throws), "disk on fire");
    auto throws_other = []() -> Status { throw 7; };
    CO_EXPECT_ERR(co_await spawn_blocking_result(throws_other), "unknown exception");
    auto renamed = [](std::exception_ptr) { return Error("background task failed"); };
    CO_EXPECT_ERR(co_await spawn_blocking_result(throws, renamed), "background task failed");
    auto fine = []() -> Result<int> { return 3; };
    Result<int> r = co_await spawn_blocking_result(fine);
    CO_ASSERT_OK(r);
    EXPECT_EQ(*r, 3);
  });
}

}  // namespace
}  // namespace dovranel::async_util
