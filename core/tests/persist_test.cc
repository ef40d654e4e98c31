#include "storage/persist.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "base/async_util.h"
#include "base/file.h"
#include "storage/fs.h"
#include "base/log.h"
#include "testutil.h"

namespace dovranel::persist {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using testutil::hex_bytes;
using testutil::TempDir;
using testutil::to_hex;

Bytes read_file(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const Path& p, ByteView b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Id id_of(uint8_t fill) {
  std::array<uint8_t, Id::kSize> b{};
  b.fill(fill);
  return Id(b);
}

PersistState state_at(uint64_t index, uint32_t checksum) {
  PersistState s;
  s.offset = LogOffset{index, checksum};
  for (size_t i = 0; i < 16; ++i) s.dedup_id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return s;
}

TEST(PersistState, EncodesToTheDocumentedBytes) {
  PersistState s = state_at(7, 42);
  EXPECT_EQ(to_hex(encode(s)),
            "0700000000000000"
            "2a000000"
            "0000000000000000"
            "1000000000000000"
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  s.journal[journal_key(id_of(0x11), id_of(0x22))] = 3;
  Bytes e = encode(s);
  ASSERT_EQ(e.size(), 44u + 36u);
  EXPECT_EQ(to_hex(ByteView(e).subspan(12, 8 + 36)),
            "0100000000000000" + std::string(32, '1') + std::string(32, '2') + "03000000");
  auto back = decode<PersistState>(ByteView(e));
  ASSERT_OK(back);
  EXPECT_EQ(*back, s);
}

// Every root's state file lies directly in B/state, under a name of its own: no two roots share
// one, and none lies inside another's, whatever the roots (a root inside another included).
TEST(PersistState, StateFilesAreFlatAndOnePerRoot) {
  const Path state = "/B/state";
  const Path docs = construct_syncstate_path("/B", "/home/a/docs");
  EXPECT_EQ(docs.parent_path(), state);
  EXPECT_TRUE(docs.filename().native().starts_with("docs-")) << docs;
  EXPECT_EQ(docs.filename().native().size(), 5u + 32u) << docs;
  // One root, however written.
  for (Path same : {"/home/a/docs/", "/home/a/./docs", "/home//a/docs"}) {
    EXPECT_EQ(construct_syncstate_path("/B", same), docs) << same;
  }
  const std::string long_name(300, 'n');
  const std::vector<Path> roots = {"/home/a/docs", "/home/b/docs", "/x/right", "/x/right/proj",
                                   "/x/right-proj", "/", "/root", "/x/" + long_name,
                                   "/x/" + long_name + "2"};
  std::set<Path> names;
  for (const Path& r : roots) {
    const Path p = construct_syncstate_path("/B", r);
    EXPECT_EQ(p.parent_path(), state) << r;
    EXPECT_LE(p.filename().native().size(), 64u + 1 + 32) << r;
    names.insert(p);
  }
  EXPECT_EQ(names.size(), roots.size());
  EXPECT_TRUE(construct_syncstate_path("/B", "/").filename().native().starts_with("root-"));
  EXPECT_EQ(construct_syncstate_path("/B", "/x/../../etc"),
            construct_syncstate_path("/B", "/x/etc"));
  // Where earlier versions kept them.
  EXPECT_EQ(legacy_syncstate_path("/B", "/home/a/docs"), Path("/B/state/home/a/docs"));
  EXPECT_EQ(legacy_syncstate_path("/B", "/x/../../etc"), Path("/B/state/x/etc"));
}

TEST(PersistState, UpdatesChangeOnlyWhatTheyName) {
  log::CaptureForTest capture;
  PersistState s = state_at(9, 1);
  JournalKey k = journal_key(id_of(1), id_of(2));
  journal_write(k)(s);
  journal_write(k)(s);
  journal_ack(k)(s);
  EXPECT_EQ(s.journal.at(k), 1u);
  journal_ack(k)(s);
  EXPECT_TRUE(s.journal.empty());
  EXPECT_TRUE(capture.messages().empty());
  journal_ack(k)(s);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Couldn't find path in journal"});
  EXPECT_TRUE(s.journal.empty());

  journal_write(k)(s);
  wipe_journal()(s);
  EXPECT_TRUE(s.journal.empty());

  // Forgetting an earlier snapshot takes its counts only; a key it does not hold stays.
  capture.clear();
  const JournalKey other = journal_key(Id::directory(), Id());
  journal_write(k)(s);
  journal_write(k)(s);
  journal_write(other)(s);
  forget_journal({{k, 1}})(s);
  EXPECT_EQ(s.journal, (std::map<JournalKey, uint32_t>{{k, 1}, {other, 1}}));
  forget_journal({{k, 5}, {journal_key(Id(), Id::directory()), 1}})(s);
  EXPECT_EQ(s.journal, (std::map<JournalKey, uint32_t>{{other, 1}}));
  wipe_journal()(s);
  EXPECT_TRUE(capture.messages().empty());

  capture.clear();
  prot::ChangelistAndRange behind{{}, LogOffset{5, 0}, LogOffset{12, 0xab}};
  advance_offset(behind)(s);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"expected offset <= 5-00000000 but found 9-00000001"});
  EXPECT_EQ(s.offset, (LogOffset{12, 0xab}));
  capture.clear();
  prot::ChangelistAndRange next{{}, LogOffset{12, 0xab}, LogOffset{20, 2}};
  advance_offset(next)(s);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(s.offset, (LogOffset{20, 2}));

  // A state written for the peer that an earlier version saved is kept until the offset passes
  // its event.
  const JournalKey early = journal_key(id_of(3), id_of(4));
  const JournalKey late = journal_key(id_of(5), id_of(6));
  s.for_peer = {{early, 22}, {late, 30}};
  advance_offset(prot::ChangelistAndRange{{}, LogOffset{20, 2}, LogOffset{22, 3}})(s);
  EXPECT_EQ(s.for_peer, (std::map<JournalKey, uint64_t>{{late, 30}}));
  advance_offset(prot::ChangelistAndRange{{}, LogOffset{22, 3}, LogOffset{31, 4}})(s);
  EXPECT_TRUE(s.for_peer.empty());
  EXPECT_TRUE(capture.messages().empty());
}

// An acknowledged own state's event is placed in the journal once it comes back, or at the
// latest with the next opening changelist. Once the offset has passed the event, the state is
// kept while it stands at its path: until a changelist the offset passes brings the path to other
// content (at most `kStandingOwnKept` of them, those of the latest events).
TEST(PersistState, OwnAcknowledgedStatesAreKeptWhileTheyStandAtTheirPaths) {
  PersistState s = state_at(10, 1);
  const JournalKey back = journal_key(id_of(1), id_of(2));
  const JournalKey later = journal_key(id_of(3), id_of(4));
  const JournalKey open = journal_key(id_of(5), id_of(6));
  for (const JournalKey& k : {back, later, open}) {
    journal_write(k)(s);
    acknowledged(k)(s);
  }
  EXPECT_TRUE(s.journal.empty());
  EXPECT_EQ(s.own_acked, (std::map<JournalKey, uint64_t>{
                             {back, kPlaceNotKnown}, {later, kPlaceNotKnown}, {open, kPlaceNotKnown}}));
  own_came_back(back, 13)(s);
  own_came_back(back, 16)(s);  // an earlier event of the same state: the place stays
  own_came_back(later, 15)(s);
  // A new connection's opening changelist covers what is still not placed.
  own_covered(18)(s);
  const std::map<JournalKey, uint64_t> placed{{back, 13}, {later, 15}, {open, 18}};
  EXPECT_EQ(s.own_acked, placed);
  auto passing = [](uint64_t from, uint64_t to, std::vector<std::pair<Id, Id>> moved) {
    prot::ChangelistAndRange c{{}, LogOffset{from, 1}, LogOffset{to, 2}};
    for (const auto& [path, after] : moved) c.changelist.entries[path] = ChangelistEntry{Id(), after};
    return advance_offset(std::move(c));
  };
  // Passed by the changelist of its own event, and by one that leaves its path alone: it stands.
  passing(10, 13, {{id_of(1), id_of(2)}})(s);
  passing(13, 14, {{id_of(7), id_of(8)}})(s);
  EXPECT_EQ(s.own_acked, placed);
  // Its path brought to other content: gone; the other two are passed, and stand.
  passing(14, 18, {{id_of(1), id_of(9)}, {id_of(3), id_of(4)}})(s);
  EXPECT_EQ(s.own_acked, (std::map<JournalKey, uint64_t>{{later, 15}, {open, 18}}));
  // Acknowledged again: its new event's place is not known, whatever the old one's was. Placed
  // behind the offset only now, whether its path moved on since is not known: gone at once.
  journal_write(later)(s);
  acknowledged(later)(s);
  own_covered(17)(s);
  const JournalKey late = journal_key(id_of(3), id_of(10));
  journal_write(late)(s);
  acknowledged(late)(s);
  own_came_back(late, 18)(s);
  EXPECT_EQ(s.own_acked, (std::map<JournalKey, uint64_t>{{open, 18}}));

  // Beyond the bound, those of the earliest events go.
  auto numbered = [](size_t i) {
    std::array<uint8_t, Id::kSize> b{};
    b[0] = 0xEE;
    b[1] = static_cast<uint8_t>(i);
    b[2] = static_cast<uint8_t>(i >> 8);
    return journal_key(Id(b), id_of(11));
  };
  for (size_t i = 0; i <= kStandingOwnKept; ++i) s.own_acked[numbered(i)] = 19 + i;
  passing(18, 20 + kStandingOwnKept, {})(s);
  EXPECT_EQ(s.own_acked.size(), kStandingOwnKept);
  EXPECT_FALSE(s.own_acked.contains(open));
  EXPECT_FALSE(s.own_acked.contains(numbered(0)));
  EXPECT_TRUE(s.own_acked.contains(numbered(1)));
  EXPECT_TRUE(s.own_acked.contains(numbered(kStandingOwnKept)));
}

class PersistTest : public testutil::AsyncTest {
 protected:
  PersistTest() : AsyncTest(2) {
    auto c = std::make_shared<Config>();
    c->data_dir = tmp_.path();
    config_ = c;
    state_path_ = construct_syncstate_path(tmp_.path(), root_);
  }

  PersistHandle start() {
    auto f = [this]() -> async_util::awaitable<PersistHandle> {
      return start_persist(config_, root_);
    };
    return rt_.block_on(f);
  }

  // Waits until the published state satisfies `pred`.
  template <class Pred>
  PersistState wait_for(const PersistHandle& h, Pred pred) {
    auto f = [&]() -> async_util::awaitable<PersistState> {
      auto rx = h.snapshots();
      for (;;) {
        PersistState s = *rx.borrow_and_update();
        if (pred(s)) co_return s;
        bool alive = co_await rx.changed();
        if (!alive) throw std::runtime_error("owner ended");
      }
    };
    return rt_.block_on(f);
  }

  // Publishes a marker update and, once it is visible, checks that the file holds `s` (plus the
  // marker when its own save has finished as well).
  void expect_saved_after_marker(PersistHandle& h, const PersistState& s) {
    JournalKey marker = journal_key(id_of(0xEE), id_of(0xEE));
    ASSERT_OK(h.update(journal_write(marker)));
    wait_for(h, [&](const PersistState& x) { return x.journal.count(marker) == 1; });
    auto loaded = load_state_blocking(state_path_);
    ASSERT_OK(loaded);
    ASSERT_TRUE(loaded->has_value());
    PersistState got = **loaded;
    got.journal.erase(marker);
    EXPECT_EQ(got, s);
  }

  TempDir tmp_;
  Path root_ = "/home/a/docs";
  std::shared_ptr<const Config> config_;
  Path state_path_;
};

// The states written for the peer follow the record in the file, only when there are any: a
// file without them is what earlier versions wrote and read, and reads as none.
TEST_F(PersistTest, StatesWrittenForThePeerFollowTheRecordOnlyWhenThereAreAny) {
  PersistState s = state_at(7, 42);
  s.journal[journal_key(id_of(0x11), id_of(0x22))] = 3;
  ASSERT_OK(save_state_blocking(state_path_, s));
  EXPECT_EQ(read_file(state_path_), encode(s));

  s.for_peer[journal_key(id_of(0x33), id_of(0x44))] = 9;
  s.for_peer[journal_key(id_of(0x55), id_of(0x66))] = 12;
  ASSERT_OK(save_state_blocking(state_path_, s));
  Bytes file = read_file(state_path_);
  const size_t record = encode(s).size();
  ASSERT_EQ(file.size(), record + 8 + 2 * 40);
  EXPECT_EQ(to_hex(ByteView(file).subspan(record, 8 + 40)),
            "0200000000000000" + std::string(32, '3') + std::string(32, '4') + "0900000000000000");
  Result<std::optional<PersistState>> back = load_state_blocking(state_path_);
  ASSERT_OK(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, s);

  // Anything else after them is no state a save wrote.
  file.push_back('x');
  write_file(state_path_, ByteView(file));
  Result<std::optional<PersistState>> refused = load_state_blocking(state_path_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), fmt::format("{} bytes after the state's {}", 8 + 2 * 40 + 1, record));
}

// The own acknowledged states follow the states written for the peer, only when there are any;
// with none written for the peer, an empty list of those stands before them.
TEST_F(PersistTest, OwnAcknowledgedStatesFollowTheStatesWrittenForThePeer) {
  const JournalKey own = journal_key(id_of(0x77), id_of(0x88));
  struct Row {
    const char* name;
    bool for_peer;
    std::string after_record;  // what follows the record, in hexadecimal
  };
  const std::string own_hex =
      "0100000000000000" + std::string(32, '7') + std::string(32, '8') + "0e00000000000000";
  const std::vector<Row> rows = {
      {"own only", false, "0000000000000000" + own_hex},
      {"both", true,
       "0100000000000000" + std::string(32, '3') + std::string(32, '4') + "0900000000000000" +
           own_hex},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PersistState s = state_at(7, 42);
    if (row.for_peer) s.for_peer[journal_key(id_of(0x33), id_of(0x44))] = 9;
    s.own_acked[own] = 14;
    ASSERT_OK(save_state_blocking(state_path_, s));
    Bytes file = read_file(state_path_);
    const size_t record = encode(s).size();
    ASSERT_GE(file.size(), record);
    EXPECT_EQ(to_hex(ByteView(file).subspan(record)), row.after_record);
    Result<std::optional<PersistState>> back = load_state_blocking(state_path_);
    ASSERT_OK(back);
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, s);
  }
  // Two empty lists are no state a save wrote.
  PersistState s = state_at(7, 42);
  Bytes file = encode(s);
  Bytes empty = encode(std::map<JournalKey, uint64_t>());
  for (int i = 0; i < 2; ++i) file.insert(file.end(), empty.begin(), empty.end());
  write_file(state_path_, ByteView(file));
  EXPECT_FALSE(load_state_blocking(state_path_).ok());
}

// A state file of an earlier version holds the states written for the peer and the own
// acknowledged states: the first start moves each one whose path the ledger records (a state
// written for the peer: with that content) into the ledger (on disk there before the state is
// saved without it); the others stay in the state until the offset passes them.
TEST_F(PersistTest, FactsOfAnEarlierVersionMoveIntoTheLedger) {
  const JournalKey placed = journal_key(id_of(0x31), id_of(0x41));
  const JournalKey unknown = journal_key(id_of(0x32), id_of(0x42));
  const JournalKey moved_on = journal_key(id_of(0x33), id_of(0x43));
  const JournalKey own = journal_key(id_of(0x31), id_of(0x61));
  const JournalKey own_unknown = journal_key(id_of(0x34), id_of(0x64));
  PersistState old = state_at(7, 42);
  old.for_peer = {{placed, 9}, {unknown, 10}, {moved_on, 11}};
  old.own_acked = {{own, 8}, {own_unknown, kPlaceNotKnown}};
  ASSERT_OK(save_state_blocking(state_path_, old));
  {
    auto l = ledger::Ledger::open_blocking(ledger::ledger_path(state_path_));
    ASSERT_OK(l);
    (*l)->see(id_of(0x31), "placed", id_of(0x41), std::nullopt);
    (*l)->see(id_of(0x33), "moved on", id_of(0x53), std::nullopt);
    ASSERT_OK((*l)->flush_blocking());
  }
  PersistState left = old;
  left.for_peer = {{unknown, 10}, {moved_on, 11}};
  left.own_acked = {{own_unknown, kPlaceNotKnown}};
  {
    log::CaptureForTest capture;
    PersistHandle h = start();
    EXPECT_EQ(h.snapshot(), left);
    EXPECT_TRUE(h.ledger()->written_for_peer(id_of(0x31), id_of(0x41)));
    EXPECT_FALSE(h.ledger()->written_for_peer(id_of(0x33), id_of(0x43)));
    auto stop = [&h]() -> async_util::awaitable<Status> { return h.stop(); };
    ASSERT_OK(rt_.block_on(stop));
    EXPECT_TRUE(capture.messages().empty()) << ::testing::PrintToString(capture.messages());
  }
  auto saved = load_state_blocking(state_path_);
  ASSERT_OK(saved);
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ(**saved, left);
  auto l = ledger::Ledger::open_blocking(ledger::ledger_path(state_path_));
  ASSERT_OK(l);
  EXPECT_TRUE((*l)->written_for_peer(id_of(0x31), id_of(0x41)));
  EXPECT_EQ((*l)->get(id_of(0x31))->written_end, 9u);
  EXPECT_TRUE((*l)->sent_here(id_of(0x31), id_of(0x61)));
  EXPECT_TRUE((*l)->get(id_of(0x31))->sent_acked);
  EXPECT_EQ((*l)->get(id_of(0x31))->sent_place, 8u);
}

TEST_F(PersistTest, MissingStateIsCreatedAndSavedAtOnce) {
  log::CaptureForTest capture;
  PersistHandle h = start();
  EXPECT_EQ(h.state_path(), construct_syncstate_path(tmp_.path(), root_));
  auto saved = load_state_blocking(state_path_);
  ASSERT_OK(saved);
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ(**saved, h.snapshot());
  EXPECT_EQ(h.snapshot().offset, LogOffset{});
  EXPECT_FALSE(h.snapshot().dedup_id.is_nil());
  EXPECT_TRUE(capture.messages().empty());
}

// A save cut off by a kill leaves its temporary file in the state directory, named by the
// process that made it: the next start removes such files, keeping this process's own (a save
// under way), a sibling kept in the older form that names no process, and every state.
TEST_F(PersistTest, TemporaryFilesThatAKilledSaveLeftAreRemovedAtTheStart) {
  const Path dir = tmp_.path() / "state";
  stdfs::create_directories(dir);
  const std::string other_process = "." + Uuid::new_v4().to_string() + "." +
                                    Uuid::new_v4().to_string() + ".dv-tmp";
  const std::string ours = file::temporary_sibling_name();
  const std::string older = file::kept_sibling_name();
  for (const std::string& name : {other_process, ours, older}) {
    std::ofstream(dir / name) << "a state cut short";
  }
  ASSERT_TRUE(file::is_left_by_another_process(other_process));
  log::CaptureForTest capture;
  PersistHandle h = start();
  EXPECT_FALSE(stdfs::exists(dir / other_process));
  EXPECT_TRUE(stdfs::exists(dir / ours));
  EXPECT_TRUE(stdfs::exists(dir / older));
  EXPECT_TRUE(stdfs::exists(state_path_));
  EXPECT_EQ(testutil::count_prefixed(capture, "Removed 1 temporary files that ended processes"),
            1u);
}

// A machine that synchronised /x/right and is then set to /x/right/proj saves the new root's
// state beside the old one's (which earlier versions made the new one's parent), and it
// survives a restart.
TEST_F(PersistTest, ARootMovedInsideAnotherSavesItsStateAndKeepsIt) {
  const Path right = tmp_.path() / "x" / "right", proj = right / "proj";
  auto at_offset = [](uint64_t n) -> Update {
    return [n](PersistState& s) { s.offset = LogOffset{n, static_cast<uint32_t>(n)}; };
  };
  auto run = [&](const Path& root, std::optional<uint64_t> set) {
    auto f = [&]() -> async_util::awaitable<PersistState> {
      PersistHandle h = co_await start_persist(config_, root);
      if (set) CO_EXPECT_OK(co_await h.update_saved(at_offset(*set)));
      PersistState now = h.snapshot();
      CO_EXPECT_OK(co_await h.stop());
      co_return now;
    };
    return rt_.block_on(f);
  };
  // The old root's state, where this version and where earlier ones kept it.
  EXPECT_EQ(run(right, 5).offset.index, 5u);
  ASSERT_OK(save_state_blocking(legacy_syncstate_path(tmp_.path(), right), state_at(5, 5)));

  log::CaptureForTest capture;
  EXPECT_EQ(run(proj, 9).offset.index, 9u);
  EXPECT_EQ(run(proj, std::nullopt).offset.index, 9u);
  EXPECT_TRUE(capture.messages().empty()) << ::testing::PrintToString(capture.messages());
  // The old root's state is still its own.
  EXPECT_EQ(run(right, std::nullopt).offset.index, 5u);
}

// A state saved at the nested name of earlier versions is taken over on the first start; old
// files of roots no longer configured stay out of the way.
TEST_F(PersistTest, AStateAtTheOldNameIsTakenOver) {
  const Path legacy = legacy_syncstate_path(tmp_.path(), root_);
  PersistState old = state_at(7, 42);
  old.journal[journal_key(id_of(0x11), id_of(0x22))] = 3;
  ASSERT_OK(save_state_blocking(legacy, old));
  // Another root's old file under the same old directory.
  ASSERT_OK(save_state_blocking(legacy_syncstate_path(tmp_.path(), "/home/a/other"), state_at(1, 1)));
  {
    log::CaptureForTest capture;
    PersistHandle h = start();
    EXPECT_EQ(h.snapshot(), old);
    EXPECT_THAT(capture.messages(),
                Contains("Took over the state of /home/a/docs saved by an earlier version"));
    EXPECT_FALSE(stdfs::exists(legacy));
    EXPECT_TRUE(stdfs::exists(legacy.parent_path() / "other"));
    auto f = [&]() -> async_util::awaitable<void> { CO_EXPECT_OK(co_await h.stop()); };
    rt_.block_on(f);
  }
  auto saved = load_state_blocking(state_path_);
  ASSERT_OK(saved);
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ(**saved, old);

  // Once taken over, a file at the old name again (an earlier version run meanwhile) is ignored.
  ASSERT_OK(save_state_blocking(legacy, state_at(1, 1)));
  PersistHandle again = start();
  EXPECT_EQ(again.snapshot(), old);
  EXPECT_TRUE(stdfs::exists(legacy));

  // The old directories a taken-over file leaves empty go.
  const Path lone = "/srv/lone/root";
  ASSERT_OK(save_state_blocking(legacy_syncstate_path(tmp_.path(), lone), state_at(3, 3)));
  auto lone_run = [&]() -> async_util::awaitable<PersistState> {
    PersistHandle h = co_await start_persist(config_, lone);
    co_return h.snapshot();
  };
  EXPECT_EQ(rt_.block_on(lone_run).offset.index, 3u);
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "state" / "srv"));
}

TEST_F(PersistTest, UpdatesApplyInOrderArePublishedAndSaved) {
  PersistHandle h = start();
  Uuid dedup = h.snapshot().dedup_id;
  JournalKey k = journal_key(id_of(3), id_of(4));
  prot::ChangelistAndRange c{{}, LogOffset{0, 0}, LogOffset{4, 4}};
  ASSERT_OK(h.update(journal_write(k)));
  ASSERT_OK(h.update(advance_offset(c)));
  auto sender = h.sender();
  ASSERT_OK(sender.try_send(journal_write(k)));
  ASSERT_OK(sender.try_send(journal_ack(k)));
  // Order matters: wiping last leaves an empty journal, wiping first would not.
  ASSERT_OK(h.update(wipe_journal()));
  ASSERT_OK(h.update(journal_write(journal_key(id_of(5), id_of(6)))));

  // Waits for the last update: an earlier state (k written, the offset advanced) has one
  // entry and the offset too.
  PersistState s = wait_for(h, [](const PersistState& s) {
    return s.offset.index == 4 && s.journal.count(journal_key(id_of(5), id_of(6))) == 1;
  });
  EXPECT_EQ(s.journal.size(), 1u);
  EXPECT_EQ(s.journal.count(journal_key(id_of(5), id_of(6))), 1u);
  EXPECT_EQ(s.dedup_id, dedup);
  // The owner saves a batch before it takes the next one, so once a later marker is published
  // the file holds this state (or the marker's, if that save is done too).
  expect_saved_after_marker(h, s);
  auto f = [&]() -> async_util::awaitable<PersistHandle> { return start_persist(config_, root_); };
  PersistHandle reopened = rt_.block_on(f);
  EXPECT_EQ(reopened.snapshot().offset, s.offset);
  EXPECT_EQ(reopened.snapshot().dedup_id, s.dedup_id);
  EXPECT_EQ(reopened.snapshot().journal.count(journal_key(id_of(5), id_of(6))), 1u);
}

// A state file that is not exactly one record (cut short by a crash of an older writer, empty,
// followed by stray bytes, or garbage) is never taken for a state: it is reported, kept aside
// as "<name>.bad", and the default state is saved in its place.
TEST_F(PersistTest, UnreadableStateIsKeptAsideAndReplacedByTheDefault) {
  Bytes good = encode(state_at(30, 3));
  Bytes with_journal = [] {
    PersistState s = state_at(31, 4);
    s.journal[journal_key(id_of(1), id_of(2))] = 2;
    return encode(s);
  }();
  Bytes trailing = good;
  trailing.push_back('x');
  Bytes huge_count = good;
  huge_count[12] = 0xff;  // the journal's entry count
  huge_count[19] = 0x7f;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"cut short", Bytes(good.begin(), good.begin() + 30)},
      {"cut inside a journal entry", Bytes(with_journal.begin(), with_journal.begin() + 50)},
      {"empty", Bytes()},
      {"stray bytes after the record", trailing},
      {"garbage", testutil::random_bytes(100, 5)},
      {"absurd journal length", huge_count},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(state_path_.parent_path());
    stdfs::create_directories(state_path_.parent_path());
    write_file(state_path_, ByteView(c.bytes));

    log::CaptureForTest capture;
    PersistHandle h = start();
    Path aside = state_path_;
    aside += ".bad";
    auto msgs = capture.messages();
    ASSERT_EQ(msgs.size(), 2u) << ::testing::PrintToString(msgs);
    EXPECT_THAT(msgs[0], HasSubstr("Error reading state: "));
    EXPECT_THAT(msgs[0], ::testing::EndsWith(", resetting to default"));
    EXPECT_EQ(msgs[1], "Kept the unreadable state file as " + path_to_string(aside));
    EXPECT_EQ(read_file(aside), c.bytes);
    EXPECT_EQ(h.snapshot().offset, LogOffset{});
    EXPECT_NE(h.snapshot().dedup_id, state_at(0, 0).dedup_id);
    auto saved = load_state_blocking(state_path_);
    ASSERT_OK(saved);
    ASSERT_TRUE(saved->has_value());
    EXPECT_EQ(**saved, h.snapshot());

    ASSERT_OK(h.update(journal_write(journal_key(id_of(1), id_of(1)))));
    PersistState s = wait_for(h, [](const PersistState& s) { return !s.journal.empty(); });
    expect_saved_after_marker(h, s);
    EXPECT_EQ(read_file(aside), c.bytes);
    auto stop = [&]() -> async_util::awaitable<Status> { return h.stop(); };
    ASSERT_OK(rt_.block_on(stop));  // No save of this case runs into the next.
  }
}

TEST_F(PersistTest, OnlyAMissingFileMeansNoState) {
  // A directory where the file should be: present, but it cannot be read.
  stdfs::create_directories(state_path_);
  auto r = load_state_blocking(state_path_);
  EXPECT_FALSE(r.ok());
  log::CaptureForTest capture;
  PersistHandle h = start();
  auto msgs = capture.messages();
  ASSERT_EQ(msgs.size(), 2u) << ::testing::PrintToString(msgs);
  EXPECT_THAT(msgs[0], HasSubstr("Error reading state: "));
  Path aside = state_path_;
  aside += ".bad";
  EXPECT_TRUE(stdfs::is_directory(aside));

  auto missing = load_state_blocking(tmp_.path() / "nope");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

// A change reported saved is in the file; a save that fails is reported as failed.
TEST_F(PersistTest, SavedMeansInTheFile) {
  PersistHandle h = start();
  prot::ChangelistAndRange c{{}, LogOffset{0, 0}, LogOffset{6, 66}};
  auto saved = [&](Update u) {
    auto f = [&]() -> async_util::awaitable<Status> { return h.update_saved(std::move(u)); };
    return rt_.block_on(f);
  };
  ASSERT_OK(saved(advance_offset(c)));
  auto loaded = load_state_blocking(state_path_);
  ASSERT_OK(loaded);
  EXPECT_EQ((*loaded)->offset, (LogOffset{6, 66}));

  // Updates sent without waiting are saved by the time a later flush returns.
  JournalKey k = journal_key(id_of(7), id_of(8));
  ASSERT_OK(h.update(journal_write(k)));
  auto flush = [&]() -> async_util::awaitable<Status> { return h.flush(); };
  ASSERT_OK(rt_.block_on(flush));
  loaded = load_state_blocking(state_path_);
  ASSERT_OK(loaded);
  EXPECT_EQ((*loaded)->journal.count(k), 1u);

  // A directory in the way of the file: the rename over it fails, and so does the report.
  stdfs::remove(state_path_);
  stdfs::create_directories(state_path_ / "in-the-way");
  log::CaptureForTest capture;
  Status failed = saved(journal_ack(k));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "renaming into place: Is a directory (os error 21)");
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("Could not save state to ")));
}

// Updates that nobody waits for (the engine's offset updates) reach the file on their own, those
// that follow them closely in the same save, and are published once saved with them.
TEST_F(PersistTest, UpdatesNobodyWaitsForAreSavedOnTheirOwn) {
  PersistHandle h = start();
  auto engine = h.sender();
  for (uint64_t i = 1; i <= 20; ++i) {
    prot::ChangelistAndRange c{{}, LogOffset{i - 1, i - 1}, LogOffset{i, i}};
    ASSERT_OK(engine.try_send(advance_offset(c)));
  }
  auto saved_offset = [&]() -> uint64_t {
    auto loaded = load_state_blocking(state_path_);
    return loaded.ok() && loaded->has_value() ? (**loaded).offset.index : 0;
  };
  ASSERT_TRUE(testutil::wait_until([&] { return saved_offset() == 20; }, "the offset saved"));
  PersistState s = wait_for(h, [](const PersistState& x) { return x.offset.index == 20; });
  EXPECT_EQ(s.offset, (LogOffset{20, 20}));
}

// A stop applies and saves everything queued before it, ends the owner task and only then
// returns; nothing is accepted afterwards.
TEST_F(PersistTest, StopSavesWhatWasQueuedAndEndsTheOwner) {
  PersistHandle h = start();
  auto engine = h.sender();
  for (uint8_t i = 0; i < 20; ++i) {
    ASSERT_OK(engine.try_send(journal_write(journal_key(id_of(i), id_of(i)))));
  }
  prot::ChangelistAndRange c{{}, LogOffset{0, 0}, LogOffset{9, 9}};
  ASSERT_OK(h.update(advance_offset(c)));
  auto stop = [&]() -> async_util::awaitable<Status> { return h.stop(); };
  ASSERT_OK(rt_.block_on(stop));
  EXPECT_TRUE(engine.is_closed());  // the owner task (the receiver) is gone
  EXPECT_FALSE(engine.try_send(wipe_journal()).ok());
  EXPECT_FALSE(h.update(wipe_journal()).ok());
  auto loaded = load_state_blocking(state_path_);
  ASSERT_OK(loaded);
  EXPECT_EQ((*loaded)->journal.size(), 20u);
  EXPECT_EQ((*loaded)->offset, (LogOffset{9, 9}));
  Status again = rt_.block_on(stop);
  EXPECT_ERR(again, "the state owner has ended");
}

// Updates queued while the owner is busy are applied together and saved once. Every save
// renames a new file over the state file, so the renames onto its name, seen through inotify,
// tell how many saves ran.
TEST_F(PersistTest, QueuedUpdatesAreSavedOnce) {
  auto channel = async_util::unbounded_channel<Update>();
  auto snapshots = async_util::watch<Snapshot>(std::make_shared<const PersistState>(state_at(0, 0)));
  for (uint8_t i = 0; i < 10; ++i) {
    ASSERT_OK(channel.first.try_send(journal_write(journal_key(id_of(i), id_of(i)))));
  }
  { auto drop = std::move(channel.first); }  // The loop ends once the queue is drained.

  stdfs::create_directories(state_path_.parent_path());
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  fs::File watch_fd(in);
  ASSERT_GE(::inotify_add_watch(in, state_path_.parent_path().c_str(), IN_MOVED_TO), 0);
  auto loop = [&]() -> async_util::awaitable<void> {
    return persist_loop(std::move(channel.second), state_at(0, 0), std::move(snapshots.first),
                        state_path_);
  };
  rt_.block_on(loop);
  size_t saves = 0;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
      if (ev->len > 0 && state_path_.filename() == ev->name) ++saves;
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  EXPECT_EQ(saves, 1u);

  auto loaded = load_state_blocking(state_path_);
  ASSERT_OK(loaded);
  EXPECT_EQ((*loaded)->journal.size(), 10u);
  EXPECT_EQ(*snapshots.second.borrow(), **loaded);
}

}  // namespace
}  // namespace dovranel::persist
