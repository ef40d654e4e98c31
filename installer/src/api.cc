/*
 * Turns an `ApiQuery` into one blocking HTTP exchange and its answer into the body text or an
 * error. `query` builds the request for the variant it holds, sends it with a fresh client and
 * sorts the status; a token with the local prefix is answered before any request is made.
 */
#include "api.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "action.h"

namespace dovranel::api {

namespace {

Result<std::string> set_config_body(const SetConfigQuery& q) {
  nlohmann::ordered_json body;
  body["token"] = q.token;
  body["config"]["source_of_truth"] = q.config.source_of_truth.to_string();
  // `dump` throws when a string is not valid UTF-8; that becomes an ordinary error.
  try {
    return body.dump();
  } catch (const std::exception& e) {
    return Error(annotate("serializing", e.what()));
  }
}

}  // namespace

ApiEndpoint ApiEndpoint::configured() {
  ApiEndpoint e;
  e.base = http::api_base();
  return e;
}

Result<std::string> ApiEndpoint::setup_page() const { return http::resolve(base, "setup"); }

Result<std::string> ApiEndpoint::query(const ApiQuery& query) const {
  http::Request req;
  const auto* token = std::get_if<TokenQuery>(&query);
  if (token != nullptr) {
    // With the prefix `dev-`, the token `dev-ann` is answered as {"user_id":"ann"}.
    if (local_token_prefix && token->token.starts_with(*local_token_prefix)) {
      nlohmann::json doc;
      doc["user_id"] = token->token.substr(local_token_prefix->size());
      try {
        return doc.dump();
      } catch (const std::exception& e) {
        return Error(annotate("serializing", e.what()));
      }
    }
    DOVRANEL_TRY_ASSIGN(req.url, http::resolve_segment(base, "token/", token->token));
    req.method = http::Method::Get;
  } else {
    const auto& set = std::get<SetConfigQuery>(query);
    DOVRANEL_TRY_ASSIGN(req.body, set_config_body(set));
    DOVRANEL_TRY_ASSIGN(req.url, http::resolve(base, "config"));
    req.method = http::Method::Post;
  }

  http::Client client(http_options);
  DOVRANEL_TRY_ASSIGN(http::Response res, client.request_blocking(std::move(req)));
  if (res.status >= 200 && res.status <= 299) return std::move(res.body);
  // A 404 blames the token for lookups alone; when storing settings it takes the general form.
  if (res.status == 404 && token != nullptr) {
    return Error(fmt::format("token {} was invalid", action::quoted_form(token->token)));
  }
  return http_status_error(res.status);
}

Error http_status_error(unsigned status) {
  return Error(fmt::format("HTTP error: {} {}", status, http::reason_phrase(status)));
}

}  // namespace dovranel::api
