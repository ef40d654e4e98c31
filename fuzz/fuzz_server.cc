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
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "alnum.h"
#include "async_util.h"
#include "connection.h"
#include "db.h"
#include "db_server.h"
#include "fuzz_util.h"
#include "http.h"
#include "server.h"

using namespace dovranel;
using async_util::awaitable;
using connection::TcpOrTls;

namespace {

namespace asio = boost::asio;

// Hands out `data` in reads of varying size, then the end of the stream; counts what is written.
class PeerStream final : public TcpOrTls {
 public:
  PeerStream(asio::io_context& io, ByteView data, size_t seed, std::shared_ptr<size_t> written)
      : socket_(io), data_(data), seed_(seed), written_(std::move(written)) {
    boost::system::error_code ec;
    socket_.open(asio::ip::tcp::v4(), ec);  // for the socket options the connection sets
  }

  asio::ip::tcp::socket& tcp() override { return socket_; }
  awaitable<Status> write(ByteView d) override {
    *written_ += d.size();
    co_return Status();
  }
  awaitable<Result<size_t>> write_some(ByteView d) override {
    *written_ += d.size();
    co_return d.size();
  }
  awaitable<Status> flush() override { co_return Status(); }
  awaitable<Status> shutdown() override { co_return Status(); }
  awaitable<Result<size_t>> read(std::span<uint8_t> into) override {
    if (into.empty()) fuzz::fail("read into an empty buffer");
    ++reads_;
    size_t want = (reads_ % 5 == 0) ? into.size() : 1 + (reads_ * 17) % seed_;
    size_t n = std::min({want, into.size(), data_.size() - pos_});
    if (n > 0) std::memcpy(into.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  asio::ip::tcp::socket socket_;
  ByteView data_;
  size_t seed_;
  std::shared_ptr<size_t> written_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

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
  fuzz::check(tx.try_send(std::make_unique<PeerStream>(io, s, seed, written)).ok(), "feed");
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
