// The synchronisation engine of one root, local side, and its entry: `start_fs_sync` runs the
// engine of a root until it is stopped, one run (`run_fs_sync`) after another. This header
// includes the engine's modules, so that a caller includes it alone:
//  - path_index.h: the in-memory index of known paths (`PathTrie`) and the path blobs;
//  - hand_off.h: what the engine needs of the root's connection client (`EventClient`) and the
//    per-path hand-off of new states as events (`EventSlots`);
//  - engine_record.h: what outlives the runs (`RootState`), the engine inputs (`FsSyncArgs`) and
//    the record of one run (`FsSync`), with what a root remembers across runs (its ledger);
//  - path_check.h: the de-duplicating queue of paths that may have changed, its worker, and the
//    per-path check that reads a changed path into blobs and decides whether it changed;
//  - intake.h: the intake of watcher events, walks of whole subtrees, the delayed rescans and
//    the background of one run (`EngineRun`);
//  - apply.h: the application of changelists from the source of truth (the conflict rule it
//    follows is module `conflict`).
//
// How a local change travels: the watcher (module `notify`) reports a path; `run_watch_intake`
// queues it (`enqueue_path`), asks the rescan loop for a delayed walk of it and queues the
// entries of a changed directory that the index does not know; the queue worker starts
// `check_path`, which compares the path's fingerprint with the index and stops when they agree;
// otherwise it reads the path through `Kvfs`, saves the content blob and the path blob in the
// root's blob store, records the new state in the path's slot (`run_most_recent_for`) and in the
// index. The slot hands the newest state on to the root's connection client, one event at a time
// per path, each event's `before` being the state handed on before it. Content written on behalf
// of the peer is recorded in the same slots without an event, so it never travels back.
//
// Runs: every run builds a new `FsSync` (index and slots from the root's ledger and the run's
// first changelist, new queue and pending rescans) from the same `FsSyncArgs`. `EngineRun` owns
// a run's queue worker, rescan loop and walks, and ends them when it goes; checks and hand-offs
// already started finish on their own, under the root's locks, so a task of an ended run and
// one of the next run never work on one path at once.
//
// The connection client is the later layer above: the engine needs of it only `EventClient`,
// published through the root's client `Overlord`.
//
// Bounds: see the modules; a run holds one `FsSync` and what its parts hold.
//
// Threads: everything here runs as tasks on the runtime. Time (the pause after a failed run)
// comes from `FsSyncArgs::clock`. Log target: "dovranel::syncfs".
//
// Cancellation: `run_fs_sync` and `start_fs_sync` are ended by their `EngineStop`, not by
// cancellation; a stop ends a run's parts where they stand (see `run_fs_sync`).
//
// Failures: `start_fs_sync` never fails; a failed run is logged, ERROR "Could not start FsSync:
// {}", and the next one starts after a pause. `run_fs_sync`'s failure texts are listed at it.
#pragma once

#include <memory>
#include <optional>

#include "engine/apply.h"
#include "base/async_util.h"
#include "base/common.h"
#include "engine/engine_record.h"
#include "engine/hand_off.h"
#include "engine/intake.h"
#include "engine/path_check.h"
#include "engine/path_index.h"
#include "protocol/prot.h"

namespace dovranel::syncfs {

// Asks a running engine to end; shared by its owner and `start_fs_sync`. Thread-safe.
class EngineStop {
 public:
  EngineStop();
  // Asks for the stop (once; later calls change nothing).
  void request();
  bool requested() const;
  // Completes once the stop is asked for (at once when it was). Cancelled: nothing changes.
  awaitable<void> wait() const;

 private:
  async_util::WatchSender<bool> tx_;
};

// What a run leaves to the next one: the changelist it took last, and whether that changelist
// was started (its tasks run on, or it ended) or must be applied again.
// The changelist is shared, not copied, between the run and what it leaves (a reconnect's opening
// changelist names every path of the journal).
struct Carried {
  std::shared_ptr<const prot::ChangelistAndRange> changelist =
      std::make_shared<const prot::ChangelistAndRange>();
  bool started = false;
};

// One run of the engine. Takes its first changelist (`carried`'s when there is one, else the next
// one from the channel, under its mutex), builds a new `FsSync` seeded from it, starts the queue
// worker and the rescan loop, starts the changelist loop and applies the first changelist unless
// it was started already (the loop's changelists may bring what an entry of it waits for, such
// as the removals below a directory it removes), empties the journal of unacknowledged events,
// then runs the watch intake beside the loop until both have ended (success), the intake fails
// (its error), or `stop` is asked for (success). Before it returns, its worker, rescan loop,
// walks, intake and loop have ended; entry tasks and checks already started run on. On failure
// `carried` holds the last changelist the run took, for the next run; on success it is empty.
// When the first changelist fails, it is carried merged with those the loop took meanwhile, to
// be applied again.
// Fails with "no changelist" when the channel has ended, "could not wipe journal" when the state
// owner is gone, or the intake's error.
awaitable<Status> run_fs_sync(FsSyncArgs args, std::optional<Carried>& carried,
                              const EngineStop& stop);

// The engine of one root for the life of the root: runs `run_fs_sync` again and again, at once
// after a run that ended well, and after ERROR "Could not start FsSync: {}" and a pause of one
// second (on the engine's clock) after a failed one, until `stop` is asked for. The entry and
// offset tasks of all its runs go to one new group (`FsSyncArgs::tasks`), closed once `stop` is
// asked for (they are cancelled where they stand: an entry is applied whole or not at all, and
// no offset passes it), and so are the blob transfers of the root (`BlobSyncOverlord::stop`);
// completes once they and the last run have ended. Never fails. May be
// started again on the same inputs after it has completed. Preconditions: `args.changelists`
// and `args.persist` are set.
awaitable<void> start_fs_sync(FsSyncArgs args, std::shared_ptr<EngineStop> stop);

}  // namespace dovranel::syncfs
