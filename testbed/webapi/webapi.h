// A stand-in for the service's web API, for tests and the try-out: HTTP/1.1 on 127.0.0.1 (or
// another IPv4 address of this machine) at an ephemeral port, served by a thread of its own.
//
//   GET  <base>token/<segment>  200 with the `AuthResponse` document the table holds for the
//                               percent-decoded segment, or 404 when it holds none;
//   POST <base>config           records the body and answers 200 with an empty body; when the
//                               body's "token" is in the table, its document takes the body's
//                               "config" (as the service stores an account's settings);
//   GET  <path> of `set_answer`  the answer set for that raw target (a file, an error page or a
//                               redirect);
//   anything else               404.
//
// With a certificate and key (`Tls`) it speaks HTTPS instead ("https://localhost:<port>").
//
// Knobs (`set_mode`) change every token answer: 500 with an HTML body, a document for another
// user, a malformed document, 204 with an empty body, or no answer at all (the connection is held
// open until the stand-in stops). Every request is recorded: method, raw target and body.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dovranel::testbed {

class WebApiStandIn {
 public:
  enum class Mode { Normal, Error500Html, OtherUser, Malformed, Empty204, Hang };
  struct Record {
    std::string method;
    std::string target;  // as received, percent-encoding included
    std::string body;
  };

  // A fixed answer to GET requests for one raw target.
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::optional<std::string> location;  // sent as the Location header
  };

  struct Tls {
    std::string cert_file;  // PEM, for the name "localhost"
    std::string key_file;   // PEM
  };

  // Starts listening on `listen_address` (an IPv4 literal). `base_path` is the path of the base
  // address; it starts and ends in "/".
  explicit WebApiStandIn(std::string base_path = "/", std::optional<Tls> tls = std::nullopt,
                         const std::string& listen_address = "127.0.0.1");
  ~WebApiStandIn();
  WebApiStandIn(const WebApiStandIn&) = delete;
  WebApiStandIn& operator=(const WebApiStandIn&) = delete;

  uint16_t port() const;
  // "http://<listen address>:<port><base_path>", or "https://localhost:<port><base_path>" with
  // TLS.
  std::string base_url() const;

  // Answers `token` with `{"user_id":"<user_id>"}`.
  void add_token(const std::string& token, const std::string& user_id);
  // Answers `token` with `document` as it is.
  void add_token_document(const std::string& token, std::string document);
  void set_mode(Mode mode);
  // Answers every POST to config with `status` (and an empty body) and stores nothing when it is
  // not 2xx; 200 by default.
  void set_config_status(unsigned status);
  // Answers GET requests for `target` (a raw path such as "/files/a") with `answer`, in place of
  // any earlier one; `remove_answer` makes it 404 again.
  void set_answer(const std::string& target, Answer answer);
  void remove_answer(const std::string& target);
  std::vector<Record> records() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovranel::testbed
