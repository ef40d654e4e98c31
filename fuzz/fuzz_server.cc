// What the serving side does with what an unauthenticated peer sends. The first input byte picks
// the part (bit 0) and the sizes of the reads the stream hands out (the rest).
//
// First frames (part 0): the rest of the input is the stream a real `Server` is handed, over
// in-memory stores, read in reads of varying size and then ended. Properties: the server ends
// the stream's connection by itself once the stream has ended; it writes nothing but its 24
// nonce bytes to a peer that has not sealed a frame under the key (which these bytes cannot).
//
// Token path (part 1): the rest of the input is a token, a zero byte and the account the client
// names. Properties: the refusal without a lookup is one of its fixed texts and never carries the
// token; every token longer than `kMaxTokenBytes`, empty or not alphanumeric is refused; one that
// is looked up makes an address one path segment below "token/" of the web API's base address.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "base/alnum.h"
#include "base/async_util.h"
#include "storage/db.h"
#include "storage/db_server.h"
#include "fuzz_stream.h"
#include "fuzz_util.h"
#include "base/http.h"
#include "net/server.h"

using namespace dovranel;

namespace {

namespace asio = boost::asio;

void first_frames(ByteView s, size_t seed) {
  asio::io_context io;
  server::Server::Parts p;
  p.blob_store = std::make_shared<db::InMemoryBlobStore>();
  p.log_store =
      std::make_shared<db_server::KvToLog>(std::make_shared<db_server::InMemoryKvStore>());
  p.config = std::make_shared<Config>();
  // Nothing is to be asked: a lookup would fail at once here. (One client for every input: it
  // loads the trusted roots when made.)
  static const auto web = std::make_shared<http::Client>();
  p.web_client = web;
  p.source_of_truth = prot::SourceOfTruth::machine(Uuid());
  p.settings.api_base = "http://127.0.0.1:1/";
  p.settings.user_id = "u";
  server::Server served(std::move(p));
  auto [tx, rx] = async_util::unbounded_channel<server::Stream>();
  auto written = std::make_shared<size_t>(0);
  auto stream = std::make_unique<fuzz::InputStream>(io.get_executor(), s, seed, written);
  fuzz::check(tx.try_send(std::move(stream)).ok(), "feed");
  served.start(io.get_executor(), std::move(rx));
  // The stream ends, and with it the connection; then the feed goes and the accept loop ends.
  {
    auto gone = std::move(tx);
  }
  io.run();
  fuzz::check(served.connections() == 0, "the connection did not end with its stream");
  if (*written != 0 && *written != 24) fuzz::fail("wrote more than the nonce to a stranger");
}

void token_path(ByteView s) {
  std::string_view all(reinterpret_cast<const char*>(s.data()), s.size());
  const size_t zero = all.find('\0');
  const std::string_view token = all.substr(0, zero);
  const std::string_view user = zero == std::string_view::npos ? "u" : all.substr(zero + 1);
  std::optional<std::string> refused = server::token_refusal(token, user, "u");
  const std::string n = std::to_string(token.size());
  if (refused) {
    const bool known = *refused == "invalid token" ||
                       *refused == "token too long (" + n + " bytes)" ||
                       *refused == "malformed token (" + n + " bytes)" ||
                       refused->starts_with("this source of truth does not serve the account ");
    fuzz::check(known, "token refusal: unknown text");
    if (!refused->starts_with("this source")) {
      fuzz::check(token.size() < 4 || refused->find(token) == std::string::npos,
                  "token refusal carries the token");
    }
    return;
  }
  fuzz::check(!token.empty() && token.size() <= server::kMaxTokenBytes, "token length let through");
  fuzz::check(alnum::all_alphanumeric(token), "token characters let through");
  fuzz::check(user == "u", "another account let through");
  const std::string base = "https://h.example/api/";
  Result<std::string> url = http::resolve_segment(base, "token/", token);
  fuzz::check(url.ok(), "token address does not resolve");
  fuzz::check(url->starts_with(base + "token/"), "token address leaves token/");
  const std::string_view rest = std::string_view(*url).substr(base.size() + 6);
  fuzz::check(rest.find_first_of("/?#") == std::string_view::npos, "token is more than a segment");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  ByteView rest(data + 1, size - 1);
  if ((pick & 1) == 0) {
    first_frames(rest, 1 + (pick >> 1));
  } else {
    token_path(rest);
  }
  return 0;
}
