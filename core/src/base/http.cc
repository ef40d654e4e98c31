/*
 * Carries one HTTP request from URL to answer inside a coroutine. `Client::request` splits the
 * URL, finds an endpoint, connects, and hands either the plain stream or a TLS stream wrapped
 * around it to `exchange`, which writes and reads the same way over both. The TLS context is
 * prepared once, in the constructor; a failure there is kept and returned by later https requests,
 * while http requests go on working. Asio's error codes come back as tuple values, not exceptions,
 * so a failed step can return an `Error` that says what it was doing.
 */
#include "base/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace dovranel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using asio::ip::tcp;

std::string api_base() {
  return env_setting_or("DOVRANEL_API_BASE", kDefaultApiBase);
}

Result<std::string> resolve(std::string_view base, std::string_view relative) {
  auto b = urls::parse_uri(base);
  if (!b) return Error(b.error().message());
  auto r = urls::parse_uri_reference(relative);
  if (!r) return Error(r.error().message());
  urls::url dest;
  auto rv = urls::resolve(*b, *r, dest);
  if (!rv) return Error(rv.error().message());
  return std::string(dest.buffer());
}

std::string path_segment(std::string_view value) {
  // "." and ".." would be taken as steps between directories when the path is resolved.
  if (value == ".") return "%2E";
  // The dot belongs to `pchars`, so `encode` below would leave these two values unchanged.
  if (value == "..") return "%2E%2E";
  return urls::encode(value, urls::pchars);
}

Result<std::string> resolve_segment(std::string_view base, std::string_view prefix,
                                    std::string_view value) {
  Result<std::string> r = resolve(base, prefix);
  if (!r.ok()) return r;
  // With prefix "token/" and value "a/b" the address ends in "token/a%2Fb", still one segment
  // below "token".
  return *r + path_segment(value);
}

std::string reason_phrase(unsigned status) {
  return std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
}

namespace {
// Where Linux distributions keep their trusted roots.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kBundleDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
}  // namespace

Status trust_system_roots(asio::ssl::context& ctx) {
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) return Error(annotate("loading trusted certificates", ec.message()));
  // `set_default_verify_paths` has already taken these variables into account, and adding the
  // distribution bundles would widen the trust beyond what they name. Only their presence is
  // tested, so a variable set to nothing also ends the search here.
  if (std::getenv("SSL_CERT_FILE") != nullptr || std::getenv("SSL_CERT_DIR") != nullptr) {
    return {};
  }
  std::error_code fec;
  for (const char* f : kBundleFiles) {
    // The files add up: the loop does not stop at the first one found. `ec` is left unread so that
    // an unreadable bundle does not fail the whole set-up.
    if (std::filesystem::is_regular_file(f, fec)) ctx.load_verify_file(f, ec);
  }
  for (const char* d : kBundleDirs) {
    // This only registers the directory; OpenSSL looks up certificates in it by subject-hash file
    // name while it verifies a peer.
    if (std::filesystem::is_directory(d, fec)) ctx.add_verify_path(d, ec);
  }
  return {};
}

// Defined here so that includers of the header need only a forward declaration of the TLS context.
struct Client::Tls {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  // Written only by the constructor, so concurrent requests can read it without a lock.
  std::optional<Error> setup_error;
};

Client::Client(ClientOptions options) : options_(std::move(options)), tls_(std::make_unique<Tls>()) {
  boost::system::error_code ec;
  // OpenSSL does not verify the server for a client by default; without this the handshake would
  // go through with an untrusted certificate.
  tls_->ctx.set_verify_mode(asio::ssl::verify_peer, ec);
  // A given CA file replaces the system's roots; the two are not combined.
  if (options_.ca_file) {
    tls_->ctx.load_verify_file(*options_.ca_file, ec);
    if (ec) tls_->setup_error = Error(annotate("loading trusted certificates", ec.message()));
  } else if (Status trusted = trust_system_roots(tls_->ctx); !trusted.ok()) {
    tls_->setup_error = std::move(trusted).error();
  }
}

// Must stay where `Tls` is complete, because destroying the `unique_ptr` deletes one.
Client::~Client() = default;

namespace {

struct Target {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string target;  // path and query
};

Result<Target> split_url(std::string_view url) {
  auto u = urls::parse_uri(url);
  if (!u) return Error(u.error().message());
  Target t;
  if (u->scheme_id() == urls::scheme::https) {
    t.tls = true;
    t.port = 443;
  } else if (u->scheme_id() == urls::scheme::http) {
    t.port = 80;
  } else {
    return Error(fmt::format("unsupported URL scheme \"{}\"", std::string(u->scheme())));
  }
  t.host = std::string(u->encoded_host());
  if (t.host.empty()) return Error("URL has no host");
  if (u->has_port()) {
    // `port_number()` also gives 0 for a number that does not fit in 16 bits, such as 70000, so
    // this one test refuses both.
    if (u->port_number() == 0) return Error("invalid port");
    t.port = u->port_number();
  }
  t.target = std::string(u->encoded_target());
  if (t.target.empty() || t.target[0] != '/') t.target.insert(0, "/");
  return t;
}

std::string host_header(const Target& t) {
  // A default port is left out of the Host header, judged per scheme: https on 443 sends "h", but
  // https on 80 sends "h:80".
  bool default_port = (t.tls && t.port == 443) || (!t.tls && t.port == 80);
  return default_port ? t.host : fmt::format("{}:{}", t.host, t.port);
}

template <class Stream>
asio::awaitable<Result<Response>> exchange(Stream& stream, const Target& t, const Request& req,
                                           uint64_t max_body) {
  bhttp::request<bhttp::string_body> r{req.method == Method::Post ? bhttp::verb::post
                                                                  : bhttp::verb::get,
                                       t.target, 11};
  r.set(bhttp::field::host, host_header(t));
  r.set(bhttp::field::user_agent, "dovranel");
  // One connection carries one request, so the server is told not to wait for another.
  r.set(bhttp::field::connection, "close");
  if (req.body) {
    r.body() = *req.body;
    // Sets Content-Length from the body. A body that is present but empty still gives a POST
    // "Content-Length: 0"; without a body the header is left out.
    r.prepare_payload();
  }
  auto [wec, wn] = co_await bhttp::async_write(stream, r, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return Error(annotate("sending request", wec.message()));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A longer body makes the read below fail, so the caller gets an error and not a shortened body.
  parser.body_limit(max_body);
  auto [rec, rn] =
      co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rec) co_return Error(annotate("reading response", rec.message()));
  Response out;
  out.status = parser.get().result_int();
  // Only the body is moved out; the header fields searched next stay in the parser.
  out.body = std::move(parser.get().body());
  if (auto it = parser.get().find(bhttp::field::location); it != parser.get().end()) {
    out.location = std::string(it->value());
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<Response>> Client::request(
    Request req, std::optional<std::chrono::milliseconds> timeout) const {
  Result<Target> t = split_url(req.url);
  if (!t.ok()) co_return std::move(t).error();
  // Copied, not moved: the stored error has to serve later requests too.
  if (t->tls && tls_->setup_error) co_return *tls_->setup_error;
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcp_s(ex);
  // Set once and not renewed, so connect, handshake, write and read share one deadline instead of
  // getting the full time each.
  tcp_s.expires_after(timeout.value_or(options_.timeout));

  tcp::endpoint ep;
  boost::system::error_code aec;
  // `aec` is an answer here, not a failure: when it is set, the host is a name and has to be
  // looked up.
  auto addr = asio::ip::make_address_v4(t->host == "localhost" ? "127.0.0.1" : t->host, aec);
  std::string where = fmt::format("{}:{}", t->host, t->port);
  if (!aec) {
    ep = tcp::endpoint(addr, t->port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(
        tcp::v4(), t->host, std::to_string(t->port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Error(annotate(fmt::format("resolving {}", t->host), rec.message()));
    if (results.empty()) co_return Error(fmt::format("resolving {}: no address", t->host));
    ep = results.begin()->endpoint();
  }
  auto [cec] = co_await tcp_s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Error(annotate(fmt::format("connecting to {}", where), cec.message()));

  if (!t->tls) {
    // `exchange` takes the stream, target and request by reference. They live in this coroutine's
    // frame, which stays in place until the awaited call is done.
    Result<Response> r = co_await exchange(tcp_s, *t, req, options_.max_body_bytes);
    boost::system::error_code ignored;
    // The answer is already complete, and the peer may have closed first, so an error here does
    // not change the result.
    tcp_s.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return r;
  }
  // The connected stream moves into the TLS layer together with its deadline; `tcp_s` must not be
  // used after this.
  beast::ssl_stream<beast::tcp_stream> tls_s(std::move(tcp_s), tls_->ctx);
  // The server name travels in the first handshake message, so it has to be set before
  // `async_handshake`.
  if (!SSL_set_tlsext_host_name(tls_s.native_handle(), t->host.c_str())) {
    co_return Error(fmt::format("TLS handshake with {}: cannot set the server name", where));
  }
  // `verify_peer` checks only the certificate chain; this adds the check that the certificate was
  // issued for this host.
  tls_s.set_verify_callback(asio::ssl::host_name_verification(t->host));
  auto [hec] = co_await tls_s.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  if (hec) co_return Error(annotate(fmt::format("TLS handshake with {}", where), hec.message()));
  Result<Response> r = co_await exchange(tls_s, *t, req, options_.max_body_bytes);
  boost::system::error_code ignored;
  beast::get_lowest_layer(tls_s).socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return r;
}

Result<Response> Client::request_blocking(Request req) const {
  asio::io_context io;
  std::optional<Result<Response>> out;
  // `out` and `this` may be captured by reference and pointer because this function does not
  // return before `io.run()` does. `co_spawn` keeps the lambda, and so its captures, until the
  // coroutine ends.
  auto job = [this, &out, req = std::move(req)]() mutable -> asio::awaitable<void> {
    // With `detached`, an escaping exception would be dropped and its text lost, so it is turned
    // into an `Error` here.
    try {
      Result<Response> r = co_await request(std::move(req));
      out.emplace(std::move(r));
    } catch (const std::exception& e) {
      out.emplace(Error(e.what()));
    }
  };
  // Ends within `io.run()` below, which returns once the request is done.
  asio::co_spawn(io, std::move(job), asio::detached);
  // Has to follow `co_spawn`: an io_context without work returns from `run()` at once.
  io.run();
  if (!out) return Error("the request did not finish");
  return std::move(*out);
}

}  // namespace dovranel::http
