// Changelists applied to real roots under the conflict rule, the saved offset, and the engine's
// runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/async_util.h"
#include "protocol/crypt.h"
#include "storage/db.h"
#include "dir_flush_testutil.h"
#include "fault_fs.h"
#include "file_testutil.h"
#include "base/log.h"
#include "engine/notify.h"
#include "storage/persist.h"
#include "engine/syncfs.h"
#include "syncfs_testutil.h"
#include "testutil.h"

namespace dovranel::syncfs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempDir;

void put_file(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string file_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything below `dir`: files as their content, directories as "<dir>", links as "-> target".
using Tree = std::map<std::string, std::string>;
// Entries may come and go while a running engine changes the tree: one that vanishes during the
// listing is left out, never an exception. Any other failure to list fails the test.
Tree tree_of(const stdfs::path& dir) {
  Tree out;
  std::error_code ec;
  auto it = stdfs::recursive_directory_iterator(dir, ec);
  auto check = [&ec, &dir] {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      ADD_FAILURE() << "listing " << dir << ": " << ec.message();
    }
  };
  check();
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec), check()) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink(ec)) {
      out[rel] = "-> " + stdfs::read_symlink(it->path(), ec).string();
      it.disable_recursion_pending();
    } else if (it->is_directory(ec)) {
      out[rel] = "<dir>";
    } else {
      out[rel] = file_text(it->path());
    }
    ec.clear();
  }
  return out;
}

size_t count_lines(const log::CaptureForTest& capture, std::string_view text) {
  size_t n = 0;
  for (const std::string& m : capture.messages()) n += m.find(text) != std::string::npos;
  return n;
}

// The root's blob store with one blob that can be held back: a load of it waits until released.
class GatedStore final : public db::BlobStore {
 public:
  explicit GatedStore(std::shared_ptr<db::InMemoryBlobStore> inner) : inner_(std::move(inner)) {}

  void hold(const Id& id) {
    std::lock_guard g(mu_);
    held_ = id;
  }
  void release() {
    {
      std::lock_guard g(mu_);
      held_.reset();
    }
    gate_.add_permits(1 << 20);
  }
  // Lets `n` loads of the held blob through, which holds it back still.
  void let_through(size_t n) { gate_.add_permits(n); }
  // The loads of the held blob waiting now, and the most that ever waited at once.
  int held_loads() const { return waiting_.load(); }
  int most_held_loads() const { return most_.load(); }
  // Completes once a load of the held blob waits.
  awaitable<void> wait_held_load() {
    for (;;) {
      if (waiting_.load() > 0) co_return;
      co_await arrived_.notified();
    }
  }

  awaitable<Id> save(db::NamespaceRef ns, BlobBytes blob) override {
    return inner_->save(std::move(ns), std::move(blob));
  }
  awaitable<std::optional<BlobBytes>> try_load(db::NamespaceRef ns, Id id) override {
    bool held;
    {
      std::lock_guard g(mu_);
      held = held_ && *held_ == id;
    }
    if (held) {
      const int now = ++waiting_;
      for (int most = most_.load(); now > most && !most_.compare_exchange_weak(most, now);) {
      }
      arrived_.notify_one();
      // Each load let through takes its permit with it.
      async_util::SemaphorePermit p = co_await gate_.acquire();
      p.forget();
      --waiting_;
    }
    std::optional<BlobBytes> b = co_await inner_->try_load(std::move(ns), id);
    co_return b;
  }

 private:
  std::shared_ptr<db::InMemoryBlobStore> inner_;
  std::mutex mu_;
  std::optional<Id> held_;
  async_util::Semaphore gate_{0};
  std::atomic<int> waiting_{0};
  std::atomic<int> most_{0};
  async_util::Notify arrived_;
};

// A stack that throws (a fault, not an error) from the first `metadata` of one path.
class FaultOnceFs final : public ForwardingFs {
 public:
  FaultOnceFs(fs::FsPtr inner, stdfs::path path) : ForwardingFs(std::move(inner)), path_(std::move(path)) {}
  awaitable<Result<fs::Metadata>> metadata(Path path) const override {
    if (path == path_ && !fired_.exchange(true)) throw std::runtime_error("injected fault");
    return inner_->metadata(std::move(path));
  }

 private:
  stdfs::path path_;
  mutable std::atomic<bool> fired_{false};
};

// A root, a peer's tree whose files make the blobs the peer sends, the blob store between them
// and the root's persisted state.
class ApplyTest : public testutil::AsyncTest {
 protected:
  ApplyTest() {
    ::umask(022);
    stdfs::create_directories(root_);
    stdfs::create_directories(peer_);
    stdfs::create_directories(canary_);
    put_file(canary_ / "keep.txt", "canary");
    overlord_.set_actor(client_);
    fs_ = stack(root_);
    peer_fs_ = stack(peer_);
    peer_kvfs_ = kvfs::KvfsArgs{peer_fs_, config_, ops_, &clock_}.create();
    persist_.emplace(start_state("state-a"));
  }
  ~ApplyTest() override {
    if (persist_) (void)wait(persist_->stop());
  }

  persist::PersistHandle start_state(const std::string& name) {
    auto f = [this, name]() -> awaitable<persist::PersistHandle> {
      return persist::start_persist(state_config_, tmp_.path() / name);
    };
    return run(f);
  }
  // How far a change from here had come before a restart (`Passed`: acknowledged, come back,
  // and passed by the saved offset).
  enum class Sent { No, NotAcknowledged, Acknowledged, Passed };
  // A new root state "state-<name>" in which this machine's change of `path` to `content` had
  // come as far as `how`.
  persist::PersistHandle state_with_sent(const std::string& name, const Id& path,
                                         const Id& content, Sent how) {
    persist::PersistHandle state = start_state("state-" + name);
    const persist::JournalKey key = persist::journal_key(path, content);
    if (how != Sent::No) EXPECT_OK(wait(state.update_saved(persist::journal_write(key))));
    if (how == Sent::Acknowledged || how == Sent::Passed) {
      EXPECT_OK(wait(state.update_saved(persist::acknowledged(key))));
      EXPECT_TRUE(state.snapshot().journal.empty());
    }
    if (how == Sent::Passed) {
      const LogOffset end{3, 1};
      EXPECT_OK(wait(state.update_saved(persist::own_came_back(key, end.index))));
      prot::ChangelistAndRange back{{}, LogOffset{}, end};
      back.changelist.entries[path] = ChangelistEntry{Id(), content};
      EXPECT_OK(wait(state.update_saved(persist::advance_offset(std::move(back)))));
    }
    return state;
  }
  // An engine of a pulling root (pushing too unless `push` is false) started again with
  // `state`, whose first changelist brings `path` from `before` to `after`.
  std::shared_ptr<FsSync> restart_with(const persist::PersistHandle& state, const Id& path,
                                       const Id& after, const Id& before = Id(),
                                       bool push = true) {
    FsSyncArgs a = args(fs_, push, true);
    a.persist = state;
    Changelist first;
    first.entries[path] = ChangelistEntry{before, after};
    return std::make_shared<FsSync>(a, first, rt_.executor());
  }

  // The ledger of `state` records `path` (`pid`) as agreed at `agreed` and removed here, the
  // removal from `before` sent as `uuid` and not acknowledged.
  static void record_unacknowledged_removal(const persist::PersistHandle& state, const Id& pid,
                                            const stdfs::path& path, const Id& agreed,
                                            const Id& before, const Uuid& uuid) {
    ledger::LedgerRecord gone{path, agreed, Id(),
                              fs::ModFingerprint{fs::ModFingerprint::Missing{}}};
    gone.sent = Id();
    gone.sent_event = ledger::LedgerRecord::SentEvent{uuid, before};
    state.ledger()->put(pid, gone);
  }
  // Entry options of a run's first changelist, merging several events and ending at 4.
  static EntryOptions first_of_run_options() {
    EntryOptions first;
    first.one_event = false;
    first.end = 4;
    first.first_of_run = true;
    return first;
  }

  // Checks what `engine` queued, as the queue worker would.
  void check_queued(const std::shared_ptr<FsSync>& engine) {
    for (size_t n = wait(engine->queue.size()); n > 0; --n) {
      std::pair<stdfs::path, std::string> queued = wait(engine->queue.pop());
      wait(check_path(engine, queued.first, queued.second));
    }
  }
  // With `after` (a content, or "" for a removal), exactly one event of `path` from `from` to it
  // went out after the first `before` events; without it, none did.
  void expect_local_state_out(size_t before, const Id& path, const Id& from,
                              const std::optional<std::string>& after) {
    if (after) {
      eventually([&] { return client_->events().size() > before; }, "the local state goes out");
    }
    if (after && client_->events().size() > before) {
      const Write out = client_->events().back();
      EXPECT_EQ(out.path, path);
      EXPECT_EQ(out.before, from);
      EXPECT_EQ(out.after, after->empty() ? Id() : content(*after));
    }
    EXPECT_EQ(client_->events().size(), before + (after ? 1 : 0));
  }

  fs::FsPtr stack(const stdfs::path& root, fs::WatchFn watcher = {}) {
    fs::FsBuilder b{root, config_, std::make_shared<const std::vector<stdfs::path>>(excludes_),
                    true, std::move(watcher)};
    return b.build();
  }

  FsSyncArgs args(fs::FsPtr f, bool push, bool pull) {
    FsSyncArgs a = test_args(ns_, f, store_, config_, overlord_, ops_, root_state_, &clock_);
    a.persist = persist_;
    a.push = push;
    a.pull = pull;
    return a;
  }
  // `at_once`: the entries of one changelist that run at once (`FsSyncArgs::entry_tasks`).
  std::shared_ptr<FsSync> engine(bool pull = true, size_t at_once = kEntryTasks) {
    FsSyncArgs a = args(fs_, false, pull);
    a.entry_tasks = at_once;
    return std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
  }
  class LongFileFromThePeer;

  // The blob of `content` as the peer sends it, saved in the store.
  Id content(std::string_view text) {
    put_file(peer_ / "source", text);
    return peer_blob("source");
  }
  // The blob of what is at `rel` in the peer's tree, saved in the store.
  Id peer_blob(const stdfs::path& rel) {
    auto read = [this, rel]() -> awaitable<Id> {
      Result<kvfs::ReadOutcome> r = co_await peer_kvfs_->read(rel, std::nullopt);
      EXPECT_TRUE(r.ok());
      BlobBytes b{r->bytes, r->id};
      Id id = co_await mem_->save(ns_, std::move(b));
      co_return id;
    };
    return run(read);
  }
  // The path `Id` of `p`, its path blob saved in the store.
  Id path_id(const stdfs::path& p) { return save_path_bytes(fs_->path_to_bytes(p)); }
  Id save_path_bytes(Bytes bytes) {
    bytes.push_back('b');
    SharedBytes frozen(std::move(bytes));
    Id id = Id::hash(frozen.view());
    BlobBytes b{frozen, id};
    auto save = [this, b]() -> awaitable<Id> { return mem_->save(ns_, b); };
    return run(save);
  }

  struct Change {
    Id path;
    Id before;
    Id after;
  };
  // A changelist continuing the saved offset by `events` events (more than one: entries that
  // merge several, as a connection's opening changelist does).
  prot::ChangelistAndRange changes(const std::vector<Change>& list, uint64_t events = 1) {
    prot::ChangelistAndRange c;
    for (const Change& ch : list) c.changelist.entries[ch.path] = ChangelistEntry{ch.before, ch.after};
    c.start = next_start_;
    c.end = LogOffset{next_start_.index + events, static_cast<uint32_t>(next_start_.index * 7 + 3)};
    next_start_ = c.end;
    return c;
  }
  Status apply(const std::shared_ptr<FsSync>& e, prot::ChangelistAndRange c) {
    return wait(write_list(e, std::move(c), true));
  }
  LogOffset saved_offset() {
    EXPECT_TRUE(wait(persist_->flush()).ok());
    return persist_->snapshot().offset;
  }
  IndexRecord indexed(const std::shared_ptr<FsSync>& e, const stdfs::path& p) {
    auto get = [e, p]() -> awaitable<IndexRecord> {
      auto index = co_await e->path_index.read();
      co_return index->get(p);
    };
    return wait(get());
  }
  // `testutil::wait_until`, failing at the caller's line.
  template <class F>
  void eventually(F done, const char* what,
                  std::source_location at = std::source_location::current()) {
    testutil::wait_until(std::move(done), what, testutil::kWaitLimit,
                         std::chrono::milliseconds(20), at);
  }
  // Applies the entry {`before` -> bravo} of f.txt while its content is held back, and writes
  // `edit` at the path meanwhile: the edit is kept as the copy, and the log says `line` once.
  void apply_with_edit_while_held(const Id& before, const std::string& edit,
                                  const std::string& line) {
    const Id b = content("bravo");
    store_->hold(b);
    auto e = engine();
    log::CaptureForTest capture;
    auto applying = [this, e, c = changes({{path_id("f.txt"), before, b}})]() -> awaitable<Status> {
      Status s = co_await write_list(e, c, true);
      co_return s;
    };
    async_util::JoinHandle<Status> h = async_util::spawn(rt_.executor(), std::move(applying));
    wait(store_->wait_held_load());
    put_file(root_ / "f.txt", edit);
    store_->release();
    Result<Status> done = wait(h.join());
    ASSERT_TRUE(done.ok());
    ASSERT_OK(*done);
    Tree want = {{"f.txt", "bravo"}, {"f.conflict-20200101-000000.txt", edit}};
    EXPECT_EQ(tree_of(root_), want);
    EXPECT_EQ(count_lines(capture, line), 1u);
  }
  // A new root: no files, and a new state and ledger (a root remembers what it synchronised).
  void reset_root() {
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    root_state_ = std::make_shared<RootState>();
    if (persist_) (void)wait(persist_->stop());
    persist_.emplace(start_state("state-" + std::to_string(++resets_)));
  }

  TempDir tmp_;
  stdfs::path root_ = tmp_.path() / "root";
  stdfs::path peer_ = tmp_.path() / "peer";
  stdfs::path canary_ = tmp_.path() / "canary";
  std::vector<stdfs::path> excludes_;
  std::shared_ptr<const Config> config_ = std::make_shared<const Config>();
  std::shared_ptr<const Config> state_config_ = [this] {
    auto c = std::make_shared<Config>();
    c->data_dir = tmp_.path() / "data";
    return std::shared_ptr<const Config>(c);
  }();
  std::shared_ptr<db::InMemoryBlobStore> mem_ = std::make_shared<db::InMemoryBlobStore>();
  std::shared_ptr<GatedStore> store_ = std::make_shared<GatedStore>(mem_);
  db::NamespaceRef ns_ = std::make_shared<const Namespace>(Namespace{"u1", "docs"});
  std::shared_ptr<StoreOps> ops_ = std::make_shared<StoreOps>(mem_, ns_);
  std::shared_ptr<RootState> root_state_ = std::make_shared<RootState>();
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  ClientOverlord overlord_;
  fs::FsPtr fs_;
  fs::FsPtr peer_fs_;
  std::shared_ptr<kvfs::Kvfs> peer_kvfs_;
  std::optional<persist::PersistHandle> persist_;
  int resets_ = 0;
  LogOffset next_start_;
};

// ---- The conflict rule ----------------------------------------------------------------------

TEST_F(ApplyTest, ConflictRuleOverARealRoot) {
  const Id a = content("alpha"), b = content("bravo");
  const Id zero, dir = Id::directory();
  const std::string copy = "f.conflict-20200101-000000.txt";
  enum class Local { Missing, A, C, Dir };
  enum class Line { Clean, Conflict, AlreadyThere, Nothing };
  struct Row {
    const char* name;
    Local local;
    Id before;
    Id after;
    bool journal;  // an unacknowledged local event of the path ending in `before`
    Tree tree;     // the root afterwards
    Line line;
    bool kept;     // "Kept the local version" logged
  };
  const std::vector<Row> rows = {
      {"current is before: clean", Local::A, a, b, false, {{"f.txt", "bravo"}}, Line::Clean, false},
      {"current is after: already there", Local::A, b, a, false, {{"f.txt", "alpha"}},
       Line::AlreadyThere, false},
      {"before equals after: nothing, whatever the file", Local::C, a, a, false,
       {{"f.txt", "charlie"}}, Line::Nothing, false},
      {"neither: the local version is kept", Local::C, a, b, false,
       {{"f.txt", "bravo"}, {copy, "charlie"}}, Line::Conflict, true},
      // The journal knows `before` was sent from here, but the file changed again since.
      {"journal holds before, file changed again", Local::C, a, b, true,
       {{"f.txt", "bravo"}, {copy, "charlie"}}, Line::Conflict, true},
      {"journal holds before, file still before", Local::A, a, b, true, {{"f.txt", "bravo"}},
       Line::Clean, false},
      {"missing, peer creates", Local::Missing, zero, b, false, {{"f.txt", "bravo"}}, Line::Clean,
       false},
      {"missing here, peer edits", Local::Missing, a, b, false, {{"f.txt", "bravo"}},
       Line::Conflict, false},
      {"missing here, peer deletes", Local::Missing, a, zero, false, {}, Line::AlreadyThere, false},
      {"clean deletion", Local::A, a, zero, false, {}, Line::Clean, false},
      {"local edit, peer deletes", Local::C, a, zero, false, {{copy, "charlie"}}, Line::Conflict,
       true},
      {"file here, peer had a directory", Local::C, dir, b, false,
       {{"f.txt", "bravo"}, {copy, "charlie"}}, Line::Conflict, true},
      {"file here, peer makes a directory", Local::C, zero, dir, false,
       {{"f.txt", "<dir>"}, {copy, "charlie"}}, Line::Conflict, true},
      {"directory here, peer had a file", Local::Dir, a, b, false,
       {{"f.txt", "bravo"}, {copy, "<dir>"}, {copy + "/inner", "charlie"}}, Line::Conflict, true},
      {"directory here, peer replaces its directory by a file", Local::Dir, dir, b, false,
       {{"f.txt", "bravo"}, {copy, "<dir>"}, {copy + "/inner", "charlie"}}, Line::Clean, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    switch (row.local) {
      case Local::Missing: break;
      case Local::A: put_file(root_ / "f.txt", "alpha"); break;
      case Local::C: put_file(root_ / "f.txt", "charlie"); break;
      case Local::Dir: put_file(root_ / "f.txt" / "inner", "charlie"); break;
    }
    persist::PersistHandle state = start_state(std::string("state-") + row.name);
    const Id pid = path_id("f.txt");
    if (row.journal) {
      ASSERT_OK(wait(state.update_saved(persist::journal_write(persist::journal_key(pid, row.before)))));
    }
    FsSyncArgs a = args(fs_, false, true);
    a.persist = state;
    auto e = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
    log::CaptureForTest capture;
    ASSERT_OK(apply(e, changes({{pid, row.before, row.after}})));

    EXPECT_EQ(tree_of(root_), row.tree);
    const size_t clean = count_lines(capture, "Writing f.txt <- ") -
                         count_lines(capture, "but it's already there");
    EXPECT_EQ(clean, row.line == Line::Clean ? 1u : 0u);
    EXPECT_EQ(count_lines(capture, "Conflict in f.txt: expected "), row.line == Line::Conflict ? 1u : 0u);
    EXPECT_EQ(count_lines(capture, "but it's already there"), row.line == Line::AlreadyThere ? 1u : 0u);
    EXPECT_EQ(count_lines(capture, "Kept the local version of f.txt as " + copy), row.kept ? 1u : 0u);
    EXPECT_EQ(count_lines(capture, "sorry"), 0u);
    // The index holds what was written (or found), and the slot records it without an event.
    if (row.line == Line::Nothing) {
      EXPECT_EQ(indexed(e, "f.txt"), IndexRecord{});
    } else {
      EXPECT_EQ(indexed(e, "f.txt").content_id, row.after);
      EXPECT_EQ(e->event_slots.newest(pid), std::optional<Id>(row.after));
    }
    EXPECT_TRUE(client_->events().empty());
    (void)wait(state.stop());
  }
}

// A machine killed after it wrote a state for the peer, before its offset passed that event: the
// restarted run's slots know nothing of it, and the opening changelist merges the path from the
// saved offset to the journal's latest state. The state written for the peer (from a single
// event, or from an entry of a merged opening changelist) is replaced without a copy and sent
// nowhere; the same content not noted as the peer's is a local change.
TEST_F(ApplyTest, ContentWrittenForThePeerBeforeARestartIsReplacedWithoutACopy) {
  const Id zero, torn = content("torn"), whole = content("whole, at last");
  const std::string copy = "f.conflict-20200101-000000.txt";
  struct Row {
    const char* name;
    bool written_for_peer;  // else the same content made here
    bool push;
    Tree tree;
    bool merged = false;  // written by an entry of a merged changelist
  };
  const std::vector<Row> rows = {
      {"written for the peer, a root that pushes", true, true, {{"f.txt", "whole, at last"}}},
      {"written for the peer, a root that only pulls", true, false, {{"f.txt", "whole, at last"}}},
      {"written for the peer from a merged changelist, a root that pushes", true, true,
       {{"f.txt", "whole, at last"}}, true},
      {"written for the peer from a merged changelist, a root that only pulls", true, false,
       {{"f.txt", "whole, at last"}}, true},
      {"made here: kept as the copy", false, false,
       {{"f.txt", "whole, at last"}, {copy, "torn"}}},
      {"made here, a root that pushes: it stays and its event follows", false, true,
       {{"f.txt", "torn"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    next_start_ = LogOffset{};
    persist::PersistHandle state = start_state(std::string("state-") + row.name);
    const Id pid = path_id("f.txt");
    FsSyncArgs a = args(fs_, row.push, true);
    a.persist = state;
    if (row.written_for_peer) {
      // The run before the restart writes the state of the journal's fifth event.
      auto before_restart = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
      EntryOptions from_journal;
      from_journal.end = 5;
      from_journal.one_event = !row.merged;
      ASSERT_OK(wait(write_entry(before_restart, "f.txt", pid, ChangelistEntry{zero, torn}, from_journal)));
      ASSERT_EQ(file_text(root_ / "f.txt"), "torn");
    } else {
      put_file(root_ / "f.txt", "torn");
    }
    auto restarted = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
    ASSERT_OK(apply(restarted, changes({{pid, zero, whole}}, 3)));
    EXPECT_EQ(tree_of(root_), row.tree);
    EXPECT_TRUE(client_->events().empty());
    if (row.written_for_peer) {
      // The ledger notes the content written for the peer now, not the one it replaced.
      ASSERT_OK(state.ledger()->flush_blocking());
      EXPECT_TRUE(state.ledger()->written_for_peer(pid, whole));
      EXPECT_FALSE(state.ledger()->written_for_peer(pid, torn));
    }
    (void)wait(state.stop());
  }
}

// A restarted run's entry that ends where it starts (a file made and removed again elsewhere,
// both after the saved offset) still removes the file the run before the restart wrote for the
// peer; a file made here stays.
TEST_F(ApplyTest, EntryFromNothingToNothingRemovesWhatWasWrittenForThePeerBeforeARestart) {
  const Id zero, made = content("made");
  struct Row {
    const char* name;
    bool written_for_peer;  // else the same content made here
    bool push;
    Tree tree;
  };
  const std::vector<Row> rows = {
      {"written for the peer, a root that pushes", true, true, {}},
      {"written for the peer, a root that only pulls", true, false, {}},
      {"made here", false, false, {{"f.txt", "made"}}},
      {"made here, a root that pushes", false, true, {{"f.txt", "made"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    next_start_ = LogOffset{};
    persist::PersistHandle state = start_state(std::string("state-") + row.name);
    const Id pid = path_id("f.txt");
    FsSyncArgs a = args(fs_, row.push, true);
    a.persist = state;
    if (row.written_for_peer) {
      auto before_restart = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
      EntryOptions one_event;
      one_event.end = 2;
      ASSERT_OK(wait(write_entry(before_restart, "f.txt", pid, ChangelistEntry{zero, made}, one_event)));
    } else {
      put_file(root_ / "f.txt", "made");
    }
    auto restarted = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
    ASSERT_OK(apply(restarted, changes({{pid, zero, zero}}, 3)));
    EXPECT_EQ(tree_of(root_), row.tree);
    EXPECT_TRUE(client_->events().empty());
    (void)wait(state.stop());
  }
}

// A directory and a file in it from the peer, each from an event of its own, applied before a
// restart: the directory made by its own entry, or as the missing parent of the file whose
// entry ran first (its own entry then finds it there, or has not run yet when the machine
// stops). Both made and removed again elsewhere after the saved offset, the restarted run's
// entries from nothing to nothing remove both: the directory counts as written for the peer
// either way.
TEST_F(ApplyTest, DirectoryMadeAsAParentForThePeerCountsAsWrittenForItAfterARestart) {
  const Id zero, dir = Id::directory(), made = content("made");
  struct Row {
    const char* name;
    bool file_first;  // the file's entry runs first and makes the directory
    bool dir_entry;   // the directory's own entry runs before the restart
  };
  const std::vector<Row> rows = {{"made by its own entry", false, true},
                                 {"made as the file's parent", true, true},
                                 {"made as the file's parent, its own entry not run", true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    next_start_ = LogOffset{};
    persist::PersistHandle state = start_state(std::string("state-") + row.name);
    const Id d = path_id("d"), f = path_id("d/f.txt");
    FsSyncArgs a = args(fs_, true, true);
    a.persist = state;
    auto before_restart = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
    EntryOptions dir_event, file_event;
    dir_event.end = 2;
    file_event.end = 3;
    if (row.file_first) {
      ASSERT_OK(wait(write_entry(before_restart, "d/f.txt", f, ChangelistEntry{zero, made}, file_event)));
    }
    if (row.dir_entry) {
      ASSERT_OK(wait(write_entry(before_restart, "d", d, ChangelistEntry{zero, dir}, dir_event)));
    }
    if (!row.file_first) {
      ASSERT_OK(wait(write_entry(before_restart, "d/f.txt", f, ChangelistEntry{zero, made}, file_event)));
    }
    ASSERT_EQ(tree_of(root_), (Tree{{"d", "<dir>"}, {"d/f.txt", "made"}}));
    a.root = std::make_shared<RootState>();
    auto restarted = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
    ASSERT_OK(apply(restarted, changes({{d, zero, zero}, {f, zero, zero}}, 4)));
    EXPECT_EQ(tree_of(root_), Tree{});
    // A directory left there would go out as made here, and come back everywhere.
    wait(check_path(restarted, "d", "test"));
    EXPECT_TRUE(client_->events().empty());
    (void)wait(state.stop());
  }
}

// This machine's change that went out before a restart (acknowledged or not; once the saved
// offset has passed it, the first changelist names the path as unchanged) comes back in the
// restarted run's first changelist, while the path has moved on from it here (removed or edited
// while the daemon was down): the local state stays and goes out with that change as its
// `before`. Content this machine did not send, or a
// later changelist, is written as usual.
TEST_F(ApplyTest, OwnChangeComingBackAfterARestartLeavesTheNewerLocalState) {
  const Id zero, sent = content("sent before the restart");
  struct Row {
    const char* name;
    std::optional<std::string> local;  // what the path holds when the entry comes
    Sent how;                          // how far the change from here had come
    bool first_of_run;
    Tree tree;
    std::optional<std::string> event_after;  // the content of the event that goes out, if any
    // The ledger recorded the path as sent from here and then seen gone (the run was killed
    // before its removal went out), and nothing as agreed.
    bool gone_in_ledger = false;
  };
  const std::vector<Row> rows = {
      {"removed here", std::nullopt, Sent::NotAcknowledged, true, {}, ""},
      {"removed here, seen gone before the kill", std::nullopt, Sent::No, true, {}, "", true},
      {"edited here", "edited", Sent::NotAcknowledged, true, {{"f.txt", "edited"}}, "edited"},
      {"removed here, acknowledged", std::nullopt, Sent::Acknowledged, true, {}, ""},
      {"removed here, passed by the offset", std::nullopt, Sent::Passed, true, {}, ""},
      {"edited here, acknowledged", "edited", Sent::Acknowledged, true, {{"f.txt", "edited"}},
       "edited"},
      {"not sent from here", std::nullopt, Sent::No, true,
       {{"f.txt", "sent before the restart"}}, std::nullopt},
      {"removed here, a later changelist", std::nullopt, Sent::NotAcknowledged, false,
       {{"f.txt", "sent before the restart"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    const Id pid = path_id("f.txt");
    persist::PersistHandle state = state_with_sent(row.name, pid, sent, row.how);
    if (row.gone_in_ledger) {
      ledger::LedgerRecord gone{"f.txt", zero, zero, fs::ModFingerprint{fs::ModFingerprint::Missing{}}};
      gone.sent = sent;
      state.ledger()->put(pid, gone);
    }
    if (row.local) put_file(root_ / "f.txt", *row.local);
    // A path the offset has passed is named as it stands in the journal.
    const Id first_before = row.how == Sent::Passed ? sent : zero;
    auto restarted = restart_with(state, pid, sent, first_before);
    EntryOptions options;
    options.one_event = false;
    options.end = 4;
    options.first_of_run = row.first_of_run;
    const size_t before = client_->events().size();
    ASSERT_OK(wait(write_entry(restarted, "f.txt", pid, ChangelistEntry{first_before, sent}, options)));
    check_queued(restarted);
    const Tree tree = tree_of(root_);
    EXPECT_EQ(tree, row.tree);
    expect_local_state_out(before, pid, sent, row.event_after);
    (void)wait(state.stop());
  }
}

// A removal sent from here just before a kill, whose acknowledgement never came: the journal may
// have taken it (and another machine may have made the path again since), or not. The restarted
// run sends that very event again, and no other removal: the source of truth takes it only if
// it did not before. Meanwhile the path takes the journal's state from the run's first
// changelist (named from the saved offset, before or at the removal's `before`), and the
// removal, if it is taken now, comes back and removes it again; if it was taken before, the
// other machine's state stays. Where the journal moved the path on to another state, that state
// stays and the removal is not sent again (as in a run, for an event cut off by a lost
// connection whose path took a changelist's state).
TEST_F(ApplyTest, RemovalSentBeforeAKillWithoutItsAcknowledgementGoesOutAgainAsTheSameEvent) {
  const Id zero, x = content("removed here"), y = content("edited elsewhere");
  Uuid removal;
  removal.bytes[0] = 7;
  struct Row {
    const char* name;
    bool restated;  // the first changelist names the path from `x` (the offset was past it)
    Id journal;     // what the first changelist brings the path to
    bool taken_before;  // the journal had taken the removal before the kill
    Tree tree;
  };
  const std::vector<Row> rows = {
      {"not taken", false, x, false, {}},
      {"not taken, the path restated", true, x, false, {}},
      {"taken, and made again elsewhere", false, x, true, {{"f.txt", "removed here"}}},
      {"taken, and made again elsewhere, the path restated", true, x, true,
       {{"f.txt", "removed here"}}},
      {"edited elsewhere since", true, y, true, {{"f.txt", "edited elsewhere"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    const Id pid = path_id("f.txt");
    persist::PersistHandle state = state_with_sent(row.name, pid, zero, Sent::NotAcknowledged);
    record_unacknowledged_removal(state, pid, "f.txt", row.restated ? x : zero, x, removal);
    const Id first_before = row.restated ? x : zero;
    auto restarted = restart_with(state, pid, row.journal, first_before);
    const size_t before = client_->events().size();
    wait(send_again_unacknowledged(restarted));
    ASSERT_OK(wait(write_entry(restarted, "f.txt", pid,
                               ChangelistEntry{first_before, row.journal}, first_of_run_options())));
    const bool again = row.journal == x;
    if (again) {
      eventually([&] { return client_->events().size() > before; }, "the removal goes out again");
    }
    if (!row.taken_before) {
      EntryOptions back;
      back.end = 5;
      ASSERT_OK(wait(write_entry(restarted, "f.txt", pid, ChangelistEntry{x, zero}, back)));
    }
    // What the run's walk finds goes out, if anything does.
    check_queued(restarted);
    wait(check_path(restarted, "f.txt", "walk"));
    EXPECT_EQ(tree_of(root_), row.tree);
    ASSERT_EQ(client_->events().size(), before + (again ? 1 : 0));
    if (again) {
      const Write out = client_->events().back();
      EXPECT_EQ(out.path, pid);
      EXPECT_EQ(out.before, x);
      EXPECT_EQ(out.after, zero);
      EXPECT_EQ(client_->uuids().back(), removal);
    } else {
      EXPECT_FALSE(state.ledger()->sent_here(pid, zero));
    }
    (void)wait(state.stop());
  }
}

// The same below a directory that was removed here as well, and whose removal had not been
// handed on before the kill: the file is not written back (that would make the directory again,
// for the peer), and the directory's removal goes out once a check finds it gone.
TEST_F(ApplyTest, RemovalSentAgainBelowADirectoryRemovedHereLeavesTheDirectoryGone) {
  const Id zero, x = content("removed here"), dir = Id::directory();
  Uuid removal;
  removal.bytes[0] = 9;
  const Id pid = path_id("d/f.txt"), did = path_id("d");
  persist::PersistHandle state = state_with_sent("below", pid, zero, Sent::NotAcknowledged);
  record_unacknowledged_removal(state, pid, "d/f.txt", x, x, removal);
  state.ledger()->put(did, ledger::LedgerRecord{"d", dir, dir,
                                                 fs::ModFingerprint{fs::ModFingerprint::Dir{}},
                                                 ledger::Origin::ForPeer});
  FsSyncArgs a = args(fs_, true, true);
  a.persist = state;
  Changelist first;
  first.entries[pid] = ChangelistEntry{x, x};
  first.entries[did] = ChangelistEntry{dir, dir};
  auto restarted = std::make_shared<FsSync>(a, first, rt_.executor());
  const size_t before = client_->events().size();
  wait(send_again_unacknowledged(restarted));
  ASSERT_OK(wait(write_entry(restarted, "d/f.txt", pid, ChangelistEntry{x, x},
                             first_of_run_options())));
  EXPECT_EQ(tree_of(root_), Tree{});
  // The removal comes back; the walk finds the directory gone.
  EntryOptions back;
  back.end = 5;
  ASSERT_OK(wait(write_entry(restarted, "d/f.txt", pid, ChangelistEntry{x, zero}, back)));
  wait(check_path(restarted, "d", "walk"));
  EXPECT_EQ(tree_of(root_), Tree{});
  eventually([&] { return client_->events().size() >= before + 2; }, "both removals go out");
  std::set<Id> removed;
  for (size_t i = before; i < client_->events().size(); ++i) {
    const Write w = client_->events()[i];
    EXPECT_EQ(w.after, zero);
    removed.insert(w.path);
  }
  EXPECT_EQ(removed, (std::set<Id>{pid, did}));
  (void)wait(state.stop());
}

// The peer's entry was applied here before a kill, whose saved offset had not passed it: the
// run's first changelist brings it again. A path changed here since (edited, removed) keeps its
// state, which goes out from the entry's, also when a check read that state before the kill
// (and its event went out unanswered); one still as written is left alone. Content only noted
// as written for the peer (the note goes to disk before the write, which the kill may have cut
// short) is written again where it is missing. A root that does not push leaves the changes
// made since in the same way, and sends nothing.
TEST_F(ApplyTest, EntryAppliedBeforeARestartComingAgainLeavesTheChangesMadeSince) {
  const Id zero, x = content("written for the peer");
  struct Row {
    const char* name;
    std::optional<std::string> local;  // what the path holds when the entry comes again
    bool agreed;                       // the entry's write was done and recorded
    Tree tree;
    std::optional<std::string> event_after;  // the content of the event that goes out, if any
    // A check read the local state before the kill and handed it on (a root that pushes only:
    // one that does not watches nothing); its event was neither acknowledged nor taken by the
    // journal before the end of the first changelist.
    bool checked = false;
  };
  const std::vector<Row> rows = {
      {"removed here", std::nullopt, true, {}, ""},
      {"edited here", "edited", true, {{"f.txt", "edited"}}, "edited"},
      {"as written", "written for the peer", true, {{"f.txt", "written for the peer"}},
       std::nullopt},
      {"noted only, missing", std::nullopt, false, {{"f.txt", "written for the peer"}},
       std::nullopt},
      {"edited here, checked before the kill", "edited", true, {{"f.txt", "edited"}}, "edited",
       true},
  };
  // The client holds the acknowledgements of the events handed on before the kills; each is let
  // go at the end of its row, however the row ends.
  struct Acks {
    FakeClient& client;
    size_t held = 0;
    void let_go() {
      for (; held > 0; --held) client.ack();
    }
    ~Acks() { let_go(); }
  } acks{*client_};
  client_->hold();
  for (const bool push : {true, false}) {
    for (const Row& row : rows) {
      if (row.checked && !push) continue;
      SCOPED_TRACE(std::string(row.name) + (push ? "" : ", root does not push"));
      reset_root();
      const Id pid = path_id("f.txt");
      persist::PersistHandle state =
          start_state(std::string("state-") + row.name + (push ? "" : "-pull"));
      state.ledger()->write_for_peer(pid, "f.txt", x, 2);
      if (row.agreed) state.ledger()->agree(pid, "f.txt", x, ledger::Origin::ForPeer, 2);
      ASSERT_OK(state.ledger()->flush_blocking());
      if (row.local) put_file(root_ / "f.txt", *row.local);
      if (row.checked) {
        FsSyncArgs a = args(fs_, true, true);
        a.persist = state;
        auto before_kill = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
        const size_t sent = client_->events().size();
        wait(check_path(before_kill, "f.txt", "test"));
        wait(client_->wait_events(sent + 1));
        ++acks.held;
        ASSERT_TRUE(state.ledger()->sent_here(pid, content(*row.local)));
      }
      auto restarted = restart_with(state, pid, x, Id(), push);
      EntryOptions options;
      options.one_event = false;
      options.end = 2;
      options.first_of_run = true;
      const size_t before = client_->events().size();
      ASSERT_OK(wait(write_entry(restarted, "f.txt", pid, ChangelistEntry{zero, x}, options)));
      check_queued(restarted);
      EXPECT_EQ(tree_of(root_), row.tree);
      expect_local_state_out(before, pid, x, push ? row.event_after : std::nullopt);
      acks.held += client_->events().size() - before;
      acks.let_go();
      (void)wait(state.stop());
    }
  }
}

// Entries of the peer's were written here and the last agreed; the next entry of the path noted
// its state (content, or a removal) as written for the peer, and a kill cut off its write. The
// restarted run's first changelist brings the path from before the saved offset to that next
// state, perhaps to where it began (made and removed, changed and changed back): the path holds
// the peer's agreed state, which the journal has, and it takes the journal's state without a
// conflict copy, whether the run's walk checks the path before the entry is applied or after,
// and no event of the path goes out; a local change made since is kept (as the copy, or sent),
// and so is this machine's own state agreed when its event came back (another machine's change
// made from before it replaced it everywhere).
TEST_F(ApplyTest, PeersStateAgreedBeforeAKillThatCutOffTheNextWriteIsReplacedWithoutACopy) {
  const Id zero, x = content("xray");
  const std::string copy = "f.conflict-20200101-000000.txt";
  // A state by its content ("" for nothing there).
  auto state = [this](const std::string& text) { return text.empty() ? Id() : content(text); };
  struct Row {
    const char* name;
    bool push = true;
    std::optional<std::string> local = std::nullopt;  // what replaced the agreed state here since
    bool own = false;  // the agreed state ("xray") is this machine's, come back
    Tree tree;
    // The run's walk checks the path before the first changelist's entry is applied.
    bool walk_first = false;
    // The states the peer's entries wrote here one after another, from nothing (the last one
    // agreed); the next entry's state, whose write the kill cut off; where the first
    // changelist's entry begins.
    std::vector<std::string> written = {"xray"};
    std::string next = "yankee";
    std::string first_before = "";
    // The content of the one event of the path that goes out, if any ("" for a removal).
    std::optional<std::string> out = std::nullopt;
    // After `written`, this machine brought the path to this state ("" for a removal), sent it
    // and saw its event come back: the state agreed before the kill is this machine's own.
    std::optional<std::string> mine = std::nullopt;
    // The next entry's note is on disk (else it had not come before the kill).
    bool next_noted = true;
  };
  const Tree yankee{{"f.txt", "yankee"}};
  const std::vector<Row> rows = {
      {.name = "as agreed", .tree = yankee},
      {.name = "as agreed, a root that only pulls", .push = false, .tree = yankee},
      {.name = "edited here", .local = "mine", .tree = {{"f.txt", "yankee"}, {copy, "mine"}}},
      {.name = "edited here, a root that only pulls", .push = false, .local = "mine",
       .tree = {{"f.txt", "yankee"}, {copy, "mine"}}},
      {.name = "own state come back", .own = true, .tree = {{"f.txt", "yankee"}, {copy, "xray"}}},
      // The walk reads the agreed state, which the later note left without a fingerprint, while
      // the run's slot holds the first changelist's state: no change from it.
      {.name = "as agreed, walk first", .tree = yankee, .walk_first = true},
      {.name = "as agreed, a root that only pulls, walk first", .push = false, .tree = yankee,
       .walk_first = true},
      {.name = "own state come back, walk first", .own = true,
       .tree = {{"f.txt", "yankee"}, {copy, "xray"}}, .walk_first = true},
      {.name = "removal agreed, walk first", .tree = yankee, .walk_first = true,
       .written = {"xray", ""}, .first_before = "xray"},
      // The next entry removes the path: its first changelist's entry ends where it begins.
      {.name = "removal cut off", .tree = {}, .next = ""},
      {.name = "removal cut off, walk first", .tree = {}, .walk_first = true, .next = ""},
      {.name = "removal cut off, edited here", .local = "mine", .tree = {{"f.txt", "mine"}},
       .next = "", .out = "mine"},
      {.name = "changed back, cut off", .tree = {{"f.txt", "xray"}},
       .written = {"xray", "yankee"}, .next = "xray", .first_before = "xray"},
      {.name = "made again after an agreed removal, cut off", .tree = yankee,
       .written = {"yankee", ""}, .first_before = "yankee"},
      {.name = "made again after an agreed removal, cut off, walk first", .tree = yankee,
       .walk_first = true, .written = {"yankee", ""}, .first_before = "yankee"},
      // This machine's own state agreed, then removed or changed back elsewhere, while it was
      // down or with the write of that entry cut off: the path takes the journal's state, no
      // copy is kept (a tree made here and removed elsewhere leaves none) and nothing goes out;
      // a local change made since goes out; a change elsewhere to another state keeps this
      // machine's own as the copy.
      {.name = "own state removed elsewhere", .tree = {}, .written = {}, .next = "",
       .mine = "mine", .next_noted = false},
      {.name = "own state removed elsewhere, walk first", .tree = {}, .walk_first = true,
       .written = {}, .next = "", .mine = "mine", .next_noted = false},
      {.name = "own state removed elsewhere, cut off", .tree = {}, .written = {}, .next = "",
       .mine = "mine"},
      {.name = "own state removed elsewhere, cut off, walk first", .tree = {},
       .walk_first = true, .written = {}, .next = "", .mine = "mine"},
      {.name = "own state removed elsewhere, edited here", .local = "edited",
       .tree = {{"f.txt", "edited"}}, .written = {}, .next = "", .out = "edited",
       .mine = "mine", .next_noted = false},
      {.name = "own state changed back elsewhere", .tree = yankee, .written = {"yankee"},
       .next = "yankee", .first_before = "yankee", .mine = "mine", .next_noted = false},
      {.name = "own state changed back elsewhere, cut off, walk first", .tree = yankee,
       .walk_first = true, .written = {"yankee"}, .next = "yankee", .first_before = "yankee",
       .mine = "mine"},
      {.name = "own removal, made again elsewhere", .tree = yankee, .written = {"yankee"},
       .next = "yankee", .first_before = "yankee", .mine = "", .next_noted = false},
      {.name = "own removal, made again elsewhere, walk first", .tree = yankee,
       .walk_first = true, .written = {"yankee"}, .next = "yankee", .first_before = "yankee",
       .mine = "", .next_noted = false},
      {.name = "own state changed elsewhere", .tree = {{"f.txt", "yankee"}, {copy, "mine"}},
       .written = {}, .mine = "mine", .next_noted = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    const Id pid = path_id("f.txt");
    const Id next = state(row.next), first_before = state(row.first_before);
    if (row.own) {
      put_file(root_ / "f.txt", "xray");
      persist_->ledger()->put(
          pid, ledger::LedgerRecord{"f.txt", x, x, std::nullopt, ledger::Origin::Sent});
    } else {
      auto before_kill =
          std::make_shared<FsSync>(args(fs_, row.push, true), Changelist{}, rt_.executor());
      Id at = zero;
      for (const std::string& text : row.written) {
        const Id to = state(text);
        ASSERT_OK(apply(before_kill, changes({{pid, at, to}})));
        at = to;
      }
      if (row.mine) {
        if (row.mine->empty()) {
          stdfs::remove(root_ / "f.txt");
        } else {
          put_file(root_ / "f.txt", *row.mine);
        }
        const size_t sent = client_->events().size();
        wait(check_path(before_kill, "f.txt", "test"));
        wait(client_->wait_events(sent + 1));
        const Write w = client_->events().back();
        ASSERT_EQ(w.after, state(*row.mine));
        ASSERT_OK(apply(before_kill, changes({{pid, w.before, w.after}})));
        const std::optional<ledger::LedgerRecord> agreed = persist_->ledger()->get(pid);
        ASSERT_TRUE(agreed && agreed->agreed == w.after && agreed->sent == w.after &&
                    agreed->origin == ledger::Origin::Sent);
      }
      // The saved offset had not passed the entries written (the first changelist begins
      // before them): the record of the peer's removal stays, which otherwise goes once the
      // saved offset passes it (once the run's tasks have ended).
      wait(before_kill->tasks.wait());
      if (!row.mine && !row.written.empty() && at.is_zero()) {
        ledger::LedgerRecord removal{"f.txt", zero, zero, std::nullopt, ledger::Origin::ForPeer};
        removal.written_for_peer = true;
        removal.written_end = next_start_.index;
        persist_->ledger()->put(pid, removal);
      }
      const std::string last = row.mine ? *row.mine : row.written.empty() ? "" : row.written.back();
      ASSERT_EQ(tree_of(root_), last.empty() ? Tree{} : (Tree{{"f.txt", last}}));
      // The next entry's note, on disk before its write, which the kill cuts off.
      if (row.next_noted) {
        persist_->ledger()->write_for_peer(pid, "f.txt", next, next_start_.index + 1);
      }
    }
    ASSERT_OK(wait(persist_->ledger()->flush()));
    if (row.local) put_file(root_ / "f.txt", *row.local);
    auto restarted = restart_with(*persist_, pid, next, first_before, row.push);
    const size_t before = client_->events().size();
    // The restarted run's walk, before the entry or after it.
    if (row.walk_first) wait(check_path(restarted, "f.txt", "walk"));
    ASSERT_OK(wait(write_entry(restarted, "f.txt", pid, ChangelistEntry{first_before, next},
                               first_of_run_options())));
    if (!row.walk_first) wait(check_path(restarted, "f.txt", "walk"));
    check_queued(restarted);
    EXPECT_EQ(tree_of(root_), row.tree);
    auto path_events = [&] {
      std::vector<Write> events;
      for (size_t n = before; n < client_->events().size(); ++n) {
        if (client_->events()[n].path == pid) events.push_back(client_->events()[n]);
      }
      return events;
    };
    // Handed on by a job of its own, which may deliver it after the check has ended.
    if (row.out) eventually([&] { return !path_events().empty(); }, "the local state goes out");
    const std::vector<Write> out = path_events();
    if (row.out) {
      ASSERT_EQ(out.size(), 1u) << "one event of the path goes out";
      EXPECT_EQ(out[0].before, next);
      EXPECT_EQ(out[0].after, state(*row.out));
    } else {
      EXPECT_TRUE(out.empty()) << "an event of the path went out: " << out[0].before << " -> "
                               << out[0].after;
    }
  }
}

// Each row: the local states the path goes through, each checked and sent; then a local change
// not checked yet when the event of the last sent state comes back. That event changes nothing:
// the newer local state goes out when its check comes.
TEST_F(ApplyTest, OwnEarlierChangeComingBackLeavesTheNewerLocalState) {
  struct Row {
    const char* name;
    std::vector<std::string> sent;        // contents, each checked and sent in turn
    std::optional<std::string> unchecked;  // the local change then; nothing: the file removed
  };
  const std::vector<Row> rows = {
      {"edited again", {"one"}, "two, not yet checked"},
      {"removed after it was made", {"one"}, std::nullopt},
      // Sizes differ, so that no two states share a fingerprint on a coarse clock.
      {"an edit undone", {"one", "two, longer"}, "one"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "f" + std::to_string(n++) + ".txt";
    auto e = engine();
    const size_t before = client_->events().size();
    for (const std::string& text : row.sent) {
      put_file(root_ / name, text);
      wait(check_path(e, name, "test"));
    }
    wait(client_->wait_events(before + row.sent.size()));
    const Write sent = client_->events().back();
    if (row.unchecked) {
      put_file(root_ / name, *row.unchecked);
    } else {
      stdfs::remove(root_ / name);
    }
    log::CaptureForTest capture;
    ASSERT_OK(apply(e, changes({{sent.path, sent.before, sent.after}})));
    // A wrong write here would leave the check below nothing to send: stop the row instead.
    ASSERT_EQ(stdfs::exists(root_ / name), row.unchecked.has_value());
    if (row.unchecked) {
      ASSERT_EQ(file_text(root_ / name), *row.unchecked);
    }
    EXPECT_EQ(count_lines(capture, "Conflict in"), 0u);
    EXPECT_EQ(count_lines(capture, "Writing " + name + " <- "), 1u);  // the "earlier change" line
    wait(check_path(e, name, "test"));
    wait(client_->wait_events(before + row.sent.size() + 1));
    EXPECT_EQ(client_->events().back().before, sent.after);
  }
}

// Once this machine's own event has come back, the same change made again elsewhere (a file
// this machine removed, restored on another) is applied like any other.
TEST_F(ApplyTest, OwnChangeThatCameBackIsAppliedWhenAnotherMachineMakesItAgain) {
  put_file(root_ / "f.txt", "one");
  auto e = engine();
  wait(check_path(e, "f.txt", "test"));
  wait(client_->wait_events(1));
  const Write made = client_->events()[0];
  ASSERT_OK(apply(e, changes({{made.path, made.before, made.after}})));
  stdfs::remove(root_ / "f.txt");
  wait(check_path(e, "f.txt", "test"));
  wait(client_->wait_events(2));
  const Write removed = client_->events()[1];
  ASSERT_OK(apply(e, changes({{removed.path, removed.before, removed.after}})));
  // Another machine restores it.
  ASSERT_OK(apply(e, changes({{made.path, made.before, made.after}})));
  EXPECT_EQ(tree_of(root_), (Tree{{"f.txt", "one"}}));
}

// This machine emptied a file and then wrote it anew, and both events came back; another
// machine that emptied it too (on top of the older content) comes later in the journal. Its
// event is decided by the conflict rule, as on every other machine, instead of being taken for
// this machine's own earlier change: the newer local content is kept as a conflict copy and the
// path takes the incoming state, as it does everywhere else.
TEST_F(ApplyTest, SameChangeFromAnotherMachineAfterOwnEventsCameBackIsDecidedByTheRule) {
  const Id common = content("common");
  const Id pid = path_id("f.txt");
  auto e = engine();
  ASSERT_OK(apply(e, changes({{pid, Id(), common}})));
  const size_t sent = client_->events().size();
  size_t made = 0;
  for (const char* text : {"", "mine"}) {
    put_file(root_ / "f.txt", text);
    wait(check_path(e, "f.txt", "test"));
    // Each state's own event, once it has gone out (not the one before it again).
    wait(client_->wait_events(sent + ++made));
    const Write mine = client_->events()[sent + made - 1];
    ASSERT_OK(apply(e, changes({{mine.path, mine.before, mine.after}})));
  }
  const Write emptied = client_->events()[sent];
  ASSERT_EQ(emptied.before, common);
  ASSERT_OK(apply(e, changes({{pid, common, emptied.after}})));
  EXPECT_EQ(tree_of(root_), (Tree{{"f.txt", ""}, {"f.conflict-20200101-000000.txt", "mine"}}));
}

// A file or directory written for the peer and removed here before any check read it (the
// first changelist of a run is applied before the watcher starts): the removal goes out.
TEST_F(ApplyTest, RemovalOfWhatWasJustWrittenForThePeerGoesOut) {
  struct Row {
    const char* name;
    Id after;
  };
  const std::vector<Row> rows = {{"f.txt", content("from the peer")}, {"d", Id::directory()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = engine();
    const Id pid = path_id(row.name);
    ASSERT_OK(apply(e, changes({{pid, Id(), row.after}})));
    ASSERT_TRUE(stdfs::exists(root_ / row.name));
    stdfs::remove_all(root_ / row.name);
    const size_t sent = client_->events().size();
    wait(check_path(e, row.name, "test"));
    ASSERT_EQ(e->event_slots.newest(pid), Id());
    wait(client_->wait_events(sent + 1));
    const Write removal = client_->events().back();
    EXPECT_EQ(removal.path, pid);
    EXPECT_EQ(removal.before, row.after);
    EXPECT_EQ(removal.after, Id());
  }
}

// One path written on two machines at once: the source of truth takes "xray" first, then
// "yankee"; every machine hands on both events in that order. Each row is this machine's part.
// Every machine ends with the later content at the path and only the machine whose change came
// first keeps the earlier content, once, as a conflict copy (which then syncs to the others).
TEST_F(ApplyTest, OnePathWrittenOnTwoMachinesAtOnce) {
  const Id x = content("xray"), y = content("yankee");
  const std::string copy = "f.conflict-20200101-000000.txt";
  struct Row {
    const char* name;
    std::optional<std::string> made_here;  // written and sent from here before the events come
    Tree tree;
  };
  const std::vector<Row> rows = {
      {"the earlier change is this machine's", "xray", {{"f.txt", "yankee"}, {copy, "xray"}}},
      {"the later change is this machine's", "yankee", {{"f.txt", "yankee"}}},
      {"neither change is this machine's", std::nullopt, {{"f.txt", "yankee"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    auto e = engine();
    const size_t sent = client_->events().size();
    if (row.made_here) {
      put_file(root_ / "f.txt", *row.made_here);
      wait(check_path(e, "f.txt", "test"));
      wait(client_->wait_events(sent + 1));
    }
    const Id pid = path_id("f.txt");
    ASSERT_OK(apply(e, changes({{pid, Id(), x}})));
    ASSERT_OK(apply(e, changes({{pid, Id(), y}})));
    EXPECT_EQ(tree_of(root_), row.tree);
    EXPECT_EQ(client_->events().size(), sent + (row.made_here ? 1 : 0));
  }
}

// The same across a restart: this machine wrote "xray" and sent it, its daemon was killed, and
// the restarted run's first changelist brings that event back on its own (or, once the saved
// offset had passed it, names the path as unchanged) before the other machine's "yankee", made
// at the same time, follows. "xray" is this machine's own, though the first changelist seeded
// it: it is kept as the copy, since no other machine keeps it (the one that wrote "yankee" kept
// its own, and every other one took "xray" for the peer's).
TEST_F(ApplyTest, OnePathWrittenOnTwoMachinesAtOnceAcrossARestart) {
  const Id zero, x = content("xray"), y = content("yankee");
  const std::string copy = "f.conflict-20200101-000000.txt";
  struct Row {
    const char* name;
    Sent how;  // how far the change to "xray" from here had come before the kill
    Tree tree;
  };
  const std::vector<Row> rows = {
      {"sent from here, not acknowledged", Sent::NotAcknowledged,
       {{"f.txt", "yankee"}, {copy, "xray"}}},
      {"sent from here and acknowledged", Sent::Acknowledged,
       {{"f.txt", "yankee"}, {copy, "xray"}}},
      {"sent from here, acknowledged and passed by the offset", Sent::Passed,
       {{"f.txt", "yankee"}, {copy, "xray"}}},
      {"written here for the peer", Sent::No, {{"f.txt", "yankee"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    const Id pid = path_id("f.txt");
    persist::PersistHandle state = state_with_sent(row.name, pid, x, row.how);
    put_file(root_ / "f.txt", "xray");
    // A path the offset has passed is named as it stands in the journal.
    const Id first_before = row.how == Sent::Passed ? x : zero;
    auto restarted = restart_with(state, pid, x, first_before);
    EntryOptions options;
    options.end = 4;
    options.first_of_run = true;
    const size_t before = client_->events().size();
    ASSERT_OK(wait(write_entry(restarted, "f.txt", pid, ChangelistEntry{first_before, x}, options)));
    // The restarted run's walk: the path holds what the source of truth has.
    wait(check_path(restarted, "f.txt", "walk"));
    EntryOptions later;
    later.end = 5;
    ASSERT_OK(wait(write_entry(restarted, "f.txt", pid, ChangelistEntry{zero, y}, later)));
    EXPECT_EQ(tree_of(root_), row.tree);
    // Nothing of the path goes out again (the copy is a path of its own).
    for (size_t n = client_->events().size(); n > before; --n)
      EXPECT_NE(client_->events()[n - 1].path, pid);
    (void)wait(state.stop());
  }
}

// Both machines changed the path at once and this machine's change was to follow the other's
// in the journal (the other's arrived first and was left for it), but the daemon was killed
// before its event got there. The restarted run's first changelist names the path at the other
// machine's content (once the saved offset had passed it, as unchanged): the conflict stands,
// and neither version is lost. The local one is kept as the copy, and nothing of the path goes
// out as a change made from the other's, which would replace it everywhere without a copy.
TEST_F(ApplyTest, LocalChangeLeftToFollowAnotherMachinesIsKeptAfterAKillBeforeItsEventWentOut) {
  const Id zero, y = content("yankee");
  const std::string copy = "f.conflict-20200101-000000.txt";
  const Tree both = {{"f.txt", "yankee"}, {copy, "mine"}};
  struct Row {
    const char* name;
    bool read;         // a check read the local change before the other machine's arrived
    Id first_before;   // the first changelist after the restart brings the path from it to y
  };
  const std::vector<Row> rows = {
      {"read, the offset passed the other change", true, y},
      {"not read, the offset passed the other change", false, y},
      {"read, the offset had not passed the other change", true, zero},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    const Id pid = path_id("f.txt");
    {
      auto before_kill = std::make_shared<FsSync>(args(fs_, true, true), Changelist{}, rt_.executor());
      put_file(root_ / "f.txt", "mine");
      if (row.read) wait(check_path(before_kill, "f.txt", "test"));
      ASSERT_OK(apply(before_kill, changes({{pid, zero, y}})));
      ASSERT_EQ(tree_of(root_), (Tree{{"f.txt", "mine"}}));
    }
    ASSERT_OK(wait(persist_->ledger()->flush()));
    auto restarted = restart_with(*persist_, pid, y, row.first_before);
    const size_t before = client_->events().size();
    ASSERT_OK(wait(write_entry(restarted, "f.txt", pid, ChangelistEntry{row.first_before, y},
                               first_of_run_options())));
    // The restarted run's walk.
    wait(check_path(restarted, "f.txt", "walk"));
    check_queued(restarted);
    EXPECT_EQ(tree_of(root_), both);
    for (size_t n = before; n < client_->events().size(); ++n) {
      EXPECT_NE(client_->events()[n].path, pid) << "an event of the path went out";
    }
  }
}

// This machine made a directory with a file in it and sent both, and its daemon was killed
// before either was acknowledged; while it was down the directory was removed, or renamed. The
// source of truth took the two events only after the restarted run's first changelist (the
// commits of the connection the kill cut off ended late), so they come back in later
// changelists, after the path moved on here: nothing is made again, and the removals go out
// from the states sent.
TEST_F(ApplyTest, OwnChangesTakenOnlyAfterTheFirstChangelistOfARestartLeaveTheNewerLocalState) {
  const Id dir = Id::directory(), x = content("xray");
  struct Row {
    const char* name;
    std::optional<std::string> renamed_to;  // else removed
    Tree tree;
  };
  const std::vector<Row> rows = {
      {"removed while down", std::nullopt, {}},
      {"renamed while down", "e", {{"e", "<dir>"}, {"e/f.txt", "xray"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    const Id d = path_id("d"), f = path_id("d/f.txt");
    {
      auto before_kill = std::make_shared<FsSync>(args(fs_, true, true), Changelist{}, rt_.executor());
      put_file(root_ / "d/f.txt", "xray");
      const size_t sent = client_->events().size();
      wait(check_path(before_kill, "d", "test"));
      wait(check_path(before_kill, "d/f.txt", "test"));
      wait(client_->wait_events(sent + 2));
    }
    ASSERT_OK(wait(persist_->ledger()->flush()));
    if (row.renamed_to) {
      stdfs::rename(root_ / "d", root_ / *row.renamed_to);
    } else {
      stdfs::remove_all(root_ / "d");
    }
    // The journal holds neither path yet: the first changelist names nothing.
    auto restarted = std::make_shared<FsSync>(args(fs_, true, true), Changelist{}, rt_.executor());
    const size_t before = client_->events().size();
    // The restarted run's walk.
    wait(walk(restarted, ""));
    check_queued(restarted);
    ASSERT_OK(apply(restarted, changes({{d, Id(), dir}})));
    ASSERT_OK(apply(restarted, changes({{f, Id(), x}})));
    check_queued(restarted);
    EXPECT_EQ(tree_of(root_), row.tree);
    // The checks hand the events on; they go out on their own.
    auto sent = [&] {
      std::set<std::tuple<Id, Id, Id>> out;
      const std::vector<Write> events = client_->events();
      for (size_t n = before; n < events.size(); ++n) {
        if (events[n].path == d || events[n].path == f) {
          out.emplace(events[n].path, events[n].before, events[n].after);
        }
      }
      return out;
    };
    eventually([&] { return sent().size() >= 2; }, "the events of both paths sent");
    EXPECT_EQ(sent(), (std::set<std::tuple<Id, Id, Id>>{{d, dir, Id()}, {f, x, Id()}}));
  }
}

// More paths than earlier versions could remember as this machine's own across a restart (they
// kept 1,024 states whose events the saved offset had passed): each state sent from here whose
// event came back is still known as this machine's after the restart, so when another machine's
// change made at the same time follows, every one of them is kept as the conflict copy.
TEST_F(ApplyTest, EveryStateSentFromHereIsKnownAsOwnAfterARestart) {
  constexpr size_t kPaths = 1100;
  const Id zero, theirs = content("theirs");
  auto name = [](size_t i) { return fmt::format("f{}.txt", i); };
  FsSyncArgs a = args(fs_, true, true);
  std::vector<Id> pids;
  prot::ChangelistAndRange back;
  {
    auto before_restart = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
    for (size_t i = 0; i < kPaths; ++i) {
      put_file(root_ / name(i), fmt::format("mine {}", i));
      wait(check_path(before_restart, name(i), "test"));
    }
    wait(client_->wait_events(kPaths));
    // The events come back; the saved offset passes them.
    back = changes({}, kPaths);
    for (const Write& w : client_->events()) {
      back.changelist.entries[w.path] = ChangelistEntry{w.before, w.after};
      pids.push_back(w.path);
    }
    ASSERT_OK(apply(before_restart, back));
  }
  ASSERT_EQ(saved_offset(), back.end);
  ASSERT_OK(wait(persist_->stop()));
  persist_.emplace(start_state("state-a"));
  a.persist = persist_;
  a.root = std::make_shared<RootState>();
  auto restarted = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
  std::vector<Change> overtaking;
  for (const Id& pid : pids) overtaking.push_back({pid, zero, theirs});
  ASSERT_OK(apply(restarted, changes(overtaking)));
  const Tree tree = tree_of(root_);
  ASSERT_EQ(tree.size(), 2 * kPaths);
  size_t copies = 0;
  for (const auto& [path, text] : tree) {
    if (path.find(".conflict-") != std::string::npos) {
      ++copies;
      EXPECT_EQ(text.rfind("mine ", 0), 0u) << path;
    } else {
      EXPECT_EQ(text, "theirs") << path;
    }
  }
  EXPECT_EQ(copies, kPaths);
}

// This machine's change whose event was not yet taken when a reconnect's opening changelist
// brought another machine's change of the path: its event comes later in the journal, so its
// content ends at the path, here as everywhere (the copy the merged entry made keeps it too).
TEST_F(ApplyTest, OwnEventAfterAMergedChangelistEndsAtThePath) {
  const Id y = content("yankee");
  put_file(root_ / "f.txt", "xray");
  auto e = engine();
  wait(check_path(e, "f.txt", "test"));
  wait(client_->wait_events(1));
  const Write mine = client_->events()[0];
  ASSERT_OK(apply(e, changes({{mine.path, Id(), y}}, 3)));
  ASSERT_OK(apply(e, changes({{mine.path, mine.before, mine.after}})));
  const Tree tree = tree_of(root_);
  ASSERT_EQ(tree.count("f.txt"), 1u);
  EXPECT_EQ(tree.at("f.txt"), "xray");
  for (const auto& [name, text] : tree) EXPECT_EQ(text, "xray") << name;
  EXPECT_EQ(client_->events().size(), 1u);
}

// A reconnect's opening changelist merges several events; this machine's own change of the path
// may be among them, or follow them when it went out only on the new connection. One that
// follows stays at the path with no copy (the machine whose content the changelist brought keeps
// that as its copy once the change reaches it), and its event coming back changes nothing. One
// that may be among them was replaced there: it is kept as a copy, and the client is told so
// (it holds that event back until then, and does not send it again: coming after the merged
// events, it would overwrite their state everywhere). A single event tells it nothing.
TEST_F(ApplyTest, OwnChangeAndAMergedChangelistOfThePath) {
  const Id y = content("yankee");
  const std::string copy = "f.conflict-20200101-000000.txt";
  enum class Out { NotYet, OnTheNewConnection, Before, NotKnown };
  struct Row {
    const char* name;
    Out out;
    Tree tree;
  };
  const std::vector<Row> rows = {
      {"not gone out yet", Out::NotYet, {{"f.txt", "xray"}}},
      {"gone out on the new connection", Out::OnTheNewConnection, {{"f.txt", "xray"}}},
      {"gone out before it", Out::Before, {{"f.txt", "yankee"}, {copy, "xray"}}},
      {"not known", Out::NotKnown, {{"f.txt", "yankee"}, {copy, "xray"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    client_->set_taken_from(0);
    put_file(root_ / "f.txt", "xray");
    auto e = engine();
    const size_t sent = client_->events().size();
    wait(check_path(e, "f.txt", "test"));
    wait(client_->wait_events(sent + 1));
    const Write mine = client_->events().back();
    prot::ChangelistAndRange merged = changes({{mine.path, Id(), y}}, 3);
    switch (row.out) {
      case Out::NotYet: client_->set_taken_from(std::nullopt); break;
      case Out::OnTheNewConnection: client_->set_taken_from(merged.end.index); break;
      case Out::Before: client_->set_taken_from(merged.start.index); break;
      case Out::NotKnown: break;
    }
    log::CaptureForTest capture;
    const size_t told = client_->decided().size();
    ASSERT_OK(apply(e, merged));
    EXPECT_EQ(tree_of(root_), row.tree);
    EXPECT_EQ(count_lines(capture, "Kept the local version"), row.tree.size() - 1);
    const bool replaced = row.tree.size() > 1;
    ASSERT_EQ(client_->decided().size(), told + 1);
    EXPECT_EQ(client_->decided().back(),
              (FakeClient::Decided{mine.path, merged.end.index, replaced}));
    if (!replaced) {
      ASSERT_OK(apply(e, changes({{mine.path, mine.before, mine.after}})));
      EXPECT_EQ(tree_of(root_), row.tree);
    }
    EXPECT_EQ(client_->decided().size(), told + 1);
    EXPECT_EQ(client_->events().size(), sent + 1);
  }
  client_->set_taken_from(0);
}

// Every entry of a changelist that merges several events is decided once, whichever way it ends,
// so that no event the client holds back for it waits for ever; only a write of the changelist's
// state over what the path held counts as replaced.
TEST_F(ApplyTest, EveryEntryOfAMergedChangelistIsDecidedOnce) {
  const Id a = content("alpha"), b = content("bravo");
  struct Row {
    const char* name;
    bool pull;
    std::string local;
    Id before, after;
    bool not_a_path;  // the entry names a blob that is no path
    bool replaced;
  };
  const std::vector<Row> rows = {
      {"clean write", true, "alpha", a, b, false, true},
      {"conflict", true, "charlie", a, b, false, true},
      {"already there", true, "bravo", a, b, false, false},
      {"before equals after", true, "charlie", a, a, false, false},
      {"no path: fails for good", true, "alpha", a, b, true, false},
      {"a root that does not pull", false, "alpha", a, b, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    put_file(root_ / "f.txt", row.local);
    auto e = std::make_shared<FsSync>(args(fs_, false, row.pull), Changelist{}, rt_.executor());
    const Id pid = row.not_a_path ? a : path_id("f.txt");
    const size_t told = client_->decided().size();
    prot::ChangelistAndRange merged = changes({{pid, row.before, row.after}}, 3);
    ASSERT_OK(apply(e, merged));
    ASSERT_EQ(client_->decided().size(), told + 1);
    EXPECT_EQ(client_->decided().back(), (FakeClient::Decided{pid, merged.end.index, row.replaced}));
  }
}

// A file changed here while the hand-off before it still waits for its acknowledgement goes out
// after everything the source of truth has handed on so far, whether a check has read it yet or
// not: another machine's change of the path arriving meanwhile leaves it at the path with no
// copy (that machine keeps its content as the copy once this change reaches it), and it goes
// out after the earlier one. A root that does not push never sends it: it is kept as a copy.
TEST_F(ApplyTest, ChangeStillToBeSentStaysWhenAnotherMachinesChangeArrives) {
  const Id y = content("yankee");
  const std::string copy = "f.conflict-20200101-000000.txt";
  struct Row {
    const char* name;
    bool read;  // a check read the change before the other machine's change arrives
    bool push;
    Tree tree;
  };
  const std::vector<Row> rows = {
      {"read, waiting to be handed on", true, true, {{"f.txt", "two, longer"}}},
      {"not read yet", false, true, {{"f.txt", "two, longer"}}},
      {"not read yet, in a root that does not push", false, false,
       {{"f.txt", "yankee"}, {copy, "two, longer"}}},
  };
  client_->hold();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    auto e = std::make_shared<FsSync>(args(fs_, row.push, true), Changelist{}, rt_.executor());
    const size_t sent = client_->events().size();
    put_file(root_ / "f.txt", "one");
    wait(check_path(e, "f.txt", "test"));
    wait(client_->wait_events(sent + 1));
    const Write first = client_->events().back();
    put_file(root_ / "f.txt", "two, longer");
    if (row.read) wait(check_path(e, "f.txt", "test"));
    ASSERT_OK(apply(e, changes({{first.path, Id(), y}})));
    EXPECT_EQ(tree_of(root_), row.tree);
    client_->ack();
    if (!row.push) continue;
    if (!row.read) wait(check_path(e, "f.txt", "test"));
    client_->ack();
    wait(client_->wait_events(sent + 2));
    const Write second = client_->events().back();
    EXPECT_EQ(second.before, first.after);
    // Its events come back: nothing changes.
    ASSERT_OK(apply(e, changes({{first.path, first.before, first.after}})));
    ASSERT_OK(apply(e, changes({{second.path, second.before, second.after}})));
    EXPECT_EQ(tree_of(root_), row.tree);
    EXPECT_EQ(client_->events().size(), sent + 2);
  }
}

// An own event that comes back after the path was set back to its `before` by content written
// here for the peer (an earlier own event, itself come back after a merged changelist) is the
// later one in the journal, and is applied.
TEST_F(ApplyTest, OwnEventAfterThePathWasWrittenBackToItsBeforeIsApplied) {
  const Id y = content("yankee");
  const std::string copy = "f.conflict-20200101-000000.txt";
  auto e = engine();
  put_file(root_ / "f.txt", "one");
  wait(check_path(e, "f.txt", "test"));
  put_file(root_ / "f.txt", "two, longer");
  wait(check_path(e, "f.txt", "test"));
  wait(client_->wait_events(2));
  const Write first = client_->events()[0], second = client_->events()[1];
  // The first may be among the merged events, the second went out only after them.
  client_->set_taken_from(second.after, std::nullopt);
  put_file(root_ / "f.txt", "three, the longest");
  ASSERT_OK(apply(e, changes({{first.path, Id(), y}}, 3)));
  ASSERT_OK(apply(e, changes({{first.path, first.before, first.after}})));
  ASSERT_OK(apply(e, changes({{second.path, second.before, second.after}})));
  EXPECT_EQ(tree_of(root_), (Tree{{"f.txt", "two, longer"}, {copy, "three, the longest"}}));
  client_->set_taken_from(0);
}

// The executable bit is part of a file's content: a chmod alone is a change that goes out, and
// content written for the peer gets the mode it had there.
TEST_F(ApplyTest, ExecutableBitTravelsBothWays) {
  auto mode_of = [](const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  auto e = engine();
  put_file(root_ / "run.sh", "#!/bin/sh");
  stdfs::permissions(root_ / "run.sh", stdfs::perms(0644));
  wait(check_path(e, "run.sh", "test"));
  wait(client_->wait_events(1));
  const Write plain = client_->events()[0];
  EXPECT_FALSE(plain.after.exec_bit());
  stdfs::permissions(root_ / "run.sh", stdfs::perms(0755));
  wait(check_path(e, "run.sh", "test"));
  wait(client_->wait_events(2));
  const Write made_executable = client_->events()[1];
  EXPECT_EQ(made_executable.before, plain.after);
  EXPECT_TRUE(made_executable.after.exec_bit());

  put_file(peer_ / "tool", "#!/bin/sh");
  stdfs::permissions(peer_ / "tool", stdfs::perms(0755));
  const Id exec = peer_blob("tool");
  stdfs::permissions(peer_ / "tool", stdfs::perms(0644));
  const Id not_exec = peer_blob("tool");
  EXPECT_TRUE(exec.exec_bit());
  EXPECT_FALSE(not_exec.exec_bit());
  const Id pid = path_id("tool");
  ASSERT_OK(apply(e, changes({{pid, Id(), exec}})));
  EXPECT_EQ(mode_of(root_ / "tool"), 0755u);
  ASSERT_OK(apply(e, changes({{pid, exec, not_exec}})));
  EXPECT_EQ(mode_of(root_ / "tool"), 0644u);
  EXPECT_EQ(file_text(root_ / "tool"), "#!/bin/sh");
}

TEST_F(ApplyTest, TakenConflictNamesGetANumber) {
  const Id a = content("alpha"), b = content("bravo");
  put_file(root_ / "f.txt", "charlie");
  put_file(root_ / "f.conflict-20200101-000000.txt", "older copy");
  put_file(root_ / "f.conflict-20200101-000000-2.txt", "older copy 2");
  auto e = engine();
  ASSERT_OK(apply(e, changes({{path_id("f.txt"), a, b}})));
  Tree want = {{"f.txt", "bravo"},
               {"f.conflict-20200101-000000.txt", "older copy"},
               {"f.conflict-20200101-000000-2.txt", "older copy 2"},
               {"f.conflict-20200101-000000-3.txt", "charlie"}};
  EXPECT_EQ(tree_of(root_), want);
}

TEST(ConflictName, StemStampAndExtension) {
  // 2024-03-05 06:07:08 UTC
  const async_util::UtcTime t = std::chrono::system_clock::from_time_t(1709618828);
  struct Case {
    const char* name;
    unsigned n;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"report.txt", 1, "report.conflict-20240305-060708.txt"},
      {"report.txt", 2, "report.conflict-20240305-060708-2.txt"},
      {"archive.tar.gz", 1, "archive.tar.conflict-20240305-060708.gz"},
      {"Makefile", 1, "Makefile.conflict-20240305-060708"},
      {".bashrc", 3, ".bashrc.conflict-20240305-060708-3"},  // a leading dot is no extension
      {"trailing.", 1, "trailing.conflict-20240305-060708."},
  };
  for (const Case& c : cases) EXPECT_EQ(conflict_name(c.name, t, c.n).native(), c.want) << c.name;
}

TEST(ConflictName, LongNamesAreShortenedToFit) {
  const async_util::UtcTime t = std::chrono::system_clock::from_time_t(1709618828);
  const std::string mark = ".conflict-20240305-060708";
  const std::string e_acute = "\xc3\xa9";  // two bytes
  struct Case {
    const char* what;
    std::string name;
    unsigned n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stem cut, extension kept", std::string(251, 'a') + ".txt", 1,
       std::string(255 - mark.size() - 4, 'a') + mark + ".txt"},
      {"the number also fits", std::string(251, 'a') + ".txt", 12,
       std::string(255 - mark.size() - 3 - 4, 'a') + mark + "-12.txt"},
      {"no extension", std::string(255, 'b'), 1, std::string(255 - mark.size(), 'b') + mark},
      // 230 = 255 - 25: the cut would fall inside the last two-byte character.
      {"never half a character", std::string(229, 'c') + e_acute + "zz", 1,
       std::string(229, 'c') + mark},
      {"an extension leaving no room is cut as stem", "x." + std::string(240, 'e'), 1,
       "x." + std::string(255 - mark.size() - 2, 'e') + mark},
      {"a name that fits is left whole", std::string(226, 'd') + ".txt", 1,
       std::string(226, 'd') + mark + ".txt"},
  };
  for (const Case& c : cases) {
    const std::string got = conflict_name(c.name, t, c.n).native();
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_LE(got.size(), 255u) << c.what;
  }
}

// ---- Paths from the peer --------------------------------------------------------------------

// The byte form of a path given as its raw components (a u64 count, then each component as a
// u64 count of u16 little-endian units), bypassing every check of the encoder.
Bytes raw_path(const std::vector<std::string>& comps) {
  Bytes out;
  auto u64 = [&out](uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u64(comps.size());
  for (const std::string& c : comps) {
    u64(c.size());
    for (unsigned char ch : c) {
      out.push_back(ch);
      out.push_back(0);
    }
  }
  return out;
}

TEST_F(ApplyTest, HostilePathsTouchNothingOutsideTheRootAndLaterEntriesApply) {
  // The bare tree, so that the raw byte forms are the stack's own.
  fs::FsBuilder bare{root_, config_, std::make_shared<const std::vector<stdfs::path>>(), false, {}};
  fs_ = bare.build();
  fs::FsBuilder bare_peer{peer_, config_, std::make_shared<const std::vector<stdfs::path>>(), false,
                          {}};
  peer_fs_ = bare_peer.build();
  peer_kvfs_ = kvfs::KvfsArgs{peer_fs_, config_, ops_, &clock_}.create();
  ASSERT_EQ(raw_path({"a", "b"}), fs_->path_to_bytes("a/b"));
  const Id b = content("bravo");
  put_file(peer_ / "link", "");
  stdfs::remove(peer_ / "link");
  stdfs::create_directory_symlink(canary_, peer_ / "link");
  const Id link = peer_blob("link");
  struct Row {
    const char* name;
    Bytes path;
  };
  const std::vector<Row> rows = {
      {"absolute", raw_path({"/", "x"})},
      {"parent", raw_path({"..", "x"})},
      {"parents inside one name", raw_path({"a/../../x"})},
      {"dot component", raw_path({"a", ".", "b"})},
      {"the root itself", raw_path({})},
      {"empty name", raw_path({"a", "", "b"})},
      {"NUL in a name", raw_path({std::string("a\0b", 3)})},
      {"through the peer's link to a directory outside", fs_->path_to_bytes("l/x")},
      {"below the peer's link, deeper", fs_->path_to_bytes("l/sub/x")},
  };
  const Tree canary = tree_of(canary_);
  auto e = engine();
  ASSERT_OK(apply(e, changes({{path_id("l"), Id(), link}})));
  ASSERT_TRUE(stdfs::is_symlink(root_ / "l"));
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::CaptureForTest capture;
    const std::string later = "later-" + std::to_string(n++) + ".txt";
    ASSERT_OK(apply(e, changes({{save_path_bytes(row.path), Id(), b}, {path_id(later), Id(), b}})));
    EXPECT_EQ(tree_of(canary_), canary);
    EXPECT_EQ(count_lines(capture, "Writing change: "), 1u);
    EXPECT_EQ(count_lines(capture, "retrying"), 0u);
    EXPECT_EQ(file_text(root_ / later), "bravo");
  }
  // Nothing but the link and the later entries was made.
  Tree got = tree_of(root_);
  EXPECT_EQ(got.size(), rows.size() + 1);
  EXPECT_EQ(saved_offset(), next_start_);
}

// ---- Writes that can never succeed ----------------------------------------------------------

TEST_F(ApplyTest, ContentThatCanNeverBeWrittenEndsTheEntryAndLaterEntriesApply) {
  const Id alpha = content("alpha");
  auto save = [this](BlobBytes b) {
    auto body = [this, b]() -> awaitable<Id> { return mem_->save(ns_, b); };
    return run(body);
  };
  auto plain = [&save](Bytes bytes) {
    SharedBytes frozen(std::move(bytes));
    return save(BlobBytes{frozen, Id::hash(frozen.view())});
  };
  struct Row {
    const char* name;
    Id after;
  };
  const std::vector<Row> rows = {
      {"plain bytes at the top", plain(Bytes{'x', 'y', 'b'})},
      {"an unknown kind", plain(Bytes{'x', 'y', 'z'})},
      {"a chunk list naming a file blob", save(Blob::indirect_bytes(Header{}, {alpha}))},
      {"a link whose target does not decode",
       save(Blob::header_bytes(Header{false, true, false}, Bytes{1, 2, 3}))},
  };
  auto e = engine();
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::CaptureForTest capture;
    const std::string bad = "bad-" + std::to_string(n) + ".txt";
    const std::string later = "later-" + std::to_string(n++) + ".txt";
    ASSERT_OK(apply(e, changes({{path_id(bad), Id(), row.after}, {path_id(later), Id(), alpha}})));
    EXPECT_EQ(count_lines(capture, "Writing change: "), 1u);
    EXPECT_EQ(count_lines(capture, "retrying"), 0u);
    EXPECT_FALSE(stdfs::exists(root_ / bad));
    EXPECT_EQ(file_text(root_ / later), "alpha");
  }
  EXPECT_EQ(saved_offset(), next_start_);
}

// The moves of one changelist are flushed together: each file is moved in place by a batched
// move (which flushes the file itself), each directory they change is held once for one flush,
// and the offset is saved only after that.
TEST_F(ApplyTest, MovesOfAChangelistShareOneFlushPerDirectory) {
  class CountingFs final : public ForwardingFs {
   public:
    using ForwardingFs::ForwardingFs;
    awaitable<Status> rename_or_delete(Path from, Path path) const override {
      ++single;
      return inner_->rename_or_delete(std::move(from), std::move(path));
    }
    awaitable<Status> rename_or_delete_batched(Path from, Path path,
                                               fs::DirSyncs& syncs) const override {
      Status s = co_await inner_->rename_or_delete_batched(std::move(from), std::move(path), syncs);
      ++batched;
      size_t now = syncs.pending();
      size_t was = held.load();
      while (now > was && !held.compare_exchange_weak(was, now)) {
      }
      co_return s;
    }
    mutable std::atomic<int> single{0}, batched{0};
    mutable std::atomic<size_t> held{0};
  };
  stdfs::create_directories(root_ / "a");
  stdfs::create_directories(root_ / "b");
  auto counting = std::make_shared<CountingFs>(fs_);
  FsSyncArgs a = args(counting, false, true);
  a.kvfs = kvfs::KvfsArgs{counting, config_, ops_, &clock_}.create();
  auto e = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
  std::vector<Change> list;
  for (int i = 0; i < 6; ++i) {
    const std::string name = std::string(i % 2 ? "a" : "b") + "/f" + std::to_string(i);
    list.push_back({path_id(name), Id(), content("text " + std::to_string(i))});
  }
  ASSERT_OK(apply(e, changes(list)));
  EXPECT_EQ(counting->batched.load(), 6);
  EXPECT_EQ(counting->single.load(), 0);
  EXPECT_LE(counting->held.load(), 2u);  // "a" and "b", however many files each got
  EXPECT_EQ(file_text(root_ / "a" / "f1"), "text 1");
  EXPECT_EQ(saved_offset(), next_start_);
}

// Changelists that finish while a round of directory flushes runs share the next round; one
// whose directory does not flush is not passed by the saved offset, nor is any after it, while
// those before it are.
TEST_F(ApplyTest, ChangelistsShareDirectoryFlushesAndNoneIsPassedBeforeItsFlush) {
  stdfs::create_directories(root_ / "a");
  stdfs::create_directories(root_ / "b");
  testutil::HeldDirFlush flush;
  FsSyncArgs a = args(fs_, false, true);
  a.root = std::make_shared<RootState>(flush.fn());
  auto e = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
  const ino_t dir_a = testutil::inode_of(root_ / "a"), dir_b = testutil::inode_of(root_ / "b");
  const LogOffset start = next_start_;

  // Three changelists into "b": the first round of flushes is held, and whichever of them it
  // did not take wait for the next.
  flush.hold();
  for (int i = 0; i < 3; ++i) {
    const std::string name = "b/f" + std::to_string(i);
    ASSERT_OK(wait(write_list(e, changes({{path_id(name), Id(), content(name)}}), false)));
  }
  flush.wait_started(1);
  eventually([&] { return a.root->dir_flushes.waiting() == 3; }, "all three wait for flushes");
  EXPECT_EQ(saved_offset(), start);
  flush.release();
  eventually([&] { return saved_offset() == next_start_; }, "offset past the three changelists");
  EXPECT_LE(flush.count_of(dir_b), 2u);

  // Then "b", "a" (whose flush fails) and "b" again.
  const LogOffset before_a = [&] {
    (void)wait(write_list(e, changes({{path_id("b/g"), Id(), content("g")}}), false));
    return next_start_;
  }();
  flush.fail(dir_a, EIO);
  ASSERT_OK(wait(write_list(e, changes({{path_id("a/h"), Id(), content("h")}}), false)));
  ASSERT_OK(wait(write_list(e, changes({{path_id("b/k"), Id(), content("k")}}), false)));
  eventually([&] { return flush.count_of(dir_a) == 1; }, "the failed flush of a");
  eventually([&] { return stdfs::exists(root_ / "b" / "k"); }, "b/k written");
  eventually([&] { return saved_offset() == before_a; }, "offset past the first changelist");
  EXPECT_EQ(file_text(root_ / "a" / "h"), "h");
  EXPECT_EQ(saved_offset(), before_a);
}

// ---- Order, liveness, held-back content -----------------------------------------------------

// A run's first changelist of many entries (a reconnect after many changes elsewhere): its
// entries start a few at a time, each as an earlier one ends, rather than all at once.
TEST_F(ApplyTest, FirstChangelistOfManyEntriesRunsAFewAtATime) {
  const Id c = content("the same text");
  std::vector<Change> list;
  const size_t n = 24;
  for (size_t i = 0; i < n; ++i) list.push_back({path_id(fmt::format("f{}", i)), Id(), c});
  auto e = engine(true, 4);
  store_->hold(c);
  auto [tx, rx] = async_util::oneshot<Status>();
  async_util::SemaphorePermit ahead = wait(root_state_->lists_ahead.acquire());
  std::shared_ptr<ListProgress> progress =
      start_list(e, changes(list, n), std::move(ahead), std::move(tx));
  auto remaining = [&progress] {
    std::lock_guard g(progress->mu);
    return progress->remaining;
  };
  for (size_t left = n; left > 0; --left) {
    eventually([&] { return store_->held_loads() == static_cast<int>(std::min<size_t>(left, 4)); },
               "the running entries waiting for their content");
    store_->let_through(1);
    eventually([&] { return remaining() == left - 1; }, "one more entry applied");
  }
  EXPECT_EQ(store_->most_held_loads(), 4);
  std::optional<Status> done = wait(rx.recv());
  ASSERT_TRUE(done);
  EXPECT_OK(*done);
  EXPECT_EQ(tree_of(root_).size(), n);
}

TEST_F(ApplyTest, OffsetNeverPassesAnEntryStillWaitingForItsContent) {
  const Id a = content("alpha"), b = content("bravo");
  store_->hold(a);
  auto e = engine();
  const LogOffset start = next_start_;
  ASSERT_OK(wait(write_list(e, changes({{path_id("p.txt"), Id(), a}}), false)));
  ASSERT_OK(wait(write_list(e, changes({{path_id("q.txt"), Id(), b}}), false)));
  wait(store_->wait_held_load());
  eventually([&] { return file_text(root_ / "q.txt") == "bravo"; }, "q.txt written");
  EXPECT_EQ(saved_offset(), start);
  store_->release();
  eventually([&] { return saved_offset() == next_start_; }, "offset past both changelists");
  EXPECT_EQ(file_text(root_ / "p.txt"), "alpha");
}

TEST_F(ApplyTest, TwoChangelistsOnOnePathEndWithTheSecond) {
  const Id a = content("alpha"), b = content("bravo");
  store_->hold(a);  // the first entry waits for its content; the second must wait for it
  auto e = engine();
  const Id pid = path_id("f.txt");
  ASSERT_OK(wait(write_list(e, changes({{pid, Id(), a}}), false)));
  ASSERT_OK(wait(write_list(e, changes({{pid, a, b}}), false)));
  wait(store_->wait_held_load());
  store_->release();
  eventually([&] { return saved_offset() == next_start_; }, "both applied");
  EXPECT_EQ(tree_of(root_), (Tree{{"f.txt", "bravo"}}));
}

TEST_F(ApplyTest, LocalEditWhileTheContentIsHeldBackIsKept) {
  put_file(root_ / "f.txt", "alpha");
  apply_with_edit_while_held(content("alpha"), "a local edit made meanwhile",
                             "f.txt changed while its new content was fetched");
}

// Where nothing was, no look follows the fetch: the write refuses to replace the file made
// meanwhile, and the entry, decided again, keeps it as the copy.
TEST_F(ApplyTest, FileMadeAtAMissingPathWhileTheContentIsHeldBackIsKept) {
  apply_with_edit_while_held(Id(), "made here meanwhile",
                             "f.txt appeared while its new content was written");
}

// A stack where the user writes a file at one path just before the engine puts its entry there
// (after the engine's last look at the path), once; or acts there otherwise.
class UserWritesFirstFs final : public ForwardingFs {
 public:
  UserWritesFirstFs(fs::FsPtr inner, stdfs::path real, std::string text)
      : UserWritesFirstFs(std::move(inner), [real, text] { put_file(real, text); }) {}
  UserWritesFirstFs(fs::FsPtr inner, std::function<void()> act)
      : ForwardingFs(std::move(inner)), act_(std::move(act)) {}
  awaitable<Status> rename_or_delete(Path from, Path path) const override {
    user_writes();
    return inner_->rename_or_delete(std::move(from), std::move(path));
  }
  awaitable<Status> rename_or_delete_batched(Path from, Path path,
                                             fs::DirSyncs& syncs) const override {
    user_writes();
    return inner_->rename_or_delete_batched(std::move(from), std::move(path), syncs);
  }
  awaitable<Status> create_link(Path path, Path target) const override {
    user_writes();
    return inner_->create_link(std::move(path), std::move(target));
  }
  awaitable<Status> create_link_batched(Path path, Path target, fs::DirSyncs& syncs) const override {
    user_writes();
    return inner_->create_link_batched(std::move(path), std::move(target), syncs);
  }
  awaitable<Status> create_dir(Path path) const override {
    user_writes();
    return inner_->create_dir(std::move(path));
  }
  awaitable<Status> create_dir_batched(Path path, fs::DirSyncs& syncs) const override {
    user_writes();
    return inner_->create_dir_batched(std::move(path), syncs);
  }
  awaitable<Status> create_new(Path path, fs::NewEntry entry, fs::DirSyncs* syncs) const override {
    user_writes();
    return inner_->create_new(std::move(path), std::move(entry), syncs);
  }
  awaitable<Status> replace_seen(Path path, fs::NewEntry entry, fs::ModFingerprint seen,
                                 fs::DirSyncs* syncs) const override {
    user_writes();
    return inner_->replace_seen(std::move(path), std::move(entry), std::move(seen), syncs);
  }
  awaitable<Status> remove_file(Path path) const override {
    user_writes();
    return inner_->remove_file(std::move(path));
  }
  awaitable<Status> remove_file_batched(Path path, fs::DirSyncs& syncs) const override {
    user_writes();
    return inner_->remove_file_batched(std::move(path), syncs);
  }
  awaitable<Status> remove_seen(Path path, fs::ModFingerprint seen,
                                fs::DirSyncs* syncs) const override {
    user_writes();
    return inner_->remove_seen(std::move(path), std::move(seen), syncs);
  }
  bool wrote() const { return done_; }

 private:
  void user_writes() const {
    if (!done_.exchange(true)) act_();
  }
  std::function<void()> act_;
  mutable std::atomic<bool> done_{false};
};

// A file the user writes at a path that was missing, after the engine's last look and before it
// puts the peer's entry there, is never replaced: the entry is decided again and the user's file
// kept, whatever the peer's entry is. So is one written where the engine has just moved a local
// change aside as a conflict copy.
TEST_F(ApplyTest, FileWrittenAtAMissingPathJustBeforeThePeersEntryIsKept) {
  put_file(peer_ / "file", "bravo");
  stdfs::create_symlink("target", peer_ / "link");
  const Id file = peer_blob("file"), alpha = content("alpha");
  const std::string copy = "new.conflict-20200101-000000.txt";
  struct Row {
    const char* name;
    std::optional<std::string> local;  // the path's content at the engine's last look
    Id before;
    Id after;
    Tree tree;  // as `tree_of` shows it
  };
  const std::vector<Row> rows = {
      {"a file", std::nullopt, Id(), file, {{"new.txt", "bravo"}, {copy, "the user's"}}},
      {"a link", std::nullopt, Id(), peer_blob("link"),
       {{"new.txt", "-> target"}, {copy, "the user's"}}},
      {"a directory", std::nullopt, Id(), Id::directory(),
       {{"new.txt", "<dir>"}, {copy, "the user's"}}},
      {"a file after a local change was kept", "charlie", alpha, file,
       {{"new.txt", "bravo"}, {copy, "charlie"}, {"new.conflict-20200101-000000-2.txt", "the user's"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    if (row.local) put_file(root_ / "new.txt", *row.local);
    auto racing = std::make_shared<UserWritesFirstFs>(fs_, root_ / "new.txt", "the user's");
    FsSyncArgs a = args(racing, false, true);
    a.kvfs = kvfs::KvfsArgs{racing, config_, ops_, &clock_}.create();
    auto e = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
    log::CaptureForTest capture;
    ASSERT_OK(apply(e, changes({{path_id("new.txt"), row.before, row.after}})));
    EXPECT_TRUE(racing->wrote());
    EXPECT_EQ(tree_of(root_), row.tree);
    EXPECT_EQ(count_lines(capture, "new.txt appeared while its new content was written"), 1u);
  }
}

// A change the user makes to a file after the engine's last look and before the peer's entry
// takes its place (during the write of the staging file, or just before the move) or the peer's
// removal removes it, is never replaced or removed: the entry is decided again, and the user's
// version kept as a copy.
TEST_F(ApplyTest, FileChangedJustBeforeThePeersEntryReplacesItIsKept) {
  put_file(peer_ / "file", "bravo");
  stdfs::create_symlink("target", peer_ / "link");
  const Id file = peer_blob("file"), alpha = content("alpha");
  const stdfs::path f = root_ / "f.txt";
  const std::string copy = "f.conflict-20200101-000000.txt";
  struct Row {
    const char* name;
    std::function<void()> act;
    Id after;
    Tree tree;  // as `tree_of` shows it
  };
  auto edit = [f] { put_file(f, "the user's"); };
  auto same_times = [f] { testutil::replace_keeping_times(f, "ALPHA"); };
  const std::vector<Row> rows = {
      {"an edit, the peer's file", edit, file, {{"f.txt", "bravo"}, {copy, "the user's"}}},
      {"a file with the same times renamed over it, the peer's file", same_times, file,
       {{"f.txt", "bravo"}, {copy, "ALPHA"}}},
      {"an edit, the peer's link", edit, peer_blob("link"),
       {{"f.txt", "-> target"}, {copy, "the user's"}}},
      {"an edit, the peer's directory", edit, Id::directory(),
       {{"f.txt", "<dir>"}, {copy, "the user's"}}},
      {"an edit, the peer's removal", edit, Id(), {{copy, "the user's"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    put_file(f, "alpha");
    auto racing = std::make_shared<UserWritesFirstFs>(fs_, row.act);
    FsSyncArgs a = args(racing, false, true);
    a.kvfs = kvfs::KvfsArgs{racing, config_, ops_, &clock_}.create();
    auto e = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
    log::CaptureForTest capture;
    ASSERT_OK(apply(e, changes({{path_id("f.txt"), alpha, row.after}})));
    EXPECT_TRUE(racing->wrote());
    EXPECT_EQ(tree_of(root_), row.tree);
    EXPECT_EQ(count_lines(capture, "f.txt changed while its new content was written"), 1u);
    EXPECT_EQ(count_lines(capture, "Conflict in f.txt"), 1u);
  }
}

TEST_F(ApplyTest, DeepTreeFromThePeerAppearsWithoutAPause) {
  const Id b = content("bravo");
  std::vector<Change> list;
  stdfs::path p;
  for (int i = 0; i < 10; ++i) {
    p /= "d" + std::to_string(i);
    list.push_back({path_id(p), Id(), Id::directory()});
  }
  list.push_back({path_id(p / "leaf.txt"), Id(), b});
  auto e = engine();
  log::CaptureForTest capture;
  auto applying = [e, c = changes(list)]() -> awaitable<Status> {
    Status s = co_await write_list(e, c, true);
    co_return s;
  };
  async_util::JoinHandle<Status> h = async_util::spawn(rt_.executor(), std::move(applying));
  // A pause would wait on the virtual clock, which nobody moves: fail instead of hanging.
  eventually([&] { return h.is_finished() || clock_.sleepers() > 0; }, "applied or paused");
  EXPECT_EQ(clock_.sleepers(), 0u);
  if (!h.is_finished()) clock_.advance(std::chrono::hours(1));
  Result<Status> done = wait(h.join());
  ASSERT_TRUE(done.ok());
  EXPECT_OK(*done);
  EXPECT_EQ(file_text(root_ / p / "leaf.txt"), "bravo");
  EXPECT_EQ(count_lines(capture, "retrying"), 0u);
}

// A stack that counts the chunks written into files.
class ChunkCountingFs final : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  awaitable<std::unique_ptr<fs::ChunkWrite>> write(Path path, fs::File file) const override {
    std::unique_ptr<fs::ChunkWrite> inner = co_await ForwardingFs::write(std::move(path), std::move(file));
    co_return std::make_unique<Counting>(std::move(inner), written_);
  }
  size_t chunks_written() const { return written_->load(); }

 private:
  class Counting final : public fs::ChunkWrite {
   public:
    Counting(std::unique_ptr<fs::ChunkWrite> inner, std::shared_ptr<std::atomic<size_t>> n)
        : inner_(std::move(inner)), n_(std::move(n)) {}
    awaitable<Status> write_chunk(ByteView chunk) override {
      Status st = co_await inner_->write_chunk(chunk);
      if (st.ok()) ++*n_;
      co_return st;
    }
    awaitable<Status> flush() override { return inner_->flush(); }

   private:
    std::unique_ptr<fs::ChunkWrite> inner_;
    std::shared_ptr<std::atomic<size_t>> n_;
  };
  std::shared_ptr<std::atomic<size_t>> written_ = std::make_shared<std::atomic<size_t>>(0);
};

// A long file of the peer, read in chunks of 4 KiB into the peer's own store: only its chunk list
// is in the root's store, the chunks come from the peer when the root asks for them. The peer is
// the test: it records what the root's exchange asks for and hands a chunk over when told to.
class ApplyTest::LongFileFromThePeer {
 public:
  // `chunks` whole chunks and a shorter last one. The root's exchange bounds what it fetches at
  // once by `root_config`'s `blob_permits`. The root's blobs go to `root_store` (by default the
  // test's store, which keeps everything).
  LongFileFromThePeer(ApplyTest& test, size_t chunks, std::shared_ptr<const Config> root_config,
                      std::shared_ptr<db::BlobStore> root_store = nullptr)
      : test_(test), root_store_(root_store ? root_store : test.mem_), blobs_(*root_config) {
    auto small_chunks = std::make_shared<Config>();
    small_chunks->file_chunk_size = 4096;
    auto peer_ops = std::make_shared<StoreOps>(peer_mem_, test_.ns_);
    fs::FsBuilder peer_stack{test_.peer_, small_chunks,
                             std::make_shared<const std::vector<stdfs::path>>(), true, {}};
    auto reader = kvfs::KvfsArgs{peer_stack.build(), small_chunks, peer_ops, &test_.clock_}.create();
    std::vector<unsigned char> bytes = testutil::random_bytes(chunks * 4096 + 100, 7);
    text_.assign(bytes.begin(), bytes.end());
    put_file(test_.peer_ / "big.bin", text_);
    auto read = [&]() -> awaitable<Result<kvfs::ReadOutcome>> {
      return reader->read("big.bin", std::nullopt);
    };
    Result<kvfs::ReadOutcome> list = test_.run(read);
    EXPECT_TRUE(list.ok());
    if (!list.ok()) return;
    list_ = BlobBytes{list->bytes, list->id};
    Result<Blob> parsed = Blob::parse(list->bytes);
    const auto* indirect = parsed.ok() ? std::get_if<Blob::Indirect>(&parsed->value) : nullptr;
    EXPECT_NE(indirect, nullptr);
    if (indirect != nullptr) chunks_ = indirect->ids;
    list_hold_ = root_store_->hold(test_.ns_, list_.id);
    auto keep_list = [&]() -> awaitable<Id> { return root_store_->save(test_.ns_, list_); };
    test_.run(keep_list);

    auto [tx, rx] = async_util::unbounded_channel<prot::ProtocolMessage>();
    exchange_.emplace(syncblob::BlobSyncArgs{test_.ns_, root_store_, tx}.create(test_.rt_.executor()));
    blobs_.set_blob_sync(*exchange_);
    auto listen = [asked = asked_, rx = std::move(rx)]() mutable -> awaitable<void> {
      for (;;) {
        std::optional<prot::ProtocolMessage> m = co_await rx.recv();
        if (!m) co_return;
        const auto* b = std::get_if<std::shared_ptr<const prot::BlobMessage>>(&m->value);
        if (b == nullptr) continue;
        if (const auto* req = std::get_if<prot::RequestBlob>(&**b)) {
          std::lock_guard g(asked->mu);
          asked->ids.push_back(req->id);
        }
      }
    };
    listener_.emplace(async_util::spawn(test_.rt_.executor(), std::move(listen)));
  }
  ~LongFileFromThePeer() {
    listener_->abort();
    (void)test_.wait(listener_->join());
    (void)test_.wait(blobs_.stop());
  }

  // Starts applying the peer's entry that makes big.bin, with a root engine over `f` whose
  // exchange and tree loads go through this peer, as in a daemon.
  async_util::JoinHandle<Status> start_apply(fs::FsPtr f) {
    FsSyncArgs a = test_.args(f, false, true);
    a.blob_store = root_store_;
    a.blob_sync = blobs_;
    a.kvfs = kvfs::KvfsArgs{f, test_.config_, syncblob::overlord_ops(blobs_), &test_.clock_}.create();
    auto e = std::make_shared<FsSync>(a, Changelist{}, test_.rt_.executor());
    auto applying = [e, c = test_.changes({{test_.path_id("big.bin"), Id(), id()}})]()
        -> awaitable<Status> {
      Status st = co_await write_list(e, c, true);
      co_return st;
    };
    return async_util::spawn(test_.rt_.executor(), std::move(applying));
  }
  const std::string& text() const { return text_; }
  const Id& id() const { return list_.id; }
  const std::vector<Id>& chunks() const { return chunks_; }
  // The root's transfers over the test's exchange; the root's tree writes through them too, as
  // in a daemon.
  const syncblob::BlobSyncOverlord& blobs() const { return blobs_; }
  // What the root has asked for so far, in order.
  std::vector<Id> asked() const {
    std::lock_guard g(asked_->mu);
    return asked_->ids;
  }
  // Hands the chunk `id` over to the root's exchange in one part.
  Status give(const Id& id) {
    auto give = [&]() -> awaitable<Status> {
      // The peer's chunks, or what the test saved as the peer's (path blobs).
      Result<BlobBytes> chunk = co_await peer_mem_->load(test_.ns_, id);
      if (!chunk.ok()) chunk = co_await test_.mem_->load(test_.ns_, id);
      if (!chunk.ok()) co_return chunk.error();
      const uint64_t n = chunk->bytes.size();
      prot::BlobMessage part = prot::ProvideBlob{id, BlobPart{0, chunk->bytes, n}};
      auto shared = std::make_shared<const prot::BlobMessage>(std::move(part));
      Status st = co_await exchange_->receive(std::move(shared));
      co_return st;
    };
    return test_.run(give);
  }

 private:
  // Owned by the listening task too, which may outlive a test that stops early.
  struct Asked {
    mutable std::mutex mu;
    std::vector<Id> ids;  // Guarded by mu.
  };
  ApplyTest& test_;
  std::shared_ptr<db::BlobStore> root_store_;
  db::BlobHold list_hold_;
  std::shared_ptr<db::InMemoryBlobStore> peer_mem_ = std::make_shared<db::InMemoryBlobStore>();
  std::string text_;
  BlobBytes list_;
  std::vector<Id> chunks_;
  std::optional<syncblob::BlobSync> exchange_;
  syncblob::BlobSyncOverlord blobs_;
  std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
  std::optional<async_util::JoinHandle<void>> listener_;
};

// The chunks of a long file the peer sends are asked for together, a window of them at once,
// not each after the one before has arrived: one by one, every chunk costs a round trip.
TEST_F(ApplyTest, ChunksOfALongFileAreAskedForTogether) {
  LongFileFromThePeer peer(*this, 6, config_);
  const std::vector<Id> chunks = peer.chunks();
  ASSERT_EQ(chunks.size(), 7u);
  async_util::JoinHandle<Status> h = peer.start_apply(fs_);

  // Every chunk is asked for before the first one arrives.
  eventually([&] { return peer.asked().size() >= chunks.size(); }, "every chunk asked for at once");
  const std::vector<Id> asked = peer.asked();
  EXPECT_EQ(std::set<Id>(asked.begin(), asked.end()), std::set<Id>(chunks.begin(), chunks.end()));
  for (const Id& id : chunks) ASSERT_OK(peer.give(id));
  Result<Status> done = wait(h.join());
  ASSERT_TRUE(done.ok());
  EXPECT_OK(*done);
  EXPECT_EQ(file_text(root_ / "big.bin"), peer.text());
}

// A long file whose write fails for want of disk space is fetched once, whatever the number of
// retries: what the root's blob cache still holds of it when an attempt fails stays held for
// the next, within the cache's bound, though the file is longer than that bound.
TEST_F(ApplyTest, ALongFileThatFindsTheDiskFullIsNotFetchedAgainForEachRetry) {
  auto root_config = std::make_shared<Config>(*config_);
  root_config->client_blob_cache_bytes = 8 * 4400;  // eight of the file's ten chunks
  config_ = root_config;
  auto cache = std::make_shared<db::HoldingBlobStore>(root_config->client_blob_cache_bytes);
  LongFileFromThePeer peer(*this, 9, config_, cache);
  const size_t chunks = peer.chunks().size();
  ASSERT_EQ(chunks, 10u);
  auto full = std::make_shared<testutil::FaultFs>(fs_);
  full->fail(testutil::FsOp::Flush, ENOSPC, 3);
  log::CaptureForTest capture;
  async_util::JoinHandle<Status> h = peer.start_apply(full);
  size_t given = 0;
  // What the retries ask for is given, and the clock moves past the pauses between attempts.
  auto written = [&] {
    const std::vector<Id> asked = peer.asked();
    for (; given < asked.size(); ++given) EXPECT_OK(peer.give(asked[given]));
    return file_text(root_ / "big.bin") == peer.text();
  };
  ASSERT_TRUE(advance_until(written, 1s, "the long file written whole", 6000));
  Result<Status> done = wait(h.join());
  ASSERT_TRUE(done.ok());
  EXPECT_OK(*done);
  EXPECT_EQ(full->fired(), 3);
  EXPECT_EQ(count_lines(capture, "No space left on device (os error 28), retrying"), 3u);
  EXPECT_EQ(file_text(root_ / "big.bin"), peer.text());
  // The path blob and every chunk once; then, all three retries together, fewer chunks than two
  // whole files: only some of those the cache let go (each attempt alone would fetch them all
  // again). How many depends on the order in which the attempt's loads let their chunks go and
  // the next one takes them, within its window: mostly six, up to ten under load.
  EXPECT_LT(peer.asked().size(), 1 + 3 * chunks);
}

// A long file from the peer is written while its chunks arrive: each chunk goes into the staging
// file as it comes, and no more than the window of loads is asked for ahead of what is written,
// so the file never sits whole in memory. The file that lands is the peer's, and no staging file
// is left.
TEST_F(ApplyTest, ALongFileFromThePeerIsWrittenAsItsChunksArrive) {
  auto narrow = std::make_shared<Config>();
  narrow->blob_permits = 4;  // two loads at once
  const size_t window = 2;
  LongFileFromThePeer peer(*this, 9, narrow);
  const std::vector<Id> chunks = peer.chunks();
  ASSERT_EQ(chunks.size(), 10u);
  auto counting = std::make_shared<ChunkCountingFs>(fs_);
  async_util::JoinHandle<Status> h = peer.start_apply(counting);

  for (size_t given = 0; given < chunks.size(); ++given) {
    auto asked_for = [&] {
      const std::vector<Id> asked = peer.asked();
      return std::find(asked.begin(), asked.end(), chunks[given]) != asked.end();
    };
    eventually(asked_for, "the next chunk asked for");
    // Only a window ahead of what has been written.
    EXPECT_LE(peer.asked().size(), given + window) << "after " << given << " chunks";
    ASSERT_OK(peer.give(chunks[given]));
    eventually([&] { return counting->chunks_written() > given; }, "the chunk written");
  }
  Result<Status> done = wait(h.join());
  ASSERT_TRUE(done.ok());
  EXPECT_OK(*done);
  EXPECT_EQ(file_text(root_ / "big.bin"), peer.text());
  EXPECT_EQ(counting->chunks_written(), chunks.size());
  EXPECT_EQ(tree_of(root_), (Tree{{"big.bin", peer.text()}}));
}

// The directories a write for the peer makes above its entry are the peer's, like the entry:
// the checks that the watcher's reports of them start send nothing, so no directory the peer
// removes meanwhile comes back from here. Once made, removing one here is a change from here,
// and so is a directory made here.
TEST_F(ApplyTest, ParentsMadeForThePeersEntryAreNotSentBack) {
  const Id b = content("bravo");
  const Id dir = Id::directory();
  auto e = engine();
  ASSERT_OK(apply(e, changes({{path_id("d1/d2/d3/f.txt"), Id(), b},
                              {path_id("e1/f.txt"), Id(), b},
                              {path_id("h1/f.txt"), Id(), b}})));
  ASSERT_EQ(file_text(root_ / "d1/d2/d3/f.txt"), "bravo");
  for (const char* p : {"d1", "d1/d2", "d1/d2/d3", "d1/d2/d3/f.txt", "e1", "e1/f.txt", "h1/f.txt"}) {
    wait(check_path(e, p, "Event for made"));
  }
  EXPECT_TRUE(client_->events().empty());

  // The peer's own entries for them are already there; its removals leave nothing behind.
  ASSERT_OK(apply(e, changes({{path_id("d1"), Id(), dir}, {path_id("d1/d2"), Id(), dir}})));
  ASSERT_OK(apply(e, changes({{path_id("d1/d2/d3/f.txt"), b, Id()},
                              {path_id("d1/d2/d3"), dir, Id()},
                              {path_id("d1/d2"), dir, Id()}})));
  for (const char* p : {"d1", "d1/d2", "d1/d2/d3"}) wait(check_path(e, p, "Event for removed"));
  EXPECT_TRUE(client_->events().empty());
  EXPECT_EQ(tree_of(root_), (Tree{{"d1", "<dir>"},
                                  {"e1", "<dir>"},
                                  {"e1/f.txt", "bravo"},
                                  {"h1", "<dir>"},
                                  {"h1/f.txt", "bravo"}}));

  // Changes from here: made directories removed (one before any check of it), and a new one.
  stdfs::remove_all(root_ / "e1");
  stdfs::remove_all(root_ / "h1");
  stdfs::create_directories(root_ / "g1");
  for (const char* p : {"e1/f.txt", "e1", "h1/f.txt", "h1", "g1"}) {
    wait(check_path(e, p, "Event for local"));
  }
  wait(client_->wait_events(5));
  std::set<std::tuple<Id, Id, Id>> sent;
  for (const Write& w : client_->events()) sent.emplace(w.path, w.before, w.after);
  EXPECT_EQ(sent, (std::set<std::tuple<Id, Id, Id>>{{path_id("e1/f.txt"), b, Id()},
                                                    {path_id("e1"), dir, Id()},
                                                    {path_id("h1/f.txt"), b, Id()},
                                                    {path_id("h1"), dir, Id()},
                                                    {path_id("g1"), Id(), dir}}));
}

// A directory made for the peer's entry below it goes once the peer's removal of that entry has
// emptied it, while a check of it holds its lock and other entries of the root begin and end
// meanwhile (as in any busy changelist). Nothing of the peer's is making it again then, so it
// is not noted as the peer's any more: a directory made there here afterwards is a change from
// here, and goes out.
TEST_F(ApplyTest, DirectoryMadeForThePeerAndGoneIsThisMachinesOnceMadeHereAgain) {
  const Id b = content("bravo");
  auto e = engine();
  ASSERT_OK(apply(e, changes({{path_id("d/f.txt"), Id(), b}})));
  ASSERT_TRUE(root_state_->made_for_peer("d"));
  {
    async_util::LockSetGuard<Path, PathHash> check = wait(lock_sync_path(*e, "d"));
    ASSERT_OK(apply(e, changes({{path_id("d/f.txt"), b, Id()}})));
    ASSERT_OK(apply(e, changes({{path_id("g.txt"), Id(), b}})));
  }
  // The note goes once the removal has returned, just after the directory is gone.
  eventually([&] { return !stdfs::exists(root_ / "d") && !root_state_->noted_for_peer("d"); },
             "d removed, and no longer noted as the peer's");
  stdfs::create_directories(root_ / "d");
  wait(check_path(e, "d", "Event for local"));
  eventually([&] { return !client_->events().empty(); }, "the directory made here goes out");
  ASSERT_EQ(client_->events().size(), 1u);
  EXPECT_EQ(client_->events()[0].path, path_id("d"));
  EXPECT_EQ(client_->events()[0].before, Id());
  EXPECT_EQ(client_->events()[0].after, Id::directory());
}

// A file whose parent is a file here, until a later changelist makes it a directory: the file
// waits for it (no retry pause), and is written once the directory is there. With no such
// changelist it fails for good after a minute, and the offset moves on.
TEST_F(ApplyTest, FileWhoseParentBecomesADirectoryOnlyInALaterChangelist) {
  const Id a = content("alpha"), b = content("bravo");
  put_file(root_ / "p", "alpha");
  put_file(root_ / "q", "alpha");
  auto e = engine();
  log::CaptureForTest capture;
  auto apply_later = [this, e](prot::ChangelistAndRange c) {
    auto body = [e, c]() -> awaitable<Status> {
      Status s = co_await write_list(e, c, true);
      co_return s;
    };
    return async_util::spawn(rt_.executor(), std::move(body));
  };
  async_util::JoinHandle<Status> child = apply_later(changes({{path_id("p/child.txt"), Id(), b}}));
  wait(clock_.wait_sleepers(1));  // it waits, and the changelist that makes "p" a directory comes
  ASSERT_OK(apply(e, changes({{path_id("p"), a, Id::directory()}})));
  Result<Status> done = wait(child.join());
  ASSERT_TRUE(done.ok());
  EXPECT_OK(*done);
  EXPECT_EQ(file_text(root_ / "p" / "child.txt"), "bravo");

  async_util::JoinHandle<Status> orphan = apply_later(changes({{path_id("q/child.txt"), Id(), b}}));
  wait(clock_.wait_sleepers(1));
  clock_.advance(std::chrono::seconds(60));
  done = wait(orphan.join());
  ASSERT_TRUE(done.ok());
  EXPECT_OK(*done);
  EXPECT_EQ(file_text(root_ / "q"), "alpha");
  EXPECT_EQ(count_lines(capture, "Writing change: cannot write q/child.txt: q is not a directory"), 1u);
  EXPECT_EQ(count_lines(capture, "retrying"), 0u);
  EXPECT_EQ(saved_offset(), next_start_);
}

TEST_F(ApplyTest, PushOnlyRootWritesNothingAndPushesItsOwnStateAgain) {
  const Id a = content("alpha"), b = content("bravo");
  put_file(root_ / "f.txt", "mine");
  auto e = engine(false);
  const Id pid = path_id("f.txt");
  ASSERT_OK(apply(e, changes({{pid, a, b}, {path_id("new.txt"), Id(), b}})));
  EXPECT_EQ(tree_of(root_), (Tree{{"f.txt", "mine"}}));
  EXPECT_EQ(saved_offset(), next_start_);
  EXPECT_EQ(wait(e->queue.size()), 2u);
  // The check of the queued path sends the root's own content over the peer's.
  wait(check_path(e, "f.txt", "test"));
  wait(client_->wait_events(1));
  ASSERT_EQ(client_->events().size(), 1u);
  EXPECT_EQ(client_->events()[0].before, b);
  EXPECT_EQ(client_->events()[0].path, pid);
  EXPECT_FALSE(client_->events()[0].after == b);
}

TEST_F(ApplyTest, DirectoryRemovals) {
  const Id a = content("alpha");
  const Id dir = Id::directory();
  // The peer removes a directory with its file: both go, in whatever order the entries run.
  put_file(root_ / "d" / "f", "alpha");
  auto e = engine();
  {
    const Id f_content = wait(e->kvfs->read("d/f", std::nullopt))->id;
    ASSERT_OK(apply(e, changes({{path_id("d"), dir, Id()}, {path_id("d/f"), f_content, Id()}})));
    EXPECT_EQ(tree_of(root_), Tree{});
  }
  // A directory that still holds a file of this machine stays, reported once.
  put_file(root_ / "k" / "mine.txt", "mine");
  log::CaptureForTest capture;
  ASSERT_OK(apply(e, changes({{path_id("k"), dir, Id()}})));
  ASSERT_OK(apply(e, changes({{path_id("k"), dir, Id()}})));
  EXPECT_EQ(tree_of(root_), (Tree{{"k", "<dir>"}, {"k/mine.txt", "mine"}}));
  EXPECT_EQ(count_lines(capture, "Not removing k: it still holds entries that were not removed"), 1u);
  EXPECT_EQ(count_lines(capture, "retrying"), 0u);
  (void)a;
}

// A tree the peer gave this machine (10 directories of 100 files below "t") removed there with
// everything in it, its removals arriving in different groupings. Every grouping ends with
// nothing left and nothing sent back; a file of this machine's own keeps its directories.
TEST_F(ApplyTest, RemovedTreeGoesWholeHoweverItsRemovalsAreGrouped) {
  const Id dir = Id::directory();
  std::vector<Id> texts;
  for (int d = 0; d < 10; ++d) texts.push_back(content("text of d" + std::to_string(d)));
  std::vector<Change> made{{path_id("t"), Id(), dir}};
  std::vector<Change> dirs_gone{{path_id("t"), dir, Id()}};
  std::vector<Change> files_gone;
  for (int d = 0; d < 10; ++d) {
    const std::string sub = "t/d" + std::to_string(d);
    made.push_back({path_id(sub), Id(), dir});
    dirs_gone.push_back({path_id(sub), dir, Id()});
    for (int f = 0; f < 100; ++f) {
      const Id pid = path_id(sub + "/f" + std::to_string(f));
      made.push_back({pid, Id(), texts[d]});
      files_gone.push_back({pid, texts[d], Id()});
    }
  }
  std::vector<Change> all = dirs_gone;
  all.insert(all.end(), files_gone.begin(), files_gone.end());
  struct Row {
    const char* name;
    std::vector<std::vector<Change>> lists;  // the removal changelists, in journal order
    bool mine;                               // t/d3/mine.txt is this machine's own
    Tree tree;
    size_t at_once = kEntryTasks;  // entries of one changelist running at once
  };
  const Tree kept = {{"t", "<dir>"}, {"t/d3", "<dir>"}, {"t/d3/mine.txt", "mine"}};
  const std::vector<Row> rows = {
      {"one changelist", {all}, false, {}},
      {"the directories' removals before their entries'", {dirs_gone, files_gone}, false, {}},
      {"a file of this machine's own stays", {dirs_gone, files_gone}, true, kept},
      // Directories waiting for what is below them let the rest start.
      {"one changelist, two entries at once", {all}, false, {}, 2},
      {"the directories' removals first, two entries at once", {dirs_gone, files_gone}, false, {},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    auto e = engine(true, row.at_once);
    ASSERT_OK(apply(e, changes(made)));
    if (row.mine) put_file(root_ / "t" / "d3" / "mine.txt", "mine");
    log::CaptureForTest capture;
    for (size_t i = 0; i < row.lists.size(); ++i) {
      const LogOffset start = next_start_;
      ASSERT_OK(wait(write_list(e, changes(row.lists[i]), false)));
      if (i + 1 == row.lists.size()) break;
      // The next changelist comes only once the directories' entries wait for it, or are done.
      const size_t sleepers = row.mine ? 9 : 10;  // d3 gives up at once
      eventually([&] { return clock_.sleepers() >= sleepers || saved_offset() != start; },
                 "the directories' entries waiting or done");
    }
    eventually([&] { return saved_offset() == next_start_; }, "every removal applied");
    EXPECT_EQ(tree_of(root_), row.tree);
    EXPECT_EQ(count_lines(capture, "Not removing"), row.mine ? 2u : 0u);
    EXPECT_EQ(count_lines(capture, "retrying"), 0u);
    EXPECT_TRUE(client_->events().empty());
  }
}

// A file made and renamed in a new directory, and the directory then removed, on the peer: the
// renamed file's creation comes after the directories' removals, so its write makes them again
// as its parents. Once its removal comes too they go, unless the peer named one of them since or
// it holds a file of this machine; nothing is sent back for them either way.
TEST_F(ApplyTest, ParentsMadeForALateEntryGoWithItsRemoval) {
  const Id dir = Id::directory();
  const Id x = content("xray");
  struct Row {
    const char* name;
    bool named;  // the peer makes "p" again after the late entry
    bool mine;   // this machine puts a file of its own into "p"
    Tree tree;
  };
  const std::vector<Row> rows = {
      {"made only for the late entry", false, false, {}},
      {"named by the peer since", true, false, {{"p", "<dir>"}}},
      {"holding a file of this machine", false, true, {{"p", "<dir>"}, {"p/mine.txt", "mine"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    auto e = engine();
    ASSERT_OK(apply(e, changes({{path_id("p"), Id(), dir},
                                {path_id("p/q"), Id(), dir},
                                {path_id("p/q/f"), Id(), x}})));
    ASSERT_OK(apply(e, changes({{path_id("p/q/f"), x, Id()},
                                {path_id("p/q"), dir, Id()},
                                {path_id("p"), dir, Id()}})));
    ASSERT_EQ(tree_of(root_), Tree{});
    ASSERT_OK(apply(e, changes({{path_id("p/q/g"), Id(), x}})));
    for (const char* p : {"p", "p/q", "p/q/g"}) wait(check_path(e, p, "Event for made"));
    if (row.named) ASSERT_OK(apply(e, changes({{path_id("p"), Id(), dir}})));
    if (row.mine) put_file(root_ / "p" / "mine.txt", "mine");
    ASSERT_OK(apply(e, changes({{path_id("p/q/g"), x, Id()}})));
    eventually([&] { return tree_of(root_) == row.tree; }, "the tree without the made parents");
    for (const char* p : {"p", "p/q", "p/q/g"}) wait(check_path(e, p, "Event for removed"));
    EXPECT_EQ(tree_of(root_), row.tree);
    EXPECT_TRUE(client_->events().empty());
  }
}

// The peer removes a directory below which a directory stands that was made here as the parent
// of a late entry of the peer's (made again after the peer had removed it): the removal waits
// for it as for the peer's own entries below, and goes as soon as it has gone with the late
// entry's removal, without waiting out the minute; nothing is sent back.
TEST_F(ApplyTest, DirectoryRemovalWaitsForADirectoryMadeForThePeerBelowIt) {
  const Id dir = Id::directory();
  const Id x = content("xray");
  auto e = engine();
  ASSERT_OK(apply(e, changes({{path_id("p"), Id(), dir},
                              {path_id("p/q"), Id(), dir},
                              {path_id("p/q/f"), Id(), x}})));
  ASSERT_OK(apply(e, changes({{path_id("p/q/f"), x, Id()}, {path_id("p/q"), dir, Id()}})));
  ASSERT_OK(apply(e, changes({{path_id("p/q/g"), Id(), x}})));
  ASSERT_EQ(tree_of(root_), (Tree{{"p", "<dir>"}, {"p/q", "<dir>"}, {"p/q/g", "xray"}}));
  log::CaptureForTest capture;

  const LogOffset before_p = next_start_;
  ASSERT_OK(wait(write_list(e, changes({{path_id("p"), dir, Id()}}), false)));
  eventually([&] { return clock_.sleepers() == 1 || saved_offset() != before_p; },
             "the removal of p waiting or done");
  EXPECT_EQ(clock_.sleepers(), 1u);
  EXPECT_EQ(count_lines(capture, "Not removing"), 0u);

  // The late entry's removal, while "p/q" is held (as a check of it would hold it): the removal
  // of "p" looks again meanwhile, finds "p/q" still there, and waits a minute from then.
  clock_.advance(std::chrono::seconds(10));
  const async_util::TimePoint looked_again = clock_.now() + std::chrono::seconds(60);
  std::optional<async_util::LockSetGuard<Path, PathHash>> held(wait(lock_sync_path(*e, "p/q")));
  ASSERT_OK(wait(write_list(e, changes({{path_id("p/q/g"), x, Id()}}), false)));
  eventually([&] { return clock_.next_deadline() == looked_again; },
             "the removal of p looking again");
  held.reset();
  eventually([&] { return tree_of(root_) == Tree{}; }, "p gone with what was made below it");
  eventually([&] { return saved_offset() == next_start_; }, "every entry applied");
  for (const char* p : {"p", "p/q", "p/q/g"}) wait(check_path(e, p, "Event for removed"));
  EXPECT_TRUE(client_->events().empty());
  EXPECT_EQ(count_lines(capture, "Not removing"), 0u);
}

// A directory of the peer's removed here, and before that removal went out, an entry of the
// peer's below it: the directory is made again for it, and once that entry goes too, the
// directory goes as this machine's removal, which goes out; the peer's entries are sent nothing.
TEST_F(ApplyTest, DirectoryRemovedHereThatAnEntryBelowMadeAgainGoesOutRemovedWithIt) {
  const Id dir = Id::directory();
  const Id x = content("xray");
  auto e = engine();
  ASSERT_OK(apply(e, changes({{path_id("d"), Id(), dir}})));
  wait(check_path(e, "d", "Event for made"));
  stdfs::remove(root_ / "d");
  ASSERT_OK(apply(e, changes({{path_id("d/f"), Id(), x}})));
  ASSERT_EQ(tree_of(root_), (Tree{{"d", "<dir>"}, {"d/f", "xray"}}));
  ASSERT_OK(apply(e, changes({{path_id("d/f"), x, Id()}})));
  eventually([&] { return tree_of(root_) == Tree{}; }, "d gone with d/f");
  for (const char* p : {"d/f", "d"}) wait(check_path(e, p, "Event for removed"));
  eventually([&] { return !client_->events().empty(); }, "the removal of d going out");
  ASSERT_EQ(client_->events().size(), 1u);
  EXPECT_EQ(client_->events()[0], (Write{path_id("d"), dir, Id()}));
}

// A tree whose write of the file at one path waits, once, until released: the directories that
// the engine makes above that file are there by then.
class HeldFileWriteFs final : public ForwardingFs {
 public:
  HeldFileWriteFs(fs::FsPtr inner, stdfs::path held)
      : ForwardingFs(std::move(inner)), held_(std::move(held)) {}
  awaitable<std::unique_ptr<fs::ChunkWrite>> write(Path path, fs::File file) const override {
    if (path == held_ && !entered_.exchange(true)) {
      async_util::SemaphorePermit p = co_await gate_.acquire();
      p.forget();
    }
    co_return co_await inner_->write(std::move(path), std::move(file));
  }
  bool entered() const { return entered_.load(); }
  void release() { gate_.add_permits(1); }

 private:
  stdfs::path held_;
  mutable std::atomic<bool> entered_{false};
  mutable async_util::Semaphore gate_{0};
};

// The peer removes a directory, and then writes a file two levels below it (the journal holds a
// removal of its own after it): the directory's removal, held back by the removal of a file in
// it, looks while the write has made the missing directory above the file and not put the file
// there yet. That directory is the peer's: the removal waits, and once the file's removal comes,
// everything goes and nothing is sent back.
TEST_F(ApplyTest, DirectoryRemovalWaitsForADirectoryAWriteBelowIsMaking) {
  const Id dir = Id::directory();
  const Id x = content("xray"), y = content("yankee");
  auto held = std::make_shared<HeldFileWriteFs>(fs_, "d/e/f");
  FsSyncArgs a = args(held, false, true);
  a.kvfs = kvfs::KvfsArgs{held, config_, ops_, &clock_}.create();
  auto e = std::make_shared<FsSync>(a, Changelist{}, rt_.executor());
  ASSERT_OK(apply(e, changes({{path_id("d"), Id(), dir}, {path_id("d/g"), Id(), x}})));
  log::CaptureForTest capture;
  // Until its path is known, the removal of "d/g" holds back the removal of "d".
  const Id g = path_id("d/g");
  store_->hold(g);
  ASSERT_OK(wait(write_list(e, changes({{g, x, Id()}}), false)));
  ASSERT_OK(wait(write_list(e, changes({{path_id("d"), dir, Id()}}), false)));
  wait(store_->wait_held_load());
  ASSERT_OK(wait(write_list(e, changes({{path_id("d/e/f"), Id(), y}}), false)));
  eventually([&] { return held->entered(); }, "the write of d/e/f under way");
  EXPECT_EQ(tree_of(root_), (Tree{{"d", "<dir>"}, {"d/e", "<dir>"}, {"d/g", "xray"}}));
  store_->release();
  eventually([&] { return clock_.sleepers() == 1 || count_lines(capture, "Not removing") != 0; },
             "the removal of d waiting, or given up");
  EXPECT_EQ(count_lines(capture, "Not removing"), 0u);
  held->release();
  ASSERT_OK(wait(write_list(e, changes({{path_id("d/e/f"), y, Id()}}), false)));
  eventually([&] { return saved_offset() == next_start_; }, "every entry applied");
  EXPECT_EQ(tree_of(root_), Tree{});
  for (const char* p : {"d", "d/e", "d/e/f", "d/g"}) wait(check_path(e, p, "Event for removed"));
  EXPECT_TRUE(client_->events().empty());
}

// A file written into a directory and then removed, and then the directory removed, each in a
// changelist of its own while the file's content is held back: the directory goes only after
// the file's entries, so the file's write never makes it again.
TEST_F(ApplyTest, DirectoryRemovalWaitsForTheEarlierEntriesBelowIt) {
  const Id dir = Id::directory();
  const Id x = content("xray");
  auto e = engine();
  ASSERT_OK(apply(e, changes({{path_id("d"), Id(), dir}})));
  store_->hold(x);
  log::CaptureForTest capture;
  ASSERT_OK(wait(write_list(e, changes({{path_id("d/f"), Id(), x}}), false)));
  ASSERT_OK(wait(write_list(e, changes({{path_id("d/f"), x, Id()}}), false)));
  ASSERT_OK(wait(write_list(e, changes({{path_id("d"), dir, Id()}}), false)));
  wait(store_->wait_held_load());
  // A removal that did not wait would leave the file's write to make the directory again: the
  // tree at the end shows it.
  EXPECT_TRUE(stdfs::exists(root_ / "d"));
  store_->release();
  eventually([&] { return saved_offset() == next_start_; }, "every entry applied");
  EXPECT_EQ(tree_of(root_), Tree{});
  EXPECT_EQ(count_lines(capture, "retrying"), 0u);
}

// Entries that wait for what a later changelist brings get it from many changelists later
// (more than may be under way at once): the changelists in between are applied while the entry
// waits, and only their offset waits behind it. A directory the peer removed goes once the
// removal of its file comes, instead of being given up; a file below one the peer makes a
// directory is written, instead of failing for good. So do directories the peer removed, one
// inside the other, whose removals below come after more changelists than may wait for their
// offset behind them: they stay as the peer's until those come, and are not given up and sent
// back.
TEST_F(ApplyTest, EntriesWaitingForLaterChangelistsGetThemFromFarBehind) {
  const Id dir = Id::directory();
  const Id a = content("alpha"), b = content("bravo");
  struct Row {
    const char* name;
    std::vector<Change> made;    // the tree the peer gave this machine
    std::vector<Change> first;   // the entries that wait, one changelist each
    std::vector<Change> last;    // what they wait for, many changelists later
    Tree tree;                   // besides the files of the changelists in between
    size_t between;              // the changelists in between
  };
  const size_t window = kListsAhead + kTurnsAhead;
  // More directory removals, each waiting for the removal of its file, than changelists may be
  // under way at once.
  Row many{"more directory removals waiting than changelists may be under way",
           {}, {}, {}, {}, 0};
  for (size_t i = 0; i < kListsAhead + 8; ++i) {
    const std::string d = "d" + std::to_string(i);
    many.made.push_back({path_id(d), Id(), dir});
    many.made.push_back({path_id(d + "/f"), Id(), a});
    many.first.push_back({path_id(d), dir, Id()});
    many.last.push_back({path_id(d + "/f"), a, Id()});
  }
  const std::vector<Row> rows = {
      many,
      {"a directory removal waiting for the removals below it",
       {{path_id("d"), Id(), dir}, {path_id("d/f"), Id(), a}},
       {{path_id("d"), dir, Id()}},
       {{path_id("d/f"), a, Id()}},
       {},
       kListsAhead + 8},
      {"a file waiting for its parent to become a directory",
       {{path_id("p"), Id(), a}},
       {{path_id("p/child.txt"), Id(), b}},
       {{path_id("p"), a, dir}},
       {{"p", "<dir>"}, {"p/child.txt", "bravo"}},
       kListsAhead + 8},
      {"directory removals waiting for removals held back behind them",
       {{path_id("d"), Id(), dir}, {path_id("d/e"), Id(), dir}, {path_id("d/e/f"), Id(), a},
        {path_id("d/g"), Id(), b}},
       {{path_id("d"), dir, Id()}, {path_id("d/e"), dir, Id()}},
       {{path_id("d/e/f"), a, Id()}, {path_id("d/g"), b, Id()}},
       {},
       window + 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    auto e = engine();
    ASSERT_OK(apply(e, changes(row.made)));
    std::vector<prot::ChangelistAndRange> lists;
    for (const Change& c : row.first) lists.push_back(changes({c}));
    Tree want = row.tree;
    for (size_t i = 0; i < row.between; ++i) {
      const std::string name = "other" + std::to_string(i);
      lists.push_back(changes({{path_id(name), Id(), a}}));
      want[name] = "alpha";
    }
    for (const Change& c : row.last) lists.push_back(changes({c}));
    log::CaptureForTest capture;
    std::atomic<size_t> taken{0};
    auto feed = [e, &lists, &taken]() -> awaitable<void> {
      for (const prot::ChangelistAndRange& c : lists) {
        Status started = co_await write_list(e, c, false);
        EXPECT_OK(started);
        ++taken;
      }
    };
    async_util::JoinHandle<void> fed = async_util::spawn(rt_.executor(), std::move(feed));
    eventually([&] { return taken == lists.size(); }, "every changelist taken");
    // Lets an entry that gave up end, so that the test ends either way.
    if (taken != lists.size()) clock_.advance(10min);
    (void)wait(fed.join());
    eventually([&] { return saved_offset() == next_start_; }, "every entry applied");
    // A directory left for the peer goes once the removals below it have emptied it, by a task
    // of its own that may end after the offset.
    eventually([&] { return tree_of(root_) == want; }, "the tree the journal names");
    EXPECT_EQ(tree_of(root_), want);
    EXPECT_EQ(count_lines(capture, "Not removing"), 0u);
    EXPECT_EQ(count_lines(capture, "Writing change"), 0u);
    EXPECT_TRUE(client_->events().empty());
  }
}

// A directory the peer removed while more changelists than may wait for their offset came behind
// it, before the removal of its file: left for the peer, it is recorded as one made for the
// peer's entry below it, so that a restart before that removal comes still knows it as the
// peer's. The removal, in the restarted run's first changelist, takes the directory with it, and
// the walk sends nothing of it.
TEST_F(ApplyTest, DirectoryLeftForThePeerGoesWithTheRemovalBelowItAfterARestart) {
  const Id a = content("alpha");
  const Id file = path_id("p/x");
  {
    auto e = engine();
    ASSERT_OK(apply(e, changes({{path_id("p"), Id(), Id::directory()}, {file, Id(), a}})));
    log::CaptureForTest capture;
    std::vector<prot::ChangelistAndRange> lists{changes({{path_id("p"), Id::directory(), Id()}})};
    for (size_t i = 0; i < kListsAhead + kTurnsAhead; ++i) {
      lists.push_back(changes({{path_id("o" + std::to_string(i)), Id(), a}}));
    }
    for (const prot::ChangelistAndRange& c : lists) ASSERT_OK(wait(write_list(e, c, false)));
    eventually([&] { return saved_offset() == next_start_; }, "every changelist applied");
    EXPECT_EQ(count_lines(capture, "Removing p once the removals below it have emptied it"), 1u);
    EXPECT_EQ(file_text(root_ / "p" / "x"), "alpha");
    ASSERT_OK(wait(persist_->ledger()->flush()));
  }
  root_state_ = std::make_shared<RootState>();  // what a new process starts with
  auto restarted = restart_with(*persist_, file, Id(), a);
  const size_t before = client_->events().size();
  ASSERT_OK(wait(write_entry(restarted, "p/x", file, ChangelistEntry{a, Id()},
                             first_of_run_options())));
  eventually([&] { return !stdfs::exists(root_ / "p"); }, "p removed with its file");
  wait(check_path(restarted, "p", "walk"));
  check_queued(restarted);
  EXPECT_EQ(client_->events().size(), before);
}

// A flag a hook can wait for.
class Flag {
 public:
  void set() { tx_.send(true); }
  awaitable<void> wait() const {
    async_util::WatchReceiver<bool> rx = tx_.subscribe();
    while (!rx.borrow_and_update()) (void)co_await rx.changed();
  }

 private:
  async_util::WatchSender<bool> tx_ = async_util::watch<bool>(false).first;
};

// A stack that runs `hook` once, after the first listing of `path` and before that listing is
// returned.
class ListingHookFs final : public ForwardingFs {
 public:
  ListingHookFs(fs::FsPtr inner, stdfs::path path) : ForwardingFs(std::move(inner)), path_(std::move(path)) {}
  awaitable<Result<std::vector<Path>>> read_dir(Path path) const override {
    Result<std::vector<Path>> listed = co_await inner_->read_dir(path);
    if (path == path_ && hook && !fired_.exchange(true)) co_await hook();
    co_return listed;
  }
  std::function<awaitable<void>()> hook;

 private:
  stdfs::path path_;
  mutable std::atomic<bool> fired_{false};
};

// The removal of a file the peer had begins, in a later changelist, while the removal of its
// directory looks at what the directory still holds: the file, gone or going by the time it is
// looked up, is not taken for one of this machine's own, and the directory goes too.
TEST_F(ApplyTest, DirectoryRemovalLooksAgainWhenARemovalBelowItBeginsMeanwhile) {
  const Id dir = Id::directory();
  const Id a = content("alpha");
  auto hooked = std::make_shared<ListingHookFs>(fs_, "d");
  auto e = std::make_shared<FsSync>(args(hooked, false, true), Changelist{}, rt_.executor());
  ASSERT_OK(apply(e, changes({{path_id("d"), Id(), dir}, {path_id("d/f"), Id(), a}})));
  const prot::ChangelistAndRange dir_gone = changes({{path_id("d"), dir, Id()}});
  const prot::ChangelistAndRange file_gone = changes({{path_id("d/f"), a, Id()}});
  // Set once the removal of "d" has been started whole: its entry may list "d" before its
  // changelist's offset turn is reserved, and the later changelist's turn must come after it.
  auto dir_started = std::make_shared<Flag>();
  hooked->hook = [weak = std::weak_ptr<FsSync>(e), file_gone, dir_started]() -> awaitable<void> {
    std::shared_ptr<FsSync> e = weak.lock();
    if (!e) co_return;
    co_await dir_started->wait();
    Status started = co_await write_list(e, file_gone, false);
    EXPECT_OK(started);
    for (;;) {
      async_util::WatchReceiver<uint64_t> changes = e->root->pending.changes();
      if (!e->root->pending.deletions_below("d")) break;
      (void)co_await changes.changed();
    }
  };
  log::CaptureForTest capture;
  ASSERT_OK(wait(write_list(e, dir_gone, false)));
  dir_started->set();
  eventually([&] { return saved_offset() == next_start_; }, "both removals applied");
  EXPECT_EQ(tree_of(root_), Tree{});
  EXPECT_EQ(count_lines(capture, "Not removing"), 0u);
}

// The peer removes "d" and "d/e" in one changelist, while "d/e/f.txt", which it holds, stays
// (its removal never comes). "d/e" gives up after its wait and is kept, and goes back to the
// peer, which hands it back before "d" looks at what it holds: "d" gives up with it at once,
// without a wait of its own for what "d/e" waited for already.
TEST_F(ApplyTest, DirectoryAboveOneKeptWhenItsRemovalGaveUpGivesUpWithIt) {
  const Id dir = Id::directory();
  const Id b = content("bravo");
  auto hooked = std::make_shared<ListingHookFs>(fs_, "d");
  auto e = std::make_shared<FsSync>(args(hooked, false, true), Changelist{}, rt_.executor());
  ASSERT_OK(apply(e, changes({{path_id("d"), Id(), dir},
                              {path_id("d/e"), Id(), dir},
                              {path_id("d/e/f.txt"), Id(), b}})));
  const prot::ChangelistAndRange removals = changes({{path_id("d"), dir, Id()}, {path_id("d/e"), dir, Id()}});
  const prot::ChangelistAndRange back = changes({{path_id("d/e"), Id(), dir}});
  hooked->hook = [weak = std::weak_ptr<FsSync>(e), client = client_, back]() -> awaitable<void> {
    std::shared_ptr<FsSync> e = weak.lock();
    if (!e) co_return;
    // The kept directory's check hands it on, and the source of truth hands it back.
    co_await check_path(e, "d/e", "Kept directory d/e");
    co_await client->wait_events(1);
    Status started = co_await write_list(e, back, false);
    EXPECT_OK(started);
    for (;;) {
      async_util::WatchReceiver<uint64_t> changes = e->root->pending.changes();
      if (!e->root->pending.directory_coming("d/e")) break;
      (void)co_await changes.changed();
    }
  };
  log::CaptureForTest capture;
  ASSERT_OK(wait(write_list(e, removals, false)));
  wait(clock_.wait_sleepers(1));
  clock_.advance(61s);
  eventually([&] { return saved_offset() == next_start_; }, "both removals given up");
  EXPECT_EQ(count_lines(capture, "Not removing d/e: it still holds entries that were not removed"), 1u);
  EXPECT_EQ(count_lines(capture, "Not removing d: it still holds entries that were not removed"), 1u);
  EXPECT_EQ(tree_of(root_), (Tree{{"d", "<dir>"}, {"d/e", "<dir>"}, {"d/e/f.txt", "bravo"}}));
}

// A directory removal whose entries' removals never come gives up after a while, keeping the
// directory; the offset then moves on.
TEST_F(ApplyTest, DirectoryWhoseEntriesAreNeverRemovedIsKeptInTheEnd) {
  const Id dir = Id::directory();
  const Id a = content("alpha");
  auto e = engine();
  ASSERT_OK(apply(e, changes({{path_id("d"), Id(), dir}, {path_id("d/f"), Id(), a}})));
  log::CaptureForTest capture;
  ASSERT_OK(wait(write_list(e, changes({{path_id("d"), dir, Id()}}), false)));
  wait(clock_.wait_sleepers(1));
  clock_.advance(10min);
  eventually([&] { return saved_offset() == next_start_; }, "the removal given up");
  EXPECT_EQ(tree_of(root_), (Tree{{"d", "<dir>"}, {"d/f", "alpha"}}));
  EXPECT_EQ(count_lines(capture, "Not removing d: it still holds entries that were not removed"), 1u);
}

// A directory removal whose entries' removals come only after more than its minute of waiting,
// while the peer's removals of other paths keep ending meanwhile (the source of truth handed the
// directory's removal on long before its entries'), waits for them and goes.
TEST_F(ApplyTest, DirectoryRemovalWaitsWhileThePeersRemovalsElsewhereKeepComing) {
  const Id dir = Id::directory();
  const Id a = content("alpha");
  auto e = engine();
  const std::vector<std::string> others = {"g0", "g1", "g2"};
  std::vector<Change> made{{path_id("d"), Id(), dir}, {path_id("d/f"), Id(), a}};
  for (const std::string& g : others) made.push_back({path_id(g), Id(), a});
  ASSERT_OK(apply(e, changes(made)));
  log::CaptureForTest capture;
  ASSERT_OK(wait(write_list(e, changes({{path_id("d"), dir, Id()}}), false)));
  wait(clock_.wait_sleepers(1));  // the removal waits
  for (const std::string& g : others) {
    clock_.advance(40s);
    const uint64_t ended = e->root->pending.removals_ended();
    ASSERT_OK(wait(write_list(e, changes({{path_id(g), a, Id()}}), false)));
    // Its entry ends after the file is gone: the next minute counts from that end.
    eventually([&] { return e->root->pending.removals_ended() > ended; },
               "the other file's removal to end");
  }
  ASSERT_OK(wait(write_list(e, changes({{path_id("d/f"), a, Id()}}), false)));
  eventually([&] { return saved_offset() == next_start_; }, "every removal applied");
  EXPECT_EQ(tree_of(root_), Tree{});
  EXPECT_EQ(count_lines(capture, "Not removing"), 0u);
}

// What a process killed in the middle of a move left in a directory does not keep it: the
// peer's removal of the directory removes it, and so does the removal here of one made for the
// peer's entry once that entry is gone. An entry kept there for the user does keep it.
TEST_F(ApplyTest, LeftoverOfAKilledMoveKeepsNoDirectory) {
  struct Row {
    const char* name;
    bool kept;       // the entry in the directory was kept for the user, not left over
    bool from_peer;  // the peer has the directory itself, else it was made for the peer's entry
  };
  const Row rows[] = {
      {"left over, the directory removed by the peer", false, true},
      {"left over, the directory made for the peer's entry", false, false},
      {"kept, the directory removed by the peer", true, true},
  };
  const Id dir = Id::directory();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    next_start_ = LogOffset{};
    const Id a = content("alpha");
    auto e = engine();
    if (row.from_peer) {
      ASSERT_OK(apply(e, changes({{path_id("d"), Id(), dir}, {path_id("d/f"), Id(), a}})));
    } else {
      ASSERT_OK(apply(e, changes({{path_id("d/f"), Id(), a}})));
    }
    const std::string beside =
        row.kept ? file::kept_sibling_name() : file_testutil::name_left_by_another_process();
    put_file(root_ / "d" / beside, "beside");
    log::CaptureForTest capture;
    if (row.from_peer) {
      ASSERT_OK(wait(write_list(e, changes({{path_id("d/f"), a, Id()}, {path_id("d"), dir, Id()}}),
                                false)));
    } else {
      ASSERT_OK(apply(e, changes({{path_id("d/f"), a, Id()}})));
    }
    if (row.kept) {
      wait(clock_.wait_sleepers(1));
      clock_.advance(10min);
    }
    eventually([&] { return saved_offset() == next_start_; }, "the removals applied");
    if (row.kept) {
      EXPECT_EQ(tree_of(root_), (Tree{{"d", "<dir>"}, {"d/" + beside, "beside"}}));
      EXPECT_EQ(
          count_lines(capture, "Not removing d: it still holds entries that were not removed"), 1u);
    } else {
      eventually([&] { return tree_of(root_).empty(); }, "the directory removed");
    }
  }
}

TEST_F(ApplyTest, EntryOfAnOldRunAndCheckOfANewRunNeverOverlap) {
  const Id b = content("bravo");
  store_->hold(b);
  auto old_run = engine();
  ASSERT_OK(wait(write_list(old_run, changes({{path_id("f.txt"), Id(), b}}), false)));
  wait(store_->wait_held_load());
  // The next run shares the root's locks: its check of the path waits for the old entry.
  auto new_run = engine();
  wait(expect_blocked(check_path(new_run, "f.txt", "test")));
  store_->release();
  eventually([&] { return saved_offset() == next_start_; }, "old entry applied");
  wait(check_path(new_run, "f.txt", "test"));
  EXPECT_EQ(indexed(new_run, "f.txt").content_id, b);
}

// ---- A kill at any moment ------------------------------------------------------------------

constexpr const char* kRestartDirVar = "DOVRANEL_RESTART_DIR";

class RestartTest : public ApplyTest {
 protected:
  // Moves the root and its state below `base`, where both processes find them.
  void use_base(const stdfs::path& base) {
    root_ = base / "root";
    stdfs::create_directories(root_);
    fs_ = stack(root_);
    (void)wait(persist_->stop());
    persist_.reset();
    auto c = std::make_shared<Config>();
    c->data_dir = base / "data";
    state_config_ = c;
    auto f = [this]() -> awaitable<persist::PersistHandle> {
      return persist::start_persist(state_config_, root_);
    };
    persist_.emplace(run(f));
    next_start_ = persist_->snapshot().offset;
  }
  const std::vector<std::pair<std::string, std::string>> files_ = {
      {"f1.txt", "one"}, {"f2.txt", "two, held back"}, {"f3.txt", "three"},
      {"g/g1.txt", "four"}, {"g/g2.txt", "five"}};
};

// The child's half of the next test: applies two changelists while the content of f2.txt never
// arrives, says so once everything else is applied, and waits to be killed.
TEST_F(RestartTest, ChildAppliesWhileOneBlobIsHeldBack) {
  const char* base = std::getenv(kRestartDirVar);
  if (!base) GTEST_SKIP() << "runs only as the child of KilledWhileApplyingLosesNothing";
  use_base(base);
  std::vector<Id> ids;
  for (const auto& f : files_) ids.push_back(content(f.second));
  store_->hold(ids[1]);
  auto e = engine();
  ASSERT_OK(wait(write_list(e, changes({{path_id("f1.txt"), Id(), ids[0]},
                                        {path_id("f2.txt"), Id(), ids[1]},
                                        {path_id("f3.txt"), Id(), ids[2]}}), false)));
  ASSERT_OK(wait(write_list(e, changes({{path_id("g/g1.txt"), Id(), ids[3]},
                                        {path_id("g/g2.txt"), Id(), ids[4]}}), false)));
  wait(store_->wait_held_load());
  eventually([&] {
    return file_text(root_ / "f1.txt") == "one" && file_text(root_ / "f3.txt") == "three" &&
           file_text(root_ / "g/g1.txt") == "four" && file_text(root_ / "g/g2.txt") == "five";
  }, "the other entries applied");
  ASSERT_OK(wait(persist_->flush()));
  put_file(stdfs::path(base) / "ready", "");
  // Held here until the parent kills this process.
  std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST_F(RestartTest, KilledWhileApplyingLosesNothing) {
  const stdfs::path base = tmp_.path() / "restart";
  stdfs::create_directories(base);
  std::string var = std::string(kRestartDirVar) + "=" + base.string();
  std::string filter = "--gtest_filter=RestartTest.ChildAppliesWhileOneBlobIsHeldBack";
  // The child's own temporary directories go below this test's, which outlives the killed child.
  const stdfs::path child_tmp = tmp_.path() / "child-tmp";
  stdfs::create_directories(child_tmp);
  std::string tmpdir = "TMPDIR=" + child_tmp.string();
  // Everything the child needs is made before the fork: after it, only exec.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("TMPDIR=")) continue;
    env.push_back(*e);
  }
  env.push_back(var.data());
  env.push_back(tmpdir.data());
  env.push_back(nullptr);
  std::string self = stdfs::read_symlink("/proc/self/exe").string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execle(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr), env.data());
    ::_exit(127);
  }
  bool ready = false, ended = false;
  testutil::wait_until(
      [&] {
        ready = stdfs::exists(base / "ready");
        int status = 0;
        if (!ready) ended = ::waitpid(child, &status, WNOHANG) == child;  // ended early: failed
        return ready || ended;
      },
      "the child to apply its entries", 120s);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(ready) << "the child never applied its entries";

  // The saved offset stayed before the changelist whose entry was not applied.
  Result<std::optional<persist::PersistState>> saved = persist::load_state_blocking(
      persist::construct_syncstate_path(base / "data", base / "root"));
  ASSERT_OK(saved);
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ((*saved)->offset, LogOffset{});
  EXPECT_FALSE(stdfs::exists(base / "root" / "f2.txt"));

  // A restart from the saved state is given everything after it again, now with every blob.
  use_base(base);
  std::vector<Change> all;
  for (const auto& f : files_) all.push_back({path_id(f.first), Id(), content(f.second)});
  auto e = engine();
  ASSERT_OK(apply(e, changes(all)));
  Tree want = {{"g", "<dir>"}};
  for (const auto& f : files_) want[f.first] = f.second;
  EXPECT_EQ(tree_of(base / "root"), want);
  EXPECT_EQ(saved_offset(), next_start_);
}

// ---- Runs -----------------------------------------------------------------------------------

class RunTest : public ApplyTest {
 protected:
  RunTest() {
    auto [tx, rx] = async_util::unbounded_channel<prot::ChangelistAndRange>();
    sender_.emplace(std::move(tx));
    receiver_ = std::make_shared<async_util::Mutex<async_util::Receiver<prot::ChangelistAndRange>>>(
        std::move(rx));
  }
  async_util::JoinHandle<void> start(FsSyncArgs a) {
    a.changelists = receiver_;
    auto body = [a = std::move(a), stop = stop_]() mutable -> awaitable<void> {
      co_await start_fs_sync(std::move(a), stop);
    };
    return async_util::spawn(rt_.executor(), std::move(body));
  }
  void finish(async_util::JoinHandle<void>& h) {
    stop_->request();
    Status r = wait(h.join());
    EXPECT_TRUE(r.ok()) << r.error().text();
  }
  // Waits until the engine sleeps out its pause after a failed run, then ends the pause.
  void end_pause() {
    wait(clock_.wait_sleepers(1));
    clock_.advance(1s);
  }

  // The run's first changelist writes `names`; its first entry faults once, so the run fails
  // with `failure` and the next run writes them all.
  void fails_then_applies(const std::vector<std::string>& names, const std::string& failure) {
    const Id b = content("bravo");
    auto faulty = std::make_shared<FaultOnceFs>(fs_, names.at(0));
    log::CaptureForTest capture;
    std::vector<Change> list;
    for (const std::string& n : names) list.push_back(Change{path_id(n), Id(), b});
    ASSERT_OK(sender_->try_send(changes(list)));
    const LogOffset end = next_start_;
    async_util::JoinHandle<void> h = start(args(faulty, false, true));
    end_pause();
    for (const std::string& n : names) {
      SCOPED_TRACE(n);
      eventually([&] { return file_text(root_ / n) == "bravo"; }, "written by the second run");
    }
    eventually([&] { return saved_offset() == end; }, "offset saved");
    finish(h);
    EXPECT_EQ(count_lines(capture, failure), 1u);
  }

  std::optional<async_util::Sender<prot::ChangelistAndRange>> sender_;
  ChangelistReceiver receiver_;
  std::shared_ptr<EngineStop> stop_ = std::make_shared<EngineStop>();
};

// The run's failure names the changelist: "Writing change" for one entry, "Writing <n> changes"
// for more.
TEST_F(RunTest, FirstChangelistWhoseApplicationFailsIsAppliedByTheNextRun) {
  fails_then_applies({"f.txt"}, "Could not start FsSync: Writing change: injected fault");
}

TEST_F(RunTest, FirstChangelistOfTwoEntriesFailsUnderItsCount) {
  fails_then_applies({"f.txt", "g.txt"},
                     "Could not start FsSync: Writing 2 changes: injected fault");
}

// The first changelist of a run removes a directory whose file the peer still held when that
// changelist was made; the file's removal comes in the next changelist, which is applied while
// the first one still waits for it, and the directory goes.
TEST_F(RunTest, DirectoryRemovalOfTheFirstChangelistGetsTheRemovalsBelowItFromTheNextOne) {
  const Id b = content("bravo"), zero;
  put_file(root_ / "d" / "f.txt", "bravo");
  ASSERT_OK(sender_->try_send(changes({{path_id("d"), Id::directory(), zero},
                                       {path_id("d/f.txt"), zero, b}}, 2)));
  ASSERT_OK(sender_->try_send(changes({{path_id("d/f.txt"), b, zero}})));
  const LogOffset end = next_start_;
  async_util::JoinHandle<void> h = start(args(fs_, false, true));
  eventually([&] { return !stdfs::exists(root_ / "d"); }, "d removed");
  eventually([&] { return saved_offset() == end; }, "offset saved");
  finish(h);
  EXPECT_EQ(tree_of(root_), Tree{});
}

// The first changelist of a run removes directories, one inside the other, and a file the peer
// still holds lies in the inner one (its removal comes later, or never). While those removals
// wait for what later changelists bring, the run watches the root: a file made here while the
// daemon was down goes out. The offset passes the first changelist only once the removals have
// given up; the directories stay, and the levels above give up with the inner one, without a
// wait of their own.
TEST_F(RunTest, FirstChangelistWaitingForLaterRemovalsDoesNotHoldBackTheWatch) {
  const Id b = content("bravo"), dir = Id::directory(), zero;
  put_file(root_ / "d" / "e" / "f.txt", "bravo");
  put_file(root_ / "mine.txt", "mine");
  ASSERT_OK(sender_->try_send(changes({{path_id("d"), dir, zero},
                                       {path_id("d/e"), dir, zero},
                                       {path_id("d/e/f.txt"), zero, b}}, 3)));
  const LogOffset end = next_start_;
  log::CaptureForTest capture;
  async_util::JoinHandle<void> h = start(args(stack(root_, notify::watch), true, true));
  wait(clock_.wait_sleepers(1));
  const Id mine = path_id("mine.txt");
  eventually([&] {
    for (const Write& w : client_->events()) {
      if (w.path == mine) return true;
    }
    return false;
  }, "mine.txt handed on while the removals wait");
  EXPECT_NE(saved_offset(), end);
  clock_.advance(61s);
  eventually([&] { return saved_offset() == end; }, "offset saved once the removals gave up");
  finish(h);
  EXPECT_EQ(count_lines(capture, "Not removing d/e: it still holds entries that were not removed"), 1u);
  EXPECT_EQ(count_lines(capture, "Not removing d: it still holds entries that were not removed"), 1u);
  EXPECT_EQ(tree_of(root_),
            (Tree{{"d", "<dir>"}, {"d/e", "<dir>"}, {"d/e/f.txt", "bravo"}, {"mine.txt", "mine"}}));
}

// The local events sent before a run leave the journal after its first changelist; one that
// the first changelist itself sent (the conflict copy it made) stays journaled until it is
// acknowledged, and its acknowledgement finds it.
TEST_F(RunTest, EventSentDuringTheFirstChangelistStaysJournaledUntilAcknowledged) {
  const Id a = content("alpha"), b = content("bravo");
  put_file(root_ / "f.txt", "mine");
  const persist::JournalKey before_run = persist::journal_key(path_id("old.txt"), a);
  ASSERT_OK(wait(persist_->update_saved(persist::journal_write(before_run))));
  client_->hold();
  store_->hold(b);  // the first changelist stays under way until the copy's event went out
  ASSERT_OK(sender_->try_send(changes({{path_id("f.txt"), Id(), a}, {path_id("g.txt"), Id(), b}}, 2)));
  log::CaptureForTest capture;
  async_util::JoinHandle<void> h = start(args(fs_, false, true));
  wait(client_->wait_events(1));
  const Write copy = client_->events()[0];
  // As the client journals an event it delivers.
  const persist::JournalKey sent = persist::journal_key(copy.path, copy.after);
  ASSERT_OK(wait(persist_->update_saved(persist::journal_write(sent))));
  store_->release();
  eventually([&] {
    EXPECT_TRUE(wait(persist_->flush()).ok());
    return persist_->snapshot().journal.count(before_run) == 0;
  }, "the earlier event forgotten after the first changelist");
  EXPECT_EQ(persist_->snapshot().journal.count(sent), 1u);
  ASSERT_OK(wait(persist_->update_saved(persist::journal_ack(sent))));
  EXPECT_EQ(count_lines(capture, "Couldn't find path in journal"), 0u);
  EXPECT_TRUE(persist_->snapshot().journal.empty());
  client_->ack();
  finish(h);
  EXPECT_EQ(file_text(root_ / "f.txt"), "alpha");
}

// A run sends a removal again that was sent before it without its acknowledgement: the journal
// of unacknowledged events counts it until its acknowledgement, past the first changelist, which
// forgets what was counted before the run.
TEST_F(RunTest, RemovalSentAgainStaysJournaledUntilAcknowledged) {
  const Id zero, x = content("removed here");
  const Id pid = path_id("f.txt");
  const persist::JournalKey key = persist::journal_key(pid, zero);
  ASSERT_OK(wait(persist_->update_saved(persist::journal_write(key))));
  record_unacknowledged_removal(*persist_, pid, "f.txt", x, x, Uuid::new_v4());
  client_->journal_into(*persist_);
  client_->hold();
  ASSERT_OK(sender_->try_send(changes({{pid, x, x}}, 2)));
  log::CaptureForTest capture;
  async_util::JoinHandle<void> h = start(args(fs_, true, true));
  wait(client_->wait_events(1));
  eventually([&] { return file_text(root_ / "f.txt") == "removed here"; },
             "the path at the journal's state");
  // Counted twice (before the run, and again) until the first changelist has settled.
  eventually([&] {
    EXPECT_TRUE(wait(persist_->flush()).ok());
    const persist::PersistState state = persist_->snapshot();
    auto it = state.journal.find(key);
    return it != state.journal.end() && it->second == 1;
  }, "the removal journaled once after the first changelist");
  ASSERT_OK(wait(persist_->update_saved(persist::journal_ack(key))));
  EXPECT_EQ(count_lines(capture, "Couldn't find path in journal"), 0u);
  EXPECT_TRUE(persist_->snapshot().journal.empty());
  EXPECT_EQ(client_->events().size(), 1u);
  client_->ack();
  finish(h);
}

TEST_F(RunTest, ManyRebuildsLeaveNothingOfTheOldRunsBehind) {
  // Without a watcher every run of a pushing root fails in its intake and is built again.
  std::mutex mu;
  std::vector<std::weak_ptr<FsSync>> runs;
  std::vector<async_util::TaskGroup> groups;
  FsSyncArgs a = args(fs_, true, true);
  a.on_run = [&](const std::shared_ptr<FsSync>& e) {
    std::lock_guard g(mu);
    runs.push_back(e);
    groups.push_back(e->tasks);
  };
  put_file(root_ / "local.txt", "here");
  log::CaptureForTest capture;
  ASSERT_OK(sender_->try_send(changes({{path_id("f.txt"), Id(), content("bravo")}})));
  async_util::JoinHandle<void> h = start(std::move(a));
  for (int i = 0; i < 8; ++i) end_pause();
  finish(h);
  EXPECT_EQ(file_text(root_ / "f.txt"), "bravo");
  EXPECT_GE(count_lines(capture, "Could not start FsSync: watching is not available"), 8u);
  std::lock_guard g(mu);
  EXPECT_GE(runs.size(), 8u);
  // Every worker, loop, walk, check and entry task of every run held its record; none is left
  // (a check already started finishes on its own, so it may still be ending).
  eventually([&] { return std::all_of(runs.begin(), runs.end(), [](const auto& w) { return w.expired(); }); },
             "every run's record released");
  for (const auto& group : groups) EXPECT_EQ(group.running(), 0u);
}

// A tree made here, whose events came back, is removed elsewhere while the daemon is down: the
// restarted run's first changelist merges each path's making and removal into an entry that
// ends where it begins. The tree goes here too, without a conflict copy, and the run's checks
// send nothing back.
TEST_F(RunTest, OwnTreeRemovedElsewhereWhileDownGoesWithoutCopies) {
  const Id zero;
  const std::vector<std::string> paths = {"d", "d/e", "d/f1.txt", "d/e/f2.txt"};
  put_file(root_ / "d" / "f1.txt", "one");
  put_file(root_ / "d" / "e" / "f2.txt", "two");
  {
    auto before_down = engine();
    for (const std::string& p : paths) wait(check_path(before_down, p, "test"));
    wait(client_->wait_events(paths.size()));
    prot::ChangelistAndRange back = changes({}, paths.size());
    for (const Write& w : client_->events()) {
      back.changelist.entries[w.path] = ChangelistEntry{w.before, w.after};
    }
    ASSERT_OK(apply(before_down, back));
  }
  const size_t sent = client_->events().size();
  std::vector<Change> removed;
  for (const std::string& p : paths) removed.push_back({path_id(p), zero, zero});
  ASSERT_OK(sender_->try_send(changes(removed, 2 * paths.size())));
  const LogOffset end = next_start_;
  FsSyncArgs a = args(stack(root_, notify::watch), true, true);
  std::mutex mu;
  std::shared_ptr<FsSync> run;
  a.on_run = [&](const std::shared_ptr<FsSync>& e) {
    std::lock_guard g(mu);
    run = e;
  };
  async_util::JoinHandle<void> h = start(std::move(a));
  eventually([&] { return saved_offset() == end; }, "the first changelist applied");
  EXPECT_EQ(tree_of(root_), Tree{});
  // The run's walk, whenever it reads each path.
  std::shared_ptr<FsSync> e;
  {
    std::lock_guard g(mu);
    e = std::exchange(run, nullptr);
  }
  for (const std::string& p : paths) wait(check_path(e, p, "walk"));
  e.reset();
  finish(h);
  EXPECT_EQ(tree_of(root_), Tree{});
  for (size_t n = sent; n < client_->events().size(); ++n) {
    const Write w = client_->events()[n];
    ADD_FAILURE() << "an event went out: " << w.before << " -> " << w.after;
  }
}

TEST_F(RunTest, ClosedChannelFailsEachRunWithNoChangelist) {
  sender_.reset();
  log::CaptureForTest capture;
  async_util::JoinHandle<void> h = start(args(fs_, false, true));
  end_pause();
  end_pause();
  finish(h);
  EXPECT_GE(count_lines(capture, "Could not start FsSync: no changelist"), 2u);
}

// A tree whose watchers are fed by the test: each `watch` makes a new one, which the test can
// stop (as a watcher whose poll or read fails stops).
class ScriptedWatchFs final : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  awaitable<Result<async_util::Receiver<fs::WatchEvent>>> watch() const override {
    auto [tx, rx] = async_util::unbounded_channel<fs::WatchEvent>();
    {
      std::lock_guard g(mu_);
      watchers_.push_back(std::move(tx));
    }
    co_return std::move(rx);
  }
  size_t watches() const {
    std::lock_guard g(mu_);
    return watchers_.size();
  }
  void stop(size_t n) {
    std::lock_guard g(mu_);
    watchers_[n].reset();
  }
  void report(size_t n, const stdfs::path& p) {
    std::lock_guard g(mu_);
    (void)watchers_[n]->try_send(fs::WatchEvent{p, "Event for " + p.string()});
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::optional<async_util::Sender<fs::WatchEvent>>> watchers_;
};

// A watcher that stops ends the run; the next run, after the pause, watches again, and a local
// change it reports goes out.
TEST_F(RunTest, StoppedWatcherEndsTheRunAndTheNextRunWatchesAgain) {
  auto scripted = std::make_shared<ScriptedWatchFs>(fs_);
  ASSERT_OK(sender_->try_send(changes({{path_id("f.txt"), Id(), content("bravo")}})));
  log::CaptureForTest capture;
  async_util::JoinHandle<void> h = start(args(scripted, true, true));
  eventually([&] { return scripted->watches() == 1; }, "the first run watches");
  scripted->stop(0);
  end_pause();
  eventually([&] { return scripted->watches() == 2; }, "the next run watches");
  put_file(root_ / "later.txt", "later");
  scripted->report(1, "later.txt");
  const Id later = path_id("later.txt");
  eventually([&] {
    for (const Write& w : client_->events()) {
      if (w.path == later) return true;
    }
    return false;
  }, "later.txt handed on");
  finish(h);
  EXPECT_EQ(count_lines(capture, "Could not start FsSync: the watcher stopped"), 1u);
  EXPECT_EQ(file_text(root_ / "f.txt"), "bravo");
}

// A tree in which nothing can be moved into the directory "stuck" (as if it were immutable)
// until released.
class StuckDirFs final : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  awaitable<Status> rename_or_delete_batched(Path from, Path path,
                                             fs::DirSyncs& syncs) const override {
    if (stuck(path)) co_return Error::from_errno(EPERM);
    co_return co_await inner_->rename_or_delete_batched(std::move(from), std::move(path), syncs);
  }
  awaitable<Status> rename_or_delete(Path from, Path path) const override {
    if (stuck(path)) co_return Error::from_errno(EPERM);
    co_return co_await inner_->rename_or_delete(std::move(from), std::move(path));
  }
  void release() { held_ = false; }
  int refused() const { return refused_.load(); }

 private:
  bool stuck(const Path& path) const {
    if (!held_.load() || *path.begin() != "stuck") return false;
    ++refused_;
    return true;
  }
  mutable std::atomic<bool> held_{true};
  mutable std::atomic<int> refused_{0};
};

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(stdfs::directory_iterator("/proc/self/fd"),
                                           stdfs::directory_iterator()));
}

// One entry keeps failing (its directory refuses every write) while more changelists of one
// file each follow it than may wait behind it, with few descriptors to spare: the changelists
// after it hold no descriptor while their offset updates wait behind its own, at most
// `kListsAhead` and `kTurnsAhead` are taken on meanwhile, and a write that finds no descriptor
// free is tried again. Once the directory takes writes again, everything is applied and the
// offset passes it all.
TEST_F(RunTest, StuckEntryHoldsNoDescriptorsAndEverythingFollowsOnceItIsFreed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [this] {
    constexpr size_t kFiles = kListsAhead + kTurnsAhead + 200;
    constexpr size_t kTaken = kListsAhead + kTurnsAhead - 1;
    const Id x = content("x");
    ASSERT_OK(sender_->try_send(changes({{path_id("stuck/a.txt"), Id(), x}})));
    for (size_t i = 0; i < kFiles; ++i) {
      ASSERT_OK(sender_->try_send(changes({{path_id("many/f" + std::to_string(i)), Id(), x}})));
    }
    const LogOffset end = next_start_;
    auto stuck = std::make_shared<StuckDirFs>(fs_);
    FsSyncArgs a = args(stuck, false, true);
    a.kvfs = kvfs::KvfsArgs{stuck, config_, ops_, &clock_}.create();
    rlimit low{open_descriptors() + 600, 0};
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    low.rlim_max = was.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto written = [this] {
      std::error_code ec;
      auto it = stdfs::directory_iterator(root_ / "many", ec);
      return ec ? size_t{0} : static_cast<size_t>(std::distance(it, stdfs::directory_iterator()));
    };
    async_util::JoinHandle<void> h = start(std::move(a));
    // The changelists taken on behind the stuck one are written, and no more are taken while
    // it keeps failing.
    // Time passes for the retries of writes that found no descriptor free.
    eventually([&] {
      clock_.advance(300s);
      return written() == kTaken && stuck->refused() >= 1;
    }, "the changelists behind the stuck one written");
    const int refused = stuck->refused();
    eventually([&] {
      clock_.advance(300s);
      return stuck->refused() >= refused + 3;
    }, "the stuck entry tried again");
    EXPECT_EQ(written(), kTaken);
    EXPECT_LT(open_descriptors(), low.rlim_cur);
    stuck->release();
    eventually([&] {
      clock_.advance(300s);
      return saved_offset() == end;
    }, "everything applied and the offset saved");
    EXPECT_EQ(written(), kFiles);
    EXPECT_EQ(file_text(root_ / "stuck" / "a.txt"), "x");
    finish(h);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// A tree whose first move into place is held in a blocking job that cannot be cut short, until
// released.
class HeldMoveFs final : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  awaitable<Status> rename_or_delete_batched(Path from, Path path,
                                             fs::DirSyncs& syncs) const override {
    if (!held_.exchange(true)) {
      auto job = [this] {
        entered_ = true;
        released_.wait(false);
        left_ = true;
      };
      co_await async_util::spawn_blocking(job);
    }
    co_return co_await inner_->rename_or_delete_batched(std::move(from), std::move(path), syncs);
  }
  bool entered() const { return entered_; }
  bool left() const { return left_; }
  void release() {
    released_ = true;
    released_.notify_all();
  }

 private:
  mutable std::atomic<bool> held_{false}, entered_{false}, released_{false}, left_{false};
};

// The stop of a root waits for the root's background work: while an entry task of the root
// stands in a move into place that cannot be cut short, the engine's stop does not complete;
// once the move has ended it completes, and no task of any of the root's runs is left.
TEST_F(RunTest, StopWaitsForTheBackgroundTasksOfTheRoot) {
  auto held = std::make_shared<HeldMoveFs>(fs_);
  std::mutex mu;
  std::vector<async_util::TaskGroup> groups;
  FsSyncArgs a = args(held, false, true);
  a.on_run = [&](const std::shared_ptr<FsSync>& e) {
    std::lock_guard g(mu);
    groups.push_back(e->tasks);
  };
  ASSERT_OK(sender_->try_send(changes({{path_id("f.txt"), Id(), content("bravo")}})));
  async_util::JoinHandle<void> h = start(std::move(a));
  // Whatever fails below, the move is let go and the engine stopped and awaited.
  auto end = [&] {
    held->release();
    stop_->request();
    (void)wait(h.join());
  };
  struct Ending {
    std::function<void()> f;
    ~Ending() { f(); }
  } ending{end};
  eventually([&] { return held->entered(); }, "the move into place is held");
  stop_->request();
  run([&]() -> awaitable<void> { co_await expect_blocked(h.join()); });
  EXPECT_FALSE(h.is_finished());
  {
    std::lock_guard g(mu);
    ASSERT_FALSE(groups.empty());
    EXPECT_GE(groups.back().running(), 1u);
  }
  held->release();
  Status stopped = wait(h.join());
  EXPECT_OK(stopped);
  EXPECT_TRUE(held->left());
  std::lock_guard g(mu);
  for (const auto& group : groups) EXPECT_EQ(group.running(), 0u);
  // An entry is applied whole or not at all.
  const Tree tree = tree_of(root_);
  if (tree.count("f.txt") != 0) {
    EXPECT_EQ(tree.at("f.txt"), "bravo");
  }
}

// The peer's own entry for a directory is applied while a write below it, which found it
// missing, is held before its move into place: the directory is the peer's, so the removal of
// the file below it later leaves it, and takes only the directory made for the file.
TEST_F(ApplyTest, DirectoryThePeerMakesDuringAWriteBelowItIsNotTakenForAMadeParent) {
  const Id dir = Id::directory();
  const Id x = content("xray");
  auto held = std::make_shared<HeldMoveFs>(fs_);
  auto e = std::make_shared<FsSync>(args(held, false, true), Changelist{}, rt_.executor());
  struct Release {
    std::shared_ptr<HeldMoveFs> fs;
    ~Release() { fs->release(); }
  } release{held};
  ASSERT_OK(wait(write_list(e, changes({{path_id("d/e/f"), Id(), x}}), false)));
  eventually([&] { return held->entered(); }, "the file's move into place is held");
  ASSERT_OK(wait(write_list(e, changes({{path_id("d"), Id(), dir}}), false)));
  eventually([&] { return stdfs::is_directory(root_ / "d"); }, "the peer's directory made");
  held->release();
  eventually([&] { return saved_offset() == next_start_; }, "both entries applied");
  ASSERT_EQ(file_text(root_ / "d/e/f"), "xray");
  ASSERT_OK(apply(e, changes({{path_id("d/e/f"), x, Id()}})));
  eventually([&] { return !stdfs::exists(root_ / "d/e"); }, "the directory made for the file gone");
  for (const char* p : {"d", "d/e"}) wait(check_path(e, p, "Event for removed"));
  EXPECT_EQ(tree_of(root_), (Tree{{"d", "<dir>"}}));
  EXPECT_TRUE(client_->events().empty());
}

// A directory removed, then an edit of a file in it, then the file's removal, each in a
// changelist of its own: the edit must not wait for the directory's removal, which waits for the
// file's removal, which waits for the edit. All three apply.
TEST_F(ApplyTest, EditBelowARemovedDirectoryWithItsOwnRemovalBehindItDoesNotWaitForTheDirectory) {
  const Id dir = Id::directory();
  const Id a = content("alpha"), b = content("bravo");
  auto e = engine();
  ASSERT_OK(apply(e, changes({{path_id("p"), Id(), dir}, {path_id("p/f"), Id(), a}})));
  ASSERT_OK(wait(write_list(e, changes({{path_id("p"), dir, Id()}}), false)));
  ASSERT_OK(wait(write_list(e, changes({{path_id("p/f"), a, b}}), false)));
  ASSERT_OK(wait(write_list(e, changes({{path_id("p/f"), b, Id()}}), false)));
  eventually([&] { return saved_offset() == next_start_; }, "every entry applied");
  EXPECT_EQ(tree_of(root_), Tree{});
}

// A tree that runs a hook before or after the first call of one operation on one path
// ("create_dir", "create_dir_all" or "remove_dir", each in its batched form).
class HookedDirsFs final : public ForwardingFs {
 public:
  using Hook = std::function<awaitable<void>()>;
  using ForwardingFs::ForwardingFs;
  void before(const std::string& op, const stdfs::path& path, Hook hook) {
    hooks_[{op, path}].first = std::move(hook);
  }
  void after(const std::string& op, const stdfs::path& path, Hook hook) {
    hooks_[{op, path}].second = std::move(hook);
  }
  awaitable<Status> create_dir_batched(Path path, fs::DirSyncs& syncs) const override {
    const std::pair<Hook, Hook> h = take("create_dir", path);
    if (h.first) co_await h.first();
    Status s = co_await inner_->create_dir_batched(path, syncs);
    if (h.second) co_await h.second();
    co_return s;
  }
  awaitable<Status> create_dir_all_batched(Path path, fs::DirSyncs& syncs) const override {
    const std::pair<Hook, Hook> h = take("create_dir_all", path);
    if (h.first) co_await h.first();
    Status s = co_await inner_->create_dir_all_batched(path, syncs);
    if (h.second) co_await h.second();
    co_return s;
  }
  awaitable<Status> remove_dir_batched(Path path, fs::DirSyncs& syncs) const override {
    const std::pair<Hook, Hook> h = take("remove_dir", path);
    if (h.first) co_await h.first();
    Status s = co_await inner_->remove_dir_batched(path, syncs);
    if (h.second) co_await h.second();
    co_return s;
  }

 private:
  std::pair<Hook, Hook> take(const std::string& op, const Path& path) const {
    std::lock_guard g(mu_);
    auto it = hooks_.find({op, path});
    if (it == hooks_.end()) return {};
    std::pair<Hook, Hook> h = std::move(it->second);
    hooks_.erase(it);
    return h;
  }
  mutable std::mutex mu_;
  mutable std::map<std::pair<std::string, stdfs::path>, std::pair<Hook, Hook>> hooks_;
};

// The peer removes "p/d" and then (its events reordered on the way) creates "p/d/c" and removes
// it again. The creation looks at "p/d" before the removal takes it away, and writes after it:
// the directory it makes again is the peer's, so nothing is sent back for it and it goes with
// the removal of "p/d/c". Also when the removal's entry runs on between the creation's two
// attempts to put "p/d/c" in place: no write fails and backs off ("retrying").
TEST_F(ApplyTest, DirectoryRemovedAfterAWriteBelowItLookedIsMadeAgainOnlyForThePeer) {
  const Id dir = Id::directory();
  struct Row {
    const char* name;
    // The removal's entry has ended before the creation's first attempt (else it has only
    // removed the directory, and ends once the creation has made it again).
    bool removal_ended_first;
  };
  const std::vector<Row> rows = {{"removal ended before the write", true},
                                 {"removal ends while the write makes the directory again", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    auto hooked = std::make_shared<HookedDirsFs>(fs_);
    auto e = std::make_shared<FsSync>(args(hooked, false, true), Changelist{}, rt_.executor());
    ASSERT_OK(apply(e, changes({{path_id("p"), Id(), dir}, {path_id("p/d"), Id(), dir}})));
    auto looked = std::make_shared<Flag>(), removed = std::make_shared<Flag>();
    std::shared_ptr<RootState> root = root_state_;
    auto removal_ended = [root]() -> awaitable<void> {
      for (;;) {
        async_util::WatchReceiver<uint64_t> changes = root->pending.changes();
        if (!root->pending.deletions_below("p")) co_return;
        (void)co_await changes.changed();
      }
    };
    // The removal waits until the creation has looked and stands at its first attempt.
    hooked->before("remove_dir", "p/d", [looked]() { return looked->wait(); });
    hooked->after("remove_dir", "p/d", [removed]() -> awaitable<void> {
      removed->set();
      co_return;
    });
    hooked->before("create_dir", "p/d/c", [=]() -> awaitable<void> {
      looked->set();
      if (row.removal_ended_first) {
        co_await removal_ended();
      } else {
        co_await removed->wait();
      }
    });
    // Without the removal's entry at its end, a write that makes "p/d" again lets it run on.
    if (!row.removal_ended_first) hooked->after("create_dir_all", "p/d", removal_ended);
    log::CaptureForTest capture;
    ASSERT_OK(wait(write_list(e, changes({{path_id("p/d"), dir, Id()}}), false)));
    ASSERT_OK(wait(write_list(e, changes({{path_id("p/d/c"), Id(), dir}}), false)));
    eventually([&] { return saved_offset() == next_start_ || count_lines(capture, "retrying") > 0; },
               "the removal and the creation applied");
    EXPECT_EQ(count_lines(capture, "retrying"), 0u);
    // A write that backs off waits for the engine's clock.
    for (int i = 0; i < 100 && saved_offset() != next_start_; ++i) clock_.advance(10min);
    ASSERT_EQ(saved_offset(), next_start_);
    ASSERT_EQ(tree_of(root_), (Tree{{"p", "<dir>"}, {"p/d", "<dir>"}, {"p/d/c", "<dir>"}}));
    for (const char* p : {"p/d", "p/d/c"}) wait(check_path(e, p, "Event for made"));
    ASSERT_OK(apply(e, changes({{path_id("p/d/c"), dir, Id()}})));
    eventually([&] { return !stdfs::exists(root_ / "p/d"); }, "the directory made again gone");
    for (const char* p : {"p/d", "p/d/c"}) wait(check_path(e, p, "Event for removed"));
    EXPECT_EQ(tree_of(root_), (Tree{{"p", "<dir>"}}));
    EXPECT_TRUE(client_->events().empty());
  }
}

// Removals of directories and creations below them, each in a changelist of its own, all under
// way at once, in orders the peer's events can reach the journal in. None waits for another in a
// circle: each order ends with every entry applied and the directories gone, with nothing sent
// back and no write backing off.
TEST_F(ApplyTest, DirectoryRemovalsAndCreationsBelowThemInAnyOrderAllApply) {
  const Id dir = Id::directory();
  const Id x = content("xray");
  struct Row {
    const char* name;
    std::vector<Change> lists;  // one changelist each, in journal order
  };
  const Id p_d = path_id("p/d"), p_d_c = path_id("p/d/c"), p_d_e = path_id("p/d/e"),
           p_d_e_x = path_id("p/d/e/x");
  const std::vector<Row> rows = {
      {"a creation below after the directory's removal",
       {{p_d, dir, Id()}, {p_d_c, Id(), dir}, {p_d_c, dir, Id()}}},
      {"the directory's removal after a creation below and its removal",
       {{p_d_c, Id(), dir}, {p_d_c, dir, Id()}, {p_d, dir, Id()}}},
      {"a file made below a removed directory, then its directory and it removed",
       {{p_d, dir, Id()}, {p_d_e_x, Id(), x}, {p_d_e, dir, Id()}, {p_d_e_x, x, Id()}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_root();
    auto e = engine();
    ASSERT_OK(apply(e, changes({{path_id("p"), Id(), dir}, {p_d, Id(), dir}})));
    log::CaptureForTest capture;
    for (const Change& c : row.lists) ASSERT_OK(wait(write_list(e, changes({c}), false)));
    eventually([&] { return saved_offset() == next_start_; }, "every entry applied");
    eventually([&] { return tree_of(root_) == Tree{{"p", "<dir>"}}; }, "only p left");
    for (const char* p : {"p/d", "p/d/c", "p/d/e", "p/d/e/x"}) wait(check_path(e, p, "Event for"));
    EXPECT_EQ(tree_of(root_), (Tree{{"p", "<dir>"}}));
    EXPECT_TRUE(client_->events().empty());
    EXPECT_EQ(count_lines(capture, "retrying"), 0u);
    EXPECT_EQ(count_lines(capture, "Not removing"), 0u);
  }
}

// ---- Two roots through one source of truth -------------------------------------------------

// An in-process source of truth: a journal of events that hands each accepted event on to every
// root as a changelist of one entry, continuing that root's own offset, and notes every
// event that sends back content its root had been given by the other one.
class Hub {
 public:
  size_t join(async_util::Sender<prot::ChangelistAndRange> tx) {
    std::lock_guard g(mu_);
    members_.push_back(Member{std::move(tx), {}, LogOffset{}});
    prot::ChangelistAndRange opening;
    (void)members_.back().tx.try_send(opening);
    return members_.size() - 1;
  }
  void publish(size_t from, const Write& w) {
    std::lock_guard g(mu_);
    // A directory made here as the parent of a pulled file is this root's own news, and so is
    // an empty file: a file rewritten in place passes through the empty state.
    if (w.after != Id::directory() && w.after != empty_file_ &&
        members_[from].pulled.count({w.path, w.after}) != 0) {
      ++echoes_;
    }
    ++events_;
    // Every root is given every event, its own too, as the real source of truth does.
    for (size_t i = 0; i < members_.size(); ++i) {
      Member& m = members_[i];
      prot::ChangelistAndRange c;
      c.changelist.entries[w.path] = ChangelistEntry{w.before, w.after};
      c.start = m.offset;
      m.offset = LogOffset{m.offset.index + 1, static_cast<uint32_t>(m.offset.index)};
      c.end = m.offset;
      if (i != from) m.pulled.insert({w.path, w.after});
      (void)m.tx.try_send(std::move(c));
    }
  }
  void leave_all() {
    std::lock_guard g(mu_);
    members_.clear();
  }
  size_t echoes() const {
    std::lock_guard g(mu_);
    return echoes_;
  }
  size_t events() const {
    std::lock_guard g(mu_);
    return events_;
  }

 private:
  struct Member {
    async_util::Sender<prot::ChangelistAndRange> tx;
    std::set<std::pair<Id, Id>> pulled;
    LogOffset offset;
  };
  const Id empty_file_ = Blob::header_bytes(Header{false, false, true}, Bytes()).id;
  mutable std::mutex mu_;
  std::vector<Member> members_;
  size_t echoes_ = 0;
  size_t events_ = 0;
};

// A root's client of the hub: journals the event, has the hub accept it, acknowledges it.
class HubClient final : public EventClient {
 public:
  HubClient(Hub& hub, size_t me, persist::PersistHandle persist)
      : hub_(hub), me_(me), persist_(std::move(persist)) {}
  awaitable<Status> deliver_event(EventKind kind, Uuid) override {
    const Write w = std::get<Write>(kind.value);
    const persist::JournalKey key = persist::journal_key(w.path, w.after);
    if (!persist_.update(persist::journal_write(key)).ok()) co_return make_error("could not journal write");
    hub_.publish(me_, w);
    (void)persist_.update(persist::journal_ack(key));
    co_return Status();
  }

 private:
  Hub& hub_;
  size_t me_;
  persist::PersistHandle persist_;
};

TEST_F(ApplyTest, TwoRootsConvergeThroughOneSourceOfTruth) {
  auto cfg = std::make_shared<Config>();
  cfg->rescan_window = 200ms;
  cfg->data_dir = tmp_.path() / "data";
  std::shared_ptr<const Config> config = cfg;
  Hub hub;
  struct Side {
    stdfs::path root;
    std::shared_ptr<EngineStop> stop = std::make_shared<EngineStop>();
    std::optional<async_util::JoinHandle<void>> task;
    std::optional<persist::PersistHandle> persist;
  };
  std::vector<Side> sides(2);
  // Whatever happens below, the engines are stopped and awaited before the sides go.
  struct StopSides {
    std::function<void()> stop;
    ~StopSides() { stop(); }
  } stop_sides{[this, &sides] {
    for (Side& side : sides) side.stop->request();
    for (Side& side : sides) {
      if (side.task) (void)wait(side.task->join());
      if (side.persist) (void)wait(side.persist->stop());
      side.task.reset();
      side.persist.reset();
    }
  }};
  sides[0].root = tmp_.path() / "left";
  sides[1].root = tmp_.path() / "right";
  crypt::Key key;
  key.fill(42);  // one passphrase for both
  for (size_t i = 0; i < sides.size(); ++i) {
    Side& side = sides[i];
    stdfs::create_directories(side.root);
    fs::FsBuilder b{side.root, config, std::make_shared<const std::vector<stdfs::path>>(), true,
                    notify::watch};
    fs::FsPtr f = std::make_shared<fs::Decorate<crypt::CryptFs>>(
        b.build(), std::make_shared<const crypt::CryptFs>(key));
    auto start = [config, root = side.root]() -> awaitable<persist::PersistHandle> {
      return persist::start_persist(config, root);
    };
    side.persist.emplace(run(start));
    auto [tx, rx] = async_util::unbounded_channel<prot::ChangelistAndRange>();
    size_t me = hub.join(std::move(tx));
    ClientOverlord client;
    client.set_actor(std::make_shared<HubClient>(hub, me, *side.persist));
    FsSyncArgs a = args(f, true, true);
    a.config = config;
    a.client = client;
    a.kvfs = kvfs::KvfsArgs{f, config, ops_, &async_util::real_clock()}.create();
    a.root = std::make_shared<RootState>();
    a.changelists =
        std::make_shared<async_util::Mutex<async_util::Receiver<prot::ChangelistAndRange>>>(
            std::move(rx));
    a.persist = side.persist;
    a.clock = &async_util::real_clock();
    auto body = [a, stop = side.stop]() mutable -> awaitable<void> {
      co_await start_fs_sync(std::move(a), stop);
    };
    side.task.emplace(async_util::spawn(rt_.executor(), std::move(body)));
  }
  auto converged = [&] { return tree_of(sides[0].root) == tree_of(sides[1].root); };
  // What went wrong in the engines is shown when the test fails.
  log::CaptureForTest capture(log::LevelFilter::Warn);
  struct ShowOnFailure {
    log::CaptureForTest& capture;
    ~ShowOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      for (const std::string& m : capture.messages()) std::fprintf(stderr, "engine: %s\n", m.c_str());
    }
  } show_on_failure{capture};

  std::mt19937 rng(2024);
  int counter = 0;
  auto random_step = [&](const stdfs::path& root, const std::string& area) {
    std::vector<stdfs::path> files;
    for (const auto& [rel, text] : tree_of(root / area)) {
      if (text != "<dir>") files.push_back(root / area / rel);
    }
    std::string text = "content " + std::to_string(++counter);
    unsigned op = files.empty() ? 0 : rng() % 4;
    stdfs::path dir = root / area / ("d" + std::to_string(rng() % 3));
    switch (op) {
      case 0: put_file(dir / ("n" + std::to_string(counter) + ".txt"), text); break;
      case 1: put_file(files[rng() % files.size()], text); break;
      case 2: {
        stdfs::create_directories(dir);
        const stdfs::path from = files[rng() % files.size()];
        std::error_code ec;
        stdfs::rename(from, dir / ("r" + std::to_string(counter) + ".txt"), ec);
        // Nothing else changes these files meanwhile: none may vanish.
        EXPECT_FALSE(ec) << from << " vanished: " << ec.message();
        break;
      }
      default: {
        const stdfs::path gone = files[rng() % files.size()];
        std::error_code ec;
        EXPECT_TRUE(stdfs::remove(gone, ec)) << gone << " vanished: " << ec.message();
        break;
      }
    }
  };
  // Both sides at once, each in its own part of the tree.
  for (int i = 0; i < 30; ++i) {
    random_step(sides[0].root, "left-area");
    random_step(sides[1].root, "right-area");
  }
  eventually(converged, "both trees equal after concurrent changes");
  // Then one side after the other over the whole tree, each change seen by the other first.
  for (int i = 0; i < 12; ++i) {
    const Side& side = sides[i % 2];
    random_step(side.root, i % 4 < 2 ? "left-area" : "right-area");
    eventually(converged, "both trees equal after one change");
  }
  for (Side& side : sides) side.stop->request();
  for (Side& side : sides) {
    Status r = wait(side.task->join());
    EXPECT_TRUE(r.ok());
    side.task.reset();
  }
  hub.leave_all();
  EXPECT_GT(hub.events(), 30u);
  EXPECT_EQ(hub.echoes(), 0u);
  EXPECT_FALSE(tree_of(sides[0].root).empty());
}

}  // namespace
}  // namespace dovranel::syncfs
