#include "engine/syncfs.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "storage/persist.h"

namespace dovranel::syncfs {

EngineStop::EngineStop() : tx_(async_util::watch<bool>(false).first) {}

void EngineStop::request() {
  if (!tx_.borrow()) tx_.send(true);
}

bool EngineStop::requested() const { return tx_.borrow(); }

awaitable<void> EngineStop::wait() const {
  async_util::WatchReceiver<bool> rx = tx_.subscribe();
  for (;;) {
    if (rx.borrow_and_update()) co_return;
    bool more = co_await rx.changed();
    if (!more) {
      async_util::Notify never;
      co_await never.notified();
    }
  }
}

namespace {

// The changelist a run took last, shared with its changelist loop.
struct LastTaken {
  std::mutex mu;
  Carried last;  // Guarded by mu.
  // While the run's first changelist is applied: the changelists the loop took meanwhile,
  // oldest first. Guarded by mu.
  std::optional<std::vector<prot::ChangelistAndRange>> meanwhile;
};

// `first` followed by `later` as one changelist: each path from its first `before` to its last
// `after`, over the whole range.
std::shared_ptr<const prot::ChangelistAndRange> merged(
    prot::ChangelistAndRange first, const std::vector<prot::ChangelistAndRange>& later) {
  for (const prot::ChangelistAndRange& c : later) {
    for (const auto& [path_id, entry] : c.changelist.entries) {
      auto [it, fresh] = first.changelist.entries.try_emplace(path_id, entry);
      if (!fresh) it->second.after = entry.after;
    }
    first.end = c.end;
  }
  return std::make_shared<const prot::ChangelistAndRange>(std::move(first));
}

// The first changelist of a run from the channel: nothing when the stop came first, an empty
// optional inside when the channel has ended.
awaitable<std::optional<std::optional<prot::ChangelistAndRange>>> receive_first(
    const ChangelistReceiver& changelists, const EngineStop& stop) {
  using Out = std::optional<std::optional<prot::ChangelistAndRange>>;
  auto locked = co_await async_util::first_to_end(changelists->lock(), stop.wait());
  if (locked.index() == 1) co_return Out();
  auto& receiver = std::get<0>(locked);
  auto next = co_await async_util::first_to_end(receiver->recv(), stop.wait());
  if (next.index() == 1) co_return Out();
  co_return Out(std::move(std::get<0>(next)));
}

// The run's first changelist's result `sent`: nothing when it was not applied (its task was
// cancelled, as the root stops).
Status first_status(std::optional<Status> sent) {
  return sent ? std::move(*sent) : make_error("the first changelist was not applied");
}

// Records what became of the run's first changelist: applied (`done` is success), and the loop's
// changelists since are the last taken; or not, and the next run takes it with them. Not
// applied: only once the loop has ended, so that it takes no more.
void first_outcome(LastTaken& last, const Carried& first, const Status& done) {
  std::lock_guard g(last.mu);
  if (done.ok()) {
    last.last = last.meanwhile->empty() ? Carried{first.changelist, true}
                                        : Carried{std::make_shared<const prot::ChangelistAndRange>(
                                                      std::move(last.meanwhile->back())),
                                                  true};
  } else {
    last.last = Carried{merged(*first.changelist, *last.meanwhile), false};
  }
  last.meanwhile.reset();
}

Status task_status(Result<Status> ended) {
  if (!ended.ok()) return ended.error();
  return std::move(*ended);
}

// The parts of one run and their one owner: the background (`EngineRun`: the queue worker, the
// rescan loop and the walks), the changelist loop and the watch intake, each started once.
// `end` is where they all end.
class RunParts {
 public:
  explicit RunParts(std::shared_ptr<FsSync> engine) : engine_(engine), background_(engine) {}
  // Left without `end` (a fault escaped the run): cancels the intake and the changelist loop if
  // they were started and have not ended, and then the background stops with its own
  // destructor, in the order of `end`, so that no part runs on without its owner. Nothing is
  // waited for. After `end` there is nothing left to cancel.
  ~RunParts() {
    if (intake_) intake_->abort();
    if (loop_) loop_->abort();
  }
  RunParts(const RunParts&) = delete;
  RunParts& operator=(const RunParts&) = delete;

  void start_loop(ChangelistReceiver changelists,
                  std::function<void(const prot::ChangelistAndRange&)> taken) {
    auto loop_body = [engine = engine_, rx = std::move(changelists),
                      taken = std::move(taken)]() -> awaitable<void> {
      co_await changelist_loop(engine, rx, taken);
    };
    loop_.emplace(async_util::spawn(engine_->executor, std::move(loop_body)));
  }
  void start_intake() {
    auto intake_body = [engine = engine_]() -> awaitable<Status> {
      Status s = co_await run_watch_intake(engine);
      co_return s;
    };
    intake_.emplace(async_util::spawn(engine_->executor, std::move(intake_body)));
  }
  // Preconditions: the part was started.
  async_util::JoinHandle<void>& loop() { return *loop_; }
  async_util::JoinHandle<Status>& intake() { return *intake_; }

  // Cancels the intake and the changelist loop where they stand and waits for them, then stops
  // the background and waits for it. Parts that have ended already stay as they ended.
  awaitable<void> end() {
    if (intake_) intake_->abort();
    if (loop_) loop_->abort();
    if (intake_) (void)co_await intake_->join();
    if (loop_) (void)co_await loop_->join();
    background_.stop();
    co_await background_.wait_stopped();
  }

 private:
  std::shared_ptr<FsSync> engine_;
  EngineRun background_;
  std::optional<async_util::JoinHandle<void>> loop_;
  std::optional<async_util::JoinHandle<Status>> intake_;
};

// The run's first changelist, and while it is applied, its result still to come.
struct FirstList {
  Carried carried;
  std::optional<async_util::OneshotReceiver<Status>> result;
  std::shared_ptr<ListProgress> progress;
  // Started, its result not come yet: the run's end records what it counts as.
  bool pending = false;
};

// What ended a run: its result, and what its first changelist counts as when its result had not
// come by then (not applied, unless it had failed).
struct RunEnd {
  Status result;
  Status first = first_status(std::nullopt);
};

// Drives the run's parts until the run is to end, and says why; ends none of them (the caller
// does, in one place).
awaitable<RunEnd> drive_run(std::shared_ptr<FsSync> engine, RunParts& parts, FsSyncArgs& args,
                            FirstList& first, std::shared_ptr<LastTaken> last,
                            const EngineStop& stop) {
  // The local events sent before this run, which the journal probe of its first changelist
  // still sees. Those its first changelist sends (a conflict copy it made) stay journaled.
  std::map<persist::JournalKey, uint32_t> earlier;
  if (engine->persist) earlier = engine->persist->snapshot().journal;
  // Before the first changelist decides their paths; counted in the journal again after the
  // look above, so that they stay journaled until they are acknowledged.
  co_await send_again_unacknowledged(engine);
  // The first changelist's entries start before the loop's, so they come first on every path.
  if (!first.carried.started) {
    auto ahead =
        co_await async_util::first_to_end(engine->root->lists_ahead.acquire(), stop.wait());
    if (ahead.index() == 1) co_return RunEnd{};
    auto [tx, rx] = async_util::oneshot<Status>();
    first.result.emplace(std::move(rx));
    {
      std::lock_guard g(last->mu);
      last->meanwhile.emplace();
    }
    first.progress = start_list(engine, *first.carried.changelist, std::move(std::get<0>(ahead)),
                                std::move(tx));
    first.pending = true;
  }
  auto taken = [last](const prot::ChangelistAndRange& c) {
    std::lock_guard g(last->mu);
    if (last->meanwhile) {
      last->meanwhile->push_back(c);
    } else {
      last->last = Carried{std::make_shared<const prot::ChangelistAndRange>(c), true};
    }
  };
  parts.start_loop(args.changelists, std::move(taken));

  // The watch begins once every entry of the first changelist has settled, or waits only for
  // other entries or later changelists (a directory removal waiting for the removals below it,
  // which the loop applies meanwhile): what this machine changed does not wait for those. The
  // first changelist's result then comes while the watch runs; until it has come, its failure
  // still fails the run and the loop's changelists are still kept with it.
  if (first.pending) {
    auto calm = co_await async_util::first_to_end(first.progress->wait_calm(), stop.wait());
    if (calm.index() == 1) co_return RunEnd{};
    if (!std::get<0>(calm)) {
      auto applied = co_await async_util::first_to_end(first.result->recv(), stop.wait());
      if (applied.index() == 1) co_return RunEnd{};
      Status done = first_status(std::move(std::get<0>(applied)));
      if (!done.ok()) co_return RunEnd{done, done};
      first_outcome(*last, first.carried, done);
      first.pending = false;
    }
  }
  if (!engine->persist ||
      !engine->persist->sender().try_send(persist::forget_journal(std::move(earlier))).ok()) {
    co_return RunEnd{make_error("could not wipe journal")};
  }

  parts.start_intake();
  // Until the intake has ended and the first changelist's result has come (or the run stops,
  // or that result is a failure).
  std::optional<Status> intake_status;
  while (first.pending || !intake_status) {
    std::optional<std::optional<Status>> sent;
    if (first.pending && !intake_status) {
      auto next = co_await async_util::first_to_end(first.result->recv(), parts.intake().join(),
                                                    stop.wait());
      if (next.index() == 2) co_return RunEnd{};
      if (next.index() == 0) sent = std::move(std::get<0>(next));
      if (next.index() == 1) intake_status = task_status(std::move(std::get<1>(next)));
    } else if (first.pending) {
      if (!intake_status->ok()) break;
      auto next = co_await async_util::first_to_end(first.result->recv(), stop.wait());
      if (next.index() == 1) co_return RunEnd{};
      sent = std::move(std::get<0>(next));
    } else {
      auto next = co_await async_util::first_to_end(parts.intake().join(), stop.wait());
      if (next.index() == 1) co_return RunEnd{};
      intake_status = task_status(std::move(std::get<0>(next)));
    }
    if (!sent) continue;
    Status done = first_status(std::move(*sent));
    if (!done.ok()) co_return RunEnd{done, done};
    first_outcome(*last, first.carried, done);
    first.pending = false;
  }
  if (!intake_status->ok()) co_return RunEnd{*intake_status};
  auto loop_end = co_await async_util::first_to_end(parts.loop().join(), stop.wait());
  if (loop_end.index() == 1) co_return RunEnd{};
  engine->rescans.stop();
  co_return RunEnd{};
}

}  // namespace

awaitable<Status> run_fs_sync(FsSyncArgs args, std::optional<Carried>& carried,
                              const EngineStop& stop) {
  Carried first;
  if (carried) {
    first = std::move(*carried);
    carried.reset();
  } else {
    std::optional<std::optional<prot::ChangelistAndRange>> got =
        co_await receive_first(args.changelists, stop);
    if (!got) co_return Status();
    if (!*got) co_return make_error("no changelist");
    first.changelist = std::make_shared<const prot::ChangelistAndRange>(std::move(**got));
  }
  async_util::Executor ex = co_await async_util::current_executor();
  auto engine = std::make_shared<FsSync>(args, first.changelist->changelist, ex);
  if (args.on_run) args.on_run(engine);
  auto last = std::make_shared<LastTaken>();
  last->last = first;

  FirstList first_list;
  first_list.carried = std::move(first);
  RunEnd ended;
  {
    RunParts parts(engine);
    ended = co_await drive_run(engine, parts, args, first_list, last, stop);
    // The one place where a run ends: its parts first, then what it leaves to the next run.
    co_await parts.end();
  }
  // Not applied (or failed) with its result still to come: only now that the loop has ended,
  // so that it takes no more.
  if (first_list.pending) first_outcome(*last, first_list.carried, ended.first);
  if (!ended.result.ok()) {
    std::lock_guard g(last->mu);
    carried = std::move(last->last);
  }
  co_return ended.result;
}

awaitable<void> start_fs_sync(FsSyncArgs args, std::shared_ptr<EngineStop> stop) {
  args.tasks = async_util::TaskGroup();
  std::optional<Carried> carried;
  while (!stop->requested()) {
    Status run = co_await run_fs_sync(args, carried, *stop);
    if (stop->requested()) break;
    if (run.ok()) continue;
    DOVRANEL_ERROR(kTarget, "Could not start FsSync: {}", run.error().text());
    (void)co_await async_util::first_to_end(args.clock->sleep_for(std::chrono::seconds(1)),
                                            stop->wait());
  }
  co_await args.tasks.close_and_wait();
  // The chunk pushes of its checks and the chunk loads of its writes end with it too.
  if (args.blob_sync) co_await args.blob_sync->stop();
}

}  // namespace dovranel::syncfs
