// The implementation of async_util.h: internal state and the bodies of its templates. Include
// async_util.h, never this file; nothing here is part of the contract.
#pragma once

namespace dovranel::async_util {

// ---------------------------------------------------------------------------------------------
// Small callables.

template <class R, class... A>
template <class F>
struct UniqueFunction<R(A...)>::Impl final : Base {
  explicit Impl(F f) : f(std::move(f)) {}
  // `A` comes from the signature and isn't deduced, so `std::forward<A>` moves by-value arguments
  // into `f` and passes references on as references.
  R call(A... a) override { return f(std::forward<A>(a)...); }
  F f;
};

template <class R, class... A>
template <class F, class>
UniqueFunction<R(A...)>::UniqueFunction(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}

// Keeps nothing but the address of `f` and a captureless function that casts it back to `F*`, so
// `f` must outlive this object. The `const_cast` is needed for const callables such as
// `no_decline`; there `F` is itself const, and the cast in `call_` restores it.
template <class R, class... A>
template <class F, class>
FunctionRef<R(A...)>::FunctionRef(F& f)
    : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
      call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(a...); }) {}

// ---------------------------------------------------------------------------------------------
// Parking: the one waiting mechanism every primitive is built on.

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
  // The number of queues is fixed for the object's life. `has_waiters` indexes with no range
  // check, so `q` must be below `queues`.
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

// For waits whose wake-ups come from `wake_all`: a cancelled waiter then has nothing to pass on.
// It is a namespace-scope constant, so a `FunctionRef` to it never dangles.
inline constexpr auto no_decline = [] {};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Semaphore, mutex, reader-writer lock.

namespace detail {
void sem_release(SemState& s, uint64_t n);
void rw_release(RwState& s, bool write);
std::shared_ptr<RwState> make_rw_state();
// Cancelled: nothing is held.
awaitable<RwHold> rw_acquire(std::shared_ptr<RwState> s, bool write);

// The current hold is given back before the new one is taken over. `write_` must travel with `s_`,
// because `release` uses it to tell `rw_release` which kind of hold ends. Without the self check,
// a self-move would give up the lock.
inline RwHold& RwHold::operator=(RwHold&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
    write_ = o.write_;
  }
  return *this;
}

// Clearing `s_` makes a second call do nothing, so one hold is given back once.
inline void RwHold::release() {
  if (s_) rw_release(*s_, write_);
  s_.reset();
}
}  // namespace detail

// Zeroing the source's count along with taking its state means the permits are given back by one
// owner.
inline SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept
    : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)) {}

inline SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

inline void SemaphorePermit::release() {
  if (s_ && n_ > 0) detail::sem_release(*s_, n_);
  s_.reset();
  n_ = 0;
}

// Drops the state without calling `sem_release`, so the `n_` permits are not returned to the
// semaphore.
inline void SemaphorePermit::forget() {
  s_.reset();
  n_ = 0;
}

// The lock is one permit of `sem_`, which the guard carries along with a plain pointer to
// `value_`. The mutex must therefore stay alive and in place while a guard is in use. If the
// acquire throws, no guard is made and the value is untouched.
template <class T>
awaitable<typename Mutex<T>::Guard> Mutex<T>::lock() {
  SemaphorePermit p = co_await sem_.acquire(1);
  co_return Guard(std::move(p), &value_);
}

template <class T>
std::optional<typename Mutex<T>::Guard> Mutex<T>::try_lock() {
  auto p = sem_.try_acquire(1);
  if (!p) return std::nullopt;
  return Guard(std::move(*p), &value_);
}

template <class T>
RwLock<T>::RwLock() : s_(detail::make_rw_state()) {}

template <class T>
RwLock<T>::RwLock(T value) : s_(detail::make_rw_state()), value_(std::move(value)) {}

// `false` asks for a shared hold and `write` passes `true` for an exclusive one. As with `Mutex`,
// the guard points into this object, so the lock must outlive it.
template <class T>
awaitable<typename RwLock<T>::ReadGuard> RwLock<T>::read() {
  detail::RwHold h = co_await detail::rw_acquire(s_, false);
  co_return ReadGuard(std::move(h), &value_);
}

template <class T>
awaitable<typename RwLock<T>::WriteGuard> RwLock<T>::write() {
  detail::RwHold h = co_await detail::rw_acquire(s_, true);
  co_return WriteGuard(std::move(h), &value_);
}

// ---------------------------------------------------------------------------------------------
// Channels.

namespace detail {
template <class T>
struct ChannelState : WaitQueues {
  // Receivers and senders wait in separate queues, so a freed slot can wake a sender and a new
  // item a receiver without disturbing the other side.
  static constexpr size_t kRecv = 0, kSend = 1;
  explicit ChannelState(size_t cap) : WaitQueues(2), capacity(cap) {}
  size_t capacity;  // SIZE_MAX when unbounded
  std::deque<T> items;
  // Starts at one for the `Sender` that `channel` or `unbounded_channel` builds. Copies add to it
  // and destructors subtract, and at zero the receiver learns that no more items will come.
  size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

// The source must still have its state, since `s_` is used without a null check. Counting under
// `mu` keeps the total consistent with the receiver's test for the end of the channel.
template <class T>
Sender<T>::Sender(const Sender& o) : s_(o.s_) {
  std::lock_guard g(s_->mu);
  ++s_->senders;
}

template <class T>
Sender<T>::~Sender() {
  if (!s_) return;
  // The guard is destroyed at the end of the body, before the member `s_`, so the mutex is
  // unlocked while its state still exists even if this is the last reference.
  std::lock_guard g(s_->mu);
  // A receiver blocked on an empty queue has no further item to wait for, so it must be woken to
  // see `senders == 0` and return nullopt.
  if (--s_->senders == 0) s_->wake_all(detail::ChannelState<T>::kRecv);
}

// Never waits. A closed channel is reported ahead of a full one, and in both cases `v` is
// destroyed with the call, so the caller doesn't get the value back.
template <class T>
Status Sender<T>::try_send(T v) {
  std::lock_guard g(s_->mu);
  if (!s_->receiver_alive) return channel_closed();
  if (s_->items.size() >= s_->capacity) return Error("channel full");
  s_->items.push_back(std::move(v));
  s_->wake_one(detail::ChannelState<T>::kRecv);
  return {};
}

template <class T>
awaitable<Status> Sender<T>::send(T v) {
  // This copy keeps the state alive through the waits below, even if the `Sender` is destroyed
  // meanwhile. The lambdas refer to it rather than to `s_`.
  auto s = s_;
  // `wait` evaluates this again under `mu`, which closes the gap between the unlock below and
  // joining the queue. A slot freed in that gap would otherwise wake nobody and this sender could
  // sleep beside free space.
  auto ready = [&] { return !s->receiver_alive || s->items.size() < s->capacity; };
  // A woken sender that turns out to be cancelled must hand the slot on. With capacity 1 and A and
  // B waiting, a `recv` empties the queue and wakes A; if A is cancelled, size 0 is below 1, so B
  // is woken. Without this, B would stay asleep with room available.
  auto declined = [&] {
    if (ready()) s->wake_one(detail::ChannelState<T>::kSend);
  };
  for (;;) {
    {
      std::lock_guard g(s->mu);
      if (!s->receiver_alive) co_return channel_closed();
      if (s->items.size() < s->capacity) {
        s->items.push_back(std::move(v));
        s->wake_one(detail::ChannelState<T>::kRecv);
        co_return Status();
      }
    }
    // Waiting happens outside the locked block because `wait` works under `mu` itself. Being woken
    // reserves nothing: another sender may fill the slot first, so the loop checks the state
    // again.
    co_await s->wait(detail::ChannelState<T>::kSend, ready, declined);
  }
}

template <class T>
bool Sender<T>::is_closed() const {
  std::lock_guard g(s_->mu);
  return !s_->receiver_alive;
}

// The old channel is closed before the new one is adopted, so senders blocked on it are released
// with a closed status instead of being left waiting.
template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

template <class T>
awaitable<std::optional<T>> Receiver<T>::recv() {
  auto s = s_;
  // Also true once the senders are gone, since waiting on would then have no end. As in `send`,
  // the recheck under `mu` catches an item pushed before this receiver is queued.
  auto ready = [&] { return !s->items.empty() || s->senders == 0; };
  // Passes an unclaimed item's wake-up to the next receiver. The end of the channel needs no such
  // relay, because the last sender wakes the whole queue.
  auto declined = [&] {
    if (!s->items.empty()) s->wake_one(detail::ChannelState<T>::kRecv);
  };
  for (;;) {
    {
      std::lock_guard g(s->mu);
      // Items are tested before `senders`, so whatever was queued before the last sender went away
      // is still delivered; nullopt comes after the queue has been drained.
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

// Returns nullopt both for a channel that is empty for now and for one whose senders are gone; the
// caller can't tell the two apart here.
template <class T>
std::optional<T> Receiver<T>::try_recv() {
  std::lock_guard g(s_->mu);
  if (s_->items.empty()) return std::nullopt;
  std::optional<T> v(std::move(s_->items.front()));
  s_->items.pop_front();
  s_->wake_one(detail::ChannelState<T>::kSend);
  return v;
}

template <class T>
size_t Receiver<T>::size() const {
  std::lock_guard g(s_->mu);
  return s_->items.size();
}

// Later sends fail, blocked ones wake up and see the closed channel, and undelivered items are
// thrown away. A second call finds `s_` null and does nothing.
template <class T>
void Receiver<T>::close() {
  if (!s_) return;
  // Declared outside the locked block so the items are destroyed after `mu` is released. Their
  // destructors are arbitrary code, and one that held a `Sender` of this same channel would lock
  // `mu` again.
  std::deque<T> dropped;
  {
    std::lock_guard g(s_->mu);
    s_->receiver_alive = false;
    dropped.swap(s_->items);
    s_->wake_all(detail::ChannelState<T>::kSend);
  }
  s_.reset();
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  // A capacity of 0 is raised to 1. With 0, the test `size() >= capacity` would hold even for an
  // empty queue and no item could ever be sent.
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<size_t>::max());
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// One-shot channel.

namespace detail {
template <class T>
struct OneshotState : WaitQueues {
  OneshotState() : WaitQueues(1) {}
  std::optional<T> value;
  // Cleared both by a send and by a drop without one. What tells them apart is `value`, so readers
  // must look at `value` first.
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
OneshotSender<T>& OneshotSender<T>::operator=(OneshotSender&& o) noexcept {
  if (this != &o) {
    drop();
    s_ = std::move(o.s_);
  }
  return *this;
}

// Takes the state out of this object, so a second call returns the closed status. If the receiver
// is already gone, the value is discarded and the same status comes back.
template <class T>
Status OneshotSender<T>::send(T v) {
  if (!s_) return channel_closed();
  // Declared before the guard, and so destroyed after it: the mutex is unlocked before what may be
  // the last reference to it goes away.
  auto s = std::move(s_);
  std::lock_guard g(s->mu);
  s->sender_alive = false;
  // Waking ahead of storing the value is harmless, because `recv` must take `mu` to look, and it
  // is held here until the value is in place.
  s->wake_all(0);
  if (!s->receiver_alive) return channel_closed();
  s->value.emplace(std::move(v));
  return {};
}

template <class T>
bool OneshotSender<T>::receiver_gone() const {
  if (!s_) return true;
  std::lock_guard g(s_->mu);
  return !s_->receiver_alive;
}

// Ends the channel without a value: a pending `recv` wakes, finds neither value nor live sender,
// and returns nullopt.
template <class T>
void OneshotSender<T>::drop() {
  if (!s_) return;
  std::lock_guard g(s_->mu);
  s_->sender_alive = false;
  s_->wake_all(0);
}

template <class T>
OneshotReceiver<T>& OneshotReceiver<T>::operator=(OneshotReceiver&& o) noexcept {
  if (this != &o) {
    drop();
    s_ = std::move(o.s_);
  }
  return *this;
}

template <class T>
awaitable<std::optional<T>> OneshotReceiver<T>::recv() {
  auto s = s_;
  auto ready = [&] { return s->value.has_value() || !s->sender_alive; };
  for (;;) {
    {
      std::lock_guard g(s->mu);
      if (s->value) {
        std::optional<T> v = std::move(s->value);
        // Moving from an optional leaves it engaged, so it is emptied by hand. A second `recv`
        // then finds no value and a finished sender, and returns nullopt instead of a moved-from
        // object.
        s->value.reset();
        co_return v;
      }
      if (!s->sender_alive) co_return std::nullopt;
    }
    co_await s->wait(0, ready, detail::no_decline);
  }
}

// Makes a later `send` report a closed channel. A value that was sent but not read is swapped out
// under the lock and destroyed after it, so its destructor doesn't run with `mu` held.
template <class T>
void OneshotReceiver<T>::drop() {
  if (!s_) return;
  std::optional<T> dropped;
  {
    std::lock_guard g(s_->mu);
    s_->receiver_alive = false;
    dropped.swap(s_->value);
  }
  s_.reset();
}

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
  // Goes up by one with each `send`. A receiver compares it with its own `seen_`, so several sends
  // between two looks show up as one change, and the intermediate values are skipped.
  uint64_t version = 0;
  size_t senders = 1;
};
}  // namespace detail

template <class T>
WatchSender<T>::WatchSender(const WatchSender& o) : s_(o.s_) {
  std::lock_guard g(s_->mu);
  ++s_->senders;
}

template <class T>
WatchSender<T>::~WatchSender() {
  if (!s_) return;
  std::lock_guard g(s_->mu);
  if (--s_->senders == 0) s_->wake_all(0);
}

template <class T>
void WatchSender<T>::send(T v) {
  // The old value is destroyed after the lock is released (it ends up in `v`).
  std::lock_guard g(s_->mu);
  std::swap(s_->value, v);
  ++s_->version;
  // Waiting receivers all need the news, unlike a channel item that goes to one of them, so the
  // whole queue is woken.
  s_->wake_all(0);
}

template <class T>
T WatchSender<T>::borrow() const {
  std::lock_guard g(s_->mu);
  return s_->value;
}

// The receiver starts at the current version, so the present value doesn't count as a change.
// Subscribing at version 5 makes `changed` wait for version 6.
template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard g(s_->mu);
  return WatchReceiver<T>(s_, s_->version);
}

// Returns a copy and leaves `seen_` alone, so a pending change is still reported by `changed`.
template <class T>
T WatchReceiver<T>::borrow() const {
  std::lock_guard g(s_->mu);
  return s_->value;
}

// Version and value are read under one lock. If a send could slip between the two, the receiver
// might mark as seen a value it never returned.
template <class T>
T WatchReceiver<T>::borrow_and_update() {
  std::lock_guard g(s_->mu);
  seen_ = s_->version;
  return s_->value;
}

template <class T>
void WatchReceiver<T>::mark_changed() {
  std::lock_guard g(s_->mu);
  // The test in `changed` is for inequality, so one less than the current version is enough. At
  // version 0 the unsigned subtraction wraps to the largest value, which still differs from 0.
  seen_ = s_->version - 1;
}

// The version is tested before the sender count, so a value sent just before the last sender went
// away is still reported once; the call after that returns false. `s` keeps the state alive, but
// `seen_` belongs to this receiver, which must outlive the wait.
template <class T>
awaitable<bool> WatchReceiver<T>::changed() {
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

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  // The receiver's 0 matches the initial `version`, so `changed` doesn't report the initial value.
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

template <class T>
awaitable<bool> next_change(const WatchReceiver<T>& rx) {
  // Waiting on a copy leaves the caller's `seen_` untouched. The copy inherits it, so a change the
  // caller hasn't yet seen ends the wait at once. `rx` must be alive until this line has run.
  WatchReceiver<T> copy = rx;
  co_return co_await copy.changed();
}

// ---------------------------------------------------------------------------------------------
// Tasks.

namespace detail {
struct TaskControl;  // Defined in async_util.cc: the cancellation signal and strand.

// The part of a task's state that doesn't depend on its result type, which lets `start_task` work
// on tasks of every type. Queue 0 is its single wait queue.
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
  // Void tasks store a unit here, so an engaged optional means a result for them too. `join`
  // empties it, which is how a second join is recognized.
  std::optional<ValueOrUnit<T>> value;  // Set by the task before it ends; read after.
};

void start_task(const Executor& ex, bool own_strand, std::shared_ptr<TaskCore> core,
                awaitable<void> body);

// The body of a task: `f` (with what it captured) lives in the body's frame, and what it yields
// is kept in the task's state.
template <class T, class F>
awaitable<void> task_body(TaskState<T>* st, F f) {
  // A coroutine lambda reads its captures through the closure object, so `f` must stay in this
  // frame until `co_await f()` is over. If it throws, `value` stays empty and the exception leaves
  // this body.
  if constexpr (std::is_void_v<T>) {
    co_await f();
    st->value.emplace();
  } else {
    T v = co_await f();
    st->value.emplace(std::move(v));
  }
}
}  // namespace detail

template <class T>
awaitable<Result<T>> JoinHandle<T>::join() {
  auto st = st_;
  co_await st->wait_end();
  std::lock_guard g(st->mu);
  // Both failure outcomes are tested before the value. A task that ended without a result would
  // otherwise be reported as already joined.
  if (st->end == detail::TaskCore::End::Cancelled) co_return Error("task was cancelled");
  if (st->end == detail::TaskCore::End::Faulted) co_return Error(st->fault);
  if (!st->value) co_return Error("task already joined");
  if constexpr (std::is_void_v<T>) {
    st->value.reset();
    co_return Status();
  } else {
    Result<T> r(std::move(*st->value));
    // The optional is still engaged after the move, so it is cleared under the lock. Of two joins
    // on the same task, one gets the result and the other the "already joined" error.
    st->value.reset();
    co_return r;
  }
}

template <class T>
void JoinHandle<T>::abort() {
  st_->abort();
}

template <class T>
bool JoinHandle<T>::is_finished() const {
  return st_->finished();
}

template <class F>
JoinHandle<task_value_t<F>> spawn(const Executor& ex, F f) {
  using T = task_value_t<F>;
  auto st = std::make_shared<detail::TaskState<T>>();
  // The body gets a plain pointer while `start_task` gets the owning one, which avoids a state
  // that owns a body that owns the state. `true` requests a strand for this task; `spawn_on`
  // passes `false`.
  detail::start_task(ex, true, st, detail::task_body<T>(st.get(), std::move(f)));
  return JoinHandle<T>(st);
}

template <class F>
JoinHandle<task_value_t<F>> spawn_on(const Executor& ex, F f) {
  using T = task_value_t<F>;
  auto st = std::make_shared<detail::TaskState<T>>();
  detail::start_task(ex, false, st, detail::task_body<T>(st.get(), std::move(f)));
  return JoinHandle<T>(st);
}

namespace detail {
// Runs `job` on the blocking pool of the current runtime (or a process-wide pool when there is
// none), after the jobs queued on `lane` when one is given, and resumes the caller on its
// executor once the job has returned. Never abandons the job: a cancellation is seen at the
// caller's next suspension. Throws boost::system::system_error, with the job not run, when no
// thread can be found for it.
awaitable<void> run_blocking(FunctionRef<void()> job, const std::shared_ptr<LaneState>& lane);

template <class F>
awaitable<std::invoke_result_t<F&>> blocking(F f, std::shared_ptr<LaneState> lane) {
  using R = std::invoke_result_t<F&>;
  std::optional<ValueOrUnit<R>> out;
  std::exception_ptr err;
  // `job` refers to `f`, `out` and `err` in this frame while another thread runs it. That holds
  // because `run_blocking` doesn't resume the caller, even when cancelled, until the job has
  // returned.
  auto job = [&] {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        out.emplace();
      } else {
        out.emplace(f());
      }
    } catch (...) {
      // The exception is carried back by hand and rethrown below on the caller's side, so it
      // doesn't escape into the thread that runs the job.
      err = std::current_exception();
    }
  };
  co_await run_blocking(job, lane);
  if (err) std::rethrow_exception(err);
  // `*out` is filled by now: a job that threw has been rethrown above, and a job that never ran
  // made `run_blocking` throw.
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}
}  // namespace detail

template <class F>
awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
  return detail::blocking(std::move(f), nullptr);
}

// The frame of `blocking` takes its own reference to the lane state, so queued work doesn't depend
// on this object staying alive.
template <class F>
awaitable<std::invoke_result_t<F&>> BlockingLane::run(F f) {
  return detail::blocking(std::move(f), st_);
}

template <class F, class G>
awaitable<std::invoke_result_t<F&>> spawn_blocking_result(F f, G on_fault) {
  using R = std::invoke_result_t<F&>;
  // Both `f` and `on_fault` run on the blocking thread, and `on_fault` turns an exception into an
  // ordinary `R`. Failing to get a thread at all happens outside this lambda, so that error still
  // reaches the caller as an exception.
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
  // Refers to `f` and `out` on this stack frame, so `block_on_erased` must not return before the
  // body has ended. `out` is then read on the calling thread.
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
// A race of `n` (at most 3) branches, each given with `race_set_branch` before `run_race`.
std::shared_ptr<Race> make_race(size_t n);
void race_set_branch(Race& r, size_t i, awaitable<void> branch);
// Called by branch `i` in the step its operation ended. True for the first branch (the winner),
// which cancels the others. `e` is the exception the operation ended with, if any.
bool race_claim(Race& r, size_t i, std::exception_ptr e);
awaitable<void> run_race(std::shared_ptr<Race> race);
size_t race_winner(const Race& r);
std::exception_ptr race_error(const Race& r);

// Branch `i` of `race` (which outlives it): runs `op` and claims the race when it ends.
template <class T>
awaitable<void> race_branch(Race* race, size_t i, awaitable<T> op,
                            std::optional<ValueOrUnit<T>>* out) {
  std::exception_ptr e;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      // The result is stored by the winner alone. A loser's value is dropped, which lets
      // `first_to_end` read the one slot that `race_winner` names.
      if (race_claim(*race, i, nullptr)) out->emplace();
    } else {
      T v = co_await std::move(op);
      if (race_claim(*race, i, nullptr)) out->emplace(std::move(v));
    }
  } catch (...) {
    e = std::current_exception();
  }
  // An exception can win too, and `first_to_end` then rethrows it. For a branch that lost, such as
  // one ended by the winner's cancellation, the claim returns false and the exception is
  // discarded.
  if (e) race_claim(*race, i, e);
}
}  // namespace detail

template <class A, class B>
awaitable<std::variant<ValueOrUnit<A>, ValueOrUnit<B>>> first_to_end(awaitable<A> a,
                                                                     awaitable<B> b) {
  using V = std::variant<ValueOrUnit<A>, ValueOrUnit<B>>;
  // The branches write to these slots through pointers, so they must live in this frame until
  // `run_race` is over.
  std::optional<ValueOrUnit<A>> ra;
  std::optional<ValueOrUnit<B>> rb;
  auto race = detail::make_race(2);
  detail::race_set_branch(*race, 0, detail::race_branch(race.get(), 0, std::move(a), &ra));
  detail::race_set_branch(*race, 1, detail::race_branch(race.get(), 1, std::move(b), &rb));
  co_await detail::run_race(race);
  // Must come before the slots are read: a winner that ended with an exception left its slot
  // empty.
  if (auto e = detail::race_error(*race)) std::rethrow_exception(e);
  // Built by index, not by type, because both alternatives can be the same type. Racing two void
  // operations gives two unit alternatives, and just the index tells which one ended first.
  if (detail::race_winner(*race) == 0) co_return V(std::in_place_index<0>, std::move(*ra));
  co_return V(std::in_place_index<1>, std::move(*rb));
}

template <class A, class B, class C>
awaitable<std::variant<ValueOrUnit<A>, ValueOrUnit<B>, ValueOrUnit<C>>> first_to_end(
    awaitable<A> a, awaitable<B> b, awaitable<C> c) {
  using V = std::variant<ValueOrUnit<A>, ValueOrUnit<B>, ValueOrUnit<C>>;
  std::optional<ValueOrUnit<A>> ra;
  std::optional<ValueOrUnit<B>> rb;
  std::optional<ValueOrUnit<C>> rc;
  auto race = detail::make_race(3);
  detail::race_set_branch(*race, 0, detail::race_branch(race.get(), 0, std::move(a), &ra));
  detail::race_set_branch(*race, 1, detail::race_branch(race.get(), 1, std::move(b), &rb));
  detail::race_set_branch(*race, 2, detail::race_branch(race.get(), 2, std::move(c), &rc));
  co_await detail::run_race(race);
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

}  // namespace detail

template <class T>
awaitable<typename detail::TimeoutResult<T>::type> with_timeout(Clock& clock, Duration d,
                                                               awaitable<T> op) {
  // The deadline counts from when this coroutine starts to run, not from when `with_timeout` was
  // called.
  auto timer = detail::timeout_timer(clock, clock.now() + d);
  auto r = co_await first_to_end(std::move(op), std::move(timer));
  // Index 1 is the timer, since `op` was passed first. An exception from `op` never gets this far;
  // `first_to_end` has already rethrown it.
  if (r.index() == 1) co_return Error(detail::timeout_text(d), ErrorKind::TimedOut);
  if constexpr (std::is_void_v<T>) {
    co_return Status();
  } else {
    co_return std::move(std::get<0>(r));
  }
}

// ---------------------------------------------------------------------------------------------
// Retries.

template <class F>
auto retry_with_backoff(Clock& clock, std::string description, F attempt, Notify* early_wake)
    -> awaitable<typename task_value_t<F>::value_type> {
  using T = typename task_value_t<F>::value_type;
  // One `Backoff` serves the whole call, so its state carries over from one failed attempt to the
  // next.
  Backoff backoff(clock, std::chrono::milliseconds(100), 4, std::chrono::seconds(300));
  for (;;) {
    // `attempt` is called anew each round, so it must be repeatable. A returned error leads to
    // another round; an exception, including a cancellation, leaves the loop and reaches the
    // caller.
    auto r = co_await attempt();
    if (r.ok()) {
      if constexpr (std::is_void_v<T>) {
        co_return;
      } else {
        co_return std::move(r).value();
      }
    }
    DOVRANEL_ERROR(kTarget, "{}: {}, retrying in {}s", description, r.error().text(),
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
  // Places for one key form a chain in which each waits on the signal of the one before it. The
  // map remembers just the tail, which is all a newcomer needs in order to join.
  std::unordered_map<K, std::shared_ptr<Semaphore>, Hash> map;  // key -> newest place's signal
};
}  // namespace detail

template <class K, class Hash>
LockSetGuard<K, Hash>& LockSetGuard<K, Hash>::operator=(LockSetGuard&& o) noexcept {
  if (this != &o) {
    release();
    set_ = std::move(o.set_);
    own_ = std::move(o.own_);
    key_ = std::move(o.key_);
  }
  return *this;
}

template <class K, class Hash>
void LockSetGuard<K, Hash>::release() {
  if (!set_) return;
  // Emptying `set_` makes later calls return at once, so the successor is signalled once. The
  // local copy also keeps the mutex alive while it is locked.
  auto set = std::move(set_);
  {
    std::lock_guard g(set->mu);
    auto it = set->map.find(*key_);
    // The entry is removed if this guard is still the tail of the chain. If a later place has
    // replaced it, the entry must stay, or the next `reserve_place` would find no predecessor and
    // enter alongside the waiting places.
    if (it != set->map.end() && it->second == own_) set->map.erase(it);
  }
  own_->add_permits(1);
}

// Giving up a place must not break the chain. If A holds the lock, B gives up and C waits on B,
// signalling C at once would let it in beside A. So B's turn is waited out first and then released
// through a guard.
template <class K, class Hash>
LockSetPlace<K, Hash>::~LockSetPlace() {
  if (!set_) return;
  std::shared_ptr<LockSetGuard<K, Hash>> guard(
      new LockSetGuard<K, Hash>(std::move(set_), std::move(own_), std::move(*key_)));
  auto release = [guard]() { guard->release(); };
  detail::give_up_turn(std::move(previous_), std::move(release));
}

// `place` is a parameter and lives in this frame. If the wait is cancelled, its destructor runs
// and still passes the turn to whoever queued behind it.
template <class K, class Hash>
awaitable<LockSetGuard<K, Hash>> LockSetPlace<K, Hash>::lock(LockSetPlace place) {
  if (place.previous_) {
    // Take a permit of the predecessor's signal and give it straight back.
    SemaphorePermit p = co_await place.previous_->acquire(1);
  }
  place.previous_.reset();
  // Taking `set_` out of the place disarms its destructor; from here on the guard is responsible
  // for signalling the successor.
  LockSetGuard<K, Hash> g(std::move(place.set_), std::move(place.own_), std::move(*place.key_));
  co_return g;
}

template <class K, class Hash>
LockSet<K, Hash>::LockSet() : s_(std::make_shared<State>()) {}

template <class K, class Hash>
LockSetPlace<K, Hash> LockSet<K, Hash>::reserve_place(K key) {
  // Starts with no permits, so a successor blocks on it until `LockSetGuard::release` adds one.
  auto own = std::make_shared<Semaphore>(0);
  std::shared_ptr<Semaphore> previous;
  {
    std::lock_guard g(s_->mu);
    // An absent key yields a null slot, and a null `previous` means the lock is free. Swapping
    // under `mu` fixes the order at reservation, not when `lock` is awaited. Three calls for a new
    // key get null, the first's signal and the second's signal, and the map keeps the third's.
    auto& slot = s_->map[key];
    previous = std::exchange(slot, own);
  }
  return LockSetPlace<K, Hash>(std::move(previous), s_, std::move(own), std::move(key));
}

template <class K, class Hash>
bool LockSet<K, Hash>::has_entry(const K& key) const {
  std::lock_guard g(s_->mu);
  return s_->map.count(key) != 0;
}

// ---------------------------------------------------------------------------------------------
// Weak maps.

template <class K, class V, class Hash>
struct Warc<K, V, Hash>::State {
  std::mutex mu;
  std::unordered_map<K, std::weak_ptr<V>, Hash> map;
};

template <class K, class V, class Hash>
Warc<K, V, Hash>::~Warc() {
  if (!value_) return;
  std::lock_guard g(map_->mu);
  // The count is reliable here because `get` and `get_default` turn the weak pointer into a strong
  // one under the same mutex, so no lookup can revive the value between this test and the erase.
  if (value_.use_count() == 1) {
    auto it = map_->map.find(key_);
    // Neither pointer ordering before the other means both share one owner. If `insert` has since
    // put a different value under this key, that entry belongs to other handles and must stay.
    if (it != map_->map.end() && !it->second.owner_before(value_) &&
        !value_.owner_before(it->second))
      map_->map.erase(it);
  }
  // The reference is dropped with the lock still held. If two last handles could drop theirs after
  // unlocking, each might see a count of 2 and neither would erase the entry. It also means the
  // destructor of `V` runs under this mutex and must not use the same map.
  value_.reset();
}

template <class K, class V, class Hash>
WeakMap<K, V, Hash>::WeakMap() : s_(std::make_shared<State>()) {}

template <class K, class V, class Hash>
typename WeakMap<K, V, Hash>::Handle WeakMap<K, V, Hash>::insert(K key, V value) {
  auto v = std::make_shared<V>(std::move(value));
  std::lock_guard g(s_->mu);
  // Replaces what was stored under the key. Existing handles keep their old value alive, but
  // lookups find the new one.
  s_->map[key] = v;
  return Handle(s_, std::move(key), std::move(v));
}

template <class K, class V, class Hash>
std::optional<typename WeakMap<K, V, Hash>::Handle> WeakMap<K, V, Hash>::get(const K& key) const {
  std::lock_guard g(s_->mu);
  auto it = s_->map.find(key);
  if (it == s_->map.end()) return std::nullopt;
  auto v = it->second.lock();
  // An entry whose value has already expired is treated as absent.
  if (!v) return std::nullopt;
  return Handle(s_, key, std::move(v));
}

template <class K, class V, class Hash>
typename WeakMap<K, V, Hash>::Handle WeakMap<K, V, Hash>::get_default(const K& key) {
  std::lock_guard g(s_->mu);
  // Finding and creating happen under one lock, so two callers asking for the same missing key
  // share one value. An expired entry is refilled in the same way as a new one.
  auto& slot = s_->map[key];
  auto v = slot.lock();
  if (!v) {
    v = std::make_shared<V>();
    slot = v;
  }
  return Handle(s_, key, std::move(v));
}

template <class K, class V, class Hash>
size_t WeakMap<K, V, Hash>::size() const {
  std::lock_guard g(s_->mu);
  return s_->map.size();
}

// ---------------------------------------------------------------------------------------------
// Queues, supervisors.

template <class K, class V, class Hash>
void UniqueQueueImpl<K, V, Hash>::insert(K key, V value) {
  // `index_` holds the values and `order_` the sequence numbers. A key that is already waiting
  // gets the new value and moves to the back: inserting a, b, a with numbers 7, 8, 9 removes 7 and
  // leaves b, then a.
  uint64_t n = next_seq_++;
  auto it = index_.find(key);
  if (it != index_.end()) {
    order_.erase(it->second.seq);
    it->second = Waiting{n, std::move(value)};
  } else {
    it = index_.emplace(std::move(key), Waiting{n, std::move(value)}).first;
  }
  // Points at the key stored inside `index_`, whose nodes don't move on a rehash, so the pointer
  // stays valid until the entry is extracted.
  order_.emplace(n, &it->first);
}

template <class K, class V, class Hash>
std::optional<std::pair<K, V>> UniqueQueueImpl<K, V, Hash>::pop_front() {
  if (order_.empty()) return std::nullopt;
  auto it = order_.begin();
  // Extracting the node allows the key to be moved out, which a map entry's const key wouldn't.
  // The check that follows verifies that both structures agree on the sequence number.
  auto node = index_.extract(*it->second);
  if (node.empty() || node.mapped().seq != it->first) throw Fault("no seqnum entry");
  order_.erase(it);
  return std::make_pair(std::move(node.key()), std::move(node.mapped().value));
}

template <class K, class V, class Hash>
awaitable<void> UniqueQueue<K, V, Hash>::insert(std::vector<std::pair<K, V>> items) {
  auto g = co_await impl_.lock();
  for (auto& [k, v] : items) g->insert(std::move(k), std::move(v));
  notify_.notify_one();
}

template <class K, class V, class Hash>
awaitable<void> UniqueQueue<K, V, Hash>::insert_within(std::vector<std::pair<K, V>> items,
                                                       size_t limit) {
  // A limit of 0 would leave no room even in an empty queue, and the loop below would never
  // finish.
  limit = std::max<size_t>(limit, 1);
  size_t next = 0;
  while (next < items.size()) {
    {
      auto g = co_await impl_.lock();
      const size_t from = next;
      // `next` carries over between rounds. With five items, an empty queue and a limit of 3, the
      // first round inserts three and the rest wait for pops. The lock is released before that
      // wait so that `pop` can get in.
      for (; next < items.size() && g->size() < limit; ++next) {
        g->insert(std::move(items[next].first), std::move(items[next].second));
      }
      if (next != from) notify_.notify_one();
    }
    // Several may wait: the one woken by a pop that finds no room waits for the next one.
    if (next < items.size()) co_await room_.notified();
  }
}

template <class K, class V, class Hash>
awaitable<std::pair<K, V>> UniqueQueue<K, V, Hash>::pop() {
  for (;;) {
    {
      auto g = co_await impl_.lock();
      auto item = g->pop_front();
      if (item) {
        room_.notify_one();
        co_return std::move(*item);
      }
    }
    // The lock is no longer held here, so inserters can proceed. Another popper may take the item
    // first, which is why the loop looks again after waking.
    co_await notify_.notified();
  }
}

template <class K, class V, class Hash>
awaitable<size_t> UniqueQueue<K, V, Hash>::size() {
  auto g = co_await impl_.lock();
  co_return g->size();
}

template <class F>
awaitable<void> RunMostRecent::run(F job) {
  // The ticket equals the counter's value right after the increment, so it matches for as long as
  // no later call has come in.
  uint64_t ticket = counter_->fetch_add(1) + 1;
  auto g = co_await last_done_.lock();
  auto pair = oneshot<Unit>();
  // Links the runners into a chain: this one takes the completion signal of the one before and
  // leaves its own for the next.
  OneshotReceiver<Unit> previous = std::exchange(*g, std::move(pair.second));
  Executor ex = co_await current_executor();
  auto runner = [previous = std::move(previous), done = std::move(pair.first),
                 counter = counter_, ticket, job = std::move(job)]() mutable -> awaitable<void> {
    // The result is ignored, because a predecessor that ended without sending is over just the
    // same.
    co_await previous.recv();
    // Jobs overtaken while waiting are skipped. If tickets 5, 6 and 7 are drawn while job 5 runs,
    // runner 6 sees 7 and does nothing, then runner 7 runs its job. A job that has already started
    // is not interrupted.
    if (counter->load() == ticket) co_await job();
    (void)done.send(Unit{});
  };
  // Ends once the job before it has ended and its own job (if not overtaken) has run.
  spawn(ex, std::move(runner)).detach();
}

template <class Actor>
struct Overlord<Actor>::State {
  // Starts with nullopt, meaning no actor is set. The initial receiver is discarded, since `retry`
  // subscribes for itself.
  State() : tx(watch<std::optional<Actor>>(std::nullopt).first) {}
  WatchSender<std::optional<Actor>> tx;
};

template <class Actor>
Overlord<Actor>::Overlord() : s_(std::make_shared<State>()) {}

template <class Actor>
void Overlord<Actor>::set_actor(Actor actor) {
  s_->tx.send(std::optional<Actor>(std::move(actor)));
}

template <class Actor>
std::optional<Actor> Overlord<Actor>::current() const {
  return s_->tx.borrow();
}

template <class Actor>
template <class F>
auto Overlord<Actor>::retry(std::string name, F op)
    -> awaitable<typename task_value_t<F, Actor>::value_type> {
  // Holding the state also keeps its `WatchSender` alive, so `rx` doesn't see the channel end if
  // the `Overlord` is destroyed during the retry.
  auto s = s_;
  WatchReceiver<std::optional<Actor>> rx = s->tx.subscribe();
  // A fresh subscription treats the current value as seen. Marking it changed lets `next_actor`
  // pick up an actor that is already set rather than wait for a replacement.
  rx.mark_changed();
  Actor actor = co_await next_actor(rx);
  for (;;) {
    // The operation races against the arrival of a new actor. If the actor arrives first, the
    // running `op` is cancelled and started again with it.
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
    DOVRANEL_ERROR(kTarget, "Error with {}: {}", name, res.error().text());
    // After an error the same actor isn't tried again; the next attempt waits until another one is
    // set.
    actor = co_await next_actor(rx);
  }
}

template <class Actor>
awaitable<Actor> Overlord<Actor>::next_actor(WatchReceiver<std::optional<Actor>>& rx) {
  for (;;) {
    co_await rx.changed();
    std::optional<Actor> a = rx.borrow_and_update();
    // A change to nullopt is skipped and the wait goes on. Since `borrow_and_update` reads the
    // latest value, actors replaced in the meantime are skipped too.
    if (a) co_return std::move(*a);
  }
}

template <class F>
void TaskGroup::spawn(const Executor& ex, F work) {
  auto pair = oneshot<Unit>();
  add(std::move(pair.first));
  // `running` is created here, before the task is scheduled, and lives as long as the closure, so
  // it covers the time before the body first runs.
  auto body = [cancel = std::move(pair.second), work = std::move(work),
               running = Running(s_)]() mutable -> awaitable<void> {
    // Whichever ends first cancels the other, so a signal or a dropped sender on the group's side
    // stops `work`. Its result is discarded.
    co_await first_to_end(cancel.recv(), work());
  };
  // The group owns it: `close` ends it, `wait` waits for it.
  spawn_on(ex, std::move(body)).detach();
}

template <class F>
JoinHandle<task_value_t<F>> TaskGroup::spawn_joinable(const Executor& ex, F work) {
  using T = task_value_t<F>;
  auto pair = oneshot<Unit>();
  add(std::move(pair.first));
  auto body = [cancel = std::move(pair.second), work = std::move(work),
               running = Running(s_)]() mutable -> awaitable<T> {
    auto ended = co_await first_to_end(cancel.recv(), work());
    // When the cancel signal wins there is no `T` to return, so the body has to leave by an
    // exception.
    if (ended.index() == 0) detail::throw_cancelled();
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return std::move(std::get<1>(ended));
    }
  };
  return spawn_on(ex, std::move(body));
}

}  // namespace dovranel::async_util
