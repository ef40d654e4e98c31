// The application of changelists from the source of truth to a root (entry `syncfs.h`,
// namespace `syncfs`): one entry under the conflict rule (`write_entry`; the rule itself is
// module `conflict`), a whole changelist with its offset update (`write_list`), and the loop
// that takes the root's changelists one after another (`changelist_loop`).
//
// Every entry of a changelist becomes a task of its own (in `FsSync::tasks`), at most
// `FsSyncArgs::entry_tasks` of one changelist at once (the next starts as one ends, or as one
// begins to wait for other entries or later changelists: a directory removal waiting for the
// removals below it, an entry waiting for a directory above it to be made): it fetches the
// path blob, decodes and checks the path, waits for the entries of earlier changelists on the
// same path `Id`, takes the path's lock (the one local checks take) and applies the entry under
// the conflict rule (`write_entry`). Entries on different paths run in parallel. The changelist's
// offset update waits until every entry of its own changelist has settled, flushes once each
// directory that the changelist's writes changed (their files were flushed by each write, in
// parallel), and then waits its turn behind the offset updates of earlier changelists, so the
// saved offset never passes an entry that was not applied or is not yet on disk.
// Waiting work holds no descriptor: the directories a changelist's writes changed are flushed
// and closed before any of its entries waits (for its turn, a retry, or other entries), and
// before its offset update waits its turn. And it is bounded by count: at most `kListsAhead`
// changelists are under way at once, and at most `kTurnsAhead` more whose entries have all
// settled wait for their offset updates' turn (so a directory removal waiting for the removals
// below it gets them from changelists that far behind it, or, once no later changelist can be
// taken in, leaves the directory to go when they come); later ones wait in the channel.
// Running out of descriptors ("Too many open files") is a transient failure like any other, so
// once an entry that held the others back is applied, everything behind it follows.
// An entry settles when it is applied, or when it fails for good (its error of
// kind `Permanent`: bad data from the peer, an invalid path, a blob of the wrong kind or that does
// not decode, a write that can never succeed), which is logged once as ERROR "Writing change: {}"
// and skipped. Any other failure is transient (a failing read, a failed load, a full disk): it is
// logged as "Writing change: {}, retrying in {}s" and the entry is tried again after a pause on
// the engine's clock (0.1 s, four times longer each time, at most 300 s). After such a failure
// of a long file's write (a full disk, say) the entry holds the chunks it fetched that are still
// in the root's store, within the root's blob cache bound, until it settles, so that its next
// attempts do not fetch them again.
//
// The conflict rule (decided by `conflict::decide`: `write_entry` gathers what stands at the path
// and what the root knows of it, decides, and acts on the decision), for an entry {`before`,
// `after`} at a path whose current content is C:
//  - C equals `after`: "Writing {} <- {} but it's already there" (DEBUG); only the index is set;
//  - `before` equals `after`: nothing happens, unless the path holds content written here for
//    the peer before a restart, or, in the run's first changelist, the peer's state (or
//    removal) agreed before the run, or this machine's own state (or removal) agreed before the
//    run: the journal moved on from it, and the entry is applied (over this machine's own
//    state too without a copy: another machine moved the journal back from it);
//  - C equals `before`: a clean write, "Writing {} <- {}" (INFO);
//  - otherwise a conflict, "Conflict in {}: expected {}, found {}" (INFO). When what is there
//    is a state this machine sent whose event has not come back yet, or, in a root that pushes,
//    a file or link changed here that is still to be sent from a state other than `after` (both
//    machines changed the path at once, and this one's change comes later in the journal), the
//    path is left alone:
//    that change replaces the incoming one everywhere, and the machine the incoming one came
//    from keeps it as a conflict copy. Otherwise, unless nothing is there or what is there was
//    written here for the peer (and so is in the journal already), the local entry is first
//    renamed beside itself to
//    "<stem>.conflict-<UTC yyyymmdd-hhmmss><ext>" ("Kept the local version of {} as {}", INFO),
//    where it syncs like any other entry, and the incoming content is then written. A journal
//    of this machine's unacknowledged events that holds the path with `before` does not make a
//    changed file clean: the local content is kept all the same. An entry whose `after` is one
//    of the last states this machine itself sent for the path (its own event coming back) while
//    the path has moved on is left alone: the newer local state follows it. A path back at
//    `before` (made and removed again, an edit undone) has moved on too while that event has not
//    come back yet (unless it is back at `before` through content written here for the peer);
//    the same change arriving after it is applied like any other.
// The path's slot records `after` (without an event) only when it is written or found there,
// just before the write, so a local state still waiting to be handed on is overtaken only by
// content that replaces it.
// Just before the incoming content is moved into place the path's fingerprint is taken again;
// when the path changed meanwhile (a local edit while the content was fetched), the entry is
// decided again from the new state. A path where nothing was is not looked at again: the move
// refuses to replace whatever appeared there meanwhile, and the entry is decided again then.
// Content written for the peer is recorded in the path's slot without an event, so it is never
// sent back; the index keeps the fingerprint seen before the write, so the check that the write
// raises reads the file once and finds that content.
//
// Paths from the peer must be relative and made of plain names; anything else is a permanent
// failure of the entry. Every operation stays beneath the root and follows no link: a path
// whose parent is a link or a file waits while an entry under way is about to make that parent
// a directory; otherwise, under a file it waits a minute (on the engine's clock) for a later
// changelist that does, and then fails for good, as it does at once under a link; missing
// parents are made, and count as written for the peer like the entry (their checks send no
// event); one the peer has not named since (it never had it, or removed it before the entry
// below it came) is removed again, as the peer's, once the peer's removals below have emptied
// it. A directory to be
// replaced or removed first waits for the entries below it of earlier changelists (a file still
// being written into it would make it again), and then while deletions below it are still under
// way, and while everything left in it is what the peer had (the removals of those come in later
// changelists; at most a minute from the last one, or from the last removal of the root that
// ended while those of the peer keep coming). A removal that waits for them while no
// later changelist can be taken in (every place of `kListsAhead` taken, by removals waiting
// like it or by changelists done but for an offset that waits behind it) waits no more: the
// directory stays, as one made for the peer, and goes once the peer's removals have emptied it
// ("Removing {} once the removals below it have emptied it", INFO). When it still holds entries
// afterwards (files of this machine, excluded ones), a removal ends with INFO "Not
// removing {}: it still holds entries that were not removed" (once per directory) and a
// replacement keeps the directory as a conflict copy.
//
// A root that does not pull writes nothing from the peer: each entry records `after` in the
// path's slot (without an event), clears the path's index record and queues the path, so that
// the root's own state is pushed again over whatever the peer holds; the offset still advances.
//
// Threads: everything here runs as tasks on the runtime. The entry and offset tasks go to
// `FsSync::tasks`: they outlive the run that started them and end with the engine, cancelled
// where they stand (an entry is applied whole or not at all, and no offset passes it). Time
// (the pauses between attempts, the waits for parents and for removals below) comes from the
// engine's clock.
//
// Failures: logged as given above; each declaration says what it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async_util.h"
#include "base/common.h"
#include "engine/engine_record.h"
#include "storage/fs.h"
#include "protocol/prot.h"

namespace dovranel::syncfs {

// The longest name of a directory entry.
inline constexpr size_t kMaxNameBytes = 255;

// The conflict copy's name of the entry named `name`, stamped `stamp` (UTC): `<stem>.conflict-
// <yyyymmdd-hhmmss><ext>`, with "-<n>" after the stamp when `n` > 1. `<ext>` is the name's last
// ".xyz"; a name with no dot after its first character has none. A name that would be longer
// than `kMaxNameBytes` has its stem shortened (at a UTF-8 character boundary) so that it fits;
// an extension that leaves no byte for the stem counts as part of the stem.
Path conflict_name(const Path& name, async_util::UtcTime stamp, unsigned n);

// The root-relative path named by `bytes` (the content of a path blob) through the stack `fs`:
// relative, plain names only, not the root itself; any other path fails with kind `Permanent`.
Result<Path> peer_path(const fs::Fs& fs, ByteView bytes);

// Applies one entry at `path` (whose path `Id` is `path_id`) under the conflict rule above.
// Precondition: the caller holds the entry's place in `entry_locks`. Takes the path's lock.
// Success when the entry is applied or needs nothing; otherwise the failure, whose kind tells
// whether another attempt may succeed.
struct EntryOptions {
  // Where the directories whose entries the write changed are left, to be flushed by the caller
  // (a conflict copy's rename is flushed at once); without, each change is durable when made.
  fs::DirSyncs* syncs = nullptr;
  // The number of the entry's changelist (`PendingEntries::next_list`): a directory is removed
  // only once the entries of earlier changelists below it have settled (a file written into it
  // must not make it again after it is gone). Without, every entry under way counts as earlier.
  uint64_t list = std::numeric_limits<uint64_t>::max();
  // The entry stands for one event of the journal. An entry that merges several (the opening
  // changelist of a connection) tells nothing of the order of this machine's own events among
  // them: those the source of truth may have taken before `end` count as come back, and a path
  // that holds one of them gets the conflict copy. Those that went out only later (on this
  // connection) follow the entry in the journal, like any event that has not come back yet.
  bool one_event = true;
  // The journal index after the last event of the entry's changelist.
  uint64_t end = std::numeric_limits<uint64_t>::max();
  // The entry belongs to the run's first changelist, the one that catches up with what the
  // source of truth took while this run was not there.
  bool first_of_run = false;
  // Set when the entry wrote the peer's state over what the path held.
  bool* replaced = nullptr;
  // Set when the path's local state was left to replace the entry's `after` everywhere (a
  // conflict whose local side follows in the journal).
  bool* local_follows = nullptr;
  // Set when the entry, the removal of a directory, left the directory to go once the peer's
  // removals below it have emptied it (a directory made for the peer from then on, see
  // `RootState::note_parent_for_peer`): the changelists that bring them were held back behind
  // its own.
  bool* left_for_peer = nullptr;
  // Called with true when the entry begins a wait that only other entries under way or later
  // changelists can end (a directory removal waiting for the removals below it), and with false
  // when that wait ends.
  std::function<void(bool)> waiting;
  // Called when the entry begins such a wait, or one for a directory above it to be made: it
  // lets another entry of its changelist start in its place (see `FsSyncArgs::entry_tasks`).
  std::function<void()> step_aside;
};
awaitable<Status> write_entry(std::shared_ptr<FsSync> engine, Path path, Id path_id,
                              ChangelistEntry entry, EntryOptions options = {});

// Starts one task per entry of `changes` (at most `FsSyncArgs::entry_tasks` at once) and the
// offset update of the changelist (see above).
// With `wait` false returns once it has started them, after waiting while `kListsAhead`
// changelists are under way; a cancelled call has either started all of them or none. With
// `wait` true returns once every entry has settled and the offset update is queued on
// `persist`; it fails only when an entry task ended abnormally (a fault: "Writing change:
// <report>"), and the offset then stays.
awaitable<Status> write_list(std::shared_ptr<FsSync> engine, prot::ChangelistAndRange changes,
                             bool wait);

// Until the changelist channel ends: once fewer than `kListsAhead` changelists are under way,
// takes the next changelist under the receiver's mutex and starts it (`write_list` with `wait`
// false). `taken` is called with each changelist taken.
// Never fails.
awaitable<void> changelist_loop(std::shared_ptr<FsSync> engine, ChangelistReceiver changelists,
                                std::function<void(const prot::ChangelistAndRange&)> taken);

// How far the entries of one changelist are: settled ones counted down, those among them that
// wait for other entries or later changelists (`EntryOptions::waiting`); the report of a task
// that ended abnormally. One waiter at a time for each of `wait` and `wait_calm`.
struct ListProgress {
  explicit ListProgress(size_t n) : remaining(n) {}
  void settle() {
    bool last;
    {
      std::lock_guard g(mu);
      last = --remaining == 0;
    }
    if (last) done.notify_one();
    calm.notify_one();
  }
  void faulted(std::string report) {
    {
      std::lock_guard g(mu);
      if (!fault) fault = std::move(report);
    }
    done.notify_one();
    calm.notify_one();
  }
  void waiting(bool begins) {
    {
      std::lock_guard g(mu);
      if (begins) {
        ++waiters;
      } else {
        --waiters;
      }
    }
    if (begins) calm.notify_one();
  }
  // Returns once every entry has settled or waits as above, or a task has ended abnormally:
  // true when some entry had not settled then and every one of those waited.
  awaitable<bool> wait_calm() {
    for (;;) {
      {
        std::lock_guard g(mu);
        if (fault || remaining == 0) co_return false;
        if (remaining <= waiters) co_return true;
      }
      co_await calm.notified();
    }
  }
  // Nothing once every entry has settled; the report of the first fault.
  awaitable<std::optional<std::string>> wait() {
    for (;;) {
      {
        std::lock_guard g(mu);
        if (fault) co_return fault;
        if (remaining == 0) co_return std::nullopt;
      }
      co_await done.notified();
    }
  }

  std::mutex mu;
  size_t remaining;                  // Guarded by mu.
  size_t waiters = 0;                // Guarded by mu.
  std::optional<std::string> fault;  // Guarded by mu.
  async_util::Notify done;
  async_util::Notify calm;
  // The directories the entries' writes changed, flushed once before the offset moves.
  fs::DirSyncs syncs;
  // The changelist covers exactly one event.
  bool one_event = true;
  // The journal index after its last event.
  uint64_t end = 0;
  // The changelist's number among the root's changelists (`PendingEntries::next_list`).
  uint64_t list = 0;
  // The run's first changelist.
  bool first_of_run = false;
};

// `write_list` with `wait` false, without suspending. With `first`, `changes` is the run's first
// changelist, whose result (`advance_offset_task`) is sent there once every entry has settled.
// Returns how far its entries are.
std::shared_ptr<ListProgress> start_list(
    const std::shared_ptr<FsSync>& engine, prot::ChangelistAndRange changes,
    async_util::SemaphorePermit ahead,
    std::optional<async_util::OneshotSender<Status>> first = std::nullopt);

}  // namespace dovranel::syncfs
