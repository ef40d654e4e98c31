// The per-path hand-off of a root's engine (entry `syncfs.h`, namespace `syncfs`): what the
// engine needs of the root's connection client (`EventClient`, published through the root's
// `ClientOverlord`), and the slots of one run (`EventSlots`, one `PathSlot` per path `Id`) that
// hand each path's newest state on to that client as an event.
//
// How it is used: a check that has read a new state of a path records it in the path's slot
// (`EventSlots::run_most_recent_for`, under the path's lock); the slot hands the newest state
// on, one event at a time per path, each event's `before` being the state handed on before it;
// a newer state overtakes one still waiting for its turn, so only the newest of a burst is sent.
// Content written on behalf of the peer is recorded in the same slots without an event
// (`assume_from_peer`, or `run_most_recent_for` without `deliver`), so it never travels back.
// The slots also remember the states delivered from here whose events have not come back in a
// changelist yet; the conflict rule asks about them (`returning`, `to_be_sent`, `from_peer`,
// `known_to_peer`).
//
// Bounds: a path has a slot while something is under way for it (a hand-off not yet ended, a
// delivery whose event has not come back, a caller using it); otherwise only its newest state
// and two flags are kept (about 40 bytes), from which its slot is made again when it is next
// used. A slot remembers at most `kSentKept` states sent and as many not come back. A path's hand-offs run
// one at a time, in the order they were scheduled; one that is overtaken waits, with its holds
// (the blobs its event names, the check's hand-off permit), until its turn has come, and is then
// skipped. The hand-offs of checks are bounded by the hand-off permits (path_check.h), those of
// applied entries (which send nothing) by the changelists under way (apply.h).
//
// Threads: thread-safe. A slot's fields are guarded by its own mutex, held for one
// compare-and-store only; the maps of slots and of settled states by one mutex, held for one
// lookup, insertion or settling (which takes the slot's mutex inside it); the client is asked
// without either. A hand-off runs as a task of its own, which ends once its
// event is acknowledged (the overlord repeats the delivery, "sending event", on later clients
// until then), or, overtaken, once its turn has come; it outlives the run that started it.
//
// Cancellation: a cancelled `run_most_recent_for` has recorded the newest state and may not have
// scheduled its hand-off. Failures: none (deliveries are repeated until acknowledged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/async_util.h"
#include "base/common.h"
#include "storage/db.h"
#include "base/hash.h"
#include "storage/ledger.h"

namespace dovranel::syncfs {

using async_util::awaitable;

// How many of the states a path last sent are remembered, to know them when they come back.
inline constexpr size_t kSentKept = 16;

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
  // `newest` is the state the run's first changelist brings the path to, taken up when the run
  // began, and that entry has not been decided yet (nothing has recorded a state since).
  bool newest_first = false;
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
    // Sent before this run without its acknowledgement, and going out again (`send_again`).
    bool again = false;
  };
  // Those of `sent` whose events have not come back in a changelist yet, oldest first; guarded
  // by `mu`.
  std::vector<Delivered> unreturned;
  async_util::RunMostRecent runner;
};

// The slots of one run, by path `Id`. A slot with nothing under way is settled: only its state
// is kept, and an equal slot is made from it when the path is next used.
class EventSlots {
 public:
  // Seeds every entry of `first` (the run's first changelist) with `after` as both states (to
  // be decided: `awaits_first`); a path that `first` does not name and `agreed` does (what the
  // root's ledger says the source of truth holds) with that state; both as written for the
  // peer. Each state delivered is recorded as sent in `ledger` (when given).
  EventSlots(const Changelist& first, ClientOverlord client,
             const std::vector<std::pair<Id, Id>>& agreed = {},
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
  // Hands on once more the event `Write {path_id, before, state}` that this machine sent as
  // `uuid` before this run and whose acknowledgement never came (see `Ledger::sent`): the path's
  // newest state, read here and handed on, is `state`, and the delivery goes out under `uuid`
  // again, so that the source of truth takes it only if it did not take it before. Called before
  // anything else uses the path's slot in this run; `holds` as for `run_most_recent_for`.
  awaitable<void> send_again(Id path_id, Id before, Id state, Uuid uuid,
                             std::vector<db::BlobHold> holds);
  // True when `state` is the path's state that `send_again` hands on once more and its event
  // has not come back in this run.
  bool sent_again(const Id& path_id, const Id& state) const;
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
  // True while the path's newest state is the one the run's first changelist brings it to, as
  // seeded, and that entry has not been decided (`first_decided`) nor anything recorded since.
  bool awaits_first(const Id& path_id) const;
  // The entry of the run's first changelist at the path has been decided, whatever it did.
  void first_decided(const Id& path_id);
  // Tells the root's current client (none published: nobody) that the entry of `path_id` in the
  // merged changelist ending at `end` is decided (see `EventClient::entry_decided`).
  void entry_decided(const Id& path_id, uint64_t end, bool replaced) const;
  // The path's newest state when it is a present entry that the source of truth holds: written
  // here for the peer (or seeded from the run's first changelist), or sent from here and come
  // back. Nothing otherwise (no slot, an absent state, a local state not yet come back).
  std::optional<Id> known_to_peer(const Id& path_id) const;
  // The number of paths that have a slot now, settled ones not counted (for tests and
  // diagnostics).
  size_t slots_in_use() const;

  // What is kept of a settled slot: its state (handed on and newest), whether it was read here,
  // whether it was sent from here, and whether it is the run's first changelist's state, still
  // to be decided (`PathSlot::newest_first`).
  struct Settled {
    Id state;
    bool local = false;
    bool sent = false;
    bool first = false;
  };
  // The maps, shared with the hand-off jobs (which may outlive the run) to settle their slot
  // once they end.
  struct Maps {
    std::mutex mu;  // Held only for one lookup, insertion or settling.
    std::unordered_map<Id, std::shared_ptr<PathSlot>> slots;  // Guarded by mu.
    boost::unordered_flat_map<Id, Settled, std::hash<Id>> settled;  // Guarded by mu.
    // The path's slot; one made from its settled state when it has one, or from nothing when
    // `make`; none otherwise.
    std::shared_ptr<PathSlot> find(const Id& path_id, bool make);
    // Settles the path's slot when only the map holds it, no hand-off is waiting and every
    // delivery has come back.
    void settle(const Id& path_id);
  };
  // A path's slot in use, settled again (when nothing is under way) as the use ends.
  class Use {
   public:
    Use(std::shared_ptr<Maps> maps, const Id& path_id, bool make);
    Use(Use&& o) noexcept = default;
    Use& operator=(Use&&) = delete;
    ~Use();
    explicit operator bool() const { return slot_ != nullptr; }
    PathSlot* operator->() const { return slot_.get(); }
    PathSlot& operator*() const { return *slot_; }
    const std::shared_ptr<PathSlot>& shared() const { return slot_; }
    // Ends the use now.
    void reset();

   private:
    std::shared_ptr<Maps> maps_;
    Id path_id_;
    std::shared_ptr<PathSlot> slot_;
  };

 private:
  Use find(const Id& path_id, bool make = false) const;
  std::shared_ptr<Maps> maps_;
  ClientOverlord client_;
  // Where each state sent is recorded (`ledger::Ledger::sent`), or none.
  std::shared_ptr<ledger::Ledger> ledger_;
};

// The job a scheduled hand-off runs (see `EventSlots::run_most_recent_for`). The event of a
// removal is recorded with the state it is sent as (`ledger::LedgerRecord::sent_event`), so
// that a restart before its acknowledgement sends that very event again. Only a removal's: it
// names no content, so it can go out again whatever the root's blob store holds then.
awaitable<void> hand_on_job(std::shared_ptr<PathSlot> slot, ClientOverlord client, Id new_id,
                            bool deliver, Id path_id,
                            std::shared_ptr<ledger::Ledger> ledger = nullptr);

}  // namespace dovranel::syncfs
