// Two machines behind their own address-translating routers, for tests, built from network
// namespaces joined by veth pairs:
//
//   hA 10.1.0.2 - nA [masquerade as 10.99.0.2] - inet 10.99.0.1 | 10.98.0.1 - nB [10.98.0.2] - hB 10.2.0.2
//
// "inet" stands for the Internet (the relay and the web API run there), hA and hB for the two
// machines, nA and nB for their routers. The routers drop unsolicited inbound connections, as
// home routers do. With port-preserving masquerading a punched connection gets through; with a
// fresh random port per connection ("--random-fully": what the relay sees is then useless to the
// peer) only the relayed stream works.
//
// Needs root, the ip and iptables commands and the right to make namespaces; `unavailable` says
// which is missing, for the test to skip with that reason. Namespace names carry the process id,
// and the destructor removes every namespace made (its processes killed first) even when a step
// failed. Processes run in a namespace through `exec_prefix` ("ip netns exec NS", which executes
// the command in its own place), and sockets of this process through an `InNamespace` guard.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace dovranel::testbed {

// Runs `cmd` with sh, its output dropped; whether it succeeded.
inline bool quiet_sh(const std::string& cmd) {
  return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

class NatNetwork {
 public:
  // The inet end of nA's link, where the public side listens (reachable from both machines).
  static constexpr const char* kInetAddress = "10.99.0.1";

  NatNetwork() = default;
  ~NatNetwork() {
    for (const std::string& n : made_) {
      quiet_sh("ip netns pids " + n + " | xargs -r kill -9");
      quiet_sh("ip netns del " + n);
    }
  }
  NatNetwork(const NatNetwork&) = delete;
  NatNetwork& operator=(const NatNetwork&) = delete;

  // Why namespaces with address translation cannot be made here; nothing when they can.
  std::optional<std::string> unavailable() {
    if (geteuid() != 0) return "needs root to make network namespaces";
    if (!quiet_sh("command -v ip") || !quiet_sh("command -v iptables"))
      return "needs the ip and iptables commands";
    if (!make_ns("probe")) return "cannot make network namespaces here (ip netns add was refused)";
    if (!quiet_sh("ip netns exec " + ns("probe") + " iptables -t nat -S"))
      return "iptables cannot set up address translation inside a network namespace";
    return std::nullopt;
  }

  // The namespace of `role` ("hA", "nA", "in", "nB", "hB").
  std::string ns(const std::string& role) const {
    return "dvp" + std::to_string(getpid()) + role;
  }
  // The arguments that run a command in `role`'s namespace.
  std::vector<std::string> exec_prefix(const std::string& role) const {
    return {"ip", "netns", "exec", ns(role)};
  }

  // Makes the five namespaces and their links; the routers masquerade with `masquerade_flags`
  // ("" keeps ports, "--random-fully" picks a random one per connection). A failed step fails
  // the test (check `HasFatalFailure()`).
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

 private:
  bool make_ns(const std::string& role) {
    if (!quiet_sh("ip netns add " + ns(role))) return false;
    made_.push_back(ns(role));
    return quiet_sh("ip -n " + ns(role) + " link set lo up");
  }

  void run(const std::string& cmd) { ASSERT_TRUE(quiet_sh(cmd)) << cmd; }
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

  std::vector<std::string> made_;
};

// Puts the calling thread into the network namespace `name` for the guard's life: sockets made
// meanwhile (and threads started meanwhile) belong to it. `ok()` says whether it worked.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = own_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~InNamespace() {
    if (entered_ && ::setns(own_, CLONE_NEWNET) != 0) std::abort();  // never run on elsewhere
    if (own_ >= 0) ::close(own_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool ok() const { return entered_; }

 private:
  int own_ = -1;
  bool entered_ = false;
};

}  // namespace dovranel::testbed
