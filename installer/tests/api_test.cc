// The web API client against the stand-in, over plain HTTP and HTTPS, checked against what the
// stand-in received.
#include "api.h"

#include <gtest/gtest.h>

#include "installer_testutil.h"
#include "test_ca.h"
#include "webapi.h"

namespace dovranel::api {
namespace {

using testbed::WebApiStandIn;
using testutil::error_of;

const Uuid kMachine = *Uuid::parse("1b4e28ba-2fa1-41d2-883f-0016d3cca427");

struct Case {
  std::string name;
  std::string base_path;  // the stand-in's
  WebApiStandIn::Mode mode = WebApiStandIn::Mode::Normal;
  unsigned config_status = 200;
  ApiQuery query;
  std::string want;  // the body, or the error text when `fails`
  bool fails = false;
  // What the stand-in received; an empty method: nothing.
  std::string method, target, body;
};

// Both tests that walk this table start a new server for each row, so a row describes a whole
// exchange: how the server is set up, one query, its result and the one request received.
std::vector<Case> cases() {
  using M = WebApiStandIn::Mode;
  const std::string alice_doc = R"({"user_id":"alice"})";
  // A token is sent as one percent-encoded path segment: a/b?c=d goes out as a%2Fb%3Fc=d, where
  // the equals sign needs no escape. The dots of ".." are encoded as well, because a plain ".."
  // segment is normally resolved away and /api/token/.. would become /api/. The error texts quote
  // the token as it was given, not as it was sent.
  return {
      {"token at the root", "/", M::Normal, 200, TokenQuery{"tok1"}, alice_doc, false, "GET",
       "/token/tok1", ""},
      {"token below a path", "/api/v1/", M::Normal, 200, TokenQuery{"tok1"}, alice_doc, false,
       "GET", "/api/v1/token/tok1", ""},
      {"unknown token", "/api/", M::Normal, 200, TokenQuery{"no\"pe\\"},
       R"(token "no\"pe\\" was invalid)", true, "GET", "/api/token/no%22pe%5C", ""},
      {"slash and question mark stay one segment", "/api/", M::Normal, 200, TokenQuery{"a/b?c=d"},
       R"(token "a/b?c=d" was invalid)", true, "GET", "/api/token/a%2Fb%3Fc=d", ""},
      {"dot-dot stays one segment", "/api/", M::Normal, 200, TokenQuery{".."},
       R"(token ".." was invalid)", true, "GET", "/api/token/%2E%2E", ""},
      {"204 is an empty success", "/api/", M::Empty204, 200, TokenQuery{"tok1"}, "", false, "GET",
       "/api/token/tok1", ""},
      {"500 on a token", "/api/", M::Error500Html, 200, TokenQuery{"tok1"},
       "HTTP error: 500 Internal Server Error", true, "GET", "/api/token/tok1", ""},
      {"storing settings", "/api/", M::Normal, 200,
       SetConfigQuery{"t\"1", config::RemoteConfig{prot::SourceOfTruth::machine(kMachine)}}, "",
       false, "POST", "/api/config",
       R"({"token":"t\"1","config":{"source_of_truth":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"}})"},
      {"404 on storing settings", "/", M::Normal, 404,
       SetConfigQuery{"tok1", config::RemoteConfig{prot::SourceOfTruth::server()}},
       "HTTP error: 404 Not Found", true, "POST", "/config",
       R"({"token":"tok1","config":{"source_of_truth":"server"}})"},
  };
}

// Runs one query and compares both sides of it: what the caller got and what the server recorded.
// `api` must be fresh, since exactly one record is allowed. A failed ASSERT leaves this function
// only, so the caller's loop goes on with the next row.
void check_case(const Case& c, const WebApiStandIn& api, const ApiEndpoint& endpoint) {
  Result<std::string> r = endpoint.query(c.query);
  if (c.fails) {
    EXPECT_EQ(error_of(r), c.want);
  } else {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
  auto records = api.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].method, c.method);
  EXPECT_EQ(records[0].target, c.target);
  EXPECT_EQ(records[0].body, c.body);
}

TEST(ApiEndpointTest, RequestsAndAnswersOverHttp) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    WebApiStandIn api(c.base_path);
    // Only "tok1" is known to the server, so the other tokens looked up in the table are answered
    // as invalid.
    api.add_token("tok1", "alice");
    api.set_mode(c.mode);
    api.set_config_status(c.config_status);
    check_case(c, api, ApiEndpoint{.base = api.base_url()});
  }
}

TEST(ApiEndpointTest, RequestsAndAnswersOverHttpsWithTheTestCa) {
  testutil::TestCa ca;
  auto issued = ca.issue("webapi", "localhost");
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    WebApiStandIn api(c.base_path, WebApiStandIn::Tls{issued.cert_file, issued.key_file});
    api.add_token("tok1", "alice");
    api.set_mode(c.mode);
    api.set_config_status(c.config_status);
    ApiEndpoint endpoint{.base = api.base_url()};
    endpoint.http_options.ca_file = ca.ca_file();
    check_case(c, api, endpoint);
  }

  // A server the client does not trust is refused before anything is sent.
  WebApiStandIn api("/", WebApiStandIn::Tls{issued.cert_file, issued.key_file});
  api.add_token("tok1", "alice");
  // The server's certificate was issued by `ca` and not by this one, so it does not chain to the
  // root given to the client, although the host name is the same as before.
  testutil::TestCa stranger;
  ApiEndpoint endpoint{.base = api.base_url()};
  endpoint.http_options.ca_file = stranger.ca_file();
  Result<std::string> refused = endpoint.query(TokenQuery{"tok1"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text().starts_with("TLS handshake with")) << refused.error().text();
  EXPECT_TRUE(api.records().empty());
}

TEST(ApiEndpointTest, LocalAnswersOnlyWhenConfigured) {
  WebApiStandIn api("/");
  // The name stored for this token differs from "bob", so the answer shows who gave it:
  // "from-the-service" comes from the server, "bob" from the endpoint itself.
  api.add_token("local:bob", "from-the-service");

  // Unset (the default): a token that looks like a prefix goes to the service.
  ApiEndpoint plain{.base = api.base_url()};
  EXPECT_FALSE(plain.local_token_prefix.has_value());
  Result<std::string> sent = plain.query(TokenQuery{"local:bob"});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(*sent, R"({"user_id":"from-the-service"})");
  ASSERT_EQ(api.records().size(), 1u);

  // Set: a matching token is answered here, the rest go out.
  ApiEndpoint local{.base = api.base_url(), .local_token_prefix = "local:"};
  // What follows the prefix becomes the user id, here bob "x", and its quotes must be escaped in
  // the JSON answer.
  Result<std::string> here = local.query(TokenQuery{"local:bob \"x\""});
  ASSERT_TRUE(here.ok()) << here.error().text();
  EXPECT_EQ(*here, R"({"user_id":"bob \"x\""})");
  // Still 1, the count left by `plain`: the local answer sent nothing. The next query lacks the
  // prefix, so it reaches the server, which does not know "other", and the count becomes 2.
  EXPECT_EQ(api.records().size(), 1u);
  EXPECT_EQ(error_of(local.query(TokenQuery{"other"})), R"(token "other" was invalid)");
  EXPECT_EQ(api.records().size(), 2u);
}

TEST(ApiEndpointTest, TransportAndAddressFailures) {
  // No server is involved, as the base address itself is not a URL. Only the failure is checked,
  // not its text.
  EXPECT_FALSE(ApiEndpoint{.base = "not a url"}.query(TokenQuery{"t"}).ok());
  // A token that is not UTF-8 cannot be put in the JSON body; nothing is sent.
  WebApiStandIn api("/");
  Result<std::string> r = ApiEndpoint{.base = api.base_url()}.query(
      SetConfigQuery{"\xff", config::RemoteConfig{prot::SourceOfTruth::server()}});
  ASSERT_FALSE(r.ok());
  // The prefix tells a failure to build the body from one of the transport.
  EXPECT_TRUE(r.error().text().starts_with("serializing: ")) << r.error().text();
  EXPECT_TRUE(api.records().empty());
}

TEST(ApiEndpointTest, StoredSettingsComeBackWithTheToken) {
  WebApiStandIn api("/");
  api.add_token("tok1", "alice");
  ApiEndpoint endpoint{.base = api.base_url()};
  // Both queries go to the same server, which keeps the settings under the token; a new one would
  // have nothing to return.
  ASSERT_TRUE(endpoint
                  .query(SetConfigQuery{
                      "tok1", config::RemoteConfig{prot::SourceOfTruth::machine(kMachine)}})
                  .ok());
  Result<std::string> body = endpoint.query(TokenQuery{"tok1"});
  ASSERT_TRUE(body.ok()) << body.error().text();
  Result<config::AuthResponse> auth = config::read_json_text<config::AuthResponse>(*body);
  ASSERT_TRUE(auth.ok()) << auth.error().text();
  // The answer for a token without stored settings is just the user id, as in the table, so
  // `config` can be absent and is tested before use.
  ASSERT_TRUE(auth->config.has_value());
  EXPECT_EQ(auth->config->source_of_truth, prot::SourceOfTruth::machine(kMachine));
}

}  // namespace
}  // namespace dovranel::api
