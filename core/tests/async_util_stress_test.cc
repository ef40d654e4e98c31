// Stress of the waits of the substrate's primitives: many threads, waits that keep being
// cancelled (raced in `first_to_end`, cut off by `with_timeout`, or their task aborted) in every
// step of being woken, and hand-overs that must all arrive. A lost wake-up shows as a task that
// does not end: each test bounds its rounds and waits for its tasks against a real-time deadline,
// so that one fails, naming what was stuck, instead of hanging the run.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async_util.h"
#include "testutil.h"
#include "tsan_suppressions.h"

extern "C" const char* __tsan_default_suppressions() { return dovranel::kTsanSuppressions; }

namespace dovranel::async_util {
namespace {

using namespace std::chrono_literals;

// Rounds are fewer under a sanitizer, which slows every step many times over.
constexpr int scaled(int n) { return testutil::kSanitized ? n / 8 : n; }

// How long a test's tasks may take to end before the test fails as stuck.
constexpr Duration kDeadline = testutil::kSanitized ? Duration(120s) : Duration(40s);

// Lets other work queued on this strand run first.
awaitable<void> yield() {
  Executor ex = co_await current_executor();
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// A small pseudo-random number below `n`, different on every thread.
unsigned below(unsigned n) {
  thread_local std::minstd_rand gen(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  return static_cast<unsigned>(gen() % n);
}

// Fires a notification again and again until stopped, so that a wait raced against it loses at
// every possible step of its own wake-up.
class Kicker {
 public:
  explicit Kicker(const Executor& ex) : s_(std::make_shared<State>()) {
    auto loop = [s = s_]() -> awaitable<void> {
      while (!s->stop) {
        s->kick.notify_one();
        co_await yield();
      }
    };
    task_.emplace(spawn(ex, loop));
  }
  ~Kicker() { s_->stop = true; }
  Notify& kick() { return s_->kick; }
  awaitable<void> stop() {
    s_->stop = true;
    (void)co_await task_->join();
  }

 private:
  struct State {
    Notify kick;
    std::atomic<bool> stop{false};
  };
  std::shared_ptr<State> s_;
  std::optional<JoinHandle<void>> task_;
};

// Counts the tasks inside a guarded section for as long as it lives (also when its task is
// aborted there); `alone` tells whether it entered an empty section.
class Inside {
 public:
  explicit Inside(std::atomic<int>& n) : n_(n), alone_(++n == 1) {}
  ~Inside() { --n_; }
  bool alone() const { return alone_; }

 private:
  std::atomic<int>& n_;
  bool alone_;
};

// `op` once it wins; until then it is started again each time it loses a race against `kick`
// or a real-time limit of a few microseconds, or, now and then, runs without a rival.
template <class F>
auto until_won(Notify& kick, F op) -> awaitable<task_value_t<F>> {
  using T = task_value_t<F>;
  using R = typename detail::TimeoutResult<T>::type;
  for (;;) {
    unsigned how = below(4);
    if (how == 0) co_return co_await op();
    if (how == 1) {
      R r = co_await with_timeout(real_clock(), std::chrono::microseconds(below(50)), op());
      if (!r.ok() && r.error().kind() == ErrorKind::TimedOut) continue;
      if constexpr (std::is_void_v<T>) {
        co_return;
      } else if constexpr (std::is_same_v<R, T>) {
        co_return r;
      } else {
        co_return std::move(*r);
      }
    }
    auto r = co_await first_to_end(op(), kick.notified());
    if (r.index() != 0) continue;
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return std::move(std::get<0>(r));
    }
  }
}

// True when `r` is the failure of a wait that ran out of time.
template <class R>
bool timed_out(const R& r) {
  return !r.ok() && r.error().kind() == ErrorKind::TimedOut;
}

class StressTest : public testutil::AsyncTest {
 protected:
  StressTest() : AsyncTest(8) {}

  // Waits for each task to end; a task still running at the deadline fails the test.
  template <class T>
  awaitable<void> join_all(std::vector<JoinHandle<T>>& tasks, std::string_view what) {
    for (size_t i = 0; i < tasks.size(); ++i) {
      Result<T> r = co_await with_timeout(real_clock(), kDeadline, tasks[i].join());
      if (timed_out(r)) {
        ADD_FAILURE() << what << " " << i << " of " << tasks.size() << " did not end";
        co_return;
      }
      CO_EXPECT_OK(r);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Locks.

// Tasks take one lock over and over while their waits keep losing races and other tasks are
// aborted wherever they stand (waiting, being woken, holding the lock); the holder is always
// alone, and every lock taken from outside the runtime is served.
TEST_F(StressTest, MutexServesEveryWaiterUnderAbortsAndLostRaces) {
  constexpr int kWorkers = 12, kRounds = scaled(1000), kVictims = 6, kOutside = scaled(400);
  Mutex<int> m(0);
  std::atomic<int> inside{0}, doubled{0}, served{0};
  Kicker kicker(rt_.executor());
  auto take = [&]() -> awaitable<void> {
    auto lock = [&] { return m.lock(); };
    Mutex<int>::Guard g = co_await until_won(kicker.kick(), lock);
    Inside in(inside);
    if (!in.alone()) ++doubled;
    ++*g;
    if (below(3) == 0) co_await yield();
    ++served;
  };
  std::vector<JoinHandle<void>> workers;
  std::atomic<bool> stop_victims{false};
  std::vector<JoinHandle<void>> victims;
  run([&]() -> awaitable<void> {
    for (int w = 0; w < kWorkers; ++w) {
      auto work = [&]() -> awaitable<void> {
        for (int i = 0; i < kRounds; ++i) co_await take();
      };
      workers.push_back(spawn(rt_.executor(), work));
    }
    // Tasks started and aborted at random moments: a wait cancelled through its task, in any
    // state (listed, granted and not yet resumed, holding the guard).
    for (int v = 0; v < kVictims; ++v) {
      auto churn = [&]() -> awaitable<void> {
        while (!stop_victims) {
          auto victim = [&]() -> awaitable<void> {
            for (;;) co_await take();
          };
          JoinHandle<void> h = spawn(rt_.executor(), victim);
          for (unsigned k = below(8); k > 0; --k) co_await yield();
          h.abort();
          (void)co_await h.join();
        }
      };
      victims.push_back(spawn(rt_.executor(), churn));
    }
    co_return;
  });
  // Locks taken from the test's thread, as a test polls a guarded state.
  for (int i = 0; i < kOutside; ++i) {
    auto once = [&]() -> awaitable<void> {
      Result<Mutex<int>::Guard> g = co_await with_timeout(real_clock(), kDeadline, m.lock());
      if (!g.ok()) {
        ADD_FAILURE() << "a lock from outside was not served: " << g.error().text();
        co_return;
      }
      Inside in(inside);
      if (!in.alone()) ++doubled;
    };
    run(once);
    if (::testing::Test::HasFailure()) break;
  }
  run([&]() -> awaitable<void> {
    co_await join_all(workers, "worker");
    stop_victims = true;
    co_await join_all(victims, "aborting task");
    co_await kicker.stop();
  });
  EXPECT_EQ(doubled.load(), 0);
  EXPECT_GE(served.load(), kWorkers * kRounds);
  EXPECT_TRUE(m.try_lock().has_value()) << "the lock was left taken";
}

// A semaphore whose waiters ask for different numbers of permits: a waiter for many holds back
// the others, so every cancellation at the head must let those behind it in.
TEST_F(StressTest, SemaphoreWithMixedAsksLosesNoPermitAndStrandsNoWaiter) {
  constexpr int kTasks = 12, kRounds = scaled(800);
  constexpr uint64_t kPermits = 4;
  Semaphore sem(kPermits);
  std::atomic<int64_t> out{0}, most{0};
  run([&]() -> awaitable<void> {
    Kicker kicker(rt_.executor());
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      const uint64_t ask = 1 + uint64_t(t) % kPermits;
      auto work = [&, ask]() -> awaitable<void> {
        auto acquire = [&] { return sem.acquire(ask); };
        for (int i = 0; i < kRounds; ++i) {
          SemaphorePermit p = co_await until_won(kicker.kick(), acquire);
          int64_t now = out += int64_t(ask);
          int64_t seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          if (below(2) == 0) co_await yield();
          out -= int64_t(ask);
        }
      };
      tasks.push_back(spawn(rt_.executor(), work));
    }
    co_await join_all(tasks, "task");
    co_await kicker.stop();
  });
  EXPECT_LE(most.load(), int64_t(kPermits));
  EXPECT_EQ(sem.available(), kPermits);
}

// Readers and writers under lost races: a writer is always alone, and all are served.
TEST_F(StressTest, RwLockServesReadersAndWritersUnderLostRaces) {
  constexpr int kReaders = 8, kWriters = 4, kRounds = scaled(800);
  RwLock<int> lock(0);
  std::atomic<int> readers{0}, writers{0}, overlaps{0};
  run([&]() -> awaitable<void> {
    Kicker kicker(rt_.executor());
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < kReaders + kWriters; ++t) {
      const bool write = t < kWriters;
      auto work = [&, write]() -> awaitable<void> {
        auto read = [&] { return lock.read(); };
        auto write_lock = [&] { return lock.write(); };
        for (int i = 0; i < kRounds; ++i) {
          if (write) {
            RwLock<int>::WriteGuard g = co_await until_won(kicker.kick(), write_lock);
            if (++writers != 1 || readers != 0) ++overlaps;
            ++*g;
            if (below(2) == 0) co_await yield();
            --writers;
          } else {
            RwLock<int>::ReadGuard g = co_await until_won(kicker.kick(), read);
            ++readers;
            if (writers != 0) ++overlaps;
            if (below(2) == 0) co_await yield();
            --readers;
          }
        }
      };
      tasks.push_back(spawn(rt_.executor(), work));
    }
    co_await join_all(tasks, "task");
    co_await kicker.stop();
    RwLock<int>::WriteGuard g = co_await lock.write();
    EXPECT_EQ(*g, kWriters * kRounds);
  });
  EXPECT_EQ(overlaps.load(), 0);
}

// A wait woken and aborted at the same moment, from two threads: it either ends with the permit
// (and keeps it) or ends cancelled and leaves the permit, never both or neither.
TEST_F(StressTest, WaitWokenAndAbortedAtOnceTakesThePermitOrLeavesIt) {
  constexpr int kRounds = scaled(2000);
  int kept = 0, left = 0;
  for (int i = 0; i < kRounds; ++i) {
    Semaphore sem(0);
    std::atomic<bool> waiting{false};
    auto waiter = [&]() -> awaitable<void> {
      waiting = true;
      SemaphorePermit p = co_await sem.acquire(1);
      p.forget();
    };
    JoinHandle<void> h = spawn(rt_.executor(), waiter);
    while (!waiting) std::this_thread::yield();
    std::thread giver([&] { sem.add_permits(1); });
    h.abort();
    giver.join();
    auto joined = [&]() -> awaitable<Status> {
      Status r = co_await with_timeout(real_clock(), kDeadline, h.join());
      co_return r;
    };
    Status r = run(joined);
    if (!r.ok() && r.error().text() != "task was cancelled") {
      ADD_FAILURE() << "round " << i << ": " << r.error().text();
      break;
    }
    if (r.ok()) {
      ++kept;
      EXPECT_EQ(sem.available(), 0u) << "round " << i;
    } else {
      ++left;
      EXPECT_EQ(sem.available(), 1u) << "round " << i;
    }
    if (::testing::Test::HasFailure()) break;
  }
  RecordProperty("kept", kept);
  RecordProperty("left", left);
}

// ---------------------------------------------------------------------------------------------
// Notification, channels, one-shot, latest value.

// Two tasks hand a turn back and forth through two notifications while bystanders keep taking
// a notification in races they then lose or win (a bystander that wins gives it back): no turn
// may be lost.
TEST_F(StressTest, NotifyPingPongLosesNoTurn) {
  constexpr int kRounds = scaled(4000), kBystanders = 4;
  Notify ping, pong;
  std::atomic<bool> stop{false};
  run([&]() -> awaitable<void> {
    Kicker kicker(rt_.executor());
    std::vector<JoinHandle<void>> bystanders;
    for (int b = 0; b < kBystanders; ++b) {
      auto watch_one = [&, b]() -> awaitable<void> {
        Notify& n = b % 2 == 0 ? ping : pong;
        while (!stop) {
          auto r = co_await first_to_end(n.notified(), kicker.kick().notified());
          if (r.index() == 0) n.notify_one();
        }
      };
      bystanders.push_back(spawn(rt_.executor(), watch_one));
    }
    auto pinger = [&]() -> awaitable<void> {
      auto wait_pong = [&] { return pong.notified(); };
      for (int i = 0; i < kRounds; ++i) {
        ping.notify_one();
        co_await until_won(kicker.kick(), wait_pong);
      }
    };
    auto ponger = [&]() -> awaitable<void> {
      auto wait_ping = [&] { return ping.notified(); };
      for (int i = 0; i < kRounds; ++i) {
        co_await until_won(kicker.kick(), wait_ping);
        pong.notify_one();
      }
    };
    std::vector<JoinHandle<void>> players;
    players.push_back(spawn(rt_.executor(), pinger));
    players.push_back(spawn(rt_.executor(), ponger));
    co_await join_all(players, "player");
    stop = true;
    // A bystander waits on its notification only while it races the kick.
    co_await join_all(bystanders, "bystander");
    co_await kicker.stop();
  });
}

// Values through a channel of one place whose sends and receives keep losing races: each value
// arrives exactly once.
TEST_F(StressTest, ChannelOfOnePlaceDeliversEveryValueUnderLostSendsAndReceives) {
  constexpr int kProducers = 4, kPer = scaled(2000), kConsumers = 4;
  auto [tx, rx] = channel<int>(1);
  std::mutex mu;
  std::vector<std::vector<int>> got(kProducers);
  run([&]() -> awaitable<void> {
    Kicker kicker(rt_.executor());
    std::vector<JoinHandle<void>> tasks;
    for (int p = 0; p < kProducers; ++p) {
      auto produce = [&, p, tx = tx]() mutable -> awaitable<void> {
        for (int i = 0; i < kPer; ++i) {
          auto send = [&] { return tx.send(p * kPer + i); };
          Status s = co_await until_won(kicker.kick(), send);
          if (!s.ok()) throw std::logic_error(s.error().text());
        }
      };
      tasks.push_back(spawn(rt_.executor(), produce));
    }
    { auto drop = std::move(tx); }
    for (int c = 0; c < kConsumers; ++c) {
      auto consume = [&]() -> awaitable<void> {
        auto recv = [&] { return rx.recv(); };
        for (;;) {
          std::optional<int> v = co_await until_won(kicker.kick(), recv);
          if (!v) co_return;
          std::lock_guard g(mu);
          got[size_t(*v / kPer)].push_back(*v % kPer);
        }
      };
      tasks.push_back(spawn(rt_.executor(), consume));
    }
    co_await join_all(tasks, "task");
    co_await kicker.stop();
  });
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(got[size_t(p)].size(), size_t(kPer)) << "producer " << p;
    std::set<int> distinct(got[size_t(p)].begin(), got[size_t(p)].end());
    EXPECT_EQ(distinct.size(), size_t(kPer)) << "producer " << p;
  }
}

// A one-shot per round, received in lost races; and a latest value whose receivers keep losing
// races: each ends having seen the last value.
TEST_F(StressTest, OneshotAndWatchWakeTheirReceiversUnderLostRaces) {
  constexpr int kRounds = scaled(2000), kWatchers = 6;
  run([&]() -> awaitable<void> {
    Kicker kicker(rt_.executor());
    for (int i = 0; i < kRounds; ++i) {
      auto [os, orx] = oneshot<int>();
      auto recv = [&] { return orx.recv(); };
      auto receive = [&]() -> awaitable<std::optional<int>> {
        std::optional<int> v = co_await until_won(kicker.kick(), recv);
        co_return v;
      };
      JoinHandle<std::optional<int>> h = spawn(rt_.executor(), receive);
      if (below(2) == 0) co_await yield();
      CO_EXPECT_OK(os.send(i));
      Result<std::optional<int>> r = co_await with_timeout(real_clock(), kDeadline, h.join());
      if (!r.ok()) {
        ADD_FAILURE() << "one-shot round " << i << ": " << r.error().text();
        break;
      }
      EXPECT_EQ(*r, std::make_optional(i));
    }

    auto [wtx, wrx] = watch<int>(0);
    std::vector<JoinHandle<void>> watchers;
    for (int w = 0; w < kWatchers; ++w) {
      auto follow = [&, rx = wrx]() mutable -> awaitable<void> {
        auto changed = [&] { return rx.changed(); };
        for (;;) {
          bool more = co_await until_won(kicker.kick(), changed);
          if (!more) co_return;
          if (rx.borrow_and_update() == kRounds) co_return;
        }
      };
      watchers.push_back(spawn(rt_.executor(), follow));
    }
    for (int i = 1; i <= kRounds; ++i) {
      wtx.send(i);
      if (below(4) == 0) co_await yield();
    }
    co_await join_all(watchers, "watcher");
    co_await kicker.stop();
  });
}

// ---------------------------------------------------------------------------------------------
// The bounded keyed queue as the engine uses it: walks inserting within a bound (some ended where
// they wait by closing their group), one consumer taking items one at a time, and sizes read from
// outside the runtime. Nothing may be stranded: every size is served, and every item of a walk
// that was not ended is taken once.
TEST_F(StressTest, UniqueQueueWithinTheBoundStrandsNoInserterAndNoReader) {
  constexpr size_t kLimit = 8;
  constexpr int kWalks = 6, kPerWalk = scaled(1200), kBatch = 16, kChurners = 3;
  UniqueQueue<std::string, int> q;
  std::atomic<bool> stop{false};
  std::atomic<size_t> most{0};
  std::mutex mu;
  std::set<std::string> taken;
  std::vector<JoinHandle<void>> walks, churners, consumer;
  auto note_size = [&](size_t n) {
    size_t seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  };
  run([&]() -> awaitable<void> {
    for (int w = 0; w < kWalks; ++w) {
      auto walk = [&, w]() -> awaitable<void> {
        for (int i = 0; i < kPerWalk; i += kBatch) {
          std::vector<std::pair<std::string, int>> batch;
          for (int j = i; j < std::min(kPerWalk, i + kBatch); ++j)
            batch.emplace_back(fmt::format("w{}/{}", w, j), j);
          co_await q.insert_within(std::move(batch), kLimit);
        }
      };
      walks.push_back(spawn(rt_.executor(), walk));
    }
    // Walks in groups that are closed at random moments: their inserts end where they wait.
    for (int c = 0; c < kChurners; ++c) {
      auto churn = [&, c]() -> awaitable<void> {
        for (int round = 0; !stop; ++round) {
          TaskGroup group;
          auto walk = [&, c, round]() -> awaitable<void> {
            for (int i = 0;; i += kBatch) {
              std::vector<std::pair<std::string, int>> batch;
              for (int j = i; j < i + kBatch; ++j)
                batch.emplace_back(fmt::format("c{}/{}/{}", c, round, j), j);
              co_await q.insert_within(std::move(batch), kLimit);
            }
          };
          group.spawn(make_strand(rt_.executor()), walk);
          for (unsigned k = below(16); k > 0; --k) co_await yield();
          co_await group.close_and_wait();
        }
      };
      churners.push_back(spawn(rt_.executor(), churn));
    }
    auto consume = [&]() -> awaitable<void> {
      Kicker kicker(co_await current_executor());
      auto pop = [&] { return q.pop(); };
      for (;;) {
        std::pair<std::string, int> item = co_await until_won(kicker.kick(), pop);
        if (item.first == "end") break;
        if (item.first[0] == 'w') {
          std::lock_guard g(mu);
          if (!taken.insert(item.first).second) ADD_FAILURE() << item.first << " taken twice";
        }
      }
      co_await kicker.stop();
    };
    consumer.push_back(spawn(rt_.executor(), consume));
    co_return;
  });
  // Sizes read as a test polls them, each on a strand of its own.
  auto size_once = [&]() -> awaitable<void> {
    Result<size_t> n = co_await with_timeout(real_clock(), kDeadline, q.size());
    if (!n.ok()) {
      ADD_FAILURE() << "a size was not served";
      co_return;
    }
    note_size(*n);
  };
  while (!::testing::Test::HasFailure()) {
    run(size_once);
    bool done = true;
    for (auto& h : walks) done = done && h.is_finished();
    if (done) break;
  }
  run([&]() -> awaitable<void> {
    co_await join_all(walks, "walk");
    stop = true;
    co_await join_all(churners, "group churner");
    // Drained by the consumer, which then ends.
    std::vector<std::pair<std::string, int>> end;
    end.emplace_back("end", 0);
    co_await q.insert(std::move(end));
    co_await join_all(consumer, "consumer");
  });
  EXPECT_LE(most.load(), kLimit);
  EXPECT_EQ(taken.size(), size_t(kWalks * kPerWalk));
}

}  // namespace
}  // namespace dovranel::async_util
