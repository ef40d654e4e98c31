// The installer's client of the service's web API: whom a login token belongs to (with the
// account's stored settings), and storing the account's source of truth.
//
// Requests are resolved against the base address as relative references, so a base with a path
// must end in "/" for them to go below it:
//
//   token lookup        GET  <base>token/<token as one percent-encoded path segment>
//   storing settings    POST <base>config  {"token":"...","config":{"source_of_truth":"..."}}
//
// The answer of a successful request (status 200 to 299) is its body as text; callers parse it.
// A 404 to a token lookup fails with "token <quoted token> was invalid"; any other status with
// "HTTP error: <status> <reason>". Transport failures carry the HTTP client's text. Nothing is
// retried here.
//
// Local answers: `local_token_prefix`, unset by default, answers a lookup of a token that starts
// with it without a request, as {"user_id":"<rest of the token>"}. Only this client honours it;
// the serving side always asks the service.
//
// Thread rules: synchronous (it blocks the caller); not to be called on a runtime thread.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "config.h"
#include "base/http.h"

namespace dovranel::api {

// Look up a login token.
struct TokenQuery {
  std::string token;
};

// Store the account's settings, authorised by its token.
struct SetConfigQuery {
  std::string token;
  config::RemoteConfig config;
};

using ApiQuery = std::variant<TokenQuery, SetConfigQuery>;

struct ApiEndpoint {
  std::string base = std::string(http::kDefaultApiBase);  // absolute URL
  std::optional<std::string> local_token_prefix;
  http::ClientOptions http_options;

  // The web API the program is configured for (`DOVRANEL_API_BASE`, else the built-in address).
  static ApiEndpoint configured();

  // Sends `query` and returns the answer's body (see the file comment).
  Result<std::string> query(const ApiQuery& query) const;

  // The address of the page where the user obtains a token ("setup" below the base address).
  Result<std::string> setup_page() const;
};

// "HTTP error: <status> <reason>", the failure of an answer that is not a success.
Error http_status_error(unsigned status);

}  // namespace dovranel::api
