// Two real dovranel daemons on this machine, each with its own main directory: A is the folder's
// source of truth with a fixed local port on 127.0.0.1, B reaches it over a route without TLS.
// The web API stand-in answers both servers' token checks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>

#include "base/async_util.h"
#include "config.h"
#include "protocol/connection.h"
#include "protocol/crypt.h"
#include "daemon_testutil.h"
#include "forwarder.h"
#include "storage/persist.h"
#include "program_testutil.h"
#include "relay.h"
#include "serving.h"
#include "testutil.h"
#include "webapi.h"

namespace dovranel {
namespace {

namespace stdfs = std::filesystem;
using Path = stdfs::path;
using namespace std::chrono_literals;

// How long both trees may take to become equal after a change before the test fails: 120 s, or a
// third of the longer hang limit CTest gives a test it lets run longer under a sanitizer
// (DOVRANEL_HANG_LIMIT, see dovranel_slow_tests), whose large tree then takes minutes to cross.
std::chrono::seconds converge_limit() {
  const char* longer = std::getenv("DOVRANEL_HANG_LIMIT");
  const std::chrono::seconds share(longer != nullptr ? std::atoll(longer) / 3 : 0);
  return std::max<std::chrono::seconds>(120s, share);
}
const std::chrono::seconds kConverge = converge_limit();

// How often a wait for the daemons looks: reading whole trees costs the daemons' time too. A
// wait for the moment of a kill looks often (a moment before the kill is what is tested).
constexpr std::chrono::milliseconds kLookEvery{100};
constexpr std::chrono::milliseconds kLookOften{5};

// `testutil::wait_until` `cond()` for as long as trees may take to converge.
template <class F>
bool wait_for_state(F&& cond, std::string_view what,
                    std::chrono::milliseconds look_every = kLookEvery,
                    std::source_location at = std::source_location::current()) {
  return testutil::wait_until(std::forward<F>(cond), what, kConverge, look_every, at);
}

using testutil::edit_variety;
using testutil::free_port;
using testutil::poll_until;
using testutil::leftovers;
using testutil::make_variety;
using testutil::read_file;
using testutil::tree_of;
using testutil::write_file;

// The names of the staging directories under a daemon's temporary directory.
std::set<std::string> staging_dirs(const Path& tmp) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(tmp, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("dovranel-staging-")) out.insert(n);
  }
  return out;
}

// One daemon process; a failed start fails the test.
class Daemon : public testutil::DaemonProcess {
 public:
  using DaemonProcess::DaemonProcess;
  void start() {
    try {
      DaemonProcess::start();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  void stop() {
    if (!running()) return;
    EXPECT_TRUE(DaemonProcess::stop()) << log_text();
  }
};

struct PairOptions {
  config::Mode a_mode = config::Mode::PushPull;
  config::Mode b_mode = config::Mode::PushPull;
  std::optional<std::string> passphrase;
  // B's route to A goes to this port instead of A's (a forwarder).
  std::optional<uint16_t> route_port;
  // The relay both use; without one they have no relay.
  std::optional<uint16_t> relay_port;
  // B has no route to A and reaches it through the relay.
  bool brokered = false;
  // The folder's source of truth is the relay ("server") instead of A.
  bool server_folder = false;
  // A reaches the relay at this port instead (a forwarder).
  std::optional<uint16_t> a_relay_port;
  // Roots configured on B before its own.
  std::vector<Path> b_roots_before;
};

class TwoDaemonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.add_token("tok", "u1");
    a_id_ = Uuid::new_v4();
    port_ = free_port();
  }
  void configure(const PairOptions& o) {
    options_ = o;
    write_config(main_a_.path(), a_id_, root_a_.path(), o.a_mode, o.passphrase, false);
    write_config(main_b_.path(), Uuid::new_v4(), root_b_.path(), o.b_mode, o.passphrase,
                 !o.brokered && !o.server_folder, o.b_roots_before);
    a_ = std::make_unique<Daemon>(main_a_.path(), api_.base_url());
    b_ = std::make_unique<Daemon>(main_b_.path(), api_.base_url());
  }
  void write_config(const Path& main, Uuid id, const Path& root, config::Mode mode,
                    const std::optional<std::string>& passphrase, bool route,
                    const std::vector<Path>& roots_before = {}) {
    config::UserConfig u;
    u.unique_id = id;
    u.credentials.user_id = "u1";
    u.credentials.authentication_token = "tok";
    u.credentials.e2e_encryption_password = passphrase;
    u.prop.source_of_truth = options_.server_folder ? prot::SourceOfTruth::server()
                                                    : prot::SourceOfTruth::machine(a_id_);
    u.prop.host = "127.0.0.1";
    // Without a relay, advertising and brokering are not used.
    u.prop.port = options_.relay_port ? *options_.relay_port : free_port();
    if (id == a_id_ && options_.a_relay_port) u.prop.port = *options_.a_relay_port;
    u.prop.log_level = "info";
    u.prop.expose_port = port_;
    config::Sync s;
    s.path = root;
    s.mode = mode;
    for (const Path& p : roots_before) {
      config::Sync other = s;
      other.path = p;
      other.folder = "other";
      u.sync.push_back(other);
    }
    u.sync.push_back(s);
    if (route)
      u.routes[a_id_] = config::Route{"127.0.0.1", options_.route_port.value_or(port_), true};
    Result<std::string> text = u.to_toml();
    ASSERT_TRUE(text.ok()) << text.error().text();
    write_file(main / "Config.toml", *text);
  }
  // Waits until both roots hold the same tree.
  ::testing::AssertionResult converge() {
    auto diff = testutil::wait_converged(root_a_.path(), *a_, root_b_.path(), *b_, kConverge);
    return diff ? ::testing::AssertionFailure() << *diff : ::testing::AssertionSuccess();
  }
  // Starts both, makes changes on both sides, then edits them, each time until both agree; then
  // stops both.
  void exchange_both_ways() {
    a_->start();
    b_->start();
    make_variety(root_a_.path(), "from a");
    make_variety(root_b_.path(), "from b");
    ASSERT_TRUE(converge());
    edit_variety(root_a_.path(), "from a");
    edit_variety(root_b_.path(), "from b");
    ASSERT_TRUE(converge());
    b_->stop();
    a_->stop();
  }
  // The relay stand-in's settings as the source of truth of this account's "server" folders.
  testbed::ServingOptions server_folders(const Path& dir) const {
    testbed::ServingOptions so;
    so.main_dir = dir;
    so.settings.user_id = "u1";
    so.settings.api_base = api_.base_url();
    return so;
  }
  testbed::WebApiStandIn api_;
  testutil::TempDir main_a_, main_b_, root_a_, root_b_;
  PairOptions options_;
  Uuid a_id_;
  uint16_t port_ = 0;
  std::unique_ptr<Daemon> a_, b_;
};

TEST_F(TwoDaemonsTest, ChangesOnEitherSideArriveOnTheOther) {
  configure({});
  a_->start();
  b_->start();
  make_variety(root_a_.path(), "from a");
  make_variety(root_b_.path(), "from b");
  write_file(root_a_.path() / "big", std::string(50 << 20, 'x') + "end");
  ASSERT_TRUE(converge());
  edit_variety(root_a_.path(), "from a");
  edit_variety(root_b_.path(), "from b");
  ASSERT_TRUE(converge());
  EXPECT_EQ(read_file(root_b_.path() / "from a" / "renamed"), "renamed");
  EXPECT_FALSE(stdfs::exists(root_b_.path() / "from a" / "to delete"));
  b_->stop();
  a_->stop();
}

// A configured root that is a file is named in the log and skipped; the daemon runs the root
// after it.
TEST_F(TwoDaemonsTest, ARootThatIsAFileIsSkippedAndTheOthersSynchronise) {
  const Path file = main_b_.path() / "not a directory";
  write_file(file, "a file");
  PairOptions o;
  o.b_roots_before = {file};
  configure(o);
  a_->start();
  b_->start();
  write_file(root_a_.path() / "arrives.txt", "from a");
  write_file(root_b_.path() / "goes.txt", "from b");
  ASSERT_TRUE(converge());
  EXPECT_NE(b_->log_text().find("Path " + file.string() +
                                " cannot be synchronised, skipping it: creating sync directory: "
                                "Not a directory (os error 20)"),
            std::string::npos)
      << b_->log_text();
  EXPECT_EQ(read_file(file), "a file");
  b_->stop();
  a_->stop();
}

// B synchronised a root and is then set to a directory inside it (as pairing a subdirectory
// does): the new root's state is saved, and its restart starts from it, not from nothing.
TEST_F(TwoDaemonsTest, ARootMovedInsideAnotherSavesItsStateAndKeepsItAcrossARestart) {
  configure({});
  a_->start();
  b_->start();
  stdfs::create_directories(root_a_.path() / "proj");
  write_file(root_a_.path() / "proj" / "one.txt", "one");
  ASSERT_TRUE(converge());
  b_->stop();

  const Path proj = stdfs::canonical(root_b_.path() / "proj");
  Result<config::InitInfo> info = config::InitInfo::create(main_b_.path());
  ASSERT_TRUE(info.ok()) << info.error().text();
  info->config.sync = {config::Sync{proj, config::Mode::PushPull, "proj", {}}};
  write_file(main_b_.path() / "Config.toml", *info->config.to_toml());
  const Path state = persist::construct_syncstate_path(main_b_.path(), proj);
  auto saved_index = [&]() -> uint64_t {
    auto s = persist::load_state_blocking(state);
    return s.ok() && s->has_value() ? (*s)->offset.index : 0;
  };
  // Waits until the saved offset passes `index`.
  auto saved_past = [&](uint64_t index) {
    return wait_for_state([&] { return saved_index() > index; }, "the saved offset to move on");
  };
  const size_t log_start = b_->log_text().size();
  b_->start();
  write_file(proj / "two.txt", "two");
  ASSERT_TRUE(saved_past(0)) << b_->log_text().substr(log_start);
  b_->stop();
  // A state started again from nothing would have a new dedup_id.
  auto saved = [&] {
    auto s = persist::load_state_blocking(state);
    EXPECT_TRUE(s.ok() && s->has_value());
    return s.ok() && s->has_value() ? **s : persist::PersistState{};
  };
  const persist::PersistState before = saved();
  b_->start();
  write_file(proj / "three.txt", "three");
  EXPECT_TRUE(saved_past(before.offset.index)) << b_->log_text().substr(log_start);
  b_->stop();
  EXPECT_EQ(saved().dedup_id, before.dedup_id);
  a_->stop();
  const std::string log = b_->log_text().substr(log_start);
  for (const char* bad : {"Could not save state", "Could not create parent", "Error reading state"})
    EXPECT_EQ(log.find(bad), std::string::npos) << log;
}

// A file name is text from outside. One holding a newline and terminal escapes arrives under its
// own name, while the log lines of both daemons and `tail` show it escaped, on one line.
TEST_F(TwoDaemonsTest, AFileNameForgesNoLogLineAndReachesNoTerminalRaw) {
  configure({});
  a_->start();
  b_->start();
  testutil::Program tail(main_a_.path(), {"tail"});
  ASSERT_TRUE(tail.wait_out("'dovranel tail' process connected")) << tail.err();
  const std::string name = "x\n[WARN] forged\x1b]0;t\a";
  write_file(root_a_.path() / name, "forged");
  ASSERT_TRUE(converge());
  EXPECT_EQ(read_file(root_b_.path() / name), "forged");
  const std::string shown = R"("x\n[WARN] forged\u{1b}]0;t\u{7}")";
  ASSERT_TRUE(tail.wait_out(shown)) << tail.out();
  b_->stop();
  a_->stop();
  const std::string lines[] = {a_->log_text(), b_->log_text(), tail.out()};
  for (const std::string& text : lines) {
    EXPECT_NE(text.find(shown), std::string::npos) << text;
    EXPECT_EQ(text.find("\n[WARN] forged"), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\x1b\a"), std::string::npos) << text;
  }
}

// The serving side's store, the roots' states and the staging directories are for the daemons'
// user only, even under main directories that others may enter, with the usual umask.
TEST_F(TwoDaemonsTest, StoreStatesAndStagingAreOwnerOnlyUnderAnOpenMainDirectory) {
  configure({});
  for (const Path& main : {main_a_.path(), main_b_.path()}) {
    stdfs::permissions(main, static_cast<stdfs::perms>(0755));
  }
  const mode_t umask_before = ::umask(022);
  a_->start();
  b_->start();
  ::umask(umask_before);
  write_file(root_a_.path() / "from a.txt", "alpha");
  write_file(root_b_.path() / "from b.txt", "bravo");
  ASSERT_TRUE(converge());
  const auto mode = [](const Path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  // Every directory from `top` down is 0700 and every file 0600.
  const auto owner_only = [&](const Path& top) {
    ASSERT_TRUE(stdfs::is_directory(top)) << top;
    EXPECT_EQ(mode(top), 0700u) << top;
    for (const auto& e : stdfs::recursive_directory_iterator(top)) {
      EXPECT_EQ(mode(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
    }
  };
  owner_only(main_a_.path() / "db");
  for (const Path& main : {main_a_.path(), main_b_.path()}) {
    owner_only(main / "state");
    const std::set<std::string> staging = staging_dirs(main / "tmp");
    EXPECT_FALSE(staging.empty());
    for (const std::string& d : staging) EXPECT_EQ(mode(main / "tmp" / d), 0700u) << d;
  }
  b_->stop();
  a_->stop();
}

// A tree of 1000 files in 10 directories, made beside the source of truth's root and moved in
// whole, is kept on both sides; removed again with everything in it, nothing of it stays on
// either side (no directory is kept or sent back).
// The resident memory of process `pid` in bytes (0 when it cannot be read).
uint64_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The serving port flooded while the web API never answers: idle sockets from many addresses,
// and peers that open the link, greet with a token and then send large frames, again and again.
// The source of truth runs with 256 descriptors. Its resident memory stays within a bound
// during the flood, and a file written on the other machine during the flood arrives soon after
// it ends.
TEST_F(TwoDaemonsTest, AFloodOfUnauthenticatedPeersStaysBoundedAndServingResumesAfterIt) {
  // Above what A held before the flood (a sanitizer's quarantine keeps freed memory, and its
  // shadow memory grows with what the frames touch).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr uint64_t kMemoryBound = 256ull << 20;
#else
  constexpr uint64_t kMemoryBound = 24ull << 20;
#endif
  constexpr auto kArrival = 25s;                   // after the flood ends
  // The flood lasts this long, and longer (within the bound) until its talkers have reached the
  // token check and A has refused connections beyond its limits: a slow build gets there later.
  constexpr auto kFlood = 5s, kFloodBound = 60s;
  // A at 256 descriptors takes 64 unauthenticated connections, 8 per address: the idle sockets
  // come from 4 addresses, each talker from one of its own.
  constexpr int kIdle = 300, kIdleAddresses = 4, kTalkers = 40;
  // This process holds the flood's sockets.
  struct rlimit lim {};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ASSERT_GE(lim.rlim_cur, 2000u);

  configure(PairOptions{});
  a_->set_wrapper({"prlimit", "--nofile=256:256", "--"});
  a_->start();
  b_->start();
  write_file(root_b_.path() / "before.txt", "before the flood");
  ASSERT_TRUE(converge());
  const uint64_t baseline = resident_bytes(a_->pid());
  ASSERT_GT(baseline, 0u);

  const size_t lookups_before = api_.records().size();
  api_.set_mode(testbed::WebApiStandIn::Mode::Hang);
  async_util::Runtime rt(4);
  std::atomic<bool> flooding{true};
  const auto sot = prot::SourceOfTruth::machine(a_id_);
  const auto config = std::make_shared<Config>();
  namespace asio = boost::asio;
  const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port_);
  using async_util::awaitable;
  auto connect_from =
      [&](const std::string& from) -> awaitable<std::optional<asio::ip::tcp::socket>> {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    sock.open(asio::ip::tcp::v4(), ec);
    if (!ec) sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(from), 0), ec);
    if (ec) co_return std::nullopt;
    auto [cec] = co_await sock.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::nullopt;
    co_return std::optional<asio::ip::tcp::socket>(std::move(sock));
  };
  // Idle sockets, opened again whenever the server closes one.
  auto idle = [&](int i) -> awaitable<void> {
    const std::string from = "127.0.1." + std::to_string(1 + i % kIdleAddresses);
    while (flooding) {
      std::optional<asio::ip::tcp::socket> s = co_await connect_from(from);
      if (!s) continue;
      char c;
      (void)co_await s->async_read_some(asio::buffer(&c, 1),
                                       asio::as_tuple(asio::use_awaitable));
    }
  };
  // Peers with the link's key and a token the web API never answers for, then frames of 1 MiB.
  auto talker = [&](int i) -> awaitable<void> {
    const std::string from = "127.0.2." + std::to_string(1 + i);
    while (flooding) {
      std::optional<asio::ip::tcp::socket> s = co_await connect_from(from);
      if (!s) continue;
      auto stream = connection::plain_tcp(std::move(*s));
      prot::ConnectionRequest req = prot::PrimaryConnection{};
      if (!(co_await connection::write_message(*stream, req)).ok()) continue;
      auto link = co_await connection::establish_connection<prot::ProtocolMessage>(
          config, std::move(stream), std::string("flood"), true, crypt::key_from(sot));
      if (!link.ok()) continue;
      prot::ClientHello h;
      h.greeting.mode = RwMode{true, true};
      h.greeting.namespace_ = std::make_shared<const Namespace>(Namespace{"u1", "docs"});
      h.greeting.auth_token = "tok";
      if (!(co_await link->sender.send(prot::ProtocolMessage(std::move(h)))).ok()) continue;
      for (;;) {
        prot::BlobMessage part =
            prot::ProvideBlob{Id(), BlobPart{0, SharedBytes(Bytes(1 << 20, 0x5a)), 1 << 20}};
        if (!(co_await link->sender.send(prot::ProtocolMessage(std::move(part)))).ok()) break;
      }
    }
  };
  std::vector<async_util::JoinHandle<void>> flood;
  for (int i = 0; i < kTalkers; ++i) {
    flood.push_back(async_util::spawn(rt.executor(), [&talker, i]() { return talker(i); }));
  }
  for (int i = 0; i < kIdle; ++i) {
    flood.push_back(async_util::spawn(rt.executor(), [&idle, i]() { return idle(i); }));
  }
  // A file written on the other machine while the flood holds the port.
  write_file(root_b_.path() / "during.txt", "written during the flood");
  uint64_t peak = baseline;
  const auto flood_start = std::chrono::steady_clock::now();
  auto bounds_reached = [&] {
    return api_.records().size() > lookups_before &&
           a_->log_text().find("Refused ") != std::string::npos;
  };
  for (;;) {
    peak = std::max(peak, resident_bytes(a_->pid()));
    const auto now = std::chrono::steady_clock::now();
    if (now >= flood_start + kFloodBound || (now >= flood_start + kFlood && bounds_reached()))
      break;
    // The sampling interval of the measurement, not a wait.
    std::this_thread::sleep_for(50ms);
  }
  flooding = false;
  api_.set_mode(testbed::WebApiStandIn::Mode::Normal);
  for (auto& h : flood) h.abort();
  for (auto& h : flood) (void)rt.block_on([&h]() { return h.join(); });
  const auto ended = std::chrono::steady_clock::now();
  std::cout << "resident memory of A: " << baseline / 1024 << " KiB before the flood, peak "
            << peak / 1024 << " KiB during it\n";
  EXPECT_LT(peak, baseline + kMemoryBound) << a_->log_text();
  ASSERT_TRUE(a_->alive()) << a_->log_text();
  // The flood reached the bounds, and its talkers the token check.
  EXPECT_NE(a_->log_text().find("Refused "), std::string::npos);
  EXPECT_GT(api_.records().size(), lookups_before);

  const Path arrived = root_a_.path() / "during.txt";
  poll_until([&] { return read_file(arrived) == "written during the flood"; }, kArrival);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - ended);
  std::cout << "the file written during the flood arrived " << took.count()
            << " ms after it ended\n";
  EXPECT_EQ(read_file(arrived), "written during the flood")
      << "--- A's log ---\n" << a_->log_text() << "\n--- B's log ---\n" << b_->log_text();
  b_->stop();
  a_->stop();
}

// Sets or clears the immutable flag of the directory `dir`. Returns the system's error text, or
// nothing when it is done.
std::optional<std::string> set_immutable(const Path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::string("opening: ") + std::strerror(errno);
  int flags = 0;
  std::optional<std::string> error;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    error = std::string("reading the flags: ") + std::strerror(errno);
  } else {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
      error = std::string("setting the flags: ") + std::strerror(errno);
  }
  ::close(fd);
  return error;
}

// A directory on B that takes no file (immutable) while B runs with 256 descriptors: the file
// meant for it keeps failing, and the many files sent to another directory after it, more than B
// has descriptors, all arrive meanwhile, since none of the changelists waiting behind the stuck
// one holds a descriptor. Once the directory takes files again, B writes the stuck file on its
// own.
TEST_F(TwoDaemonsTest, AStuckDirectoryHoldsBackNoOtherFileAndItsFileFollowsOnceItIsFreed) {
  constexpr int kFiles = 400;
  configure({});
  b_->set_wrapper({"prlimit", "--nofile=256:256", "--"});
  a_->start();
  b_->start();
  stdfs::create_directories(root_a_.path() / "stuck");
  stdfs::create_directories(root_a_.path() / "many");
  write_file(root_a_.path() / "stuck" / "first.txt", "first");
  ASSERT_TRUE(converge());
  const Path stuck = root_b_.path() / "stuck";
  if (auto e = set_immutable(stuck, true)) {
    GTEST_SKIP() << "no immutable flag on " << stuck << ": " << *e;
  }
  struct Unstick {
    Path dir;
    ~Unstick() { (void)set_immutable(dir, false); }
  } unstick{stuck};
  const size_t b_log = b_->log_text().size();
  write_file(root_a_.path() / "stuck" / "held.txt", "held");
  ASSERT_TRUE(wait_for_state(
      [&] { return b_->log_text().find("retrying in", b_log) != std::string::npos; },
      "B's first failure to write into the stuck directory"));
  for (int i = 0; i < kFiles; ++i) {
    write_file(root_a_.path() / "many" / ("f" + std::to_string(i)), std::to_string(i));
  }
  const auto arrived = [&] {
    std::error_code ec;
    auto it = stdfs::directory_iterator(root_b_.path() / "many", ec);
    return ec ? 0 : std::distance(it, stdfs::directory_iterator());
  };
  EXPECT_TRUE(wait_for_state([&] { return arrived() == kFiles; }, "every file of many/ on B"))
      << arrived() << " of " << kFiles << "\n" << b_->log_text();
  EXPECT_FALSE(stdfs::exists(stuck / "held.txt"));
  ASSERT_EQ(set_immutable(stuck, false), std::nullopt);
  ASSERT_TRUE(converge());
  EXPECT_EQ(read_file(stuck / "held.txt"), "held");
  b_->stop();
  a_->stop();
}

TEST_F(TwoDaemonsTest, ALargeTreeMovedInAndRemovedAgainEndsTheSameOnBothSides) {
  configure({});
  a_->start();
  b_->start();
  const Path outside = main_a_.path() / "made beside";
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 100; ++f) {
      const Path p = outside / ("d" + std::to_string(d)) / ("f" + std::to_string(f));
      stdfs::create_directories(p.parent_path());
      write_file(p, "file " + std::to_string(d) + "/" + std::to_string(f));
    }
  }
  stdfs::rename(outside, root_a_.path() / "tree");
  ASSERT_TRUE(converge());
  auto files = [](const Path& root) {
    size_t n = 0;
    for (const auto& [path, what] : tree_of(root)) n += path.starts_with("tree/d");
    return n;
  };
  EXPECT_EQ(files(root_a_.path()), 1010u);  // the files and their directories
  EXPECT_EQ(files(root_b_.path()), 1010u);

  stdfs::remove_all(root_a_.path() / "tree");
  // What arrives after the removal has gone out comes after anything sent back because of it.
  write_file(root_a_.path() / "after", "after");
  wait_for_state([&] { return stdfs::exists(root_b_.path() / "after"); }, "the file made after");
  ASSERT_TRUE(converge());
  EXPECT_EQ(tree_of(root_a_.path()).size(), 1u) << a_->log_text();
  EXPECT_EQ(tree_of(root_b_.path()).size(), 1u) << b_->log_text();
  b_->stop();
  a_->stop();
}

// A machine keeps none of the chunks it sends from its own large files: content it made comes
// back to it whole from the source of truth, moved to a new directory there or patched in place
// on the other machine.
TEST_F(TwoDaemonsTest, LargeContentComesBackToTheMachineThatMadeIt) {
  configure({});
  a_->start();
  b_->start();
  auto large = [](uint32_t seed) {
    const std::vector<unsigned char> bytes = testutil::random_bytes(3 << 20, seed);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string made_on_b = large(1);
  write_file(root_b_.path() / "made on b.bin", made_on_b);
  ASSERT_TRUE(converge());
  const Path deep = root_a_.path() / "new" / "deep" / "dir";
  stdfs::create_directories(deep);
  write_file(deep / "beside", "beside");
  stdfs::rename(root_a_.path() / "made on b.bin", deep / "moved.bin");
  ASSERT_TRUE(converge());
  EXPECT_EQ(read_file(root_b_.path() / "new" / "deep" / "dir" / "moved.bin"), made_on_b);

  std::string made_on_a = large(2);
  write_file(root_a_.path() / "made on a.bin", made_on_a);
  ASSERT_TRUE(converge());
  const std::string patch(13822, 'p');
  {
    std::fstream f(root_b_.path() / "made on a.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1606313);
    f.write(patch.data(), static_cast<std::streamsize>(patch.size()));
    ASSERT_TRUE(f.good());
  }
  made_on_a.replace(1606313, patch.size(), patch);
  ASSERT_TRUE(converge());
  EXPECT_EQ(read_file(root_a_.path() / "made on a.bin"), made_on_a);
  b_->stop();
  a_->stop();
}

TEST_F(TwoDaemonsTest, WithOnePassphraseOnBothRoots) {
  PairOptions o;
  o.passphrase = "shared secret";
  configure(o);
  exchange_both_ways();
}

TEST_F(TwoDaemonsTest, ChangesMadeWhileOneSideIsStoppedArriveAfterItsStart) {
  configure({});
  a_->start();
  b_->start();
  make_variety(root_a_.path(), "first");
  ASSERT_TRUE(converge());
  b_->stop();
  make_variety(root_a_.path(), "while b was down");
  make_variety(root_b_.path(), "made on b offline");
  edit_variety(root_a_.path(), "first");
  b_->start();
  ASSERT_TRUE(converge());
  b_->stop();
  a_->stop();
}

TEST_F(TwoDaemonsTest, KilledDuringALargePullTheReceiverConvergesAfterARestart) {
  configure({});
  a_->start();
  b_->start();
  write_file(root_a_.path() / "big", std::string(64 << 20, 'y'));
  // Kill B once the pull of the large file has begun.
  wait_for_state([&] { return b_->log_text().find("Writing big") != std::string::npos; },
                 "B to start writing the large file", kLookOften);
  // The staging directory is made when the first staging file is, a moment after that line.
  std::set<std::string> killed_staging;
  wait_for_state([&] { return !(killed_staging = staging_dirs(main_b_.path() / "tmp")).empty(); },
                 "B's staging directory", kLookOften);
  b_->kill(SIGKILL);
  b_->start();
  ASSERT_TRUE(converge());
  EXPECT_EQ(leftovers(root_b_.path()), std::vector<std::string>{});
  // What B had written of it for A before the kill is not taken for B's own change: A's file
  // stays whole.
  EXPECT_TRUE(read_file(root_a_.path() / "big") == std::string(64 << 20, 'y'));
  // The killed daemon's staging directory, with its unfinished staging file, went at the start.
  for (const std::string& gone : killed_staging)
    EXPECT_EQ(staging_dirs(main_b_.path() / "tmp").count(gone), 0u)
        << gone << "\n"
        << testutil::run_command("ls -la '" + (main_b_.path() / "tmp").string() + "'/*")
        << b_->log_text();
  b_->stop();
  a_->stop();
}

// The source of truth killed with SIGKILL while the chunks of B's large files and their events
// arrive: what it told B it has (each chunk, which ends B's push of it) and what it journaled
// is on its disk, so after its restart every journaled event's content is whole there and both
// roots end equal. Each file is killed at a point of its own: when B hands its event on (its
// chunks all pushed), and a moment later.
TEST_F(TwoDaemonsTest, TheSourceOfTruthKilledWhileLargeFilesArriveKeepsWhatItsJournalNames) {
  configure({});
  a_->start();
  b_->start();
  const std::vector<std::chrono::milliseconds> after_the_event = {0ms, 15ms};
  for (size_t i = 0; i < after_the_event.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string name = "large " + std::to_string(i) + ".bin";
    const std::vector<unsigned char> bytes = testutil::random_bytes(6 << 20, 40 + i);
    const size_t b_log = b_->log_text().size();
    write_file(main_b_.path() / name, std::string(bytes.begin(), bytes.end()));
    stdfs::rename(main_b_.path() / name, root_b_.path() / name);
    wait_for_state(
        [&] { return b_->log_text().find("vent for " + name, b_log) != std::string::npos; },
        "B to hand on the large file's event", std::chrono::milliseconds(1));
    // The point of the kill, after the event: part of what is tested.
    std::this_thread::sleep_for(after_the_event[i]);
    a_->kill(SIGKILL);
    a_->start();
    ASSERT_TRUE(converge());
    EXPECT_EQ(a_->log_text().find("Blob message: blob"), std::string::npos) << a_->log_text();
  }
  b_->stop();
  a_->stop();
}

// The source of truth ended right after B's events were acknowledged, by a stop and then by
// SIGKILL: nothing it acknowledged is lost.
TEST_F(TwoDaemonsTest, TheSourceOfTruthStoppedOrKilledAfterAcknowledgingLosesNothing) {
  configure({});
  a_->start();
  b_->start();
  make_variety(root_b_.path(), "acknowledged before a stop");
  ASSERT_TRUE(converge());
  a_->stop();
  a_->start();
  make_variety(root_b_.path(), "acknowledged before a kill");
  ASSERT_TRUE(converge());
  a_->kill(SIGKILL);
  // What A acknowledged is in its journal: a fresh pull side sees it all.
  a_->start();
  testutil::TempDir fresh_main, fresh_root;
  b_->stop();
  write_config(main_b_.path(), Uuid::new_v4(), fresh_root.path(), config::Mode::Pull, std::nullopt,
               true);
  stdfs::remove_all(main_b_.path() / "state");
  b_->start();
  wait_for_state([&] { return tree_of(fresh_root.path()) == tree_of(root_b_.path()); },
                 "the fresh pull side to hold the journal's tree");
  EXPECT_EQ(tree_of(fresh_root.path()), tree_of(root_b_.path())) << b_->log_text();
  b_->stop();
  a_->stop();
}

// The source of truth stopped while it is busy (many files arriving from B, two large ones among
// them, commits and transfers under way, its own root applying what arrived), again and again:
// each stop ends within its bound, and what it acknowledged is kept, so that once it runs again
// both roots become equal.
TEST_F(TwoDaemonsTest, ABusySourceOfTruthStopsWithinItsBoundAndKeepsWhatItAcknowledged) {
  // The daemon's own stop takes at most 25 s; the process's start and end take a moment more.
  constexpr std::chrono::seconds kStopLimit{60};
  configure({});
  a_->start();
  b_->start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string dir = "busy " + std::to_string(round);
    const Path made = main_b_.path() / dir;
    stdfs::create_directories(made);
    for (int i = 0; i < 1500; ++i) write_file(made / ("f" + std::to_string(i)), std::to_string(i));
    for (uint32_t i = 0; i < 2; ++i) {
      const std::vector<unsigned char> bytes = testutil::random_bytes(8 << 20, 100 * round + i);
      write_file(made / ("large" + std::to_string(i)), std::string(bytes.begin(), bytes.end()));
    }
    stdfs::rename(made, root_b_.path() / dir);
    // Stopped once the first of them have arrived, with most still on their way.
    const Path arrived = root_a_.path() / dir;
    ASSERT_TRUE(wait_for_state(
        [&] {
          std::error_code ec;
          auto it = stdfs::directory_iterator(arrived, ec);
          return !ec && std::distance(it, stdfs::directory_iterator()) >= 20;
        },
        "the first files to reach A", kLookOften));
    ASSERT_TRUE(a_->stop_within(kStopLimit))
        << "A did not stop within " << kStopLimit.count() << " s:\n" << a_->log_text();
    a_->start();
    ASSERT_TRUE(converge());
  }
  b_->stop();
  a_->stop();
}

// Both daemons running, B's route to A through a forwarder that the test can cut.
class CutRouteTest : public TwoDaemonsTest {
 protected:
  void SetUp() override {
    TwoDaemonsTest::SetUp();
    forwarder_.emplace(port_);
    PairOptions o;
    o.route_port = forwarder_->port();
    configure(o);
    a_->start();
    b_->start();
  }
  std::optional<testbed::Forwarder> forwarder_;
};

// The route's connection cut for a while and restored: changes made on both sides meanwhile
// converge without a restart.
TEST_F(CutRouteTest, ACutConnectionRestoredConvergesWithoutARestart) {
  make_variety(root_a_.path(), "before the cut");
  ASSERT_TRUE(converge());
  forwarder_->cut();
  make_variety(root_a_.path(), "on a during the cut");
  make_variety(root_b_.path(), "on b during the cut");
  edit_variety(root_b_.path(), "before the cut");
  forwarder_->restore();
  ASSERT_TRUE(converge());
  EXPECT_EQ(read_file(root_a_.path() / "before the cut" / "renamed"), "renamed");
  b_->stop();
  a_->stop();
}

// The names in `root` of the conflict copies of `stem` + `ext`.
std::vector<Path> conflict_copies(const Path& root, const std::string& stem,
                                  const std::string& ext) {
  std::vector<Path> out;
  for (const auto& e : stdfs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(stem + ".conflict-") && name.ends_with(ext)) out.push_back(e.path());
  }
  return out;
}

// Expects converged trees to hold one of `contents` at `root`/`stem``ext` and the other in its
// one conflict copy.
void expect_one_content_and_one_copy(const Path& root, const std::string& stem,
                                     const std::string& ext, std::set<std::string> contents) {
  std::vector<Path> copies = conflict_copies(root, stem, ext);
  ASSERT_EQ(copies.size(), 1u);
  std::set<std::string> found = {read_file(root / (stem + ext)), read_file(copies[0])};
  EXPECT_EQ(found, contents);
}

// Writes `text` to `root`/`name` whole, as editors save: beside the root, then moved into place.
// A write in place empties the file first, and a check that reads it then sends that state as a
// change of its own.
void write_whole(const Path& root, const std::string& name, const std::string& text) {
  const Path beside = root.parent_path() / (root.filename().string() + "-" + name + ".new");
  write_file(beside, text);
  stdfs::rename(beside, root / name);
}

// The same path changed differently on both sides at once (while the route is cut): one content
// everywhere, the other kept as a conflict copy everywhere.
TEST_F(CutRouteTest, TheSameConflictOnBothSidesEndsTheSameEverywhere) {
  write_file(root_a_.path() / "both.txt", "common");
  ASSERT_TRUE(converge());
  forwarder_->cut();
  write_whole(root_a_.path(), "both.txt", "changed on a");
  write_whole(root_b_.path(), "both.txt", "changed on b");
  forwarder_->restore();
  ASSERT_TRUE(converge());
  expect_one_content_and_one_copy(root_a_.path(), "both", ".txt",
                                  {"changed on a", "changed on b"});
  b_->stop();
  a_->stop();
}

// What a root holds while its daemon is down: B stopped, or killed right after changes it may
// not have seen yet; the changes made on B's side or on A's meanwhile reach the other side once
// B runs again, and nothing removed comes back.
struct WhileDownCase {
  const char* name;
  bool kill;   // B is killed with SIGKILL (right after changes of its own), else stopped
  bool on_a;   // the changes while B is down are made on A, else on B
};

class WhileDownTest : public TwoDaemonsTest, public ::testing::WithParamInterface<WhileDownCase> {
 protected:
  // Files in directories, an empty directory, files at the top.
  static void make_tree(const Path& root) {
    for (const char* d : {"gone dir/sub", "kept dir", "renamed dir/inner"}) {
      stdfs::create_directories(root / d);
    }
    for (int i = 0; i < 4; ++i) {
      write_file(root / "gone dir/sub" / ("f" + std::to_string(i)), "gone " + std::to_string(i));
      write_file(root / "kept dir" / ("f" + std::to_string(i)), "kept " + std::to_string(i));
      write_file(root / "renamed dir/inner" / ("f" + std::to_string(i)), "in " + std::to_string(i));
    }
    stdfs::create_directories(root / "empty dir");
    write_file(root / "edited", "before");
    write_file(root / "to rename", "renamed content");
    write_file(root / "removed", "removed");
  }
  // Removals, edits and renames of files and directories; returns the paths that must be gone.
  static std::vector<std::string> change_tree(const Path& root, const std::string& tag) {
    stdfs::remove_all(root / "gone dir");
    stdfs::remove(root / "kept dir" / "f1");
    stdfs::remove(root / "kept dir" / "f2");
    stdfs::remove(root / "empty dir");
    stdfs::remove(root / "removed");
    write_file(root / "edited", "edited on " + tag);
    write_file(root / "kept dir" / "f3", "edited on " + tag);
    stdfs::rename(root / "to rename", root / ("renamed on " + tag));
    stdfs::rename(root / "renamed dir", root / ("dir renamed on " + tag));
    return {"gone dir", "gone dir/sub", "gone dir/sub/f0", "kept dir/f1", "kept dir/f2",
            "empty dir", "removed", "to rename", "renamed dir", "renamed dir/inner/f0"};
  }
};

TEST_P(WhileDownTest, RemovalsEditsAndRenamesMadeWhileADaemonIsDownTravel) {
  const WhileDownCase c = GetParam();
  configure({});
  a_->start();
  b_->start();
  make_tree(root_a_.path());
  ASSERT_TRUE(converge());
  // B has recorded the tree it pulled: its saved offset is the source of truth's own. (A kill
  // between a write for the peer and its record leaves the path to be written again, which would
  // bring back what is removed here; an entry applied and recorded comes again harmlessly.)
  auto saved_index = [](const Path& main, const Path& root) -> uint64_t {
    auto s = persist::load_state_blocking(persist::construct_syncstate_path(main, root));
    return s.ok() && s->has_value() ? (*s)->offset.index : 0;
  };
  ASSERT_TRUE(wait_for_state(
      [&] {
        const uint64_t a_end = saved_index(main_a_.path(), root_a_.path());
        return a_end > 0 && saved_index(main_b_.path(), root_b_.path()) == a_end;
      },
      "B's saved offset to reach A's"));
  const Path changed = c.on_a ? root_a_.path() : root_b_.path();
  std::vector<std::string> gone;
  if (c.kill) {
    // Some of B's own changes reach it just before the kill, the rest while it is down.
    write_file(root_b_.path() / "made before the kill", "made");
    stdfs::remove(root_b_.path() / "kept dir" / "f0");
    gone.push_back("kept dir/f0");
    b_->kill(SIGKILL);
  } else {
    b_->stop();
  }
  for (std::string& p : change_tree(changed, c.on_a ? "a" : "b")) gone.push_back(std::move(p));
  b_->start();
  ASSERT_TRUE(converge());
  for (const Path& root : {root_a_.path(), root_b_.path()}) {
    for (const std::string& p : gone) {
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / p))) << root / p << " came back";
    }
    for (const auto& [rel, what] : tree_of(root)) {
      EXPECT_EQ(rel.find(".conflict-"), std::string::npos) << rel << " in " << root;
    }
  }
  const std::string tag = c.on_a ? "a" : "b";
  EXPECT_EQ(read_file(root_a_.path() / "edited"), "edited on " + tag);
  EXPECT_EQ(read_file(root_b_.path() / ("renamed on " + tag)), "renamed content");
  EXPECT_EQ(read_file(root_a_.path() / ("dir renamed on " + tag) / "inner" / "f2"), "in 2");
  // A restart over the unchanged tree reads nothing again and sends nothing.
  b_->stop();
  const size_t b_log = b_->log_text().size();
  b_->start();
  ASSERT_TRUE(converge());
  write_file(root_a_.path() / "after the restart", "after");
  ASSERT_TRUE(converge());
  const std::string since = b_->log_text().substr(b_log);
  EXPECT_EQ(since.find("Walk event for"), std::string::npos) << since;
  b_->stop();
  a_->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhileDownTest,
    ::testing::Values(WhileDownCase{"StoppedChangedOnB", false, false},
                      WhileDownCase{"KilledChangedOnB", true, false},
                      WhileDownCase{"StoppedChangedOnA", false, true},
                      WhileDownCase{"KilledChangedOnA", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The same files changed on both sides while B is down: both versions stay, one at the path
// and the other as its conflict copy, on both sides; a file removed on one side and edited on
// the other keeps the edit.
TEST_F(TwoDaemonsTest, APathChangedOnBothSidesWhileADaemonIsDownKeepsBothVersions) {
  configure({});
  a_->start();
  b_->start();
  write_file(root_a_.path() / "both.txt", "common");
  write_file(root_a_.path() / "removed on a.txt", "common");
  ASSERT_TRUE(converge());
  b_->stop();
  write_whole(root_a_.path(), "both.txt", "changed on a");
  write_whole(root_b_.path(), "both.txt", "changed on b");
  stdfs::remove(root_a_.path() / "removed on a.txt");
  write_whole(root_b_.path(), "removed on a.txt", "edited on b");
  b_->start();
  ASSERT_TRUE(converge());
  expect_one_content_and_one_copy(root_a_.path(), "both", ".txt", {"changed on a", "changed on b"});
  std::set<std::string> kept;
  for (const auto& [rel, what] : tree_of(root_a_.path())) {
    if (rel.starts_with("removed on a")) kept.insert(read_file(root_a_.path() / rel));
  }
  EXPECT_EQ(kept, std::set<std::string>{"edited on b"});
  b_->stop();
  a_->stop();
}

// A push-only root against a pull-only one, either way round: what the push side makes arrives
// on the pull side; the pull side's own changes never reach the push side, and the pull side
// does not even look for them.
class PushAgainstPullTest : public TwoDaemonsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PushAgainstPullTest, OnlyThePushSidesChangesTravel) {
  const bool a_pushes = GetParam();
  PairOptions o;
  o.a_mode = a_pushes ? config::Mode::Push : config::Mode::Pull;
  o.b_mode = a_pushes ? config::Mode::Pull : config::Mode::Push;
  configure(o);
  a_->start();
  b_->start();
  const Path& push_root = a_pushes ? root_a_.path() : root_b_.path();
  const Path& pull_root = a_pushes ? root_b_.path() : root_a_.path();
  Daemon& pull = a_pushes ? *b_ : *a_;
  auto wait_equal = [&]() -> ::testing::AssertionResult {
    if (poll_until([&] { return tree_of(push_root) == tree_of(pull_root); }, kConverge, kLookEvery))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the pull side did not follow\n" << a_->log_text() << b_->log_text();
  };
  make_variety(push_root, "pushed");
  ASSERT_TRUE(wait_equal());
  // The pull side's own changes, made while it is down. A root that watches its tree begins
  // with a walk of all of it once its connection's first changelist has settled, and logs the
  // watch ("Watched <root>") and each change the walk finds ("Walk event for ..."); on the pull
  // side's new connection that is done before it has taken a change the push side makes after
  // the connection came up.
  pull.stop();
  const auto push_before = tree_of(push_root);
  make_variety(pull_root, "made on the pull side");
  write_file(pull_root / "pushed" / "plain.txt", "edited on the pull side");
  stdfs::remove(pull_root / "pushed" / "empty");
  const size_t restarted_at = pull.log_text().size();
  pull.start();
  const auto since_restart = [&] { return pull.log_text().substr(restarted_at); };
  const auto connected = [&] {
    return since_restart().find("Established connection") != std::string::npos;
  };
  wait_for_state(connected, "the pull side's connection");
  write_file(push_root / "marker", "after");
  wait_for_state([&] { return read_file(pull_root / "marker") == "after"; }, "the marker");
  ASSERT_EQ(read_file(pull_root / "marker"), "after") << a_->log_text() << b_->log_text();
  const std::string pull_log = since_restart();
  EXPECT_EQ(pull_log.find("Watched "), std::string::npos) << pull_log;
  EXPECT_EQ(pull_log.find("Walk event for"), std::string::npos) << pull_log;
  auto push_after = tree_of(push_root);
  push_after.erase("marker");
  EXPECT_EQ(push_after, push_before);
  EXPECT_EQ(read_file(pull_root / "pushed" / "plain.txt"), "edited on the pull side");
  b_->stop();
  a_->stop();
}

INSTANTIATE_TEST_SUITE_P(EitherWay, PushAgainstPullTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "APushes" : "BPushes"; });

// The relay stand-in in this process, optionally the source of truth of "server" folders.
class WithRelay {
 public:
  WithRelay(testbed::RelayOptions o, std::optional<testbed::ServingOptions> serving) : rt_(2) {
    if (serving) served_.emplace(testbed::serve_server_folders(o, std::move(*serving), rt_.executor()));
    auto relay = testbed::RelayStandIn::start(rt_.executor(), std::move(o));
    EXPECT_TRUE(relay.ok()) << relay.error().text();
    if (relay.ok()) relay_ = std::move(*relay);
  }
  ~WithRelay() {
    relay_.reset();
    served_.reset();
  }
  uint16_t port() const { return relay_ ? relay_->port() : 0; }
  testbed::RelayStandIn& relay() { return *relay_; }

 private:
  async_util::Runtime rt_;
  std::optional<server::Server> served_;
  std::unique_ptr<testbed::RelayStandIn> relay_;
};

// A folder whose source of truth is the relay stand-in running this project's server: both
// daemons are its clients.
TEST_F(TwoDaemonsTest, AServerFolderThroughTheRelayKeepsBothEqual) {
  testutil::TempDir serve_dir;
  WithRelay relay({}, server_folders(serve_dir.path()));
  ASSERT_NE(relay.port(), 0);
  PairOptions o;
  o.relay_port = relay.port();
  o.server_folder = true;
  configure(o);
  exchange_both_ways();
}

// The race of one path: A changes it to A1, then, while A's link is cut, B's change to B1 is
// committed and A changes it to A2. A, B and the journal (seen by a third, pull-only root) all
// end on the same content, the other kept as a conflict copy.
TEST_F(TwoDaemonsTest, AChangeCommittedBetweenTwoLocalChangesEndsTheSameEverywhere) {
  testutil::TempDir serve_dir, main_c, root_c;
  WithRelay relay({}, server_folders(serve_dir.path()));
  ASSERT_NE(relay.port(), 0);
  testbed::Forwarder a_link(relay.port());
  PairOptions o;
  o.relay_port = relay.port();
  o.a_relay_port = a_link.port();
  o.server_folder = true;
  configure(o);
  write_config(main_c.path(), Uuid::new_v4(), root_c.path(), config::Mode::Pull, std::nullopt,
               false);
  Daemon c(main_c.path(), api_.base_url());
  a_->start();
  b_->start();
  c.start();
  auto wait_for = [&](const Path& p, const std::string& content) {
    return poll_until([&] { return read_file(p) == content; }, kConverge, kLookEvery);
  };
  write_file(root_a_.path() / "raced.txt", "A1");
  ASSERT_TRUE(wait_for(root_b_.path() / "raced.txt", "A1")) << b_->log_text();
  ASSERT_TRUE(wait_for(root_c.path() / "raced.txt", "A1")) << c.log_text();
  a_link.cut();
  write_file(root_b_.path() / "raced.txt", "B1");
  // In the journal once the pull-only root has it.
  ASSERT_TRUE(wait_for(root_c.path() / "raced.txt", "B1")) << c.log_text();
  write_file(root_a_.path() / "raced.txt", "A2");
  a_link.restore();
  ASSERT_TRUE(converge());
  wait_for_state([&] { return tree_of(root_c.path()) == tree_of(root_a_.path()); },
                 "the pull-only root to hold A's tree");
  EXPECT_EQ(tree_of(root_c.path()), tree_of(root_a_.path())) << c.log_text();
  expect_one_content_and_one_copy(root_a_.path(), "raced", ".txt", {"A2", "B1"});
  c.stop();
  b_->stop();
  a_->stop();
}

// B has no route to A and reaches it through the relay's brokering: punched on loopback, and
// relayed when the stand-in names punch addresses that refuse.
class BrokeredTest : public TwoDaemonsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BrokeredTest, AMachineFolderReachedThroughTheRelayKeepsBothEqual) {
  const bool punch = GetParam();
  testbed::RelayOptions ro;
  ro.unreachable_punch = !punch;
  WithRelay relay(ro, std::nullopt);
  ASSERT_NE(relay.port(), 0);
  PairOptions o;
  o.relay_port = relay.port();
  o.brokered = true;
  configure(o);
  a_->start();
  ASSERT_TRUE(relay.relay().wait_advertised(a_id_, 30s)) << a_->log_text();
  b_->start();
  make_variety(root_a_.path(), "from a");
  make_variety(root_b_.path(), "from b");
  ASSERT_TRUE(converge());
  edit_variety(root_a_.path(), "from a");
  ASSERT_TRUE(converge());
  // A daemon finds its punch address towards the Internet, which on a machine with a network
  // is not the loopback address the stand-in sees: the punch is tried (the punched leg between
  // two daemons is tested across network namespaces, in testbed/tests/nat_daemons_test.cc), and
  // the relayed leg serves when it fails.
  const std::string leg = punch ? "peer-to-peer connection to " + a_id_.to_string()
                                : "Established brokered connection to " + a_id_.to_string();
  EXPECT_NE(b_->log_text().find(leg), std::string::npos) << b_->log_text();
  if (!punch) {
    EXPECT_EQ(b_->log_text().find("Established peer-to-peer connection"), std::string::npos)
        << b_->log_text();
  }
  b_->stop();
  a_->stop();
}

INSTANTIATE_TEST_SUITE_P(Legs, BrokeredTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Punched" : "Relayed"; });

}  // namespace
}  // namespace dovranel
