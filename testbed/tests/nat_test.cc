// A brokered connection between two machines behind their own address-translating routers,
// built from network namespaces joined by veth pairs:
//
//   hA 10.1.0.2 - nA [masquerade as 10.99.0.2] - inet 10.99.0.1 | 10.98.0.1 - nB [10.98.0.2] - hB 10.2.0.2
//
// The relay stand-in runs in inet, the advertising machine in hA, the requesting one in hB. The
// routers drop unsolicited inbound connections, as home routers do. With port-preserving
// masquerading the punch gets through; with a fresh random port per connection (what the relay
// sees is then useless to the peer) the relayed stream is used. Needs root; skips with the reason
// when namespaces cannot be made. Namespace names carry the process id, and every namespace made
// is removed (its processes killed first) even when a step fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil.h"

namespace dovranel::testbed {
namespace {

using namespace std::chrono_literals;

const char* kPeerId = "0c9f8e1a-2b3c-4d5e-8f70-81928374a5b6";

bool sh(const std::string& cmd) {
  return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (real time, bounded) until `path` contains `text`.
bool wait_for(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (slurp(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class NatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (!sh("command -v ip") || !sh("command -v iptables")) {
      GTEST_SKIP() << "needs the ip and iptables commands";
    }
    if (!make_ns("probe")) {
      GTEST_SKIP() << "cannot make network namespaces here (ip netns add was refused)";
    }
    if (!sh("ip netns exec " + ns("probe") + " iptables -t nat -S")) {
      GTEST_SKIP() << "iptables cannot set up address translation inside a network namespace";
    }
  }

  void TearDown() override {
    for (const std::string& ns : made_) {
      sh("ip netns pids " + ns + " | xargs -r kill -9");
      sh("ip netns del " + ns);
    }
  }

  std::string ns(const std::string& role) const {
    return "dvp" + std::to_string(getpid()) + role;
  }

  bool make_ns(const std::string& role) {
    if (!sh("ip netns add " + ns(role))) return false;
    made_.push_back(ns(role));
    return sh("ip -n " + ns(role) + " link set lo up");
  }

  void run(const std::string& cmd) { ASSERT_TRUE(sh(cmd)) << cmd; }
  void in(const std::string& role, const std::string& cmd) {
    run("ip netns exec " + ns(role) + " " + cmd);
  }

  // A veth pair between two namespaces with an address on each end.
  void link(const std::string& a, const std::string& a_if, const std::string& a_addr,
            const std::string& b, const std::string& b_if, const std::string& b_addr) {
    run("ip -n " + ns(a) + " link add " + a_if + " type veth peer name " + b_if + " netns " +
        ns(b));
    run("ip -n " + ns(a) + " addr add " + a_addr + " dev " + a_if);
    run("ip -n " + ns(b) + " addr add " + b_addr + " dev " + b_if);
    run("ip -n " + ns(a) + " link set " + a_if + " up");
    run("ip -n " + ns(b) + " link set " + b_if + " up");
  }

  // A router that masquerades out of `wan` and drops connections that start outside.
  void router(const std::string& role, const std::string& masquerade_flags) {
    in(role, "sysctl -q -w net.ipv4.ip_forward=1");
    in(role, "iptables -t nat -A POSTROUTING -o wan -j MASQUERADE " + masquerade_flags);
    in(role, "iptables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT");
    in(role, "iptables -A FORWARD -i wan -j DROP");
    // Without this, a peer's early packet to the router makes a conntrack entry that later
    // remaps the machine's own outgoing port.
    in(role, "iptables -A INPUT -i wan -m conntrack --ctstate NEW -j DROP");
  }

  void build(const std::string& masquerade_flags) {
    for (const char* role : {"hA", "nA", "in", "nB", "hB"}) ASSERT_TRUE(make_ns(role)) << role;
    link("hA", "eth0", "10.1.0.2/24", "nA", "lan", "10.1.0.1/24");
    link("nA", "wan", "10.99.0.2/24", "in", "toa", "10.99.0.1/24");
    link("nB", "wan", "10.98.0.2/24", "in", "tob", "10.98.0.1/24");
    link("hB", "eth0", "10.2.0.2/24", "nB", "lan", "10.2.0.1/24");
    run("ip -n " + ns("hA") + " route add default via 10.1.0.1");
    run("ip -n " + ns("nA") + " route add default via 10.99.0.1");
    run("ip -n " + ns("nB") + " route add default via 10.98.0.1");
    run("ip -n " + ns("hB") + " route add default via 10.2.0.1");
    in("in", "sysctl -q -w net.ipv4.ip_forward=1");
    router("nA", masquerade_flags);
    router("nB", masquerade_flags);
  }

  // Runs the relay stand-in in inet and the two ends; returns what each end printed.
  std::pair<std::string, std::string> broker() {
    const std::string d = dir_.path().string();
    const std::string relay_out = d + "/relay.out", adv_out = d + "/adv.out";
    const std::string req_out = d + "/req.out";
    // The stand-in runs while its standard input is open; the sleep that holds it open runs in
    // the namespace too, so the tear-down ends both.
    sh("(ip netns exec " + ns("in") + " sh -c 'sleep 120 | " DOVRANEL_RELAY_STANDIN
       " --listen 10.99.0.1' > " + relay_out + " 2>&1 &)");
    EXPECT_TRUE(wait_for(relay_out, "listening ", 10s)) << slurp(relay_out);
    std::string port;
    std::istringstream(slurp(relay_out).substr(10)) >> port;
    const std::string args = " --relay 10.99.0.1 --port " + port + " --id " + kPeerId;
    sh("(ip netns exec " + ns("hA") + " timeout 60 " DOVRANEL_NAT_PEER " advertise" + args +
       " > " + adv_out + " 2>&1 &)");
    EXPECT_TRUE(wait_for(adv_out, "announced", 10s)) << slurp(adv_out);
    // Only a registered advertiser gets matched.
    EXPECT_TRUE(wait_for(relay_out, std::string("advertising ") + kPeerId, 10s))
        << slurp(relay_out);
    sh("ip netns exec " + ns("hB") + " timeout 60 " DOVRANEL_NAT_PEER " request" + args + " > " +
       req_out + " 2>&1");
    EXPECT_TRUE(wait_for(adv_out, "request via", 10s)) << slurp(adv_out);
    return {slurp(adv_out), slurp(req_out)};
  }

  testutil::TempDir dir_;
  std::vector<std::string> made_;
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
