#include "protocol/connection.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <map>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.h"

namespace dovranel::connection {
namespace {

namespace asio = boost::asio;
using async_util::awaitable;
using async_util::Clock;
using async_util::Duration;
using async_util::Executor;
using async_util::JoinHandle;
using async_util::TimePoint;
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

// The level of the line about a failed read or write. A command on the control channel (`tail`
// above all, which runs until it is interrupted) leaves without a word, and the daemon's end then
// meets a reset, an early end or a broken pipe: a client leaving, not an error to show.
template <class M>
log::Level stream_failure_level(const Error& e) {
  if constexpr (std::is_same_v<M, prot::DaemonMessage>) {
    if (e.os_error() == ECONNRESET || e.os_error() == EPIPE ||
        e.kind() == ErrorKind::EndOfStream) {
      return log::Level::Debug;
    }
  }
  return log::Level::Info;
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

  awaitable<Result<size_t>> write_some(ByteView data) override {
    auto [ec, n] = co_await s_->async_write_some(asio::buffer(data.data(), data.size()), kToken);
    throw_if_cancelled(ec);
    if (ec) co_return io_error(ec);
    co_return n;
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

// The nonce bytes this process has sent on its connections that are live or still opening, with
// each connection's role. A peer that answers a connection with the bytes of another of ours in
// the same role is splicing two of our connections: it pipes them into each other, and each
// would take our own messages for the peer's. Ends of opposite roles may meet within one
// process (a client of our own serving side); a party that pipes such a pair gains nothing a
// plain relay of the two streams would not give it.
class OwnNonces {
 public:
  static OwnNonces& get() {
    static OwnNonces* const nonces = new OwnNonces();  // never destroyed: tasks may outlive main
    return *nonces;
  }
  bool add(const crypt::Nonce& n, bool is_client) {
    std::lock_guard g(mu_);
    return roles_.emplace(n, is_client).second;
  }
  void remove(const crypt::Nonce& n) {
    std::lock_guard g(mu_);
    roles_.erase(n);
  }
  bool held_in_role(const crypt::Nonce& n, bool is_client) const {
    std::lock_guard g(mu_);
    auto it = roles_.find(n);
    return it != roles_.end() && it->second == is_client;
  }

 private:
  mutable std::mutex mu_;
  std::map<crypt::Nonce, bool> roles_;  // nonce -> is_client
};

// Fresh random nonce bytes of our own, registered in `OwnNonces` from before they are sent until
// the connection has ended.
class NonceClaim {
 public:
  explicit NonceClaim(bool is_client) {
    do {
      randombytes_buf(nonce_.data(), nonce_.size());
    } while (!OwnNonces::get().add(nonce_, is_client));
  }
  ~NonceClaim() { OwnNonces::get().remove(nonce_); }
  NonceClaim(const NonceClaim&) = delete;
  NonceClaim& operator=(const NonceClaim&) = delete;
  const crypt::Nonce& nonce() const { return nonce_; }

 private:
  crypt::Nonce nonce_;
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

// Frames whose plaintext adds up to at least this many bytes are sealed or opened on the
// blocking pool, off the connection's strand, so that one connection seals and opens at once
// and its reads and writes go on meanwhile. Smaller ones are not worth the hop: a blob part of
// 64 KiB seals in about 60 us, while a job handed to a pool thread and back waits for two
// wake-ups, each as long or (on a loaded machine) far longer.
constexpr size_t kOffloadBytes = 256 * 1024;

// Queued messages that go out together in one write: at most this many, and no more once the
// batch holds this many bytes (a single larger message goes alone).
constexpr size_t kBatchMessages = 64;
constexpr size_t kBatchBytes = 256 * 1024;

// Byte strings of a message of at least this many bytes (blob parts) are sealed from where they
// lie, straight into the frame, instead of being copied into it first.
constexpr size_t kLendBytes = 4 * 1024;

// The frames of a batch of messages. Each message is encoded behind room for its frame's length
// and tag, and the frames are sealed there in place; when messages lent byte strings to the
// encoding (see `kLendBytes`), the frames are sealed from the encoding and the lent strings into
// a second buffer instead. Both buffers are kept for the next batch.
class SealedBatch {
 public:
  SealedBatch() = default;
  SealedBatch(SealedBatch&& o) noexcept { *this = std::move(o); }
  SealedBatch& operator=(SealedBatch&& o) noexcept {
    w_ = std::move(o.w_);
    frames_ = std::move(o.frames_);
    sealed_ = std::move(o.sealed_);
    sealed_capacity_ = std::exchange(o.sealed_capacity_, 0);
    o.clear();
    return *this;
  }

  // Encodes `message` as the next frame. Fails with "frame size too big" (nothing is added)
  // when its frame would exceed `kMaxFrameLength`. Counts the encoded length as uploaded.
  template <class M>
  Status add(const M& message, metrics::MetricsAggregator* metrics) {
    using codec::encode_value;
    const size_t plain = encoded_size(message);
    if (plain + crypto_secretbox_MACBYTES > kMaxFrameLength) return Error("frame size too big");
    if (metrics != nullptr) metrics->upload.inc(plain);
    static constexpr std::array<uint8_t, kHead> kRoom{};
    // Sized at once for the first frame; later ones grow the buffer as usual.
    if (frames_.empty()) w_.reserve(kHead + plain);
    w_.put(kRoom.data(), kRoom.size());
    encode_value(w_, message);
    frames_.push_back(plain);
    return Status();
  }

  bool empty() const { return frames_.empty(); }
  // The bytes the batch's buffers hold.
  size_t capacity() const { return w_.capacity() + sealed_capacity_; }

  // Seals every frame, each under `nonce`, which moves on by one per frame, and returns the
  // frames, valid until the batch is changed.
  ByteView seal(crypt::Nonce& nonce, const crypt::Key& key) {
    const std::span<uint8_t> encoded = w_.output();
    const std::vector<codec::Writer::Lent>& lent = w_.lent();
    const size_t total = w_.size();
    uint8_t* out = encoded.data();
    if (!lent.empty()) {
      if (sealed_capacity_ < total) {
        sealed_ = std::make_unique_for_overwrite<uint8_t[]>(total);  // written over
        sealed_capacity_ = total;
      }
      out = sealed_.get();
    }
    size_t at = 0;         // in the whole encoding (and in `out`)
    size_t from = 0;       // in `encoded`
    size_t next_lent = 0;  // in `lent`
    for (const size_t plain : frames_) {
      put_u32_be(out + at, static_cast<uint32_t>(plain + crypto_secretbox_MACBYTES));
      uint8_t* tag = out + at + 4;
      at += kHead;
      from += kHead;
      const size_t end = at + plain;
      pieces_.clear();
      while (at < end) {
        if (next_lent < lent.size() && lent[next_lent].at == at) {
          pieces_.push_back(lent[next_lent].bytes);
          at += lent[next_lent].bytes.size();
          ++next_lent;
          continue;
        }
        size_t until = end;
        if (next_lent < lent.size()) until = std::min(until, lent[next_lent].at);
        pieces_.push_back(ByteView(encoded.data() + from, until - at));
        from += until - at;
        at = until;
      }
      crypt::seal_gathered(std::span<uint8_t>(tag + crypto_secretbox_MACBYTES, plain), tag,
                           pieces_, nonce, key);
      sodium_increment(nonce.data(), nonce.size());
    }
    return ByteView(out, total);
  }

  // Empties the batch, keeping its buffers.
  void clear() {
    w_.clear();
    frames_.clear();
  }

 private:
  static constexpr size_t kHead = 4 + crypto_secretbox_MACBYTES;

  codec::Writer w_ = codec::Writer::lending({}, kLendBytes);
  std::vector<size_t> frames_;  // the encoded length of each frame's message
  std::vector<ByteView> pieces_;
  std::unique_ptr<uint8_t[]> sealed_;  // the frames when byte strings were lent
  size_t sealed_capacity_ = 0;
};

// Opens a sealed frame body where it lies and returns its plaintext, which stays behind the tag
// (moving it to the front would copy the whole frame); the nonce moves on only when the frame
// opened.
Result<ByteView> open_frame(std::span<uint8_t> sealed, crypt::Nonce& nonce,
                            const crypt::Key& key) {
  if (sealed.size() < crypto_secretbox_MACBYTES) return Error("integrity check failed");
  std::span<uint8_t> box = sealed.subspan(crypto_secretbox_MACBYTES);
  if (!crypt::open_in_place(box, sealed.data(), nonce, key)) {
    return Error("integrity check failed");
  }
  sodium_increment(nonce.data(), nonce.size());
  return ByteView(box.data(), box.size());
}

// A frame opened and decoded: `opened` fails when the frame did not open (and `message` is
// then not set).
template <class M>
struct OpenedFrame {
  Status opened;
  Result<M> message = Error("not opened");
};

// ---- Liveness ------------------------------------------------------------------------------------

// What the watchdog watches. The reader and the writer record, the watchdog reads; they may run
// on different threads. Times are readings of the connection's clock.
struct Liveness {
  static constexpr int64_t kNotWriting = std::numeric_limits<int64_t>::min();
  static int64_t ticks(TimePoint t) { return t.time_since_epoch().count(); }
  static TimePoint at(int64_t ticks) { return TimePoint(TimePoint::duration(ticks)); }

  explicit Liveness(TimePoint now) : heard(ticks(now)) {}
  // The last sign of life from the peer: bytes arrived, or the reader asked for the next frame.
  std::atomic<int64_t> heard;
  // The last progress of the frame being written, or `kNotWriting`.
  std::atomic<int64_t> write_progress{kNotWriting};
  // Whether a frame from the peer has opened (which shows the peer holds the key).
  std::atomic<bool> opened{false};
};

// ---- Incoming framing ----------------------------------------------------------------------------

std::atomic<uint64_t> g_receive_buffer_bytes{0};

// Storage of a frame reader: not zero-filled, counted in `g_receive_buffer_bytes`.
class ReceiveBuffer {
 public:
  ReceiveBuffer() = default;
  ~ReceiveBuffer() { release(); }
  ReceiveBuffer(ReceiveBuffer&& o) noexcept
      : p_(std::move(o.p_)), capacity_(std::exchange(o.capacity_, 0)) {}
  ReceiveBuffer& operator=(ReceiveBuffer&&) = delete;

  uint8_t* data() { return p_.get(); }
  size_t capacity() const { return capacity_; }
  // New storage of `n` bytes that begins with the `keep` bytes found at `from`.
  void reallocate(size_t n, size_t from, size_t keep) {
    auto q = std::make_unique_for_overwrite<uint8_t[]>(n);
    if (keep > 0) std::memcpy(q.get(), p_.get() + from, keep);
    release();
    p_ = std::move(q);
    capacity_ = n;
    g_receive_buffer_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  void release() {
    g_receive_buffer_bytes.fetch_sub(capacity_, std::memory_order_relaxed);
    p_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t capacity_ = 0;
};

// The buffers of large incoming frames of one connection. A buffer comes back here for reuse
// once nothing borrows from it any more (while the connection's reader lives), so that moving
// large frames does not fault in fresh pages for each one. At most `kSpares` are kept, counted in
// `g_receive_buffer_bytes`.
class FrameBuffers : public std::enable_shared_from_this<FrameBuffers> {
 public:
  ~FrameBuffers() {
    for (Spare& s : spares_) g_receive_buffer_bytes.fetch_sub(s.capacity, std::memory_order_relaxed);
  }

  // A buffer of at least `n` bytes, not zero-filled: a kept one when one is large enough and not
  // more than twice as large, else a new one.
  std::shared_ptr<uint8_t[]> take(size_t n) {
    Spare found;
    {
      std::lock_guard g(mu_);
      auto best = spares_.end();
      for (auto it = spares_.begin(); it != spares_.end(); ++it) {
        if (it->capacity >= n && it->capacity <= 2 * n &&
            (best == spares_.end() || it->capacity < best->capacity)) {
          best = it;
        }
      }
      if (best != spares_.end()) {
        found = std::move(*best);
        spares_.erase(best);
        g_receive_buffer_bytes.fetch_sub(found.capacity, std::memory_order_relaxed);
      }
    }
    if (!found.p) {
      found.capacity = (n + kRound - 1) / kRound * kRound;
      found.p = std::make_unique_for_overwrite<uint8_t[]>(found.capacity);
    }
    Returner back{weak_from_this(), found.capacity};
    return std::shared_ptr<uint8_t[]>(found.p.release(), std::move(back));
  }

 private:
  static constexpr size_t kSpares = 2;
  static constexpr size_t kRound = 64 * 1024;
  struct Spare {
    std::unique_ptr<uint8_t[]> p;
    size_t capacity = 0;
  };
  // The deleter of a handed-out buffer.
  struct Returner {
    std::weak_ptr<FrameBuffers> owner;
    size_t capacity;
    void operator()(uint8_t* p) const {
      std::unique_ptr<uint8_t[]> buffer(p);
      if (auto buffers = owner.lock()) buffers->give_back(std::move(buffer), capacity);
    }
  };
  void give_back(std::unique_ptr<uint8_t[]> p, size_t capacity) {
    std::lock_guard g(mu_);
    if (spares_.size() >= kSpares) return;
    g_receive_buffer_bytes.fetch_add(capacity, std::memory_order_relaxed);
    spares_.push_back(Spare{std::move(p), capacity});
  }

  std::mutex mu_;
  std::vector<Spare> spares_;  // guarded by mu_
};

// A frame body, writable so that it can be opened in place. `owner` is null when the body lies
// in the reader's buffer (valid until the next frame is asked for); otherwise the body has a
// buffer of its own, which `owner` holds and which nothing else writes to once it is handed
// out, so decoded byte strings may borrow from it.
struct IncomingFrame {
  std::span<uint8_t> body;
  std::shared_ptr<const void> owner;
};

// Opens `frame` where it lies and decodes its message; byte strings in the message borrow from
// the frame's own buffer when it has one.
template <class M>
OpenedFrame<M> open_and_decode(const IncomingFrame& frame, crypt::Nonce& nonce,
                               const crypt::Key& key) {
  OpenedFrame<M> out;
  Result<ByteView> plain = open_frame(frame.body, nonce, key);
  if (!plain.ok()) {
    out.opened = std::move(plain).error();
    return out;
  }
  if (frame.owner) {
    out.message = decode_borrowing<M>(*plain, frame.owner);
  } else {
    out.message = decode<M>(*plain);
  }
  return out;
}

// Cuts the incoming byte stream into frame bodies. Records a sign of life before every attempt
// to find a frame in what has arrived (after bytes arrived, after a frame was taken, and at the
// end of the stream), so any incoming data, a partial frame included, keeps the watchdog quiet,
// and outgoing traffic does not.
//
// Until a frame from the peer has opened, the buffer follows the bytes that arrive, not the
// length a frame announces. Afterwards (the peer holds the key) a frame of at least
// `kOwnBufferBytes` gets a buffer of its announced length at once, and the rest of it is read
// straight into place.
class FrameReader {
 public:
  FrameReader(std::shared_ptr<TcpOrTls> stream, Clock& clock, std::shared_ptr<Liveness> live,
              std::shared_ptr<const FrameLimit> limit)
      : stream_(std::move(stream)), clock_(&clock), live_(std::move(live)),
        limit_(std::move(limit)) {}

  // The next frame; nothing when the stream ended between frames. Fails with "frame size too
  // big", "bytes remaining on stream" or the stream's error.
  awaitable<Result<std::optional<IncomingFrame>>> next() {
    for (;;) {
      if (readable_) {
        heard();
        const size_t have = end_ - start_;
        size_t need = 4;
        if (have >= 4) {
          const uint32_t n = get_u32_be(buf_.data() + start_);
          if (n > std::min(kMaxFrameLength, limit_->load(std::memory_order_relaxed))) {
            co_return Error("frame size too big");
          }
          if (have >= 4 + size_t{n}) {
            std::span<uint8_t> body(buf_.data() + start_ + 4, n);
            start_ += 4 + size_t{n};
            co_return std::optional<IncomingFrame>(IncomingFrame{body, nullptr});
          }
          if (!eof_ && n >= kOwnBufferBytes && live_->opened.load(std::memory_order_relaxed)) {
            Result<IncomingFrame> own = co_await read_into_own_buffer(n);
            if (!own.ok()) co_return std::move(own).error();
            co_return std::optional<IncomingFrame>(std::move(*own));
          }
          need = 4 + size_t{n};
        }
        if (eof_) {
          if (have == 0) co_return std::optional<IncomingFrame>();
          co_return Error("bytes remaining on stream");
        }
        readable_ = false;
        need_ = need;
      }
      make_room(need_);
      // No more than the frame still needs, or one chunk: the rest of a large frame from a
      // peer that holds the key goes straight into its own buffer.
      const size_t missing = need_ - (end_ - start_);
      std::span<uint8_t> room(buf_.data() + end_,
                              std::min(buf_.capacity() - end_, std::max(kReadChunk, missing)));
      Result<size_t> got = co_await stream_->read(room);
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
  static constexpr size_t kOwnBufferBytes = 64 * 1024;

  void heard() { live_->heard.store(Liveness::ticks(clock_->now()), std::memory_order_relaxed); }

  // Moves the frame of `n` bytes that starts at `start_` (its length read, its body not all
  // arrived) into a buffer of its own and reads the rest of it there.
  awaitable<Result<IncomingFrame>> read_into_own_buffer(size_t n) {
    std::shared_ptr<uint8_t[]> own = buffers_->take(n);  // not zero-filled: it is read over
    const size_t arrived = end_ - start_ - 4;
    std::memcpy(own.get(), buf_.data() + start_ + 4, arrived);
    start_ = end_ = 0;
    g_receive_buffer_bytes.fetch_add(n, std::memory_order_relaxed);
    struct Uncount {
      size_t n;
      ~Uncount() { g_receive_buffer_bytes.fetch_sub(n, std::memory_order_relaxed); }
    } uncount{n};
    size_t done = arrived;
    while (done < n) {
      Result<size_t> got = co_await stream_->read(std::span<uint8_t>(own.get() + done, n - done));
      if (!got.ok()) co_return std::move(got).error();
      if (*got == 0) {
        eof_ = true;
        heard();
        co_return Error("bytes remaining on stream");
      }
      done += *got;
      heard();
    }
    readable_ = true;
    std::span<uint8_t> body(own.get(), n);
    co_return IncomingFrame{body, std::shared_ptr<const void>(std::move(own))};
  }

  // Makes room to read more of a frame that needs `need` bytes from `start_` on (more than have
  // arrived). The buffer follows the bytes that arrive, not the length a frame announces: it
  // holds at most twice what has arrived of the frame, or `kReadChunk`.
  void make_room(size_t need) {
    const size_t have = end_ - start_;
    if (have == 0 && buf_.capacity() > kKeepBytes && need <= kReadChunk) {
      // Give back the space of an unusually large frame once it has been consumed; buffers
      // for chunk-sized frames are kept, since they are needed again at once.
      buf_.release();
      start_ = end_ = 0;
    }
    const size_t want = std::max(kReadChunk, std::min(need, 2 * have));
    if (buf_.capacity() - start_ >= want) return;
    if (buf_.capacity() >= want) {
      std::memmove(buf_.data(), buf_.data() + start_, have);
    } else {
      buf_.reallocate(want, start_, have);
    }
    start_ = 0;
    end_ = have;
  }

  std::shared_ptr<TcpOrTls> stream_;
  Clock* clock_;
  std::shared_ptr<Liveness> live_;
  std::shared_ptr<const FrameLimit> limit_;
  std::shared_ptr<FrameBuffers> buffers_ = std::make_shared<FrameBuffers>();
  ReceiveBuffer buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // end of the bytes read
  size_t need_ = 4;   // bytes from `start_` on that the next frame needs
  bool eof_ = false;
  // Whether there may be a frame to find: after bytes arrived or the stream ended, and after a
  // frame was taken. Nothing is looked for (and no sign of life recorded) before the first
  // bytes arrive.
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
  std::shared_ptr<const NonceClaim> own_nonce;  // registered while any task runs
  std::shared_ptr<Liveness> live;
};

// Large batches (and large incoming frames) in flight at once per connection and direction:
// each is handed to one of the direction's lanes of the blocking pool as soon as it is formed
// (read), the lanes taken in turn, sealed (opened) there after the ones before it on that lane,
// and written (delivered) once the one before it has been, so that the lanes seal (open) the
// next ones, on several cores at once, while the oldest is written (delivered). While frames
// keep coming, a lane's thread finds its next one queued when it has finished one: a run of
// large frames costs one hand-over to the pool per lane, not one per frame (a job handed to a
// thread that sleeps waits for a processor first, which on a loaded machine costs about as much
// as the sealing itself). Beyond `kLargeInFlight` of them, or once those held reach
// `kLargeInFlightBytes`, the next waits for the oldest, so a direction holds at most about that
// many bytes plus one frame.
constexpr size_t kLanes = 3;
constexpr size_t kLargeInFlight = 2 * kLanes;
constexpr size_t kLargeInFlightBytes = 1024 * 1024;

// A write buffer no larger than this is kept for a later batch, and at most this many are kept
// (one for each large batch in flight).
constexpr size_t kKeepWriteBuffer = 2 * 1024 * 1024 + 64 * 1024;
constexpr size_t kSpareWriteBuffers = kLargeInFlight;

// The turn to write (deliver) passed along the large batches (frames) in flight, in order: each
// one waits for its predecessor's word and gives its own to its successor. `true` means go on;
// `false` (or a turn dropped unsent, when its task was cancelled) that the connection is ending
// and nothing more is to be written (delivered).
using TurnSender = async_util::OneshotSender<bool>;
using TurnReceiver = async_util::OneshotReceiver<bool>;

// A turn that is given already: for the first of the batches (frames) in flight.
TurnReceiver given_turn() {
  auto [tx, rx] = async_util::oneshot<bool>();
  (void)tx.send(true);
  return std::move(rx);
}

// What a write of a batch's frames gives back: its outcome, and the batch for reuse.
struct Written {
  Status status;
  SealedBatch batch;
};

template <class M>
struct WriterState {
  Common common;
  Executor strand;  // the connection's, on which the writes run
  // Where large batches are sealed, each lane's one after another; taken in turn.
  std::array<async_util::BlockingLane, kLanes> sealing;
  Duration period;
  crypt::Nonce nonce;
  std::shared_ptr<TcpOrTls> stream;
  std::vector<SealedBatch> spare;  // earlier batches, whose buffers are reused
  // Keeps the incoming queue open until the writer has ended (see the header). Declared before
  // `outgoing`, so the outgoing queue's receiving end is released first.
  std::shared_ptr<Sender<M>> incoming;
  Receiver<M> outgoing;
  size_t next_lane = 0;  // the lane of `sealing` the next large batch goes to
  // What the writer keeps from one round to the next (see `writer_task`): the messages it has
  // logged as sent, when its last frame went out, the large batches being sealed or written,
  // oldest first, with their bytes, and the turn the next one waits for (given by the newest).
  uint64_t sent = 0;
  TimePoint last_frame{};
  std::deque<std::pair<JoinHandle<Written>, size_t>> large{};
  size_t large_bytes = 0;
  TurnReceiver turn = given_turn();
  // Whether the writer waits for the next message, and whether `heartbeat_due` waits for it to
  // begin such a wait; `parked` tells it so.
  bool waiting = false;
  bool watching = false;
  std::unique_ptr<async_util::Notify> parked = std::make_unique<async_util::Notify>();
};

template <class M>
struct ReaderState {
  Common common;
  Executor strand;  // the connection's, on which large frames are handed to the blocking pool
  // Where large frames are opened, each lane's one after another; taken in turn.
  std::array<async_util::BlockingLane, kLanes> opening;
  crypt::Nonce nonce;
  FrameReader frames;
  std::shared_ptr<Sender<M>> incoming;
  uint64_t received = 0;  // messages delivered
  size_t next_lane = 0;  // the lane of `opening` the next large frame goes to
};

// Writes one frame and flushes, recording each step of progress for the watchdog.
awaitable<Status> write_frame(TcpOrTls& stream, ByteView frame, Clock& clock, Liveness& live) {
  live.write_progress.store(Liveness::ticks(clock.now()), std::memory_order_relaxed);
  Status written;
  while (!frame.empty()) {
    Result<size_t> n = co_await stream.write_some(frame);
    if (!n.ok()) {
      written = std::move(n).error();
      break;
    }
    frame = frame.subspan(*n);
    live.write_progress.store(Liveness::ticks(clock.now()), std::memory_order_relaxed);
  }
  live.write_progress.store(Liveness::kNotWriting, std::memory_order_relaxed);
  if (!written.ok()) co_return written;
  co_return co_await stream.flush();
}

// Takes the next outgoing message: at once when one is queued; a heartbeat when half the
// writer's period has passed since its last frame went out; otherwise waits for one (a heartbeat
// that falls due meanwhile ends the wait from outside, see `heartbeat_due`). Nothing once every
// sender is gone.
template <class M>
awaitable<std::optional<M>> next_outgoing(WriterState<M>& st) {
  if (std::optional<M> queued = st.outgoing.try_recv()) co_return queued;
  if (st.common.clock->now() >= st.last_frame + st.period / 2) co_return M::heartbeat();
  st.waiting = true;
  if (st.watching) st.parked->notify_one();
  std::optional<M> next = co_await st.outgoing.recv();
  st.waiting = false;
  co_return next;
}

// Ends once half the writer's period has passed since its last frame went out while the writer
// waits for a message and none is queued: a heartbeat is then due. It runs beside the writer for
// as long as no heartbeat falls due, so a wait for a message is not raced against a timer of its
// own; one sleep serves however many messages go out meanwhile. When the time comes while the
// writer is busy, the writer sends the heartbeat itself before it waits again, or begins a wait
// (after a frame) and wakes this to sleep anew.
template <class M>
awaitable<void> heartbeat_due(WriterState<M>& st) {
  Clock& clock = *st.common.clock;
  for (;;) {
    const TimePoint due = st.last_frame + st.period / 2;
    if (clock.now() < due) {
      co_await clock.sleep_until(due);
    } else if (st.waiting && st.outgoing.size() == 0) {
      co_return;
    } else {
      st.watching = true;
      co_await st.parked->notified();
      st.watching = false;
    }
  }
}

// Encodes `messages` into the frames of `batch` (empty) and seals them under `nonce`, which moves
// on by one per frame; returns the frames. Every message fits in a frame (the writer checks).
// The messages must stay as they are until this returns (their blob parts are sealed from where
// they lie).
template <class M>
ByteView build_batch(const std::vector<M>& messages, SealedBatch& batch, crypt::Nonce& nonce,
                     const crypt::Key& key, metrics::MetricsAggregator* metrics) {
  for (const M& m : messages) {
    Status added = batch.add(m, metrics);
    if (!added.ok()) std::abort();  // checked when the batch was made
  }
  return batch.seal(nonce, key);
}

// Whether `message` fits in one frame.
template <class M>
bool fits_in_frame(const M& message) {
  return encoded_size(message) + crypto_secretbox_MACBYTES <= kMaxFrameLength;
}

// Seals one large batch on the blocking pool and writes it once its turn has come: a task of
// its own, so that the writer forms the next batches meanwhile. Closes the connection when the
// write fails.
template <class M>
awaitable<Written> seal_and_write(std::shared_ptr<TcpOrTls> stream,
                                  async_util::BlockingLane lane, std::vector<M> messages,
                                  SealedBatch batch, crypt::Nonce nonce, Common common,
                                  TurnReceiver turn, TurnSender next) {
  auto build = [&]() {
    return build_batch(messages, batch, nonce, common.key->key, common.metrics.get());
  };
  const ByteView frames = co_await lane.run(build);
  messages.clear();
  std::optional<bool> go = co_await turn.recv();
  if (!go.has_value() || !*go) {
    (void)next.send(false);
    co_return Written{Error("not written"), std::move(batch)};
  }
  Status status = co_await write_frame(*stream, frames, *common.clock, *common.live);
  if (!status.ok()) {
    DOVRANEL_LOG(stream_failure_level<M>(status.error()), kTarget, "[{}] Write error: {}",
                 common.task_name, status.error().text());
    common.group.close();
  }
  (void)next.send(status.ok());
  co_return Written{std::move(status), std::move(batch)};
}

template <class M>
void keep_buffer(WriterState<M>& st, SealedBatch& b) {
  if (b.capacity() <= kKeepWriteBuffer && st.spare.size() < kSpareWriteBuffers) {
    b.clear();
    st.spare.push_back(std::move(b));
  }
}

// Waits until the oldest large batch is written; false when it failed or was cancelled.
template <class M>
awaitable<bool> finish_oldest(WriterState<M>& st) {
  Result<Written> w = co_await st.large.front().first.join();
  st.large_bytes -= st.large.front().second;
  st.large.pop_front();
  if (!w.ok()) co_return false;  // the group closed
  keep_buffer(st, w->batch);
  co_return w->status.ok();  // a failure is logged by the write
}

template <class M>
awaitable<bool> finish_all(WriterState<M>& st) {
  while (!st.large.empty()) {
    const bool ok = co_await finish_oldest(st);
    if (!ok) co_return false;
  }
  co_return true;
}

// The writer's loop, from `first` (when given) on, until the writer ends; ended from outside
// (`heartbeat_due`) only while it waits for the next message.
template <class M>
awaitable<void> write_messages(WriterState<M>& st, std::optional<M> first) {
  const std::string& name = st.common.task_name;
  metrics::MetricsAggregator* metrics = st.common.metrics.get();
  std::vector<M> messages;  // of the batch being made
  for (;;) {
    // No more large batches than that are held: the next message waits in the queue.
    while (st.large.size() >= kLargeInFlight || st.large_bytes >= kLargeInFlightBytes) {
      const bool ok = co_await finish_oldest(st);
      if (!ok) co_return;
    }
    std::optional<M> message = std::exchange(first, std::nullopt);
    if (!message) message = co_await next_outgoing(st);
    if (!message) {  // every sender is gone
      co_await finish_all(st);
      co_return;
    }
    // Large batches are sealed while the earlier ones are written. Small messages wait for
    // those writes instead, so that what queues meanwhile goes out with them.
    const bool large_message = encoded_size(*message) >= kOffloadBytes;
    if (!large_message && !st.large.empty()) {
      const bool ok = co_await finish_all(st);
      if (!ok) co_return;
    }
    // The first message, then whatever else is queued already, up to the batch's limits; a
    // message too big for a frame ends the batch and then the connection.
    size_t plain = 0;
    bool too_big = false;
    while (message) {
      {
        MessageLogScope<M> scope;
        DOVRANEL_DEBUG(kTarget, "[{}] [{}] Sending message {}", name, st.sent, *message);
      }
      ++st.sent;
      if (!fits_in_frame(*message)) {
        too_big = true;
        break;
      }
      plain += encoded_size(*message);
      messages.push_back(std::move(*message));
      if (messages.size() >= kBatchMessages || plain >= kBatchBytes) break;
      message = st.outgoing.try_recv();
    }
    SealedBatch batch;
    if (!st.spare.empty()) {
      batch = std::move(st.spare.back());
      st.spare.pop_back();
    }
    if (plain >= kOffloadBytes) {
      const size_t frames = messages.size();
      auto [next_tx, next_rx] = async_util::oneshot<bool>();
      async_util::BlockingLane& lane = st.sealing[st.next_lane++ % kLanes];
      auto seal = [stream = st.stream, lane, messages = std::move(messages),
                   batch = std::move(batch), nonce = st.nonce, common = st.common,
                   turn = std::move(st.turn), next = std::move(next_tx)]() mutable {
        return seal_and_write<M>(std::move(stream), std::move(lane), std::move(messages),
                                 std::move(batch), nonce, std::move(common), std::move(turn),
                                 std::move(next));
      };
      for (size_t i = 0; i < frames; ++i) sodium_increment(st.nonce.data(), st.nonce.size());
      st.turn = std::move(next_rx);
      st.large.emplace_back(st.common.group.spawn_joinable(st.strand, std::move(seal)), plain);
      st.large_bytes += plain;
      st.last_frame = st.common.clock->now();
    } else if (!messages.empty()) {
      // Small batches are sealed and written here: a task per batch would cost more than the
      // overlap gains.
      const ByteView frames = build_batch(messages, batch, st.nonce, st.common.key->key, metrics);
      Status written = co_await write_frame(*st.stream, frames, *st.common.clock,
                                            *st.common.live);
      keep_buffer(st, batch);
      if (!written.ok()) {
        DOVRANEL_LOG(stream_failure_level<M>(written.error()), kTarget, "[{}] Write error: {}",
                     name, written.error().text());
        co_return;
      }
      st.last_frame = st.common.clock->now();
    }
    messages.clear();
    if (too_big) {
      const bool written = co_await finish_all(st);
      if (written) DOVRANEL_INFO(kTarget, "[{}] Write error: frame size too big", name);
      co_return;
    }
  }
}

// Runs the writer's loop beside `heartbeat_due`; when a heartbeat falls due while the loop waits
// for a message, the loop is ended there (its wait takes nothing, and what it keeps is in the
// state) and begun again with the heartbeat.
template <class M>
awaitable<void> writer_task(std::unique_ptr<WriterState<M>> st) {
  CloseOnExit closer{st->common.group};
  st->last_frame = st->common.clock->now();
  std::optional<M> heartbeat;
  for (;;) {
    st->waiting = false;
    st->watching = false;
    auto ended = co_await async_util::first_to_end(write_messages<M>(*st, std::move(heartbeat)),
                                                   heartbeat_due<M>(*st));
    if (ended.index() == 0) co_return;
    heartbeat = M::heartbeat();
  }
}

// Delivers an opened frame's message to the incoming queue (heartbeats are dropped); false,
// with the reason logged, when the connection is to close.
template <class M>
awaitable<bool> deliver(ReaderState<M>& st, OpenedFrame<M>& opened) {
  const std::string& name = st.common.task_name;
  if (!opened.opened.ok()) {
    DOVRANEL_INFO(kTarget, "[{}] Error reading stream: {}", name,
                  annotate("IO error", opened.opened.error().text()));
    co_return false;
  }
  st.common.live->opened.store(true, std::memory_order_relaxed);
  Result<M>& message = opened.message;
  if (!message.ok()) {
    DOVRANEL_INFO(kTarget, "[{}] Error reading stream: {}", name,
                  annotate("deserialize error", message.error().text()));
    co_return false;
  }
  if (message->is_heartbeat()) {
    MessageLogScope<M> scope;
    DOVRANEL_TRACE(kTarget, "[{}] Got {}", name, *message);
    co_return true;
  }
  {
    MessageLogScope<M> scope;
    DOVRANEL_DEBUG(kTarget, "[{}] [{}] Got message {}", name, st.received, *message);
  }
  ++st.received;
  Status queued = co_await st.incoming->send(std::move(*message));
  if (!queued.ok()) {
    DOVRANEL_INFO(kTarget, "[{}] Connection dropped", name);
    co_return false;
  }
  co_return true;
}

// Opens and decodes a frame that has a buffer of its own on the blocking pool and delivers its
// message once its turn has come: a task of its own, so that the reader reads the next frames
// meanwhile. Closes the connection when the frame does not open or the message cannot be
// delivered.
template <class M>
awaitable<bool> open_and_deliver(std::shared_ptr<ReaderState<M>> st,
                                 async_util::BlockingLane lane, IncomingFrame frame,
                                 crypt::Nonce nonce, TurnReceiver turn, TurnSender next) {
  auto work = [&]() { return open_and_decode<M>(frame, nonce, st->common.key->key); };
  OpenedFrame<M> opened = co_await lane.run(work);
  std::optional<bool> go = co_await turn.recv();
  bool ok = false;
  if (go.has_value() && *go) {
    ok = co_await deliver(*st, opened);
    if (!ok) st->common.group.close();
  }
  (void)next.send(ok);
  co_return ok;
}

template <class M>
awaitable<void> reader_task(std::shared_ptr<ReaderState<M>> st) {
  CloseOnExit closer{st->common.group};
  const std::string& name = st->common.task_name;
  // The tasks opening and delivering large frames, oldest first, and the turn the next one
  // waits for. At most `kLargeInFlight` run: the reader waits for the oldest before it reads
  // another frame, and for all of them before it delivers a small frame itself (so a consumer
  // that does not receive stops the reading as before).
  std::deque<std::pair<JoinHandle<bool>, size_t>> opening;
  size_t opening_bytes = 0;
  TurnReceiver turn = given_turn();
  auto finish_oldest = [&]() -> awaitable<bool> {
    Result<bool> done = co_await opening.front().first.join();
    opening_bytes -= opening.front().second;
    opening.pop_front();
    co_return done.ok() && *done;
  };
  auto finish_all = [&]() -> awaitable<bool> {
    while (!opening.empty()) {
      const bool ok = co_await finish_oldest();
      if (!ok) co_return false;
    }
    co_return true;
  };
  for (;;) {
    // No more large frames than that are held: the next one waits in the stream.
    while (opening.size() >= kLargeInFlight || opening_bytes >= kLargeInFlightBytes) {
      const bool ok = co_await finish_oldest();
      if (!ok) co_return;
    }
    Result<std::optional<IncomingFrame>> frame = co_await st->frames.next();
    if (!frame.ok() || !frame->has_value()) {
      // What arrived complete before the failure or the end still counts.
      const bool ok = co_await finish_all();
      if (!ok) co_return;
      if (!frame.ok()) {
        DOVRANEL_LOG(stream_failure_level<M>(frame.error()), kTarget,
                     "[{}] Error reading stream: {}", name,
                     annotate("IO error", frame.error().text()));
      }
      co_return;  // else the peer ended the stream between frames
    }
    IncomingFrame& sealed = **frame;
    if (st->common.metrics) st->common.metrics->download.inc(sealed.body.size());
    if (sealed.owner && sealed.body.size() >= kOffloadBytes) {
      // A large frame (with a buffer of its own): it opens while the next ones are read, and is
      // delivered after the large frames before it.
      auto [next_tx, next_rx] = async_util::oneshot<bool>();
      const size_t bytes = sealed.body.size();
      async_util::BlockingLane& lane = st->opening[st->next_lane++ % kLanes];
      auto open = [st, lane, sealed = std::move(sealed), nonce = st->nonce, turn = std::move(turn),
                   next = std::move(next_tx)]() mutable {
        return open_and_deliver<M>(st, std::move(lane), std::move(sealed), nonce, std::move(turn),
                                   std::move(next));
      };
      sodium_increment(st->nonce.data(), st->nonce.size());
      turn = std::move(next_rx);
      opening.emplace_back(st->common.group.spawn_joinable(st->strand, std::move(open)), bytes);
      opening_bytes += bytes;
      continue;
    }
    if (!opening.empty()) {
      const bool ok = co_await finish_all();
      if (!ok) co_return;
    }
    OpenedFrame<M> opened;
    if (sealed.body.size() >= kOffloadBytes) {
      auto work = [&]() { return open_and_decode<M>(sealed, st->nonce, st->common.key->key); };
      opened = co_await st->opening[st->next_lane++ % kLanes].run(work);
    } else {
      opened = open_and_decode<M>(sealed, st->nonce, st->common.key->key);
    }
    const bool delivered = co_await deliver(*st, opened);
    if (!delivered) co_return;
  }
}

// A duration in seconds with one decimal, from its whole milliseconds (8 s shows as 8.0).
double seconds_of(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) /
         1000.0;
}

// Closes the connection when the peer has been silent for `timeout`, when the frame being
// written has made no progress for `timeout`, or when no frame from the peer has opened by
// `setup_deadline` (`setup_limit` after the set-up began). Sleeps until the earliest of these
// and looks again; signs of life and progress only move them later.
awaitable<void> watchdog_task(Common common, Duration timeout, TimePoint setup_deadline,
                              Duration setup_limit) {
  CloseOnExit closer{common.group};
  Clock& clock = *common.clock;
  const Liveness& live = *common.live;
  const std::string& name = common.task_name;
  for (;;) {
    const TimePoint now = clock.now();
    const TimePoint silent_at = Liveness::at(live.heard.load(std::memory_order_relaxed)) + timeout;
    if (now >= silent_at) {
      DOVRANEL_INFO(kTarget, "[{}] Heartbeat timeout of {:.1f}s lapsed, shutting down connection",
                    name, seconds_of(timeout));
      co_return;
    }
    TimePoint wake = silent_at;
    const int64_t progress = live.write_progress.load(std::memory_order_relaxed);
    if (progress != Liveness::kNotWriting) {
      const TimePoint stalled_at = Liveness::at(progress) + timeout;
      if (now >= stalled_at) {
        DOVRANEL_INFO(kTarget, "[{}] Write made no progress for {:.1f}s, shutting down connection",
                      name, seconds_of(timeout));
        co_return;
      }
      wake = std::min(wake, stalled_at);
    }
    if (!live.opened.load(std::memory_order_relaxed)) {
      if (now >= setup_deadline) {
        DOVRANEL_INFO(kTarget,
                "[{}] No frame from the peer opened within {:.1f}s of connecting, shutting down "
                "connection",
                name, seconds_of(setup_limit));
        co_return;
      }
      wake = std::min(wake, setup_deadline);
    }
    co_await clock.sleep_until(wake);
  }
}

// ---- Set-up --------------------------------------------------------------------------------------

awaitable<Result<crypt::Nonce>> exchange_nonces(TcpOrTls& stream, const crypt::Nonce& own) {
  DOVRANEL_CO_TRY(co_await stream.write(own));
  crypt::Nonce peer;
  DOVRANEL_CO_TRY(co_await read_exact(stream, peer));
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
  if (ec) DOVRANEL_ERROR(kTarget, "Could not set nodelay=true");
  if (config.socket_buffer_size) {
    const int n = static_cast<int>(std::min<uint64_t>(*config.socket_buffer_size, INT32_MAX));
    s.set_option(asio::socket_base::send_buffer_size(n), ec);
    if (!ec) s.set_option(asio::socket_base::receive_buffer_size(n), ec);
    if (ec) DOVRANEL_ERROR(kTarget, "Could not set TCP buffer size");
  }
  if (log::enabled(log::Level::Trace, kTarget)) {
    DOVRANEL_TRACE(kTarget, "[{}] Message buffer size: {}", task_name, config.outgoing_queue_size);
    DOVRANEL_TRACE(kTarget, "[{}] Send buffer size: {}", task_name, buffer_size_text(s, true));
    DOVRANEL_TRACE(kTarget, "[{}] Recv buffer size: {}", task_name, buffer_size_text(s, false));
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
    if (*got == 0) co_return early_eof();
    into = into.subspan(*got);
  }
  co_return Status();
}

awaitable<Status> write_handshake_frame(TcpOrTls& stream, ByteView frame) {
  size_t done = 0;
  while (done < frame.size()) {
    Result<size_t> n = co_await stream.write_some(frame.subspan(done));
    if (!n.ok()) {
      std::string_view step = "writing message";
      if (done < 4) step = "writing length";
      co_return ann_err(n.error(), step);
    }
    done += *n;
  }
  co_return Status();
}

awaitable<Result<Bytes>> read_handshake_body(TcpOrTls& stream) {
  std::array<uint8_t, 4> length_bytes;
  Status s = co_await read_exact(stream, length_bytes);
  if (!s.ok()) co_return ann_err(s.error(), "reading length");
  Result<uint32_t> length = prot::frame_length(length_bytes);
  if (!length.ok()) co_return std::move(length).error();
  Bytes body(*length);
  if (!body.empty()) {
    s = co_await read_exact(stream, body);
    if (!s.ok()) co_return ann_err(s.error(), "reading message");
  }
  co_return body;
}

uint64_t receive_buffer_bytes() { return g_receive_buffer_bytes.load(std::memory_order_relaxed); }

awaitable<Receiver<prot::PairingMessage>> framed_stream(std::shared_ptr<TcpOrTls> stream) {
  auto pair = async_util::unbounded_channel<prot::PairingMessage>();
  Executor ex = co_await async_util::current_executor();
  auto work = [stream = std::move(stream), tx = std::move(pair.first)]() mutable {
    return pump_pairing(std::move(stream), std::move(tx));
  };
  // Ends at the stream's first failure or end, or once the queue's receiver is gone.
  async_util::spawn_on(ex, std::move(work)).detach();
  co_return std::move(pair.second);
}

template <class M>
awaitable<Result<MessageConnection<M>>> establish_connection(std::shared_ptr<const Config> config,
                                                             std::unique_ptr<TcpOrTls> stream,
                                                             std::optional<std::string> name,
                                                             bool is_client,
                                                             crypt::Key key,
                                                             Clock& clock,
                                                             size_t frame_limit) {
  // From here on the connection's copy is the only one; it wipes itself on every return.
  auto secret = std::make_shared<const SecretKey>(key);
  sodium_memzero(key.data(), key.size());
  const TimePoint setup_deadline = clock.now() + config->nonce_exchange_timeout;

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
  auto own = std::make_shared<const NonceClaim>(is_client);
  Result<crypt::Nonce> peer = co_await async_util::with_timeout(
      clock, config->nonce_exchange_timeout, exchange_nonces(*stream, own->nonce()));
  if (!peer.ok()) co_return std::move(peer).error();
  if (sodium_memcmp(peer->data(), own->nonce().data(), own->nonce().size()) == 0) {
    co_return Error("peer echoed our nonce");
  }
  if (OwnNonces::get().held_in_role(*peer, is_client)) {
    co_return Error("peer sent the nonce of another of our connections");
  }
  const crypt::Nonce send_nonce = crypt::nonce_from_hash(own->nonce(), *peer);
  const crypt::Nonce recv_nonce = crypt::nonce_from_hash(*peer, own->nonce());

  Duration writer_period = config->heartbeat_second;
  Duration watchdog_timeout = config->heartbeat_first;
  if (is_client) std::swap(writer_period, watchdog_timeout);

  apply_socket_options(stream->tcp(), *config, task_name);

  const Executor strand = async_util::make_strand(stream->tcp().get_executor());
  auto live = std::make_shared<Liveness>(clock.now());
  Common common{task_name, group, &clock, config->metrics, std::move(secret), std::move(own),
                live};

  auto watchdog = [common, watchdog_timeout, setup_deadline,
                   setup_limit = config->nonce_exchange_timeout]() {
    return watchdog_task(common, watchdog_timeout, setup_deadline, setup_limit);
  };
  group.spawn(strand, std::move(watchdog));

  std::shared_ptr<TcpOrTls> shared_stream(std::move(stream));
  auto incoming_tx = std::make_shared<Sender<M>>(std::move(incoming.first));
  auto outgoing = async_util::channel<M>(config->outgoing_queue_size);

  auto writer_state = std::make_unique<WriterState<M>>(WriterState<M>{
      common, strand, {}, writer_period, send_nonce, shared_stream, {}, incoming_tx,
      std::move(outgoing.second)});
  auto writer = [st = std::move(writer_state)]() mutable { return writer_task<M>(std::move(st)); };
  group.spawn(strand, std::move(writer));

  auto limit = std::make_shared<FrameLimit>(std::min(frame_limit, kMaxFrameLength));
  auto reader_state = std::make_shared<ReaderState<M>>(
      ReaderState<M>{common, strand, {}, recv_nonce,
                     FrameReader(std::move(shared_stream), clock, live, limit),
                     std::move(incoming_tx)});
  auto reader = [st = std::move(reader_state)]() mutable { return reader_task<M>(std::move(st)); };
  group.spawn(strand, std::move(reader));

  DOVRANEL_DEBUG(kTarget, "[{}] Established primary connection", conn_name);
  co_return MessageConnection<M>{std::move(outgoing.first), std::move(incoming.second),
                                 std::move(limit)};
}

template awaitable<Result<MessageConnection<prot::ProtocolMessage>>>
establish_connection<prot::ProtocolMessage>(std::shared_ptr<const Config>,
                                            std::unique_ptr<TcpOrTls>, std::optional<std::string>,
                                            bool, crypt::Key, Clock&, size_t);
template awaitable<Result<MessageConnection<prot::DaemonMessage>>>
establish_connection<prot::DaemonMessage>(std::shared_ptr<const Config>,
                                          std::unique_ptr<TcpOrTls>, std::optional<std::string>,
                                          bool, crypt::Key, Clock&, size_t);

}  // namespace dovranel::connection
