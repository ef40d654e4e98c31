// A stand-in for the service's relay, for tests and the demo; never part of the program.
//
// It speaks the relay's side of every first frame (`ConnectionRequest`) with the project's own
// codecs:
//  - `AdvertiseBrokeredConnection`: the advertiser is registered under its `unique_id` and gets
//    `AdvertiserKeepAlive` every `keepalive_interval` and a `NewClient` for every request to it;
//  - `RequestBrokeredConnection`: `BrokeredFailure` when nobody advertises the target; otherwise
//    a `NewClient` (fresh `matching_id` and `punch_id`) to the advertiser, a bounded wait for its
//    `CompleteBrokeredConnection`, `BrokeredSuccess` with the advertiser's observed address as
//    `peer_addr`, its own announced address as `peer_alt_addr` and the same `punch_id` (the
//    advertiser is told the requester's the same way), then the two streams are spliced;
//  - `CompleteBrokeredConnection`: joins the waiting request of that `matching_id`;
//  - `RequestPairing`: the machine waits to be accepted, in arrival order behind the other
//    machines of its user that wait. It gets `InformWaiting` when none waits before it, else one
//    `InformCandidate` (host name and offer) for each of them, in order. Its `AcceptCandidate`
//    naming one of those that still waits gives that one `InformAccepted` with this machine's
//    host name, and ends both waits; a candidate that was declined (nothing is sent for that)
//    goes on waiting. `KeepAlive` is taken silently; a pairing machine that sends nothing for
//    `pairing_idle_limit` is dropped;
//  - `PrimaryConnection`: handed to `RelayOptions::on_primary` (the journal server runs there);
//    without a handler the stream is closed.
//
// Knobs (`RelayOptions`) make it misbehave for tests: refuse connections, go silent, close, send
// garbage or an oversized length, name unreachable punch addresses, delay its replies. It
// records every accepted peer address and every frame it reads, counts the bytes it relays, and
// reports ("advertising <uuid>") when an advertiser is registered.
//
// Listeners: plain TCP on an IP literal (port 0: an ephemeral port), and optionally TLS with a
// given certificate (tests make one for "localhost" with a test CA).
//
// Threads: `RelayStandIn` runs its tasks on the given executor; its accessors may be called from
// any thread. Destroying it stops the listeners and every connection task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async_util.h"
#include "protocol/connection.h"
#include "protocol/prot.h"
#include "shared.h"

namespace dovranel::testbed {

// How the stand-in answers a connection's first frame.
enum class Reply {
  Normal,     // as the relay does
  Silent,     // reads the first frame, then holds the stream open and sends nothing
  Close,      // reads the first frame, then closes
  Garbage,    // answers a frame whose body decodes as nothing (4 bytes 0xff)
  Oversized,  // answers a length of 100001 and nothing more
};

struct RelayOptions {
  // The plain listener's address (an IP literal) and port (0: ephemeral).
  std::string listen_address = "127.0.0.1";
  uint16_t port = 0;
  // When both are set, a TLS listener on `listen_address`:`tls_port` with this certificate chain
  // and key (PEM files).
  std::optional<std::string> tls_cert_file;
  std::optional<std::string> tls_key_file;
  uint16_t tls_port = 0;

  // No listener: connections to the ports are refused (the ports stay reserved).
  bool refuse = false;
  Reply reply = Reply::Normal;
  // Waited before every answer to a first frame.
  std::chrono::nanoseconds reply_delay{0};
  // Brokered matches name this address to both sides, with no alternative, instead of the
  // observed ones. `unreachable_punch` without an address uses a loopback port of the stand-in
  // that refuses connections.
  bool unreachable_punch = false;
  std::optional<prot::SocketAddr> unreachable_address;

  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(2);
  // A pairing connection that sends no frame for this long is closed (machines send `KeepAlive`
  // every second).
  std::chrono::nanoseconds pairing_idle_limit = std::chrono::seconds(5);
  // Sent in place of the pairing answers, then the connection is read on (or closed, with
  // `pairing_script_close`).
  std::optional<std::vector<prot::PairingMessage>> pairing_script;
  bool pairing_script_close = false;
  // Times `pairing_idle_limit`; the real clock when null. Must outlive the stand-in.
  async_util::Clock* clock = nullptr;
  // How long a brokered request waits for the advertiser's `CompleteBrokeredConnection`.
  std::chrono::nanoseconds match_timeout = std::chrono::seconds(10);

  // Receives each `PrimaryConnection` stream (after the frame) with the peer's address.
  std::function<async_util::awaitable<void>(std::unique_ptr<connection::TcpOrTls>,
                                            prot::SocketAddr)>
      on_primary;
  // Called with a one-line description of every record as it is made (the program prints them).
  std::function<void(const std::string&)> on_record;
};

// One frame read from a peer: a first frame, or a pairing frame later on the same stream.
struct Frame {
  prot::SocketAddr peer;
  bool tls = false;
  std::variant<prot::ConnectionRequest, prot::PairingMessage> message;
};

class RelayStandIn {
 public:
  // Binds the listeners and starts accepting. Fails with the system error of a bind or listen.
  static Result<std::unique_ptr<RelayStandIn>> start(async_util::Executor ex, RelayOptions options);
  ~RelayStandIn();
  RelayStandIn(const RelayStandIn&) = delete;
  RelayStandIn& operator=(const RelayStandIn&) = delete;

  uint16_t port() const;
  // 0 without a TLS listener.
  uint16_t tls_port() const;

  // Every accepted connection's peer address, in order.
  std::vector<prot::SocketAddr> peers() const;
  // Every frame read, in order.
  std::vector<Frame> frames() const;
  // Only the first frames.
  std::vector<prot::ConnectionRequest> requests() const;
  // The bytes the splices of brokered connections have copied so far, both ways together: none
  // while every matched pair went over its punched stream instead.
  uint64_t spliced_bytes() const;
  // Waits (real time, at most `limit`) until at least `n` frames were read; false on time-out.
  bool wait_frames(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits (real time, at most `limit`) until `unique_id` is registered as an advertiser, which
  // is after its first frame was recorded; false on time-out. A request to it gets a match only
  // from then on.
  bool wait_advertised(const Uuid& unique_id,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Waits (real time, at most `limit`) until exactly `n` pairing machines of `user_id` wait to
  // be accepted; false on time-out.
  bool wait_pairing(const std::string& user_id, size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  explicit RelayStandIn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace dovranel::testbed
