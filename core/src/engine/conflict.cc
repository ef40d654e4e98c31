#include "engine/conflict.h"

namespace dovranel::conflict {

namespace {

bool is_dir_id(const Id& id) { return id == Id::directory(); }

}  // namespace

Decision decide(const Mode& mode, const Id& found, const Incoming& incoming, const Known& known) {
  const ChangelistEntry& entry = incoming.entry;
  Decision d;
  if (!mode.pull) {
    d.action = Action::KeepLocalState;
    return d;
  }
  if (found == entry.after) {
    d.action = Action::AlreadyThere;
    d.came_back = true;
    return d;
  }
  // This machine's removal whose acknowledgement a restart cut off goes out again as the same
  // event: the journal decides. Neither keeping the path missing (another machine may have
  // brought it back after the journal took the removal) nor a change from `after` (the removal
  // would be taken twice) is sound here.
  // Not where the directory above was removed here too (its removal, not handed on yet, goes
  // out once the walk finds it): written back, the path would make it again for the peer.
  if (incoming.first_of_run && known.found_sent_again) {
    d.action = known.parent_missing ? Action::Nothing : Action::Write;
    d.came_back = d.action == Action::Write && found == entry.before;
    return d;
  }
  // Written here for the peer before this run: the journal has it, and the path is no local
  // change, so neither rule about this machine's own states applies to it.
  const bool written_before = known.found_written_before;
  // A conflict decided before this run in favour of the local state, whose event was to follow
  // `after` in the journal and never got there: the slots of this run know nothing of it, and
  // would hand the local state on as a change made from `after`, which replaces `after`
  // everywhere without a copy. It is met as a conflict found now instead: the local state is
  // kept as the copy.
  if (incoming.first_of_run && known.after_overtaken_before && !written_before) {
    d.action = Action::Write;
    d.came_back = found == entry.before;
    d.conflict = found != entry.before;
    d.keep_local = d.conflict && !found.is_zero();
    d.remove_directory = !d.keep_local && is_dir_id(found) && !is_dir_id(entry.after);
    d.forget_taken = !incoming.one_event;
    return d;
  }
  if (incoming.first_of_run && mode.push && !written_before &&
      (known.after_sent_before || known.after_recorded_before)) {
    d.action = Action::KeepNewer;
    return d;
  }
  // The same in a root that does not push: what changed here since stays where it is, as it
  // would had the offset been saved past the entry; nothing goes out.
  if (incoming.first_of_run && !written_before && known.after_recorded_before) {
    d.action = Action::Nothing;
    return d;
  }
  // Nothing is recorded when nothing is written: a local change still waiting to be handed on
  // must not be overtaken by a state the path does not have. A path holding what was written
  // for the peer before a restart is brought to `after` all the same: the journal moved on
  // from it (a file made and removed again elsewhere). So is one holding the peer's state
  // agreed before this run, met by the run's first changelist (whose entry merges the events
  // since the saved offset, so that it may begin before that state and end where it began).
  const bool agreed_before = incoming.first_of_run && known.found_agreed_before;
  // And one holding this machine's own state agreed before this run, which such an entry
  // meets: the journal took that state after the saved offset and came back to where it began
  // (another machine removed it, or changed it back). That is another machine's change, with
  // no local one after it to keep: the path takes it without a copy (a tree made here and
  // removed elsewhere leaves no copies behind to go out again).
  const bool own_moved_back = incoming.first_of_run && known.found_own_agreed_before &&
                              entry.before == entry.after;
  if (entry.before == entry.after && !written_before && !agreed_before && !own_moved_back) {
    d.action = Action::Nothing;
    return d;
  }
  // A path back at `before` (made and removed again, an edit undone) has moved on too while
  // this machine's event of `after` has not come back; that event comes back with this entry
  // whatever it decides. A path that holds content written here for the peer took it from the
  // journal before this event, which is then the later one and is applied.
  d.came_back = found == entry.before;
  if (known.after_unreturned && !known.found_from_peer) {
    d.action = Action::OwnEarlier;
    d.came_back = true;
    return d;
  }
  d.forget_taken = !incoming.one_event;
  // A file (or link) changed here that has not gone out yet goes out after everything the
  // source of truth has handed on so far; a root that does not push never sends it, and a
  // missing file or a directory is left to the rules below.
  const bool follows =
      !written_before &&
      (known.found_unreturned || (mode.push && !found.is_zero() && !is_dir_id(found) &&
                                  known.found_to_be_sent));
  if (found != entry.before && follows) {
    d.action = Action::LocalFollows;
    d.conflict = true;
    return d;
  }
  // This machine's own state sent before this run and never acknowledged, its event taken by
  // the journal only after the run's first changelist, while the path moved on here since (a
  // directory made and removed again while the daemon was down): as in the first changelist,
  // the local state stays and goes out next with `after` as its `before`, rather than `after`
  // being written back over it. Not over a state written here for the peer: that came from the
  // journal before this event, which is then the later one.
  if (mode.push && !written_before && known.after_sent_unacknowledged) {
    d.action = Action::KeepNewer;
    return d;
  }
  d.action = Action::Write;
  d.conflict = found != entry.before && !written_before;
  // Content written here for the peer is in the journal already; what this machine made itself
  // is kept. So is a state it sent before this run, which the run's first changelist brought
  // back as if it were the peer's: the machine whose change came at the same time kept its own,
  // and every other one took this state for the peer's.
  // The same of the peer's state agreed before this run, which an entry of the run's first
  // changelist (merging the journal's events since the saved offset, so that its `before` may
  // come before that state) meets at the path.
  const bool from_peer = known.found_from_peer || agreed_before;
  d.keep_local = d.conflict && !found.is_zero() && !own_moved_back &&
                 (known.found_sent_before || !from_peer);
  d.remove_directory = !d.keep_local && is_dir_id(found) && !is_dir_id(entry.after);
  return d;
}

Decision when_directory_stays(const Decision& decided, const Incoming& incoming) {
  Decision d = decided;
  d.remove_directory = false;
  if (incoming.entry.after.is_zero()) {
    d.action = Action::KeepDirectory;
  } else {
    d.keep_local = true;
  }
  return d;
}

const char* action_name(Action a) {
  switch (a) {
    case Action::KeepLocalState: return "KeepLocalState";
    case Action::AlreadyThere: return "AlreadyThere";
    case Action::Nothing: return "Nothing";
    case Action::KeepNewer: return "KeepNewer";
    case Action::OwnEarlier: return "OwnEarlier";
    case Action::LocalFollows: return "LocalFollows";
    case Action::Write: return "Write";
    case Action::KeepDirectory: return "KeepDirectory";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const Decision& d) {
  os << action_name(d.action);
  if (d.conflict) os << " conflict";
  if (d.keep_local) os << " keep_local";
  if (d.remove_directory) os << " remove_directory";
  if (d.came_back) os << " came_back";
  if (d.forget_taken) os << " forget_taken";
  return os;
}

}  // namespace dovranel::conflict
