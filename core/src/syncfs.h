// The synchronisation engine of one root, local side: the in-memory index of known paths
// (`PathTrie`), the per-path hand-off of new states as events (`EventSlots`), the engine record
// (`FsSync`), the de-duplicating queue of paths that may have changed with its worker, the
// per-path check that reads a changed path into blobs and decides whether it changed, the intake
// of watcher events, walks of whole subtrees and the delayed rescans (`rescan_loop`).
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
// Runs: `start_fs_sync` runs the engine of a root until it is stopped; every run
// (`run_fs_sync`) builds a new `FsSync` (index and slots from the root's ledger and the run's
// first changelist, new queue and rescan channel) from the same `FsSyncArgs`.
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
// (and so its locks) is made once per root too. `EngineRun` owns a run's queue worker, rescan
// loop and walks, and ends them when it goes; checks and hand-offs already started finish on
// their own, under the root's locks, so a task of an ended run and one of the next run never
// work on one path at once.
//
// The connection client is the later layer above: the engine needs of it only `EventClient`,
// published through the root's client `Overlord`.
//
// Bounds: the queue worker takes one of `FsSyncArgs::check_permits` permits before it takes a
// path off the queue, so the backlog of a walk over a huge tree waits in the queue (one entry
// per path) rather than as suspended checks; and a path has at most one check running and one
// more pending at any time. Each check begins with one of `FsSyncArgs::hand_off_permits`
// permits, which goes with the state it hands on (and its blobs) until the event is
// acknowledged or overtaken: a tree changed all at once waits in the queue too, rather than as
// deliveries awaiting their acknowledgements.
//
// Threads: everything here runs as tasks on the runtime, except the iteration of a walk, which
// runs on the blocking pool in batches. An `FsSync` is shared by every task of its run; its
// fields are immutable or guarded by their own locks. Time (pauses between read attempts, the
// rescan window) comes from `FsSyncArgs::clock`. Log target: "dovranel::syncfs".
//
// Cancellation: a cancelled `enqueue_path` may have queued its path; a cancelled check releases
// its locks and permit and leaves the index as it was; a cancelled walk stops between batches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async_util.h"
#include "common.h"
#include "db.h"
#include "fs.h"
#include "hash.h"
#include "kvfs.h"
#include "ledger.h"
#include "persist.h"
#include "prot.h"
#include "shared.h"
#include "syncblob.h"

namespace dovranel::syncfs {

using async_util::awaitable;
using Path = std::filesystem::path;
using kvfs::PathHash;

inline constexpr std::string_view kTarget = "dovranel::syncfs";
// Checks that may run (or wait for their path's lock) at once.
inline constexpr size_t kCheckPermits = 256;
// States of paths that may be handed on and not yet acknowledged at once: each holds its
// blobs and its delivery until the source of truth acknowledges it.
inline constexpr size_t kHandOffPermits = 1024;
// Walk entries taken from the blocking pool and queued together.
inline constexpr size_t kWalkBatch = 512;
// How many of the states a path last sent are remembered, to know them when they come back.
inline constexpr size_t kSentKept = 16;
// Changelists that may be under way at once (started, their offset update not yet queued): a
// changelist whose entry keeps failing holds back the offset updates of every later one, which
// then wait behind it up to this many.
inline constexpr size_t kListsAhead = 256;
// How often the directories that the watcher could not watch are walked again.
inline constexpr std::chrono::seconds kUnwatchedRescan{60};
// The longest name of a directory entry.
inline constexpr size_t kMaxNameBytes = 255;

// ---- Path index -----------------------------------------------------------------------------

// What the engine last saw or wrote at a path. The default record (no fingerprint, the all-zero
// `Id`) is what a path without a node reads as.
struct IndexRecord {
  std::optional<fs::ModFingerprint> fingerprint;
  Id content_id;
  friend bool operator==(const IndexRecord&, const IndexRecord&) = default;
};

struct IndexEntry {
  Path rel_path;  // The node's whole path relative to the root; empty for the root node.
  IndexRecord record;
};

// A trie of path components; the whole index is its root node. Paths are relative; they are
// taken apart into their normal components ("." and empty components are skipped), and the
// empty path is the root node. Not thread-safe: the engine keeps it behind its reader-writer
// lock (`FsSync::path_index`).
class PathTrie {
 public:
  // An empty index: the root node, with the empty path and the default record.
  PathTrie();
  PathTrie(const PathTrie&) = delete;
  PathTrie& operator=(const PathTrie&) = delete;
  PathTrie(PathTrie&&) noexcept = default;
  PathTrie& operator=(PathTrie&&) noexcept = default;
  ~PathTrie();

  // Stores `record` at `path`, making the nodes on the way. True when it differs from what was
  // there before (a missing node reads as the default record). Afterwards no node on `path`
  // other than the root is left with no children and the default record.
  bool set(const Path& path, IndexRecord record);
  // A copy of the record at `path`, or the default record.
  IndexRecord get(const Path& path) const;
  // The entries of the node at `path` and of its descendants down to `depth` levels, in
  // pre-order (the node's own entry first); empty when there is no node at `path`. The pointers
  // are valid until the next `set`.
  std::vector<const IndexEntry*> get_children(const Path& path, size_t depth) const;
  // Appends `node`'s entry and, recursively down to `depth` levels, its children's.
  static void write_all(const PathTrie& node, std::vector<const IndexEntry*>& list, size_t depth);
  // The number of nodes, the root included.
  size_t node_count() const;

 private:
  explicit PathTrie(Path rel_path);
  const PathTrie* find(const Path& path) const;
  void prune_children();
  std::unordered_map<Path, std::unique_ptr<PathTrie>, PathHash> children_;
  IndexEntry entry_;
};

// ---- Handing changes on ---------------------------------------------------------------------

// What the engine needs of the root's connection client.
class EventClient {
 public:
  virtual ~EventClient() = default;
  // Sends the local change `kind` to the source of truth as the event `uuid` (counting it in the
  // journal of unacknowledged events) and completes once it is acknowledged. One hand-off is one
  // event: the overlord repeats a failed or overtaken call with the same `uuid`, which goes on
  // with the same delivery (counted once, sent under the same `uuid`) rather than starting a
  // new one.
  virtual awaitable<Status> deliver_event(EventKind kind, Uuid uuid) = 0;
  // Where in the journal the source of truth may have taken the event `uuid` (one passed to
  // `deliver_event`): at the end of the opening changelist of the first connection it went out
  // on, or later. Nothing while it has not gone out on any connection, so it comes after
  // everything the source of truth has handed on so far. 0 (anywhere) when that is not known.
  virtual std::optional<uint64_t> taken_from(const Uuid& uuid) const {
    (void)uuid;
    return 0;
  }
  // The entry of the path `path_id` in a changelist that merges several events (a reconnect's
  // opening changelist), ending at the journal index `end`, has been applied or has failed for
  // good. `replaced`: the path took the changelist's state over what it held (a change of this
  // machine's there was kept as a conflict copy first). The client holds back the events of the
  // path that went out on an earlier connection and were not acknowledged until the engine has
  // decided: they may be among the merged events or not, and the engine takes them as among
  // them. Once replaced they are not sent again (their content is the copy's now, or was
  // overtaken); otherwise they go out again.
  virtual void entry_decided(const Id& path_id, uint64_t end, bool replaced) {
    (void)path_id;
    (void)end;
    (void)replaced;
  }
};
using ClientRef = std::shared_ptr<EventClient>;
// The root's current client; operations wait while none is published.
using ClientOverlord = async_util::Overlord<ClientRef>;

// The hand-off state of one path.
struct PathSlot {
  explicit PathSlot(Id seed) : handed_on(seed), newest(seed) {}
  std::mutex mu;  // Guards `handed_on` and `newest`; held for one compare-and-store only.
  Id handed_on;   // The state the latest hand-off job took up: the `before` of the next event.
  Id newest;      // The newest state requested.
  bool newest_local = false;  // `newest` was read here (not written for the peer).
  // The latest states delivered as events from here (at most `kSentKept`); guarded by `mu`.
  // Vectors, not deques: every path has a slot, and an empty deque already holds a block of
  // its own.
  std::vector<Id> sent;
  // One state handed on as an event: the event's `uuid`, and the client it was first given to
  // (none before that), guarded by `mu`.
  struct Delivered {
    Id state;
    Uuid uuid;
    ClientRef client;
  };
  // Those of `sent` whose events have not come back in a changelist yet, oldest first; guarded
  // by `mu`.
  std::vector<Delivered> unreturned;
  async_util::RunMostRecent runner;
};

// The slots of one run, by path `Id`. Slots are never removed during a run.
class EventSlots {
 public:
  // Seeds a slot with `after` as both states for every entry of `first` (the run's first
  // changelist); a path that `first` does not name and `agreed` does (what the root's ledger
  // says the source of truth holds) gets its slot with that state, as written for the peer,
  // when it is first used. Each state delivered is recorded as sent in `ledger` (when given).
  EventSlots(const Changelist& first, ClientOverlord client,
             std::unordered_map<Id, Id> agreed = {},
             std::shared_ptr<ledger::Ledger> ledger = nullptr);
  EventSlots(const EventSlots&) = delete;
  EventSlots& operator=(const EventSlots&) = delete;

  // Records `new_id` as the path's newest state and schedules its hand-off; returns once it is
  // scheduled. Schedules nothing when `new_id` already is the newest state. The hand-off sends
  // `Write {path_id, handed_on, new_id}` through the client overlord (named "sending event",
  // repeated on later clients until acknowledged) when `deliver` is set and the state differs
  // from the one handed on; otherwise it only records the state. A newer request overtakes one
  // still waiting for its turn, so only the newest of a burst is sent. Callers hold the path's
  // lock (`lock_sync_path`). `holds` (the blobs the event names) live as long as the hand-off:
  // until its event is acknowledged, or until it is overtaken and its turn has come.
  awaitable<void> run_most_recent_for(Id path_id, Id new_id, bool deliver,
                                      std::vector<db::BlobHold> holds);
  // The same without holds.
  awaitable<void> run_most_recent_for(Id path_id, Id new_id, bool deliver);
  // Takes `state` as the path's newest state, written for the peer and handed on already (no
  // event): the next state handed on is sent with it as `before`. Callers hold the path's lock.
  void assume_from_peer(const Id& path_id, const Id& state);
  // The newest state requested for the path, or nothing when it has no slot.
  std::optional<Id> newest(const Id& path_id) const;
  // True when `state` was delivered from here and its event has not come back yet; it then
  // counts as come back, and so does every state delivered before it (the source of truth hands
  // events back in the order it took them).
  bool take_returning(const Id& path_id, const Id& state);
  // True when `state` was delivered from here and its event has not come back yet; with
  // `taken_before`, not counting a delivery that the source of truth may have taken before that
  // journal index (what `forget_returning_before` would take out).
  bool returning(const Id& path_id, const Id& state,
                 std::optional<uint64_t> taken_before = std::nullopt) const;
  // True when `state`, found at the path, is to be handed on from here (so its event follows
  // everything the source of truth has handed on so far) with a `before` other than `other`:
  // it is the newest state read here and waits to be handed on, or no check has read it yet.
  bool to_be_sent(const Id& path_id, const Id& state, const Id& other) const;
  // Every state delivered from here for the path whose event the source of truth may have
  // taken before the journal index `end` counts as come back (see `EventClient::taken_from`).
  void forget_returning_before(const Id& path_id, uint64_t end);
  // True when `state` is the path's newest state and was written here for the peer (or seeded
  // from the run's first changelist), not read from a local change.
  bool from_peer(const Id& path_id, const Id& state) const;
  // Tells the root's current client (none published: nobody) that the entry of `path_id` in the
  // merged changelist ending at `end` is decided (see `EventClient::entry_decided`).
  void entry_decided(const Id& path_id, uint64_t end, bool replaced) const;
  // The path's newest state when it is a present entry that the source of truth holds: written
  // here for the peer (or seeded from the run's first changelist), or sent from here and come
  // back. Nothing otherwise (no slot, an absent state, a local state not yet come back).
  std::optional<Id> known_to_peer(const Id& path_id) const;

 private:
  // The path's slot; a path without one gets its seed's (from `agreed`) when `make`, or when
  // it has a seed.
  std::shared_ptr<PathSlot> find(const Id& path_id, bool make = false) const;
  mutable std::mutex mu_;  // Held only for one lookup or insertion.
  mutable std::unordered_map<Id, std::shared_ptr<PathSlot>> slots_;
  mutable std::unordered_map<Id, Id> seeds_;  // Guarded by mu_; taken out as slots are made.
  ClientOverlord client_;
  // Where each state sent is recorded (`ledger::Ledger::sent`), or none.
  std::shared_ptr<ledger::Ledger> ledger_;
};

// The job a scheduled hand-off runs (see `EventSlots::run_most_recent_for`).
awaitable<void> hand_on_job(std::shared_ptr<PathSlot> slot, ClientOverlord client, Id new_id,
                            bool deliver, Id path_id,
                            std::shared_ptr<ledger::Ledger> ledger = nullptr);

// The path blob of `path` through the stack `fs` (its byte form followed by "b") and its `Id`,
// the path `Id` that events and changelists name the path by.
BlobBytes path_blob(const fs::Fs& fs, const Path& path);

// ---- The engine record ----------------------------------------------------------------------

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
  // True while an entry of a changelist numbered below `list` is under way strictly below
  // `dir`, or at a path not known yet.
  bool earlier_below(const Path& dir, uint64_t list) const;
  // True while an entry under way makes `path` a directory, or makes a directory at a path that
  // is not known yet.
  bool directory_coming(const Path& path) const;
  // A receiver that sees every later change of the entries under way.
  async_util::WatchReceiver<uint64_t> changes() const { return changes_.subscribe(); }

 private:
  struct Item {
    std::optional<Path> path;
    Id after;
    uint64_t list = 0;
  };
  void bump();
  mutable std::mutex mu_;
  uint64_t next_key_ = 0;     // Guarded by mu_.
  uint64_t next_list_ = 0;    // Guarded by mu_.
  std::map<uint64_t, Item> items_;  // Guarded by mu_.
  async_util::WatchSender<uint64_t> changes_;
};

// What outlives the runs of one root's engine.
class FsSync;

struct RootState {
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
  // failed): changelists beyond `kListsAhead` wait in the channel, holding nothing here.
  async_util::Semaphore lists_ahead{kListsAhead};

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
  // (as not made yet; true when the note is new) and marked made once the write has put it
  // there (when the note is still there); an entry from the peer applied at the path drops the
  // note. While the note stays, the directory goes again once the peer's removals have emptied
  // it (`remove_parents_made_for_peer`): the peer never had it, or removed it before its entry
  // below arrived.
  bool note_parent_for_peer(const Path& dir);
  void mark_parent_made(const Path& dir);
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

 private:
  std::mutex mu_;
  std::set<Path> unreadable_;  // Guarded by mu_.
  std::set<Path> not_empty_;   // Guarded by mu_.
  std::set<Path> kept_;        // Guarded by mu_.
  std::map<Path, bool> parents_for_peer_;  // Guarded by mu_; the value: made.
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
  // The entry and offset tasks of the runs: they outlive the run that started them and end with
  // the engine; `start_fs_sync` puts a new group here and closes it when it is stopped.
  async_util::TaskGroup tasks;
  // Called with the record of every run once it is built (for tests and diagnostics).
  std::function<void(const std::shared_ptr<FsSync>&)> on_run;
};

// Where a notice comes from; only `Watcher` and `DirectoryChild` notices look into directories.
enum class EnqueueOrigin { Walk, Watcher, DirectoryChild, DeletedParent };

// A rescan request: a path asks for a delayed walk of that subtree; nothing asks the rescan loop
// to end.
using RescanRequest = std::optional<Path>;

// The engine record of one run.
class FsSync {
 public:
  // A new record: the index holds what the root's ledger recorded (a path's fingerprint only
  // when it held the agreed content then, so that any other is read again), slots are seeded
  // from `first` and then from the ledger's agreed states, new queue and rescan channel (whose
  // receiving end is kept for `EngineRun`). Tasks of the run are spawned over `ex`.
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
  // The run's first changelist failed: the changelists its loop started meanwhile do not move
  // the offset (the next run applies them again with the first). Set before the first
  // changelist's offset turn is let go.
  std::atomic<bool> first_failed{false};
  async_util::UniqueQueue<Path, std::string, PathHash> queue;
  async_util::Sender<RescanRequest> rescan_sender;
  async_util::Semaphore check_permits;
  async_util::Semaphore hand_off_permits;
  // Walks of this run; closed by `EngineRun`.
  async_util::TaskGroup walks;

  // Takes the rescan channel's receiving end (once).
  std::optional<async_util::Receiver<RescanRequest>> take_rescan_receiver();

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
  static Start start_from(const FsSyncArgs& args);
  FsSync(const FsSyncArgs& args, const Changelist& first, async_util::Executor ex,
         std::pair<async_util::Sender<RescanRequest>, async_util::Receiver<RescanRequest>> rescans,
         Start start);
  std::optional<async_util::Receiver<RescanRequest>> rescan_receiver_;
  mutable std::mutex in_flight_mu_;
  // Paths being checked, with the reason of one further check when one is pending.
  std::unordered_map<Path, std::optional<std::string>, PathHash> in_flight_;
};

// ---- Checks ---------------------------------------------------------------------------------

// Queues `path` with `reason` (a path already waiting moves to the back with the new reason);
// for `Watcher` and `DirectoryChild` notices then runs `handle_directory_event` for it.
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
// check reads it again. Never fails: a read that fails
// for good (a permanent failure such as a FIFO, or no read permission) is logged once per path
// ("Cannot read {}: {}; ...") and ends the check without touching the index, holding up no other
// path; other read failures are retried. `hand_off` (a permit of `hand_off_permits`, or none)
// goes with the state handed on, until its event is acknowledged or overtaken.
awaitable<void> check_path(std::shared_ptr<FsSync> engine, Path path, std::string reason,
                           async_util::SemaphorePermit hand_off = {});

// Asks the rescan loop for a delayed walk of `path`, and queues the entries of the directory at
// `path` that the index has no node for (as `DirectoryChild`, so new trees are descended). A
// path that is not a directory lists nothing, silently.
awaitable<void> handle_directory_event(std::shared_ptr<FsSync> engine, Path path);

// ---- Intake, walks, rescans -----------------------------------------------------------------

// Does nothing when the engine does not push. Otherwise starts watching (its failure is the
// result), starts the walk of the whole root and queues every watcher event, one at a time.
// Directories the watcher reports as not watched (`fs::WatchEvent::unwatched`) are walked again
// every `kUnwatchedRescan` (on the engine's clock) for the rest of the run. The watcher's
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

// True when a check of a path indexed as `indexed` whose status is now `now` ends without
// reading it: a file or link seen at that very fingerprint.
bool unchanged_since_indexed(const IndexRecord& indexed, const fs::ModFingerprint& now);

// The smallest set of subtrees that covers a set of paths.
class PathLub {
 public:
  void insert(const Path& path);
  // The covering subtrees, in no particular order.
  std::vector<Path> paths() const;

 private:
  struct Node {
    std::optional<Path> leaf;
    std::unordered_map<Path, std::unique_ptr<Node>, PathHash> children;
  };
  static void collect(const Node& n, std::vector<Path>& out);
  Node root_;
};

// Waits for a request; gathers further requests for `rescan_window` after it (on the engine's
// clock), then logs "Rescanning {}" and walks each covering subtree, and waits again. Ends on the
// stop value (at once, also within a window: what was gathered is not walked) or when the
// channel has ended (after walking what it gathered).
awaitable<void> rescan_loop(std::shared_ptr<FsSync> engine,
                            async_util::Receiver<RescanRequest> requests);

// The background of one run: its queue worker and rescan loop, started at construction. `stop`
// (also run by the destructor) sends the stop value to the rescan loop and cancels the worker,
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

// ---- Applying changelists ------------------------------------------------------------------
//
// Every entry of a changelist becomes a task of its own (in `FsSync::tasks`): it fetches the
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
// changelists are under way at once; later ones wait in the channel. Running out of
// descriptors ("Too many open files") is a transient failure like any other, so once an entry
// that held the others back is applied, everything behind it follows.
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
//  - `before` equals `after`: nothing happens;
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
// decided again from the new state. Content written for the peer is recorded in the path's
// slot without an event, so it is never sent back; the index keeps the fingerprint seen before
// the write, so the check that the write raises reads the file once and finds that content.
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
// changelists; at most a minute from the last one); when it still holds
// entries afterwards (files of this machine, excluded ones), a removal ends with INFO "Not
// removing {}: it still holds entries that were not removed" (once per directory) and a
// replacement keeps the directory as a conflict copy.
//
// A root that does not pull writes nothing from the peer: each entry records `after` in the
// path's slot (without an event), clears the path's index record and queues the path, so that
// the root's own state is pushed again over whatever the peer holds; the offset still advances.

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
  // Called with true when the entry begins a wait that only other entries under way or later
  // changelists can end (a directory removal waiting for the removals below it), and with false
  // when that wait ends.
  std::function<void(bool)> waiting;
};
awaitable<Status> write_entry(std::shared_ptr<FsSync> engine, Path path, Id path_id,
                              ChangelistEntry entry, EntryOptions options = {});

// Starts one task per entry of `changes` and the offset update of the changelist (see above).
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

// ---- Runs -----------------------------------------------------------------------------------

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
struct Carried {
  prot::ChangelistAndRange changelist;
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
