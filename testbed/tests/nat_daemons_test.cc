// Two real dovranel daemons, each on its own machine behind an address-translating router
// (netns_testutil.h), keep a machine folder equal through the relay's brokering. A runs in hA
// and is the folder's source of truth: it advertises at the relay. B runs in hB, has no route to
// A and asks the relay for it. The relay and web API stand-ins run in this process with their
// sockets in inet. With port-preserving routers B's connections to A are punched and the relay
// copies no byte; with random-port routers every punch fails and the data goes through the
// relay's splice. Skips with the reason when namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async_util.h"
#include "config.h"
#include "daemon_testutil.h"
#include "netns_testutil.h"
#include "relay.h"
#include "testutil.h"
#include "webapi.h"

namespace dovranel::testbed {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// How long both trees may take to become equal after a round of changes before the test fails.
constexpr auto kConverge = 60s;

// `n` bytes that no compression shrinks.
std::string incompressible(size_t n) {
  std::string out(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// Whether the routers keep the machines' ports (the punched leg) or not (the relayed leg).
class NatDaemonsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = net_.unavailable()) GTEST_SKIP() << *why;
    net_.build(punched() ? "" : "--random-fully");
    if (HasFatalFailure()) return;
    {
      InNamespace inet(net_.ns("in"));
      ASSERT_TRUE(inet.ok()) << "cannot enter " << net_.ns("in");
      api_.emplace("/", std::nullopt, NatNetwork::kInetAddress);
      RelayOptions ro;
      ro.listen_address = NatNetwork::kInetAddress;
      Result<std::unique_ptr<RelayStandIn>> relay = RelayStandIn::start(rt_.executor(), ro);
      ASSERT_TRUE(relay.ok()) << relay.error().text();
      relay_ = std::move(*relay);
    }
    api_->add_token("tok", "u1");
    a_id_ = Uuid::new_v4();
    a_ = daemon("hA", main_a_.path(), a_id_, root_a_.path());
    b_ = daemon("hB", main_b_.path(), Uuid::new_v4(), root_b_.path());
  }

  bool punched() const { return GetParam(); }

  // A daemon in `role`'s namespace whose folder's source of truth is A, reached through the
  // relay; its configuration written, not started.
  std::unique_ptr<testutil::DaemonProcess> daemon(const std::string& role, const stdfs::path& main,
                                                  Uuid id, const stdfs::path& root) {
    config::UserConfig u;
    u.unique_id = id;
    u.credentials.user_id = "u1";
    u.credentials.authentication_token = "tok";
    u.prop.source_of_truth = prot::SourceOfTruth::machine(a_id_);
    u.prop.host = NatNetwork::kInetAddress;
    u.prop.port = relay_->port();
    u.prop.log_level = "info";
    u.prop.expose_port = 0;
    config::Sync s;
    s.path = root;
    s.mode = config::Mode::PushPull;
    u.sync = {s};
    Result<std::string> text = u.to_toml();
    EXPECT_TRUE(text.ok()) << text.error().text();
    if (text.ok()) testutil::write_file(main / "Config.toml", *text);
    auto d = std::make_unique<testutil::DaemonProcess>(main, api_->base_url());
    d->set_wrapper(net_.exec_prefix(role));
    return d;
  }

  void start(testutil::DaemonProcess& d) {
    try {
      d.start();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }

  ::testing::AssertionResult converge() {
    auto diff = testutil::wait_converged(root_a_.path(), *a_, root_b_.path(), *b_, kConverge);
    return diff ? ::testing::AssertionFailure() << *diff : ::testing::AssertionSuccess();
  }

  // Declared first, so that it goes last: every process in the namespaces is gone by then.
  NatNetwork net_;
  testutil::TempDir main_a_, main_b_, root_a_, root_b_;
  std::optional<WebApiStandIn> api_;
  async_util::Runtime rt_{2};
  std::unique_ptr<RelayStandIn> relay_;
  Uuid a_id_;
  // Killed first (when still running) by their destructors.
  std::unique_ptr<testutil::DaemonProcess> a_, b_;
};

TEST_P(NatDaemonsTest, AMachineFolderReachedThroughTheRelayKeepsBothEqual) {
  start(*a_);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(relay_->wait_advertised(a_id_, 30s)) << a_->log_text();
  start(*b_);
  if (HasFatalFailure()) return;
  testutil::make_variety(root_a_.path(), "from a");
  testutil::make_variety(root_b_.path(), "from b");
  testutil::write_file(root_a_.path() / "large", incompressible(4 << 20));
  ASSERT_TRUE(converge());
  testutil::edit_variety(root_a_.path(), "from a");
  testutil::edit_variety(root_b_.path(), "from b");
  ASSERT_TRUE(converge());
  EXPECT_EQ(testutil::read_file(root_a_.path() / "from b" / "renamed"), "renamed");

  const std::string a_log = a_->log_text(), b_log = b_->log_text();
  const std::string a_text = a_id_.to_string();
  if (punched()) {
    // B reached A directly, from B's router's public address; the relay only brokered.
    EXPECT_NE(b_log.find("Established peer-to-peer connection to " + a_text), std::string::npos)
        << b_log;
    EXPECT_EQ(b_log.find("Established brokered connection"), std::string::npos) << b_log;
    EXPECT_NE(a_log.find("Received peer-to-peer connection from 10.98.0.2:"), std::string::npos)
        << a_log;
    EXPECT_EQ(relay_->spliced_bytes(), 0u);
  } else {
    EXPECT_NE(b_log.find("Established brokered connection to " + a_text), std::string::npos)
        << b_log;
    EXPECT_EQ(b_log.find("Established peer-to-peer connection"), std::string::npos) << b_log;
    // At least the large file went through the relay.
    EXPECT_GT(relay_->spliced_bytes(), uint64_t{4} << 20);
  }
  EXPECT_TRUE(b_->stop()) << b_->log_text();
  EXPECT_TRUE(a_->stop()) << a_->log_text();
}

INSTANTIATE_TEST_SUITE_P(Routers, NatDaemonsTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "PortPreservingPunched" : "RandomPortRelayed";
});

}  // namespace
}  // namespace dovranel::testbed
