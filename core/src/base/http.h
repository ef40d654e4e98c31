// A small HTTP/1.1 client over plain TCP or TLS, for the web API: one request per connection,
// the status and the whole body back. The serving side awaits `Client::request` on its runtime;
// the installer, which is synchronous, calls `request_blocking`, which runs the same request on
// a private io_context of its own.
//
// Addresses. Request paths are relative references resolved against the web API's base address
// (RFC 3986), so a base with a path must end in "/" for paths to go below it. A value that must
// stay one path segment (a login token) goes through `path_segment`, which percent-encodes every
// character not allowed in a segment ("/", "?", "#", "%" and the rest).
//
// Transport. "https" uses TLS with the system's trusted roots (`trust_system_roots`, or the CA
// file of the options),
// SNI and host-name verification; "http" is plain TCP. "localhost" and IPv4 literals are not
// looked up; other names resolve to their first IPv4 address. The whole request (connect, TLS
// handshake, write, read) is bounded by the options' time-out. Redirects are not followed; the
// status is returned as it is, with its Location header. Bodies above `max_body_bytes` fail.
//
// Errors are values: "<context>: <cause>", e.g. "connecting to 127.0.0.1:9: Connection refused".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace dovranel::http {

// The built-in web API base address; `DOVRANEL_API_BASE` overrides it.
inline constexpr std::string_view kDefaultApiBase = "https://www.dovranel.net/api/";

// `DOVRANEL_API_BASE` when it is set and not empty, else `kDefaultApiBase`. Both the serving side
// and setup talk to the web API at this address.
std::string api_base();

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;                  // absolute
  std::optional<std::string> body;  // sent without a content type when present
};

struct Response {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> location;  // the Location header, when the answer has one
};

struct ClientOptions {
  // Bounds one whole request.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // PEM file of trusted roots; none: the system's default roots.
  std::optional<std::string> ca_file;
  uint64_t max_body_bytes = 1 << 20;
};

// Resolves `relative` against the absolute `base`; fails with the URL parser's text.
Result<std::string> resolve(std::string_view base, std::string_view relative);

// `value` percent-encoded as one path segment.
std::string path_segment(std::string_view value);

// `prefix` (a relative reference without query, e.g. "token/") resolved against `base`, with
// `value` appended as one percent-encoded path segment. The segment is appended after the
// resolution, which would otherwise decode "%2F" and "%2E" inside it and take them as steps.
Result<std::string> resolve_segment(std::string_view base, std::string_view prefix,
                                    std::string_view value);

// The standard reason phrase of `status` ("Internal Server Error" for 500), or "" when unknown.
std::string reason_phrase(unsigned status);

// Makes the TLS client context `ctx` trust the system's roots, for every TLS client of the program
// (the web API, update, the relay and routes): the TLS library's built-in locations, or the file
// and directory that SSL_CERT_FILE and SSL_CERT_DIR name, and, unless one of those two is set,
// the bundle files and directories where Linux distributions keep their roots (the built-in
// locations of a static executable are those of the machine it was built on). Fails with
// "loading trusted certificates: <cause>" when the built-in locations cannot be set; a
// distribution location that is missing or unreadable is passed over.
Status trust_system_roots(boost::asio::ssl::context& ctx);

// Shared by concurrent requests; holds the TLS context.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the whole answer. `timeout`, when given, replaces the options'
  // time-out for this request.
  boost::asio::awaitable<Result<Response>> request(
      Request request, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  // The same, blocking the calling thread (not to be called on a runtime thread).
  Result<Response> request_blocking(Request request) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Tls;
  ClientOptions options_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace dovranel::http
