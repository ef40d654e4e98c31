/*
 * Opens an outgoing stream in a fixed sequence: pick host and port, resolve to IPv4, connect from
 * a hole-punch socket, wrap in TLS or leave plain, broker and punch when a peer is still to be
 * reached, then write the caller's request. The optional `peer` steers this: while it holds a
 * value, the connected host is only a broker for the real target. Each step hands its failure back
 * as a `Result` and ends the sequence, except a failed punch, which keeps the relayed stream.
 * Calls share only the TLS context and the set of relay addresses already warned about, each
 * behind its own mutex.
 */
#include "net/connect.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>

#include "base/http.h"
#include "base/log.h"

namespace dovranel::connect {
namespace {

namespace asio = boost::asio;
using async_util::awaitable;
using boost::system::error_code;
using connection::TcpOrTls;
using tcp = asio::ip::tcp;

// Makes each wait yield its error code as a value, so the callers unpack `ec` instead of catching
// exceptions.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// The client context with the trusted roots, made once; a failure is not kept, so the next
// call tries again.
Result<std::shared_ptr<asio::ssl::context>> tls_context() {
  static std::mutex mu;
  static std::shared_ptr<asio::ssl::context> made;
  // Held while the context is built, so concurrent first calls cannot each make one.
  std::lock_guard g(mu);
  if (made) return made;
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return Error(e.code().message());
  }
  DOVRANEL_TRY(http::trust_system_roots(*ctx));
  error_code ec;
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return Error(ec.message());
  // Stored only after the roots and verify mode are set, so no other call can pick up a context
  // that skips verification.
  made = ctx;
  return made;
}

Error tls_error(const error_code& ec) {
  // A peer that drops the TCP connection without the TLS closing message shows up as
  // `stream_truncated`; it is reported like an ordinary early end of stream.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return early_eof();
  }
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

awaitable<Result<std::unique_ptr<TcpOrTls>>> tls_handshake(tcp::socket socket,
                                                           const std::string& host) {
  Result<std::shared_ptr<asio::ssl::context>> ctx = tls_context();
  if (!ctx.ok()) co_return std::move(ctx).error();
  auto tls = std::make_unique<connection::TlsStream>(std::move(socket), **ctx);
  // Must precede the handshake, because the name travels in its first message.
  if (SSL_set_tlsext_host_name(tls->native_handle(), host.c_str()) != 1) {
    co_return ann_err(Error("cannot set the server name"), "TLS handshake");
  }
  // `verify_peer` alone checks only the chain; without this callback a valid certificate issued
  // for another host would be accepted.
  tls->set_verify_callback(asio::ssl::host_name_verification(host));
  auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, kToken);
  if (ec) co_return ann_err(tls_error(ec), "TLS handshake");
  co_return connection::tls_over_tcp(std::move(tls), *ctx);
}

awaitable<Result<tcp::endpoint>> resolve_v4(const std::string& host, uint16_t port) {
  // A statically linked resolver may not read the hosts file for this one.
  if (host == "localhost") co_return tcp::endpoint(asio::ip::address_v4::loopback(), port);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kToken);
  if (ec) co_return ann_err(Error(ec.message()), "DNS query");
  // Takes the first IPv4 entry in the resolver's order. A host with only IPv6 addresses falls
  // through to the error below.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
  }
  co_return Error("no DNS records");
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Warns once per relay address that reaching it by a public IP literal sends the token in clear.
void warn_plain_relay(const std::string& host, uint16_t port) {
  error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  // A loopback relay stays silent, since the token does not leave the machine.
  if (ec || addr.is_loopback()) return;
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard g(mu);
    // The key includes the port, so the same host on a second port warns again. The lock ends
    // before the logging.
    if (!warned.insert(fmt::format("{}:{}", host, port)).second) return;
  }
  DOVRANEL_WARN(kTarget,
          "The relay {}:{} is an IP address, so the connection goes without TLS and the login "
          "token travels unencrypted",
          host, port);
}

}  // namespace

std::pair<std::string, uint16_t> relay_address(const config::PropagatedConfig& config,
                                               const Settings& settings) {
  return {config.host.value_or(settings.relay_host), config.port.value_or(settings.relay_port)};
}

awaitable<Result<std::unique_ptr<TcpOrTls>>> connect(
    std::string relay_host, uint16_t relay_port, prot::ConnectionRequest request,
    config::Credentials credentials, Routes routes, std::optional<hole_punch::HolePunch> hole_punch,
    prot::SourceOfTruth target, bool require_direct_connection, Settings settings,
    async_util::Clock& clock) {
  std::string host = std::move(relay_host);
  uint16_t port = relay_port;
  bool no_tls = false;
  bool via_route = false;

  // Route choice.
  std::optional<Uuid> peer = target.machine_id();
  if (peer) {
    auto route = routes.find(*peer);
    if (route != routes.end()) {
      host = route->second.host;
      port = route->second.port;
      no_tls = route->second.disable_tls;
      via_route = true;
      DOVRANEL_INFO(kTarget, "Using custom route {}:{} to {}", host, port, peer->to_string());
      // Clearing `peer` marks the routed host as the target itself, so the brokering step below is
      // skipped.
      peer.reset();
    } else if (require_direct_connection) {
      co_return Error(fmt::format(
          "require_direct_connection = true, but there is no route to {}", peer->to_string()));
    }
  }

  Result<tcp::endpoint> address = co_await resolve_v4(host, port);
  if (!address.ok()) co_return std::move(address).error();

  // The same object makes the server connection, supplies the request sent to the relay and later
  // punches, so all three concern one local port.
  if (!hole_punch) {
    Result<hole_punch::HolePunch> made = co_await hole_punch::HolePunch::create(settings.hole_punch);
    if (!made.ok()) co_return ann_err(std::move(made).error(), "binding hole punch socket");
    hole_punch = std::move(*made);
  }

  Result<tcp::socket> socket =
      co_await hole_punch->connect_to_server(*address, kServerConnectTimeout, clock);
  if (!socket.ok()) co_return ann_err(std::move(socket).error(), "connecting to server");

  std::unique_ptr<TcpOrTls> stream;
  // A literal host goes plain even when its route leaves TLS enabled.
  if (no_tls || is_ip_literal(host)) {
    if (!via_route) warn_plain_relay(host, port);
    stream = connection::plain_tcp(std::move(*socket));
  } else {
    Result<std::unique_ptr<TcpOrTls>> tls = co_await tls_handshake(std::move(*socket), host);
    if (!tls.ok()) co_return std::move(tls).error();
    stream = std::move(*tls);
  }

  if (!peer) {
    DOVRANEL_INFO(kTarget, "Established connection to {}:{}", host, port);
  } else {
    // Brokering through the relay.
    const std::string peer_text = peer->to_string();
    prot::ConnectionRequest ask = prot::RequestBrokeredConnection{
        *peer, credentials.user_id, credentials.authentication_token, hole_punch->request()};
    Status asked = co_await connection::write_message(*stream, ask);
    if (!asked.ok()) co_return std::move(asked).error();
    Result<prot::BrokeredReply> reply = co_await connection::read_message<prot::BrokeredReply>(*stream);
    if (!reply.ok()) co_return std::move(reply).error();
    if (std::holds_alternative<prot::BrokeredFailure>(*reply)) {
      co_return Error(fmt::format("No route to {}, are they connected?", peer_text));
    }
    const prot::HolePunchResponse peer_info = std::get<prot::BrokeredSuccess>(*reply).peer_info;
    const std::string peer_addr = peer_info.peer_addr.to_string();
    // The relayed stream stays open during the attempt, so running out of time costs at most the
    // punch budget and not the connection.
    Result<tcp::socket> direct = co_await async_util::with_timeout(
        clock, kPunchTimeout, hole_punch->punch_hole(peer_info, kPunchTimeout, clock));
    if (direct.ok()) {
      DOVRANEL_INFO(kTarget, "Established peer-to-peer connection to {} at {}", peer_text,
                    peer_addr);
      stream.reset();  // the relayed stream is closed before anything goes on the direct one
      stream = connection::plain_tcp(std::move(*direct));
    } else {
      DOVRANEL_INFO(kTarget, "Failed to establish peer-to-peer connection to {} at {}: {}",
                    peer_text, peer_addr, direct.error().text());
      DOVRANEL_INFO(kTarget, "Established brokered connection to {}", peer_text);
    }
  }

  // Written only once the final stream is settled: sent before the punch, it would be lost with
  // the relayed stream that a successful punch closes.
  Status sent = co_await connection::write_message(*stream, request);
  if (!sent.ok()) co_return std::move(sent).error();
  co_return std::move(stream);
}

}  // namespace dovranel::connect
