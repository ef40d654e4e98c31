// The conflict rule of a root's engine: what applying one changelist entry at a path does, as
// one decision over what is found at the path, the incoming entry and what the root knows of
// the path's states (its ledger, and the states its current run handed on or wrote).
//
// Applying an entry is gather, decide, act: the engine looks at the path and its records
// (`syncfs::write_entry`), `decide` says what to do, and the engine does it (write, remove,
// keep a conflict copy, leave the path alone), logging what it did. Everything here is pure: no
// I/O, no locks, no clock, no log; the same inputs always give the same decision.
//
// Thread rules: none (values only). Cancellation: nothing here suspends.
#pragma once

#include <cstdint>
#include <ostream>

#include "base/common.h"
#include "base/hash.h"

namespace dovranel::conflict {

// How the root synchronises.
struct Mode {
  bool push = true;
  bool pull = true;
};

// The entry to apply.
struct Incoming {
  ChangelistEntry entry;
  // The entry belongs to the run's first changelist, the one that catches up with what the
  // source of truth took while this run was not there.
  bool first_of_run = false;
  // The entry stands for one event of the journal; otherwise it merges several (the opening
  // changelist of a connection), which tells nothing of the order of this machine's own events
  // among them.
  bool one_event = true;
};

// What the root knows of the path's states: of `found` (the content at the path now) and of
// the entry's `after`.
struct Known {
  // `found` was written here for the peer before this run, from an event the saved offset had
  // not passed: the journal has it, and it is no local change.
  bool found_written_before = false;
  // `found` is a state this machine sent before this run (acknowledged or not).
  bool found_sent_before = false;
  // `after` is a state this machine sent before this run.
  bool after_sent_before = false;
  // `after` is content (or a directory) that the root recorded before this run as agreed with
  // the source of truth (an entry applied here, whose write was done), last seen at the path
  // either as `after` or as a local state read there since (not one that `after` was left to,
  // see `after_overtaken_before`): an entry of the run's first changelist bringing it again is
  // one this root applied already (its offset was not saved past it), and a path that holds
  // something else changed here since. (Content noted as written for the peer is not enough:
  // the note goes to disk before the write, which a kill may have cut short.)
  bool after_recorded_before = false;
  // `found` is the state that the root recorded before this run as agreed with the source of
  // truth through an entry written here for the peer (or a directory made for one, or the
  // peer's removal, `found` being nothing): the peer's, as `found_from_peer` says of a state
  // written during the run, even where a later entry's note of its write (cut short by a kill)
  // replaced the note of `found`.
  bool found_agreed_before = false;
  // `found` is the state that the root recorded before this run as agreed with the source of
  // truth through this machine's own event come back (or, `found` being nothing, its removal).
  // Met by an entry of the run's first changelist that begins elsewhere, that event lies past
  // the saved offset (the offset never passes an entry the ledger has not agreed), and the
  // journal moved the path on from it since.
  bool found_own_agreed_before = false;
  // `after` is the state the root agreed before this run while its local state, changed here
  // before `after` came, stood at the path and was left to replace it everywhere (`LocalFollows`),
  // and nothing was agreed since: that local state's event did not reach the journal (it would
  // have moved the path on), and what stands at the path is still that conflict.
  bool after_overtaken_before = false;
  // `after` is the state this machine sent last and recorded before this run, whose event was
  // neither acknowledged nor seen coming back: the journal may take that event after the run's
  // first changelist (a commit of the connection a kill cut off, ending late).
  bool after_sent_unacknowledged = false;
  // `found` was written (or found) here for the peer during this run and nothing local has
  // replaced it since.
  bool found_from_peer = false;
  // `after` is one of the last states this run handed on whose event has not come back.
  bool after_unreturned = false;
  // The same of `found`, not counting, for an entry that merges several events, those the
  // source of truth took before the entry's changelist ends (they are among those it merges).
  bool found_unreturned = false;
  // `found` was read here and is still to be handed on from a state other than `after`.
  bool found_to_be_sent = false;
  // `found` is a removal this machine sent before this run whose acknowledgement never came,
  // going out again now as the same event: whether the journal took it before is not known,
  // and it takes it only if it did not.
  bool found_sent_again = false;
  // The directory that holds the path is missing here (removed here: a directory the peer
  // holds would have been made with its entries).
  bool parent_missing = false;
};

enum class Action {
  // The root does not pull: nothing of the peer's is written; the root's own state goes out
  // again over it (its record is cleared and the path queued).
  KeepLocalState,
  // The path holds `after` already: only the records are set.
  AlreadyThere,
  // The entry changes nothing (`before` equals `after`), or, in a root that does not push,
  // brings again in the run's first changelist a state the root recorded before this run while
  // the path changed here since: the path is left alone.
  Nothing,
  // `after` is this machine's own state, sent before this run, or one the root recorded before
  // this run, coming back in the run's first changelist (or, sent before this run and never
  // acknowledged, in a later one), and the path moved on from it since: the local state stays
  // and goes out next with `after` as its `before`.
  KeepNewer,
  // `after` is this machine's own earlier state coming back while the path moved on: the newer
  // local state follows it.
  OwnEarlier,
  // A conflict with a local change that follows in the journal: the local state stays and
  // replaces the incoming one everywhere; the machine the entry came from keeps that as a
  // conflict copy.
  LocalFollows,
  // `after` is brought to the path (written, or removed when missing). Also over a local state
  // that was to replace `after` before this run (`Known::after_overtaken_before`), in the run's
  // first changelist: it is kept as the copy, as for a conflict met now. Also over a removal
  // going out again (`Known::found_sent_again`) in the run's first changelist, without a
  // conflict: the path takes the journal's state, and that removal's event, if the journal had
  // not taken it, comes back after the changelist and removes the path again; if it had, the
  // state the journal moved on to since (another machine's) stays.
  Write,
  // A directory the peer removed still holds entries that are not to be removed: it stays, and
  // goes back to the peer with what it holds.
  KeepDirectory,
};

struct Decision {
  Action action = Action::Nothing;
  // The path held something other than what the entry expected: logged as a conflict
  // (`LocalFollows`, and a `Write` that is not clean).
  bool conflict = false;
  // `Write`: what stands at the path is renamed beside it as a conflict copy first.
  bool keep_local = false;
  // `Write`: the directory at the path is removed first (see `when_directory_stays`).
  bool remove_directory = false;
  // The entry's `after` counts as come back: the hand-offs of it (and those before it) are no
  // longer waited for.
  bool came_back = false;
  // The hand-offs of the path that the source of truth took before the entry's changelist ends
  // count as come back (an entry merging several events stands for them).
  bool forget_taken = false;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// The decision for `incoming` at a path that holds `found` (the all-zero `Id` for nothing,
// `Id::directory()` for a directory), given what the root knows. With `mode.pull` false the
// decision is `KeepLocalState` whatever is found (the caller need not look).
Decision decide(const Mode& mode, const Id& found, const Incoming& incoming, const Known& known);

// A `Write` with `remove_directory` whose directory still holds entries that are not to be
// removed (this machine's own, excluded ones): for a removal (`after` missing) the directory
// stays (`KeepDirectory`); for a replacement it is kept as the conflict copy (`keep_local`, no
// more removal). Precondition: `decided` is such a `Write`.
Decision when_directory_stays(const Decision& decided, const Incoming& incoming);

const char* action_name(Action a);
std::ostream& operator<<(std::ostream& os, const Decision& d);

}  // namespace dovranel::conflict
