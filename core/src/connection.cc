#include "connection.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <utility>

#include "log.h"

namespace dovranel::connection {
namespace {

namespace asio = boost::asio;
using async_util::awaitable;
using async_util::Clock;
using async_util::Duration;
using async_util::Executor;
using async_util::Notify;
using async_util::Receiver;
using async_util::Sender;
using async_util::TaskGroup;
using boost::system::error_code;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// A cancelled operation unwinds its task, as any awaited Asio operation does; it is not a
// stream error to report.
void throw_if_cancelled(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

Error io_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

// ---- Streams -----------------------------------------------------------------------------------

// Both implementations, over `asio::ip::tcp::socket` and over a TLS stream of one.
template <class S>
class AsioStream final : public TcpOrTls {
 public:
  AsioStream(std::unique_ptr<S> s, std::shared_ptr<const void> keep_alive)
      : s_(std::move(s)), keep_alive_(std::move(keep_alive)) {}
  ~AsioStream() override {
    s_.reset();  // before the context it was made from
  }

  asio::ip::tcp::socket& tcp() override {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      return *s_;
    } else {
      return s_->next_layer();
    }
  }

  awaitable<Status> write(ByteView data) override {
    auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(data.data(), data.size()), kToken);
    (void)n;
    throw_if_cancelled(ec);
    if (ec) co_return io_error(ec);
    co_return Status();
  }

  awaitable<Status> flush() override { co_return Status(); }

  awaitable<Status> shutdown() override {
    error_code ec;
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      s_->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    } else {
      auto [sec] = co_await s_->async_shutdown(kToken);
      ec = sec;
    }
    throw_if_cancelled(ec);
    if (ec) co_return io_error(ec);
    co_return Status();
  }

  awaitable<Result<size_t>> read(std::span<uint8_t> into) override {
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(into.data(), into.size()), kToken);
    throw_if_cancelled(ec);
    if (ec && !is_end_of_stream(ec)) co_return io_error(ec);
    if (ec) co_return size_t{0};
    co_return n;
  }

 private:
  std::unique_ptr<S> s_;
  std::shared_ptr<const void> keep_alive_;
};

// ---- Keys and nonces ---------------------------------------------------------------------------

// The connection key, wiped when the last task lets go of it.
struct SecretKey {
  explicit SecretKey(const crypt::Key& k) : key(k) {}
  ~SecretKey() { sodium_memzero(key.data(), key.size()); }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  crypt::Key key;
};

void put_u32_be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_u32_be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The framed and sealed form of `message`: the 4 length bytes and the secretbox of its encoding
// under `nonce`, which then moves on by one. Counts the encoded length as uploaded.
template <class M>
Result<Bytes> seal_frame(const M& message, crypt::Nonce& nonce, const crypt::Key& key,
                         metrics::MetricsAggregator* metrics) {
  Bytes plain = encode(message);
  if (metrics != nullptr) metrics->upload.inc(plain.size());
  const size_t n = plain.size() + crypto_secretbox_MACBYTES;
  if (n > kMaxFrameLength) return Error("frame size too big");
  Bytes frame(4 + n);
  put_u32_be(frame.data(), static_cast<uint32_t>(n));
  crypto_secretbox_easy(frame.data() + 4, plain.data(), plain.size(), nonce.data(), key.data());
  sodium_increment(nonce.data(), nonce.size());
  return frame;
}

// The plaintext of a sealed frame body; the nonce moves on only when the frame opened.
Result<Bytes> open_frame(ByteView sealed, crypt::Nonce& nonce, const crypt::Key& key) {
  if (sealed.size() < crypto_secretbox_MACBYTES) return Error("integrity check failed");
  Bytes plain(sealed.size() - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), nonce.data(),
                                 key.data()) != 0) {
    return Error("integrity check failed");
  }
  sodium_increment(nonce.data(), nonce.size());
  return plain;
}

// ---- Incoming framing ----------------------------------------------------------------------------

// Cuts the incoming byte stream into frame bodies. Gives the watchdog's notification before every
// attempt to find a frame in what has arrived (after bytes arrived, after a frame was taken, and
// at the end of the stream), so any incoming data, a partial frame included, counts as a sign of
// life, and outgoing traffic does not.
class FrameReader {
 public:
  FrameReader(std::shared_ptr<TcpOrTls> stream, std::shared_ptr<Notify> alive)
      : stream_(std::move(stream)), alive_(std::move(alive)) {}

  // The next frame's body, valid until the next call; nothing when the stream ended between
  // frames. Fails with "frame size too big", "bytes remaining on stream" or the stream's error.
  awaitable<Result<std::optional<ByteView>>> next() {
    for (;;) {
      if (readable_) {
        alive_->notify_one();
        const size_t have = end_ - start_;
        size_t need = 4;
        if (have >= 4) {
          const uint32_t n = get_u32_be(buf_.data() + start_);
          if (n > kMaxFrameLength) co_return Error("frame size too big");
          if (have >= 4 + size_t{n}) {
            ByteView body(buf_.data() + start_ + 4, n);
            start_ += 4 + size_t{n};
            co_return std::optional<ByteView>(body);
          }
          need = 4 + size_t{n};
        }
        if (eof_) {
          if (have == 0) co_return std::optional<ByteView>();
          co_return Error("bytes remaining on stream");
        }
        readable_ = false;
        need_ = need;
      }
      make_room(need_);
      Result<size_t> got = co_await stream_->read(std::span<uint8_t>(buf_).subspan(end_));
      if (!got.ok()) co_return std::move(got).error();
      if (*got == 0) {
        eof_ = true;
      } else {
        end_ += *got;
      }
      readable_ = true;
    }
  }

 private:
  static constexpr size_t kReadChunk = 64 * 1024;
  static constexpr size_t kKeepBytes = 2 * 1024 * 1024 + kReadChunk;

  // Makes the buffer hold at least `need` bytes from `start_` on, and room to read into.
  void make_room(size_t need) {
    const size_t have = end_ - start_;
    if (have == 0 && buf_.size() > kKeepBytes && need <= kReadChunk) {
      // Give back the space of an unusually large frame once it has been consumed; buffers
      // for chunk-sized frames are kept, since they are needed again at once.
      Bytes().swap(buf_);
      start_ = end_ = 0;
    }
    const size_t want = std::max(need, kReadChunk);
    if (start_ > 0 && buf_.size() - start_ < want) {
      std::memmove(buf_.data(), buf_.data() + start_, have);
      start_ = 0;
      end_ = have;
    }
    if (buf_.size() - start_ < want) buf_.resize(start_ + want);
  }

  std::shared_ptr<TcpOrTls> stream_;
  std::shared_ptr<Notify> alive_;
  Bytes buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // end of the bytes read
  size_t need_ = 4;   // bytes from `start_` on that the next frame needs
  bool eof_ = false;
  // Whether there may be a frame to find: after bytes arrived or the stream ended, and after a
  // frame was taken. Nothing is looked for (and nobody notified) before the first bytes arrive.
  bool readable_ = false;
};

// ---- Tasks ---------------------------------------------------------------------------------------

// Per-message lines of a connection whose messages carry forwarded log lines are not forwarded:
// the line about sending a forwarded line would otherwise be forwarded itself, and so on.
template <class M>
constexpr bool kCarriesForwardedLines = false;
template <>
constexpr bool kCarriesForwardedLines<prot::DaemonMessage> = true;

template <class M>
class MessageLogScope {
 public:
  MessageLogScope() {
    if constexpr (kCarriesForwardedLines<M>) quiet_.emplace();
  }

 private:
  std::optional<log::NotForwarded> quiet_;
};

// Closes the group when a task ends, however it ends (a fault included).
struct CloseOnExit {
  TaskGroup group;
  ~CloseOnExit() { group.close(); }
};

// What every task of one connection shares.
struct Common {
  std::string task_name;
  TaskGroup group;
  Clock* clock;
  std::shared_ptr<metrics::MetricsAggregator> metrics;  // may be null
  std::shared_ptr<const SecretKey> key;
};

template <class M>
struct WriterState {
  Common common;
  Duration period;
  crypt::Nonce nonce;
  std::shared_ptr<TcpOrTls> stream;
  // Keeps the incoming queue open until the writer has ended (see the header). Declared before
  // `outgoing`, so the outgoing queue's receiving end is released first.
  std::shared_ptr<Sender<M>> incoming;
  Receiver<M> outgoing;
};

template <class M>
struct ReaderState {
  Common common;
  crypt::Nonce nonce;
  FrameReader frames;
  std::shared_ptr<Sender<M>> incoming;
};

template <class M>
awaitable<void> writer_task(std::unique_ptr<WriterState<M>> st) {
  CloseOnExit closer{st->common.group};
  const std::string& name = st->common.task_name;
  uint64_t sent = 0;
  for (;;) {
    auto next = co_await async_util::with_timeout(*st->common.clock, st->period / 2,
                                                  st->outgoing.recv());
    M message;
    if (!next.ok()) {
      message = M::heartbeat();
    } else if (!next->has_value()) {
      co_return;  // every sender is gone
    } else {
      message = std::move(**next);
    }
    {
      MessageLogScope<M> scope;
      DV_DEBUG(kTarget, "[{}] [{}] Sending message {}", name, sent, message);
    }
    ++sent;
    Result<Bytes> frame = seal_frame(message, st->nonce, st->common.key->key,
                                     st->common.metrics.get());
    Status written = frame.ok() ? Status() : Status(frame.error());
    if (frame.ok()) {
      written = co_await st->stream->write(*frame);
    }
    if (written.ok()) {
      written = co_await st->stream->flush();
    }
    if (!written.ok()) {
      DV_INFO(kTarget, "[{}] Write error: {}", name, written.error().text());
      co_return;
    }
  }
}

template <class M>
awaitable<void> reader_task(std::unique_ptr<ReaderState<M>> st) {
  CloseOnExit closer{st->common.group};
  const std::string& name = st->common.task_name;
  uint64_t received = 0;
  for (;;) {
    Result<std::optional<ByteView>> frame = co_await st->frames.next();
    if (!frame.ok()) {
      DV_INFO(kTarget, "[{}] Error reading stream: {}", name,
              annotate("IO error", frame.error().text()));
      co_return;
    }
    if (!frame->has_value()) co_return;  // the peer ended the stream between frames
    const ByteView sealed = **frame;
    if (st->common.metrics) st->common.metrics->download.inc(sealed.size());
    Result<Bytes> plain = open_frame(sealed, st->nonce, st->common.key->key);
    if (!plain.ok()) {
      DV_INFO(kTarget, "[{}] Error reading stream: {}", name,
              annotate("IO error", plain.error().text()));
      co_return;
    }
    Result<M> message = decode<M>(*plain);
    if (!message.ok()) {
      DV_INFO(kTarget, "[{}] Error reading stream: {}", name,
              annotate("deserialize error", message.error().text()));
      co_return;
    }
    if (message->is_heartbeat()) {
      MessageLogScope<M> scope;
      DV_TRACE(kTarget, "[{}] Got {}", name, *message);
      continue;
    }
    {
      MessageLogScope<M> scope;
      DV_DEBUG(kTarget, "[{}] [{}] Got message {}", name, received, *message);
    }
    ++received;
    Status queued = co_await st->incoming->send(std::move(*message));
    if (!queued.ok()) {
      DV_INFO(kTarget, "[{}] Connection dropped", name);
      co_return;
    }
  }
}

awaitable<void> watchdog_task(Common common, Duration timeout, std::shared_ptr<Notify> alive) {
  CloseOnExit closer{common.group};
  for (;;) {
    Status heard = co_await async_util::with_timeout(*common.clock, timeout, alive->notified());
    if (heard.ok()) continue;
    const double seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) /
        1000.0;
    DV_INFO(kTarget, "[{}] Heartbeat timeout of {:.1f}s lapsed, shutting down connection",
            common.task_name, seconds);
    co_return;
  }
}

// ---- Set-up --------------------------------------------------------------------------------------

awaitable<Result<crypt::Nonce>> exchange_nonces(TcpOrTls& stream, const crypt::Nonce& own) {
  DV_CO_TRY(co_await stream.write(own));
  crypt::Nonce peer;
  DV_CO_TRY(co_await read_exact(stream, peer));
  co_return peer;
}

std::string buffer_size_text(asio::ip::tcp::socket& s, bool send) {
  error_code ec;
  int size = 0;
  if (send) {
    asio::socket_base::send_buffer_size o;
    s.get_option(o, ec);
    size = o.value();
  } else {
    asio::socket_base::receive_buffer_size o;
    s.get_option(o, ec);
    size = o.value();
  }
  if (ec) return fmt::format("Err({})", io_error(ec).text());
  return fmt::format("Ok({})", size);
}

void apply_socket_options(asio::ip::tcp::socket& s, const Config& config,
                          const std::string& task_name) {
  error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) DV_ERROR(kTarget, "Could not set nodelay=true");
  if (config.socket_buffer_size) {
    const int n = static_cast<int>(std::min<uint64_t>(*config.socket_buffer_size, INT32_MAX));
    s.set_option(asio::socket_base::send_buffer_size(n), ec);
    if (!ec) s.set_option(asio::socket_base::receive_buffer_size(n), ec);
    if (ec) DV_ERROR(kTarget, "Could not set TCP buffer size");
  }
  if (log::enabled(log::Level::Trace, kTarget)) {
    DV_TRACE(kTarget, "[{}] Message buffer size: {}", task_name, config.outgoing_queue_size);
    DV_TRACE(kTarget, "[{}] Send buffer size: {}", task_name, buffer_size_text(s, true));
    DV_TRACE(kTarget, "[{}] Recv buffer size: {}", task_name, buffer_size_text(s, false));
  }
}

awaitable<void> pump_pairing(std::shared_ptr<TcpOrTls> stream,
                             Sender<prot::PairingMessage> out) {
  for (;;) {
    Result<prot::PairingMessage> m = co_await read_message<prot::PairingMessage>(*stream);
    if (!m.ok()) co_return;
    if (!out.try_send(std::move(*m)).ok()) co_return;
  }
}

}  // namespace

// ---- Public functions ----------------------------------------------------------------------------

std::unique_ptr<TcpOrTls> plain_tcp(asio::ip::tcp::socket socket) {
  return std::make_unique<AsioStream<asio::ip::tcp::socket>>(
      std::make_unique<asio::ip::tcp::socket>(std::move(socket)), nullptr);
}

std::unique_ptr<TcpOrTls> tls_over_tcp(std::unique_ptr<TlsStream> stream,
                                       std::shared_ptr<const void> keep_alive) {
  return std::make_unique<AsioStream<TlsStream>>(std::move(stream), std::move(keep_alive));
}

awaitable<Status> read_exact(TcpOrTls& stream, std::span<uint8_t> into) {
  while (!into.empty()) {
    Result<size_t> got = co_await stream.read(into);
    if (!got.ok()) co_return std::move(got).error();
    if (*got == 0) co_return Error("early eof");
    into = into.subspan(*got);
  }
  co_return Status();
}

awaitable<Status> write_frame_body(TcpOrTls& stream, ByteView body) {
  std::array<uint8_t, 4> length;
  const auto n = static_cast<uint32_t>(body.size());
  for (size_t i = 0; i < 4; ++i) length[i] = static_cast<uint8_t>(n >> (8 * i));
  Status s = co_await stream.write(length);
  if (!s.ok()) co_return ann_err(s, "writing length");
  if (!body.empty()) {
    s = co_await stream.write(body);
    if (!s.ok()) co_return ann_err(s, "writing message");
  }
  co_return Status();
}

awaitable<Result<Bytes>> read_frame_body(TcpOrTls& stream) {
  std::array<uint8_t, 4> length_bytes;
  Status s = co_await read_exact(stream, length_bytes);
  if (!s.ok()) co_return ann_err(s, "reading length").error();
  Result<uint32_t> length = prot::frame_length(length_bytes);
  if (!length.ok()) co_return std::move(length).error();
  Bytes body(*length);
  if (!body.empty()) {
    s = co_await read_exact(stream, body);
    if (!s.ok()) co_return ann_err(s, "reading message").error();
  }
  co_return body;
}

awaitable<Receiver<prot::PairingMessage>> framed_stream(std::shared_ptr<TcpOrTls> stream) {
  auto pair = async_util::unbounded_channel<prot::PairingMessage>();
  Executor ex = co_await async_util::current_executor();
  auto work = [stream = std::move(stream), tx = std::move(pair.first)]() mutable {
    return pump_pairing(std::move(stream), std::move(tx));
  };
  async_util::spawn_on(ex, std::move(work)).detach();
  co_return std::move(pair.second);
}

template <class M>
awaitable<Result<MessageConnection<M>>> establish_connection(std::shared_ptr<const Config> config,
                                                             std::unique_ptr<TcpOrTls> stream,
                                                             std::optional<std::string> name,
                                                             bool is_client,
                                                             crypt::Key key,
                                                             Clock& clock) {
  std::string conn_name;
  if (name) {
    conn_name = std::move(*name);
  } else {
    conn_name = is_client ? "client" : "server";
  }
  const std::string task_name = conn_name + " primary";
  if (config->outgoing_queue_size == 0) co_return Error("outgoing_queue_size must be at least 1");
  auto incoming = async_util::channel<M>(config->outgoing_queue_size);
  TaskGroup group;

  if (Status s = crypt::init_sodium(); !s.ok()) co_return std::move(s).error();
  crypt::Nonce own;
  randombytes_buf(own.data(), own.size());
  Result<crypt::Nonce> peer = co_await async_util::with_timeout(
      clock, config->nonce_exchange_timeout, exchange_nonces(*stream, own));
  if (!peer.ok()) co_return std::move(peer).error();
  if (sodium_memcmp(peer->data(), own.data(), own.size()) == 0) {
    co_return Error("peer echoed our nonce");
  }
  const crypt::Nonce send_nonce = crypt::nonce_from_hash(own, *peer);
  const crypt::Nonce recv_nonce = crypt::nonce_from_hash(*peer, own);

  Duration writer_period = config->heartbeat_second;
  Duration watchdog_timeout = config->heartbeat_first;
  if (is_client) std::swap(writer_period, watchdog_timeout);

  apply_socket_options(stream->tcp(), *config, task_name);

  const Executor strand = async_util::make_strand(stream->tcp().get_executor());
  Common common{task_name, group, &clock, config->metrics, std::make_shared<const SecretKey>(key)};

  auto alive = std::make_shared<Notify>();
  auto watchdog = [common, watchdog_timeout, alive]() {
    return watchdog_task(common, watchdog_timeout, alive);
  };
  group.spawn(strand, std::move(watchdog));

  std::shared_ptr<TcpOrTls> shared_stream(std::move(stream));
  auto incoming_tx = std::make_shared<Sender<M>>(std::move(incoming.first));
  auto outgoing = async_util::channel<M>(config->outgoing_queue_size);

  auto writer_state = std::make_unique<WriterState<M>>(WriterState<M>{
      common, writer_period, send_nonce, shared_stream, incoming_tx, std::move(outgoing.second)});
  auto writer = [st = std::move(writer_state)]() mutable { return writer_task<M>(std::move(st)); };
  group.spawn(strand, std::move(writer));

  auto reader_state = std::make_unique<ReaderState<M>>(ReaderState<M>{
      common, recv_nonce, FrameReader(std::move(shared_stream), alive), std::move(incoming_tx)});
  auto reader = [st = std::move(reader_state)]() mutable { return reader_task<M>(std::move(st)); };
  group.spawn(strand, std::move(reader));

  sodium_memzero(key.data(), key.size());
  DV_DEBUG(kTarget, "[{}] Established primary connection", conn_name);
  co_return MessageConnection<M>{std::move(outgoing.first), std::move(incoming.second)};
}

template awaitable<Result<MessageConnection<prot::ProtocolMessage>>>
establish_connection<prot::ProtocolMessage>(std::shared_ptr<const Config>,
                                            std::unique_ptr<TcpOrTls>, std::optional<std::string>,
                                            bool, crypt::Key, Clock&);
template awaitable<Result<MessageConnection<prot::DaemonMessage>>>
establish_connection<prot::DaemonMessage>(std::shared_ptr<const Config>,
                                          std::unique_ptr<TcpOrTls>, std::optional<std::string>,
                                          bool, crypt::Key, Clock&);

}  // namespace dovranel::connection
