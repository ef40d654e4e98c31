#include "http.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "testutil.h"
#include "webapi.h"

namespace dovranel::http {
namespace {

TEST(HttpUrl, ResolveTable) {
  struct Case {
    std::string base, rel, want;
  };
  const std::vector<Case> cases = {
      {"https://h/api/v1/", "token/abc", "https://h/api/v1/token/abc"},
      {"https://h/api/v1", "token/abc", "https://h/api/token/abc"},
      {"https://h/", "token/abc", "https://h/token/abc"},
      {"https://h", "config", "https://h/config"},
      {"http://127.0.0.1:8080/x/", "setup", "http://127.0.0.1:8080/x/setup"},
      {"https://h/api/v1/", "../v2/b", "https://h/api/v2/b"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = resolve(c.base, c.rel);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want) << c.base << " + " << c.rel;
  }
  EXPECT_FALSE(resolve("not a url", "x").ok());
}

TEST(HttpUrl, TokenStaysOnePathSegment) {
  struct Case {
    std::string token, want_path;
  };
  const std::vector<Case> cases = {
      {"abc", "/api/token/abc"},
      {"a/b", "/api/token/a%2Fb"},
      {"a?b=c", "/api/token/a%3Fb=c"},
      {"a#b", "/api/token/a%23b"},
      {"../x", "/api/token/..%2Fx"},
      {"a b%", "/api/token/a%20b%25"},
      {"é", "/api/token/%C3%A9"},
      {"..", "/api/token/%2E%2E"},
      {".", "/api/token/%2E"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = resolve_segment("https://h/api/", "token/", c.token);
    ASSERT_OK(r);
    EXPECT_EQ(*r, "https://h" + c.want_path) << c.token;
  }
}

TEST(HttpUrl, ReasonPhrase) {
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(404), "Not Found");
}

// Requests against the stand-in, in both forms.
class HttpClientTest : public testutil::AsyncTest {
 protected:
  testbed::WebApiStandIn api_{"/api/"};
  Client client_;
};

TEST_F(HttpClientTest, BlockingRequestsTable) {
  api_.add_token("tok1", "alice");
  struct Case {
    std::string name;
    testbed::WebApiStandIn::Mode mode;
    Method method;
    std::string rel;
    std::optional<std::string> body;
    unsigned status;
    std::string want_body;
  };
  using M = testbed::WebApiStandIn::Mode;
  const std::vector<Case> cases = {
      {"token", M::Normal, Method::Get, "token/tok1", std::nullopt, 200, R"({"user_id":"alice"})"},
      {"unknown token", M::Normal, Method::Get, "token/nope", std::nullopt, 404, ""},
      {"204", M::Empty204, Method::Get, "token/tok1", std::nullopt, 204, ""},
      {"500", M::Error500Html, Method::Get, "token/tok1", std::nullopt, 500,
       "<html><body><h1>500 Internal Server Error</h1></body></html>"},
      {"config", M::Normal, Method::Post, "config",
       std::string(R"({"token":"tok1","config":{"source_of_truth":"server"}})"), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.set_mode(c.mode);
    Result<std::string> url = resolve(api_.base_url(), c.rel);
    ASSERT_OK(url);
    Result<Response> r = client_.request_blocking(Request{c.method, *url, c.body});
    ASSERT_OK(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.want_body);
    auto rec = api_.records().back();
    EXPECT_EQ(rec.method, c.method == Method::Get ? "GET" : "POST");
    EXPECT_EQ(rec.target, "/api/" + c.rel);
    EXPECT_EQ(rec.body, c.body.value_or(""));
  }
}

TEST_F(HttpClientTest, AsyncRequestAndTransportErrors) {
  api_.add_token("tok1", "alice");
  auto f = [this]() -> awaitable<Result<Response>> {
    Request req{Method::Get, api_.base_url() + "token/tok1", std::nullopt};
    co_return co_await client_.request(req);
  };
  Result<Response> r = run(std::move(f));
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200u);

  // Nothing listens on a port we held and closed.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  uint16_t port = a.local_endpoint().port();
  a.close();
  Result<Response> refused =
      client_.request_blocking(Request{Method::Get, "http://127.0.0.1:" + std::to_string(port) + "/", {}});
  EXPECT_ERR(refused, "connecting to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_ERR(client_.request_blocking(Request{Method::Get, "ftp://h/", {}}),
             "unsupported URL scheme \"ftp\"");

  // A hanging answer ends at the time-out.
  api_.set_mode(testbed::WebApiStandIn::Mode::Hang);
  Client quick(ClientOptions{std::chrono::milliseconds(200), std::nullopt, 1 << 20});
  Result<Response> hung = quick.request_blocking(Request{Method::Get, api_.base_url() + "token/tok1", {}});
  ASSERT_FALSE(hung.ok());
  EXPECT_TRUE(hung.error().text().starts_with("reading response: ")) << hung.error().text();
}

}  // namespace
}  // namespace dovranel::http
