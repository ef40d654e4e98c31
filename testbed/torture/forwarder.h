// A TCP forwarder that a harness puts in a route so that it can cut the connection: it listens on
// 127.0.0.1 at an ephemeral port and relays every accepted connection to 127.0.0.1:`target`.
// `cut` closes every relayed connection at once and refuses the ones that follow (each is closed
// as soon as it is accepted) until `restore`. A connection to the target that fails is closed on
// the accepted side the same way. One thread of its own relays everything.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace dovranel::testbed {

class Forwarder {
 public:
  explicit Forwarder(uint16_t target);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  uint16_t port() const { return port_; }
  void cut();
  void restore();
  // Connections accepted so far (those closed at once while cut included).
  size_t accepted() const { return accepted_.load(); }

 private:
  void run();
  void wake();
  bool refusing();

  uint16_t target_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  bool cut_ = false;
  bool cut_pending_ = false;  // a cut the relaying thread has not carried out yet
  bool stop_ = false;
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
};

}  // namespace dovranel::testbed
