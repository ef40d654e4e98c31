// The engine record of one root (entry `syncfs.h`, namespace `syncfs`): what outlives the runs
// of the root's engine (`RootState`, with the changelist entries under way, `PendingEntries`),
// the inputs handed over once and shared by every run (`FsSyncArgs`), and the record of one run
// (`FsSync`), which every part of a run shares: the path index, the hand-off slots, the queue of
// paths to check, the pending rescans, the permits and the run's walks.
//
// The ledger (module `ledger`, kept with the root's state) is what a root remembers across
// runs and restarts: every check and every applied entry records there what it saw or wrote at
// the path, and every settled entry what the source of truth now holds (on disk before the
// offset passes it). What an entry writes for the peer (its content, a removal, the missing
// directories above it), whether the entry stands for one event or merges several, is noted
// there as written for the peer before it is written, so that after a restart too it is
// replaced without a conflict copy. A new run starts from it: the walk of the whole root finds a recorded path
// that is gone (a removal from the agreed state), skips a path whose fingerprint is the
// recorded one (nothing is read), and reads a changed or new one, whose state goes out from the
// agreed one; a rename while the daemon was down is a removal and a creation. What must outlive a
// run lives in `RootState`, made once per root: the per-path locks, the entry and offset order
// locks of the changelist side, and the record of unreadable paths already reported; the `Kvfs`
// (and so its locks) is made once per root too. So a task of an ended run and one of the next
// run never work on one path at once.
//
// Bounds: `FsSyncArgs::check_permits` checks and `FsSyncArgs::hand_off_permits` states handed
// on and not acknowledged at once (see path_check.h), `kListsAhead` changelists under way at
// once, `FsSyncArgs::entry_tasks` entries of each running at once (but for those waiting for
// other entries), and `kTurnsAhead` more changelists done but for their offset (apply.h); the
// queue holds one entry per path, and a walk or a watcher's notice adds to it only while it
// holds fewer than `FsSyncArgs::walk_queued`; the pending rescans hold the subtrees that cover
// the paths named since the rescan loop last took them, however many notices named them.
//
// Threads: an `FsSync` is shared by every task of its run; its fields are immutable or guarded
// by their own locks. `RootState` and `PendingEntries` are thread-safe. Time comes from
// `FsSyncArgs::clock`. Log target of the engine: "dovranel::syncfs".
//
// Cancellation: nothing here suspends but the locks and permits, which follow the rules of
// async_util.h. Failures: none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async_util.h"
#include "base/common.h"
#include "storage/db.h"
#include "storage/fs.h"
#include "engine/hand_off.h"
#include "base/hash.h"
#include "storage/kvfs.h"
#include "storage/ledger.h"
#include "engine/path_index.h"
#include "storage/persist.h"
#include "protocol/prot.h"
#include "shared.h"
#include "engine/syncblob.h"

namespace dovranel::syncfs {

// The log target of the engine's modules.
inline constexpr std::string_view kTarget = "dovranel::syncfs";
// Checks that may run (or wait for their path's lock) at once.
inline constexpr size_t kCheckPermits = 256;
// States of paths that may be handed on and not yet acknowledged at once: each holds its
// blobs and its delivery (its tasks' frames, about 10 KB a path with the blobs) until the source
// of truth acknowledges it. As many as the checks that may run: more only held memory, since a
// tree changed at once was not carried faster with them.
inline constexpr size_t kHandOffPermits = 256;
// Entries of one changelist that may run at once (see apply.h).
inline constexpr size_t kEntryTasks = 128;
// Paths a walk or the watcher's notices leave queued for their checks at most: a walk of a
// large tree, or a tree moved in whole, waits for the checks to take them up rather than queue
// the whole tree at once.
inline constexpr size_t kWalkQueued = 4096;
// Changelists that may be under way at once (started, their entries not yet settled): a
// changelist whose entry keeps failing holds back the offset updates of every later one, which
// then wait behind it up to `kTurnsAhead` (and then up to this many more).
inline constexpr size_t kListsAhead = 256;
// Changelists whose entries have settled that may wait at once for their offset update's turn.
inline constexpr size_t kTurnsAhead = 16 * kListsAhead;

// The changelist entries of one root under way (from their start until they have settled), for
// the entries that must wait for others: a file whose parent is about to become a directory, a
// directory to be removed while entries below it are still to come or to settle. A waiting
// entry only ever waits for an entry below it or for a directory above it, so no two entries
// wait for each other. Thread-safe.
class PendingEntries {
 public:
  // One entry under way; it counts until the ticket is destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // The entry's path is known: it leads to `after` there.
    void resolve(const Path& path, const Id& after);

   private:
    friend class PendingEntries;
    Ticket(PendingEntries* owner, uint64_t key) : owner_(owner), key_(key) {}
    PendingEntries* owner_;
    uint64_t key_;
  };

  PendingEntries();
  // A new number for the next changelist; the numbers of later changelists are larger.
  uint64_t next_list();
  // Registers an entry of the changelist numbered `list`, leading to `after`, whose path is not
  // known yet.
  Ticket enter(const Id& after, uint64_t list);
  // True while an entry under way deletes something strictly below `dir`, or deletes a path
  // that is not known yet.
  bool deletions_below(const Path& dir) const;
  // True while an entry under way deletes something strictly below `dir` (one whose path is not
  // known yet does not count).
  bool removing_below(const Path& dir) const;
  // True while an entry of a changelist numbered below `list` is under way strictly below
  // `dir`, or at a path not known yet.
  bool earlier_below(const Path& dir, uint64_t list) const;
  // True while an entry under way writes something (not a removal) strictly below `dir`, or
  // writes at a path not known yet.
  bool writes_below(const Path& dir) const;
  // True while an entry under way makes `path` a directory, or makes a directory at a path that
  // is not known yet.
  bool directory_coming(const Path& path) const;
  // True while an entry under way removes `path` (one whose path is not known yet does not
  // count).
  bool removing(const Path& path) const;
  // The number of entries with a known path that removed something and have ended, so far.
  uint64_t removals_ended() const;
  // A receiver that sees every later change of the entries under way.
  async_util::WatchReceiver<uint64_t> changes() const { return changes_.subscribe(); }
  // Tells those receivers of a change that no entry made, as if the entries had changed: a
  // directory made for the peer's entries removed once they were gone, which a directory
  // removal above it may be waiting for; no place free for the next changelist
  // (`RootState::lists_ahead`), which tells a removal waiting for later changelists to wait no
  // more.
  void wake();

 private:
  struct Item {
    std::optional<Path> path;
    Id after;
    uint64_t list = 0;
  };
  void bump();  // Called with mu_ held.
  mutable std::mutex mu_;
  uint64_t next_key_ = 0;     // Guarded by mu_.
  uint64_t next_list_ = 0;    // Guarded by mu_.
  std::map<uint64_t, Item> items_;  // Guarded by mu_.
  uint64_t removals_ended_ = 0;     // Guarded by mu_.
  async_util::WatchSender<uint64_t> changes_;
};

// What outlives the runs of one root's engine.
class FsSync;

struct RootState {
  // `flush` flushes one directory for `dir_flushes` (by default `File::sync_blocking`).
  explicit RootState(fs::DirSyncGroup::FlushFn flush = {}) : dir_flushes(std::move(flush)) {}

  // The per-path lock around every local check and every applied changelist entry.
  async_util::LockSet<Path, PathHash> path_locks;
  // Orders the entries of successive changelists per path `Id`.
  async_util::LockSet<Id> entry_locks;
  // Orders the offset updates of successive changelists (one key).
  async_util::LockSet<int> offset_order;

  PendingEntries pending;
  // The chunks entries keep held between their attempts (so that a retry does not fetch them
  // again) count here, within the root's blob cache bound (`Config::client_blob_cache_bytes`):
  // `reserve_kept` takes `bytes` of that share (false when they do not fit), `release_kept` gives
  // them back.
  bool reserve_kept(uint64_t bytes, uint64_t bound);
  void release_kept(uint64_t bytes);
  // One per changelist under way (from its start until its offset update is queued, or it has
  // failed): changelists beyond `kListsAhead` wait in the channel, holding nothing here. One
  // whose entries have settled and whose offset update waits for an earlier one's (which may
  // wait for what later changelists bring, such as the removals below a directory it removes)
  // takes one of `turns_ahead` instead, when one is free.
  async_util::Semaphore lists_ahead{kListsAhead};
  async_util::Semaphore turns_ahead{kTurnsAhead};
  // The directory flushes of the changelists under way, committed in groups: the changelists
  // that finish while one round of flushes runs share the next, each directory flushed once.
  fs::DirSyncGroup dir_flushes;

  // Paths whose read failed for good (for example no read permission). Reported once; a read
  // that succeeds again forgets the path. Returns true when `path` was not reported yet.
  bool note_unreadable(const Path& path);
  void forget_unreadable(const Path& path);
  // Directories the peer removed that still hold entries of this machine; reported once per
  // directory. True when `path` was not reported yet.
  bool note_not_empty(const Path& path);
  // Directories whose removal by the peer gave up, kept with what they hold: this machine's own
  // from then on (they go back to the peer), so a removal of a directory above them does not
  // wait for them. The next entry from the peer that writes or removes at the path (not its own
  // state coming back), or a directory made there for the peer's entry below it, drops the note.
  void note_kept(const Path& dir);
  void forget_kept(const Path& path);
  bool kept(const Path& path);

  // Missing directories that a write for the peer makes above its entry. The peer holds them
  // (they hold its entry), so they are not changes of this machine: the check that finds such a
  // directory records it without an event. A directory is noted before the write looks for it
  // (as not made yet, unless it was made before), the write counted
  // as one making it, and the write ends with it once it is done (`end_parent_write`): marked
  // made when the write has put it there (when the note is still there); a note not made that
  // no write is making any more goes. An entry from the peer applied at the path drops the
  // note. While the note stays, the directory goes again once the peer's removals have emptied
  // it (`remove_parents_made_for_peer`): the peer never had it, or removed it before its entry
  // below arrived.
  void note_parent_for_peer(const Path& dir);
  void end_parent_write(const Path& dir, bool made);
  // A mark of the notes taken so far, for `parent_removed`.
  uint64_t parent_notes_mark();
  // `dir`, made for the peer, was removed here (or found gone) for the peer, after `mark` was
  // taken: its note goes, unless a write for the peer noted it since (a write under way is
  // making it again: its note stays, not made; one that has ended left it as it ended it).
  void parent_removed(const Path& dir, uint64_t mark);
  enum class ParentNote { None, Directory, Removed };
  // What the check of `path` that read `found` makes of its note: `Directory` when it found a
  // directory there (the one made for the peer; the note stays), `Removed` when it found the
  // path missing after that directory was made (so removed here since; the note goes). `None`
  // otherwise: a note of a directory still to be made stays, one whose path holds a file or
  // link now goes.
  ParentNote take_parent_for_peer(const Path& path, const Id& found);
  void forget_parent_for_peer(const Path& path);
  // True when `dir` was made for the peer's entry below it and is noted still.
  bool made_for_peer(const Path& dir);
  // True when `dir` is noted, made or not yet: also while the write that makes it is under way.
  bool noted_for_peer(const Path& dir);

 private:
  // A note of `parents_for_peer_`: marked made, how many writes are making it now, and the
  // number of the last note a write took of it (`notes_`).
  struct ParentForPeer {
    bool made = false;
    uint32_t writes = 0;
    uint64_t noted = 0;
  };
  std::mutex mu_;
  std::set<Path> unreadable_;  // Guarded by mu_.
  std::set<Path> not_empty_;   // Guarded by mu_.
  std::set<Path> kept_;        // Guarded by mu_.
  std::map<Path, ParentForPeer> parents_for_peer_;  // Guarded by mu_.
  uint64_t notes_ = 0;  // Guarded by mu_: the notes taken so far.
  std::atomic<uint64_t> kept_bytes_{0};
};

using ChangelistReceiver =
    std::shared_ptr<async_util::Mutex<async_util::Receiver<prot::ChangelistAndRange>>>;

// The engine inputs of one root, handed over once and shared by every run.
struct FsSyncArgs {
  db::NamespaceRef ns;
  fs::FsPtr fs;
  std::shared_ptr<db::BlobStore> blob_store;
  std::shared_ptr<const Config> config;
  ClientOverlord client;
  // The tree as blobs over `fs`, made once per root.
  std::shared_ptr<kvfs::Kvfs> kvfs;
  std::shared_ptr<RootState> root = std::make_shared<RootState>();
  // The changelists of the root's client, in journal order; shared by every run.
  ChangelistReceiver changelists;
  std::optional<syncblob::BlobSyncOverlord> blob_sync;
  std::optional<persist::PersistHandle> persist;
  bool push = true;
  bool pull = false;
  // Must outlive every run.
  async_util::Clock* clock = &async_util::real_clock();
  size_t check_permits = kCheckPermits;
  size_t hand_off_permits = kHandOffPermits;
  size_t walk_queued = kWalkQueued;
  size_t entry_tasks = kEntryTasks;
  // The entry and offset tasks of the runs: they outlive the run that started them and end with
  // the engine; `start_fs_sync` puts a new group here and closes it when it is stopped.
  async_util::TaskGroup tasks;
  // Called with the record of every run once it is built (for tests and diagnostics).
  std::function<void(const std::shared_ptr<FsSync>&)> on_run;
};

// Where a notice comes from; only `Watcher` and `DirectoryChild` notices look into directories.
// `WatcherListed` is a watcher's notice of a path it has nothing below to leave unreported
// (`fs::WatchEvent::listed`): the engine neither looks at it nor lists it.
enum class EnqueueOrigin { Walk, Watcher, WatcherListed, DirectoryChild, DeletedParent };

// The rescans asked for and not yet taken by the rescan loop (`rescan_loop`, intake.h): the
// smallest set of subtrees that covers the paths named (a path at or below a pending one adds
// nothing; one above pending ones replaces them), and whether the loop is to end. Thread-safe.
class PendingRescans {
 public:
  PendingRescans() = default;
  PendingRescans(const PendingRescans&) = delete;
  PendingRescans& operator=(const PendingRescans&) = delete;

  // Asks for a delayed walk of the subtree at `path`. No effect once `stop` was asked.
  void request(const Path& path);
  // Asks the rescan loop to end; what is pending then is not walked.
  void stop();
  bool stopped() const;
  // Takes every pending subtree (none pending afterwards), in no particular order.
  std::vector<Path> take();
  // The number of pending subtrees (for tests and diagnostics).
  size_t size() const;
  // Completes once a subtree is pending or the stop was asked, at once if so already.
  // Cancelled: nothing is taken.
  awaitable<void> requested();
  // Completes once the stop was asked. Cancelled: nothing is taken.
  awaitable<void> stop_asked();

 private:
  mutable std::mutex mu_;
  PathLub pending_;       // Guarded by mu_.
  bool any_ = false;      // Guarded by mu_: `pending_` is not empty.
  bool stopped_ = false;  // Guarded by mu_.
  async_util::Notify changed_;
};

// The engine record of one run.
class FsSync {
 public:
  // A new record: the index holds what the root's ledger recorded (a path's fingerprint only
  // when it held the agreed content then, so that any other is read again), slots are seeded
  // from `first` and then from the ledger's agreed states, new queue and no pending rescans.
  // Tasks of the run are spawned over `ex`.
  FsSync(const FsSyncArgs& args, const Changelist& first, async_util::Executor ex);
  FsSync(const FsSync&) = delete;
  FsSync& operator=(const FsSync&) = delete;

  const db::NamespaceRef ns;
  const fs::FsPtr fs;
  const std::shared_ptr<db::BlobStore> blob_store;
  const std::shared_ptr<const Config> config;
  const std::shared_ptr<kvfs::Kvfs> kvfs;
  const std::shared_ptr<RootState> root;
  const std::optional<syncblob::BlobSyncOverlord> blob_sync;
  const std::optional<persist::PersistHandle> persist;
  // The root's ledger (`persist`'s), or none.
  const std::shared_ptr<ledger::Ledger> ledger;
  const bool push;
  const bool pull;
  // Where the run's entry and offset tasks go (`FsSyncArgs::tasks`).
  async_util::TaskGroup tasks;
  async_util::Clock& clock;
  const async_util::Executor executor;

  async_util::RwLock<PathTrie> path_index;
  EventSlots event_slots;
  // The states written here for the peer that an earlier version noted in the root's state and
  // that could not be moved into the ledger (`persist::PersistState::for_peer`), by (path,
  // content): no local changes. The ledger notes all others
  // (`ledger::LedgerRecord::written_for_peer`).
  const std::set<persist::JournalKey> for_peer_before;
  // The local events sent before this run began that the root's state holds, by (path,
  // resulting content): those not acknowledged then (`persist::PersistState::journal`), and the
  // acknowledged ones an earlier version kept there and that could not be moved into the ledger
  // (`own_acked`). The ledger records all others (`ledger::LedgerRecord::sent`).
  const std::set<persist::JournalKey> own_before;
  // The removals this machine sent before this run whose acknowledgements never came, as the
  // ledger kept their events (`ledger::LedgerRecord::sent_event`): they go out again, each as
  // the same event, before the run's first changelist is applied (`send_again_unacknowledged`).
  // Only in a root that pushes, and not where the run's first changelist brings the path to
  // another state than the removal's `before` (or a removal): the journal moved the path on
  // since, after the removal or at the same time, and that state stays, as it does in a run
  // for an event cut off by a lost connection whose path took a changelist's state. The ledger
  // forgets those (`ledger::Ledger::sent_withdrawn`).
  struct SendAgain {
    Id path_id;
    Path path;
    Id before;
    Uuid uuid;
  };
  const std::vector<SendAgain> send_again;
  // The run's first changelist failed: the changelists its loop started meanwhile do not move
  // the offset (the next run applies them again with the first). Set before the first
  // changelist's offset turn is let go.
  std::atomic<bool> first_failed{false};
  // The paths waiting for their checks, with their reasons. Each is kept as its text: a `Path`
  // holds a list of its components beside it.
  async_util::UniqueQueue<std::string, std::string> queue;
  PendingRescans rescans;
  async_util::Semaphore check_permits;
  async_util::Semaphore hand_off_permits;
  // A walk or a watcher's notice waits while the queue holds this many paths
  // (`FsSyncArgs::walk_queued`).
  const size_t walk_queued;
  // The entries of one changelist that run at once (`FsSyncArgs::entry_tasks`).
  const size_t entry_tasks;
  // Walks of this run; closed by `EngineRun`.
  async_util::TaskGroup walks;

  // The queue worker's record of running checks. `begin_check` is true when no check of `path`
  // runs (one now does); otherwise it marks one further check with `reason` and is false.
  // `end_check` ends a check of `path`: the reason of the pending further check, if any, which
  // then counts as running.
  bool begin_check(const Path& path, const std::string& reason);
  std::optional<std::string> end_check(const Path& path);
  // The paths taken off the queue whose checks have not finished (for tests and diagnostics).
  size_t checks_in_flight() const;

 private:
  struct Start;  // What a run starts from in the ledger (syncfs.cc).
  static Start start_from(const FsSyncArgs& args, const Changelist& first);
  FsSync(const FsSyncArgs& args, const Changelist& first, async_util::Executor ex, Start start);
  mutable std::mutex in_flight_mu_;
  // Paths being checked, with the reason of one further check when one is pending.
  std::unordered_map<Path, std::optional<std::string>, PathHash> in_flight_;
};

}  // namespace dovranel::syncfs
