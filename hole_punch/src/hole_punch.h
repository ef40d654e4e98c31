// TCP hole punching: a direct TCP connection between two machines behind address-translating
// routers, with the relay's help.
//
// A machine reserves one local TCP port, the hole-punch port (`HolePunch`), and makes every
// socket of one brokered connection from it: the connection to the relay (`connect_to_server`),
// so that the relay sees the port's public mapping; and, once the relay has named the peer's
// addresses, a listener and outgoing connects to each of them at once (`punch_hole`), so that
// the two machines' connects meet (simultaneous open) or one side's connect reaches the other's
// listener. The first stream that comes up from an address the relay named is verified by both
// sides writing, then reading, the 16-byte `punch_id` the relay gave them.
//
// What is here: the hole punch, its sockets (every one IPv4 with address and port reuse, bound
// to the same `bind_addr`), local address discovery, and the conversions between Asio endpoints
// and the wire's socket addresses. How a connection is opened over the relay or a route, and the
// wire records, live elsewhere.
//
// Log lines have the target "hole_punch".
//
// Threads and executors. Nothing blocks a runtime thread: connects are asynchronous operations
// on the already-bound sockets. Sockets are made on the calling coroutine's executor. The
// `Clock` given to an operation times it and must outlive the tasks it starts (the real clock
// by default).
//
// Cancellation. A cancelled operation closes every socket it made; `punch_hole` cancels the
// connect and accept tasks it started and closes the streams that arrive afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "base/async_util.h"
#include "protocol/prot.h"
#include "shared.h"

namespace dovranel::hole_punch {

inline constexpr std::string_view kTarget = "hole_punch";

using tcp = boost::asio::ip::tcp;
using async_util::Clock;
using async_util::Duration;

// Settings of this module.
struct Settings {
  // Local address discovery connects a UDP socket to this address at port 80 (no datagram is
  // sent) and reads the socket's local address: the address of the interface towards it. Tests
  // point it at a loopback address.
  boost::asio::ip::address_v4 discovery_address = boost::asio::ip::make_address_v4("1.1.1.1");
};

// ---- Sockets -----------------------------------------------------------------------------------

// A new IPv4 TCP socket with address reuse and port reuse on. Fails with "creating socket: <os
// error>", "setting reuse address: <os error>" or "setting reuse port: <os error>".
Result<tcp::socket> create_socket(const async_util::Executor& ex);
// `create_socket`, then bound to `address`; a bind failure is the system error without context.
Result<tcp::socket> create_bound_socket(const async_util::Executor& ex,
                                        const tcp::endpoint& address);

// Holds a socket and, when destroyed still holding it, shuts it down in both directions
// (ignoring a failure). `forget` lets go of it. The socket must outlive the guard.
class CloseOnDrop {
 public:
  explicit CloseOnDrop(tcp::socket* socket) : socket_(socket) {}
  ~CloseOnDrop();
  CloseOnDrop(const CloseOnDrop&) = delete;
  CloseOnDrop& operator=(const CloseOnDrop&) = delete;
  void forget() { socket_ = nullptr; }

 private:
  tcp::socket* socket_;
};

// ---- Addresses ---------------------------------------------------------------------------------

prot::SocketAddr to_socket_addr(const tcp::endpoint& e);
tcp::endpoint to_endpoint(const prot::SocketAddr& a);

// The local address towards `settings.discovery_address` (see `Settings`). Fails with the system
// error of the step that failed (opening, binding to 0.0.0.0:0, connecting, reading the local
// address).
boost::asio::awaitable<Result<boost::asio::ip::address>> get_local_ip_address(
    Settings settings = {});

// ---- The hole punch ----------------------------------------------------------------------------

// One reserved hole-punch port. Its copies share the probe socket that reserves the port: the
// port is the hole punch's from `create` until the last copy is destroyed (no other socket
// without port reuse can be given it meanwhile), and any number of the sockets made from it bind
// to it beside the probe.
struct HolePunch {
  // This machine's address towards the internet; absent when discovery failed.
  std::optional<boost::asio::ip::address> local_ip;
  // 0.0.0.0 with the reserved port; every socket of this hole punch binds to it.
  tcp::endpoint bind_addr;
  // The probe's descriptor, bound to `bind_addr` and never listening or connected; closed with
  // the last copy. It belongs to no executor, so a copy may outlive the runtime that made it.
  std::shared_ptr<const int> probe;

  // Reserves a port: binds a probe socket to 0.0.0.0:0, keeps it and the port the system chose,
  // and runs local address discovery. A failed discovery is logged at ERROR ("Could not get
  // local IP address: <error>") and leaves `local_ip` absent; it never fails this. Fails with the
  // socket errors of `create_socket`, or the system error of the bind or of reading the local
  // address.
  static boost::asio::awaitable<Result<HolePunch>> create(Settings settings = {});

  // What the relay is told: `local_ip` with the reserved port, or nothing when `local_ip` is
  // absent (the record is then the single byte 00 on the wire).
  prot::HolePunchRequest request() const;

  // A TCP stream from `bind_addr` to `address`. The bound socket itself is connected, so the
  // relay sees the reserved port. Fails with the errors of `create_bound_socket`, or with
  // "connecting to <address>: <os error>" ("... timed out after <t> seconds" when `timeout`
  // passes first).
  boost::asio::awaitable<Result<tcp::socket>> connect_to_server(
      tcp::endpoint address, Duration timeout, Clock& clock = async_util::real_clock()) const;

  // A verified direct stream to the peer `peer_info` names. Listens on `bind_addr` (backlog 2)
  // and connects from it to `peer_addr` and then `peer_alt_addr` (when present), each twice: at
  // once and after half of `timeout`, each connect bounded by `timeout`; the listener accepts
  // for `timeout`. While the first connect to an address is still under way, the second one
  // would leave from the same port to the same address, which the system refuses ("Cannot
  // assign requested address"): it is tried again every 50 ms (on `clock`) within its own
  // `timeout`, so that a peer that never answers ends the punch only after one and a half
  // `timeout`. A stream accepted from an address other than `peer_addr` or `peer_alt_addr`
  // is closed and ignored (a stranger that reaches the port can neither pose as the peer nor
  // decide the punch). The first stream that arrives decides: this side writes the 16 bytes of
  // `punch_id` and reads 16 bytes, both within `timeout`, and returns the stream when they equal
  // `punch_id`. Fails with
  //  - the errors of `create_bound_socket`, or the system error of listening;
  //  - "uuid mismatch" when the first stream answers other bytes;
  //  - the stream's error ("early eof" when it ends before 16 bytes) or "timed out after <t>
  //    seconds" from the exchange;
  //  - "all hole punching connections failed" when every connect and the accept ended without
  //    a stream (at the latest one and a half `timeout` after the start).
  // A failed connect is logged at DEBUG ("Hole punching connection to <address> failed:
  // <error>"), a failed accept at ERROR ("creating TcpStream: <error>"); neither ends the call.
  // On return every socket of the attempt, except the returned stream, is closed or closing.
  boost::asio::awaitable<Result<tcp::socket>> punch_hole(
      prot::HolePunchResponse peer_info, Duration timeout,
      Clock& clock = async_util::real_clock()) const;
};

}  // namespace dovranel::hole_punch
