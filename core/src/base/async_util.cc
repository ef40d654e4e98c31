#include "base/async_util.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <list>
#include <system_error>
#include <thread>

namespace dovranel::async_util {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
thread_local Runtime* t_runtime = nullptr;

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// The cancellation a race gives the branches that lost it: `total` beside `terminal`, so that a
// wait can tell it from an abort (terminal alone). A branch lets both through (`enter_branch`).
constexpr asio::cancellation_type kLostRace =
    asio::cancellation_type::terminal | asio::cancellation_type::total;

// Whether the calling coroutine's cancellation is a lost race's.
bool lost_race(const asio::cancellation_state& cs) { return cs.cancelled() == kLostRace; }

// Ends the calling thread of coroutines, a race's branch, where it stands: its frames are
// destroyed from the bottom, later, on its executor, without being resumed, so locals are
// destroyed as an unwinding would, but no exception is thrown (and no handler catches one). The
// caller must first turn off Asio's throw at a cancelled `co_await`
// (`this_coro::throw_if_cancelled(false)`). Never completes.
awaitable<void> end_branch_here() {
  auto drop = [](auto&& handler) { (void)handler; };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(drop, asio::use_awaitable);
}

bool is_aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// A pool of threads for blocking work. It starts a thread whenever more jobs wait than threads
// are idle, up to its limit, so that long-running jobs (rescan loops) do not hold back short
// ones; past the limit jobs wait in order. A thread idle for the idle time-out ends.
class BlockingPool {
 public:
  BlockingPool(Runtime* rt, BlockingPoolLimits limits)
      : rt_(rt), max_threads_(std::max<size_t>(1, limits.max_threads)),
        idle_timeout_(limits.idle_timeout) {}
  ~BlockingPool() { stop(); }

  void submit(UniqueFunction<void()> job) {
    Threads exited;
    {
      std::lock_guard g(mu_);
      exited.swap(exited_);
      if (stopping_) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
      if (jobs_.size() >= idle_ && threads_.size() < max_threads_) {
        // Started before the job is queued: when no thread can be started, a job that no thread
        // would ever run is not left behind (an existing thread still takes it in turn).
        try {
          auto self = threads_.emplace(threads_.end());
          try {
            *self = std::thread([this, self] { run(self); });
          } catch (...) {
            threads_.erase(self);
            throw;
          }
        } catch (const std::system_error&) {
          if (threads_.empty()) throw;
        }
      }
      jobs_.push_back(std::move(job));
    }
    // Woken once the lock is free: a thread woken while it is held would only wait for it.
    cv_.notify_one();
    for (auto& t : exited) t.join();
  }

  size_t threads() const {
    std::lock_guard g(mu_);
    return threads_.size();
  }

  // Lets the queued jobs finish and joins the threads.
  void stop() {
    Threads threads;
    {
      std::lock_guard g(mu_);
      stopping_ = true;
      cv_.notify_all();
      threads.swap(threads_);
      threads.splice(threads.end(), exited_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  using Threads = std::list<std::thread>;

  void run(Threads::iterator self) {
    t_runtime = rt_;
    std::unique_lock l(mu_);
    for (;;) {
      while (jobs_.empty() && !stopping_) {
        ++idle_;
        bool woken = cv_.wait_for(l, idle_timeout_, [this] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woken) {
          // Joined by the next submit or by stop. Once stopping, `stop` owns every thread.
          exited_.splice(exited_.end(), threads_, self);
          return;
        }
      }
      if (jobs_.empty()) return;
      UniqueFunction<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      job = UniqueFunction<void()>();
      l.lock();
    }
  }

  Runtime* rt_;
  const size_t max_threads_;
  const Duration idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<UniqueFunction<void()>> jobs_;  // Guarded by mu_.
  Threads threads_;                          // Guarded by mu_.
  Threads exited_;                           // Guarded by mu_: ended idle, not yet joined.
  size_t idle_ = 0;                          // Guarded by mu_.
  bool stopping_ = false;                    // Guarded by mu_.
};

// Blocking work submitted from threads that belong to no runtime. Never destroyed, so that its
// threads may outlive static destruction.
BlockingPool& fallback_pool() {
  static BlockingPool* pool = new BlockingPool(nullptr, BlockingPoolLimits{});
  return *pool;
}

std::mutex g_hook_mu;
std::function<void(const std::string&)> g_hook;  // Guarded by g_hook_mu.
}  // namespace

// ---------------------------------------------------------------------------------------------
// Parking.

namespace detail {

// Never move-assign one (Boost 1.81 bug, see ParkInit): move-construct or swap.
using WakeHandler = asio::any_completion_handler<void(error_code)>;
using WaiterList = std::list<std::shared_ptr<Waiter>>;

struct Waiter {
  WakeHandler handler;
  Executor ex;                  // where the waiter resumes
  WaiterList* list = nullptr;   // the owner's list holding it while it waits
  WaiterList::iterator pos;
  // Used by the grant-based primitives and the virtual clock.
  uint64_t amount = 0;
  bool write = false;
  bool* granted = nullptr;  // in the waiting coroutine's frame
  TimePoint deadline{};
};

namespace {

// Under the owner's mutex, for a waiter already taken out of its list: resumes it on its own
// executor (never inline, so no user code runs under the mutex).
void complete(Waiter& w, error_code ec) {
  w.list = nullptr;
  WakeHandler h = std::move(w.handler);
  asio::post(w.ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

void enlist(WaiterList& l, WaiterList::iterator before, const std::shared_ptr<Waiter>& w) {
  auto it = l.insert(before, w);
  w->list = &l;
  w->pos = it;
}

void wake_front(WaiterList& l) {
  std::shared_ptr<Waiter> w = l.front();
  l.pop_front();
  complete(*w, error_code());
}

// Installed in the waiting operation's cancellation slot. It may be invoked after the waiter
// completed (the slot is cleared only when the coroutine resumes), so it holds weak references
// and acts only on a waiter that is still listed.
struct CancelWait {
  CancelWait(std::weak_ptr<ParkingLot> lot, std::weak_ptr<Waiter> waiter)
      : lot(std::move(lot)), waiter(std::move(waiter)) {}
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto l = lot.lock();
    auto w = waiter.lock();
    if (!l || !w) return;
    std::lock_guard g(l->mu);
    if (!w->list) return;
    w->list->erase(w->pos);
    complete(*w, asio::error::operation_aborted);
    l->waiter_removed();
  }
  std::weak_ptr<ParkingLot> lot;
  std::weak_ptr<Waiter> waiter;
};

struct ParkInit {
  std::shared_ptr<ParkingLot> lot;
  FunctionRef<bool()> ready;
  FunctionRef<void(std::shared_ptr<Waiter>)> enqueue;
  Executor ex;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<Waiter>();
    w->ex = ex;
    // Boost 1.81's any_completion_handler move-assignment recurses without end: swap instead.
    WakeHandler(std::forward<Handler>(handler)).swap(w->handler);
    std::lock_guard g(lot->mu);
    // Checked again under the mutex: a wake-up given between the caller's check and now would
    // otherwise be missed.
    if (ready()) {
      complete(*w, error_code());
      return;
    }
    enqueue(w);
    if (slot.is_connected()) slot.template emplace<CancelWait>(lot, w);
  }
};

// Waits until an owner wakes the waiter that `enqueue` stored. See `WaitQueues::wait`.
awaitable<void> park(std::shared_ptr<ParkingLot> lot, FunctionRef<bool()> ready,
                     FunctionRef<void(std::shared_ptr<Waiter>)> enqueue,
                     FunctionRef<void()> declined) {
  asio::cancellation_state before = co_await asio::this_coro::cancellation_state;
  if (lost_race(before)) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await end_branch_here();
  }
  if (before.cancelled() != asio::cancellation_type::none) throw_aborted();
  bool at_once = false;
  {
    std::lock_guard g(lot->mu);
    at_once = ready();
  }
  if (at_once) co_return;
  Executor ex = co_await asio::this_coro::executor;
  ParkInit init{lot, ready, enqueue, ex};
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(init),
                                                                               token);
  // Woken, or cancelled (then not listed any more); the coroutine may also have been cancelled
  // after the wake-up was given (a lost race): then it must not take what it was woken for.
  asio::cancellation_state after = co_await asio::this_coro::cancellation_state;
  if (!ec && after.cancelled() != asio::cancellation_type::none) {
    std::lock_guard g(lot->mu);
    declined();
  }
  if (ec || after.cancelled() != asio::cancellation_type::none) {
    if (lost_race(after)) {
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await end_branch_here();
    }
    if (ec) throw boost::system::system_error(ec);
    throw_aborted();
  }
}

}  // namespace

awaitable<void> WaitQueues::wait(size_t q, FunctionRef<bool()> ready,
                                 FunctionRef<void()> declined) {
  std::shared_ptr<ParkingLot> self = shared_from_this();
  WaiterList* list = &queues_[q];
  auto enqueue = [list](std::shared_ptr<Waiter> w) { enlist(*list, list->end(), w); };
  co_await park(self, ready, enqueue, declined);
}

bool WaitQueues::wake_one(size_t q) {
  if (queues_[q].empty()) return false;
  wake_front(queues_[q]);
  return true;
}

void WaitQueues::wake_all(size_t q) {
  while (!queues_[q].empty()) wake_front(queues_[q]);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Runtime, executors, faults.

namespace detail {
// The tasks still running on an execution context (defined with the tasks below).
std::vector<std::shared_ptr<TaskCore>> live_tasks_on(const void* context);
}  // namespace detail

struct Runtime::Impl {
  Impl(Runtime* rt, BlockingPoolLimits limits) : blocking(rt, limits) {}
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  BlockingPool blocking;
};

Runtime::Runtime(unsigned workers, BlockingPoolLimits blocking)
    : impl_(std::make_unique<Impl>(this, blocking)) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  impl_->work.emplace(impl_->io.get_executor());
  for (unsigned i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([this] {
      t_runtime = this;
      impl_->io.run();
    });
  }
}

Runtime::~Runtime() {
  // Cancel what still runs here and give it a bounded time to unwind: a frame suspended in one of
  // our primitives is owned by that primitive's waiter list, not by the scheduler, and would
  // otherwise never be destroyed. A task that ignores cancellation (a blocking job it awaits)
  // is left behind after the bound.
  const void* context = static_cast<const asio::execution_context*>(&impl_->io);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto live = detail::live_tasks_on(context);
    if (live.empty() || std::chrono::steady_clock::now() >= deadline) break;
    for (auto& t : live) t->abort();
    for (auto& t : live) {
      while (!t->finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->blocking.stop();
}

Executor Runtime::executor() const { return impl_->io.get_executor(); }

Runtime* Runtime::current() { return t_runtime; }

void Runtime::submit_blocking(UniqueFunction<void()> job) { impl_->blocking.submit(std::move(job)); }

size_t Runtime::blocking_threads() const { return impl_->blocking.threads(); }

void Runtime::block_on_erased(UniqueFunction<awaitable<void>()> body) {
  // The promise is shared with the completion handler: the worker may still be inside
  // `set_value` when `get` returns here, so it must not live on this frame.
  auto done = std::make_shared<std::promise<std::exception_ptr>>();
  auto fut = done->get_future();
  auto finish = [done](std::exception_ptr e) { done->set_value(e); };
  asio::co_spawn(make_strand(executor()), std::move(body), std::move(finish));
  if (auto e = fut.get()) std::rethrow_exception(e);
}

namespace {
// A strand directly over an I/O context's plain executor is small enough to live inside an
// `Executor` without an allocation of its own, so copying it, and every `prefer` and `require`
// Asio applies to it on each post and spawn, allocates nothing. A strand over any other executor
// is kept whole (a heap object behind the `Executor`).
using IoExecutor = asio::io_context::executor_type;
using IoStrand = asio::strand<IoExecutor>;
using AnyStrand = asio::strand<Executor>;
static_assert(sizeof(IoStrand) <= 3 * sizeof(void*), "an I/O strand fits in an Executor");

Executor strand_over(const Executor& inner) {
  if (auto* io = inner.target<IoExecutor>()) return IoStrand(*io);
  return AnyStrand(inner);
}
}  // namespace

Executor make_strand(const Executor& ex) {
  if (auto* s = ex.target<IoStrand>()) return IoStrand(s->get_inner_executor());
  if (auto* s = ex.target<AnyStrand>()) return strand_over(s->get_inner_executor());
  return strand_over(ex);
}

bool is_strand(const Executor& ex) {
  return ex.target<IoStrand>() != nullptr || ex.target<AnyStrand>() != nullptr;
}

awaitable<Executor> current_executor() { co_return co_await asio::this_coro::executor; }

void set_fault_hook(std::function<void(const std::string& report)> hook) {
  std::lock_guard g(g_hook_mu);
  g_hook = std::move(hook);
}

void report_fault(const std::string& report) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard g(g_hook_mu);
    hook = g_hook;
  }
  if (hook) {
    hook(report);
    return;
  }
  DOVRANEL_ERROR("dovranel", "task panicked: {}", report);
  std::fprintf(stderr, "task panicked: %s\n", report.c_str());
}

Error blocking_fault(std::exception_ptr e) { return Error(fault_text(e)); }

namespace detail {
void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }
}  // namespace detail

std::string fault_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Fault& f) {
    return fault_report(f);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// ---------------------------------------------------------------------------------------------
// Clocks.

TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

UtcTime RealClock::utc_now() const { return std::chrono::system_clock::now(); }

awaitable<void> RealClock::sleep_until(TimePoint deadline) {
  Executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return;
  if (lost_race(co_await asio::this_coro::cancellation_state)) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await end_branch_here();
  }
  throw boost::system::system_error(ec);
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

namespace detail {
struct VirtualClockState : ParkingLot {
  TimePoint start = TimePoint(std::chrono::hours(24 * 365));
  TimePoint now = start;
  WaiterList sleeps;    // in deadline order, equal deadlines in arrival order
  WaiterList watchers;  // `wait_sleepers` callers; amount = sleeps wanted

  // Under mu.
  void check_watchers() {
    for (auto it = watchers.begin(); it != watchers.end();) {
      auto next = std::next(it);
      if (sleeps.size() >= (*it)->amount) {
        std::shared_ptr<Waiter> w = *it;
        watchers.erase(it);
        complete(*w, error_code());
      }
      it = next;
    }
  }
};
}  // namespace detail

VirtualClock::VirtualClock() : s_(std::make_shared<detail::VirtualClockState>()) {}

TimePoint VirtualClock::now() const {
  std::lock_guard g(s_->mu);
  return s_->now;
}

UtcTime VirtualClock::utc_now() const {
  // 2020-01-01T00:00:00Z.
  const UtcTime base = UtcTime(std::chrono::seconds(1577836800));
  std::lock_guard g(s_->mu);
  return base + std::chrono::duration_cast<UtcTime::duration>(s_->now - s_->start);
}

awaitable<void> VirtualClock::sleep_until(TimePoint deadline) {
  auto s = s_;
  auto ready = [&] { return s->now >= deadline; };
  auto enqueue = [&](std::shared_ptr<detail::Waiter> w) {
    w->deadline = deadline;
    auto it = s->sleeps.begin();
    while (it != s->sleeps.end() && (*it)->deadline <= deadline) ++it;
    detail::enlist(s->sleeps, it, w);
    s->check_watchers();
  };
  co_await detail::park(s, ready, enqueue, detail::no_decline);
}

void VirtualClock::advance(Duration d) {
  std::lock_guard g(s_->mu);
  s_->now += d;
  while (!s_->sleeps.empty() && s_->sleeps.front()->deadline <= s_->now)
    detail::wake_front(s_->sleeps);
}

size_t VirtualClock::sleepers() const {
  std::lock_guard g(s_->mu);
  return s_->sleeps.size();
}

std::optional<TimePoint> VirtualClock::next_deadline() const {
  std::lock_guard g(s_->mu);
  if (s_->sleeps.empty()) return std::nullopt;
  return s_->sleeps.front()->deadline;
}

awaitable<void> VirtualClock::wait_sleepers(size_t n) {
  auto s = s_;
  auto ready = [&] { return s->sleeps.size() >= n; };
  auto enqueue = [&](std::shared_ptr<detail::Waiter> w) {
    w->amount = n;
    detail::enlist(s->watchers, s->watchers.end(), w);
  };
  co_await detail::park(s, ready, enqueue, detail::no_decline);
}

// ---------------------------------------------------------------------------------------------
// Notify.

namespace detail {
struct NotifyState : WaitQueues {
  NotifyState() : WaitQueues(1) {}
  bool stored = false;  // Guarded by mu.
};
}  // namespace detail

Notify::Notify() : s_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() {
  std::lock_guard g(s_->mu);
  s_->stored = true;
  s_->wake_one(0);
}

awaitable<void> Notify::notified() {
  auto s = s_;
  auto ready = [&] { return s->stored; };
  auto declined = [&] {
    if (s->stored) s->wake_one(0);
  };
  for (;;) {
    {
      std::lock_guard g(s->mu);
      if (s->stored) {
        s->stored = false;
        co_return;
      }
    }
    co_await s->wait(0, ready, declined);
  }
}

// ---------------------------------------------------------------------------------------------
// Semaphore and reader-writer lock. Both hand what a waiter asked for to it when they wake it
// (strictly in queue order); a waiter found cancelled when it resumes gives it back.

namespace detail {
struct SemState : ParkingLot {
  explicit SemState(uint64_t n) : available(n) {}
  uint64_t available;  // Guarded by mu.
  WaiterList queue;    // Guarded by mu.

  void waiter_removed() override { grant(); }
  // Under mu.
  void grant() {
    while (!queue.empty()) {
      Waiter& w = *queue.front();
      if (w.amount > available) break;
      available -= w.amount;
      *w.granted = true;
      wake_front(queue);
    }
  }
};

void sem_release(SemState& s, uint64_t n) {
  std::lock_guard g(s.mu);
  s.available += n;
  s.grant();
}

struct RwState : ParkingLot {
  uint64_t readers = 0;  // Guarded by mu.
  bool writer = false;   // Guarded by mu.
  WaiterList queue;      // Guarded by mu.

  void take(bool write) {
    if (write) {
      writer = true;
    } else {
      ++readers;
    }
  }
  void give_back(bool write) {
    if (write) {
      writer = false;
    } else {
      --readers;
    }
  }
  void waiter_removed() override { grant(); }
  // Under mu.
  void grant() {
    while (!queue.empty()) {
      Waiter& w = *queue.front();
      if (writer || (w.write && readers > 0)) break;
      take(w.write);
      *w.granted = true;
      bool was_write = w.write;
      wake_front(queue);
      if (was_write) break;
    }
  }
};

void rw_release(RwState& s, bool write) {
  std::lock_guard g(s.mu);
  s.give_back(write);
  s.grant();
}

std::shared_ptr<RwState> make_rw_state() { return std::make_shared<RwState>(); }

awaitable<RwHold> rw_acquire(std::shared_ptr<RwState> s, bool write) {
  bool granted = false;
  auto ready = [&] {
    if (!s->queue.empty() || s->writer || (write && s->readers > 0)) return false;
    s->take(write);
    granted = true;
    return true;
  };
  auto enqueue = [&](std::shared_ptr<Waiter> w) {
    w->write = write;
    w->granted = &granted;
    enlist(s->queue, s->queue.end(), w);
  };
  auto declined = [&] {
    if (!granted) return;
    granted = false;
    s->give_back(write);
    s->grant();
  };
  co_await park(s, ready, enqueue, declined);
  co_return RwHold(s, write);
}
}  // namespace detail

Semaphore::Semaphore(uint64_t permits) : s_(std::make_shared<detail::SemState>(permits)) {}

awaitable<SemaphorePermit> Semaphore::acquire(uint64_t n) {
  auto s = s_;
  bool granted = false;
  auto ready = [&] {
    if (!s->queue.empty() || s->available < n) return false;
    s->available -= n;
    granted = true;
    return true;
  };
  auto enqueue = [&](std::shared_ptr<detail::Waiter> w) {
    w->amount = n;
    w->granted = &granted;
    detail::enlist(s->queue, s->queue.end(), w);
  };
  auto declined = [&] {
    if (!granted) return;
    granted = false;
    s->available += n;
    s->grant();
  };
  co_await detail::park(s, ready, enqueue, declined);
  co_return SemaphorePermit(s, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(uint64_t n) {
  std::lock_guard g(s_->mu);
  if (!s_->queue.empty() || s_->available < n) return std::nullopt;
  s_->available -= n;
  return SemaphorePermit(s_, n);
}

void Semaphore::add_permits(uint64_t n) { detail::sem_release(*s_, n); }

uint64_t Semaphore::available() const {
  std::lock_guard g(s_->mu);
  return s_->available;
}

// ---------------------------------------------------------------------------------------------
// Tasks.

namespace detail {
struct TaskControl {
  asio::cancellation_signal signal;  // Only touched on `strand`.
  Executor strand;
  // Only touched on `strand`. A task is listed as live before it is handed to its strand, so an
  // abort (the runtime's, from the list) may come before the body has begun; it is then kept
  // here and seen by the body when it begins. A signal emitted into a coroutine that has not
  // begun would escape the runtime's frame as an exception (Asio 1.81 checks the cancellation
  // at its own co_await after a body that never suspended), and would race with the slot being
  // connected on the spawning thread.
  bool started = false;
  bool abort_pending = false;
  std::list<struct LiveTask>::iterator live;  // This task's entry in the live-task registry.
};

// Every running task, with the execution context it runs on, so that a runtime that goes away
// can cancel what still runs on it instead of abandoning suspended frames.
struct LiveTask {
  const void* context;
  std::weak_ptr<TaskCore> core;
};
std::mutex g_live_mu;
std::list<LiveTask>& live_tasks() {
  static auto* tasks = new std::list<LiveTask>();
  return *tasks;
}

std::vector<std::shared_ptr<TaskCore>> live_tasks_on(const void* context) {
  std::vector<std::shared_ptr<TaskCore>> out;
  std::lock_guard g(g_live_mu);
  for (auto& t : live_tasks()) {
    if (t.context != context) continue;
    if (auto core = t.core.lock()) out.push_back(std::move(core));
  }
  return out;
}

namespace {
void finish_task(TaskCore& core, std::exception_ptr e) {
  TaskCore::End end = TaskCore::End::Finished;
  std::string text;
  if (e) {
    if (is_aborted(e)) {
      end = TaskCore::End::Cancelled;
    } else {
      end = TaskCore::End::Faulted;
      text = fault_text(e);
    }
  }
  {
    std::lock_guard g(g_live_mu);
    live_tasks().erase(core.control->live);
  }
  // Report a fault before any joiner learns that the task ended, so that the report is never
  // overtaken by what the joiner does next.
  if (end == TaskCore::End::Faulted) report_fault(text);
  {
    std::lock_guard g(core.mu);
    core.end = end;
    core.fault = text;
    core.wake_all(0);
  }
}
}  // namespace

namespace {
// Runs a task's body unless it was aborted before it began (see TaskControl).
awaitable<void> gated_body(std::shared_ptr<TaskControl> control, awaitable<void> body) {
  control->started = true;
  if (control->abort_pending) throw_aborted();
  co_await std::move(body);
}
}  // namespace

void start_task(const Executor& ex, bool own_strand, std::shared_ptr<TaskCore> core,
                awaitable<void> body) {
  auto control = std::make_shared<TaskControl>();
  if (own_strand) {
    control->strand = make_strand(ex);
  } else {
    control->strand = ex;
  }
  core->control = control;
  {
    const void* context = &asio::query(control->strand, asio::execution::context);
    std::lock_guard g(g_live_mu);
    control->live = live_tasks().insert(live_tasks().end(), LiveTask{context, core});
  }
  auto done = [core](std::exception_ptr e) { finish_task(*core, e); };
  asio::co_spawn(control->strand, gated_body(control, std::move(body)),
                 asio::bind_cancellation_slot(control->signal.slot(),
                                              asio::bind_executor(control->strand, std::move(done))));
}

awaitable<void> TaskCore::wait_end() {
  auto ready = [this] { return end != End::Running; };
  for (;;) {
    {
      std::lock_guard g(mu);
      if (end != End::Running) co_return;
    }
    co_await wait(0, ready, no_decline);
  }
}

void TaskCore::abort() {
  auto self = std::static_pointer_cast<TaskCore>(shared_from_this());
  auto control = self->control;
  // The signal is not thread-safe: emit it on the task's own executor.
  asio::post(control->strand, [self, control] {
    if (self->finished()) return;
    if (control->started) {
      control->signal.emit(asio::cancellation_type::terminal);
    } else {
      control->abort_pending = true;
    }
  });
}

bool TaskCore::finished() const {
  std::lock_guard g(mu);
  return end != End::Running;
}

namespace {
// A blocking call's completion, shared by the job and its submitter: the submitter completes it
// itself when the job cannot be submitted.
//
// The pool thread posts the completion and only then lets go of the call and of the executor
// copies `post` made. Once the completion has run, the caller's context may end (a bare I/O
// context whose last task that was) and be destroyed; a strand copy released after that would
// touch its freed service. So every copy the pool side holds counts as outstanding work of the
// caller's context: the context does not run out of work, and is not destroyed by its owner,
// before the pool thread has released the last of them.
struct BlockingCall {
  BlockingCall(FunctionRef<void()> job, const Executor& caller, WakeHandler h)
      : job(job), ex(asio::prefer(caller, asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}
  void finish(error_code ec) {
    // Taken out of the call, so that it is released here, at once after the post, rather than
    // whenever the last holder of the call lets go.
    Executor tracked = std::move(ex);
    asio::post(tracked, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  FunctionRef<void()> job;
  Executor ex;  // tracks outstanding work of the caller's context until `finish`
  WakeHandler handler;
};

// Hands `job` to the blocking pool of the current runtime, or to the process-wide one.
void submit_to_pool(UniqueFunction<void()> job) {
  if (Runtime* rt = Runtime::current()) {
    rt->submit_blocking(std::move(job));
  } else {
    fallback_pool().submit(std::move(job));
  }
}

// The error code for a job that could not be handed to the pool.
error_code submit_failure() {
  try {
    throw;
  } catch (const std::system_error& e) {
    return error_code(e.code().value(), boost::system::generic_category());
  } catch (...) {
    return error_code(ENOMEM, boost::system::generic_category());
  }
}
}  // namespace

// The calls queued on a lane, and whether a pool thread is running them (it then takes each one
// queued meanwhile, so only a lane with nothing running hands work to the pool).
struct LaneState : std::enable_shared_from_this<LaneState> {
  void submit(std::shared_ptr<BlockingCall> call) {
    {
      std::lock_guard g(mu);
      calls.push_back(std::move(call));
      if (running) return;
      running = true;
    }
    try {
      submit_to_pool([self = shared_from_this()] { self->drain(); });
    } catch (...) {
      // No thread runs the lane: whatever queued meanwhile fails with this call.
      const error_code ec = submit_failure();
      std::deque<std::shared_ptr<BlockingCall>> failed;
      {
        std::lock_guard g(mu);
        failed.swap(calls);
        running = false;
      }
      for (auto& c : failed) c->finish(ec);
    }
  }

  void drain() {
    for (;;) {
      std::shared_ptr<BlockingCall> call;
      {
        std::lock_guard g(mu);
        if (calls.empty()) {
          running = false;
          return;
        }
        call = std::move(calls.front());
        calls.pop_front();
      }
      call->job();
      call->finish(error_code());
    }
  }

  std::mutex mu;
  std::deque<std::shared_ptr<BlockingCall>> calls;  // guarded by mu
  bool running = false;                             // guarded by mu
};

namespace {
struct BlockingInit {
  FunctionRef<void()> job;
  Executor ex;
  std::shared_ptr<LaneState> lane;  // may be null
  template <class Handler>
  void operator()(Handler&& handler) {
    auto call = std::make_shared<BlockingCall>(job, ex, WakeHandler(std::forward<Handler>(handler)));
    if (lane) {
      lane->submit(std::move(call));
      return;
    }
    auto run = [call] {
      call->job();
      call->finish(error_code());
    };
    try {
      submit_to_pool(std::move(run));
    } catch (...) {
      call->finish(submit_failure());
    }
  }
};
}  // namespace

awaitable<void> run_blocking(FunctionRef<void()> job, const std::shared_ptr<LaneState>& lane) {
  Executor ex = co_await asio::this_coro::executor;
  BlockingInit init{job, ex, lane};
  auto token = asio::as_tuple(asio::use_awaitable);
  // No cancellation handler is installed: the job always runs to its end before this returns.
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(init),
                                                                               token);
  if (ec) throw boost::system::system_error(ec, "starting blocking work");
}

// ---------------------------------------------------------------------------------------------
// Races. Every field is touched only on `strand`, except `parent` and `parent_ex`, which are set
// before the first post to the strand.

class Race {
 public:
  enum class Branch { Waiting, Running, Done };
  static constexpr size_t kMost = 3;
  explicit Race(size_t n) : n(n), remaining(n) {
    if (n > kMost) throw Fault("a race of more than three branches");
    state.fill(Branch::Waiting);
  }

  // Cancels every running branch but `except` with `type`: kLostRace for the losers of a race
  // that is decided, and for the branches of a race whose caller lost a race itself.
  void cancel_running(std::optional<size_t> except, asio::cancellation_type type) {
    for (size_t j = 0; j < n; ++j)
      if (j != except && state[j] == Branch::Running) signals[j].emit(type);
  }
  void branch_done(size_t i) {
    state[i] = Branch::Done;
    if (--remaining > 0) return;
    WakeHandler h = std::move(*parent);
    parent.reset();
    if (!winner) {
      // Every branch ended without claiming: they were cancelled quietly, as the caller was.
      // The caller ends the same way: dropping its handler destroys its frames unresumed.
      if (caller_lost) return;
      error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    }
    asio::post(parent_ex, [h = std::move(h)]() mutable { std::move(h)(error_code()); });
  }

  // All in the race itself, so that a race allocates once.
  const size_t n;
  std::array<asio::cancellation_signal, kMost> signals;
  std::array<Branch, kMost> state;
  // A branch's operation until it starts.
  std::array<awaitable<void>, kMost> branches;
  size_t remaining;
  std::optional<size_t> winner;
  std::exception_ptr error;
  bool caller_lost = false;  // the caller was cancelled as the loser of a race
  Executor strand;
  std::optional<WakeHandler> parent;
  Executor parent_ex;
};

std::shared_ptr<Race> make_race(size_t n) { return std::make_shared<Race>(n); }

void race_set_branch(Race& r, size_t i, awaitable<void> branch) {
  if (r.branches[i].valid()) throw Fault("a race's branch set twice");
  r.branches[i] = std::move(branch);
}

bool race_claim(Race& r, size_t i, std::exception_ptr e) {
  if (r.winner) {
    // A loser's fault is still a fault; its cancellation is the expected end.
    if (e && !is_aborted(e)) report_fault(fault_text(e));
    return false;
  }
  r.winner = i;
  r.error = e;
  r.cancel_running(i, kLostRace);
  return true;
}

size_t race_winner(const Race& r) { return *r.winner; }
std::exception_ptr race_error(const Race& r) { return r.error; }

namespace {
// Tells the race that branch `i` has ended when destroyed (not when moved from).
struct BranchEnd {
  std::shared_ptr<Race> race;
  size_t i;
  BranchEnd(std::shared_ptr<Race> r, size_t i) : race(std::move(r)), i(i) {}
  BranchEnd(BranchEnd&& o) noexcept = default;
  BranchEnd& operator=(BranchEnd&&) = delete;
  ~BranchEnd() {
    if (race) race->branch_done(i);
  }
};

// Lets a lost race's cancellation (kLostRace) reach the branch's waits as it is; an abort's
// (terminal alone) passes as before. A branch cancelled before it begins keeps its state.
awaitable<void> enter_branch() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() == asio::cancellation_type::none) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  }
}

// Branch `i` of the race `end` names. `end`, a parameter, is destroyed after the branch's
// operation, a local: once the branch's frames are gone, whether the branch ran to its end or
// lost and was ended where it waited.
awaitable<void> run_branch(BranchEnd end, size_t i) {
  co_await enter_branch();
  awaitable<void> body = std::move(end.race->branches[i]);
  co_await std::move(body);
}

void start_branches(const std::shared_ptr<Race>& race) {
  for (size_t i = 0; i < race->n; ++i) {
    if (race->winner) {
      // Decided already (an earlier branch was ready at once): this one never starts. Its
      // operation is moved out and destroyed here (Asio 1.81's move-assignment of an awaitable
      // drops the frame it held without destroying it: never assign over one that holds a frame).
      { awaitable<void> dropped = std::move(race->branches[i]); }
      race->branch_done(i);
      continue;
    }
    race->state[i] = Race::Branch::Running;
    auto done = [](std::exception_ptr e) {
      if (e) report_fault(fault_text(e));
    };
    asio::co_spawn(race->strand, run_branch(BranchEnd{race, i}, i),
                   asio::bind_cancellation_slot(race->signals[i].slot(),
                                                asio::bind_executor(race->strand, std::move(done))));
  }
}

// Installed in the caller's slot: a cancelled caller cancels every branch (and keeps waiting for
// them, since they may borrow its frame).
struct RaceCancel {
  explicit RaceCancel(std::weak_ptr<Race> race) : race(std::move(race)) {}
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto r = race.lock();
    if (!r) return;
    const bool lost = type == kLostRace;
    asio::post(r->strand, [r, lost] {
      r->caller_lost = r->caller_lost || lost;
      if (lost) {
        r->cancel_running(std::nullopt, kLostRace);
      } else {
        r->cancel_running(std::nullopt, asio::cancellation_type::terminal);
      }
    });
  }
  std::weak_ptr<Race> race;
};

struct RaceInit {
  std::shared_ptr<Race> race;
  template <class Handler>
  void operator()(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    race->parent.emplace(std::forward<Handler>(handler));
    if (slot.is_connected()) slot.template emplace<RaceCancel>(race);
    asio::post(race->strand, [race = race] { start_branches(race); });
  }
};
}  // namespace

awaitable<void> run_race(std::shared_ptr<Race> race) {
  Executor ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) {
    race->strand = ex;
  } else {
    race->strand = make_strand(ex);
  }
  race->parent_ex = ex;
  RaceInit init{race};
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(init),
                                                                               token);
  (void)ec;
}

// ---------------------------------------------------------------------------------------------
// Time-outs and retries.

std::string timeout_text(Duration d) {
  using namespace std::chrono;
  if (d % seconds(1) < milliseconds(1))
    return fmt::format("timed out after {} seconds", duration_cast<seconds>(d).count());
  return fmt::format("timed out after {} seconds",
                     static_cast<double>(duration_cast<milliseconds>(d).count()) / 1000.0);
}

awaitable<void> timeout_timer(Clock& clock, TimePoint deadline) {
  co_await clock.sleep_until(deadline);
  // Let an operation whose completion is already queued on the strand claim the race first.
  Executor ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace detail

BlockingLane::BlockingLane() : st_(std::make_shared<detail::LaneState>()) {}

Backoff::Backoff(Clock& clock, Duration start, unsigned factor, Duration max)
    : clock_(clock), next_(start), factor_(factor), max_(max) {}

Duration Backoff::take() {
  Duration d = next_;
  next_ = std::min<Duration>(next_ * factor_, max_);
  return d;
}

awaitable<bool> Backoff::sleep(Notify* early_wake) {
  if (!early_wake) {
    co_await clock_.sleep_for(next_);
    take();
    co_return true;
  }
  auto r = co_await first_to_end(clock_.sleep_for(next_), early_wake->notified());
  if (r.index() != 0) co_return false;
  take();
  co_return true;
}

std::string seconds_text(Duration d) {
  return fmt::format("{}", static_cast<double>(d.count()) / 1e9);
}

namespace detail {

// ---------------------------------------------------------------------------------------------
// Lock turns given up.

void give_up_turn(std::shared_ptr<Semaphore> previous, UniqueFunction<void()> release) {
  auto op = [previous = std::move(previous),
             release = std::move(release)]() mutable -> awaitable<void> {
    if (previous) {
      SemaphorePermit p = co_await previous->acquire(1);
    }
    release();
  };
  if (Runtime* rt = Runtime::current()) {
    // Ends once the place before it has released the lock (or with the runtime).
    spawn(rt->executor(), std::move(op)).detach();
    return;
  }
  DOVRANEL_WARN(kTarget, "Releasing lock in separate thread");
  std::thread([op = std::move(op)]() mutable {
    asio::io_context io;
    asio::co_spawn(io, std::move(op), asio::detached);
    io.run();
    // Ends once the lock is released and `io` runs out of work.
  }).detach();
}

}  // namespace detail

awaitable<Status> join_tasks(std::vector<JoinHandle<Status>> handles) {
  for (auto& h : handles) {
    Result<Status> r = co_await h.join();
    if (!r.ok()) co_return std::move(r).error();
    if (!r->ok()) co_return std::move(*r).error();
  }
  co_return Status();
}

// ---------------------------------------------------------------------------------------------
// RunMostRecent, TaskGroup.

namespace {
OneshotReceiver<Unit> completed_signal() {
  auto pair = oneshot<Unit>();
  (void)pair.first.send(Unit{});
  return std::move(pair.second);
}
}  // namespace

RunMostRecent::RunMostRecent()
    : counter_(std::make_shared<std::atomic<uint64_t>>(0)), last_done_(completed_signal()) {}

struct TaskGroup::State : detail::WaitQueues {
  State() : WaitQueues(1) {}
  bool closed = false;                       // Guarded by mu.
  std::vector<OneshotSender<Unit>> cancels;  // Guarded by mu.
  size_t running = 0;                        // Guarded by mu.
};

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}

TaskGroup::Running::Running(std::shared_ptr<State> s) : s_(std::move(s)) {
  std::lock_guard g(s_->mu);
  ++s_->running;
}

TaskGroup::Running::~Running() {
  if (!s_) return;
  std::lock_guard g(s_->mu);
  if (--s_->running == 0) s_->wake_all(0);
}

void TaskGroup::add(OneshotSender<Unit> cancel) {
  std::lock_guard g(s_->mu);
  // In a closed group `cancel` is dropped here, so the task ends before its work starts.
  if (s_->closed) return;
  // The senders of tasks that have ended go once they outnumber the running tasks, so a group
  // that lives long and starts many tasks holds only what its running tasks need.
  std::vector<OneshotSender<Unit>>& cancels = s_->cancels;
  if (cancels.size() >= 16 && cancels.size() >= 2 * s_->running) {
    std::erase_if(cancels, [](const OneshotSender<Unit>& c) { return c.receiver_gone(); });
  }
  cancels.push_back(std::move(cancel));
}

void TaskGroup::close() {
  std::vector<OneshotSender<Unit>> cancels;
  {
    std::lock_guard g(s_->mu);
    s_->closed = true;
    cancels.swap(s_->cancels);
  }
  // Dropping the senders resolves every task's cancel side.
}

bool TaskGroup::is_closed() const {
  std::lock_guard g(s_->mu);
  return s_->closed;
}

awaitable<void> TaskGroup::wait() {
  auto s = s_;
  auto ready = [&] { return s->running == 0; };
  for (;;) {
    {
      std::lock_guard g(s->mu);
      if (s->running == 0) co_return;
    }
    co_await s->wait(0, ready, detail::no_decline);
  }
}

awaitable<void> TaskGroup::close_and_wait() {
  close();
  co_await wait();
}

size_t TaskGroup::running() const {
  std::lock_guard g(s_->mu);
  return s_->running;
}

}  // namespace dovranel::async_util
