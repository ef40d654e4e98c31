// The ledger of one synchronised root: for every path, what the root last agreed with its
// source of truth (the content the journal holds for it as far as the root has applied the
// journal: the base from which a local change is a change), the content and fingerprint at
// which the engine last saw or wrote it, and where the agreed state came from. A restarted
// engine starts from it: a recorded path found gone is a removal from the agreed state, a path
// whose fingerprint is the recorded one holds the recorded content without being read.
//
// On disk: one file, next to the root's state file, made of an 8-byte header ("DVLEDGR1") and
// records appended one after another, each a u32 length, a u32 CRC-32K of the body and the body
// (little-endian): a put of a path's whole record, or its erasure. The record in memory is the
// last one written for its path. When the file holds more than twice as many records as there
// are paths (and at least `kCompactSlack` more), it is rewritten whole with one record per path
// (a new file, flushed, renamed over the old one, the directory flushed), so the file stays
// within a constant factor of what it records and a change costs the same whatever its size.
// Reading stops at the first record that is cut short or does not check (a crash while it was
// appended): the file is cut back to the last whole record before anything is appended to it.
//
// Changes are made in memory at once and written in the background, several at a time, without
// being flushed (so a killed process loses none that was written); a change is on disk once
// `flush` (called after it) has succeeded, which flushes every write before it at once. A
// background round that a flush waits for when it begins flushes as well, so that a change
// followed at once by a flush (the usual case) costs one round on the blocking pool, not two. Whatever
// relies on a change being durable (the saved offset that passes the event it records) flushes
// first. A failed flush takes back every write since the last one that succeeded: they are
// written again, and flushed, by the next round.
//
// Thread rules: every member may be called from any thread or task; the in-memory map is
// behind the ledger's own lock, held for one lookup or change only. File work runs on the
// blocking pool, one write at a time. Cancellation: a cancelled `flush` leaves the write it
// started running to its end; the changes stay queued or written. Log target "dovranel::ledger".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/async_util.h"
#include "base/common.h"
#include "storage/fs.h"
#include "base/hash.h"
#include "shared.h"

namespace dovranel::ledger {

using async_util::awaitable;
using Path = std::filesystem::path;

// Where an event's place in the journal is not known (see `LedgerRecord::sent_place`).
inline constexpr uint64_t kPlaceNotKnown = std::numeric_limits<uint64_t>::max();

// Where a path's agreed state came from.
enum class Origin : uint8_t {
  // Nothing agreed yet: a local entry seen here and not sent, or not come back yet.
  Seen = 0,
  // Sent from here; its event came back from the source of truth.
  Sent = 1,
  // Written here (or found here already) for an entry of the source of truth.
  ForPeer = 2,
  // A directory made here for the peer's entry below it, which the source of truth holds.
  ParentForPeer = 3,
  // The local version of a path kept beside it under a conflict name.
  ConflictCopy = 4,
  // Agreed while a local state, changed here before it came, stood at the path and was left to
  // replace it everywhere (a conflict whose local side follows in the journal): until another
  // state is agreed, what the path holds here is that conflict, not a change made from it.
  Overtaken = 5,
};

// The state a record of this origin agreed is the peer's: written here for an entry of the
// source of truth, or a directory made for one.
inline bool written_for_peer(Origin origin) {
  return origin == Origin::ForPeer || origin == Origin::ParentForPeer;
}

// One path's record. A record whose agreed and seen states are both the absent state is not
// kept (putting it erases the path), unless it notes a removal written for the peer.
struct LedgerRecord {
  Path path;  // Relative to the root.
  // The content `Id` the source of truth holds for the path, as far as the root has applied
  // its journal; the all-zero `Id` when it holds nothing.
  Id agreed;
  // The content the path held when it was last seen or written here, at `fingerprint` (the
  // all-zero `Id` for nothing there).
  Id seen;
  // The fingerprint at which the path held `seen`; none when it is not known (a file written
  // here and not seen since, or one changed too recently to trust its fingerprint).
  std::optional<fs::ModFingerprint> fingerprint;
  Origin origin = Origin::Seen;
  // `seen` was written here for an entry of the source of truth (its content, a removal, or a
  // directory made as the parent of the peer's entry below it), from a changelist that ends at
  // the journal index `written_end`, and no check has found other content there since: it is in
  // the journal, not a change of this machine's. Set, and on disk, before the write.
  bool written_for_peer = false;
  uint64_t written_end = 0;  // 0 without `written_for_peer`.
  // The last state this machine sent for the path (on disk here before its event went out),
  // while it tells this machine's own state from another's: until the source of truth's journal
  // moves the path on from it after its event.
  std::optional<Id> sent = std::nullopt;
  // The event of `sent` while it is not acknowledged, when the engine keeps it (a removal: see
  // `syncfs::EventSlots::send_again`): its uuid and its `before`. A restart sends that very
  // event again, and the source of truth takes it once whether or not it took it before.
  struct SentEvent {
    Uuid uuid;
    Id before;
    friend bool operator==(const SentEvent&, const SentEvent&) = default;
  };
  std::optional<SentEvent> sent_event = std::nullopt;
  // The source of truth acknowledged the event of `sent`.
  bool sent_acked = false;
  // The journal index that the event of `sent` lies before; `kPlaceNotKnown` until it is known
  // (the event came back, or an opening changelist covered it).
  uint64_t sent_place = kPlaceNotKnown;
  friend bool operator==(const LedgerRecord&, const LedgerRecord&) = default;
};

// The ledger file of a root whose state file is `state_path`: beside it, with ".ledger" added.
Path ledger_path(const Path& state_path);

class Ledger : public std::enable_shared_from_this<Ledger> {
 public:
  // The log may hold this many records more than twice the paths before it is compacted.
  static constexpr uint64_t kCompactSlack = 4096;
  // A background round flushes as well once this many bytes written since the last flush would
  // be kept for a failed flush to take back.
  static constexpr size_t kMaxUnflushed = 1 << 20;

  // Opens (or creates, with its missing parent directories) the ledger file at `file` and reads
  // it; a torn tail is cut off. Fails with "ledger <file>: <cause>" when the file cannot be
  // read, created or cut, or does not begin with the header. Changes are written by a task on
  // `ex` when one is given, otherwise only by `flush`. Blocking.
  static Result<std::shared_ptr<Ledger>> open_blocking(
      const Path& file, std::optional<async_util::Executor> ex = std::nullopt);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // The record of `path_id`, if any.
  std::optional<LedgerRecord> get(const Id& path_id) const;
  // A copy of every record, in no particular order.
  std::vector<std::pair<Id, LedgerRecord>> records() const;
  // Calls `visit` with every record, in no particular order, under the ledger's lock: `visit`
  // must not call the ledger.
  void for_each(const std::function<void(const Id&, const LedgerRecord&)>& visit) const;
  size_t size() const;
  // True when the record of `path_id` says that the source of truth holds `content` there and
  // that the path was last seen holding it, at a known fingerprint, the state agreed through an
  // event (sent from here or written for the peer); for the absent content, when there is no
  // record of the path.
  bool settled_at(const Id& path_id, const Id& content) const;

  // Sets the whole record of `path_id` (erasing it when both states are absent).
  void put(const Id& path_id, LedgerRecord record);
  // The source of truth holds `content` at `path` (from `origin`); what was seen stays. With
  // `end` (the journal index after the changelist that brought it), a state sent from here
  // whose event lies before `end` is forgotten when `content` is another (the journal moved the
  // path on from it); when it is `content`, its event lies before `end`.
  void agree(const Id& path_id, const Path& path, const Id& content, Origin origin,
             std::optional<uint64_t> end = std::nullopt);
  // The path held `content` at `fingerprint` (none: not known) when it was last seen or written
  // here; the agreed state stays, and so does the note of content written for the peer when
  // `content` is what was written. Nothing is written when that is what the record says already.
  void see(const Id& path_id, const Path& path, const Id& content,
           std::optional<fs::ModFingerprint> fingerprint);
  // `content` was written at `path` for an entry of the changelist ending at the journal index
  // `end` (see `LedgerRecord::written_for_peer`); the agreed state stays, and the fingerprint is
  // not known until the path is seen again.
  void write_for_peer(const Id& path_id, const Path& path, const Id& content, uint64_t end);
  // True when the record of `path_id` says that `content` was written there for the peer and
  // no check has found other content since.
  bool written_for_peer(const Id& path_id, const Id& content) const;
  // The saved offset has reached the journal index `offset`: a record kept only for its note of
  // a removal written for the peer from a changelist ending there or before goes.
  void passed(const Id& path_id, uint64_t offset);
  // This machine hands `state` of `path_id` on to the source of truth (see
  // `LedgerRecord::sent`), with its event when it is to be kept (`LedgerRecord::sent_event`);
  // nothing when the ledger has no record of the path. On disk once a flush after it has
  // succeeded: before the event goes out.
  void sent(const Id& path_id, const Id& state,
            std::optional<LedgerRecord::SentEvent> event = std::nullopt);
  // The source of truth acknowledged the event of `state` (when it is the path's sent state):
  // its event is no longer kept.
  void sent_acknowledged(const Id& path_id, const Id& state);
  // The event of `state` came back as the journal's event before the index `end` (when it is
  // the path's sent state and its place is not known yet).
  void sent_came_back(const Id& path_id, const Id& state, uint64_t end);
  // The event of the sent state `state` (not acknowledged) is not sent again: the journal moved
  // the path on to another state since, which stays. The sent state is forgotten, as when the
  // journal moves the path on after its event.
  void sent_withdrawn(const Id& path_id, const Id& state);
  // Every acknowledged sent state whose place is not known lies before the journal index `end`
  // (the end of an opening changelist, which covers every event acknowledged before it).
  void sent_covered(uint64_t end);
  // True when `state` is the path's sent state.
  bool sent_here(const Id& path_id, const Id& state) const;
  // Forgets `path_id`.
  void erase(const Id& path_id);

  // Completes once every change made before the call is on disk: success, or the error of the
  // write that failed (the changes stay queued and the next flush tries again). The caller
  // keeps the ledger alive until it completes.
  awaitable<Status> flush();
  // The same from a thread outside the runtime (tests, tools). Blocking.
  Status flush_blocking();

  // How many records the file holds, and how many times it was compacted (for tests and
  // benchmarks).
  uint64_t logged_records() const;
  uint64_t compactions() const;
  // How many rounds have written the file so far (for tests and benchmarks).
  uint64_t write_rounds() const;
  const Path& file() const { return file_; }

 private:
  Ledger(Path file, int fd, uint64_t size, uint64_t logged, std::optional<async_util::Executor> ex);
  // Applies `record` in memory (`mu_` held) and queues its encoding; true when the background
  // writer is to be started (`start_writer`, once `mu_` is let go).
  bool apply_locked(const Id& path_id, std::optional<LedgerRecord> record);
  // Writes what is queued (one round; `writing_` is held by the caller): the queued records, or
  // the whole map when the file is due for compaction (framed and written a piece at a time,
  // `mu_` held for one piece); with `sync`, flushed together with the writes of earlier rounds
  // not flushed yet. Blocking.
  Status write_round_blocking(bool sync);
  // Changes the record of `path_id` (a new one at `path`) with `edit`; nothing when that leaves
  // it as it was.
  void change(const Id& path_id, const Path& path, const std::function<void(LedgerRecord&)>& edit);
  // Changes the record of `path_id` with `edit` when there is one.
  void edit_existing(const Id& path_id, const std::function<void(LedgerRecord&)>& edit);
  // Starts the background writer, which holds `writing_` (taken by `apply_locked`).
  void start_writer();
  // Where a flush begins: the changes it waits for, and the failed rounds before it.
  struct FlushMark {
    uint64_t changes = 0;
    uint64_t failures = 0;
  };
  FlushMark flush_mark() const;
  // The outcome once the flush begun at `mark` is done (on disk, or a round failed since);
  // otherwise nothing, with `lead` set when the caller is to run the next round itself.
  std::optional<Status> flush_turn(const FlushMark& mark, bool& lead);
  // Runs write rounds until nothing is queued or one fails.
  awaitable<void> run_writer();

  const Path file_;
  const std::optional<async_util::Executor> ex_;

  mutable std::mutex mu_;
  // The records in memory, each kept in the compact form the file holds it in (ledger.cc);
  // guarded by mu_.
  class Records;
  std::unique_ptr<Records> records_;
  // The paths whose sent state is acknowledged and not placed (`sent_covered`); guarded by mu_.
  std::unordered_set<Id> unplaced_;
  Bytes pending_;              // Encoded changes not written yet; guarded by mu_.
  uint64_t pending_count_ = 0; // Records in `pending_`; guarded by mu_.
  uint64_t changes_ = 0;       // Changes made so far; guarded by mu_.
  uint64_t written_ = 0;       // Changes written to the file, flushed or not; guarded by mu_.
  uint64_t durable_ = 0;       // Changes on disk; guarded by mu_.
  // The changes that a flush waiting for a running round needs on disk; guarded by mu_.
  uint64_t flush_wanted_ = 0;
  uint64_t failures_ = 0;      // Write rounds that failed; guarded by mu_.
  std::optional<Error> last_error_;  // Guarded by mu_.
  bool writing_ = false;       // A round runs; guarded by mu_.
  uint64_t logged_ = 0;        // Records in the file; guarded by mu_.
  uint64_t compactions_ = 0;   // Guarded by mu_.
  // Bumped after every round (its outcome is in the fields above).
  async_util::WatchSender<uint64_t> rounds_;
  // Notified with `rounds_`, for `flush_blocking` waiting outside the runtime.
  std::condition_variable round_ended_;

  // Used by the one running round only.
  int fd_ = -1;
  uint64_t file_size_ = 0;    // Bytes of whole records (and the header) in the file.
  uint64_t synced_size_ = 0;  // Those of them flushed.
  Bytes unsynced_;            // The records written beyond `synced_size_`,
  uint64_t unsynced_count_ = 0;  // and their number.
};

// Encoding of one record's body (exposed for tests of the file format).
Bytes encode_put(const Id& path_id, const LedgerRecord& record);
Bytes encode_erase(const Id& path_id);

}  // namespace dovranel::ledger
