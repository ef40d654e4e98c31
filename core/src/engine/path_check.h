// The queue of a root's paths that may have changed, its worker, and the per-path check (entry
// `syncfs.h`, namespace `syncfs`).
//
// How a local change travels: the watch intake, a walk or a changelist entry queues the path
// (`enqueue_path`; a watcher's notice also asks for a delayed rescan of it and, for a directory
// whose entries the watcher does not report itself, queues the entries the index does not know,
// `handle_directory_event`); the queue worker
// starts `check_path`, which compares the path's fingerprint with the index and stops when they
// agree; otherwise it reads the path through `Kvfs`, saves the content blob and the path blob in
// the root's blob store, records the new state in the path's slot (`run_most_recent_for`, which
// hands it on to the root's connection client) and in the index.
//
// Bounds: the queue worker takes one of `FsSyncArgs::check_permits` permits before it takes a
// path off the queue, so the backlog of a walk over a huge tree waits in the queue (one entry
// per path; walks and the watcher's notices, with the entries their directories list, queue
// only while it holds fewer than `FsSyncArgs::walk_queued`, and the rest is not listed or
// taken from the watcher yet) rather than as suspended checks; and a path has at most one check
// running and one more pending at any time. Each check begins with one of
// `FsSyncArgs::hand_off_permits` permits, which goes with the state it hands on (and its blobs)
// until the event is acknowledged or overtaken: a tree changed all at once waits in the queue
// too, rather than as deliveries awaiting their acknowledgements.
//
// Threads: everything here runs as tasks on the runtime. A check runs as a task of its own,
// which ends once no further check of its path has been asked for; checks already started
// finish on their own when their run ends, under the root's path locks. Time (pauses between
// read attempts) comes from the engine's clock.
//
// Cancellation: a cancelled `enqueue_path` may have queued its path; a cancelled check releases
// its locks and permit and leaves the index as it was.
//
// Failures: a check never fails. A read that fails for good is logged once per path, ERROR
// "Cannot read {}: {}; it is left out until it changes"; other read failures are retried.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async_util.h"
#include "engine/engine_record.h"
#include "storage/fs.h"
#include "engine/path_index.h"

namespace dovranel::syncfs {

// The newest file change time that can no longer be repeated by a change made from now on: the
// coarse clock that stamps file times, one tick back. Read before a read of a path begins.
fs::Timespec settled_before();

// `f` when it can be trusted to change with the next change of the path; nothing when its change
// time is too recent (a change within the same tick of the file times as the read, such as a
// write in place that keeps the size, would leave it as it is). A read recorded without a
// fingerprint is read again by the next check. A time in whole seconds counts as one of a file
// system that keeps only those (two seconds on some).
std::optional<fs::ModFingerprint> trusted(const fs::ModFingerprint& f, fs::Timespec read_start);

// Queues `path` with `reason` (a path already waiting moves to the back with the new reason);
// `Watcher`, `WatcherListed` and `DirectoryChild` notices wait while the queue holds
// `FsSyncArgs::walk_queued` paths; then `Watcher` and `DirectoryChild` notices run
// `handle_directory_event` for it, and a `WatcherListed` notice only asks for the delayed rescan
// of it (what is below it comes from the watcher).
awaitable<void> enqueue_path(std::shared_ptr<FsSync> engine, Path path, std::string reason,
                             EnqueueOrigin origin);

// Forever: takes a check permit, then the path that has waited longest, and starts its check as
// a task of its own (or, when that path is being checked, marks one more check of it).
awaitable<void> queue_worker(std::shared_ptr<FsSync> engine);

// The engine's per-path lock of `path` (served in the order places were reserved).
awaitable<async_util::LockSetGuard<Path, PathHash>> lock_sync_path(FsSync& engine, Path path);

// Checks one path: skips excluded paths, and, under the path's lock, a path whose fingerprint
// equals the indexed one; otherwise reads it into blobs, saves them, hands the new state on
// and indexes it; a path found gone queues its indexed children. A file whose change time is as
// recent as the read (the same tick of the clock that stamps file times, whose next change
// could leave the fingerprint as it is) is indexed without its fingerprint, so that the next
// check reads it again. A path that holds the state the root's ledger agreed before this run
// through an event (sent from here and come back, or written here for the peer), while the
// run's first changelist is to move it on from there and that entry has not been decided yet,
// is left to that entry: the state is the journal's, not a change of this machine's, and
// nothing is handed on, recorded in the ledger or indexed. Never fails: a read that fails
// for good (a permanent failure such as a FIFO, or no read permission) is logged once per path
// ("Cannot read {}: {}; ...") and ends the check without touching the index, holding up no other
// path; other read failures are retried. `hand_off` (a permit of `hand_off_permits`, or none)
// goes with the state handed on, until its event is acknowledged or overtaken.
awaitable<void> check_path(std::shared_ptr<FsSync> engine, Path path, std::string reason,
                           async_util::SemaphorePermit hand_off = {});

// Hands on once more, each as the same event, the removals this machine sent before this run
// whose acknowledgements never came (`FsSync::send_again`), their path blobs saved and held until
// they are acknowledged. Logs each ("Sending the removal of {} again: ..."). Returns once they are
// scheduled; to be called before the run's first changelist is applied.
awaitable<void> send_again_unacknowledged(std::shared_ptr<FsSync> engine);

// Asks the rescan loop for a delayed walk of `path`, and queues the entries of the directory at
// `path` that the index has no node for (as `DirectoryChild`, so new trees are descended). A
// path that is not a directory lists nothing, silently; one that a status look finds missing or
// not a directory is not listed at all.
awaitable<void> handle_directory_event(std::shared_ptr<FsSync> engine, Path path);

}  // namespace dovranel::syncfs
