// The asynchronous substrate of dovranel and the helpers built on it.
//
// What lives here: the runtime (scheduler threads and the blocking pool), the clock every timer
// goes through, tasks with join handles, the cancel-safe primitives (channels, one-shot,
// latest-value channel, notification, semaphore, mutex, reader-writer lock), the combinators
// (`first_to_end`, `with_timeout`, `join_tasks`), and the shared helpers on top (`LockSet`,
// `WeakMap`, `UniqueQueue`, `RunMostRecent`, `Overlord`, `TaskGroup`, `retry_with_backoff`).
// Connections, storage and the engine build on these; nothing here knows about them.
//
// Rules of the substrate
// ----------------------
// Tasks. A task is a coroutine (`awaitable<T>`) started with `spawn`, which puts it on a strand
// of its own, or with `spawn_on`, which runs it on the given executor (used to put a
// connection's tasks on one shared strand). `JoinHandle::join` reports how the task ended:
// its value, "task was cancelled", or, when an exception escaped it (a fault), the fault's text.
// A fault ends that task only; it is also handed to the process-wide fault hook
// (`set_fault_hook`), so a fault in a task nobody joins is still reported. `spawn` results must
// be kept: work that nobody awaits by design says so with `JoinHandle::detach`; dropping a
// handle otherwise has the same effect.
//
// Cancellation. A task is cancelled by `JoinHandle::abort`, which emits a terminal cancellation
// on the task's strand; a branch of `first_to_end` that loses is cancelled the same way. The
// operation the task is waiting in ends with `operation_aborted`, which unwinds the task (Asio
// also throws it at the task's next `co_await`). The last cancelled statement never completes.
//
// Cancel safety. Every wait of a primitive below promises that a cancelled wait takes nothing:
// the item stays in the channel, the permit or lock is not taken, the notification stays
// stored, the value stays in the one-shot. This holds for a wait cancelled through its task
// (abort), and for a wait raced directly in `first_to_end` or `with_timeout` (the winner is the
// branch whose operation *completes* first; a primitive commits only in the same step in which
// its branch claims the win, and both branches run on one strand). It does not extend to an
// operation that does more work after an inner receive (such a branch may have taken an item
// before it loses), nor to nested races whose inner winner completed after the outer one.
// Primitive waits treat every cancellation type (terminal, partial, total) alike.
//
// Executors and threads. All objects here may be used from any thread. Primitives resume a
// waiter on the executor it waited on. Internal `std::mutex`es guard single state updates and
// are never held across a suspension or while user code runs. An object that owns waiters must
// remain live while it has waiters; guards and permits keep the state they release alive.
//
// Time. Nothing here reads the system clocks or builds timers directly: every wait for time
// goes through a `Clock`. `RealClock` uses the steady clock; `VirtualClock` moves only when a
// test calls `advance`, so timed behaviour is tested exactly and without sleeping.
//
// The g++ 12 rules apply to all coroutine code here: no lambda expression, `?:` or braced list in
// a statement that contains `co_await`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "log.h"
#include "shared.h"

namespace dovranel::async_util {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::system_clock::time_point;
// The value of a completed operation that yields nothing.
using Unit = std::monostate;

inline constexpr std::string_view kTarget = "dovranel::async_util";

// ---------------------------------------------------------------------------------------------
// Small callables.

// A move-only type-erased callable (tasks and jobs own their closures).
template <class Sig>
class UniqueFunction;
template <class R, class... A>
class UniqueFunction<R(A...)> {
 public:
  UniqueFunction() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit
  R operator()(A... a) { return p_->call(std::forward<A>(a)...); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(A... a) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    R call(A... a) override { return f(std::forward<A>(a)...); }
    F f;
  };
  std::unique_ptr<Base> p_;
};

// A borrowed callable. Binds only to named callables (lvalues), which must outlive it.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F& f)  // NOLINT: implicit
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(a...); }) {}
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

template <class T>
using ValueOrUnit = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class A>
struct awaitable_value;
template <class T>
struct awaitable_value<boost::asio::awaitable<T, Executor>> {
  using type = T;
};
// The value type of the awaitable that calling an `F&` returns.
template <class F, class... Args>
using task_value_t = typename awaitable_value<std::invoke_result_t<F&, Args...>>::type;

// ---------------------------------------------------------------------------------------------
// Runtime and executors.

// The size rules of a blocking pool.
struct BlockingPoolLimits {
  // The most threads the pool runs at once. A job submitted while every thread is busy and the
  // pool is at this size waits, in submission order, for a thread to be free.
  size_t max_threads = 512;
  // How long a thread with no job stays before it ends (measured by the thread itself, in real
  // time: it is not a wait of any task).
  Duration idle_timeout = std::chrono::seconds(10);
};

// Owns the scheduler threads (an I/O context run by `workers` threads; 0 means one per
// processor) and the blocking pool. Destruction stops the scheduler, joins its threads and
// waits for running blocking jobs; tasks still pending are destroyed unfinished.
class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, BlockingPoolLimits blocking = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The scheduler's executor (not a strand).
  Executor executor() const;
  // The runtime whose scheduler or blocking thread is running the caller, or null.
  static Runtime* current();

  // Runs `job` on the blocking pool, which starts a thread for it when no thread is idle and the
  // pool is below its size limit, and otherwise queues it. A job is queued only once a thread
  // will run it: when the pool has no thread and cannot start one, this throws std::system_error
  // and `job` is destroyed unrun.
  void submit_blocking(UniqueFunction<void()> job);
  // Number of threads the blocking pool has now.
  size_t blocking_threads() const;

  // Runs the coroutine `f()` as a task and blocks the calling thread until it ends; returns its
  // value and rethrows an exception that escaped it. Must not be called on a runtime thread.
  template <class F>
  auto block_on(F f) -> task_value_t<F>;

 private:
  void block_on_erased(UniqueFunction<awaitable<void>()> body);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new strand over `ex` (over its inner executor when `ex` is itself a strand).
Executor make_strand(const Executor& ex);
// True when `ex` is a strand made by `make_strand`.
bool is_strand(const Executor& ex);
// The executor of the calling coroutine.
awaitable<Executor> current_executor();

// Receives the report of every task fault (an exception that escaped a task). The default hook
// logs "task panicked: <report>" at ERROR under "dovranel" and writes the same line to standard
// error. `set_fault_hook` replaces it for the rest of the process (tests capture with it);
// an empty function restores the default.
void set_fault_hook(std::function<void(const std::string& report)> hook);
void report_fault(const std::string& report);
// The report of an exception: its what() text, or "unknown exception".
std::string fault_text(std::exception_ptr e);

// ---------------------------------------------------------------------------------------------
// Clock.

// The one source of time. `sleep_until` and `sleep_for` are cancellable waits: a cancelled sleep
// ends with operation_aborted and leaves nothing behind.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual UtcTime utc_now() const = 0;
  virtual awaitable<void> sleep_until(TimePoint deadline) = 0;
  // The deadline is fixed when this is called, not when the result is awaited.
  awaitable<void> sleep_for(Duration d) { return sleep_until(now() + d); }
};

// Steady and system clocks; sleeps are Asio timers on the waiting coroutine's executor.
class RealClock final : public Clock {
 public:
  TimePoint now() const override;
  UtcTime utc_now() const override;
  awaitable<void> sleep_until(TimePoint deadline) override;
};
// A process-wide `RealClock`.
Clock& real_clock();

namespace detail {
struct VirtualClockState;
}

// A clock for tests. Time starts at an arbitrary fixed instant (UTC 2020-01-01T00:00:00Z) and
// moves only through `advance`. Sleepers whose deadline has been reached are resumed, in deadline
// order, on their own executors. A sleep whose deadline is not in the future ends at once.
class VirtualClock final : public Clock {
 public:
  VirtualClock();
  TimePoint now() const override;
  UtcTime utc_now() const override;
  awaitable<void> sleep_until(TimePoint deadline) override;

  // Moves time forward by `d` and wakes every sleeper whose deadline is then reached.
  void advance(Duration d);
  // Number of sleeps currently waiting.
  size_t sleepers() const;
  // The earliest deadline of a waiting sleep.
  std::optional<TimePoint> next_deadline() const;
  // Completes once at least `n` sleeps are waiting (cancellable). Tests use it to know that a
  // task has reached its next timed wait before they advance the clock.
  awaitable<void> wait_sleepers(size_t n);

 private:
  std::shared_ptr<detail::VirtualClockState> s_;
};

// ---------------------------------------------------------------------------------------------
// Parking: the one waiting mechanism every primitive is built on (internal).

namespace detail {

struct Waiter;  // Defined in async_util.cc.

// A primitive's shared state. `mu` guards the primitive's fields and its waiters.
class ParkingLot : public std::enable_shared_from_this<ParkingLot> {
 public:
  virtual ~ParkingLot() = default;
  // Under `mu`, once a cancelled waiter has been taken out of its list: a primitive that grants
  // in queue order grants again here, since the waiter may have held back those behind it.
  virtual void waiter_removed() {}
  mutable std::mutex mu;
};

// FIFO queues of waiters over a `ParkingLot`, for the template primitives.
class WaitQueues : public ParkingLot {
 public:
  explicit WaitQueues(size_t queues) : queues_(queues) {}

  // Waits on queue `q`. `ready` is evaluated under `mu`; when true the wait ends at once.
  // Otherwise the caller waits until `wake_one`/`wake_all` picks it (normal return), or until
  // it is cancelled (throws operation_aborted; nothing else happens). When the caller is found
  // cancelled after being woken, `declined` runs under `mu` (to pass the wake-up on) and
  // operation_aborted is thrown. A wait that is started already cancelled throws at once.
  awaitable<void> wait(size_t q, FunctionRef<bool()> ready, FunctionRef<void()> declined);
  // Under `mu`: wakes the oldest waiter of `q`; false when none waits.
  bool wake_one(size_t q);
  // Under `mu`: wakes every waiter of `q`.
  void wake_all(size_t q);
  // Under `mu`.
  bool has_waiters(size_t q) const { return !queues_[q].empty(); }

 private:
  std::vector<std::list<std::shared_ptr<Waiter>>> queues_;
};

inline constexpr auto no_decline = [] {};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Notification.

namespace detail {
struct NotifyState;
}

// A wake-up signal that remembers at most one notification given while nobody waits.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Stores the notification (if none is stored) and wakes one waiter, which consumes it.
  void notify_one();
  // Completes when a notification is stored, consuming it. Cancelled: the notification, if
  // any, stays stored (and is passed to another waiter).
  awaitable<void> notified();

 private:
  std::shared_ptr<detail::NotifyState> s_;
};

// ---------------------------------------------------------------------------------------------
// Semaphore, mutex, reader-writer lock.

namespace detail {
struct SemState;
struct RwState;
void sem_release(SemState& s, uint64_t n);
void rw_release(RwState& s, bool write);
}  // namespace detail

// Permits owned by the holder; given back when the object is destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemState> s, uint64_t n) : s_(std::move(s)), n_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }
  uint64_t count() const { return n_; }
  // Gives the permits back now.
  void release() {
    if (s_ && n_ > 0) detail::sem_release(*s_, n_);
    s_.reset();
    n_ = 0;
  }
  // Drops the permits without giving them back.
  void forget() {
    s_.reset();
    n_ = 0;
  }

 private:
  std::shared_ptr<detail::SemState> s_;
  uint64_t n_ = 0;
};

// A counting semaphore, first come first served: a waiter for many permits holds back later
// waiters until it is served.
class Semaphore {
 public:
  explicit Semaphore(uint64_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Completes with `n` permits. Cancelled: no permit is taken (permits already assigned to the
  // waiter are given back and passed on), and the waiters it held back are served as far as
  // the free permits allow.
  awaitable<SemaphorePermit> acquire(uint64_t n = 1);
  // The permits, when available now and nobody waits before the caller.
  std::optional<SemaphorePermit> try_acquire(uint64_t n = 1);
  void add_permits(uint64_t n);
  uint64_t available() const;

 private:
  std::shared_ptr<detail::SemState> s_;
};

// A lock guarding a value. The mutex must remain live while guards exist.
template <class T = Unit>
class Mutex {
 public:
  class Guard {
   public:
    Guard(SemaphorePermit p, T* v) : p_(std::move(p)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    // Releases the lock now.
    void unlock() { p_.release(); }

   private:
    SemaphorePermit p_;
    T* v_;
  };

  Mutex() : sem_(1) {}
  explicit Mutex(T value) : sem_(1), value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Cancelled: the lock is not taken.
  awaitable<Guard> lock() {
    SemaphorePermit p = co_await sem_.acquire(1);
    co_return Guard(std::move(p), &value_);
  }
  std::optional<Guard> try_lock() {
    auto p = sem_.try_acquire(1);
    if (!p) return std::nullopt;
    return Guard(std::move(*p), &value_);
  }

 private:
  Semaphore sem_;
  T value_{};
};

namespace detail {
// One held share (read) or exclusive (write) hold of a reader-writer lock.
class RwHold {
 public:
  RwHold() = default;
  RwHold(std::shared_ptr<RwState> s, bool write) : s_(std::move(s)), write_(write) {}
  RwHold(RwHold&& o) noexcept = default;
  RwHold& operator=(RwHold&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      write_ = o.write_;
    }
    return *this;
  }
  ~RwHold() { release(); }
  void release() {
    if (s_) rw_release(*s_, write_);
    s_.reset();
  }

 private:
  std::shared_ptr<RwState> s_;
  bool write_ = false;
};
std::shared_ptr<RwState> make_rw_state();
// Cancelled: nothing is held.
awaitable<RwHold> rw_acquire(std::shared_ptr<RwState> s, bool write);
}  // namespace detail

// A reader-writer lock guarding a value: many readers or one writer, first come first served
// (a waiting writer holds back later readers, so writers are not starved). A wait that is
// cancelled leaves its place: the waiters it held back are let in as far as the lock allows.
template <class T = Unit>
class RwLock {
 public:
  template <bool Write>
  class Guard {
   public:
    using Ref = std::conditional_t<Write, T&, const T&>;
    using Ptr = std::conditional_t<Write, T*, const T*>;
    Guard(detail::RwHold h, T* v) : h_(std::move(h)), v_(v) {}
    Ref operator*() const { return *v_; }
    Ptr operator->() const { return v_; }
    void unlock() { h_.release(); }

   private:
    detail::RwHold h_;
    T* v_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  RwLock() : s_(detail::make_rw_state()) {}
  explicit RwLock(T value) : s_(detail::make_rw_state()), value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Cancelled: no share is taken.
  awaitable<ReadGuard> read() {
    detail::RwHold h = co_await detail::rw_acquire(s_, false);
    co_return ReadGuard(std::move(h), &value_);
  }
  // Cancelled: the lock is not taken.
  awaitable<WriteGuard> write() {
    detail::RwHold h = co_await detail::rw_acquire(s_, true);
    co_return WriteGuard(std::move(h), &value_);
  }

 private:
  std::shared_ptr<detail::RwState> s_;
  T value_{};
};

// ---------------------------------------------------------------------------------------------
// Channels (bounded and unbounded, many senders, receivers usable from many tasks).

namespace detail {
template <class T>
struct ChannelState : WaitQueues {
  static constexpr size_t kRecv = 0, kSend = 1;
  explicit ChannelState(size_t cap) : WaitQueues(2), capacity(cap) {}
  size_t capacity;  // SIZE_MAX when unbounded
  std::deque<T> items;
  size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

// A sending end. Copies are further senders; the channel ends for the receiver once every
// sender is gone and the buffer is drained.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard g(s_->mu);
    ++s_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    if (--s_->senders == 0) s_->wake_all(detail::ChannelState<T>::kRecv);
  }

  // Queues `v` without waiting. Fails with "channel closed" when the receiver is gone, and with
  // "channel full" when a bounded channel is full.
  Status try_send(T v) {
    std::lock_guard g(s_->mu);
    if (!s_->receiver_alive) return Error("channel closed");
    if (s_->items.size() >= s_->capacity) return Error("channel full");
    s_->items.push_back(std::move(v));
    s_->wake_one(detail::ChannelState<T>::kRecv);
    return {};
  }

  // Queues `v`, waiting while a bounded channel is full. Fails with "channel closed" when the
  // receiver is gone (also while waiting). Cancelled: `v` is not queued.
  awaitable<Status> send(T v) {
    auto s = s_;
    auto ready = [&] { return !s->receiver_alive || s->items.size() < s->capacity; };
    auto declined = [&] {
      if (ready()) s->wake_one(detail::ChannelState<T>::kSend);
    };
    for (;;) {
      {
        std::lock_guard g(s->mu);
        if (!s->receiver_alive) co_return Error("channel closed");
        if (s->items.size() < s->capacity) {
          s->items.push_back(std::move(v));
          s->wake_one(detail::ChannelState<T>::kRecv);
          co_return Status();
        }
      }
      co_await s->wait(detail::ChannelState<T>::kSend, ready, declined);
    }
  }

  // True when the receiver is gone.
  bool is_closed() const {
    std::lock_guard g(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The receiving end. Destroying it closes the channel: senders then fail with "channel closed"
// and the buffered items are dropped.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item in order; nothing once every sender is gone and the buffer is empty (items
  // sent before the last sender went are all delivered first). Cancelled: no item is taken.
  awaitable<std::optional<T>> recv() {
    auto s = s_;
    auto ready = [&] { return !s->items.empty() || s->senders == 0; };
    auto declined = [&] {
      if (!s->items.empty()) s->wake_one(detail::ChannelState<T>::kRecv);
    };
    for (;;) {
      {
        std::lock_guard g(s->mu);
        if (!s->items.empty()) {
          std::optional<T> v(std::move(s->items.front()));
          s->items.pop_front();
          s->wake_one(detail::ChannelState<T>::kSend);
          co_return v;
        }
        if (s->senders == 0) co_return std::nullopt;
      }
      co_await s->wait(detail::ChannelState<T>::kRecv, ready, declined);
    }
  }

  // The next item when one is buffered.
  std::optional<T> try_recv() {
    std::lock_guard g(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->wake_one(detail::ChannelState<T>::kSend);
    return v;
  }

  // Number of buffered items.
  size_t size() const {
    std::lock_guard g(s_->mu);
    return s_->items.size();
  }

 private:
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard g(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
      s_->wake_all(detail::ChannelState<T>::kSend);
    }
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel holding at most `capacity` (at least 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<size_t>::max());
  return {Sender<T>(s), Receiver<T>(s)};
}

// The next item of a stream; nothing when it has ended.
template <class T>
awaitable<std::optional<T>> stream_next(Receiver<T>& rx) {
  return rx.recv();
}

// ---------------------------------------------------------------------------------------------
// One-shot channel.

namespace detail {
template <class T>
struct OneshotState : WaitQueues {
  OneshotState() : WaitQueues(1) {}
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value and uses the sender up. Fails with "channel closed" when the receiver is
  // gone (the value is dropped).
  Status send(T v) {
    if (!s_) return Error("channel closed");
    auto s = std::move(s_);
    std::lock_guard g(s->mu);
    s->sender_alive = false;
    s->wake_all(0);
    if (!s->receiver_alive) return Error("channel closed");
    s->value.emplace(std::move(v));
    return {};
  }

 private:
  void drop() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    s_->sender_alive = false;
    s_->wake_all(0);
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value once sent; nothing when the sender went without sending (or the value was
  // already taken). Cancelled: the value stays for a later `recv`.
  awaitable<std::optional<T>> recv() {
    auto s = s_;
    auto ready = [&] { return s->value.has_value() || !s->sender_alive; };
    for (;;) {
      {
        std::lock_guard g(s->mu);
        if (s->value) {
          std::optional<T> v = std::move(s->value);
          s->value.reset();
          co_return v;
        }
        if (!s->sender_alive) co_return std::nullopt;
      }
      co_await s->wait(0, ready, detail::no_decline);
    }
  }

 private:
  void drop() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard g(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->value);
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Latest-value channel.

namespace detail {
template <class T>
struct WatchState : WaitQueues {
  explicit WatchState(T v) : WaitQueues(1), value(std::move(v)) {}
  T value;
  uint64_t version = 0;
  size_t senders = 1;
};
}  // namespace detail

template <class T>
class WatchReceiver;

// Publishes values; copies are further senders.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(const WatchSender& o) : s_(o.s_) {
    std::lock_guard g(s_->mu);
    ++s_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~WatchSender() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    if (--s_->senders == 0) s_->wake_all(0);
  }

  // Replaces the value; every receiver sees it as a change. Never fails.
  void send(T v) {
    // The old value is destroyed after the lock is released (it ends up in `v`).
    std::lock_guard g(s_->mu);
    std::swap(s_->value, v);
    ++s_->version;
    s_->wake_all(0);
  }
  T borrow() const {
    std::lock_guard g(s_->mu);
    return s_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

// Observes values. Copies are independent and start with what the original has seen.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}

  // A copy of the current value.
  T borrow() const {
    std::lock_guard g(s_->mu);
    return s_->value;
  }
  // A copy of the current value, which then counts as seen.
  T borrow_and_update() {
    std::lock_guard g(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  // Makes the current value count as unseen, so that `changed` completes at once.
  void mark_changed() {
    std::lock_guard g(s_->mu);
    seen_ = s_->version - 1;
  }
  // Completes with true once a value newer than the last seen is there (which then counts as
  // seen), or with false when every sender is gone without one. Cancelled: nothing is marked.
  awaitable<bool> changed() {
    auto s = s_;
    auto ready = [&] { return s->version != seen_ || s->senders == 0; };
    for (;;) {
      {
        std::lock_guard g(s->mu);
        if (s->version != seen_) {
          seen_ = s->version;
          co_return true;
        }
        if (s->senders == 0) co_return false;
      }
      co_await s->wait(0, ready, detail::no_decline);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard g(s_->mu);
  return WatchReceiver<T>(s_, s_->version);
}

// A latest-value channel holding `initial`, which the receiver has seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

// Waits, on a copy of `rx` (which keeps its own seen mark), for a value newer than the last one
// `rx` observed; false when every sender is gone.
template <class T>
awaitable<bool> next_change(const WatchReceiver<T>& rx) {
  WatchReceiver<T> copy = rx;
  co_return co_await copy.changed();
}

// ---------------------------------------------------------------------------------------------
// Tasks.

namespace detail {
struct TaskControl;  // Defined in async_util.cc: the cancellation signal and strand.

class TaskCore : public WaitQueues {
 public:
  enum class End { Running, Finished, Cancelled, Faulted };
  TaskCore() : WaitQueues(1) {}
  End end = End::Running;  // Guarded by mu.
  std::string fault;       // Guarded by mu.
  std::shared_ptr<TaskControl> control;
  // Completes once the task has ended.
  awaitable<void> wait_end();
  void abort();
  bool finished() const;
};

template <class T>
struct TaskState : TaskCore {
  std::optional<ValueOrUnit<T>> value;  // Set by the task before it ends; read after.
};

void start_task(const Executor& ex, bool own_strand, std::shared_ptr<TaskCore> core,
                UniqueFunction<awaitable<void>()> body);

template <class T, class F>
UniqueFunction<awaitable<void>()> task_body(std::shared_ptr<TaskState<T>> st, F f) {
  auto body = [st = std::move(st), f = std::move(f)]() mutable -> awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await f();
      st->value.emplace();
    } else {
      T v = co_await f();
      st->value.emplace(std::move(v));
    }
  };
  return body;
}
}  // namespace detail

// The handle of a spawned task. Dropping it (or `detach`) lets the task run on unowned.
template <class T>
class JoinHandle {
 public:
  using value_type = T;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  // Waits for the task to end: its value; "task was cancelled" when it ended by cancellation;
  // the fault's text when an exception escaped it. The value can be taken once; a second join
  // fails with "task already joined". Cancelled: the outcome stays for a later join.
  awaitable<Result<T>> join() {
    auto st = st_;
    co_await st->wait_end();
    std::lock_guard g(st->mu);
    if (st->end == detail::TaskCore::End::Cancelled) co_return Error("task was cancelled");
    if (st->end == detail::TaskCore::End::Faulted) co_return Error(st->fault);
    if (!st->value) co_return Error("task already joined");
    if constexpr (std::is_void_v<T>) {
      st->value.reset();
      co_return Status();
    } else {
      Result<T> r(std::move(*st->value));
      st->value.reset();
      co_return r;
    }
  }
  // Cancels the task (a terminal cancellation on its executor). No effect once it has ended.
  void abort() { st_->abort(); }
  bool is_finished() const { return st_->finished(); }
  // Lets the task run on with nobody to join or abort it (for work nobody awaits by design; its
  // faults still reach the fault hook). Uses the handle up.
  void detach() && { st_.reset(); }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts the coroutine `f()` on a new strand over `ex`. `f` is kept alive until the task ends.
template <class F>
[[nodiscard]] JoinHandle<task_value_t<F>> spawn(const Executor& ex, F f) {
  using T = task_value_t<F>;
  auto st = std::make_shared<detail::TaskState<T>>();
  detail::start_task(ex, true, st, detail::task_body<T>(st, std::move(f)));
  return JoinHandle<T>(st);
}

// Starts the coroutine `f()` on exactly `ex` (a strand shared with other tasks, for example the
// three tasks of one connection).
template <class F>
[[nodiscard]] JoinHandle<task_value_t<F>> spawn_on(const Executor& ex, F f) {
  using T = task_value_t<F>;
  auto st = std::make_shared<detail::TaskState<T>>();
  detail::start_task(ex, false, st, detail::task_body<T>(st, std::move(f)));
  return JoinHandle<T>(st);
}

namespace detail {
// Runs `job` on the blocking pool of the current runtime (or a process-wide pool when there is
// none) and resumes the caller on its executor once the job has returned. Never abandons the job:
// a cancellation is seen at the caller's next suspension. Throws boost::system::system_error,
// with the job not run, when no thread can be found for it.
awaitable<void> run_blocking(FunctionRef<void()> job);
}  // namespace detail

// Runs `f()` on the blocking pool and returns its value; an exception from `f` is rethrown here
// (as is the failure to find a thread for it, see `run_blocking`). The caller waits for `f` to
// finish even when cancelled (so `f` may borrow the caller's state).
template <class F>
awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  std::optional<ValueOrUnit<R>> out;
  std::exception_ptr err;
  auto job = [&] {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        out.emplace();
      } else {
        out.emplace(f());
      }
    } catch (...) {
      err = std::current_exception();
    }
  };
  co_await detail::run_blocking(job);
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// The error for a fault of a job on the blocking pool (an exception that escaped it): the
// fault's text (see `fault_text`).
Error blocking_fault(std::exception_ptr e);

// Runs `f()`, which yields a `Result<T>` or `Status`, on the blocking pool as `spawn_blocking`
// does, and returns what it yields. An exception escaping `f` is returned as the error
// `on_fault(e)`, by default `blocking_fault(e)`, instead of being rethrown.
template <class F, class G = Error (*)(std::exception_ptr)>
awaitable<std::invoke_result_t<F&>> spawn_blocking_result(F f, G on_fault = &blocking_fault) {
  using R = std::invoke_result_t<F&>;
  auto job = [&]() -> R {
    try {
      return f();
    } catch (...) {
      return R(on_fault(std::current_exception()));
    }
  };
  R r = co_await spawn_blocking(job);
  co_return r;
}

template <class F>
auto Runtime::block_on(F f) -> task_value_t<F> {
  using T = task_value_t<F>;
  std::optional<ValueOrUnit<T>> out;
  auto body = [&f, &out]() -> awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await f();
      out.emplace();
    } else {
      T v = co_await f();
      out.emplace(std::move(v));
    }
  };
  block_on_erased(std::move(body));
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// ---------------------------------------------------------------------------------------------
// Combinators.

namespace detail {
class Race;  // Defined in async_util.cc.
std::shared_ptr<Race> make_race(size_t n);
// Called by branch `i` in the step its operation ended. True for the first branch (the winner),
// which cancels the others. `e` is the exception the operation ended with, if any.
bool race_claim(Race& r, size_t i, std::exception_ptr e);
awaitable<void> run_race(std::shared_ptr<Race> race,
                         std::vector<UniqueFunction<awaitable<void>()>> branches);
size_t race_winner(const Race& r);
std::exception_ptr race_error(const Race& r);

template <class T>
UniqueFunction<awaitable<void>()> race_branch(std::shared_ptr<Race> race, size_t i,
                                              awaitable<T> op, std::optional<ValueOrUnit<T>>* out) {
  auto body = [race = std::move(race), i, out, op = std::move(op)]() mutable -> awaitable<void> {
    std::exception_ptr e;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        if (race_claim(*race, i, nullptr)) out->emplace();
      } else {
        T v = co_await std::move(op);
        if (race_claim(*race, i, nullptr)) out->emplace(std::move(v));
      }
    } catch (...) {
      e = std::current_exception();
    }
    if (e) race_claim(*race, i, e);
  };
  return body;
}
}  // namespace detail

// Runs `a` and `b` together; as soon as either ends, whatever its outcome, the other is cancelled
// and awaited, and the result is the first one's (index 0 for `a`, 1 for `b`; an operation
// yielding void gives `Unit`). An exception ending the first one is rethrown. Both run on the
// caller's strand (or a new strand when the caller is not on one); `a` is started first, so an
// `a` that is ready at once wins. When the caller is cancelled, both are cancelled.
template <class A, class B>
awaitable<std::variant<ValueOrUnit<A>, ValueOrUnit<B>>> first_to_end(awaitable<A> a,
                                                                     awaitable<B> b) {
  using V = std::variant<ValueOrUnit<A>, ValueOrUnit<B>>;
  std::optional<ValueOrUnit<A>> ra;
  std::optional<ValueOrUnit<B>> rb;
  auto race = detail::make_race(2);
  std::vector<UniqueFunction<awaitable<void>()>> branches;
  branches.push_back(detail::race_branch(race, 0, std::move(a), &ra));
  branches.push_back(detail::race_branch(race, 1, std::move(b), &rb));
  co_await detail::run_race(race, std::move(branches));
  if (auto e = detail::race_error(*race)) std::rethrow_exception(e);
  if (detail::race_winner(*race) == 0) co_return V(std::in_place_index<0>, std::move(*ra));
  co_return V(std::in_place_index<1>, std::move(*rb));
}

// The same for three operations.
template <class A, class B, class C>
awaitable<std::variant<ValueOrUnit<A>, ValueOrUnit<B>, ValueOrUnit<C>>> first_to_end(
    awaitable<A> a, awaitable<B> b, awaitable<C> c) {
  using V = std::variant<ValueOrUnit<A>, ValueOrUnit<B>, ValueOrUnit<C>>;
  std::optional<ValueOrUnit<A>> ra;
  std::optional<ValueOrUnit<B>> rb;
  std::optional<ValueOrUnit<C>> rc;
  auto race = detail::make_race(3);
  std::vector<UniqueFunction<awaitable<void>()>> branches;
  branches.push_back(detail::race_branch(race, 0, std::move(a), &ra));
  branches.push_back(detail::race_branch(race, 1, std::move(b), &rb));
  branches.push_back(detail::race_branch(race, 2, std::move(c), &rc));
  co_await detail::run_race(race, std::move(branches));
  if (auto e = detail::race_error(*race)) std::rethrow_exception(e);
  size_t w = detail::race_winner(*race);
  if (w == 0) co_return V(std::in_place_index<0>, std::move(*ra));
  if (w == 1) co_return V(std::in_place_index<1>, std::move(*rb));
  co_return V(std::in_place_index<2>, std::move(*rc));
}

namespace detail {
// "timed out after {} seconds" for `d`.
std::string timeout_text(Duration d);
// Sleeps until `deadline`, then lets operations that became ready at the same moment go first.
awaitable<void> timeout_timer(Clock& clock, TimePoint deadline);

template <class T>
struct TimeoutResult {
  using type = Result<T>;
};
template <>
struct TimeoutResult<void> {
  using type = Status;
};
template <class U>
struct TimeoutResult<Result<U>> {
  using type = Result<U>;
};
}  // namespace detail

// Runs `op` with a deadline of now plus `d`. The operation's outcome when it ends first (an
// operation that is ready when the deadline passes still wins); otherwise `op` is cancelled and
// the error is "timed out after {} seconds" ({} is the whole seconds when the part below one
// second is under 1 ms, else the whole milliseconds / 1000: 5 s gives 5, 2500 ms gives 2.5).
// An `op` yielding `Result<U>` gives `Result<U>`; void gives `Status`; any other T `Result<T>`.
template <class T>
awaitable<typename detail::TimeoutResult<T>::type> with_timeout(Clock& clock, Duration d,
                                                               awaitable<T> op) {
  auto timer = detail::timeout_timer(clock, clock.now() + d);
  auto r = co_await first_to_end(std::move(op), std::move(timer));
  if (r.index() == 1) co_return Error(detail::timeout_text(d));
  if constexpr (std::is_void_v<T>) {
    co_return Status();
  } else {
    co_return std::move(std::get<0>(r));
  }
}

// Waits for the tasks in list order and succeeds when all succeeded. The first failure is
// returned at once (a task's own error, or "task was cancelled" / the fault's text), and the
// remaining handles are dropped, their tasks running on detached.
awaitable<Status> join_tasks(std::vector<JoinHandle<Status>> handles);

// A series of pauses for retried work on `clock` (which must outlive it): `start` at first, then
// `factor` times the pause before, capped at `max`.
class Backoff {
 public:
  Backoff(Clock& clock, Duration start, unsigned factor, Duration max);

  // The pause the series stands at.
  Duration next() const { return next_; }
  // Returns the pause the series stands at and moves the series on.
  Duration take();
  // Sleeps for the pause the series stands at. Without `early_wake` the series then moves on.
  // With it (it must remain live while this waits), a notification ends the sleep early and
  // leaves the series where it was. True when the whole pause passed. Cancelled: the series
  // stays where it was.
  awaitable<bool> sleep(Notify* early_wake = nullptr);

 private:
  Clock& clock_;
  Duration next_;
  unsigned factor_;
  Duration max_;
};

// A wait in seconds in its shortest decimal form (0.1, 25.6, 300), as retry messages show it.
std::string seconds_text(Duration d);

// Repeats `attempt()` (a coroutine yielding `Result<T>`) until it succeeds and returns the value.
// After each failure logs ERROR "{}: {}, retrying in {}s" (description, error, wait) under
// "dovranel::async_util" and pauses: 0.1 s at first, four times longer after every full pause,
// capped at 300 s; a pause cut short by `early_wake` (when given; must remain live) keeps the
// wait as it was. Never gives up.
template <class F>
auto retry_with_backoff(Clock& clock, std::string description, F attempt,
                        Notify* early_wake = nullptr)
    -> awaitable<typename task_value_t<F>::value_type> {
  using T = typename task_value_t<F>::value_type;
  Backoff backoff(clock, std::chrono::milliseconds(100), 4, std::chrono::seconds(300));
  for (;;) {
    auto r = co_await attempt();
    if (r.ok()) {
      if constexpr (std::is_void_v<T>) {
        co_return;
      } else {
        co_return std::move(r).value();
      }
    }
    DV_ERROR(kTarget, "{}: {}, retrying in {}s", description, r.error().text(),
             seconds_text(backoff.next()));
    co_await backoff.sleep(early_wake);
  }
}

// ---------------------------------------------------------------------------------------------
// Per-key locks.

namespace detail {
// Waits for `previous` (when present), then calls `release`; spawned detached on the current
// runtime, or, with no runtime on this thread, run on a new thread after the WARN line
// "Releasing lock in separate thread".
void give_up_turn(std::shared_ptr<Semaphore> previous, UniqueFunction<void()> release);

template <class K, class Hash>
struct LockSetState {
  std::mutex mu;
  std::unordered_map<K, std::shared_ptr<Semaphore>, Hash> map;  // key -> newest place's signal
};
}  // namespace detail

template <class K, class Hash>
class LockSet;
template <class K, class Hash>
class LockSetPlace;

// The held lock of one key; released when destroyed (on any thread, also outside a runtime).
template <class K, class Hash = std::hash<K>>
class LockSetGuard {
 public:
  LockSetGuard(LockSetGuard&&) noexcept = default;
  LockSetGuard& operator=(LockSetGuard&& o) noexcept {
    if (this != &o) {
      release();
      set_ = std::move(o.set_);
      own_ = std::move(o.own_);
      key_ = std::move(o.key_);
    }
    return *this;
  }
  ~LockSetGuard() { release(); }
  const K& key() const { return *key_; }

  // Releases now: removes the key's entry when this guard's signal is still the newest, then
  // lets the next place proceed.
  void release() {
    if (!set_) return;
    auto set = std::move(set_);
    {
      std::lock_guard g(set->mu);
      auto it = set->map.find(*key_);
      if (it != set->map.end() && it->second == own_) set->map.erase(it);
    }
    own_->add_permits(1);
  }

 private:
  friend class LockSet<K, Hash>;
  friend class LockSetPlace<K, Hash>;
  using State = detail::LockSetState<K, Hash>;
  LockSetGuard(std::shared_ptr<State> set, std::shared_ptr<Semaphore> own, K key)
      : set_(std::move(set)), own_(std::move(own)), key_(std::move(key)) {}
  std::shared_ptr<State> set_;
  std::shared_ptr<Semaphore> own_;
  std::optional<K> key_;
};

// One reserved turn for a key. Destroying it unused (or while its `lock` waits) gives the turn
// up without letting the next place overtake its predecessor.
template <class K, class Hash = std::hash<K>>
class LockSetPlace {
 public:
  LockSetPlace(LockSetPlace&&) noexcept = default;
  LockSetPlace& operator=(LockSetPlace&&) = delete;
  ~LockSetPlace() {
    if (!set_) return;
    std::shared_ptr<LockSetGuard<K, Hash>> guard(
        new LockSetGuard<K, Hash>(std::move(set_), std::move(own_), std::move(*key_)));
    auto release = [guard]() { guard->release(); };
    detail::give_up_turn(std::move(previous_), std::move(release));
  }

  // Completes with the lock once the place reserved before has released it.
  static awaitable<LockSetGuard<K, Hash>> lock(LockSetPlace place) {
    if (place.previous_) {
      // Take a permit of the predecessor's signal and give it straight back.
      SemaphorePermit p = co_await place.previous_->acquire(1);
    }
    place.previous_.reset();
    LockSetGuard<K, Hash> g(std::move(place.set_), std::move(place.own_), std::move(*place.key_));
    co_return g;
  }

 private:
  friend class LockSet<K, Hash>;
  using State = detail::LockSetState<K, Hash>;
  LockSetPlace(std::shared_ptr<Semaphore> previous, std::shared_ptr<State> set,
               std::shared_ptr<Semaphore> own, K key)
      : previous_(std::move(previous)), set_(std::move(set)), own_(std::move(own)),
        key_(std::move(key)) {}
  std::shared_ptr<Semaphore> previous_;  // Null when the key was free.
  std::shared_ptr<State> set_;           // Null once turned into a guard.
  std::shared_ptr<Semaphore> own_;
  std::optional<K> key_;
};

// An asynchronous lock per key, handed to places strictly in the order they were reserved.
// Copies share the set.
template <class K, class Hash = std::hash<K>>
class LockSet {
 public:
  LockSet() : s_(std::make_shared<State>()) {}

  // Reserves the next turn for `key`; never waits.
  LockSetPlace<K, Hash> reserve_place(K key) {
    auto own = std::make_shared<Semaphore>(0);
    std::shared_ptr<Semaphore> previous;
    {
      std::lock_guard g(s_->mu);
      auto& slot = s_->map[key];
      previous = std::exchange(slot, own);
    }
    return LockSetPlace<K, Hash>(std::move(previous), s_, std::move(own), std::move(key));
  }
  // `reserve_place` followed by `LockSetPlace::lock`.
  awaitable<LockSetGuard<K, Hash>> lock(K key) {
    return LockSetPlace<K, Hash>::lock(reserve_place(std::move(key)));
  }
  // True when the set has an entry for `key` (it is held or waited for).
  bool has_entry(const K& key) const {
    std::lock_guard g(s_->mu);
    return s_->map.count(key) != 0;
  }

 private:
  using State = detail::LockSetState<K, Hash>;
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------------
// Weak maps.

template <class K, class V, class Hash>
class WeakMap;

// A strong handle to a value of a `WeakMap`; the last one removes the value's entry.
template <class K, class V, class Hash = std::hash<K>>
class Warc {
 public:
  Warc(const Warc&) = default;
  Warc(Warc&&) noexcept = default;
  Warc& operator=(const Warc&) = delete;
  ~Warc() {
    if (!value_) return;
    std::lock_guard g(map_->mu);
    if (value_.use_count() == 1) {
      auto it = map_->map.find(key_);
      if (it != map_->map.end() && !it->second.owner_before(value_) &&
          !value_.owner_before(it->second))
        map_->map.erase(it);
    }
    value_.reset();
  }
  V& operator*() const { return *value_; }
  V* operator->() const { return value_.get(); }
  const K& key() const { return key_; }

 private:
  friend class WeakMap<K, V, Hash>;
  struct State {
    std::mutex mu;
    std::unordered_map<K, std::weak_ptr<V>, Hash> map;
  };
  Warc(std::shared_ptr<State> map, K key, std::shared_ptr<V> value)
      : map_(std::move(map)), key_(std::move(key)), value_(std::move(value)) {}
  std::shared_ptr<State> map_;
  K key_;
  std::shared_ptr<V> value_;
};

// A map from key to shared value keeping only weak references. Copies share the map.
template <class K, class V, class Hash = std::hash<K>>
class WeakMap {
 public:
  using Handle = Warc<K, V, Hash>;
  WeakMap() : s_(std::make_shared<State>()) {}

  // Stores a new value under `key`, replacing the entry (a replaced live value stays alive for
  // its holders but is no longer reachable through the map).
  Handle insert(K key, V value) {
    auto v = std::make_shared<V>(std::move(value));
    std::lock_guard g(s_->mu);
    s_->map[key] = v;
    return Handle(s_, std::move(key), std::move(v));
  }
  // The live value under `key`, if any.
  std::optional<Handle> get(const K& key) const {
    std::lock_guard g(s_->mu);
    auto it = s_->map.find(key);
    if (it == s_->map.end()) return std::nullopt;
    auto v = it->second.lock();
    if (!v) return std::nullopt;
    return Handle(s_, key, std::move(v));
  }
  // The live value under `key`, or a new default value stored under it.
  Handle get_default(const K& key) {
    std::lock_guard g(s_->mu);
    auto& slot = s_->map[key];
    auto v = slot.lock();
    if (!v) {
      v = std::make_shared<V>();
      slot = v;
    }
    return Handle(s_, key, std::move(v));
  }
  // Number of entries (live or not yet removed).
  size_t size() const {
    std::lock_guard g(s_->mu);
    return s_->map.size();
  }

 private:
  using State = typename Handle::State;
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------------
// Queues, supervisors.

// A FIFO queue of keyed items in which a key waits at most once: inserting a waiting key again
// moves it to the back with the new value. Not thread-safe.
template <class K, class V, class Hash = std::hash<K>>
class UniqueQueueImpl {
 public:
  void insert(K key, V value) {
    uint64_t n = next_seq_++;
    auto it = index_.find(key);
    if (it != index_.end()) {
      order_.erase(it->second);
      it->second = n;
    } else {
      index_.emplace(key, n);
    }
    order_.emplace(n, std::make_pair(std::move(key), std::move(value)));
  }
  std::optional<std::pair<K, V>> pop_front() {
    if (order_.empty()) return std::nullopt;
    auto it = order_.begin();
    std::pair<K, V> item = std::move(it->second);
    order_.erase(it);
    if (index_.erase(item.first) != 1) throw std::logic_error("no seqnum entry");
    return item;
  }
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

 private:
  uint64_t next_seq_ = 0;
  std::map<uint64_t, std::pair<K, V>> order_;
  std::unordered_map<K, uint64_t, Hash> index_;
};

// A `UniqueQueueImpl` for one consumer task and any number of producers.
template <class K, class V, class Hash = std::hash<K>>
class UniqueQueue {
 public:
  // Inserts all pairs in list order under one lock and signals once.
  awaitable<void> insert(std::vector<std::pair<K, V>> items) {
    auto g = co_await impl_.lock();
    for (auto& [k, v] : items) g->insert(std::move(k), std::move(v));
    notify_.notify_one();
  }
  // The front item; waits while the queue is empty. Cancelled: nothing is taken.
  awaitable<std::pair<K, V>> pop() {
    for (;;) {
      {
        auto g = co_await impl_.lock();
        auto item = g->pop_front();
        if (item) co_return std::move(*item);
      }
      co_await notify_.notified();
    }
  }
  awaitable<size_t> size() {
    auto g = co_await impl_.lock();
    co_return g->size();
  }

 private:
  Mutex<UniqueQueueImpl<K, V, Hash>> impl_;
  Notify notify_;
};

// Runs submitted jobs one at a time in submission order, skipping every job that a newer
// submission has overtaken before its turn; the newest job always runs. Jobs are coroutines
// (`job()` yields awaitable<void>) and report their own failures.
class RunMostRecent {
 public:
  RunMostRecent();
  RunMostRecent(const RunMostRecent&) = delete;
  RunMostRecent& operator=(const RunMostRecent&) = delete;

  // Schedules `job` and returns (it does not wait for the job to run).
  template <class F>
  awaitable<void> run(F job) {
    uint64_t ticket = counter_->fetch_add(1) + 1;
    auto g = co_await last_done_.lock();
    auto pair = oneshot<Unit>();
    OneshotReceiver<Unit> previous = std::exchange(*g, std::move(pair.second));
    Executor ex = co_await current_executor();
    auto runner = [previous = std::move(previous), done = std::move(pair.first),
                   counter = counter_, ticket, job = std::move(job)]() mutable -> awaitable<void> {
      co_await previous.recv();
      if (counter->load() == ticket) co_await job();
      (void)done.send(Unit{});
    };
    spawn(ex, std::move(runner)).detach();
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_;
  Mutex<OneshotReceiver<Unit>> last_done_;
};

// Supervises a replaceable actor (a copyable handle). Copies share everything.
template <class Actor>
class Overlord {
 public:
  Overlord() : s_(std::make_shared<State>()) {}

  // Publishes a new current actor.
  void set_actor(Actor actor) { s_->tx.send(std::optional<Actor>(std::move(actor))); }

  // Runs `op(actor)` (a coroutine yielding `Result<T>`) against the current actor, waiting for
  // one when none is published. When a newer actor is published first, the run is cancelled and
  // started again on it. A failure logs ERROR "Error with {}: {}" (name, error) and the
  // operation is started again on the next actor published after the failing one was taken.
  // Returns the first value; never fails.
  template <class F>
  auto retry(std::string name, F op) -> awaitable<typename task_value_t<F, Actor>::value_type> {
    auto s = s_;
    WatchReceiver<std::optional<Actor>> rx = s->tx.subscribe();
    rx.mark_changed();
    Actor actor = co_await next_actor(rx);
    for (;;) {
      auto r = co_await first_to_end(op(actor), next_actor(rx));
      if (r.index() == 1) {
        actor = std::move(std::get<1>(r));
        continue;
      }
      auto& res = std::get<0>(r);
      if (res.ok()) {
        if constexpr (std::is_void_v<typename task_value_t<F, Actor>::value_type>) {
          co_return;
        } else {
          co_return std::move(res).value();
        }
      }
      DV_ERROR(kTarget, "Error with {}: {}", name, res.error().text());
      actor = co_await next_actor(rx);
    }
  }

 private:
  static awaitable<Actor> next_actor(WatchReceiver<std::optional<Actor>>& rx) {
    for (;;) {
      co_await rx.changed();
      std::optional<Actor> a = rx.borrow_and_update();
      if (a) co_return std::move(*a);
    }
  }
  struct State {
    State() : tx(watch<std::optional<Actor>>(std::nullopt).first) {}
    WatchSender<std::optional<Actor>> tx;
  };
  std::shared_ptr<State> s_;
};

// Ends a set of tasks together and lets their owner wait for them: closing the group cancels
// every task spawned into it, where it stands, and `wait` completes once every one has ended.
// Copies share the group.
class TaskGroup {
 public:
  TaskGroup();

  // Starts `work()` on `ex` (pass the strand the tasks share) as a task of the group. The task
  // ends when the work ends or the group closes, whichever comes first; what the work yields is
  // dropped. In a closed group the work never runs (the task still counts until it has ended).
  template <class F>
  void spawn(const Executor& ex, F work) {
    auto pair = oneshot<Unit>();
    add(std::move(pair.first));
    auto body = [cancel = std::move(pair.second), work = std::move(work),
                 running = Running(s_)]() mutable -> awaitable<void> {
      co_await first_to_end(cancel.recv(), work());
    };
    spawn_on(ex, std::move(body)).detach();
  }
  // Closes the group (once; later calls change nothing).
  void close();
  bool is_closed() const;
  // Completes once no task of the group is running: each has ended and its work, with what it
  // captured, is destroyed. Tasks spawned later are waited for as well while this waits.
  // Cancelled: nothing changes.
  awaitable<void> wait();
  // `close`, then `wait`.
  awaitable<void> close_and_wait();
  // Number of tasks of the group that have not yet ended.
  size_t running() const;

 private:
  struct State;
  // Counts one running task for as long as it lives (held in the task's closure).
  class Running {
   public:
    explicit Running(std::shared_ptr<State> s);
    Running(Running&& o) noexcept : s_(std::move(o.s_)) {}
    Running& operator=(Running&&) = delete;
    ~Running();

   private:
    std::shared_ptr<State> s_;
  };
  void add(OneshotSender<Unit> cancel);
  std::shared_ptr<State> s_;
};

}  // namespace dovranel::async_util
