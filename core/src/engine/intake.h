// What feeds a root's queue of paths to check (entry `syncfs.h`, namespace `syncfs`): the intake
// of watcher events (`run_watch_intake`), walks of whole subtrees (`walk`), the delayed rescans
// (`rescan_loop`), and the background of one run (`EngineRun`: its queue worker and rescan loop).
//
// How it is used: the watcher (module `notify`) reports a path; `run_watch_intake` queues it
// (`enqueue_path`), which asks the rescan loop for a delayed walk of it and, unless the watcher
// reports what is below the path itself (`fs::WatchEvent::listed`: a directory it has just
// watched, or no directory), queues the entries of a changed directory that the index does not
// know. A run begins with a walk of the whole
// root, which finds what changed while no run watched. `EngineRun` owns a run's queue worker,
// rescan loop and walks, and ends them when it goes; checks and hand-offs already started
// finish on their own.
//
// Bounds: a walk queues in batches of `kWalkBatch`, each path only while the queue holds fewer
// than `FsSyncArgs::walk_queued` (otherwise it waits for the checks to take paths up, holding
// the listings of the directories it is in, and no descriptor), and holds the index's paths
// below its subtree (one text each) while it runs. The intake queues a notice under the same
// bound (`enqueue_path`) and meanwhile takes nothing more from the watcher, whose channel is
// bounded (notify.h: what it has no room for comes back as a rescan). The rescan requests made
// while the rescan loop waits out a window or walks are merged where they are made
// (`PendingRescans`): what waits is one subtree per covering path named, however many notices
// named it.
//
// Threads: everything here runs as tasks on the runtime, except the iteration of a walk, which
// runs on the blocking pool in batches. Time (the rescan window, the rescans of directories not
// watched) comes from the engine's clock.
//
// Cancellation: a cancelled walk stops between batches; `EngineRun::stop` cancels the worker,
// the rescan loop and the run's walks where they stand.
//
// Failures: the intake fails when watching cannot start (that error) or with "the watcher
// stopped". A failing entry of a walk is logged, ERROR "Loading walk entry: {}", and the walk
// goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/async_util.h"
#include "base/common.h"
#include "engine/engine_record.h"

namespace dovranel::syncfs {

// Walk entries taken from the blocking pool and queued together.
inline constexpr size_t kWalkBatch = 512;
// How often the directories that the watcher could not watch are walked again.
inline constexpr std::chrono::seconds kUnwatchedRescan{60};

// Does nothing when the engine does not push. Otherwise starts watching (its failure is the
// result), starts the walk of the whole root and queues every watcher event, one at a time.
// Directories the watcher reports as not watched (`fs::WatchEvent::unwatched`) are walked again
// every `kUnwatchedRescan` (on the engine's clock) for the rest of the run. A notice that notices
// were lost or held back below its path (`fs::WatchEvent::rescan`) starts a walk of that path at
// once, unless such a walk runs already (then the delayed rescan covers it). The watcher's
// stream ends only when the watcher itself has stopped (a failure it logs): the intake then
// fails with "the watcher stopped", which ends the run, and the next run watches again.
awaitable<Status> run_watch_intake(std::shared_ptr<FsSync> engine);

// Walks the tree at or below `subtree` and queues, in batches, every path found there that a
// check would not skip ("Walk event for {}"): all but the files and links whose status, as the
// walk found it, is the fingerprint the index holds for them. Then queues every path the index
// knows there that the walk did not find ("Index rescan of {}"). Excluded directories are not
// descended. A failing entry of the walk is logged ("Loading walk entry: {}") and the walk goes
// on.
awaitable<void> walk(std::shared_ptr<FsSync> engine, Path subtree);

// Waits for a request in `engine->rescans`; gathers further requests for `rescan_window` after
// it (on the engine's clock), then takes every pending subtree, logs "Rescanning {}" and walks
// each, and waits again (requests made during the walks open the next window). Ends on the stop
// (`PendingRescans::stop`: at once, also within a window; what was gathered is not walked). One
// loop per engine.
awaitable<void> rescan_loop(std::shared_ptr<FsSync> engine);

// The background of one run: its queue worker and rescan loop, started at construction. `stop`
// (also run by the destructor) asks the rescan loop to stop and cancels the worker,
// the loop and the run's walks where they stand.
class EngineRun {
 public:
  explicit EngineRun(std::shared_ptr<FsSync> engine);
  ~EngineRun();
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  const std::shared_ptr<FsSync>& engine() const { return engine_; }
  void stop();
  // Completes once the worker and the rescan loop have ended.
  awaitable<void> wait_stopped();

 private:
  std::shared_ptr<FsSync> engine_;
  std::optional<async_util::JoinHandle<void>> worker_;
  std::optional<async_util::JoinHandle<void>> rescans_;
  bool stopped_ = false;
};

}  // namespace dovranel::syncfs
