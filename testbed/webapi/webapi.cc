/*
 * Serves preset HTTP or HTTPS answers from one background thread that runs a Boost.Asio
 * io_context. The constructor binds the listener and starts the thread; accept_loop then spawns a
 * session per connection, and session passes a plain or TLS stream to serve, which handles one
 * request and ends. The setters and records() run on the caller's thread and share state with
 * serve through one mutex, so a change affects requests that take the lock after it.
 */
#include "webapi.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include <nlohmann/json.hpp>

#include <thread>

namespace dovranel::testbed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// base and tls are written before the thread starts and then only read, so they need no lock.
// config_status, table, mode, records and answers are guarded by mu.
struct WebApiStandIn::Impl {
  std::string base;
  std::optional<asio::ssl::context> tls;
  unsigned config_status = 200;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, std::string> table;
  Mode mode = Mode::Normal;
  std::vector<Record> records;
  std::map<std::string, Answer> answers;

  // Takes the socket by value so that the coroutine frame owns it after accept_loop has moved on;
  // serve gets only references into this frame.
  asio::awaitable<void> session(tcp::socket socket) {
    if (!tls) {
      co_await serve(socket, socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
    // A failed handshake ends the connection before serve runs, so it leaves no record.
    if (hec) co_return;
    co_await serve(stream, stream.next_layer());
  }

  // A POST to config whose body names a token of the table stores its settings there.
  void store_config(const std::string& body) {
    // The caller must hold mu, which is not recursive. With exceptions off, bad JSON gives a
    // discarded value, which fails the is_object test.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("token") || !j["token"].is_string() || !j.contains("config"))
      return;
    auto it = table.find(j["token"].get<std::string>());
    if (it == table.end()) return;
    auto doc = nlohmann::json::parse(it->second, nullptr, false);
    if (!doc.is_object()) return;
    // Replaces the whole "config" value rather than merging it; the document's other keys stay.
    doc["config"] = j["config"];
    it->second = doc.dump();
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& socket, tcp::socket& raw) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    Mode m;
    std::optional<std::string> doc;
    unsigned config_answer = 200;
    std::optional<Answer> fixed;
    std::string target(req.target());
    std::string token_prefix = base + "token/";
    bool is_token = req.method() == bhttp::verb::get && target.starts_with(token_prefix);
    bool is_config = req.method() == bhttp::verb::post && target == base + "config";
    {
      // Everything the answer needs is copied out in this block, so the lock is released before
      // the next co_await and a suspended session cannot block the setters.
      std::lock_guard<std::mutex> g(mu);
      records.push_back(Record{std::string(req.method_string()), target, req.body()});
      m = mode;
      config_answer = config_status;
      if (auto it = answers.find(target); it != answers.end() && req.method() == bhttp::verb::get) {
        fixed = it->second;
      }
      // The status decides whether settings are kept: 204 stores them, 500 leaves the table alone.
      if (is_config && config_answer >= 200 && config_answer <= 299) store_config(req.body());
      if (is_token) {
        std::string seg = target.substr(token_prefix.size());
        auto pct = boost::urls::make_pct_string_view(seg);
        // The checks look at the raw segment: "a%2Fb" passes and looks up "a/b", while "a/b" or
        // "a?x=1" finds nothing. An invalid escape such as "%zz" also leaves doc empty.
        if (pct && seg.find('/') == std::string::npos && seg.find('?') == std::string::npos) {
          auto it = table.find(pct->decode());
          if (it != table.end()) doc = it->second;
        }
      }
    }
    // Starts as 404, so an unmatched request or an unknown token in Normal mode needs no branch of
    // its own.
    bhttp::response<bhttp::string_body> res{bhttp::status::not_found, req.version()};
    res.set(bhttp::field::connection, "close");
    // A fixed answer comes first, so it overrides a token answer for the same target, whatever the
    // mode.
    if (fixed) {
      res.result(static_cast<bhttp::status>(fixed->status));
      res.body() = std::move(fixed->body);
      if (fixed->location) res.set(bhttp::field::location, *fixed->location);
    } else if (is_config) {
      res.result(static_cast<bhttp::status>(config_answer));
    } else if (is_token) {
      switch (m) {
        case Mode::Normal:
          if (doc) {
            res.result(bhttp::status::ok);
            res.set(bhttp::field::content_type, "application/json");
            res.body() = *doc;
          }
          break;
        case Mode::Error500Html:
          res.result(bhttp::status::internal_server_error);
          res.set(bhttp::field::content_type, "text/html");
          res.body() = "<html><body><h1>500 Internal Server Error</h1></body></html>";
          break;
        case Mode::OtherUser:
          res.result(bhttp::status::ok);
          res.body() = R"({"user_id":"someone-else"})";
          break;
        case Mode::Malformed:
          res.result(bhttp::status::ok);
          res.body() = R"({"user_id": )";
          break;
        case Mode::Empty204:
          res.result(bhttp::status::no_content);
          break;
        case Mode::Hang: {
          // Waiting on a timer suspends only this session; the single thread goes on serving other
          // connections.
          asio::steady_timer t(raw.get_executor(), std::chrono::hours(24));
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          co_return;
        }
      }
    }
    // Must follow the last change to the body, since it derives Content-Length from it.
    res.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    (void)wec;
    (void)wn;
    boost::system::error_code ignored;
    raw.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Spawned detached so that accepting continues while earlier sessions are still waiting.
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

WebApiStandIn::WebApiStandIn(std::string base_path, std::optional<Tls> tls,
                             const std::string& listen_address)
    : impl_(std::make_unique<Impl>()) {
  impl_->base = std::move(base_path);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert_file);
    impl_->tls->use_private_key_file(tls->key_file, asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which port() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address_v4(listen_address), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WebApiStandIn::~WebApiStandIn() {
  // stop() makes run() return even with sessions pending; the join must come before impl_ is
  // destroyed, as the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t WebApiStandIn::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WebApiStandIn::base_url() const {
  if (impl_->tls) return "https://localhost:" + std::to_string(port()) + impl_->base;
  return "http://" + impl_->acceptor.local_endpoint().address().to_string() + ":" +
         std::to_string(port()) + impl_->base;
}

void WebApiStandIn::set_config_status(unsigned status) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->config_status = status;
}

void WebApiStandIn::add_token(const std::string& token, const std::string& user_id) {
  nlohmann::json j;
  j["user_id"] = user_id;
  // Called without holding mu, because add_token_document locks it.
  add_token_document(token, j.dump());
}

void WebApiStandIn::add_token_document(const std::string& token, std::string document) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Replaces any earlier document for the token, including a "config" stored by a POST.
  impl_->table[token] = std::move(document);
}

void WebApiStandIn::set_mode(Mode mode) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->mode = mode;
}

void WebApiStandIn::set_answer(const std::string& target, Answer answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->answers[target] = std::move(answer);
}

void WebApiStandIn::remove_answer(const std::string& target) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->answers.erase(target);
}

std::vector<WebApiStandIn::Record> WebApiStandIn::records() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Returns a copy made under the lock, so the caller can read it while new requests are being
  // recorded.
  return impl_->records;
}

}  // namespace dovranel::testbed
