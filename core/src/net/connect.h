// Opening every outgoing connection to a source of truth or to the relay: `connect`.
//
// One call decides how the target is reached (a configured route, the relay itself, or the relay
// brokering a connection to a peer), opens the TCP connection from a hole-punch port (so the
// relay learns that port's public mapping), wraps it in TLS where required, and for a brokered
// peer tries to replace the relayed stream by a direct, hole-punched one. Its last act is always
// to write the caller's `ConnectionRequest` as the first frame of the stream it returns, so the
// far end knows what the connection is for. Retrying is the caller's.
//
// TLS. Used unless the route disables it or the host is an IP address literal. The peer's
// certificate chain is verified against the system's trusted roots and its name against the host
// (which also goes out as the server name). The roots are OpenSSL's default locations, which
// honour SSL_CERT_FILE and SSL_CERT_DIR; when neither is set, the usual bundle files and
// directories of Linux distributions are added, since a statically linked OpenSSL knows only the
// directory it was built with.
//
// Log lines have the target "dovranel::client"; all are INFO but one WARN, given once per relay
// address, when the relay is reached by a public IP literal (its login token then travels without
// TLS).
//
// Cancellation. `connect` may be cancelled at any wait; every socket it opened is then closed
// (the punch's sockets too). The returned stream is the caller's; nothing of the call survives.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/async_util.h"
#include "config.h"
#include "protocol/connection.h"
#include "hole_punch.h"
#include "protocol/prot.h"
#include "shared.h"

namespace dovranel::connect {

inline constexpr std::string_view kTarget = "dovranel::client";

// Each TCP connect to the relay or a route.
inline constexpr async_util::Duration kServerConnectTimeout = std::chrono::seconds(5);
// The hole punch that may replace a relayed stream: its own budget and the bound around it.
inline constexpr async_util::Duration kPunchTimeout = std::chrono::milliseconds(1200);

// Settings of opening connections.
struct Settings {
  // The relay used when the configuration names no `host` or no `port`.
  std::string relay_host = std::string(config::DEFAULT_RELAY_HOST);
  uint16_t relay_port = config::kDefaultRelayPort;
  // Local address discovery of the hole punches made here.
  hole_punch::Settings hole_punch;
};

// The relay's host and port for `config`: its `host` and `port`, each falling back to
// `settings`.
std::pair<std::string, uint16_t> relay_address(const config::PropagatedConfig& config,
                                               const Settings& settings);

using Routes = std::unordered_map<Uuid, config::Route>;

// Opens a connection for `request` to `target` and returns the stream, `request` written on it.
//
//  - `target` "server": the relay itself at `relay_host`:`relay_port`.
//  - `target` a peer's `unique_id` with an entry in `routes`: the route's host and port, without
//    TLS when the route says so; the relay is not contacted.
//  - a peer without a route: fails at once, before any socket, when `require_direct_connection`;
//    otherwise the relay brokers: `RequestBrokeredConnection` (with `credentials`' user id and
//    token and `hole_punch`'s request) is written, one `BrokeredReply` read, and on success a
//    direct stream is punched within `kPunchTimeout`. A punched stream replaces the relayed one
//    (which is closed); when the punch fails, the relayed stream is used.
//
// `hole_punch`: the port to connect from; a new one (with `settings.hole_punch`) when absent.
// Only `credentials.user_id` and `credentials.authentication_token` are used.
//
// Fails with (contexts nest outermost first)
//  - "require_direct_connection = true, but there is no route to <unique_id>";
//  - "DNS query: <resolver error>", or "no DNS records" when the name has no IPv4 address;
//  - "binding hole punch socket: <socket error>";
//  - "connecting to server: connecting to <address>: <os error | timed out after 5 seconds>",
//    or "connecting to server: <socket error>";
//  - the TLS library's text when the TLS client cannot be set up; "TLS handshake: <error>";
//  - the errors of writing and reading handshake frames (prot_io.h), e.g. "reading:
//    messages cannot be longer than 100000 bytes";
//  - "No route to <unique_id>, are they connected?" when the relay answers `BrokeredFailure`.
// `clock` times the connects and the punch and must outlive the call.
boost::asio::awaitable<Result<std::unique_ptr<connection::TcpOrTls>>> connect(
    std::string relay_host, uint16_t relay_port, prot::ConnectionRequest request,
    config::Credentials credentials, Routes routes, std::optional<hole_punch::HolePunch> hole_punch,
    prot::SourceOfTruth target, bool require_direct_connection, Settings settings = {},
    async_util::Clock& clock = async_util::real_clock());

}  // namespace dovranel::connect
