#include "engine/syncfs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async_util.h"
#include "protocol/crypt.h"
#include "storage/db.h"
#include "base/log.h"
#include "engine/notify.h"
#include "syncfs_testutil.h"
#include "testutil.h"

namespace dovranel::syncfs {
namespace {

namespace stdfs = std::filesystem;
using async_util::JoinHandle;
using async_util::Semaphore;
using async_util::VirtualClock;
using fs::ModFingerprint;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using testutil::TempDir;

// ---- Path index -----------------------------------------------------------------------------

Id id_of(uint8_t b) {
  std::array<uint8_t, Id::kSize> bytes{};
  bytes.fill(b);
  return Id(bytes);
}
IndexRecord file_record(int64_t mtime, uint64_t size, uint32_t mode, uint8_t content) {
  ModFingerprint::File f{fs::Timespec{mtime, 0}, size, mode, fs::Timespec{mtime, 0}};
  return IndexRecord{ModFingerprint{f}, id_of(content)};
}
const IndexRecord kDefault{};
const IndexRecord kDeleted{ModFingerprint{ModFingerprint::Missing{}}, Id()};
const IndexRecord kDir{ModFingerprint{ModFingerprint::Dir{}}, Id::directory()};

std::set<stdfs::path> entry_paths(const std::vector<stdfs::path>& entries) {
  return std::set<stdfs::path>(entries.begin(), entries.end());
}

TEST(PathTrie, SetReportsChangesAndPrunes) {
  IndexRecord base = file_record(10, 5, 0644, 1);
  struct Set {
    const char* path;
    IndexRecord record;
    bool changed;
  };
  struct Case {
    const char* name;
    std::vector<Set> sets;  // applied in order; each expects its `changed`
    size_t nodes;           // node count afterwards, the root included
  };
  const std::vector<Case> cases = {
      {"default record on an empty index makes and prunes both nodes", {{"a/b", kDefault, false}}, 1},
      {"same record twice", {{"a", base, true}, {"a", base, false}}, 2},
      {"modification time only", {{"a", base, true}, {"a", file_record(11, 5, 0644, 1), true}}, 2},
      {"size only", {{"a", base, true}, {"a", file_record(10, 6, 0644, 1), true}}, 2},
      {"mode only", {{"a", base, true}, {"a", file_record(10, 5, 0755, 1), true}}, 2},
      {"content only", {{"a", base, true}, {"a", file_record(10, 5, 0644, 2), true}}, 2},
      {"fingerprint kind", {{"a", kDir, true}, {"a", kDeleted, true}}, 2},
      {"default at the only path, three deep, leaves the root",
       {{"a/b/c", base, true}, {"a/b/c", kDefault, true}},
       1},
      {"a deleted path is not the default and stays", {{"a/b/c", base, true}, {"a/b/c", kDeleted, true}}, 4},
      {"pruning stops at a node with other children",
       {{"a/b/c", base, true}, {"a/x", base, true}, {"a/b/c", kDefault, true}},
       3},
      {"pruning stops at a node with its own record",
       {{"a", kDir, true}, {"a/b/c", base, true}, {"a/b/c", kDefault, true}},
       2},
      {"the root itself", {{"", kDir, true}, {"", kDir, false}, {"", kDefault, true}}, 1},
      {"dot components are skipped", {{"./a/./b", base, true}, {"a/b", base, false}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathTrie trie;
    for (const Set& s : c.sets) EXPECT_EQ(trie.set(s.path, s.record), s.changed) << s.path;
    EXPECT_EQ(trie.node_count(), c.nodes);
  }
}

TEST(PathTrie, GetAndChildren) {
  PathTrie trie;
  IndexRecord f1 = file_record(1, 1, 0644, 1);
  IndexRecord f2 = file_record(2, 2, 0644, 2);
  ASSERT_TRUE(trie.set("", kDir));
  ASSERT_TRUE(trie.set("d", kDir));
  ASSERT_TRUE(trie.set("d/f", f1));
  ASSERT_TRUE(trie.set("d/e/g/h", f2));  // d/e and d/e/g are nodes on the way only
  ASSERT_TRUE(trie.set("top", f1));

  EXPECT_EQ(trie.get(""), kDir);
  EXPECT_EQ(trie.get("d/f"), f1);
  EXPECT_EQ(trie.get("d/e"), kDefault);
  EXPECT_EQ(trie.get("nothing/here"), kDefault);
  EXPECT_EQ(trie.get("d/f/below-a-file"), kDefault);

  constexpr size_t kAll = std::numeric_limits<size_t>::max();
  struct Case {
    const char* path;
    size_t depth;
    std::set<stdfs::path> expected;
  };
  const std::vector<Case> cases = {
      {"missing", 1, {}},
      {"d", 0, {"d"}},
      {"d", 1, {"d", "d/f", "d/e"}},
      {"d", kAll, {"d", "d/f", "d/e", "d/e/g", "d/e/g/h"}},
      {"", 1, {"", "d", "top"}},
      {"", kAll, {"", "d", "d/f", "d/e", "d/e/g", "d/e/g/h", "top"}},
      {"d/e/g/h", kAll, {"d/e/g/h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " depth " + std::to_string(c.depth));
    std::vector<stdfs::path> got = trie.get_children(c.path, c.depth);
    EXPECT_EQ(entry_paths(got), c.expected);
    EXPECT_EQ(got.size(), c.expected.size());
    if (!got.empty()) {  // pre-order
      EXPECT_EQ(got.front(), stdfs::path(c.path));
    }
  }
  // A child is listed right after its parent, before the parent's next sibling's subtree.
  std::vector<stdfs::path> all = trie.get_children("", kAll);
  for (size_t i = 1; i < all.size(); ++i) {
    const stdfs::path& p = all[i];
    bool parent_before = false;
    for (size_t j = 0; j < i; ++j) parent_before |= all[j] == p.parent_path();
    EXPECT_TRUE(parent_before) << p;
  }
}

// Random sets compared with a plain map; the node count checks the pruning rule: exactly the
// prefixes of paths with a record other than the default have nodes.
TEST(PathTrie, RandomisedAgainstAMap) {
  std::mt19937 rng(12345);
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::vector<IndexRecord> records = {kDefault, kDefault, kDeleted, kDir,
                                            file_record(1, 1, 0644, 1), file_record(1, 2, 0644, 1),
                                            file_record(3, 1, 0755, 9)};
  PathTrie trie;
  std::map<stdfs::path, IndexRecord> model;
  auto random_path = [&] {
    stdfs::path p;
    int depth = static_cast<int>(rng() % 4);
    for (int i = 0; i < depth; ++i) p /= names[rng() % names.size()];
    return p;
  };
  for (int step = 0; step < 20000; ++step) {
    stdfs::path p = random_path();
    const IndexRecord& r = records[rng() % records.size()];
    IndexRecord before = model.count(p) ? model[p] : kDefault;
    ASSERT_EQ(trie.set(p, r), !(before == r)) << "step " << step << " " << p;
    if (r == kDefault) {
      model.erase(p);
    } else {
      model[p] = r;
    }

    stdfs::path q = random_path();
    IndexRecord want = model.count(q) ? model[q] : kDefault;
    ASSERT_EQ(trie.get(q), want) << q;

    std::set<stdfs::path> nodes{""};
    for (const auto& [path, rec] : model) {
      stdfs::path prefix;
      for (const auto& c : path) nodes.insert(prefix /= c);
    }
    ASSERT_EQ(trie.node_count(), nodes.size()) << "step " << step;
    std::set<stdfs::path> listed = entry_paths(trie.get_children("", 100));
    ASSERT_EQ(listed, nodes);
  }
}

// ---- Engine fixtures ------------------------------------------------------------------------

void write_file(const stdfs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}
void write_bytes(const stdfs::path& p, const std::vector<unsigned char>& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(content.data()),
             static_cast<std::streamsize>(content.size()));
}
// Waits until a change of `p` from now on can no longer leave its change time as it is (the
// clock that stamps file times has moved on by more than a tick), so that a check then trusts
// what it reads. A check right after a write reads the path again at the next check.
void let_settle(const stdfs::path& p) {
  struct timespec tick {};
  ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
  const int64_t tick_ns = static_cast<int64_t>(tick.tv_sec) * 1000000000 + tick.tv_nsec;
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  testutil::wait_until(
      [&] {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec > changed + 2 * tick_ns;
      },
      "the clock of file times to move on");
}
// Writes `content` over the start of the file at `p`, in place: no truncation, no new file.
void write_in_place(const stdfs::path& p, std::string_view content) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}
// The "h" blob of a small file on the bare tree, worked out by hand: content, 3 header bytes, "h".
Id small_file_id(std::string_view content) {
  Bytes b(content.begin(), content.end());
  b.insert(b.end(), {0, 0, 0, 'h'});
  Id id = Id::hash(ByteView(b));
  id.set_exec_bit(false);
  return id;
}

// A forwarding file system that counts opens, listings, watches and walks, and can fail opens
// of chosen paths with EACCES and put an error item into walks.
class CountingFs final : public ForwardingFs {
 public:
  explicit CountingFs(fs::FsPtr inner) : ForwardingFs(std::move(inner)) {}

  mutable std::atomic<int> opens{0};
  mutable std::atomic<int> lists{0};
  mutable std::atomic<int> watches{0};
  mutable std::atomic<int> walks{0};
  std::atomic<bool> walk_error{false};

  void deny(const stdfs::path& p, bool on) {
    std::lock_guard g(mu_);
    if (on) {
      denied_.insert(p);
    } else {
      denied_.erase(p);
    }
  }

  awaitable<Result<std::unique_ptr<fs::ChunkRead>>> open(Path path) const override {
    ++opens;
    bool denied;
    {
      std::lock_guard g(mu_);
      denied = denied_.count(path) != 0;
    }
    if (denied) {
      Result<std::unique_ptr<fs::ChunkRead>> err(Error::from_errno(EACCES));
      return make_ready(std::move(err));
    }
    return inner_->open(std::move(path));
  }
  awaitable<Result<std::vector<Path>>> read_dir(Path path) const override {
    ++lists;
    return inner_->read_dir(std::move(path));
  }
  awaitable<Result<async_util::Receiver<fs::WatchEvent>>> watch() const override {
    ++watches;
    return inner_->watch();
  }
  std::unique_ptr<fs::Walk> walk(const Path& path) const override {
    ++walks;
    std::unique_ptr<fs::Walk> w = inner_->walk(path);
    if (!walk_error.load()) return w;
    return std::make_unique<FailingWalk>(std::move(w));
  }

 private:
  // Yields one error item after the first entry.
  class FailingWalk final : public fs::Walk {
   public:
    explicit FailingWalk(std::unique_ptr<fs::Walk> inner) : inner_(std::move(inner)) {}
    std::optional<Result<Path>> next() override {
      if (++n_ == 2) return Result<Path>(Error("injected walk failure"));
      return inner_->next();
    }
    void skip_children() override { inner_->skip_children(); }
    const fs::Metadata* metadata() const override { return inner_->metadata(); }

   private:
    std::unique_ptr<fs::Walk> inner_;
    int n_ = 0;
  };
  template <class T>
  static awaitable<T> make_ready(T v) {
    co_return v;
  }
  mutable std::mutex mu_;
  std::set<stdfs::path> denied_;
};

class EngineTest : public testutil::AsyncTest {
 protected:
  EngineTest() {
    ::umask(022);
    stdfs::create_directory(root_);
    overlord_.set_actor(client_);
  }

  // The bare real tree of `root_` behind the counting layer.
  std::shared_ptr<CountingFs> counting_fs(std::vector<stdfs::path> excludes = {},
                                          bool watcher = false) {
    fs::WatchFn fn;
    if (watcher) fn = notify::watch;
    fs::FsBuilder b{root_, config_, std::make_shared<const std::vector<stdfs::path>>(excludes),
                    false, fn};
    return std::make_shared<CountingFs>(b.build());
  }
  std::shared_ptr<FsSync> engine(fs::FsPtr f, bool push = true, Changelist first = {}) {
    FsSyncArgs a = test_args(ns_, f, store_, config_, overlord_, ops_, root_state_, &clock_);
    a.push = push;
    return std::make_shared<FsSync>(a, first, rt_.executor());
  }

  void check(const std::shared_ptr<FsSync>& e, const stdfs::path& p, std::string reason = "test") {
    wait(check_path(e, p, std::move(reason)));
  }
  void wait_events(size_t n) { wait(client_->wait_events(n)); }
  // Waits until nothing is queued or being checked.
  void wait_idle(const std::shared_ptr<FsSync>& e) {
    testutil::wait_until([&] { return wait(e->queue.size()) == 0 && e->checks_in_flight() == 0; },
                         "the engine to become idle");
  }
  // Waits until nothing is queued (what was queued is taken up by a check).
  void wait_queue_empty(const std::shared_ptr<FsSync>& e) {
    testutil::wait_until([&] { return wait(e->queue.size()) == 0; }, "the queue to be taken up");
  }
  // Ends the window of the delayed rescan that waits on the clock, and waits until the rescan has
  // begun and what it queued has been checked. The window's sleep is the one waited for: a
  // longer one already waiting (the periodic walk of unwatched directories) does not count.
  void run_delayed_rescan(const std::shared_ptr<FsSync>& e, const log::CaptureForTest& capture) {
    const async_util::TimePoint window_end = clock_.now() + config_->rescan_window;
    testutil::wait_until([&] { return clock_.next_deadline() == window_end; },
                         "the delayed rescan to wait for its window");
    clock_.advance(config_->rescan_window);
    testutil::wait_for_prefix(capture, "Rescanning");
    wait_idle(e);
  }
  // An engine over the bare real tree whose watcher's channel holds two events, and whose
  // queue takes notices while it holds fewer than `walk_queued` paths.
  std::shared_ptr<FsSync> two_event_engine(size_t walk_queued) {
    fs::WatchFn two_events = [](const stdfs::path& root, const fs::Excludes& excludes)
        -> Result<async_util::Receiver<fs::WatchEvent>> {
      DOVRANEL_TRY_ASSIGN(notify::Watching w,
                          notify::start(root, excludes, notify::WatchOptions{{}, nullptr, 2}));
      return std::move(w.events);
    };
    fs::FsBuilder b{root_, config_, std::make_shared<const std::vector<stdfs::path>>(), false,
                    two_events};
    FsSyncArgs a =
        test_args(ns_, b.build(), store_, config_, overlord_, ops_, root_state_, &clock_);
    a.walk_queued = walk_queued;
    return std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
  }
  Id pid(const fs::Fs& f, const stdfs::path& p) { return path_blob(f, p).id; }
  IndexRecord indexed(const std::shared_ptr<FsSync>& e, const stdfs::path& p) {
    auto get = [e, p]() -> awaitable<IndexRecord> {
      auto index = co_await e->path_index.read();
      co_return index->get(p);
    };
    return wait(get());
  }
  static size_t count_lines(const log::CaptureForTest& capture, std::string_view text) {
    size_t n = 0;
    for (const std::string& m : capture.messages()) n += m.find(text) != std::string::npos;
    return n;
  }

  TempDir tmp_;
  stdfs::path root_ = tmp_.path() / "root";
  std::shared_ptr<const Config> config_ = std::make_shared<const Config>();
  std::shared_ptr<db::InMemoryBlobStore> store_ = std::make_shared<db::InMemoryBlobStore>();
  db::NamespaceRef ns_ = std::make_shared<const Namespace>(Namespace{"u1", "docs"});
  std::shared_ptr<StoreOps> ops_ = std::make_shared<StoreOps>(store_, ns_);
  std::shared_ptr<RootState> root_state_ = std::make_shared<RootState>();
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  ClientOverlord overlord_;
};

// ---- Hand-on --------------------------------------------------------------------------------

TEST_F(EngineTest, OnlyTheNewestStateFollowsAnEventStillWaitingForItsAck) {
  const Id path = id_of(0x50), z = id_of(0x10), a = id_of(0x20), b = id_of(0x30),
           c = id_of(0x40), d = id_of(0x60);
  Changelist first;
  first.entries[path] = ChangelistEntry{id_of(0x01), z};
  EventSlots slots(first, overlord_);
  client_->hold();
  wait(slots.run_most_recent_for(path, a, true));
  wait_events(1);  // Z -> A is out and waits for its acknowledgement
  wait(slots.run_most_recent_for(path, b, true));
  wait(slots.run_most_recent_for(path, c, true));
  wait(slots.run_most_recent_for(path, c, true));  // already the newest: nothing scheduled
  client_->ack();
  wait_events(2);
  client_->ack();
  wait(slots.run_most_recent_for(path, d, true));
  wait_events(3);
  client_->ack();
  std::vector<Write> want = {{path, z, a}, {path, a, c}, {path, c, d}};
  EXPECT_EQ(client_->events(), want);
}

TEST_F(EngineTest, RecordedStateIsNotSentButALaterChangeStartsFromIt) {
  const Id path = id_of(0x50), x = id_of(0x10), y = id_of(0x20);
  EventSlots slots(Changelist{}, overlord_);
  wait(slots.run_most_recent_for(path, x, false));  // written on behalf of the peer
  wait(slots.run_most_recent_for(path, x, true));   // the check of that write
  wait(slots.run_most_recent_for(path, y, true));   // a real local change
  wait_events(1);
  std::vector<Write> want = {{path, x, y}};
  EXPECT_EQ(client_->events(), want);
  EXPECT_EQ(slots.newest(path), y);
  EXPECT_EQ(slots.newest(id_of(0x99)), std::nullopt);
}

// A path's slot goes once nothing is under way for it (its hand-off has ended and its events
// have come back); what it told stays, and the next state goes out from the last one.
TEST_F(EngineTest, SlotWithNothingUnderWayGoesAndItsStateStays) {
  const Id path = id_of(0x50), peer = id_of(0x51), x = id_of(0x10), y = id_of(0x20);
  EventSlots slots(Changelist{}, overlord_);
  client_->hold();
  wait(slots.run_most_recent_for(path, x, true));
  wait(slots.run_most_recent_for(peer, y, false));  // written for the peer: nothing goes out
  wait_events(1);
  client_->ack();
  EXPECT_TRUE(slots.returning(path, x));
  EXPECT_TRUE(slots.take_returning(path, x));
  testutil::wait_until([&] { return slots.slots_in_use() == 0; }, "the slots to settle");
  // As the slots told before they went.
  EXPECT_EQ(slots.known_to_peer(path), x);
  EXPECT_FALSE(slots.from_peer(path, x));
  EXPECT_FALSE(slots.to_be_sent(path, x, y));
  EXPECT_TRUE(slots.from_peer(peer, y));
  EXPECT_EQ(slots.known_to_peer(peer), y);
  EXPECT_EQ(slots.slots_in_use(), 0u);
  wait(slots.run_most_recent_for(path, y, true));
  wait(slots.run_most_recent_for(peer, x, true));
  wait_events(3);
  client_->ack();
  client_->ack();
  std::vector<Write> want = {{path, Id(), x}, {path, x, y}, {peer, y, x}};
  EXPECT_THAT(client_->events(), UnorderedElementsAreArray(want));
}

// ---- Checks ---------------------------------------------------------------------------------

TEST_F(EngineTest, CheckReadsOnlyWhatChanged) {
  auto f = counting_fs();
  auto e = engine(f);
  Id p = pid(*f, "a");
  log::CaptureForTest capture(log::LevelFilter::Trace);

  write_file(root_ / "a", "one");
  let_settle(root_ / "a");
  check(e, "a", "new");
  wait_events(1);
  EXPECT_EQ(f->opens.load(), 1);
  EXPECT_EQ(client_->events().back(), (Write{p, Id(), small_file_id("one")}));
  EXPECT_EQ(indexed(e, "a").content_id, small_file_id("one"));
  // Both blobs are in the root's store.
  EXPECT_TRUE(wait(store_->contains(ns_, small_file_id("one"))));
  EXPECT_TRUE(wait(store_->contains(ns_, p)));

  check(e, "a", "unchanged");
  EXPECT_EQ(f->opens.load(), 1);
  EXPECT_EQ(count_lines(capture, "[Skipped] unchanged"), 1u);

  // Only the modification time moves: read again, same content, nothing sent.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a").c_str(), times, 0), 0);
  check(e, "a", "touched");
  EXPECT_EQ(f->opens.load(), 2);
  EXPECT_EQ(count_lines(capture, "touched [" + to_string(small_file_id("one"))), 1u);

  write_file(root_ / "a", "two");
  check(e, "a", "changed");
  wait_events(2);
  stdfs::remove(root_ / "a");
  check(e, "a", "deleted");
  wait_events(3);
  std::vector<Write> want = {{p, Id(), small_file_id("one")},
                             {p, small_file_id("one"), small_file_id("two")},
                             {p, small_file_id("two"), Id()}};
  EXPECT_EQ(client_->events(), want);
  EXPECT_EQ(indexed(e, "a"), kDeleted);
}

// A stack whose file times keep whole seconds only, as some file systems do.
class WholeSecondsFs final : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  awaitable<Result<fs::Metadata>> metadata(Path path) const override {
    Result<fs::Metadata> m = co_await inner_->metadata(std::move(path));
    if (m.ok()) {
      if (m->modified) m->modified->nsec = 0;
      if (m->changed) m->changed->nsec = 0;
    }
    co_return m;
  }
};

// A file written in place, keeping its size, within the same tick of the file times as the check
// before: its fingerprint stays as it was, and the change must go out all the same.
TEST_F(EngineTest, ChangeThatLeavesTheFingerprintAsItWasStillGoesOut) {
  struct Row {
    const char* name;
    bool whole_seconds;
  };
  const std::vector<Row> rows = {{"times in whole seconds", true},
                                 {"times as the file system keeps them", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::FsPtr f = counting_fs();
    if (row.whole_seconds) f = std::make_shared<WholeSecondsFs>(f);
    auto e = engine(f);
    // The tick may turn between the check and the write: then the fingerprint moves, and the
    // case is tried again on a new file.
    bool unchanged = false;
    for (int attempt = 0; attempt < 50 && !unchanged; ++attempt) {
      const std::string name = std::string(row.whole_seconds ? "s" : "n") + std::to_string(attempt);
      const size_t sent = client_->events().size();
      write_file(root_ / name, "first");
      check(e, name);
      wait_events(sent + 1);
      Result<ModFingerprint> was = ModFingerprint::try_new(wait(f->metadata(name)));
      write_in_place(root_ / name, "again");
      Result<ModFingerprint> now = ModFingerprint::try_new(wait(f->metadata(name)));
      ASSERT_OK(was);
      ASSERT_OK(now);
      unchanged = *was == *now;
      check(e, name);
      ASSERT_EQ(indexed(e, name).content_id, small_file_id("again"));
      wait_events(sent + 2);
      EXPECT_EQ(client_->events().back(),
                (Write{pid(*f, name), small_file_id("first"), small_file_id("again")}));
    }
    // Whole seconds almost always give the case at the first attempt; finer times only on a
    // machine quick enough to check and write within one tick.
    if (row.whole_seconds) {
      EXPECT_TRUE(unchanged);
    }
  }
}

TEST_F(EngineTest, CheckOfExcludedPathOrRootSendsNothing) {
  stdfs::create_directory(root_ / "build");
  write_file(root_ / "build" / "x", "1");
  auto f = counting_fs({"build"});
  auto e = engine(f);
  log::CaptureForTest capture(log::LevelFilter::Trace);
  check(e, "build/x");
  EXPECT_EQ(f->opens.load(), 0);
  EXPECT_EQ(indexed(e, "build/x"), kDefault);
  check(e, "");
  EXPECT_EQ(indexed(e, ""), kDir);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(client_->events().empty());
  EXPECT_EQ(e->event_slots.newest(pid(*f, "")), std::nullopt);
}

TEST_F(EngineTest, DeletedIndexedTreeSendsAnEventForEachDescendant) {
  stdfs::create_directories(root_ / "d" / "e");
  write_file(root_ / "d" / "a", "A");
  write_file(root_ / "d" / "e" / "b", "B");
  auto f = counting_fs();
  auto e = engine(f);
  EngineRun background(e);
  for (const char* p : {"d", "d/a", "d/e", "d/e/b"}) check(e, p);
  wait_events(4);
  stdfs::remove_all(root_ / "d");
  log::CaptureForTest capture(log::LevelFilter::Info);
  check(e, "d", "gone");
  wait_events(8);
  wait_idle(e);
  // Each descendant's line names it.
  for (const char* p : {"d/a", "d/e", "d/e/b"}) {
    EXPECT_EQ(count_lines(capture, std::string("Event for deleted parent ") + p + " ["), 1u) << p;
  }
  std::map<Id, Write> last;
  for (const Write& w : client_->events()) last[w.path] = w;
  EXPECT_EQ(last.size(), 4u);
  EXPECT_EQ(last[pid(*f, "d")], (Write{pid(*f, "d"), Id::directory(), Id()}));
  EXPECT_EQ(last[pid(*f, "d/e")], (Write{pid(*f, "d/e"), Id::directory(), Id()}));
  EXPECT_EQ(last[pid(*f, "d/a")], (Write{pid(*f, "d/a"), small_file_id("A"), Id()}));
  EXPECT_EQ(last[pid(*f, "d/e/b")], (Write{pid(*f, "d/e/b"), small_file_id("B"), Id()}));
  EXPECT_EQ(client_->events().size(), 8u);
}

// The watcher's notice of a new directory queues the entries in it, and their lines name them.
TEST_F(EngineTest, ANewDirectorysEntriesAreQueuedUnderTheirNames) {
  stdfs::create_directories(root_ / "d" / "s");
  write_file(root_ / "d" / "x", "X");
  write_file(root_ / "d" / "y", "Y");
  auto f = counting_fs();
  auto e = engine(f);
  EngineRun background(e);
  log::CaptureForTest capture(log::LevelFilter::Info);
  wait(enqueue_path(e, "d", "Event for d [CREATE]", EnqueueOrigin::Watcher));
  wait_events(4);
  wait_idle(e);
  for (const char* p : {"d/s", "d/x", "d/y"}) {
    EXPECT_EQ(count_lines(capture, std::string("Event for child ") + p + " ["), 1u) << p;
  }
  // Only the directories are listed; the notices of the files and of a path gone meanwhile
  // list nothing.
  EXPECT_EQ(f->lists.load(), 2);
  wait(enqueue_path(e, "gone", "Event for gone [DELETE]", EnqueueOrigin::Watcher));
  wait_idle(e);
  EXPECT_EQ(f->lists.load(), 2);
}

TEST_F(EngineTest, NoticesWhileAPathWaitsGiveOneCheck) {
  write_file(root_ / "a", "1");
  auto f = counting_fs();
  auto e = engine(f);
  log::CaptureForTest capture(log::LevelFilter::Trace);
  for (const char* why : {"first", "second", "third"}) {
    wait(enqueue_path(e, "a", why, EnqueueOrigin::Walk));
  }
  EXPECT_EQ(wait(e->queue.size()), 1u);
  EngineRun background(e);
  wait_events(1);
  wait_idle(e);
  EXPECT_EQ(f->opens.load(), 1);
  EXPECT_EQ(count_lines(capture, "third [000000 -> "), 1u);
  EXPECT_EQ(count_lines(capture, "first"), 0u);
  EXPECT_EQ(count_lines(capture, "second"), 0u);
}

TEST_F(EngineTest, APathHasOneCheckRunningAndAtMostOnePending) {
  write_file(root_ / "a", "1");
  let_settle(root_ / "a");
  auto f = counting_fs();
  auto e = engine(f);
  log::CaptureForTest capture(log::LevelFilter::Trace);
  std::optional<async_util::LockSetGuard<Path, PathHash>> held(wait(lock_sync_path(*e, "a")));
  EngineRun background(e);
  wait(enqueue_path(e, "a", "n0", EnqueueOrigin::Walk));
  for (int i = 1; i <= 5; ++i) {
    // Each notice waits in the queue until the worker has taken the one before.
    wait_queue_empty(e);
    wait(enqueue_path(e, "a", "n" + std::to_string(i), EnqueueOrigin::Walk));
  }
  wait_queue_empty(e);
  EXPECT_EQ(e->checks_in_flight(), 1u);  // the check of "a" still waits for the lock
  held.reset();
  wait_events(1);
  wait_idle(e);
  EXPECT_EQ(count_lines(capture, "n0 [000000 -> "), 1u);
  EXPECT_EQ(count_lines(capture, "[Skipped] n5"), 1u);
  EXPECT_EQ(count_lines(capture, "[Skipped]"), 1u);
  EXPECT_EQ(f->opens.load(), 1);
}

// A tree changed all at once is handed on a window of states at a time: the checks beyond it
// wait, without reading, until acknowledgements free the states handed on (their blobs go with
// them), and then every path goes out once.
TEST_F(EngineTest, ATreeChangedAllAtOnceIsHandedOnAWindowOfStatesAtATime) {
  const size_t n = 8, window = 3;
  for (size_t i = 0; i < n; ++i) write_file(root_ / ("f" + std::to_string(i)), std::to_string(i));
  for (size_t i = 0; i < n; ++i) let_settle(root_ / ("f" + std::to_string(i)));
  auto f = counting_fs();
  FsSyncArgs a = test_args(ns_, f, store_, config_, overlord_, ops_, root_state_, &clock_);
  a.hand_off_permits = window;
  auto e = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
  client_->hold();
  EngineRun background(e);
  for (size_t i = 0; i < n; ++i) {
    wait(enqueue_path(e, "f" + std::to_string(i), "changed", EnqueueOrigin::Walk));
  }
  wait_events(window);
  // The checks that handed on have ended; the others wait for the window.
  testutil::wait_until(
      [&] { return wait(e->queue.size()) == 0 && e->checks_in_flight() == n - window; },
      "the checks beyond the window to wait for it");
  // Every path is taken up, but only the window's checks have read and handed on.
  EXPECT_EQ(e->checks_in_flight(), n - window);
  EXPECT_EQ(e->hand_off_permits.available(), 0u);
  EXPECT_EQ(client_->events().size(), window);
  EXPECT_EQ(f->opens.load(), static_cast<int>(window));
  for (size_t acked = 1; acked <= n - window; ++acked) {
    client_->ack();
    wait_events(window + acked);
  }
  for (size_t i = 0; i < window; ++i) client_->ack();
  wait_idle(e);
  std::set<Id> paths;
  for (const Write& w : client_->events()) paths.insert(w.path);
  EXPECT_EQ(paths.size(), n);
  EXPECT_EQ(client_->events().size(), n);
  EXPECT_TRUE(testutil::wait_until([&] { return e->hand_off_permits.available() == window; },
                                   "the whole window to be free again"));
}

// With a window of one state, a delivery whose connection never acknowledges it holds every
// other check back, and a new connection frees them: the held delivery goes out again on it,
// and every path follows.
TEST_F(EngineTest, AWindowHeldByAnUnacknowledgedDeliveryIsFreedByTheNextConnection) {
  const size_t n = 4;
  for (size_t i = 0; i < n; ++i) write_file(root_ / ("f" + std::to_string(i)), std::to_string(i));
  for (size_t i = 0; i < n; ++i) let_settle(root_ / ("f" + std::to_string(i)));
  FsSyncArgs a = test_args(ns_, counting_fs(), store_, config_, overlord_, ops_, root_state_, &clock_);
  a.hand_off_permits = 1;
  auto e = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
  client_->hold();  // this connection never acknowledges
  EngineRun background(e);
  for (size_t i = 0; i < n; ++i) {
    wait(enqueue_path(e, "f" + std::to_string(i), "changed", EnqueueOrigin::Walk));
  }
  wait_events(1);
  auto next = std::make_shared<FakeClient>();
  overlord_.set_actor(next);
  wait(next->wait_events(n));
  wait_idle(e);
  std::set<Id> paths;
  for (const Write& w : next->events()) paths.insert(w.path);
  EXPECT_EQ(paths.size(), n);
  EXPECT_EQ(client_->events().size(), 1u);
}

TEST_F(EngineTest, UnreadableFileIsReportedOnceAndHoldsUpNothing) {
  write_file(root_ / "locked", "secret");
  write_file(root_ / "free", "open");
  auto f = counting_fs();
  f->deny("locked", true);
  auto e = engine(f);
  log::CaptureForTest capture(log::LevelFilter::Info);
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  check(e, "locked");
  check(e, "locked");
  check(e, "pipe");
  check(e, "pipe");
  check(e, "free");
  wait_events(1);
  EXPECT_EQ(count_lines(capture, "Cannot read locked: "), 1u);
  EXPECT_EQ(count_lines(capture, "Cannot read pipe: "), 1u);
  EXPECT_EQ(count_lines(capture, "Permission denied"), 1u);
  EXPECT_EQ(count_lines(capture, "retrying"), 0u);
  EXPECT_EQ(indexed(e, "locked"), kDefault);
  EXPECT_EQ(indexed(e, "pipe"), kDefault);
  EXPECT_EQ(client_->events().size(), 1u);

  // Readable again (a chmod raises a notice): read and sent like any change.
  f->deny("locked", false);
  check(e, "locked");
  wait_events(2);
  EXPECT_EQ(client_->events().back(),
            (Write{pid(*f, "locked"), Id(), small_file_id("secret")}));
}

TEST_F(EngineTest, NewTreeAfterTheWatchStartedIsDeliveredOnceEach) {
  write_file(root_ / "old", "o");
  auto f = counting_fs({}, true);
  auto e = engine(f);
  EngineRun background(e);
  auto intake = [e]() -> awaitable<Status> { co_return co_await run_watch_intake(e); };
  JoinHandle<Status> intake_task = async_util::spawn(rt_.executor(), std::move(intake));
  wait_events(1);  // the first walk found "old"
  wait_idle(e);

  stdfs::create_directories(root_ / "d" / "e" / "f");
  // Each file is written beside the root and renamed in: one written in place can be checked
  // while still empty, and then rightly goes out twice.
  const stdfs::path staging = tmp_.path() / "staging";
  stdfs::create_directories(staging);
  for (const char* rel : {"d/x", "d/e/y", "d/e/f/z"}) {
    write_file(staging / "file", stdfs::path(rel).filename().string());
    stdfs::rename(staging / "file", root_ / rel);
  }
  const std::vector<stdfs::path> made = {"d", "d/e", "d/e/f", "d/x", "d/e/y", "d/e/f/z"};
  wait_events(1 + made.size());
  wait_idle(e);
  // The delayed rescans walk the new tree again and find nothing new.
  log::CaptureForTest capture(log::LevelFilter::Debug);
  run_delayed_rescan(e, capture);
  background.stop();
  wait(background.wait_stopped());

  std::map<Id, int> per_path;
  for (const Write& w : client_->events()) ++per_path[w.path];
  for (const stdfs::path& p : made) EXPECT_EQ(per_path[pid(*f, p)], 1) << p;
  EXPECT_EQ(client_->events().size(), 1 + made.size());
  EXPECT_GE(count_lines(capture, "Rescanning"), 1u);
  intake_task.abort();
}

// A tree moved in whole is reported by the watcher entry by entry once its watches are in place:
// the engine lists none of its directories again, and checks and reads each path once, the
// delayed rescan included. A file changed right after its check, and one made in the tree right
// after the move, still go out with what they hold.
TEST_F(EngineTest, TreeMovedInIsCheckedOncePerPathAndLaterChangesStillGoOut) {
  auto f = counting_fs({}, true);
  auto e = engine(f);
  EngineRun background(e);
  auto intake = [e]() -> awaitable<Status> { co_return co_await run_watch_intake(e); };
  JoinHandle<Status> intake_task = async_util::spawn(rt_.executor(), std::move(intake));
  testutil::wait_until([&] { return f->walks.load() == 1; }, "the first walk");
  wait_idle(e);

  const stdfs::path outside = tmp_.path() / "outside";
  stdfs::create_directories(outside / "t" / "s" / "u");
  const std::vector<std::pair<stdfs::path, std::string>> files = {
      {"t/x", "X"}, {"t/s/y", "Y"}, {"t/s/u/z", "Z"}, {"t/s/u/w", "W"}};
  for (const auto& [rel, text] : files) write_file(outside / rel, text);
  let_settle(outside / "t" / "s" / "u" / "w");
  const int lists = f->lists.load();
  log::CaptureForTest capture(log::LevelFilter::Trace);
  stdfs::rename(outside / "t", root_ / "t");
  const std::vector<stdfs::path> made = {"t", "t/s", "t/s/u", "t/x", "t/s/y", "t/s/u/z",
                                         "t/s/u/w"};
  wait_events(made.size());
  wait_idle(e);
  run_delayed_rescan(e, capture);
  EXPECT_EQ(f->lists.load(), lists);
  EXPECT_EQ(f->opens.load(), static_cast<int>(files.size()));
  EXPECT_EQ(count_lines(capture, "[Skipped]"), 0u);
  EXPECT_EQ(count_lines(capture, "Event for child"), 0u);
  std::map<Id, int> per_path;
  for (const Write& w : client_->events()) ++per_path[w.path];
  for (const stdfs::path& p : made) EXPECT_EQ(per_path[pid(*f, p)], 1) << p;

  // Changed right after its check, in the same tick of the file times: a notice after the
  // rewrite reads it. (A check may come between the rewrite's truncation and its write, and
  // then rightly send the empty file first.)
  write_file(root_ / "t" / "x", "X2");
  testutil::wait_until(
      [&] {
        const std::vector<Write> ev = client_->events();
        return ev.size() > made.size() && ev.back().path == pid(*f, "t/x") &&
               ev.back().after == small_file_id("X2");
      },
      "t/x to go out with what it holds now");

  // Moved in with a file still being written and another made right after the move.
  stdfs::create_directories(outside / "v");
  write_file(outside / "v" / "a", "A");
  stdfs::rename(outside / "v", root_ / "v");
  write_file(root_ / "v" / "a", "A2");
  write_file(root_ / "v" / "b", "B");
  const auto holds = [&](const stdfs::path& p, std::string_view text) {
    return [&, p, text] {
      return indexed(e, p).content_id == small_file_id(text) && wait(e->queue.size()) == 0 &&
             e->checks_in_flight() == 0;
    };
  };
  testutil::wait_until(holds("v/a", "A2"), "v/a to be checked as it ends");
  testutil::wait_until(holds("v/b", "B"), "v/b to be checked");
  background.stop();
  wait(background.wait_stopped());
  intake_task.abort();
}

// With too few inotify watches for the tree, a change inside a directory left unwatched raises
// no event; the periodic walk of such directories finds it.
TEST_F(EngineTest, ChangeBelowADirectoryLeftUnwatchedIsFoundByTheNextPeriodicWalk) {
  stdfs::create_directory(root_ / "deep");
  write_file(root_ / "deep" / "a", "A");
  fs::WatchFn one_watch = [](const stdfs::path& root, const fs::Excludes& excludes)
      -> Result<async_util::Receiver<fs::WatchEvent>> {
    DOVRANEL_TRY_ASSIGN(notify::Watching w,
                        notify::start(root, excludes, notify::WatchOptions{1, nullptr}));
    return std::move(w.events);
  };
  fs::FsBuilder b{root_, config_, std::make_shared<const std::vector<stdfs::path>>(), false,
                  one_watch};
  fs::FsPtr f = b.build();
  auto e = engine(f);
  EngineRun background(e);
  auto intake = [e]() -> awaitable<Status> { co_return co_await run_watch_intake(e); };
  JoinHandle<Status> intake_task = async_util::spawn(rt_.executor(), std::move(intake));
  wait_events(2);  // "deep" and "deep/a"
  wait_idle(e);
  // The delayed walk that the report of "deep" asked for is over before the change.
  log::CaptureForTest capture(log::LevelFilter::Debug);
  run_delayed_rescan(e, capture);
  write_file(root_ / "deep" / "b", "B");
  const Id b_id = pid(*f, "deep/b");
  auto handed_on = [&] {
    for (const Write& w : client_->events()) {
      if (w.path == b_id) return true;
    }
    return false;
  };
  EXPECT_TRUE(advance_until(handed_on, config_->rescan_window, "the periodic walk to find deep/b"));
  background.stop();
  wait(background.wait_stopped());
  intake_task.abort();
}

// ---- Reading back what the engine wrote -----------------------------------------------------

TEST_F(EngineTest, FileWrittenForThePeerReadsBackAsTheSameIdAndIsNotSentBack) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "compressed and sealed" : "compressed");
    TempDir dirs;
    stdfs::path src = dirs.path() / "src", dst = dirs.path() / "dst";
    stdfs::create_directories(src / "docs");
    stdfs::create_directories(dst / "docs");
    auto stack = [&](const stdfs::path& root) {
      fs::FsBuilder b{root, config_, std::make_shared<const std::vector<stdfs::path>>(), true, {}};
      fs::FsPtr f = b.build();
      if (!sealed) return f;
      crypt::Key key;
      key.fill(7);
      return fs::FsPtr(std::make_shared<fs::Decorate<crypt::CryptFs>>(
          f, std::make_shared<const crypt::CryptFs>(key)));
    };
    fs::FsPtr from = stack(src), to = stack(dst);
    auto source = kvfs::KvfsArgs{from, config_, ops_, &clock_}.create();
    auto e = engine(to);
    write_file(src / "docs" / "small.txt", std::string(1000, 'a') + "tail");
    write_bytes(src / "docs" / "large.bin", testutil::random_bytes(1572864, 5));
    for (const char* name : {"docs/small.txt", "docs/large.bin"}) {
      SCOPED_TRACE(name);
      Result<kvfs::ReadOutcome> blob = wait(source->read(name, std::nullopt));
      ASSERT_OK(blob);
      Id path_id = pid(*to, name);
      // What applying the peer's change does: record the content without an event, write it.
      wait(e->event_slots.run_most_recent_for(path_id, blob->id, false));
      ASSERT_OK(wait(e->kvfs->write(name, blob->bytes)));
      check(e, name, "own write");
      EXPECT_EQ(indexed(e, name).content_id, blob->id);
      EXPECT_EQ(e->event_slots.newest(path_id), blob->id);
    }
    EXPECT_TRUE(client_->events().empty());
  }
}

// ---- Walks and rescans ----------------------------------------------------------------------

TEST_F(EngineTest, PullOnlyRootWatchesAndWalksNothing) {
  write_file(root_ / "a", "1");
  auto f = counting_fs({}, true);
  auto e = engine(f, false);
  EXPECT_OK(wait(run_watch_intake(e)));
  EXPECT_EQ(f->watches.load(), 0);
  EXPECT_EQ(f->walks.load(), 0);
  EXPECT_EQ(wait(e->queue.size()), 0u);
}

TEST_F(EngineTest, FailingWatchStartsNoWalkAndFailsTheRun) {
  write_file(root_ / "a", "1");
  auto f = counting_fs({}, false);  // the tree has no watcher
  auto e = engine(f);
  EXPECT_ERR(wait(run_watch_intake(e)), "watching is not available");
  EXPECT_EQ(f->watches.load(), 1);
  EXPECT_EQ(f->walks.load(), 0);
  EXPECT_EQ(wait(e->queue.size()), 0u);
}

TEST_F(EngineTest, FileDeletedWhileNotWatchedIsFoundByTheNextWalk) {
  stdfs::create_directory(root_ / "d");
  write_file(root_ / "d" / "a", "A");
  write_file(root_ / "d" / "b", "B");
  auto f = counting_fs();
  auto e = engine(f);
  EngineRun background(e);
  wait(walk(e, ""));
  wait_events(3);
  wait_idle(e);
  stdfs::remove(root_ / "d" / "a");
  wait(walk(e, "d"));
  wait_events(4);
  wait_idle(e);
  EXPECT_EQ(client_->events().back(), (Write{pid(*f, "d/a"), small_file_id("A"), Id()}));
  EXPECT_EQ(client_->events().size(), 4u);
}

TEST_F(EngineTest, WalkErrorIsLoggedAndTheRestIsQueued) {
  stdfs::create_directories(root_ / "d");
  stdfs::create_directories(root_ / "skip" / "deep");
  for (const char* p : {"d/a", "d/b", "c", "skip/deep/x"}) write_file(root_ / p, "1");
  auto f = counting_fs({"skip"});
  f->walk_error = true;
  auto e = engine(f);
  log::CaptureForTest capture(log::LevelFilter::Info);
  wait(walk(e, ""));
  EXPECT_EQ(count_lines(capture, "Loading walk entry: injected walk failure"), 1u);
  std::set<stdfs::path> queued;
  for (size_t n = wait(e->queue.size()); n > 0; --n) queued.insert(wait(e->queue.pop()).first);
  EXPECT_EQ(queued, (std::set<stdfs::path>{"", "d", "d/a", "d/b", "c"}));
}

TEST_F(EngineTest, WalkQueuesWhatChangedSinceIndexedAndWhatIsGone) {
  stdfs::create_directories(root_ / "d");
  for (const char* p : {"d/same", "d/edited", "d/removed", "d/retyped"}) write_file(root_ / p, p);
  auto f = counting_fs();
  auto e = engine(f);
  for (const char* p : {"", "d", "d/same", "d/edited", "d/removed", "d/retyped"}) {
    let_settle(root_ / p);
    check(e, p);
  }
  ASSERT_TRUE(indexed(e, "d/same").fingerprint);
  write_file(root_ / "d" / "edited", "longer than before");
  stdfs::remove(root_ / "d" / "removed");
  stdfs::remove(root_ / "d" / "retyped");
  stdfs::create_directory(root_ / "d" / "retyped");
  write_file(root_ / "d" / "new", "new");
  const int opens = f->opens.load();
  wait(walk(e, ""));
  std::set<stdfs::path> queued;
  for (size_t n = wait(e->queue.size()); n > 0; --n) queued.insert(wait(e->queue.pop()).first);
  // Directories are always checked; a file found at its indexed fingerprint is not.
  EXPECT_EQ(queued,
            (std::set<stdfs::path>{"", "d", "d/edited", "d/removed", "d/retyped", "d/new"}));
  EXPECT_EQ(f->opens.load(), opens);
}

TEST_F(EngineTest, WalkOfATreeLargerThanItsBoundWaitsForTheChecksToTakePathsUp) {
  for (int d = 0; d < 3; ++d) {
    stdfs::create_directory(root_ / fmt::format("d{}", d));
    for (int i = 0; i < 20; ++i) write_file(root_ / fmt::format("d{}/f{}", d, i), "x");
  }
  const size_t paths = 1 + 3 + 60;
  FsSyncArgs a = test_args(ns_, counting_fs(), store_, config_, overlord_, ops_, root_state_,
                           &clock_);
  a.walk_queued = 8;
  auto e = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
  auto whole = [e]() -> awaitable<void> { co_await walk(e, ""); };
  JoinHandle<void> walking = async_util::spawn(rt_.executor(), std::move(whole));
  // Taken up one at a time, as a slow check would: the walk never queued more than its bound.
  std::set<stdfs::path> queued;
  size_t most = 0;
  while (queued.size() < paths) {
    testutil::wait_until([&] { return wait(e->queue.size()) > 0; }, "a path to be queued");
    most = std::max(most, wait(e->queue.size()));
    queued.insert(wait(e->queue.pop()).first);
  }
  EXPECT_TRUE(wait(walking.join()).ok());
  EXPECT_LE(most, 8u);
  EXPECT_EQ(queued.size(), paths);
  EXPECT_EQ(wait(e->queue.size()), 0u);
}

// The watcher's notices queue under the walks' bound, and those its channel held back while the
// intake waited come back as a rescan: a tree moved in whole and edits of indexed files made
// meanwhile all reach the queue, which never holds more than the bound.
TEST_F(EngineTest, NoticesQueueWithinTheBoundAndThoseHeldBackAreWalkedAgain) {
  stdfs::create_directory(root_ / "known");
  for (int i = 0; i < 10; ++i) write_file(root_ / fmt::format("known/f{}", i), "x");
  const stdfs::path outside = tmp_.path() / "tree";
  std::set<stdfs::path> expected = {"tree"};
  for (int d = 0; d < 3; ++d) {
    stdfs::create_directories(outside / fmt::format("d{}", d));
    expected.insert(fmt::format("tree/d{}", d));
    for (int i = 0; i < 20; ++i) {
      write_file(outside / fmt::format("d{}/f{}", d, i), "x");
      expected.insert(fmt::format("tree/d{}/f{}", d, i));
    }
  }
  auto e = two_event_engine(8);
  for (int i = 0; i < 10; ++i) {
    const stdfs::path p = fmt::format("known/f{}", i);
    let_settle(root_ / p);
    check(e, p);
    expected.insert(p);
  }
  auto loop = [e]() -> awaitable<void> { co_await rescan_loop(e); };
  JoinHandle<void> rescans = async_util::spawn(rt_.executor(), std::move(loop));
  auto intake = [e]() -> awaitable<Status> { co_return co_await run_watch_intake(e); };
  JoinHandle<Status> intake_task = async_util::spawn(rt_.executor(), std::move(intake));
  // The walk of the whole root queues the directories, which are always checked.
  testutil::wait_until([&] { return wait(e->queue.size()) == 2; }, "the first walk");
  stdfs::rename(outside, root_ / "tree");
  for (int i = 0; i < 10; ++i) write_file(root_ / fmt::format("known/f{}", i), "edited");

  // Taken up one at a time, as slow checks would; when nothing waits, the delayed rescans'
  // window ends.
  std::set<stdfs::path> queued;
  size_t most = 0;
  bool rescan = false;
  for (int windows = 0; windows < 20 && !std::includes(queued.begin(), queued.end(),
                                                        expected.begin(), expected.end());) {
    if (!testutil::poll_until([&] { return wait(e->queue.size()) > 0; },
                              std::chrono::milliseconds(200))) {
      clock_.advance(config_->rescan_window);
      ++windows;
      continue;
    }
    most = std::max(most, wait(e->queue.size()));
    std::pair<std::string, std::string> item = wait(e->queue.pop());
    // The notices held back come back as a rescan of what they cover, whose walk (at once)
    // may give the waiting paths its own reasons.
    rescan = rescan || item.second.find("[RESCAN]") != std::string::npos ||
             item.second.starts_with("Walk event for tree");
    queued.insert(item.first);
  }
  EXPECT_TRUE(std::includes(queued.begin(), queued.end(), expected.begin(), expected.end()));
  EXPECT_LE(most, 8u);
  EXPECT_TRUE(rescan);
  intake_task.abort();
  // Ended as a run ends it: the loop may be in a walk that waits for room in the full queue.
  e->rescans.stop();
  rescans.abort();
  e->walks.close();
  (void)wait(rescans.join());
  wait(e->walks.wait());
}

// Notices the watcher held back for its full channel are walked at once: a tree moved in whole
// while the queue was full goes out without the clock reaching the delayed rescan.
TEST_F(EngineTest, ATreeWhoseNoticesWereHeldBackGoesOutWithoutWaitingForTheDelayedRescan) {
  write_file(root_ / "old", "o");
  const stdfs::path outside = tmp_.path() / "tree";
  for (int d = 0; d < 3; ++d) {
    stdfs::create_directories(outside / fmt::format("d{}", d));
    for (int i = 0; i < 10; ++i) write_file(outside / fmt::format("d{}/f{}", d, i), "x");
  }
  auto e = two_event_engine(4);
  log::CaptureForTest capture(log::LevelFilter::Debug);
  auto intake = [e]() -> awaitable<Status> { co_return co_await run_watch_intake(e); };
  JoinHandle<Status> intake_task = async_util::spawn(rt_.executor(), std::move(intake));
  // The first walk (the root and "old") runs once the watch is in place. No check takes
  // anything up yet, so the queue fills, the intake waits and the watcher's channel fills too.
  testutil::wait_until([&] { return wait(e->queue.size()) == 2; }, "the first walk");
  stdfs::rename(outside, root_ / "tree");
  // The intake fills the queue and waits; the watcher's channel of two fills behind it, and the
  // rest of the tree's 34 notices are held back. (Whether the held-back rescan is queued before
  // the run starts depends on whether the intake took its two notices before the channel
  // filled: it is looked for once everything went out.)
  testutil::wait_until([&] { return wait(e->queue.size()) == 4; }, "the queue to fill");
  EngineRun background(e);
  wait_events(1 + 1 + 3 + 30);
  testutil::wait_for_prefix(capture, "Notices held back for a full channel");
  wait_idle(e);
  background.stop();
  wait(background.wait_stopped());
  intake_task.abort();
}

TEST(PathLub, CoversWithTheFewestSubtrees) {
  struct Case {
    std::vector<stdfs::path> inserted;
    std::set<stdfs::path> expected;
  };
  const std::vector<Case> cases = {
      {{"a/b", "a/c", "a"}, {"a"}},
      {{"a", "a/b"}, {"a"}},
      {{"a/b", "a/c"}, {"a/b", "a/c"}},
      {{"a/b", "x", ""}, {""}},
      {{"", "a"}, {""}},
  };
  for (const Case& c : cases) {
    PathLub lub;
    for (const auto& p : c.inserted) lub.insert(p);
    std::vector<Path> got = lub.paths();
    EXPECT_EQ(std::set<stdfs::path>(got.begin(), got.end()), c.expected);
    EXPECT_EQ(got.size(), c.expected.size());
  }
}

class RescanTest : public EngineTest {
 protected:
  RescanTest() {
    for (const char* d : {"a/b", "a/c"}) stdfs::create_directories(root_ / d);
    fs_ = counting_fs();
    engine_ = engine(fs_);
    auto loop = [e = engine_]() -> awaitable<void> { co_await rescan_loop(e); };
    loop_.emplace(async_util::spawn(rt_.executor(), std::move(loop)));
  }
  void request(const stdfs::path& p) { engine_->rescans.request(p); }
  void end_window() {
    wait(clock_.wait_sleepers(1));
    clock_.advance(config_->rescan_window);
  }
  std::vector<std::string> rescans(const log::CaptureForTest& capture) {
    std::vector<std::string> out;
    for (const std::string& m : capture.messages()) {
      if (m.rfind("Rescanning", 0) == 0) out.push_back(m);
    }
    return out;
  }
  void stop_loop() {
    engine_->rescans.stop();
    EXPECT_OK(wait(loop_->join()));
  }

  std::shared_ptr<CountingFs> fs_;
  std::shared_ptr<FsSync> engine_;
  std::optional<JoinHandle<void>> loop_;
};

TEST_F(RescanTest, RequestsWithinOneWindowGiveOneWalkPerCoveringSubtree) {
  log::CaptureForTest capture(log::LevelFilter::Debug);
  request("a/b");
  request("a/c");
  request("a");
  end_window();
  testutil::wait_until([&] { return fs_->walks.load() >= 1; }, "the first walk");
  // A later request for a/b opens a new window and walks only a/b.
  request("a/b");
  end_window();
  testutil::wait_until([&] { return fs_->walks.load() >= 2; }, "the second walk");
  stop_loop();
  EXPECT_EQ(rescans(capture), (std::vector<std::string>{"Rescanning a", "Rescanning a/b"}));
  // A rescan is routine: it follows every change.
  for (const auto& l : capture.lines()) {
    if (l.message.starts_with("Rescanning")) {
      EXPECT_EQ(l.level, log::Level::Debug) << l;
    }
  }
  EXPECT_EQ(fs_->walks.load(), 2);
}

TEST_F(RescanTest, StopWithinTheWindowWalksNothingAndEndsTheLoop) {
  log::CaptureForTest capture(log::LevelFilter::Debug);
  request("a");
  wait(clock_.wait_sleepers(1));
  stop_loop();
  EXPECT_TRUE(rescans(capture).empty());
  EXPECT_EQ(fs_->walks.load(), 0);
}

TEST_F(RescanTest, NoticesDuringAWalkWaitAsOneSubtreeEachAndAreAllWalkedAfter) {
  log::CaptureForTest capture(log::LevelFilter::Debug);
  constexpr int kDirs = 1000;
  std::set<std::string> named;
  for (int i = 0; i < kDirs; ++i) {
    stdfs::path d = stdfs::path("many") / fmt::format("{:04}", i);
    stdfs::create_directories(root_ / d);
    named.insert(fmt::format("Rescanning {}", d.native()));
  }
  // The walk of "a" waits for the index, which the test holds: the loop is busy meanwhile.
  std::optional<async_util::RwLock<PathTrie>::WriteGuard> held(wait(engine_->path_index.write()));
  request("a");
  end_window();
  testutil::wait_until([&] { return engine_->rescans.size() == 0; }, "the walk of a to begin");
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < kDirs; ++i) {
      stdfs::path d = stdfs::path("many") / fmt::format("{:04}", i);
      // Below a pending directory (whether there or not): adds nothing.
      request(round % 2 == 0 ? d : d / "sub");
    }
  }
  EXPECT_EQ(engine_->rescans.size(), static_cast<size_t>(kDirs));
  held.reset();
  testutil::wait_for_prefix(capture, "Rescanning a");
  end_window();
  testutil::wait_until([&] { return rescans(capture).size() >= 1 + kDirs; }, "the walks");
  stop_loop();
  std::vector<std::string> walked = rescans(capture);
  ASSERT_EQ(walked.size(), 1u + kDirs);
  EXPECT_EQ(walked.front(), "Rescanning a");
  EXPECT_EQ(std::set<std::string>(walked.begin() + 1, walked.end()), named);
}

TEST_F(EngineTest, EndedRunLeavesNoWorkerOrRescanLoop) {
  auto f = counting_fs();
  auto e = engine(f);
  {
    EngineRun background(e);
    background.stop();
    wait(background.wait_stopped());
  }
  // Nothing takes from the queue any more.
  wait(enqueue_path(e, "a", "late", EnqueueOrigin::Walk));
  EXPECT_EQ(wait(e->queue.size()), 1u);
  EXPECT_EQ(e->checks_in_flight(), 0u);
}

}  // namespace
}  // namespace dovranel::syncfs
