// The per-root state that survives restarts of the daemon, and the one task that owns it.
//
// A root keeps how far it has applied its source of truth's journal (`offset`), the local events
// sent but not yet acknowledged (`journal`) and a random identifier made with the state
// (`dedup_id`). The state lives in one file per root under "<data_dir>/state", replaced whole,
// atomically and durably (`fs::write_file_atomic`: a temporary file, flushed, renamed over the
// state file, the directory flushed), never written in place.
//
// Ownership: `start_persist` loads (or resets) the state and starts `persist_loop`, which holds
// the only mutable copy. Everybody else changes it by sending update functions through the
// `PersistHandle` and reads it from the snapshot the loop publishes after each batch. Updates
// never wait for the disk; a burst of queued updates is applied in arrival order and saved once.
//
// Saving. `update` never waits; a change is on disk only once a save that includes it has
// finished, which `update_saved` and `flush` wait for (an offset or journal change is reported
// saved only then). A save that nobody waits for (no `update_saved`, `flush` or `stop` among the
// updates of its batch) waits up to 50 ms first, so that the updates following closely (the
// offset updates of a burst of changelists) share it; an update that waits ends that pause, and
// those that came during it are published once the save that holds them is done. Whenever a
// state is published, every state published before it has been saved (or its save failed). `stop` ends the owner in order: everything queued before it is applied and
// saved, then the loop ends, and only then does `stop` return.
//
// Only a missing state file means "no state yet" (the default is then saved at once). Any other
// failure to read it (unreadable, cut short, undecodable, or followed by stray bytes) is logged,
// the file is kept aside under its name with ".bad" appended (replacing an older one), and the
// root starts from the default state, saved at once. When the file cannot be moved aside, it
// stays until the first update's save replaces it.
//
// Thread rules: the handle may be copied and used from any task; the loop runs as its own task.
// All log lines use the target "dovranel::persist". Cancellation: a cancelled `start_persist`
// or `load_state` leaves nothing behind but what its finished file calls did; a cancelled loop
// keeps the file of its last completed save.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/async_util.h"
#include "base/codec.h"
#include "base/common.h"
#include "base/hash.h"
#include "storage/ledger.h"
#include "protocol/prot.h"
#include "shared.h"

namespace dovranel::persist {

using async_util::awaitable;
using Path = std::filesystem::path;

// A journal key: a path `Id` followed by a content `Id`.
using JournalKey = std::array<uint8_t, 32>;
JournalKey journal_key(const Id& path, const Id& content);
// The path `Id` and the content `Id` of `key`.
std::pair<Id, Id> key_ids(const JournalKey& key);

// Encoded as: offset (u64 index, u32 checksum), the journal (u64 count, then per entry the 32
// key bytes and the u32 count), the dedup_id (u64 16 and its bytes): 44 + 36 × n bytes; then,
// only when there are any states written for the peer or own acknowledged states, the states
// written for the peer (u64 count, then per entry the 32 key bytes and the u64 index): 8 + 40 × m
// bytes more; then, only when there are any, the own acknowledged states in the same form. A
// file without them reads as none.
struct PersistState {
  LogOffset offset;
  // Local events per (path, resulting content) that were sent and not yet acknowledged; a count
  // never stays at zero (the entry is removed).
  std::map<JournalKey, uint32_t> journal;
  Uuid dedup_id;
  DOVRANEL_FIELDS(offset, journal, dedup_id)
  // Contents written here for the peer from single events of the journal that `offset` has not
  // passed yet, per (path, content), with the journal index after the event, as earlier
  // versions kept them (the root's ledger keeps these facts now:
  // `ledger::LedgerRecord::written_for_peer`). `start_persist` moves those it can place into
  // the ledger; the others are kept until the offset passes them. Not part of the fields above:
  // saved after them (see above).
  std::map<JournalKey, uint64_t> for_peer;
  // The states of this machine's own events that the source of truth acknowledged, per (path,
  // content), with the journal index that the event lies before (`kPlaceNotKnown` until the
  // client knows it), as earlier versions kept them (the root's ledger keeps these facts now:
  // `ledger::LedgerRecord::sent`, without a bound on their number). `start_persist` moves those
  // whose paths the ledger records into it; the others are kept as before: once `offset` has
  // passed the event, while the state stands at its path (until `offset` passes a change of
  // the path to other content; at most `kStandingOwnKept` of them, those of the latest events).
  // Not part of the fields above: saved after them (see above).
  std::map<JournalKey, uint64_t> own_acked;

  // Offset {0, 0}, an empty journal and a new random `dedup_id`.
  static PersistState fresh();
  friend bool operator==(const PersistState&, const PersistState&) = default;
};

// A change of the state, applied by the owner task.
using Update = async_util::UniqueFunction<void(PersistState&)>;
// A published state: shared by everyone who looks at it, never changed.
using Snapshot = std::shared_ptr<const PersistState>;

// Adds one to the key's count (creating the entry with 1).
Update journal_write(JournalKey key);
// Takes one from the key's count, removing the entry at zero; a missing key logs ERROR
// "Couldn't find path in journal" and changes nothing.
Update journal_ack(JournalKey key);
// Where an own acknowledged state's event lies in the journal while that is not known.
inline constexpr uint64_t kPlaceNotKnown = std::numeric_limits<uint64_t>::max();
// At most this many own acknowledged states whose events `offset` has passed are kept.
inline constexpr size_t kStandingOwnKept = 1024;
// The source of truth acknowledged the event of `key`: `journal_ack`, and the state is noted as
// an own acknowledged one whose event's place is not known.
Update acknowledged(JournalKey key);
// The acknowledged event of `key` came back as the journal's event before the index `end`. A
// state whose event the offset has passed already is forgotten (whether its path moved on since
// is not known).
Update own_came_back(JournalKey key, uint64_t end);
// Every own acknowledged state whose event's place is not known lies before the journal index
// `end` (the end of an opening changelist, which covers every event acknowledged before it);
// those this places behind the offset are forgotten, as by `own_came_back`.
Update own_covered(uint64_t end);
// Empties the journal.
Update wipe_journal();
// Takes the counts of `earlier` (an earlier snapshot of the journal) from the journal, removing
// the keys that reach zero: the events sent before that snapshot leave it, those sent since
// stay until they are acknowledged.
Update forget_journal(std::map<JournalKey, uint32_t> earlier);
// Sets `offset` to the changelist's `end`, after logging ERROR "expected offset <= {} but found
// {}" (the changelist's `start`, the current offset) when the current index is past `start`'s;
// the states written for the peer whose events it has passed are forgotten, and so are the own
// acknowledged states whose events it has passed and whose paths the changelist brings to other
// content (and, beyond `kStandingOwnKept`, those of the earliest events).
Update advance_offset(prot::ChangelistAndRange changelist);

// The state file of `root` under `base`: a file directly in base / "state", named by the root's
// last component (at most 64 bytes of it; "root" for "/"), "-" and the hex of the `Id` of the
// root's text ("/" followed by its components joined by "/", the root directory and any "." or
// ".." component left out). For the root /home/a/docs: base/state/docs-<32 hex digits>. Names
// of two roots differ, and neither lies inside the other, whichever roots they are (names of
// earlier versions nested: `legacy_syncstate_path`). Pure path arithmetic.
Path construct_syncstate_path(const Path& base, const Path& root);

// Where earlier versions kept the state of `root`: base / "state" / every component of `root`
// but its root directory, "." and "..". For /home/a/docs: base/state/home/a/docs.
Path legacy_syncstate_path(const Path& base, const Path& root);

// Takes over a state saved by an earlier version: when no file is at
// `construct_syncstate_path(base, root)` and a regular file is at the legacy name, moves it there
// (durably) and removes the legacy directories it leaves empty. True when it moved one. Old files
// of roots no longer configured stay where they are, out of every new name's way. Fails with
// "moving <old> to <new>: <cause>" or the directory flush's error. Blocking.
Result<bool> take_over_legacy_state_blocking(const Path& base, const Path& root);

// The state in the file at `path`: nothing when no file is there (not found), else the decoded
// state, or the error reading or decoding it (a file holding anything but exactly one record
// fails: "<n> bytes after the state's <m>"). Blocking.
Result<std::optional<PersistState>> load_state_blocking(const Path& path);
awaitable<Result<std::optional<PersistState>>> load_state(Path path);

// Replaces the file at `path` with `state`, atomically and durably (on disk when this
// succeeds), creating missing parent directories. Blocking.
Status save_state_blocking(const Path& path, const PersistState& state);
awaitable<Status> save_state(Path path, PersistState state);

// Moves the file at `path` to `path` + ".bad" (replacing an older one) and flushes the
// directory: the new name, or the error. Blocking.
Result<Path> set_aside_blocking(const Path& path);

struct PersistControl;  // Shared by the handles and the owner task (persist.cc).

// The shared handle of one root's state. Copies share the owner task; the task ends once every
// sender (those of all copies and every `sender()` taken) is gone, or at `stop`.
class PersistHandle {
 public:
  // Queues `update` without waiting. Fails with "channel closed" once the owner task has ended.
  Status update(Update update);
  // Queues `update` and waits until the save of the batch holding it has finished: its outcome
  // (the save's error; "the state is kept in memory only" without a state file; "the state owner
  // has ended" when the owner is gone or ends before saving it).
  awaitable<Status> update_saved(Update update);
  // Waits until everything queued before has been saved (as `update_saved` of no change).
  awaitable<Status> flush();
  // Stops the owner task: everything queued before is applied and saved, the task ends (later
  // updates through any sender fail with "channel closed"), then this returns the last save's
  // outcome. For the one holder that ends the root; a second stop fails with "the state owner
  // has ended".
  awaitable<Status> stop();
  // A further sender of updates (for the engine and the client).
  async_util::Sender<Update> sender() const { return sender_; }
  // A copy of the latest published state (the loaded one until the first batch is applied).
  PersistState snapshot() const { return *snapshots_.borrow(); }
  // The latest published state itself, without a copy. Not null.
  Snapshot view() const { return snapshots_.borrow(); }
  // A receiver of published states that has seen the current one.
  async_util::WatchReceiver<Snapshot> snapshots() const { return snapshots_; }
  // Where the state is saved; empty when there is nowhere to save it.
  const Path& state_path() const { return state_path_; }
  // The root's ledger (beside the state file); none when there is nowhere to keep it or it
  // could not be opened.
  const std::shared_ptr<ledger::Ledger>& ledger() const { return ledger_; }

 private:
  friend awaitable<PersistHandle> start_persist(std::shared_ptr<const Config>, Path);
  PersistHandle(async_util::Sender<Update> sender, async_util::WatchReceiver<Snapshot> rx,
                Path state_path, std::shared_ptr<void> temp_base,
                std::shared_ptr<PersistControl> control, std::shared_ptr<ledger::Ledger> ledger)
      : sender_(std::move(sender)),
        snapshots_(std::move(rx)),
        state_path_(std::move(state_path)),
        temp_base_(std::move(temp_base)),
        control_(std::move(control)),
        ledger_(std::move(ledger)) {}
  async_util::Sender<Update> sender_;
  async_util::WatchReceiver<Snapshot> snapshots_;
  Path state_path_;
  // Owns the temporary base directory when `data_dir` was absent; removed with the last holder.
  std::shared_ptr<void> temp_base_;
  std::shared_ptr<PersistControl> control_;
  std::shared_ptr<ledger::Ledger> ledger_;
};

// Loads or resets the state of `root` (below `config->data_dir`, or below a new temporary
// directory when that is absent), opens the root's ledger (`ledger::ledger_path` of the state
// file; emptied when the state is new or reset, since what it records is relative to the saved
// offset), moves the states written for the peer and the own acknowledged states that the state
// holds into the ledger where it records their paths (on disk there before the state is saved
// without them; "Could not move the states of an earlier version into the ledger: {}" leaves
// them in the state), starts
// `persist_loop` as a task on the caller's executor and returns the handle. A
// state saved at the root's legacy name is taken over first ("Took over the state of {} saved by
// an earlier version"). Never fails: problems are logged ("Could not take over the state of {}
// saved by an earlier version: {}", "Could not create parent {}: {}", "Could not save state to
// {}: {}", "Error reading state: {}, resetting to default" followed by "Kept the unreadable state
// file as {}" or "Could not keep the unreadable state file aside: {}"; "Error reading ledger: {},
// starting it anew", and "Could not open the ledger: {}", after which the root runs without one).
awaitable<PersistHandle> start_persist(std::shared_ptr<const Config> config, Path root);

// The owner task: waits for an update, applies it and every further one already queued, in
// order, publishes a copy of the state on `tx` (the one the save writes), and saves it to
// `state_path` (a failure logs
// "Could not save state to {}: {}" and the state in memory stays), then tells the waiters of
// the batch (`update_saved`) the outcome. Ends when every sender of `rx` is gone, or after the
// batch holding a `stop`. An empty `state_path` keeps the state in memory only. `keep_alive` is
// held until the loop ends; `control` is shared with the handles (a loop without handles
// makes its own).
awaitable<void> persist_loop(async_util::Receiver<Update> rx, PersistState state,
                             async_util::WatchSender<Snapshot> tx, Path state_path,
                             std::shared_ptr<void> keep_alive = nullptr,
                             std::shared_ptr<PersistControl> control = nullptr);

std::string debug_string(const PersistState& s);
std::ostream& operator<<(std::ostream& os, const PersistState& s);

}  // namespace dovranel::persist
