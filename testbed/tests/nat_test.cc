// A brokered connection between two machines behind their own address-translating routers
// (netns_testutil.h): the relay stand-in runs in inet, the advertising machine in hA, the
// requesting one in hB. With port-preserving masquerading the punch gets through; with a fresh
// random port per connection the relayed stream is used. Skips with the reason when namespaces
// cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "netns_testutil.h"
#include "testutil.h"

namespace dovranel::testbed {
namespace {

using namespace std::chrono_literals;

const char* kPeerId = "0c9f8e1a-2b3c-4d5e-8f70-81928374a5b6";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (real time, bounded) until `path` contains `text`.
bool wait_for(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  return testutil::poll_until([&] { return slurp(path).find(text) != std::string::npos; }, limit);
}

class NatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = net_.unavailable()) GTEST_SKIP() << *why;
  }

  std::string ns(const std::string& role) const { return net_.ns(role); }
  void build(const std::string& masquerade_flags) { net_.build(masquerade_flags); }

  // Runs the relay stand-in in inet and the two ends; returns what each end printed.
  std::pair<std::string, std::string> broker() {
    const std::string d = dir_.path().string();
    const std::string relay_out = d + "/relay.out", adv_out = d + "/adv.out";
    const std::string req_out = d + "/req.out";
    // The stand-in runs while its standard input is open; the sleep that holds it open runs in
    // the namespace too, so the tear-down ends both.
    const std::string inet = NatNetwork::kInetAddress;
    quiet_sh("(ip netns exec " + ns("in") + " sh -c 'sleep 120 | " DOVRANEL_RELAY_STANDIN
             " --listen " + inet + "' > " + relay_out + " 2>&1 &)");
    EXPECT_TRUE(wait_for(relay_out, "listening ", 10s)) << slurp(relay_out);
    std::string port;
    std::istringstream(slurp(relay_out).substr(10)) >> port;
    const std::string args = " --relay " + inet + " --port " + port + " --id " + kPeerId;
    quiet_sh("(ip netns exec " + ns("hA") + " timeout 60 " DOVRANEL_NAT_PEER " advertise" + args +
             " > " + adv_out + " 2>&1 &)");
    EXPECT_TRUE(wait_for(adv_out, "announced", 10s)) << slurp(adv_out);
    // Only a registered advertiser gets matched.
    EXPECT_TRUE(wait_for(relay_out, std::string("advertising ") + kPeerId, 10s))
        << slurp(relay_out);
    quiet_sh("ip netns exec " + ns("hB") + " timeout 60 " DOVRANEL_NAT_PEER " request" + args +
             " > " + req_out + " 2>&1");
    EXPECT_TRUE(wait_for(adv_out, "request via", 10s)) << slurp(adv_out);
    return {slurp(adv_out), slurp(req_out)};
  }

  testutil::TempDir dir_;
  NatNetwork net_;
};

TEST_F(NatTest, PortPreservingRoutersLetThePunchThrough) {
  build("");
  if (HasFatalFailure()) return;
  auto [adv, req] = broker();
  EXPECT_NE(req.find("connected via direct"), std::string::npos) << req;
  EXPECT_NE(req.find("answered"), std::string::npos) << req;
  EXPECT_NE(adv.find("request via direct"), std::string::npos) << adv;
}

TEST_F(NatTest, RandomPortRoutersFallBackToTheRelayedStream) {
  build("--random-fully");
  if (HasFatalFailure()) return;
  auto [adv, req] = broker();
  EXPECT_NE(req.find("connected via relay"), std::string::npos) << req;
  EXPECT_NE(req.find("answered"), std::string::npos) << req;
  EXPECT_NE(adv.find("request via relay"), std::string::npos) << adv;
}

}  // namespace
}  // namespace dovranel::testbed
