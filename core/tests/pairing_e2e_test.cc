// Two machines of one account, each a real `dovranel` with its own main directory, pair through
// the relay stand-in on 127.0.0.1 with `sync <dir>` on both sides, then keep the two directories
// equal with the daemons that the commands started. A is the account's source of truth, which B
// reaches over a route; the web API stand-in answers A's token checks.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/async_util.h"
#include "config.h"
#include "daemon_testutil.h"
#include "daemon/pairing.h"
#include "program_testutil.h"
#include "relay.h"
#include "testutil.h"
#include "webapi.h"

namespace dovranel {
namespace {

namespace stdfs = std::filesystem;
using Path = stdfs::path;
using namespace std::chrono_literals;

using testutil::free_port;

// Kills the daemons of a main directory when the test ends, also on a failure.
struct DaemonsOf {
  Path main;
  ~DaemonsOf() {
    for (pid_t pid : testutil::daemons_of(main)) ::kill(pid, SIGKILL);
  }
};

class PairingProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    api_.add_token("tok", "u1");
    auto r = testbed::RelayStandIn::start(rt_.executor(), {});
    ASSERT_TRUE(r.ok()) << r.error().text();
    relay_ = std::move(*r);
    a_id_ = Uuid::new_v4();
    port_ = free_port();
    write_config(main_a_.path(), a_id_, false);
    write_config(main_b_.path(), Uuid::new_v4(), true);
  }

  void write_config(const Path& main, const Uuid& id, bool route) {
    config::UserConfig u;
    u.unique_id = id;
    u.credentials.user_id = "u1";
    u.credentials.authentication_token = "tok";
    u.prop.source_of_truth = prot::SourceOfTruth::machine(a_id_);
    u.prop.host = "127.0.0.1";
    u.prop.port = relay_->port();
    u.prop.daemon = true;
    u.prop.log_level = "info";
    u.prop.expose_port = port_;
    if (route) u.routes[a_id_] = config::Route{"127.0.0.1", port_, true};
    Result<std::string> text = u.to_toml();
    ASSERT_TRUE(text.ok()) << text.error().text();
    testutil::write_text(main / "Config.toml", *text);
  }

  testutil::Launch launch(bool stdin_pipe = false) const {
    testutil::Launch l;
    l.env = {"DOVRANEL_API_BASE=" + api_.base_url()};
    l.stdin_pipe = stdin_pipe;
    return l;
  }

  static config::UserConfig config_of(const Path& main) {
    Result<config::InitInfo> info = config::InitInfo::create(main);
    EXPECT_TRUE(info.ok()) << info.error().text();
    return info.ok() ? info->config : config::UserConfig{};
  }

  // Waits until `path` holds `bytes`.
  static bool arrives(const Path& path, const std::string& bytes) {
    return testutil::eventually([&] { return testutil::read_text(path) == bytes; }, 120s);
  }

  testbed::WebApiStandIn api_;
  async_util::Runtime rt_{2};
  std::unique_ptr<testbed::RelayStandIn> relay_;
  testutil::TempDir main_a_, main_b_, root_a_, root_b_;
  DaemonsOf daemons_a_{main_a_.path()}, daemons_b_{main_b_.path()};
  Uuid a_id_;
  uint16_t port_ = 0;
};

TEST_F(PairingProgramTest, BothSidesPairAndTheirDaemonsKeepTheDirectoriesEqual) {
  testutil::Program a(main_a_.path(), {"sync", root_a_.path().string(), "--exclude", "build"},
                      false, launch());
  ASSERT_TRUE(a.wait_out("Waiting for pairing...")) << a.out() << a.err();
  ASSERT_TRUE(relay_->wait_pairing("u1", 1));
  testutil::Program b(main_b_.path(),
                      {"sync", root_b_.path().string(), "--mode", "pull", "--exclude", "skip"},
                      false, launch(true));
  ASSERT_TRUE(b.wait_out("?")) << b.out() << b.err();
  const std::string host = *pairing::this_host_name();
  EXPECT_NE(b.out().find("Pair with " + host + "? [Y/n]"), std::string::npos) << b.out();
  ASSERT_TRUE(b.write_in("y\n"));
  EXPECT_EQ(b.finish(), 0) << b.out() << b.err();
  EXPECT_EQ(a.finish(), 0) << a.out() << a.err();
  EXPECT_NE(a.out().find("Paired with " + host), std::string::npos) << a.out();

  // One entry on each side, under A's folder; each side's own exclusions first.
  const std::string folder = root_a_.path().filename().string();
  const config::UserConfig ca = config_of(main_a_.path());
  const config::UserConfig cb = config_of(main_b_.path());
  ASSERT_EQ(ca.sync.size(), 1u);
  ASSERT_EQ(cb.sync.size(), 1u);
  EXPECT_EQ(
      ca.sync[0],
      (config::Sync{
          stdfs::canonical(root_a_.path()), config::Mode::PushPull, folder, {"build", "build"}}));
  EXPECT_EQ(cb.sync[0],
            (config::Sync{
                stdfs::canonical(root_b_.path()), config::Mode::Pull, folder, {"skip", "build"}}));

  // The daemons the two commands started synchronise: B pulls what A writes.
  ASSERT_TRUE(testutil::eventually([&] {
    return !testutil::daemons_of(main_a_.path()).empty() &&
           !testutil::daemons_of(main_b_.path()).empty();
  }));
  testutil::write_text(root_a_.path() / "from-a.txt", "written on A");
  stdfs::create_directories(root_a_.path() / "nested");
  testutil::write_text(root_a_.path() / "nested" / "deeper.txt", "nested on A");
  EXPECT_TRUE(arrives(root_b_.path() / "from-a.txt", "written on A"));
  EXPECT_TRUE(arrives(root_b_.path() / "nested" / "deeper.txt", "nested on A"));
}

// `sync` of a file fails on its own machine before the other machine, already waiting, hears of
// it: nothing is added there and no daemon is restarted.
TEST_F(PairingProgramTest, ASyncOfAFileFailsBeforeTheOtherMachineIsAsked) {
  testutil::Program a(main_a_.path(), {"sync", root_a_.path().string()}, false, launch());
  ASSERT_TRUE(a.wait_out("Waiting for pairing...")) << a.out() << a.err();
  ASSERT_TRUE(relay_->wait_pairing("u1", 1));
  const std::string a_config = testutil::read_text(main_a_.path() / "Config.toml");
  const size_t peers = relay_->peers().size();
  const Path file = root_b_.path() / "notes.txt";
  testutil::write_text(file, "a file, not a directory");
  testutil::Program b(main_b_.path(), {"sync", file.string()}, false, launch(true));
  b.write_in("y\n");  // what the user would answer, were it asked
  EXPECT_EQ(b.finish(), 1) << b.out();
  EXPECT_EQ(b.err(), "error: " + file.string() + " is not a directory\n");
  EXPECT_EQ(b.out().find("Pair with"), std::string::npos) << b.out();
  EXPECT_EQ(relay_->peers().size(), peers);
  // A still waits, with nothing changed.
  EXPECT_TRUE(relay_->wait_pairing("u1", 1));
  EXPECT_EQ(testutil::read_text(main_a_.path() / "Config.toml"), a_config);
  EXPECT_TRUE(testutil::daemons_of(main_a_.path()).empty());
}

TEST_F(PairingProgramTest, ARelayThatClosesWhileWaitingFailsTheCommandAndChangesNothing) {
  testbed::RelayOptions o;
  o.pairing_script = std::vector<prot::PairingMessage>{prot::InformWaiting{}};
  o.pairing_script_close = true;
  auto r = testbed::RelayStandIn::start(rt_.executor(), std::move(o));
  ASSERT_TRUE(r.ok()) << r.error().text();
  relay_ = std::move(*r);
  write_config(main_a_.path(), a_id_, false);
  const std::string before = testutil::read_text(main_a_.path() / "Config.toml");
  testutil::Program a(main_a_.path(), {"sync", (root_a_.path() / "new").string()}, false, launch());
  EXPECT_EQ(a.finish(), 1);
  EXPECT_EQ(a.err(), "error: connection closed\n");
  EXPECT_EQ(testutil::read_text(main_a_.path() / "Config.toml"), before);
  EXPECT_FALSE(stdfs::exists(root_a_.path() / "new"));
  EXPECT_TRUE(testutil::daemons_of(main_a_.path()).empty());
}

}  // namespace
}  // namespace dovranel
