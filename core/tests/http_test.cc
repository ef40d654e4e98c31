#include "base/http.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "test_ca.h"
#include "testutil.h"
#include "webapi.h"

namespace dovranel::http {
namespace {

TEST(HttpUrl, ResolveTable) {
  struct Case {
    std::string base, rel, want;
  };
  // The relative part replaces whatever follows the last slash of the base, so "/api/v1" loses
  // "v1" while "/api/v1/" keeps it. From "/api/v1/", ".." climbs to "/api/".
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
  // A raw slash, "?" or "#" would end the segment, so each is percent-encoded, and "%" itself
  // becomes "%25". "é" is two UTF-8 bytes and gives two escapes. Dots are encoded only when they
  // are the whole token; in "../x" encoding the slash is enough.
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
  // Declared before the client, so it is destroyed after it.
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
    // The mode stays set until changed, so each case sets its own.
    api_.set_mode(c.mode);
    Result<std::string> url = resolve(api_.base_url(), c.rel);
    ASSERT_OK(url);
    Result<Response> r = client_.request_blocking(Request{c.method, *url, c.body});
    // Passes for the 404 and 500 cases too: the status is checked as data, not as a failure.
    ASSERT_OK(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.want_body);
    // Requests here run one after another, so the newest record is the one this case made.
    auto rec = api_.records().back();
    EXPECT_EQ(rec.method, c.method == Method::Get ? "GET" : "POST");
    EXPECT_EQ(rec.target, "/api/" + c.rel);
    EXPECT_EQ(rec.body, c.body.value_or(""));
  }
}

TEST_F(HttpClientTest, AsyncRequestAndTransportErrors) {
  api_.add_token("tok1", "alice");
  auto f = [this]() -> awaitable<Result<Response>> {
    // The request lives in the coroutine's frame, so it outlasts each suspension of the call that
    // uses it.
    Request req{Method::Get, api_.base_url() + "token/tok1", std::nullopt};
    co_return co_await client_.request(req);
  };
  Result<Response> r = run(std::move(f));
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200u);

  // Nothing listens on a port we held and closed.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, so the number has to be read back before the acceptor
  // closes.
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
  // A client of its own with a 200 ms limit keeps the wait short and leaves the fixture's client
  // as it was.
  Client quick(ClientOptions{std::chrono::milliseconds(200), std::nullopt, 1 << 20});
  Result<Response> hung = quick.request_blocking(Request{Method::Get, api_.base_url() + "token/tok1", {}});
  ASSERT_FALSE(hung.ok());
  // The prefix shows the failure came while waiting for the answer, not while connecting.
  EXPECT_TRUE(hung.error().text().starts_with("reading response: ")) << hung.error().text();
}

// Roots kept where the TLS library was not built to look (a static executable looks where the
// machine it was built on keeps them) but where a distribution keeps its own are trusted all the
// same. The request runs in a child process with a mount namespace of its own, in which the
// library's built-in places are empty and the test's CA is the only root, in Alpine's bundle.
TEST(HttpTls, TrustsRootsWhereADistributionKeepsThem) {
  testutil::TestCa ca;
  const testutil::TestCa::Issued issued = ca.issue("webapi", "localhost");
  testbed::WebApiStandIn api("/", testbed::WebApiStandIn::Tls{issued.cert_file, issued.key_file});
  api.add_token("tok1", "alice");
  const std::string url = api.base_url() + "token/tok1";
  std::ifstream in(ca.ca_file(), std::ios::binary);
  // Read before the fork, so the child needs no access to the CA's own file once its mounts
  // change. The extra parentheses keep this from being parsed as a function declaration.
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string builtin = X509_get_default_cert_area();
  // Kept apart from the child's other exit codes: 0 for success, 1 for a failed request, 2 for a
  // status other than 200.
  constexpr int kNoNamespace = 100;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int code = [&] {
      // The order matters: the new namespace comes first, then the private setting, without which
      // the later mounts could spread back to the machine's own namespace. The chain stops at the
      // first failure, for example when the process lacks the privilege to mount.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("none", builtin.c_str(), "tmpfs", 0, nullptr) != 0 ||
          ::mount("none", "/etc/ssl", "tmpfs", 0, nullptr) != 0) {
        return kNoNamespace;
      }
      // This lands on the empty tmpfs just mounted, so the machine's real /etc/ssl is untouched.
      const int fd = ::open("/etc/ssl/cert.pem", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // A short write counts as a failure as well, since a cut-off bundle would make the request
      // fail for the wrong reason.
      if (fd < 0 || ::write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) {
        return kNoNamespace;
      }
      ::close(fd);
      ::unsetenv("SSL_CERT_FILE");
      ::unsetenv("SSL_CERT_DIR");
      // Created only after the mounts are in place and the two variables are cleared, so it cannot
      // have picked up roots from elsewhere.
      Client client;
      Result<Response> r = client.request_blocking(Request{Method::Get, url, std::nullopt});
      if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        return 1;
      }
      return r->status == 200 ? 0 : 2;
    }();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this must hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the request failed (its error is on standard error)";
  EXPECT_EQ(api.records().size(), 1u);
}

}  // namespace
}  // namespace dovranel::http
