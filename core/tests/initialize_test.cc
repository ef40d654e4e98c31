/*
 * Exercises the daemon's start, from the choice of acceptable roots up to two whole daemons
 * exchanging files. Root tasks and event loops are first driven with FakeSides, whose starts
 * arrive on a channel, so a test goes on once a run is known to have begun. Their pauses and
 * bounds run on a virtual clock, which the test moves after the code under test has gone to sleep
 * on it. The last fixture uses real engines, clients and time, and polls the two directory trees
 * instead. Fixture members are lent to running tasks by pointer, so a test has to stop or await
 * its tasks before it returns.
 */
#include "daemon/initialize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "protocol/crypt.h"
#include "storage/db_server.h"
#include "net/local_server.h"
#include "journal_testutil.h"
#include "base/log.h"
#include "storage/persist.h"
#include "testutil.h"
#include "webapi.h"

namespace dovranel::initialize {
namespace {

namespace stdfs = std::filesystem;
using async_util::JoinHandle;
using async_util::Notify;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;
using Tcp = boost::asio::ip::tcp;

// Returns the matching lines rather than a yes or no, so that a test can also check how often
// something was logged; a Contains matcher would accept a line logged twice.
std::vector<std::string> messages_with(const log::CaptureForTest& capture,
                                       std::string_view part) {
  std::vector<std::string> out;
  for (const std::string& m : capture.messages())
    if (m.find(part) != std::string::npos) out.push_back(m);
  return out;
}

// ---- Roots the start accepts ---------------------------------------------------------------

class AcceptRootsTest : public testutil::AsyncTest {
 protected:
  Path at(const std::string& rel) const { return tmp_.path() / rel; }
  // A path starting with '/' is taken as it is; anything else, the empty string included, is put
  // below the temporary directory. Relative roots therefore cannot be made with this helper.
  config::Sync root(const std::string& rel, const std::string& folder = "default") const {
    config::Sync s;
    s.path = rel.empty() || rel[0] != '/' ? at(rel) : Path(rel);
    s.folder = folder;
    return s;
  }
  testutil::TempDir tmp_;
};

// The first of two overlapping roots wins, in the order of the configuration, even when the later
// one is the outer one. Giving them different folders does not lift the conflict.
TEST_F(AcceptRootsTest, OverlappingRootsAreRefusedWhateverTheirFolders) {
  stdfs::create_directories(at("real"));
  stdfs::create_directory_symlink(at("real"), at("link"));
  struct Case {
    const char* name;
    std::vector<config::Sync> sync;
    std::vector<std::string> accepted;  // configured paths relative to the temporary directory
    size_t conflicts;
  };
  // Each case uses directory names of its own, because the cases share one temporary directory.
  // "g/a" and "g/ab" show that paths are compared by component: the first is a string prefix of
  // the second but not its parent.
  std::vector<Case> cases = {
      {"the same path twice", {root("a"), root("a", "other")}, {"a"}, 1},
      {"one inside the other", {root("d"), root("d/x")}, {"d"}, 1},
      {"the outer one second", {root("e/x", "f1"), root("e", "f2")}, {"e/x"}, 1},
      {"a common prefix of the name only", {root("g/a"), root("g/ab")}, {"g/a", "g/ab"}, 0},
      // The canonical paths meet although the configured ones do not.
      {"a link into an accepted root", {root("real"), root("link/sub")}, {"real"}, 1},
      {"a trailing separator", {root("h"), root("h/")}, {"h"}, 1},
      {"disjoint roots", {root("i"), root("j")}, {"i", "j"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the count of conflict lines below belongs to this case
    // alone.
    log::CaptureForTest capture(log::LevelFilter::Info);
    auto r = wait(accept_roots(c.sync));
    std::vector<std::string> got;
    for (const auto& [entry, canonical] : r) {
      // Purely lexical, so a root configured through a link would keep its configured spelling
      // here and not turn into its target.
      got.push_back(entry.path.lexically_relative(tmp_.path()).string());
      // stdfs::canonical throws for a path that does not exist, so this line also needs the
      // accepted root to have been created by now.
      EXPECT_EQ(canonical, stdfs::canonical(entry.path));
    }
    EXPECT_EQ(got, c.accepted);
    EXPECT_EQ(messages_with(capture, "conflicts with existing path").size(), c.conflicts);
  }
}

TEST_F(AcceptRootsTest, ConflictLineNamesTheCanonicalPathAndTheAcceptedConfiguredPath) {
  stdfs::create_directories(at("real/sub"));
  stdfs::create_directory_symlink(at("real"), at("link"));
  log::CaptureForTest capture(log::LevelFilter::Info);
  // "link" is accepted first and resolves to "real", so "real/sub" lies inside it although the two
  // configured strings share no parent below the temporary directory. The line shows the refused
  // root in canonical form and the accepted one as configured.
  auto r = wait(accept_roots({root("link"), root("real/sub")}));
  EXPECT_THAT(capture.messages(),
              Contains(fmt::format("Path {} conflicts with existing path {}, skipping it",
                                   stdfs::canonical(at("real/sub")).string(),
                                   at("link").string())));
}

TEST_F(AcceptRootsTest, RelativeRootsAreSkippedAndMissingDirectoriesMade) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  config::Sync relative;
  // Set directly, since root() would make it absolute. The inner quotes check the escaping in the
  // log: docs/my "notes" is written between quotes with a backslash before each inner one.
  relative.path = "docs/my \"notes\"";
  auto r = wait(accept_roots({relative, root("new/deep/dir")}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(stdfs::is_directory(at("new/deep/dir")));
  EXPECT_THAT(capture.messages(),
              Contains("Relative paths are not allowed: \"docs/my \\\"notes\\\"\""));
}

// A root that cannot be made is named and skipped; the others are accepted.
TEST_F(AcceptRootsTest, ARootThatCannotBeMadeIsSkipped) {
  { std::ofstream(at("file")) << "x"; }
  log::CaptureForTest capture(log::LevelFilter::Info);
  // "file" is a regular file and "file/below" has one as its parent, and both are reported with
  // the same error. The good root stands last, which shows that the loop goes on after a failure.
  auto r = wait(accept_roots({root("file"), root("file/below"), root("ok")}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first.path, at("ok"));
  for (const char* bad : {"file", "file/below"}) {
    EXPECT_THAT(capture.messages(),
                Contains("Path " + at(bad).string() +
                         " cannot be synchronised, skipping it: creating sync directory: Not a "
                         "directory (os error 20)"));
  }
}

// ---- The file-system stack -------------------------------------------------------------------

class RootFsTest : public testutil::AsyncTest {
 protected:
  // Default settings suffice here: the tests vary just the passphrase and the excluded paths.
  std::shared_ptr<const Config> config_ = std::make_shared<Config>();
  testutil::TempDir tmp_;
};

TEST_F(RootFsTest, SealingIsKeyedWithTheDigestOfThePassphrase) {
  const std::string pass = "correct horse";
  auto sealed = build_root_fs(tmp_.path(), config_, {}, pass);
  ASSERT_OK(sealed);
  EXPECT_TRUE((*sealed)->is_encrypted());

  // The same stack built by hand, with the key from libsodium's SHA-256 (the stack uses
  // OpenSSL's), seals path bytes identically.
  crypt::Key key;
  // Writes 32 bytes, the length of a SHA-256 digest, straight into the key, so crypt::Key must
  // hold at least that many.
  crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(pass.data()), pass.size());
  // The fourth argument turns compression on. It has to match what build_root_fs does, because the
  // path is compressed before it is compared in sealed form.
  fs::FsBuilder b{tmp_.path(), config_, std::make_shared<const std::vector<Path>>(), true, {}};
  auto by_hand = std::make_shared<const fs::Decorate<crypt::CryptFs>>(
      b.build(), std::make_shared<const crypt::CryptFs>(key));
  // Comparing sealed bytes works only while sealing is deterministic: the same path under the same
  // key must give the same bytes. A random nonce per call would break this expectation although
  // both stacks could still read each other.
  Bytes bytes = (*sealed)->path_to_bytes("dir/a file");
  EXPECT_EQ(bytes, by_hand->path_to_bytes("dir/a file"));
  auto back = (*sealed)->bytes_to_path(bytes);
  ASSERT_OK(back);
  EXPECT_EQ(*back, Path("dir/a file"));

  // A different passphrase gives a different key, and the bytes are then rejected with an error
  // instead of being decoded into some wrong path.
  auto other = build_root_fs(tmp_.path(), config_, {}, std::string("another"));
  ASSERT_OK(other);
  EXPECT_ERR((*other)->bytes_to_path(bytes),
             "integrity check failed, is the password correct?");
}

TEST_F(RootFsTest, WithoutPassphraseTheStackIsCompressedOnly) {
  // An exclusion covers the path itself and what lies below it, by component: "skip" covers
  // "skip/x", while "a/b" does not cover "a/bc".
  auto plain = build_root_fs(tmp_.path(), config_, {"skip", "a/b"}, std::nullopt);
  ASSERT_OK(plain);
  EXPECT_FALSE((*plain)->is_encrypted());
  EXPECT_TRUE((*plain)->excludes("skip/x"));
  EXPECT_TRUE((*plain)->excludes("a/b"));
  EXPECT_FALSE((*plain)->excludes("a/bc"));
  // Path bytes travel raw-Snappy compressed: a stack without compression cannot read them.
  Bytes bytes = (*plain)->path_to_bytes("name");
  fs::FsBuilder raw{tmp_.path(), config_, nullptr, false, {}};
  auto as_raw = raw.build()->bytes_to_path(bytes);
  // Two outcomes are right. The compressed bytes may be refused, or they may happen to decode as a
  // path, which must then differ from "name".
  EXPECT_TRUE(!as_raw.ok() || *as_raw != Path("name"));
  auto back = (*plain)->bytes_to_path(bytes);
  ASSERT_OK(back);
  EXPECT_EQ(*back, Path("name"));
}

TEST_F(RootFsTest, AnEmptyPassphraseIsRefused) {
  // An empty string is not the same as std::nullopt: the latter asks for an unencrypted stack, the
  // former is an error. Treating them alike would quietly store data unencrypted for someone who
  // asked for encryption.
  auto r = build_root_fs(tmp_.path(), config_, {}, std::string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the end-to-end passphrase is empty");
  // Permanent means that trying again cannot help. The root task test with the same passphrase
  // shows the effect: the task ends with no run instead of pausing and retrying.
  EXPECT_TRUE(r.error().is_permanent());
}

TEST(Directions, FollowTheMode) {
  struct Case {
    config::Mode mode;
    bool push, pull;
  };
  for (Case c : {Case{config::Mode::Push, true, false}, Case{config::Mode::Pull, false, true},
                 Case{config::Mode::PushPull, true, true}}) {
    // Both flags are checked in each case, so swapping push and pull fails on the one-way modes
    // even though PushPull would still pass.
    RwMode m = directions(c.mode);
    EXPECT_EQ(m.push, c.push) << c.mode;
    EXPECT_EQ(m.pull, c.pull) << c.mode;
  }
}

// ---- Fake sides of a root --------------------------------------------------------------------

// What a fake side saw when it started.
struct SideStart {
  std::string side;  // "engine" or "client"
  uint64_t run;      // 1 for the first run of the root
  std::shared_ptr<const RootRun> root_run;
  // Sampled by the side itself while it starts, so it tells whether the state was saved before the
  // side ran, not merely by the time the test looked.
  bool state_file_present;
};

// Engine and client doubles: each start is reported on a channel; a side then waits until it is
// cancelled, or throws when told to for that run.
class FakeSides {
 public:
  FakeSides() {
    // Unbounded, so a side can report its start without waiting, whether or not the test is
    // reading yet.
    auto [tx, rx] = async_util::unbounded_channel<SideStart>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  // The returned function is no coroutine itself: it hands its arguments to body(), which keeps
  // its own copies in the coroutine frame. It captures this, so the FakeSides object must outlive
  // the sides it made.
  RootSide side(std::string name) {
    return [this, name](std::shared_ptr<const RootRun> run, async_util::WatchReceiver<bool> stop) {
      return body(name, run, stop);
    };
  }
  async_util::awaitable<SideStart> next_start() {
    // The optional can be dereferenced unchecked because tx_ is a member: the channel stays open
    // as long as this object lives, so recv() waits for a start rather than reporting the end.
    std::optional<SideStart> s = co_await rx_->recv();
    co_return std::move(*s);
  }
  // Must be called before the run in question starts, since a side looks up its faults once, on
  // starting. Runs count from 1 and separately for each name, so ("engine", 2) hits the engine's
  // second start.
  void throw_on(std::string side, uint64_t run) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.emplace_back(std::move(side), run);
  }
  // Sides that have ended after waiting (asked to stop or cancelled).
  int cancelled() const { return cancelled_.load(); }
  // The engine double then waits until it is cancelled, like the client double.
  std::atomic<bool> engine_ignores_stop{false};
  // The client double first waits in a job on the blocking pool, which no cancellation ends,
  // until `let_go`.
  std::atomic<bool> client_ignores_cancellation{false};
  // The flag is set under the mutex before the notification, so a waiter that has just tested it
  // cannot miss the wake-up. It is never reset: a job that starts waiting afterwards passes
  // straight through.
  void let_go() {
    {
      std::lock_guard<std::mutex> lock(held_mu_);
      let_go_ = true;
    }
    held_cv_.notify_all();
  }
  // Applied by the engine on start, before it waits.
  std::function<void(const RootRun&)> on_engine_start;

 private:
  // Counts in its destructor, so that a side is counted whether it returns normally or its
  // coroutine is unwound by a cancellation.
  struct CountEnd {
    std::atomic<int>& n;
    ~CountEnd() { n.fetch_add(1); }
  };
  // Looks at the current value before waiting, so a stop requested before the side got here is not
  // missed. A channel whose sender is gone counts as a stop too; otherwise the loop would spin on
  // changed().
  static async_util::awaitable<void> until_true(async_util::WatchReceiver<bool> stop) {
    for (;;) {
      if (stop.borrow_and_update()) co_return;
      bool alive = co_await stop.changed();
      if (!alive) co_return;
    }
  }
  // The order of the steps matters to the tests: number the run, apply the hook, look for the
  // state file, report the start, then throw or wait. The parameters are taken by value because
  // the coroutine outlives the call that made it.
  async_util::awaitable<void> body(std::string name, std::shared_ptr<const RootRun> run,
                                   async_util::WatchReceiver<bool> stop) {
    uint64_t n;
    bool fault = false;
    {
      // Held just for this block, so that the lock is never kept across a suspension.
      std::lock_guard<std::mutex> lock(mu_);
      // A name not seen before starts at zero in the map, so its first run gets number 1.
      n = ++started_[name];
      for (auto& f : faults_) fault = fault || (f.first == name && f.second == n);
    }
    // Runs before the start is reported, so a test that has received the engine's start knows that
    // the hook has finished.
    if (name == "engine" && on_engine_start) on_engine_start(*run);
    bool present = stdfs::exists(run->persist.state_path());
    (void)tx_->try_send(SideStart{name, n, run, present});
    // Thrown after the report, so next_run() still receives two starts for a failing run, and
    // before the counter below exists, so a side that throws is not part of cancelled().
    if (fault) throw std::runtime_error("boom " + std::to_string(n));
    CountEnd count{cancelled_};
    if (name == "client" && client_ignores_cancellation) {
      // Blocks a pool thread on a condition variable. Cancelling the awaiting coroutine does not
      // wake that thread; let_go() does, and a test that sets the flag has to call it or the job
      // never ends.
      auto held = [this] {
        std::unique_lock<std::mutex> lock(held_mu_);
        held_cv_.wait(lock, [this] { return let_go_; });
      };
      co_await async_util::spawn_blocking(std::move(held));
    }
    // The engine double ends when asked; the client double only when cancelled.
    Notify never;
    // never is not notified by anyone, so the stop value decides when this wait ends, unless the
    // side is cancelled first.
    if (name == "engine" && !engine_ignores_stop) {
      (void)co_await async_util::first_to_end(never.notified(), until_true(stop));
    } else {
      // With nobody to notify it, this wait ends through cancellation alone. That is what lets
      // cancelled() show that a side was really cancelled.
      co_await never.notified();
    }
  }
  // Guards started_ and faults_, which the engine and the client of a run may touch at the same
  // time.
  std::mutex mu_;
  std::map<std::string, uint64_t> started_;
  std::vector<std::pair<std::string, uint64_t>> faults_;
  std::atomic<int> cancelled_{0};
  std::optional<async_util::Sender<SideStart>> tx_;
  std::optional<async_util::Receiver<SideStart>> rx_;
  std::mutex held_mu_;
  std::condition_variable held_cv_;
  bool let_go_ = false;  // Guarded by held_mu_.
};

class RootTaskTest : public testutil::AsyncTest {
 protected:
  // The configuration is filled in before it is shared as const. The root is stored in canonical
  // form, and state_path() derives the state file's name from that same value. Pull is a one-way
  // mode, so the directions a run receives can be told apart.
  RootTaskTest() {
    auto c = std::make_shared<Config>();
    c->data_dir = main_.path();
    config_ = c;
    stdfs::create_directories(root_.path() / "tree");
    spec_.folder = "docs";
    spec_.root = stdfs::canonical(root_.path() / "tree");
    spec_.mode = config::Mode::Pull;
    spec_.credentials.user_id = "u1";
    spec_.credentials.authentication_token = "token";
    spec_.routes = std::make_shared<const Routes>();
  }
  // Replaces both sides, the clock and the pause hook. The parts point into this fixture, so a
  // test must see its root task end before the fixture is destroyed.
  RootParts parts() {
    RootParts p;
    p.run_engine = sides_.side("engine");
    p.run_client = sides_.side("client");
    p.clock = &clock_;
    p.on_pause = [this](std::chrono::nanoseconds d) { (void)pauses_tx_.try_send(d); };
    return p;
  }
  // The next pause between runs, once it is waiting on the clock.
  awaitable<std::chrono::nanoseconds> next_pause() {
    std::optional<std::chrono::nanoseconds> d = co_await pauses_rx_.recv();
    // Without this wait, the test could advance the clock before the task has set its deadline.
    // The deadline would then be counted from the later time, and the advance meant to wake the
    // task would be spent.
    co_await clock_.wait_sleepers(1);
    co_return *d;
  }
  Path state_path() const { return persist::construct_syncstate_path(main_.path(), spec_.root); }
  // Both sides of the next run have started: the engine's start.
  awaitable<SideStart> next_run() {
    // The two sides may report in either order, so the engine's start is picked by name. Starts
    // have to be read in pairs: one left unread would shift the pairs of later runs and fail the
    // check on the run number.
    SideStart a = co_await sides_.next_start();
    SideStart b = co_await sides_.next_start();
    EXPECT_EQ(a.run, b.run);
    EXPECT_NE(a.side, b.side);
    co_return a.side == "engine" ? a : b;
  }

  testutil::TempDir main_;
  testutil::TempDir root_;
  std::shared_ptr<const Config> config_;
  RootSpec spec_;
  FakeSides sides_;
  std::pair<async_util::Sender<std::chrono::nanoseconds>,
            async_util::Receiver<std::chrono::nanoseconds>>
      pauses_ = async_util::unbounded_channel<std::chrono::nanoseconds>();
  // References into pauses_, and so declared after it.
  async_util::Sender<std::chrono::nanoseconds>& pauses_tx_ = pauses_.first;
  async_util::Receiver<std::chrono::nanoseconds>& pauses_rx_ = pauses_.second;
};

TEST_F(RootTaskTest, FirstStartSavesAFreshStateBeforeTheEngineRuns) {
  run([&]() -> awaitable<void> {
    RootTask task = RootTask::start(rt_.executor(), spec_, config_, parts());
    SideStart engine = co_await next_run();
    // Recorded inside the engine's start, which proves the order: state file first, engine second.
    EXPECT_TRUE(engine.state_file_present);
    auto loaded = persist::load_state_blocking(state_path());
    EXPECT_TRUE(loaded.ok() && loaded->has_value());
    // Tested with an if because a gtest ASSERT leaves by a plain return, which is not allowed in a
    // coroutine. The CO_ macros used elsewhere serve the same need.
    if (loaded.ok() && loaded->has_value()) {
      EXPECT_EQ((*loaded)->offset, LogOffset{});
      EXPECT_TRUE((*loaded)->journal.empty());
      // The engine must work with the same dedup_id that was written, or a restart from the file
      // would go on under another one.
      EXPECT_EQ((*loaded)->dedup_id, engine.root_run->dedup_id);
    }
    // Pins the encoded size of a fresh state, so that a change in the file format is noticed here.
    EXPECT_EQ(stdfs::file_size(state_path()), 44u);
    const RootRun& r = *engine.root_run;
    EXPECT_EQ(r.ns->user_id, "u1");
    EXPECT_EQ(r.ns->folder, "docs");
    EXPECT_FALSE(r.mode.push);
    EXPECT_TRUE(r.mode.pull);
    syncfs::FsSyncArgs args = r.engine_args();
    EXPECT_FALSE(args.push);
    EXPECT_TRUE(args.pull);
    EXPECT_TRUE(args.kvfs != nullptr);
    // Ends the sides before the coroutine returns, since they still use members of the fixture.
    co_await task.stop();
  });
}

TEST_F(RootTaskTest, UnreadableStateFilesAreReportedAndReplaced) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Both cases use the same state file. The second overwrites the good state that the first one's
  // task left behind, so each starts from an unreadable file.
  for (const Case& c : {Case{"zero bytes", ""}, Case{"garbage", "not a state at all"}}) {
    SCOPED_TRACE(c.name);
    // No task has run before the first case, so the directory may not exist yet and opening the
    // stream would fail.
    stdfs::create_directories(state_path().parent_path());
    { std::ofstream(state_path(), std::ios::binary) << c.bytes; }
    log::CaptureForTest capture(log::LevelFilter::Info);
    run([&]() -> awaitable<void> {
      RootTask task = RootTask::start(rt_.executor(), spec_, config_, parts());
      // The doubles go on counting across the cases, so the second case sees run 2 here;
      // next_run() merely needs both sides to agree.
      SideStart engine = co_await next_run();
      EXPECT_EQ(engine.root_run->offset, LogOffset{});
      co_await task.stop();
    });
    EXPECT_EQ(messages_with(capture, "Error reading state: ").size(), 1u);
    // The file is read again after the task has stopped: it must now hold a valid state, so the
    // next start would not report the error again.
    auto loaded = persist::load_state_blocking(state_path());
    ASSERT_OK(loaded);
    EXPECT_TRUE(loaded->has_value());
  }
}

TEST_F(RootTaskTest, AnEngineFaultRestartsTheWholeRootAfterAGrowingPause) {
  // Faults in runs 1 and 2 let the third run go through, which gives two pauses to compare.
  sides_.throw_on("engine", 1);
  sides_.throw_on("engine", 2);
  log::CaptureForTest capture(log::LevelFilter::Info);
  run([&]() -> awaitable<void> {
    RootTask task = RootTask::start(rt_.executor(), spec_, config_, parts());
    co_await next_run();
    // The client of the failed run is stopped before the pause starts.
    std::chrono::nanoseconds pause = co_await next_pause();
    // One, not two: the client was cancelled, while the engine threw and is not counted.
    EXPECT_EQ(sides_.cancelled(), 1);
    EXPECT_TRUE(pause == 1s);
    // Checks the sleep itself and not just the announced value: the clock's next deadline lies
    // exactly one pause ahead.
    EXPECT_TRUE(*clock_.next_deadline() - clock_.now() == 1s);
    clock_.advance(1s);
    co_await next_run();
    pause = co_await next_pause();
    // The second failure in a row doubles the pause from 1s to 2s.
    EXPECT_TRUE(pause == 2s);
    clock_.advance(2s);
    SideStart third = co_await next_run();
    EXPECT_EQ(third.run, 3u);
    // Counts failed runs as well: two that threw and the one still running.
    EXPECT_EQ(task.runs(), 3u);
    co_await task.stop();
    EXPECT_EQ(sides_.cancelled(), 4);  // two clients of failed runs, both sides of the last
  });
  EXPECT_THAT(capture.messages(),
              Contains("error creating sync engine: FsSync panicked: boom 1"));
  EXPECT_THAT(capture.messages(),
              Contains("error creating sync engine: FsSync panicked: boom 2"));
}

// The mirror image of the engine fault. The engine double ends because it is asked to stop, the
// client's message is logged, and the first pause is again 1s.
TEST_F(RootTaskTest, AClientFaultRestartsTheRootToo) {
  sides_.throw_on("client", 1);
  log::CaptureForTest capture(log::LevelFilter::Info);
  run([&]() -> awaitable<void> {
    RootTask task = RootTask::start(rt_.executor(), spec_, config_, parts());
    co_await next_run();
    std::chrono::nanoseconds pause = co_await next_pause();
    EXPECT_EQ(sides_.cancelled(), 1);  // the engine, asked to stop
    EXPECT_TRUE(pause == 1s);
    clock_.advance(1s);
    SideStart second = co_await next_run();
    EXPECT_EQ(second.run, 2u);
    co_await task.stop();
  });
  EXPECT_THAT(capture.messages(),
              Contains("error creating sync engine: client panicked: boom 1"));
}

TEST_F(RootTaskTest, StopCancelsBothSidesAndSavesWhatTheEngineQueued) {
  LogOffset end{9, 1234};
  // Queues an offset while the engine starts. The test then stops the task at once without waiting
  // for a save, so the offset reaches the disk only if stopping writes what is still queued.
  sides_.on_engine_start = [end](const RootRun& r) {
    prot::ChangelistAndRange c;
    // Advancing the offset uses the end of the range; the rest of the change list stays at its
    // defaults.
    c.end = end;
    persist::PersistHandle h = r.persist;
    (void)h.update(persist::advance_offset(c));
  };
  run([&]() -> awaitable<void> {
    RootTask task = RootTask::start(rt_.executor(), spec_, config_, parts());
    co_await next_run();
    co_await task.stop();
    EXPECT_EQ(sides_.cancelled(), 2);
  });
  // Read right after stop() has returned, so the save must be complete by then and not merely
  // under way.
  auto loaded = persist::load_state_blocking(state_path());
  ASSERT_OK(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->offset, end);
}

TEST_F(RootTaskTest, AnEngineThatDoesNotStopIsCancelledAfterTheBound) {
  sides_.engine_ignores_stop = true;
  log::CaptureForTest capture(log::LevelFilter::Info);
  run([&]() -> awaitable<void> {
    RootTask task = RootTask::start(rt_.executor(), spec_, config_, parts());
    co_await next_run();
    // Only asks for the stop. Awaiting stop() here would block the test, which has to move the
    // clock before the task can end.
    task.request_stop();
    // The bound starts running when the task goes to sleep on the clock; advancing earlier would
    // not count towards it.
    co_await clock_.wait_sleepers(1);
    EXPECT_TRUE(*clock_.next_deadline() - clock_.now() == 10s);
    // At this point the client has already ended while the engine is still being given its 10s.
    EXPECT_EQ(sides_.cancelled(), 1);  // the client
    // Reaches the deadline exactly, which is enough to have the engine cancelled; the count then
    // rises to 2.
    clock_.advance(10s);
    co_await task.wait();
    EXPECT_EQ(sides_.cancelled(), 2);
  });
  EXPECT_THAT(capture.messages(),
              Contains(fmt::format("The engine of {} did not stop within 10s; cancelling it",
                                   spec_.root.string())));
}

// A root whose side its cancellation does not end (held in a job on the blocking pool) holds the
// daemon's stop no longer than its bound, and the stop says which root it left behind; the root
// ends by itself once the job is done.
TEST_F(RootTaskTest, ARootThatDoesNotEndHoldsTheDaemonsStopOnlyUntilItsBound) {
  sides_.client_ignores_cancellation = true;
  log::CaptureForTest capture(log::LevelFilter::Info);
  run([&]() -> awaitable<void> {
    // Given the virtual clock, so that the 15s bound passes without real waiting.
    auto daemon = std::make_shared<Daemon>(clock_);
    RootTask task = RootTask::start(rt_.executor(), spec_, config_, parts());
    daemon->add_root(task);
    co_await next_run();
    auto stop = [daemon]() { return daemon->stop(); };
    // Runs as a task of its own, because the test has to go on and move the clock while the stop
    // is waiting for the root.
    JoinHandle<Status> stopping = async_util::spawn(rt_.executor(), std::move(stop));
    // Moves the virtual clock in steps of one second until the stop has finished, with no need to
    // know beforehand what sleeps on it.
    EXPECT_TRUE(advance_until([&] { return stopping.is_finished(); }, 1s,
                              "the stop's bound on its roots to run out"));
    Result<Status> stopped = co_await stopping.join();
    CO_ASSERT_OK(stopped);
    // A root left behind is a matter for the log: the stop itself still reports success.
    CO_EXPECT_OK(*stopped);
    // The stop has returned although the root is still held by its blocking job.
    EXPECT_FALSE(task.ended());
    sides_.let_go();
    // Has to come after let_go(), and before the test returns: the held job uses the mutex and
    // condition variable of sides_.
    co_await task.wait();
  });
  EXPECT_THAT(capture.messages(),
              Contains(fmt::format("The synchronised paths {} did not stop within 15s; going on "
                                   "without them",
                                   spec_.root.string())));
}

TEST_F(RootTaskTest, ARootWithAnEmptyPassphraseNeverStarts) {
  spec_.credentials.e2e_encryption_password = "";
  log::CaptureForTest capture(log::LevelFilter::Info);
  run([&]() -> awaitable<void> {
    RootTask task = RootTask::start(rt_.executor(), spec_, config_, parts());
    // Returns without any stop request, because the task gives up by itself. A retry would sleep
    // on the virtual clock, which nobody moves here.
    co_await task.wait();
    EXPECT_EQ(task.runs(), 0u);
  });
  EXPECT_THAT(capture.messages(),
              Contains("error creating sync engine: the end-to-end passphrase is empty"));
  // The refusal comes before anything is written, so a root that cannot start leaves no state
  // behind.
  EXPECT_FALSE(stdfs::exists(state_path()));
}

// ---- The serving side -------------------------------------------------------------------------

class ServingTest : public testutil::AsyncTest {
 protected:
  testutil::TempDir main_;
};

TEST_F(ServingTest, StoreAllPutsBufferedEventsAndBlobsOnDisk) {
  auto ns = std::make_shared<const Namespace>(Namespace{"u1", "docs"});
  Event e;
  e.uuid = Uuid::new_v4();
  e.source = Uuid::new_v4();
  BlobBytes blob = Blob::header_bytes(Header{}, Bytes{'h', 'i'});
  run([&]() -> awaitable<void> {
    // The stores are local to this coroutine and gone when it ends, so the second half reads what
    // is on disk and not what is still buffered.
    local_server::ServingStores stores = local_server::ServingStores::open(main_.path(), clock_);
    CO_EXPECT_OK(co_await stores.logs->write(ns, e));
    (void)co_await stores.blobs->save(ns, blob);
    // Writes out both stores. The write and the save above may leave their data in memory until
    // then.
    CO_EXPECT_OK(co_await stores.store_all());
  });
  // A fresh store over the same directory, as after a restart.
  run([&]() -> awaitable<void> {
    // The "db" directory below the main directory is where ServingStores keeps its data; the event
    // loop tests look for the same name.
    auto kv = std::make_shared<db_server::DiskKvStore>(main_.path() / "db", clock_);
    db_server::KvToLog log(kv);
    auto reader = co_await log.read(ns);
    if (!reader.ok()) {
      ADD_FAILURE() << reader.error().text();
      co_return;
    }
    auto events = co_await testutil::drain(**reader);
    CO_ASSERT_OK(events);
    // Compares the whole list, so an event stored twice would fail as well as a lost one.
    EXPECT_EQ(*events, std::vector<Event>{e});
    db_server::KvToBlob blobs(kv);
    auto loaded = co_await blobs.try_load(ns, blob.id);
    EXPECT_TRUE(loaded.has_value());
  });
}

// ---- The start --------------------------------------------------------------------------------

class EventLoopsTest : public testutil::AsyncTest {
 protected:
  // The source of truth stays at its default, the service, so nothing is served locally unless a
  // test names this machine.
  EventLoopsTest() {
    auto c = std::make_shared<Config>();
    c->data_dir = main_.path();
    config_ = c;
    user_.unique_id = Uuid::new_v4();
    user_.credentials.user_id = "u1";
    user_.credentials.authentication_token = "token";
  }
  // Binding to port 0 lets the system choose a free port. The acceptor is closed on return, so
  // nothing listens there and a connection to it is refused.
  static uint16_t closed_port() {
    boost::asio::io_context io;
    Tcp::acceptor a(io, Tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }
  config::Sync root(const std::string& rel) {
    config::Sync s;
    s.path = roots_.path() / rel;
    return s;
  }
  // Runs the event loops as a task until `roots` roots have started both sides, then stops the
  // daemon: the loops' outcome.
  Status run_then_stop(size_t roots) {
    // The roots' engines and clients are doubles, so the outcome depends on the loops and not on a
    // network. The daemon object is shared with the loops, and through it the test asks them to
    // stop.
    return run([&]() -> awaitable<Status> {
      EventLoopParts p;
      p.run_engine = sides_.side("engine");
      p.run_client = sides_.side("client");
      p.clock = &clock_;
      p.api_base = "http://127.0.0.1:9/";
      auto daemon = std::make_shared<Daemon>();
      auto body = [this, p, daemon]() {
        return run_event_loops(config_, config::InitInfo{main_.path(), user_}, p, daemon);
      };
      JoinHandle<Status> h = async_util::spawn(rt_.executor(), std::move(body));
      // Each root reports two starts, one for each side. Waiting for exactly that many means the
      // stop comes when the expected roots are up; with zero roots nothing is awaited. The starts
      // are kept for the test to inspect.
      for (size_t i = 0; i < 2 * roots; ++i) starts_.push_back(co_await sides_.next_start());
      CO_EXPECT_OK(co_await daemon->stop());
      // Two layers: the outer result tells whether the task itself ended normally, the inner one
      // is what the loops returned. They are flattened into one status.
      Result<Status> r = co_await h.join();
      if (!r.ok()) co_return r.error();
      co_return *r;
    });
  }

  testutil::TempDir main_;
  testutil::TempDir roots_;
  std::shared_ptr<const Config> config_;
  config::UserConfig user_;
  FakeSides sides_;
  std::vector<SideStart> starts_;
};

TEST_F(EventLoopsTest, WithNoRootsTheDaemonWaitsForTheStop) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  EXPECT_OK(run_then_stop(0));
  EXPECT_THAT(capture.messages(), Contains("There are no paths to sync. Sleeping forever..."));
  // The folder's source of truth is the service: nothing is served here.
  EXPECT_THAT(capture.messages(), Not(Contains(HasSubstr("Started local server"))));
  // No database directory either: the serving stores are not even opened when another party holds
  // the folder.
  EXPECT_FALSE(stdfs::exists(main_.path() / "db"));
}

TEST_F(EventLoopsTest, OverlappingRootsStartOnlyTheFirst) {
  user_.sync = {root("a"), root("a/inner"), root("b")};
  // A different folder for the inner root, to show that the conflict is about directories alone.
  user_.sync[1].folder = "other";
  log::CaptureForTest capture(log::LevelFilter::Info);
  EXPECT_OK(run_then_stop(2));
  // A set, because the order of the starts is not fixed and each root appears twice, once for each
  // side: four starts become two roots.
  std::set<Path> started;
  for (const SideStart& s : starts_) started.insert(s.root_run->spec.root);
  EXPECT_EQ(started, (std::set<Path>{stdfs::canonical(roots_.path() / "a"),
                                     stdfs::canonical(roots_.path() / "b")}));
  EXPECT_EQ(messages_with(capture, "conflicts with existing path").size(), 1u);
  // Two roots with two sides each. Had the refused root been started as well, there would be more.
  EXPECT_EQ(sides_.cancelled(), 4);
}

// One root that cannot be made stops only itself: the loops run the others.
TEST_F(EventLoopsTest, ARootThatCannotBeMadeIsSkippedAndTheOthersStart) {
  { std::ofstream(roots_.path() / "file") << "x"; }
  user_.sync = {root("file/below"), root("good")};
  log::CaptureForTest capture(log::LevelFilter::Info);
  // Waits for one root only; the other root is refused before it has any sides.
  EXPECT_OK(run_then_stop(1));
  ASSERT_FALSE(starts_.empty());
  EXPECT_EQ(starts_[0].root_run->spec.root, stdfs::canonical(roots_.path() / "good"));
  EXPECT_EQ(messages_with(capture, "cannot be synchronised, skipping it").size(), 1u);
}

TEST_F(EventLoopsTest, ASourceOfTruthServesItsFolderAndRoutesItsOwnRootsToItself) {
  // Naming this machine as the source of truth is what makes the daemon serve the folder.
  user_.prop.source_of_truth = prot::SourceOfTruth::machine(user_.unique_id);
  config::Route configured{"elsewhere.example", 1, false};
  // A route to this very machine, pointing elsewhere. The daemon must replace it with its own
  // local server, while the identical route for the peer stays as configured.
  user_.routes[user_.unique_id] = configured;
  Uuid peer = Uuid::new_v4();
  user_.routes[peer] = configured;
  user_.sync = {root("served")};
  // A relay that refuses: advertising retries on the virtual clock, which does not move.
  user_.prop.host = "127.0.0.1";
  user_.prop.port = closed_port();
  log::CaptureForTest capture(log::LevelFilter::Info);
  EXPECT_OK(run_then_stop(1));
  EXPECT_THAT(capture.messages(), Contains("Started local server with channel"));
  ASSERT_FALSE(starts_.empty());
  const RootSpec& spec = starts_[0].root_run->spec;
  EXPECT_EQ(spec.relay_host, "127.0.0.1");
  const Routes& routes = *spec.routes;
  // Checked first, since at() throws when the key is missing.
  ASSERT_EQ(routes.count(user_.unique_id), 1u);
  EXPECT_EQ(routes.at(user_.unique_id).host, "127.0.0.1");
  // The configured route had TLS on, so both the host and this flag show that the entry was
  // replaced.
  EXPECT_TRUE(routes.at(user_.unique_id).disable_tls);
  EXPECT_EQ(routes.at(peer), configured);
}

// ---- Two daemons, real engines and clients -------------------------------------------------

// Two daemons in one process, each with its own main directory: A is the folder's source of
// truth with a fixed local port, B reaches it over a route without TLS. Real engines, clients and
// the serving side, on the real clock.
class DaemonPairTest : public testutil::AsyncTest {
 protected:
  // How long a change may take to reach the other side before the test fails.
  static constexpr auto kConverge = 60s;

  // a_id_ must be set before the calls to user(), which copy it into both configurations as the
  // source of truth. The port is drawn once, so that the one A exposes and the one in B's route
  // agree.
  DaemonPairTest() {
    api_.add_token("tok", "u1");
    a_id_ = Uuid::new_v4();
    uint16_t port = EventLoopsTestPort();
    a_ = user(a_id_, root_a_.path());
    b_ = user(Uuid::new_v4(), root_b_.path());
    a_.prop.expose_port = port;
    b_.routes[a_id_] = config::Route{"127.0.0.1", port, true};
  }
  // Lets the system pick a free port and releases it on return, so that A's server can bind it
  // later or, where it serves as the relay port, nothing listens on it.
  static uint16_t EventLoopsTestPort() {
    boost::asio::io_context io;
    Tcp::acceptor a(io, Tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }
  // Both daemons share the user and the folder and differ in id and root. The folder is left at
  // its default, which the journal check later expects to be "default".
  config::UserConfig user(Uuid id, const Path& root) {
    config::UserConfig u;
    u.unique_id = id;
    u.credentials.user_id = "u1";
    u.credentials.authentication_token = "tok";
    u.prop.source_of_truth = prot::SourceOfTruth::machine(a_id_);
    u.prop.host = "127.0.0.1";
    u.prop.port = EventLoopsTestPort();  // no relay answers there
    config::Sync s;
    s.path = root;
    s.mode = config::Mode::PushPull;
    u.sync = {s};
    return u;
  }
  using Adjust = std::function<void(Config&, EventLoopParts&)>;
  JoinHandle<Status> start(const Path& main, const config::UserConfig& u,
                           std::shared_ptr<Daemon> daemon, const Adjust& adjust = Adjust()) {
    auto c = std::make_shared<Config>();
    c->data_dir = main;
    EventLoopParts p;
    p.api_base = api_.base_url();
    // Has to run before the lambda below copies p; a later change to the parts would not reach the
    // daemon. An empty function is skipped.
    if (adjust) adjust(*c, p);
    // Captures copies and shared pointers, so the task does not depend on the caller's arguments
    // once start() has returned.
    auto body = [c, info = config::InitInfo{main, u}, p, daemon]() {
      return run_event_loops(c, info, p, daemon);
    };
    return async_util::spawn(rt_.executor(), std::move(body));
  }
  // Waits (in real time, bounded by `kConverge`) until `done()` holds.
  awaitable<bool> eventually(std::function<bool()> done) {
    auto deadline = std::chrono::steady_clock::now() + kConverge;
    // The condition is tested before the deadline, so it is tried at least once, and a timeout
    // returns false for the test to report with its own message.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      // Suspends instead of blocking, so other work on the executor can go on between two checks.
      co_await async_util::real_clock().sleep_for(50ms);
    }
    co_return true;
  }
  // Stops B, then A, and expects both daemons to have ended well.
  static awaitable<void> stop_both(std::shared_ptr<Daemon> da, std::shared_ptr<Daemon> db,
                                   JoinHandle<Status>& ha, JoinHandle<Status>& hb) {
    // B goes first, while A, which serves the folder to it, is still running.
    CO_EXPECT_OK(co_await db->stop());
    CO_EXPECT_OK(co_await da->stop());
    Result<Status> ra = co_await ha.join();
    Result<Status> rb = co_await hb.join();
    EXPECT_TRUE(ra.ok() && ra->ok());
    EXPECT_TRUE(rb.ok() && rb->ok());
  }
  // A file that does not exist yet reads as an empty string. The polling conditions can therefore
  // compare contents directly: a missing or half-written file is simply not equal yet.
  static std::string read(const Path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  testbed::WebApiStandIn api_;
  testutil::TempDir main_a_, main_b_, root_a_, root_b_;
  Uuid a_id_;
  config::UserConfig a_, b_;
};

TEST_F(DaemonPairTest, ChangesOnEitherSideReachTheOther) {
  run([&]() -> awaitable<void> {
    auto da = std::make_shared<Daemon>();
    auto db = std::make_shared<Daemon>();
    JoinHandle<Status> ha = start(main_a_.path(), a_, da);
    JoinHandle<Status> hb = start(main_b_.path(), b_, db);
    { std::ofstream(root_a_.path() / "from a.txt") << "made on A"; }
    // An empty directory as well, since it has no file inside whose arrival would create it on the
    // other side.
    stdfs::create_directories(root_b_.path() / "from b" / "empty");
    { std::ofstream(root_b_.path() / "from b" / "file") << "made on B"; }
    std::function<bool()> both_ways = [&] {
      return read(root_b_.path() / "from a.txt") == "made on A" &&
             read(root_a_.path() / "from b" / "file") == "made on B" &&
             stdfs::is_directory(root_a_.path() / "from b" / "empty");
    };
    bool arrived = co_await eventually(both_ways);
    EXPECT_TRUE(arrived) << "not equal within the bound";
    stdfs::remove(root_a_.path() / "from a.txt");
    std::function<bool()> gone = [&] {
      // symlink_status does not follow links, so a dangling link left under that name would still
      // count as present.
      return !stdfs::exists(stdfs::symlink_status(root_b_.path() / "from a.txt"));
    };
    bool removed = co_await eventually(gone);
    EXPECT_TRUE(removed) << "the removal did not arrive within the bound";
    // Both daemons must be down before A's database is opened again below.
    co_await stop_both(da, db, ha, hb);
  });
  // A's journal is on disk: a fresh store over A's "db" replays the folder's events.
  run([&]() -> awaitable<void> {
    auto kv = std::make_shared<db_server::DiskKvStore>(main_a_.path() / "db", clock_);
    db_server::KvToLog log(kv);
    Namespace folder{"u1", "default"};
    auto ns = std::make_shared<const Namespace>(folder);
    auto reader = co_await log.read(ns);
    if (!reader.ok()) {
      ADD_FAILURE() << reader.error().text();
      co_return;
    }
    auto events = co_await testutil::drain(**reader);
    CO_ASSERT_OK(events);
    // One file from A, one file and one directory from B, and the removal already make four. It is
    // a lower bound because a change may be journalled as more than one event.
    EXPECT_GE(events->size(), 4u);
  });
}


// The blob stores of the roots a test's daemons ran.
class RootStores {
 public:
  // Called at each start of an engine, possibly from different threads, hence the mutex. A root
  // that restarts adds its store again.
  void add(std::shared_ptr<db::HoldingBlobStore> store) {
    std::lock_guard g(mu_);
    stores_.push_back(std::move(store));
  }
  // Returns a copy, so the caller can walk the list without holding the lock while engines may
  // still be adding to it.
  std::vector<std::shared_ptr<db::HoldingBlobStore>> get() const {
    std::lock_guard g(mu_);
    return stores_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<db::HoldingBlobStore>> stores_;
};

// Makes content that depends on the size and seed alone, is hard to compress and differs between
// seeds, so a mixed-up file is noticed.
std::string patterned(size_t n, int seed) {
  std::string out(n, '\0');
  // The state must not be zero, because the shifts and xors below would keep it zero for good.
  // Adding 1 keeps seed 0 away from that: its state starts at 2654435761.
  uint32_t x = 2654435761u * static_cast<uint32_t>(seed + 1);
  for (char& ch : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return out;
}

// A root keeps the blobs it carried only while they are needed: after many files each way and a
// file of several chunks, once everything is acknowledged and written, no blob is held and what
// is kept stays within the bound. Changes made after that still travel both ways.
TEST_F(DaemonPairTest, ARootKeepsTheBlobsItCarriedOnlyWithinItsBound) {
  // 65536 bytes, far less than the 1440000 bytes of small files and the 3146728 of the big one, so
  // a root cannot simply keep all it carried.
  constexpr uint64_t kBound = 64 << 10;
  constexpr int kFiles = 120;
  auto stores = std::make_shared<RootStores>();
  Adjust adjust = [stores](Config& c, EventLoopParts& p) {
    c.client_blob_cache_bytes = kBound;
    // The capture copies the existing engine function before the assignment replaces it, so inner
    // is the original and not this wrapper.
    p.run_engine = [stores, inner = p.run_engine](std::shared_ptr<const RootRun> run,
                                                  async_util::WatchReceiver<bool> stop) {
      // Must come before the next line, which moves run away.
      stores->add(run->blob_store);
      return inner(std::move(run), std::move(stop));
    };
  };
  run([&]() -> awaitable<void> {
    auto da = std::make_shared<Daemon>();
    auto db = std::make_shared<Daemon>();
    JoinHandle<Status> ha = start(main_a_.path(), a_, da, adjust);
    JoinHandle<Status> hb = start(main_b_.path(), b_, db, adjust);
    std::vector<std::pair<Path, std::string>> expected;  // where, what
    stdfs::create_directories(root_a_.path() / "a");
    stdfs::create_directories(root_b_.path() / "b");
    for (int i = 0; i < kFiles; ++i) {
      std::string on_a = patterned(6000, i);
      // Seeds 0 to 119 for A and 120 to 239 for B, so no two small files are made from the same
      // seed.
      std::string on_b = patterned(6000, kFiles + i);
      std::string name = fmt::format("{}", i);
      { std::ofstream(root_a_.path() / "a" / name, std::ios::binary) << on_a; }
      { std::ofstream(root_b_.path() / "b" / name, std::ios::binary) << on_b; }
      // Expected on the opposite side from where it was written: A's files below B's root, and B's
      // below A's.
      expected.emplace_back(root_b_.path() / "a" / name, std::move(on_a));
      expected.emplace_back(root_a_.path() / "b" / name, std::move(on_b));
    }
    std::string big = patterned(3 * 1048576 + 1000, 9999);
    { std::ofstream(root_b_.path() / "big", std::ios::binary) << big; }
    expected.emplace_back(root_a_.path() / "big", big);
    std::function<bool()> arrived = [&] {
      for (const auto& [where, what] : expected) {
        if (read(where) != what) return false;
      }
      return true;
    };
    bool all = co_await eventually(arrived);
    EXPECT_TRUE(all) << "not equal within the bound";

    std::function<bool()> let_go = [&] {
      std::vector<std::shared_ptr<db::HoldingBlobStore>> list = stores->get();
      // Fewer than two stores means that a daemon's engine has not started yet; an empty list
      // would otherwise pass as having no holds.
      if (list.size() < 2) return false;
      for (const auto& st : list) {
        if (st->usage().holds != 0) return false;
      }
      return true;
    };
    bool none_held = co_await eventually(let_go);
    EXPECT_TRUE(none_held) << "blobs are still held once everything arrived";
    for (const auto& st : stores->get()) {
      db::HoldingBlobStore::Usage u = st->usage();
      // The bound covers a fixed overhead for each blob besides its bytes: ten kept blobs with
      // 60000 bytes in all leave 5536 bytes for ten overheads. It is checked after the holds are
      // gone.
      EXPECT_LE(u.bytes + u.blobs * db::HoldingBlobStore::kEntryOverhead, kBound);
    }

    // What was dropped on either side does not stand in the way of what comes next.
    std::string edited = patterned(6000, 77777);
    { std::ofstream(root_a_.path() / "b" / "0", std::ios::binary) << edited; }
    { std::ofstream(root_b_.path() / "a" / "1", std::ios::binary) << edited; }
    std::function<bool()> edits = [&] {
      return read(root_b_.path() / "b" / "0") == edited &&
             read(root_a_.path() / "a" / "1") == edited;
    };
    bool edits_arrived = co_await eventually(edits);
    EXPECT_TRUE(edits_arrived) << "the edits did not arrive within the bound";

    co_await stop_both(da, db, ha, hb);
  });
}

}  // namespace
}  // namespace dovranel::initialize
