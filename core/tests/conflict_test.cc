#include "engine/conflict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovranel::conflict {
namespace {

const Id kNone;  // nothing at the path
const Id kDir = Id::directory();
const Id kA = Id::hash(as_bytes(std::string("content a")));
const Id kB = Id::hash(as_bytes(std::string("content b")));
const Id kC = Id::hash(as_bytes(std::string("content c")));

constexpr Mode kBoth{true, true};
constexpr Mode kPullOnly{false, true};
constexpr Mode kPushOnly{true, false};

Incoming single(Id before, Id after) { return Incoming{ChangelistEntry{before, after}, false, true}; }
Incoming first_of_run(Id before, Id after) {
  return Incoming{ChangelistEntry{before, after}, true, true};
}
Incoming merged(Id before, Id after) {
  return Incoming{ChangelistEntry{before, after}, true, false};
}

struct Row {
  std::string name;
  Mode mode;
  Id found;
  Incoming incoming;
  Known known;
  Decision want;
};

TEST(ConflictRule, DecisionTable) {
  using enum Action;
  const std::vector<Row> rows = {
      // A root that does not pull keeps its own state, whatever the entry or the path.
      {"no pull", kPushOnly, kC, single(kA, kB), {}, {.action = KeepLocalState}},
      {"no pull, already there", kPushOnly, kB, single(kA, kB), {}, {.action = KeepLocalState}},

      // The path holds `after` already.
      {"file there", kBoth, kB, single(kA, kB), {}, {.action = AlreadyThere, .came_back = true}},
      {"removal done", kBoth, kNone, single(kA, kNone), {.after_unreturned = true},
       {.action = AlreadyThere, .came_back = true}},
      {"directory there", kBoth, kDir, merged(kNone, kDir), {},
       {.action = AlreadyThere, .came_back = true}},

      // Clean changes: the path holds `before`.
      {"clean edit", kBoth, kA, single(kA, kB), {}, {.action = Write}},
      {"clean creation", kBoth, kNone, single(kNone, kB), {}, {.action = Write}},
      {"clean removal", kBoth, kA, single(kA, kNone), {}, {.action = Write}},
      {"clean directory removal", kBoth, kDir, single(kDir, kNone), {.found_from_peer = true},
       {.action = Write, .remove_directory = true}},
      {"directory replaced by a file", kBoth, kDir, single(kDir, kA), {},
       {.action = Write, .remove_directory = true}},
      {"file replaced by a directory", kBoth, kA, single(kA, kDir), {}, {.action = Write}},
      // A local state that waits to be handed on, at `before` again (its event sent from there):
      // the path is back at `before`, and the entry is applied.
      {"back at before, to be sent", kBoth, kA, single(kA, kB),
       {.found_unreturned = true, .found_to_be_sent = true}, {.action = Write}},

      // An entry whose `before` is its `after` changes nothing...
      {"no change", kBoth, kC, single(kA, kA), {}, {.action = Nothing}},
      // ...unless the path holds what was written here for the peer before a restart.
      {"no change over content written before", kBoth, kC, single(kA, kA),
       {.found_written_before = true}, {.action = Write}},

      // This machine's own states coming back.
      {"own earlier state, path moved on", kBoth, kC, single(kA, kB), {.after_unreturned = true},
       {.action = OwnEarlier, .came_back = true}},
      {"own earlier state, path back at before", kBoth, kA, single(kA, kB),
       {.after_unreturned = true}, {.action = OwnEarlier, .came_back = true}},
      // Moved on to content written for the peer since: that came from the journal before this
      // event, which is applied.
      {"own earlier state under the peer's content", kBoth, kA, single(kA, kB),
       {.found_from_peer = true, .after_unreturned = true}, {.action = Write, .came_back = true}},
      {"own state sent before this run, path changed since", kBoth, kC, first_of_run(kA, kB),
       {.after_sent_before = true}, {.action = KeepNewer}},
      {"own state sent before this run, removed since", kBoth, kNone, first_of_run(kA, kB),
       {.after_sent_before = true}, {.action = KeepNewer}},
      // A state the root recorded before this run (written for the peer, or agreed), brought
      // again by the first changelist because the saved offset had not passed it: the path
      // changed here since.
      {"recorded before this run, path changed since", kBoth, kC, first_of_run(kNone, kB),
       {.after_recorded_before = true}, {.action = KeepNewer}},
      {"recorded before this run, removed since", kBoth, kNone, first_of_run(kNone, kB),
       {.after_recorded_before = true}, {.action = KeepNewer}},
      {"recorded before, path holds content written before", kBoth, kC, first_of_run(kA, kB),
       {.found_written_before = true, .after_recorded_before = true}, {.action = Write}},
      // The path holds the peer's state agreed before this run (a kill cut off the write of the
      // next entry, whose note replaced that of the state written): the first changelist's
      // entry, merged from an earlier `before`, replaces it without a copy, as it replaces the
      // peer's content written during the run.
      {"peer's state agreed before this run, a later write cut off", kBoth, kC, merged(kNone, kB),
       {.found_agreed_before = true}, {.action = Write, .conflict = true, .forget_taken = true}},
      {"peer's state agreed before, root does not push", kPullOnly, kC, merged(kNone, kB),
       {.found_agreed_before = true}, {.action = Write, .conflict = true, .forget_taken = true}},
      {"peer's state agreed before, one event", kBoth, kC, first_of_run(kA, kB),
       {.found_agreed_before = true}, {.action = Write, .conflict = true}},
      // A state sent from here too is kept; only the first changelist knows the state from
      // before the run; and the rules about this machine's own states still come first.
      {"peer's state agreed before, sent from here too", kBoth, kC, merged(kNone, kB),
       {.found_sent_before = true, .found_agreed_before = true},
       {.action = Write, .conflict = true, .keep_local = true, .forget_taken = true}},
      {"peer's state agreed before, not the first changelist", kBoth, kC, single(kA, kB),
       {.found_agreed_before = true}, {.action = Write, .conflict = true, .keep_local = true}},
      {"peer's state agreed before, own state sent before this run coming back", kBoth, kC,
       first_of_run(kA, kB), {.after_sent_before = true, .found_agreed_before = true},
       {.action = KeepNewer}},
      {"peer's state agreed before, handed on again since", kBoth, kC, merged(kNone, kB),
       {.found_agreed_before = true, .found_unreturned = true},
       {.action = LocalFollows, .conflict = true, .forget_taken = true}},
      // The first changelist's entry may end where it begins (the path made and removed, or
      // changed and changed back, since the saved offset; a kill cut off the write of the
      // next entry, a removal say): the peer's state agreed before is brought to `after` all
      // the same, without a copy; so is the peer's removal agreed before, nothing being there.
      {"peer's state agreed before, entry ends where it begins", kBoth, kC, merged(kNone, kNone),
       {.found_agreed_before = true}, {.action = Write, .conflict = true, .forget_taken = true}},
      {"peer's state agreed before, changed back", kBoth, kC, merged(kA, kA),
       {.found_agreed_before = true}, {.action = Write, .conflict = true, .forget_taken = true}},
      {"peer's state agreed before, changed back, root does not push", kPullOnly, kC,
       merged(kA, kA), {.found_agreed_before = true},
       {.action = Write, .conflict = true, .forget_taken = true}},
      {"peer's removal agreed before, made again", kBoth, kNone, merged(kA, kA),
       {.found_agreed_before = true}, {.action = Write, .conflict = true, .forget_taken = true}},
      {"peer's state agreed before, changed back, sent from here too", kBoth, kC, merged(kA, kA),
       {.found_sent_before = true, .found_agreed_before = true},
       {.action = Write, .conflict = true, .keep_local = true, .forget_taken = true}},
      {"peer's state agreed before, changed back, not the first changelist", kBoth, kC,
       single(kA, kA), {.found_agreed_before = true}, {.action = Nothing}},
      {"changed back, nothing agreed before", kBoth, kC, merged(kA, kA), {}, {.action = Nothing}},
      // The same over this machine's own state agreed before (its event came back, past the
      // saved offset, and another machine removed it, or changed it back, since): the path
      // takes the journal's state, and no copy is kept, though the state was sent from here
      // (a tree made here and removed elsewhere leaves no copies behind); a local change
      // made since is no agreed state, and stays. An entry that moves the path on to another
      // state still keeps this machine's own as the copy (the other machine's change may have
      // been made at the same time).
      {"own state agreed before, removed elsewhere", kBoth, kC, merged(kNone, kNone),
       {.found_sent_before = true, .found_own_agreed_before = true},
       {.action = Write, .conflict = true, .forget_taken = true}},
      {"own state agreed before, changed back elsewhere", kBoth, kC, merged(kA, kA),
       {.found_sent_before = true, .found_own_agreed_before = true},
       {.action = Write, .conflict = true, .forget_taken = true}},
      {"own directory agreed before, removed elsewhere", kBoth, kDir, merged(kNone, kNone),
       {.found_sent_before = true, .found_own_agreed_before = true},
       {.action = Write, .conflict = true, .remove_directory = true, .forget_taken = true}},
      {"own removal agreed before, made again elsewhere", kBoth, kNone, merged(kA, kA),
       {.found_sent_before = true, .found_own_agreed_before = true},
       {.action = Write, .conflict = true, .forget_taken = true}},
      {"own state agreed before, changed back, root does not push", kPullOnly, kC,
       merged(kA, kA), {.found_sent_before = true, .found_own_agreed_before = true},
       {.action = Write, .conflict = true, .forget_taken = true}},
      {"own state agreed before, changed elsewhere", kBoth, kC, merged(kNone, kB),
       {.found_sent_before = true, .found_own_agreed_before = true},
       {.action = Write, .conflict = true, .keep_local = true, .forget_taken = true}},
      {"own state agreed before, changed back, not the first changelist", kBoth, kC,
       single(kA, kA), {.found_sent_before = true, .found_own_agreed_before = true},
       {.action = Nothing}},
      {"own state agreed before, handed on again since", kBoth, kC, merged(kA, kA),
       {.found_sent_before = true, .found_own_agreed_before = true, .found_unreturned = true},
       {.action = LocalFollows, .conflict = true, .forget_taken = true}},
      // A root that does not push leaves the path as it changed since, and sends nothing.
      {"recorded before, root does not push", kPullOnly, kC, first_of_run(kA, kB),
       {.after_recorded_before = true}, {.action = Nothing}},
      {"recorded before, removed since, root does not push", kPullOnly, kNone,
       first_of_run(kNone, kB), {.after_recorded_before = true}, {.action = Nothing}},
      {"recorded before, content written before, root does not push", kPullOnly, kC,
       first_of_run(kA, kB), {.found_written_before = true, .after_recorded_before = true},
       {.action = Write}},
      // A local state left before this run to replace `after` everywhere (its event was to
      // follow in the journal, and never got there): the first changelist meets the conflict
      // again, and the local state is kept as the copy.
      {"left to follow before this run, restated", kBoth, kC, first_of_run(kB, kB),
       {.found_sent_before = true, .after_overtaken_before = true},
       {.action = Write, .conflict = true, .keep_local = true}},
      {"left to follow before this run, not read then", kBoth, kC, first_of_run(kB, kB),
       {.after_overtaken_before = true}, {.action = Write, .conflict = true, .keep_local = true}},
      {"left to follow before this run, removed since", kBoth, kNone, first_of_run(kB, kB),
       {.after_overtaken_before = true}, {.action = Write, .conflict = true}},
      {"left to follow before this run, merged", kBoth, kC, merged(kA, kB),
       {.after_overtaken_before = true},
       {.action = Write, .conflict = true, .keep_local = true, .forget_taken = true}},
      // A removal sent before this run whose acknowledgement never came goes out again as the
      // same event, and the journal decides: the path takes the journal's state meanwhile,
      // whatever else is known of it (the removal, if not taken before, comes back and removes
      // it again).
      {"removal sent again, the journal at its before", kBoth, kNone, merged(kNone, kA),
       {.found_sent_before = true, .found_unreturned = true, .found_sent_again = true},
       {.action = Write}},
      {"removal sent again, restated", kBoth, kNone, merged(kA, kA),
       {.found_sent_before = true, .found_sent_again = true}, {.action = Write}},
      {"removal sent again, its before sent before too", kBoth, kNone, merged(kNone, kA),
       {.found_sent_before = true, .after_sent_before = true, .found_sent_again = true},
       {.action = Write}},
      {"removal sent again, changed elsewhere", kBoth, kNone, first_of_run(kA, kB),
       {.found_sent_before = true, .found_sent_again = true}, {.action = Write}},
      {"removal sent again, its directory removed here", kBoth, kNone, merged(kNone, kA),
       {.found_sent_again = true, .parent_missing = true}, {.action = Nothing}},
      {"removal sent again, removed elsewhere too", kBoth, kNone, merged(kA, kNone),
       {.found_sent_again = true}, {.action = AlreadyThere, .came_back = true}},
      // After the first changelist it is an event not come back like any other.
      {"removal sent again, a later changelist", kBoth, kNone, single(kA, kB),
       {.found_sent_before = true, .found_unreturned = true, .found_sent_again = true},
       {.action = LocalFollows, .conflict = true}},
      {"removal sent again, root does not pull", kPushOnly, kNone, merged(kNone, kA),
       {.found_sent_again = true}, {.action = KeepLocalState}},
      // An event sent before this run and never acknowledged may be taken by the journal only
      // after the run's first changelist: coming back then while the path moved on here, the
      // local state stays all the same (a path at nothing made here by no check yet counts as
      // the peer's to the slots), unless the peer's state was written there since.
      {"sent before, not acknowledged, taken late, removed since", kBoth, kNone,
       single(kNone, kDir),
       {.after_sent_before = true, .after_sent_unacknowledged = true, .found_from_peer = true},
       {.action = KeepNewer, .came_back = true}},
      {"sent before, not acknowledged, taken late, edited since", kBoth, kC, single(kA, kB),
       {.after_sent_before = true, .after_sent_unacknowledged = true}, {.action = KeepNewer}},
      {"sent before, not acknowledged, the peer's state written since", kBoth, kC, single(kA, kB),
       {.found_written_before = true, .after_sent_unacknowledged = true}, {.action = Write}},
      {"sent before, not acknowledged, root does not push", kPullOnly, kNone, single(kNone, kDir),
       {.after_sent_unacknowledged = true}, {.action = Write}},
      // Only the run's first changelist brings states sent before the run back unknown, and only
      // a root that pushes has a newer state to send.
      {"sent before, not the first changelist", kBoth, kC, single(kA, kB),
       {.after_sent_before = true}, {.action = Write, .conflict = true, .keep_local = true}},
      {"sent before, root does not push", kPullOnly, kC, first_of_run(kA, kB),
       {.after_sent_before = true}, {.action = Write, .conflict = true, .keep_local = true}},
      {"sent before, path holds content written before", kBoth, kC, first_of_run(kA, kB),
       {.found_written_before = true, .after_sent_before = true}, {.action = Write}},

      // Conflicts with a local change that follows in the journal: the path is left alone.
      {"local file to be sent", kBoth, kC, single(kA, kB), {.found_to_be_sent = true},
       {.action = LocalFollows, .conflict = true}},
      {"local state sent, not come back", kBoth, kC, single(kA, kB), {.found_unreturned = true},
       {.action = LocalFollows, .conflict = true}},
      {"local removal sent, not come back", kBoth, kNone, single(kA, kB),
       {.found_unreturned = true}, {.action = LocalFollows, .conflict = true}},
      {"merged changelist, local state sent later", kBoth, kC, merged(kA, kB),
       {.found_unreturned = true}, {.action = LocalFollows, .conflict = true, .forget_taken = true}},
      // A root that does not push sends nothing; a missing file or a directory still to be sent
      // are left to the rules below.
      {"to be sent, root does not push", kPullOnly, kC, single(kA, kB), {.found_to_be_sent = true},
       {.action = Write, .conflict = true, .keep_local = true}},
      {"local removal to be sent", kBoth, kNone, single(kA, kB), {.found_to_be_sent = true},
       {.action = Write, .conflict = true}},
      {"local directory to be sent", kBoth, kDir, single(kA, kB), {.found_to_be_sent = true},
       {.action = Write, .conflict = true, .keep_local = true}},
      {"to be sent, but written for the peer before", kBoth, kC, single(kA, kB),
       {.found_written_before = true, .found_to_be_sent = true}, {.action = Write}},

      // Conflicts where the incoming state wins.
      {"local content kept as a copy", kBoth, kC, single(kA, kB), {},
       {.action = Write, .conflict = true, .keep_local = true}},
      {"peer's content replaced", kBoth, kC, single(kA, kB), {.found_from_peer = true},
       {.action = Write, .conflict = true}},
      {"own state sent before, taken for the peer's", kBoth, kC, single(kA, kB),
       {.found_sent_before = true, .found_from_peer = true},
       {.action = Write, .conflict = true, .keep_local = true}},
      {"nothing there, nothing to keep", kBoth, kNone, single(kA, kB), {},
       {.action = Write, .conflict = true}},
      {"local directory kept as a copy", kBoth, kDir, single(kA, kB), {},
       {.action = Write, .conflict = true, .keep_local = true}},
      {"peer's directory removed", kBoth, kDir, single(kA, kNone), {.found_from_peer = true},
       {.action = Write, .conflict = true, .remove_directory = true}},
      {"written for the peer before a restart", kBoth, kC, single(kA, kB),
       {.found_written_before = true}, {.action = Write}},
      {"merged changelist, conflict", kBoth, kC, merged(kA, kB), {},
       {.action = Write, .conflict = true, .keep_local = true, .forget_taken = true}},
      {"merged changelist, clean", kBoth, kA, merged(kA, kB), {},
       {.action = Write, .came_back = true, .forget_taken = true}},
  };
  for (const Row& r : rows) {
    Decision want = r.want;
    // Every entry that reaches the write at `before` counts its own event of `after` as back.
    if (want.action == Action::Write && r.found == r.incoming.entry.before) want.came_back = true;
    EXPECT_EQ(decide(r.mode, r.found, r.incoming, r.known), want) << r.name;
  }
}

TEST(ConflictRule, DirectoryThatStillHoldsEntries) {
  struct Case {
    std::string name;
    Incoming incoming;
    Decision want;
  };
  const std::vector<Case> cases = {
      // Removed by the peer: the directory stays and goes back with what it holds.
      {"removal", single(kDir, kNone), {.action = Action::KeepDirectory, .came_back = true}},
      // Replaced: the directory is kept as the conflict copy and the new content written.
      {"replacement", single(kDir, kA), {.action = Action::Write, .keep_local = true, .came_back = true}},
  };
  for (const Case& c : cases) {
    Decision decided = decide(kBoth, kDir, c.incoming, Known{.found_from_peer = true});
    ASSERT_TRUE(decided.remove_directory) << c.name;
    EXPECT_EQ(when_directory_stays(decided, c.incoming), c.want) << c.name;
  }
}

}  // namespace
}  // namespace dovranel::conflict
