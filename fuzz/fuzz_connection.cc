// What a connection reads from its peer: the plain handshake frames of the opening request and
// of the relay and pairing dialogues, and the sealed frames of an encrypted message connection.
// The first input byte picks the part (low three bits) and the sizes of the reads the stream
// hands out (the rest), so frames straddle read boundaries in many ways.
//
// Handshake frames (parts 0-3: `ConnectionRequest`, `BrokeredReply`, `AdvertiserMessage`,
// `PairingMessage`): the rest of the input is the stream, read with `read_message` until the
// first failure. Properties: each result (value or error text) is the one a plain parse of the
// same bytes gives; a message read is written by `write_message` to a frame that reads back to
// an equal message.
//
// Sealed frames (parts 4-7: `ProtocolMessage`, `DaemonMessage`): the harness plays the peer of a
// real `establish_connection`. Its second byte is a count k (mod 16), then k records, each a u16
// little-endian length and that many plaintext bytes, which the peer seals as frames under the
// connection's key and nonces; the length 0xffff instead takes one more byte b and stands for a
// large message (a blob part, a log line) of 64 KiB + b KiB, which larger frames need. Whatever
// follows goes onto the stream as it is (framing errors, forged frames, a cut-off tail). Parts 6
// and 7 deliver the sealed frames with the raw rest in front. Properties: the receiver yields
// exactly the messages the plaintexts decode to, up to the first that does not decode,
// heartbeats left out; nothing arrives from bytes that were not sealed under the key; until a
// sealed frame has arrived whole the receive buffers never hold more than twice the bytes that
// arrived (or one 64 KiB read), and afterwards at most one frame's largest length more; the
// connection ends by itself at the end of the stream.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async_util.h"
#include "protocol/connection.h"
#include "protocol/crypt.h"
#include "fuzz_stream.h"
#include "fuzz_util.h"
#include "protocol/prot.h"

using namespace dovranel;
using dovranel::connection::TcpOrTls;
using async_util::awaitable;

namespace {

namespace asio = boost::asio;

// ---- Handshake frames ----------------------------------------------------------------------------

// What `read_message<T>` should give for the frame at `pos` of `s`; moves `pos` past it.
template <class T>
Result<T> reference_read(ByteView s, size_t& pos) {
  const size_t have = s.size() - pos;
  if (have < 4) return Error("reading length: early eof");
  const uint32_t n = uint32_t{s[pos]} | (uint32_t{s[pos + 1]} << 8) |
                     (uint32_t{s[pos + 2]} << 16) | (uint32_t{s[pos + 3]} << 24);
  if (n > prot::kMaxFrameBytes) return Error("reading: messages cannot be longer than 100000 bytes");
  if (have - 4 < n) return Error("reading message: early eof");
  ByteView body = s.subspan(pos + 4, n);
  pos += 4 + size_t{n};
  return prot::decode_frame_body<T>(body);
}

// Captures what is written, and reads back what was captured.
class Loopback final : public TcpOrTls {
 public:
  explicit Loopback(asio::io_context& io) : socket_(io) {}
  asio::ip::tcp::socket& tcp() override { return socket_; }
  awaitable<Status> write(ByteView d) override {
    bytes_.insert(bytes_.end(), d.begin(), d.end());
    co_return Status();
  }
  awaitable<Result<size_t>> write_some(ByteView d) override {
    size_t n = std::min<size_t>(d.size(), 7);  // partial writes
    bytes_.insert(bytes_.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  awaitable<Status> flush() override { co_return Status(); }
  awaitable<Status> shutdown() override { co_return Status(); }
  awaitable<Result<size_t>> read(std::span<uint8_t> into) override {
    size_t n = std::min(into.size(), bytes_.size() - pos_);
    if (n > 0) std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  asio::ip::tcp::socket socket_;
  Bytes bytes_;
  size_t pos_ = 0;
};

template <class T>
void handshake(ByteView s, size_t seed) {
  asio::io_context io;
  bool done = false;
  auto body = [&]() -> awaitable<void> {
    fuzz::InputStream stream(io.get_executor(), s, seed);
    size_t pos = 0;
    for (int i = 0; i < 100000; ++i) {
      Result<T> got = co_await connection::read_message<T>(stream);
      Result<T> want = reference_read<T>(s, pos);
      if (got.ok() != want.ok()) {
        fuzz::fail("handshake frame: read " + std::string(got.ok() ? "succeeded" : "failed") +
                   " where a plain parse " + (want.ok() ? "succeeded" : "failed"));
      }
      if (!got.ok()) {
        if (got.error().text() != want.error().text()) {
          fuzz::fail("handshake frame: error \"" + got.error().text() + "\", expected \"" +
                     want.error().text() + "\"");
        }
        // A body that does not decode leaves the stream at the next frame; anything else ends.
        if (got.error().text().starts_with("deserializing message: ")) continue;
        break;
      }
      fuzz::check(*got == *want, "handshake frame: value differs from a plain parse");
      (void)debug_string(*got);
      Loopback loop(io);
      Status w = co_await connection::write_message(loop, *got);
      if (!w.ok()) fuzz::fail("handshake frame: message read does not write: " + w.error().text());
      Result<T> back = co_await connection::read_message<T>(loop);
      if (!back.ok()) fuzz::fail("handshake frame: written frame does not read back");
      fuzz::check(*back == *got, "handshake frame: round trip changed the message");
    }
    done = true;
  };
  asio::co_spawn(io, body, asio::detached);
  io.run();
  fuzz::check(done, "handshake reading did not finish");
}

// ---- Sealed frames ---------------------------------------------------------------------------------

constexpr crypt::Nonce kPeerNonce = [] {
  crypt::Nonce n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(0xa5 ^ i);
  return n;
}();

crypt::Key test_key() {
  crypt::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(3 * i + 1);
  return k;
}

// The peer of a connection: answers the nonce exchange with `kPeerNonce`, then hands out the
// frames it seals from `plains` (with `raw` after them, or before them when `raw_first`) in reads
// of varying size, then the end of the stream. Checks the receive buffers on every read.
class SealingPeer final : public TcpOrTls {
 public:
  SealingPeer(const async_util::Executor& ex, std::vector<ByteView> plains, ByteView raw,
              bool raw_first, size_t seed)
      : socket_(ex), plains_(std::move(plains)), raw_(raw), raw_first_(raw_first), seed_(seed) {
    boost::system::error_code ec;
    socket_.open(asio::ip::tcp::v4(), ec);  // for the socket options the connection sets
  }

  asio::ip::tcp::socket& tcp() override { return socket_; }
  awaitable<Status> write(ByteView d) override {
    take_written(d);
    co_return Status();
  }
  awaitable<Result<size_t>> write_some(ByteView d) override {
    take_written(d);
    co_return d.size();
  }
  awaitable<Status> flush() override { co_return Status(); }
  awaitable<Status> shutdown() override { co_return Status(); }
  awaitable<Result<size_t>> read(std::span<uint8_t> into) override {
    if (into.empty()) fuzz::fail("read into an empty buffer");
    check_buffers();
    ++reads_;
    if (nonce_sent_ < kPeerNonce.size()) {
      const size_t room = std::min(into.size(), kPeerNonce.size() - nonce_sent_);
      size_t n = fuzz::read_size(reads_, seed_, room);
      std::memcpy(into.data(), kPeerNonce.data() + nonce_sent_, n);
      nonce_sent_ += n;
      co_return n;
    }
    if (!built_) build();
    size_t n = fuzz::read_size(reads_, seed_, std::min(into.size(), stream_.size() - pos_));
    if (n > 0) std::memcpy(into.data(), stream_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  // The connection's first 24 bytes are its nonce; what follows are its frames (heartbeats).
  void take_written(ByteView d) {
    for (uint8_t b : d) {
      if (own_len_ < own_.size()) own_[own_len_++] = b;
    }
  }

  void build() {
    built_ = true;
    if (own_len_ != own_.size()) fuzz::fail("the connection read before sending its nonce");
    // The connection opens its k-th incoming frame with SHA-256(peer || own) + k.
    crypt::Nonce nonce = crypt::nonce_from_hash(kPeerNonce, own_);
    const crypt::Key key = test_key();
    if (raw_first_) stream_.insert(stream_.end(), raw_.begin(), raw_.end());
    for (ByteView p : plains_) {
      const size_t n = p.size() + crypto_secretbox_MACBYTES;
      const size_t at = stream_.size();
      stream_.resize(at + 4 + n);
      if (!first_sealed_end_) first_sealed_end_ = stream_.size();
      stream_[at] = static_cast<uint8_t>(n >> 24);
      stream_[at + 1] = static_cast<uint8_t>(n >> 16);
      stream_[at + 2] = static_cast<uint8_t>(n >> 8);
      stream_[at + 3] = static_cast<uint8_t>(n);
      crypto_secretbox_easy(stream_.data() + at + 4, p.data(), p.size(), nonce.data(), key.data());
      sodium_increment(nonce.data(), nonce.size());
    }
    if (!raw_first_) stream_.insert(stream_.end(), raw_.begin(), raw_.end());
  }

  // The receive buffer follows the bytes that arrived, not the lengths frames announce, until a
  // frame has opened (the peer holds the key); a frame may then get a buffer of its own.
  void check_buffers() const {
    const uint64_t now = connection::receive_buffer_bytes();
    const uint64_t held = now > held_before_ ? now - held_before_ : 0;
    const uint64_t arrived = nonce_sent_ + pos_;
    uint64_t bound = std::max<uint64_t>(64 * 1024, 2 * arrived);
    if (first_sealed_end_ && pos_ >= *first_sealed_end_) bound += connection::kMaxFrameLength;
    if (held > bound) {
      fuzz::fail("receive buffer of " + std::to_string(held) + " bytes after " +
                 std::to_string(arrived) + " bytes arrived");
    }
  }

  asio::ip::tcp::socket socket_;
  std::vector<ByteView> plains_;
  ByteView raw_;
  bool raw_first_;
  size_t seed_;
  crypt::Nonce own_{};
  size_t own_len_ = 0;
  size_t nonce_sent_ = 0;
  bool built_ = false;
  Bytes stream_;
  std::optional<size_t> first_sealed_end_;  // where the first sealed frame ends in `stream_`
  uint64_t held_before_ = connection::receive_buffer_bytes();
  size_t pos_ = 0;
  size_t reads_ = 0;
};

// A message of `n` bytes or a little more, filled with `fill`.
template <class M>
M large_message(size_t n, uint8_t fill);
template <>
prot::ProtocolMessage large_message(size_t n, uint8_t fill) {
  prot::ProvideBlob p;
  p.part = BlobPart{fill, SharedBytes(Bytes(n, fill)), n + fill};
  return prot::ProtocolMessage(prot::BlobMessage(std::move(p)));
}
template <>
prot::DaemonMessage large_message(size_t n, uint8_t fill) {
  return prot::DaemonMessage{prot::DaemonMessage::LogMessage{
      std::make_shared<const std::string>(n, static_cast<char>('a' + fill % 26))}};
}

// The runtime of the sealed-frame part, made once and never destroyed, as the program's runtime
// outlives its connections (their tasks open large frames on its blocking pool). Its blocking
// threads stay for the program's life too: a thread that ended idle would wait to be joined by a
// later job, and once the last input has run none comes, so the thread would be left unjoined at
// the exit.
async_util::Runtime& runtime() {
  static async_util::Runtime* rt = new async_util::Runtime(
      1, async_util::BlockingPoolLimits{.idle_timeout = std::chrono::hours(24 * 365)});
  return *rt;
}

template <class M>
void sealed(ByteView in, bool raw_first, size_t seed) {
  if (in.empty()) return;
  const size_t count = in[0] % 16;
  size_t pos = 1;
  std::vector<Bytes> large;  // the plaintexts of large messages
  large.reserve(count);
  std::vector<ByteView> plains;
  for (size_t i = 0; i < count && pos + 2 <= in.size(); ++i) {
    size_t n = in[pos] | (size_t{in[pos + 1]} << 8);
    pos += 2;
    if (n == 0xffff && pos < in.size()) {
      large.push_back(encode(large_message<M>((64 + size_t{in[pos]}) * 1024, in[pos])));
      ++pos;
      plains.push_back(large.back());
      continue;
    }
    n = std::min(n, in.size() - pos);
    plains.push_back(in.subspan(pos, n));
    pos += n;
  }
  const ByteView raw = in.subspan(pos);

  // What the receiver must yield. Raw bytes in front break the stream before any sealed frame
  // (no forged frame opens); raw bytes behind end it after the sealed ones.
  std::vector<M> want;
  if (!raw_first || raw.empty()) {
    for (ByteView p : plains) {
      Result<M> m = decode<M>(p);
      if (!m.ok()) break;  // the connection ends at a message that does not decode
      if (m->is_heartbeat()) continue;
      want.push_back(std::move(*m));
    }
  }

  static const bool sodium_ready = crypt::init_sodium().ok();
  fuzz::check(sodium_ready, "sodium did not initialise");
  auto config = std::make_shared<Config>();
  config->outgoing_queue_size = 1 + seed % 3;
  config->heartbeat_first = std::chrono::hours(1000);
  config->heartbeat_second = std::chrono::hours(1000);
  config->nonce_exchange_timeout = std::chrono::hours(1000);

  async_util::VirtualClock clock;  // never advanced: no heartbeat, no time-out
  bool done = false;
  auto body = [&]() -> awaitable<void> {
    std::unique_ptr<TcpOrTls> peer =
        std::make_unique<SealingPeer>(runtime().executor(), plains, raw, raw_first, seed);
    std::optional<std::string> name("fuzz");
    Result<connection::MessageConnection<M>> conn = co_await connection::establish_connection<M>(
        config, std::move(peer), std::move(name), true, test_key(), clock);
    if (!conn.ok()) fuzz::fail("connection set-up failed: " + conn.error().text());
    size_t got = 0;
    for (;;) {
      std::optional<M> m = co_await conn->receiver.recv();
      if (!m) break;
      if (got >= want.size()) fuzz::fail("the connection yielded a message that was not sent");
      if (!(*m == want[got])) fuzz::fail("the connection yielded another message than was sent");
      ++got;
    }
    if (got != want.size()) {
      fuzz::fail("the connection ended after " + std::to_string(got) + " of " +
                 std::to_string(want.size()) + " messages");
    }
    done = true;
  };
  runtime().block_on(body);
  fuzz::check(done, "the connection did not end at the end of the stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  const size_t seed = 1 + (data[0] >> 3);
  switch (data[0] & 7) {
    case 0: handshake<prot::ConnectionRequest>(in, seed); break;
    case 1: handshake<prot::BrokeredReply>(in, seed); break;
    case 2: handshake<prot::AdvertiserMessage>(in, seed); break;
    case 3: handshake<prot::PairingMessage>(in, seed); break;
    case 4: sealed<prot::ProtocolMessage>(in, false, seed); break;
    case 5: sealed<prot::DaemonMessage>(in, false, seed); break;
    case 6: sealed<prot::ProtocolMessage>(in, true, seed); break;
    case 7: sealed<prot::DaemonMessage>(in, true, seed); break;
  }
  return 0;
}
