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
// on the task's strand. The operation the task is waiting in ends with `operation_aborted`, which
// unwinds the task (Asio also throws it at the task's next `co_await`). A branch of
// `first_to_end` that loses is cancelled too, and ends without an exception where it waits in one
// of the primitives below or a clock's sleep: its frames are destroyed where they stand, their
// locals as an unwinding would destroy them, but no handler in the branch catches anything (so a
// lost branch must not rely on a catch block to put things right; destructors do). Elsewhere (a
// socket, a blocking job) it ends with `operation_aborted` as a task does. Either way the last
// cancelled statement never completes, and what the caller sees does not change.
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
// This header is the contract: the declarations of the primitives, each with what it promises,
// in the order of the list above, and at its end the two small callables the declarations use
// (`UniqueFunction`, `FunctionRef`). The internals and the bodies
// of its templates follow in async_util_impl.h, which it includes at its end.
//
// The g++ 12 rules apply to all coroutine code here: no lambda expression, `?:` or braced list in
// a statement that contains `co_await`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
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

#include "base/log.h"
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
// Names the declarations below use. The small callables are defined at the end of the contract.

template <class Sig>
class UniqueFunction;
template <class Sig>
class FunctionRef;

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

// Internal state shared by the objects below; defined with the implementation.
namespace detail {
struct NotifyState;
struct SemState;
struct RwState;
struct VirtualClockState;
template <class T>
struct ChannelState;
template <class T>
struct OneshotState;
template <class T>
struct WatchState;
template <class T>
struct TaskState;
struct LaneState;
template <class K, class Hash>
struct LockSetState;
}  // namespace detail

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
// The report of an exception: for a `Fault`, its message followed by where it was raised
// (`fault_report`); for any other exception its what() text, or "unknown exception".
std::string fault_text(std::exception_ptr e);
namespace detail {
// Ends the calling coroutine as cancelled (throws the runtime's operation_aborted error).
[[noreturn]] void throw_cancelled();
}  // namespace detail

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
// Notification.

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

// Permits owned by the holder; given back when the object is destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemState> s, uint64_t n) : s_(std::move(s)), n_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit() { release(); }
  uint64_t count() const { return n_; }
  // Gives the permits back now.
  void release();
  // Drops the permits without giving them back.
  void forget();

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
  awaitable<Guard> lock();
  std::optional<Guard> try_lock();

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
  RwHold& operator=(RwHold&& o) noexcept;
  ~RwHold() { release(); }
  void release();

 private:
  std::shared_ptr<RwState> s_;
  bool write_ = false;
};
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

  RwLock();
  explicit RwLock(T value);
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Cancelled: no share is taken.
  awaitable<ReadGuard> read();
  // Cancelled: the lock is not taken.
  awaitable<WriteGuard> write();

 private:
  std::shared_ptr<detail::RwState> s_;
  T value_{};
};

// ---------------------------------------------------------------------------------------------
// Channels (bounded and unbounded, many senders, receivers usable from many tasks).

// A sending end. Copies are further senders; the channel ends for the receiver once every
// sender is gone and the buffer is drained.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o);
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender();

  // Queues `v` without waiting. Fails with "channel closed" when the receiver is gone, and with
  // "channel full" when a bounded channel is full.
  Status try_send(T v);
  // Queues `v`, waiting while a bounded channel is full. Fails with "channel closed" when the
  // receiver is gone (also while waiting). Cancelled: `v` is not queued.
  awaitable<Status> send(T v);
  // True when the receiver is gone.
  bool is_closed() const;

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
  Receiver& operator=(Receiver&& o) noexcept;
  ~Receiver() { close(); }

  // The next item in order; nothing once every sender is gone and the buffer is empty (items
  // sent before the last sender went are all delivered first). Cancelled: no item is taken.
  awaitable<std::optional<T>> recv();
  // The next item when one is buffered.
  std::optional<T> try_recv();
  // Number of buffered items.
  size_t size() const;

 private:
  void close();
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel holding at most `capacity` (at least 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

// The next item of a stream; nothing when it has ended.
template <class T>
awaitable<std::optional<T>> stream_next(Receiver<T>& rx) {
  return rx.recv();
}

// ---------------------------------------------------------------------------------------------
// One-shot channel.

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept;
  ~OneshotSender() { drop(); }

  // Delivers the value and uses the sender up. Fails with "channel closed" when the receiver is
  // gone (the value is dropped).
  Status send(T v);
  // True once the receiver is gone (or this sender was used up).
  bool receiver_gone() const;

 private:
  void drop();
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept;
  ~OneshotReceiver() { drop(); }

  // The value once sent; nothing when the sender went without sending (or the value was
  // already taken). Cancelled: the value stays for a later `recv`.
  awaitable<std::optional<T>> recv();

 private:
  void drop();
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// ---------------------------------------------------------------------------------------------
// Latest-value channel.

template <class T>
class WatchReceiver;

// Publishes values; copies are further senders.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(const WatchSender& o);
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~WatchSender();

  // Replaces the value; every receiver sees it as a change. Never fails.
  void send(T v);
  T borrow() const;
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
  T borrow() const;
  // A copy of the current value, which then counts as seen.
  T borrow_and_update();
  // Makes the current value count as unseen, so that `changed` completes at once.
  void mark_changed();
  // Completes with true once a value newer than the last seen is there (which then counts as
  // seen), or with false when every sender is gone without one. Cancelled: nothing is marked.
  awaitable<bool> changed();

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  uint64_t seen_;
};

// A latest-value channel holding `initial`, which the receiver has seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// Waits, on a copy of `rx` (which keeps its own seen mark), for a value newer than the last one
// `rx` observed; false when every sender is gone.
template <class T>
awaitable<bool> next_change(const WatchReceiver<T>& rx);

// ---------------------------------------------------------------------------------------------
// Tasks.

// The handle of a spawned task. Dropping it (or `detach`) lets the task run on unowned.
template <class T>
class JoinHandle {
 public:
  using value_type = T;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  // Waits for the task to end: its value; "task was cancelled" when it ended by cancellation;
  // the fault's text when an exception escaped it. The value can be taken once; a second join
  // fails with "task already joined". Cancelled: the outcome stays for a later join.
  awaitable<Result<T>> join();
  // Cancels the task (a terminal cancellation on its executor). No effect once it has ended.
  void abort();
  bool is_finished() const;
  // Lets the task run on with nobody to join or abort it (for work nobody awaits by design; its
  // faults still reach the fault hook). Uses the handle up.
  void detach() && { st_.reset(); }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts the coroutine `f()` on a new strand over `ex`. `f` is kept alive until the task ends.
template <class F>
[[nodiscard]] JoinHandle<task_value_t<F>> spawn(const Executor& ex, F f);

// Starts the coroutine `f()` on exactly `ex` (a strand shared with other tasks, for example the
// three tasks of one connection).
template <class F>
[[nodiscard]] JoinHandle<task_value_t<F>> spawn_on(const Executor& ex, F f);

// Runs `f()` on the blocking pool and returns its value; an exception from `f` is rethrown here,
// as is boost::system::system_error when no thread can be found for `f` (which then does not
// run). The caller waits for `f` to finish even when cancelled (so `f` may borrow the caller's
// state); the cancellation is seen at the caller's next suspension.
template <class F>
awaitable<std::invoke_result_t<F&>> spawn_blocking(F f);

// A lane of the blocking pool: its jobs run one after another, in the order they were given,
// and while jobs keep coming one pool thread runs them in a row. A job given while another runs
// is not handed to the pool again and wakes no thread; a lane with nothing queued holds no
// thread. Copies are handles to the same lane. For a stream of work whose pieces follow each
// other closely (the frames of one direction of a connection).
class BlockingLane {
 public:
  BlockingLane();

  // Runs `f()` on the lane once the jobs given before it have ended, with the rules of
  // `spawn_blocking`.
  template <class F>
  awaitable<std::invoke_result_t<F&>> run(F f);

 private:
  std::shared_ptr<detail::LaneState> st_;
};

// The error for a fault of a job on the blocking pool (an exception that escaped it): the
// fault's text (see `fault_text`).
Error blocking_fault(std::exception_ptr e);

// Runs `f()`, which yields a `Result<T>` or `Status`, on the blocking pool as `spawn_blocking`
// does, and returns what it yields. An exception escaping `f` is returned as the error
// `on_fault(e)`, by default `blocking_fault(e)`, instead of being rethrown.
template <class F, class G = Error (*)(std::exception_ptr)>
awaitable<std::invoke_result_t<F&>> spawn_blocking_result(F f, G on_fault = &blocking_fault);

// Waits for the tasks in list order and succeeds when all succeeded. The first failure is
// returned at once (a task's own error, or "task was cancelled" / the fault's text), and the
// remaining handles are dropped, their tasks running on detached.
awaitable<Status> join_tasks(std::vector<JoinHandle<Status>> handles);

// ---------------------------------------------------------------------------------------------
// Combinators.

// Runs `a` and `b` together; as soon as either ends, whatever its outcome, the other is cancelled
// and awaited, and the result is the first one's (index 0 for `a`, 1 for `b`; an operation
// yielding void gives `Unit`). An exception ending the first one is rethrown. Both run on the
// caller's strand (or a new strand when the caller is not on one); `a` is started first, so an
// `a` that is ready at once wins. When the caller is cancelled, both are cancelled.
template <class A, class B>
awaitable<std::variant<ValueOrUnit<A>, ValueOrUnit<B>>> first_to_end(awaitable<A> a,
                                                                     awaitable<B> b);
// The same for three operations.
template <class A, class B, class C>
awaitable<std::variant<ValueOrUnit<A>, ValueOrUnit<B>, ValueOrUnit<C>>> first_to_end(
    awaitable<A> a, awaitable<B> b, awaitable<C> c);

namespace detail {
// The result type of `with_timeout` for an operation yielding `T`.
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
                                                               awaitable<T> op);

// ---------------------------------------------------------------------------------------------
// Back-off and retries.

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
    -> awaitable<typename task_value_t<F>::value_type>;

// ---------------------------------------------------------------------------------------------
// Per-key locks.

template <class K, class Hash>
class LockSet;
template <class K, class Hash>
class LockSetPlace;

// The held lock of one key; released when destroyed (on any thread, also outside a runtime).
template <class K, class Hash = std::hash<K>>
class LockSetGuard {
 public:
  LockSetGuard(LockSetGuard&&) noexcept = default;
  LockSetGuard& operator=(LockSetGuard&& o) noexcept;
  ~LockSetGuard() { release(); }
  const K& key() const { return *key_; }

  // Releases now: removes the key's entry when this guard's signal is still the newest, then
  // lets the next place proceed.
  void release();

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
  ~LockSetPlace();

  // Completes with the lock once the place reserved before has released it.
  static awaitable<LockSetGuard<K, Hash>> lock(LockSetPlace place);
  // True when `lock` would complete without waiting (the place before has released it).
  bool free() const { return !previous_ || previous_->available() > 0; }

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
  LockSet();

  // Reserves the next turn for `key`; never waits.
  LockSetPlace<K, Hash> reserve_place(K key);
  // `reserve_place` followed by `LockSetPlace::lock`.
  awaitable<LockSetGuard<K, Hash>> lock(K key) {
    return LockSetPlace<K, Hash>::lock(reserve_place(std::move(key)));
  }
  // True when the set has an entry for `key` (it is held or waited for).
  bool has_entry(const K& key) const;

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
  ~Warc();
  V& operator*() const { return *value_; }
  V* operator->() const { return value_.get(); }
  const K& key() const { return key_; }

 private:
  friend class WeakMap<K, V, Hash>;
  struct State;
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
  WeakMap();

  // Stores a new value under `key`, replacing the entry (a replaced live value stays alive for
  // its holders but is no longer reachable through the map).
  Handle insert(K key, V value);
  // The live value under `key`, if any.
  std::optional<Handle> get(const K& key) const;
  // The live value under `key`, or a new default value stored under it.
  Handle get_default(const K& key);
  // Number of entries (live or not yet removed).
  size_t size() const;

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
  void insert(K key, V value);
  std::optional<std::pair<K, V>> pop_front();
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

 private:
  // A waiting key's place in the order and its value. Each key is held once, in `index_`
  // (whose nodes stay where they are); `order_` points at it.
  struct Waiting {
    uint64_t seq;
    V value;
  };
  uint64_t next_seq_ = 0;
  std::unordered_map<K, Waiting, Hash> index_;
  std::map<uint64_t, const K*> order_;
};

// A `UniqueQueueImpl` for one consumer task and any number of producers.
template <class K, class V, class Hash = std::hash<K>>
class UniqueQueue {
 public:
  // Inserts all pairs in list order under one lock and signals once.
  awaitable<void> insert(std::vector<std::pair<K, V>> items);
  // Inserts the pairs in list order, each only while the queue holds fewer than `limit` items
  // (at least one), waiting for the consumer to take one otherwise: these inserts never make
  // the queue hold more than `limit`. Signals after each run of inserts. Cancelled: the pairs
  // before some point are inserted, the rest are not.
  awaitable<void> insert_within(std::vector<std::pair<K, V>> items, size_t limit);
  // The front item; waits while the queue is empty. Cancelled: nothing is taken.
  awaitable<std::pair<K, V>> pop();
  awaitable<size_t> size();

 private:
  Mutex<UniqueQueueImpl<K, V, Hash>> impl_;
  Notify notify_;
  // Signalled by every pop, for an insert waiting for room.
  Notify room_;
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
  awaitable<void> run(F job);

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_;
  Mutex<OneshotReceiver<Unit>> last_done_;
};

// Supervises a replaceable actor (a copyable handle). Copies share everything.
template <class Actor>
class Overlord {
 public:
  Overlord();

  // Publishes a new current actor.
  void set_actor(Actor actor);
  // The current actor, without waiting; nothing while none is published.
  std::optional<Actor> current() const;

  // Runs `op(actor)` (a coroutine yielding `Result<T>`) against the current actor, waiting for
  // one when none is published. When a newer actor is published first, the run is cancelled and
  // started again on it. A failure logs ERROR "Error with {}: {}" (name, error) and the
  // operation is started again on the next actor published after the failing one was taken.
  // Returns the first value; never fails.
  template <class F>
  auto retry(std::string name, F op) -> awaitable<typename task_value_t<F, Actor>::value_type>;

 private:
  static awaitable<Actor> next_actor(WatchReceiver<std::optional<Actor>>& rx);
  struct State;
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
  void spawn(const Executor& ex, F work);
  // The same, keeping the task's handle: its join gives what the work yields, or "task was
  // cancelled" when the group closed first (or the handle's `abort` came first: the work is
  // then cancelled as well).
  template <class F>
  [[nodiscard]] JoinHandle<task_value_t<F>> spawn_joinable(const Executor& ex, F work);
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

// ---------------------------------------------------------------------------------------------
// Small callables.

// A move-only type-erased callable (tasks and jobs own their closures).
template <class R, class... A>
class UniqueFunction<R(A...)> {
 public:
  UniqueFunction() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F f);  // NOLINT: implicit
  R operator()(A... a) { return p_->call(std::forward<A>(a)...); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(A... a) = 0;
  };
  template <class F>
  struct Impl;
  std::unique_ptr<Base> p_;
};

// A borrowed callable. Binds only to named callables (lvalues), which must outlive it.
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F& f);  // NOLINT: implicit
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

}  // namespace dovranel::async_util

// ---------------------------------------------------------------------------------------------
// Implementation: nothing below this line is part of the contract.
#include "base/async_util_impl.h"
