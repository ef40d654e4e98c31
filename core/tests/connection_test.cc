#include "protocol/connection.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/subscribe_log.h"
#include "testutil.h"

namespace dovranel::connection {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async_util::awaitable;
using async_util::JoinHandle;
using async_util::Notify;
using async_util::Runtime;
using async_util::VirtualClock;
using prot::DaemonMessage;
using prot::ProtocolMessage;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

using ProtoConn = MessageConnection<ProtocolMessage>;
using DaemonConn = MessageConnection<DaemonMessage>;

// ---- Hand-worked encodings (u32 little-endian variant index, u64 little-endian lengths) --------

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Uuid kUuid1{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
const Uuid kUuid2{{0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c,
                   0x2d, 0x1e, 0x0f}};

// ProtocolMessage::Ack: variant 1, then the UUID as a byte string of 16.
Bytes ack_bytes(const Uuid& u) {
  const Bytes head = testutil::hex_bytes("01000000 1000000000000000");
  return cat({head, u.bytes});
}
const Bytes kProtocolHeartbeat = testutil::hex_bytes("05000000");
const Bytes kAckGreeting = testutil::hex_bytes("03000000");
// DaemonMessage::Greeting { secret: "pw", intent: Tail }.
const Bytes kGreetingPwTail = testutil::hex_bytes("01000000 0200000000000000 7077 00000000");

ProtocolMessage ack(const Uuid& u) { return ProtocolMessage(ProtocolMessage::Ack{u}); }
ProtocolMessage noop(size_t n) { return ProtocolMessage(ProtocolMessage::NoOp{Bytes(n, 0x5a)}); }

crypt::Key key_of(uint8_t fill) {
  crypt::Key k;
  k.fill(fill);
  return k;
}

std::shared_ptr<Config> make_config() {
  auto c = std::make_shared<Config>();
  return c;
}


// ---- A peer written against plain sockets and libsodium ---------------------------------------

// Speaks the wire format directly: its own nonce derivation (libsodium's SHA-256), sealing and
// framing. Blocking calls, made from the test thread; a read that waits more than 30 s fails.
class RawPeer {
 public:
  // `receive_buffer`, when not 0, is the socket's receive buffer size, set before connecting.
  RawPeer(uint16_t port, const crypt::Key& key, int receive_buffer = 0) : key_(key) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  }
  ~RawPeer() { close_now(); }

  // Sends all of `b`; false when the stream fails first.
  bool try_send_raw(ByteView b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b = b.subspan(static_cast<size_t>(n));
    }
    return true;
  }
  void send_raw(ByteView b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "peer send failed";
      b = b.subspan(static_cast<size_t>(n));
    }
  }
  // Up to `n` bytes; fewer when the stream ends first.
  Bytes recv_raw(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // Writes our 24 bytes, reads the other end's, and derives both nonces.
  void exchange() {
    randombytes_buf(own_.data(), own_.size());
    send_raw(own_);
    Bytes theirs = recv_raw(24);
    ASSERT_EQ(theirs.size(), 24u);
    send_nonce_ = derive(own_, theirs);
    recv_nonce_ = derive(theirs, own_);
  }

  // One frame: the big-endian length, then the combined secretbox of `plain`.
  Bytes seal(ByteView plain) {
    const size_t n = plain.size() + crypto_secretbox_MACBYTES;
    Bytes frame(4 + n);
    frame[0] = static_cast<uint8_t>(n >> 24);
    frame[1] = static_cast<uint8_t>(n >> 16);
    frame[2] = static_cast<uint8_t>(n >> 8);
    frame[3] = static_cast<uint8_t>(n);
    crypto_secretbox_easy(frame.data() + 4, plain.data(), plain.size(), send_nonce_.data(),
                          key_.data());
    sodium_increment(send_nonce_.data(), send_nonce_.size());
    return frame;
  }
  void send_message(ByteView plain) { send_raw(seal(plain)); }

  // The plaintext of the next frame; empty with `ok` false when there is none or it does not open.
  Bytes recv_message(bool* ok = nullptr) {
    if (ok) *ok = false;
    Bytes len = recv_raw(4);
    if (len.size() != 4) return {};
    const size_t n = (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) |
                     size_t{len[3]};
    Bytes sealed = recv_raw(n);
    if (sealed.size() != n || n < crypto_secretbox_MACBYTES) return {};
    Bytes plain(n - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), sealed.data(), n, recv_nonce_.data(),
                                   key_.data()) != 0) {
      return {};
    }
    sodium_increment(recv_nonce_.data(), recv_nonce_.size());
    if (ok) *ok = true;
    return plain;
  }

  // True when the other end has closed the stream (after anything still unread).
  bool sees_end() {
    for (;;) {
      uint8_t b[4096];
      ssize_t r = ::recv(fd_, b, sizeof b, 0);
      if (r == 0) return true;
      if (r < 0) return false;
    }
  }

  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::array<uint8_t, 24>& own() const { return own_; }
  int fd() const { return fd_; }

 private:
  static std::array<uint8_t, 24> derive(ByteView a, ByteView b) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, a.data(), a.size());
    crypto_hash_sha256_update(&st, b.data(), b.size());
    uint8_t digest[32];
    crypto_hash_sha256_final(&st, digest);
    std::array<uint8_t, 24> out;
    std::memcpy(out.data(), digest, 24);
    return out;
  }

  int fd_ = -1;
  crypt::Key key_;
  std::array<uint8_t, 24> own_{};
  std::array<uint8_t, 24> send_nonce_{};
  std::array<uint8_t, 24> recv_nonce_{};
};

// A plain TCP stream that reports what its reader takes, so that a test can wait until the
// connection has read what a peer sent and has asked for more.
class WatchedStream final : public TcpOrTls {
 public:
  struct Counts {
    std::atomic<uint64_t> delivered{0};  // bytes that reads returned
    std::atomic<bool> reading{false};    // whether a read is in progress
    std::atomic<uint64_t> writes{0};     // write calls that went through to the stream
    std::atomic<bool> writing{false};    // whether a write is in progress
    std::atomic<int> fd{-1};             // the socket's descriptor
    // While set, writes wait (with `held` set) until `release` is called.
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    Notify changed;
    Notify released;

    void release() {
      hold.store(false);
      released.notify_one();
    }
    // Completes once a write is waiting at the hold.
    awaitable<void> write_held() {
      for (;;) {
        if (held.load()) co_return;
        co_await changed.notified();
      }
    }

    // Completes once `n` bytes have been delivered and a further read has begun: everything
    // delivered has been looked at.
    awaitable<void> took(uint64_t n) {
      for (;;) {
        if (delivered.load() >= n && reading.load()) co_return;
        co_await changed.notified();
      }
    }
  };

  WatchedStream(std::unique_ptr<TcpOrTls> inner, std::shared_ptr<Counts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {
    counts_->fd.store(inner_->tcp().native_handle());
  }

  asio::ip::tcp::socket& tcp() override { return inner_->tcp(); }
  awaitable<Status> write(ByteView data) override { return inner_->write(data); }
  awaitable<Result<size_t>> write_some(ByteView data) override {
    while (counts_->hold.load()) {
      counts_->held.store(true);
      counts_->changed.notify_one();
      co_await counts_->released.notified();
    }
    counts_->writes.fetch_add(1);
    counts_->writing.store(true);
    Result<size_t> n = co_await inner_->write_some(data);
    counts_->writing.store(false);
    co_return n;
  }
  awaitable<Status> flush() override { return inner_->flush(); }
  awaitable<Status> shutdown() override { return inner_->shutdown(); }
  awaitable<Result<size_t>> read(std::span<uint8_t> into) override {
    counts_->reading.store(true);
    counts_->changed.notify_one();
    Result<size_t> got = co_await inner_->read(into);
    if (got.ok()) counts_->delivered.fetch_add(*got);
    counts_->reading.store(false);
    counts_->changed.notify_one();
    co_return got;
  }

 private:
  std::unique_ptr<TcpOrTls> inner_;
  std::shared_ptr<Counts> counts_;
};

// ---- Fixture -----------------------------------------------------------------------------------

class ConnectionTest : public testutil::AsyncTest {
 protected:

  void listen() {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Two connected sockets on 127.0.0.1 (dialled, accepted).
  std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> socket_pair() {
    if (!acceptor_.is_open()) listen();
    asio::ip::tcp::socket a(rt_.executor());
    a.connect(acceptor_.local_endpoint());
    asio::ip::tcp::socket b = acceptor_.accept(rt_.executor());
    return {std::move(a), std::move(b)};
  }

  // Establishes both ends at once (each writes its nonce bytes before it reads): `a` in the
  // client role, `b` in the server role.
  template <class M>
  std::pair<MessageConnection<M>, MessageConnection<M>> establish_pair(
      std::unique_ptr<TcpOrTls> a, std::unique_ptr<TcpOrTls> b,
      std::shared_ptr<const Config> config_a, std::shared_ptr<const Config> config_b,
      const crypt::Key& key_a, const crypt::Key& key_b) {
    using R = Result<MessageConnection<M>>;
    auto server = [&]() {
      return establish_connection<M>(config_b, std::move(b), std::nullopt, false, key_b, clock_);
    };
    JoinHandle<R> h = async_util::spawn(rt_.executor(), std::move(server));
    auto client = [&]() {
      return establish_connection<M>(config_a, std::move(a), std::nullopt, true, key_a, clock_);
    };
    R ra = run(client);
    Result<R> rb = run([&]() -> awaitable<Result<R>> { co_return co_await h.join(); });
    if (!ra.ok()) throw std::runtime_error("client end: " + ra.error().text());
    if (!rb.ok()) throw std::runtime_error("server task: " + rb.error().text());
    if (!rb->ok()) throw std::runtime_error("server end: " + rb->error().text());
    return {std::move(*ra), std::move(**rb)};
  }

  template <class M>
  std::pair<MessageConnection<M>, MessageConnection<M>> tcp_connection_pair(
      std::shared_ptr<const Config> config_a, std::shared_ptr<const Config> config_b,
      const crypt::Key& key_a = key_of(7), const crypt::Key& key_b = key_of(7)) {
    auto [a, b] = socket_pair();
    return establish_pair<M>(plain_tcp(std::move(a)), plain_tcp(std::move(b)), config_a,
                             config_b, key_a, key_b);
  }

  // Accepts the raw peer's socket and establishes our end while the peer runs `peer_side`.
  // With `counts`, the stream is watched through them.
  template <class M>
  Result<MessageConnection<M>> establish_with_peer(
      std::shared_ptr<const Config> config, bool is_client, const std::function<void()>& peer_side,
      std::shared_ptr<WatchedStream::Counts> counts = nullptr) {
    std::unique_ptr<TcpOrTls> stream = plain_tcp(acceptor_.accept(rt_.executor()));
    if (counts) stream = std::make_unique<WatchedStream>(std::move(stream), std::move(counts));
    using R = Result<MessageConnection<M>>;
    auto start = [&, stream = std::move(stream)]() mutable {
      return establish_connection<M>(config, std::move(stream), std::nullopt, is_client,
                                     key_of(7), clock_);
    };
    JoinHandle<R> h = async_util::spawn(rt_.executor(), std::move(start));
    peer_side();
    Result<R> r = run([&]() -> awaitable<Result<R>> { co_return co_await h.join(); });
    if (!r.ok()) return std::move(r).error();
    return std::move(*r);
  }

  template <class M>
  std::optional<M> recv(MessageConnection<M>& c) {
    return run([&]() { return c.receiver.recv(); });
  }
  template <class M>
  Status send(MessageConnection<M>& c, M m) {
    auto op = [&]() { return c.sender.send(std::move(m)); };
    return run(op);
  }
  // Takes messages until the incoming queue ends; returns how many there were.
  template <class M>
  size_t drain(MessageConnection<M>& c) {
    size_t n = 0;
    while (recv(c)) ++n;
    return n;
  }
  // Closes a pair that is still open and waits until both ends' tasks are done with the
  // queues: tasks still parked in a queue when the runtime goes are never freed.
  template <class M>
  void finish(MessageConnection<M>& a, MessageConnection<M>& b) {
    { MessageConnection<M> gone = std::move(a); }
    EXPECT_EQ(drain(b), 0u);
  }
  template <class M>
  void finish(MessageConnection<M>& c, RawPeer& peer) {
    peer.close_now();
    EXPECT_EQ(drain(c), 0u);
  }
  // Sends `first` and holds its write while `more` is queued (the queue must have room for
  // it), then lets the write go on: `more` goes out in as few writes as the batches allow.
  void send_during_a_held_write(ProtoConn& c, WatchedStream::Counts& counts, ProtocolMessage first,
                                const std::vector<ProtocolMessage>& more) {
    counts.held.store(false);
    counts.hold.store(true);
    ASSERT_OK(send(c, std::move(first)));
    run([&]() { return counts.write_held(); });
    for (const ProtocolMessage& m : more) ASSERT_OK(send(c, m));
    counts.release();
  }
  void wait_sleepers(size_t n) {
    run([&]() { return clock_.wait_sleepers(n); });
  }

  static std::vector<std::string> lines_with(const log::CaptureForTest& capture,
                                             std::string_view part) {
    std::vector<std::string> out;
    for (auto& m : capture.messages()) {
      if (m.find(part) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  asio::ip::tcp::acceptor acceptor_{rt_.executor()};
};

// ---- Two real ends over TCP and TLS ------------------------------------------------------------

enum class Transport { Plain, Tls };

// A test CA and a certificate for "localhost" it signed, made once per run with the openssl CLI.
class TestCerts {
 public:
  static TestCerts& get() {
    static TestCerts certs;
    return certs;
  }
  std::string ca() const { return (dir_.path() / "ca.crt").string(); }
  std::string cert() const { return (dir_.path() / "server.crt").string(); }
  std::string key() const { return (dir_.path() / "server.key").string(); }

 private:
  TestCerts() {
    const std::string d = dir_.path().string();
    std::ofstream(dir_.path() / "ext.cnf") << "subjectAltName=DNS:localhost\n";
    testutil::run_command(
        "cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.crt -days 2 -subj /CN=dovranel-test-ca 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj /CN=localhost 2>/dev/null && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.crt 2>/dev/null");
  }
  testutil::TempDir dir_;
};

class TransportTest : public ConnectionTest, public ::testing::WithParamInterface<Transport> {
 protected:
  // Connected streams over the chosen transport; for TLS the client verifies the server's
  // certificate against the test CA under the name "localhost".
  std::pair<std::unique_ptr<TcpOrTls>, std::unique_ptr<TcpOrTls>> stream_pair() {
    auto [a, b] = socket_pair();
    if (GetParam() == Transport::Plain) return {plain_tcp(std::move(a)), plain_tcp(std::move(b))};

    auto& certs = TestCerts::get();
    auto client_ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    client_ctx->load_verify_file(certs.ca());
    client_ctx->set_verify_mode(asio::ssl::verify_peer);
    auto server_ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    server_ctx->use_certificate_chain_file(certs.cert());
    server_ctx->use_private_key_file(certs.key(), asio::ssl::context::pem);

    auto client = std::make_unique<TlsStream>(std::move(a), *client_ctx);
    SSL_set_tlsext_host_name(client->native_handle(), "localhost");
    client->set_verify_callback(asio::ssl::host_name_verification("localhost"));
    auto server = std::make_unique<TlsStream>(std::move(b), *server_ctx);

    auto server_hs = [&]() -> awaitable<void> {
      co_await server->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    };
    auto h = async_util::spawn(rt_.executor(), std::move(server_hs));
    run([&]() -> awaitable<void> {
      co_await client->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    });
    EXPECT_OK(run([&]() { return h.join(); }));
    return {tls_over_tcp(std::move(client), client_ctx), tls_over_tcp(std::move(server), server_ctx)};
  }

  // Starts a task at each end that sends `count` messages, the i-th one `make(i)`; `make` must
  // outlive both.
  template <class F>
  std::pair<JoinHandle<Status>, JoinHandle<Status>> send_both_ways(
      MessageConnection<ProtocolMessage>& client, MessageConnection<ProtocolMessage>& server,
      size_t count, F& make) {
    auto send_all = [&make, count](async_util::Sender<ProtocolMessage> tx) -> awaitable<Status> {
      for (size_t i = 0; i < count; ++i) {
        ProtocolMessage m = make(i);
        Status s = co_await tx.send(std::move(m));
        if (!s.ok()) co_return s;
      }
      co_return Status();
    };
    auto from_client = [send_all, tx = client.sender]() { return send_all(tx); };
    auto from_server = [send_all, tx = server.sender]() { return send_all(tx); };
    return {async_util::spawn(rt_.executor(), std::move(from_client)),
            async_util::spawn(rt_.executor(), std::move(from_server))};
  }
};

TEST_P(TransportTest, SameKeyCarriesMessagesBothWaysFromTheFirstFrame) {
  auto [a, b] = stream_pair();
  auto [client, server] = establish_pair<ProtocolMessage>(std::move(a), std::move(b),
                                                          make_config(), make_config(),
                                                          key_of(7), key_of(7));
  // The virtual clock stands still, so no heartbeat goes first: these are the first frames.
  ASSERT_OK(send(client, ack(kUuid1)));
  EXPECT_EQ(recv(server), ack(kUuid1));
  ASSERT_OK(send(server, ack(kUuid2)));
  ASSERT_OK(send(server, noop(100000)));
  EXPECT_EQ(recv(client), ack(kUuid2));
  EXPECT_EQ(recv(client), noop(100000));
  finish(client, server);
}

TEST_P(TransportTest, DifferentKeysFailTheFirstFrameAndClose) {
  log::CaptureForTest capture;
  auto [a, b] = stream_pair();
  auto [client, server] = establish_pair<ProtocolMessage>(std::move(a), std::move(b),
                                                          make_config(), make_config(),
                                                          key_of(7), key_of(8));
  ASSERT_OK(send(client, ack(kUuid1)));
  EXPECT_EQ(drain(server), 0u);
  EXPECT_EQ(drain(client), 0u);  // the server's close ends the stream for the client too
  EXPECT_THAT(capture.messages(),
              Contains("[server primary] Error reading stream: IO error: integrity check failed"));
}

// A chunk-sized blob part whose bytes depend on `seed`, as the blob exchange sends file chunks.
ProtocolMessage chunk(uint32_t seed, size_t size) {
  Bytes b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  BlobPart part{seed, SharedBytes(std::move(b)), size};
  return ProtocolMessage(prot::BlobMessage(prot::ProvideBlob{Id{}, std::move(part)}));
}

TEST_P(TransportTest, LargeAndSmallMessagesPassBothWaysAtOnceAndStayIntact) {
  // Both ends send a mix of chunk-sized blob parts (sealed and opened off the strand), parts of
  // 70 KiB (sealed and opened on it; both kinds borrowing from their frames' buffers) and small
  // messages (batched) at the same time. Every
  // message received is kept until the end, so a frame buffer reused or overwritten while a
  // part still borrows from it shows as changed bytes.
  auto [a, b] = stream_pair();
  auto [client, server] = establish_pair<ProtocolMessage>(std::move(a), std::move(b),
                                                          make_config(), make_config(),
                                                          key_of(7), key_of(7));
  std::vector<ProtocolMessage> plan;
  for (uint32_t i = 0; i < 24; ++i) {
    if (i % 3 == 0) plan.push_back(chunk(i, (size_t{1} << 20) + i));
    if (i % 3 == 1) plan.push_back(chunk(i, 70 * 1024));
    for (int k = 0; k < 5; ++k) plan.push_back(noop(i * 7 + k));
  }
  auto make = [&](size_t i) { return plan[i]; };
  auto [hc, hs] = send_both_ways(client, server, plan.size(), make);
  std::vector<ProtocolMessage> at_client;
  std::vector<ProtocolMessage> at_server;
  for (size_t i = 0; i < plan.size(); ++i) {
    std::optional<ProtocolMessage> x = recv(server);
    std::optional<ProtocolMessage> y = recv(client);
    ASSERT_TRUE(x && y) << "connection ended after " << i << " messages";
    at_server.push_back(std::move(*x));
    at_client.push_back(std::move(*y));
  }
  EXPECT_OK(run([&]() { return hc.join(); }));
  EXPECT_OK(run([&]() { return hs.join(); }));
  for (size_t i = 0; i < plan.size(); ++i) {
    EXPECT_TRUE(encode(at_server[i]) == encode(plan[i])) << "message " << i << " to the server";
    EXPECT_TRUE(encode(at_client[i]) == encode(plan[i])) << "message " << i << " to the client";
  }
  finish(client, server);
}

TEST_P(TransportTest, RunsOfLargeMessagesArriveInOrderWhenEachIsDroppedAtOnce) {
  // Runs of blob parts of varying sizes one after the other, both ways at once: several are
  // sealed and opened at the same time, so each must still be written and delivered in order,
  // and the buffer of a part dropped at once is reused for a later frame, which must not show
  // any of the bytes it held before. Afterwards no receive buffer is left counted.
  const uint64_t buffers_before = receive_buffer_bytes();
  {
    auto [a, b] = stream_pair();
    auto [client, server] = establish_pair<ProtocolMessage>(std::move(a), std::move(b),
                                                            make_config(), make_config(),
                                                            key_of(7), key_of(7));
    const std::vector<size_t> sizes = {size_t{1} << 20, 700 * 1024, 90 * 1024,
                                       (size_t{1} << 20) + 3, 64 * 1024, 2 << 20};
    constexpr uint32_t kCount = 30;
    auto size_of = [&](size_t i) { return sizes[i % sizes.size()]; };
    auto make = [&](size_t i) { return chunk(static_cast<uint32_t>(i), size_of(i)); };
    auto [hc, hs] = send_both_ways(client, server, kCount, make);
    for (uint32_t i = 0; i < kCount; ++i) {
      const Bytes expected = encode(make(i));
      std::optional<ProtocolMessage> x = recv(server);
      ASSERT_TRUE(x.has_value()) << "connection ended after " << i << " messages";
      EXPECT_TRUE(encode(*x) == expected) << "message " << i << " to the server";
      x.reset();
      std::optional<ProtocolMessage> y = recv(client);
      ASSERT_TRUE(y.has_value()) << "connection ended after " << i << " messages";
      EXPECT_TRUE(encode(*y) == expected) << "message " << i << " to the client";
    }
    EXPECT_OK(run([&]() { return hc.join(); }));
    EXPECT_OK(run([&]() { return hs.join(); }));
    finish(client, server);
  }
  EXPECT_EQ(receive_buffer_bytes(), buffers_before);
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest,
                         testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& info) {
                           return info.param == Transport::Plain ? "Tcp" : "Tls";
                         });

// ---- Against the raw peer: wire format ------------------------------------------------------------

class PeerTest : public ConnectionTest {
 protected:
  void SetUp() override { listen(); }
};

TEST_F(PeerTest, FramesAreSealedWithTheNoncesOfTheExchangeAndCounted) {
  auto config = make_config();
  config->metrics = std::make_shared<metrics::MetricsAggregator>();
  config->heartbeat_first = 6s;
  config->heartbeat_second = 10s;
  const auto t0 = clock_.now();
  RawPeer peer(port(), key_of(7));
  Result<ProtoConn> conn =
      establish_with_peer<ProtocolMessage>(config, false, [&] { peer.exchange(); });
  ASSERT_OK(conn);

  // Bytes after the encoded message inside a frame are ignored.
  Bytes with_tail = ack_bytes(kUuid1);
  with_tail.insert(with_tail.end(), {0xde, 0xad, 0xbe});
  peer.send_message(with_tail);
  EXPECT_EQ(recv(*conn), ack(kUuid1));

  ASSERT_OK(send(*conn, ack(kUuid2)));
  bool ok = false;
  EXPECT_EQ(peer.recv_message(&ok), ack_bytes(kUuid2));
  EXPECT_TRUE(ok);

  // The server-role writer's heartbeat comes after half of `heartbeat_second` without sending.
  wait_sleepers(2);
  EXPECT_EQ(clock_.next_deadline(), t0 + 5s);
  clock_.advance(5s);
  EXPECT_EQ(peer.recv_message(&ok), kProtocolHeartbeat);
  EXPECT_TRUE(ok);

  // Upload counts encoded lengths (28 + 4), download sealed lengths (16 + 28 + 3).
  EXPECT_EQ(config->metrics->upload.bytes.load(), 32u);
  EXPECT_EQ(config->metrics->upload.messages.load(), 2u);
  EXPECT_EQ(config->metrics->download.bytes.load(), 47u);
  EXPECT_EQ(config->metrics->download.messages.load(), 1u);
  finish(*conn, peer);
}

TEST_F(PeerTest, ControlChannelMessagesUseTheSameFrames) {
  RawPeer peer(port(), key_of(7));
  Result<DaemonConn> conn =
      establish_with_peer<DaemonMessage>(Config::for_daemon(make_config()), false,
                                         [&] { peer.exchange(); });
  ASSERT_OK(conn);
  peer.send_message(kGreetingPwTail);
  EXPECT_EQ(recv(*conn), (DaemonMessage{DaemonMessage::Greeting{"pw", prot::Intent::Tail}}));
  ASSERT_OK(send(*conn, DaemonMessage{DaemonMessage::AckGreeting{}}));
  EXPECT_EQ(peer.recv_message(), kAckGreeting);
  finish(*conn, peer);
}

// Each case damages the incoming stream in one way after zero or more good frames.
struct IncomingFault {
  const char* name;
  std::function<void(RawPeer&)> peer;
  size_t delivered;
  const char* error;  // the cause after "Error reading stream: ", or null for a quiet end
};

TEST_F(PeerTest, IncomingFaultsCloseTheConnection) {
  const std::vector<IncomingFault> cases = {
      {"replayed frame",
       [](RawPeer& p) {
         Bytes f = p.seal(ack_bytes(kUuid1));
         p.send_raw(f);
         p.send_raw(f);
       },
       1, "IO error: integrity check failed"},
      {"length one above the limit",
       [](RawPeer& p) {
         p.send_message(ack_bytes(kUuid1));
         p.send_raw(testutil::hex_bytes("00800001"));
       },
       1, "IO error: frame size too big"},
      {"frame shorter than a tag",
       [](RawPeer& p) { p.send_raw(testutil::hex_bytes("0000000a 00112233445566778899")); }, 0,
       "IO error: integrity check failed"},
      {"undecodable message",
       [](RawPeer& p) { p.send_message(testutil::hex_bytes("0a000000")); }, 0,
       "deserialize error: invalid value: 10, expected variant index 0 <= i < 10"},
      {"closed inside a frame",
       [](RawPeer& p) {
         p.send_message(ack_bytes(kUuid1));
         p.send_raw(testutil::hex_bytes("00000030 0102030405"));
         p.close_now();
       },
       1, "IO error: bytes remaining on stream"},
      {"closed between frames",
       [](RawPeer& p) {
         p.send_message(ack_bytes(kUuid1));
         p.send_message(ack_bytes(kUuid2));
         p.close_now();
       },
       2, nullptr},
      // Once a frame has opened, large frames get buffers of their own and open while the next
      // one is read.
      {"closed after a large frame",
       [](RawPeer& p) {
         p.send_message(ack_bytes(kUuid1));
         p.send_message(encode(noop(size_t{1} << 20)));
         p.close_now();
       },
       2, nullptr},
      {"replayed large frame",
       [](RawPeer& p) {
         p.send_message(ack_bytes(kUuid1));
         Bytes f = p.seal(encode(noop(size_t{1} << 20)));
         p.send_raw(f);
         p.send_raw(f);
       },
       2, "IO error: integrity check failed"},
      {"small frame replayed after a large one",
       [](RawPeer& p) {
         Bytes f = p.seal(ack_bytes(kUuid1));
         p.send_raw(f);
         p.send_message(encode(noop(size_t{1} << 20)));
         p.send_raw(f);
       },
       2, "IO error: integrity check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureForTest capture;
    RawPeer peer(port(), key_of(7));
    Result<ProtoConn> conn =
        establish_with_peer<ProtocolMessage>(make_config(), true, [&] { peer.exchange(); });
    ASSERT_OK(conn);
    c.peer(peer);
    EXPECT_EQ(drain(*conn), c.delivered);
    auto errors = lines_with(capture, "Error reading stream");
    if (c.error == nullptr) {
      EXPECT_THAT(errors, IsEmpty());
    } else {
      EXPECT_THAT(errors, testing::ElementsAre(std::string("[client primary] Error reading stream: ") +
                                               c.error));
    }
  }
}

TEST_F(PeerTest, LargeFramesAreDeliveredWithoutWaitingForTheNextFrame) {
  RawPeer peer(port(), key_of(7));
  Result<ProtoConn> conn =
      establish_with_peer<ProtocolMessage>(make_config(), true, [&] { peer.exchange(); });
  ASSERT_OK(conn);
  peer.send_message(ack_bytes(kUuid1));
  EXPECT_EQ(recv(*conn), ack(kUuid1));
  for (size_t size : {size_t{1} << 20, size_t{70} * 1024}) {
    peer.send_message(encode(noop(size)));  // and nothing more for now
    std::optional<ProtocolMessage> got = recv(*conn);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<ProtocolMessage::NoOp>(got->value).payload.size(), size);
  }
  finish(*conn, peer);
}

TEST_F(PeerTest, FramesUpToTheLimitPassAndLargerOnesAreNotSent) {
  // NoOp: variant 4, a u64 length and the payload; sealed, 4 + 8 + n + 16 bytes.
  const size_t largest = kMaxFrameLength - 28;
  log::CaptureForTest capture(log::LevelFilter::Info);
  RawPeer peer(port(), key_of(7));
  Result<ProtoConn> conn =
      establish_with_peer<ProtocolMessage>(make_config(), true, [&] { peer.exchange(); });
  ASSERT_OK(conn);

  peer.send_message(encode(noop(largest)));
  std::optional<ProtocolMessage> got = recv(*conn);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<ProtocolMessage::NoOp>(got->value).payload.size(), largest);

  ASSERT_OK(send(*conn, noop(largest)));
  bool ok = false;
  EXPECT_EQ(peer.recv_message(&ok).size(), largest + 12);
  EXPECT_TRUE(ok);

  ASSERT_OK(send(*conn, noop(largest + 1)));
  EXPECT_EQ(drain(*conn), 0u);
  EXPECT_TRUE(peer.sees_end());
  EXPECT_THAT(capture.messages(), Contains("[client primary] Write error: frame size too big"));
}

// ---- Against the raw peer: what a peer without the key can hold --------------------------------

TEST_F(PeerTest, PeersAnnouncingLargeFramesHoldOnlyWhatTheySent) {
  constexpr size_t kPeers = 32;
  const auto before = static_cast<int64_t>(receive_buffer_bytes());
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<std::shared_ptr<WatchedStream::Counts>> counts;
  std::vector<ProtoConn> conns;
  for (size_t i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>(port(), key_of(7)));
    counts.push_back(std::make_shared<WatchedStream::Counts>());
    Result<ProtoConn> conn = establish_with_peer<ProtocolMessage>(
        make_config(), false, [&] { peers.back()->exchange(); }, counts.back());
    ASSERT_OK(conn);
    conns.push_back(std::move(*conn));
  }
  // The first peer starts a real frame of the largest size; the others only announce one.
  const size_t largest = kMaxFrameLength - 28;
  const Bytes frame = peers[0]->seal(encode(noop(largest)));
  peers[0]->send_raw(ByteView(frame).first(4));
  for (size_t i = 1; i < kPeers; ++i) peers[i]->send_raw(testutil::hex_bytes("00800000"));
  for (auto& c : counts) run([&]() { return c->took(24 + 4); });
  const int64_t held = static_cast<int64_t>(receive_buffer_bytes()) - before;
  EXPECT_LE(held, static_cast<int64_t>(kPeers * 128 * 1024))
      << "announced lengths reserved " << held << " bytes";

  // The buffer grows as the rest arrives, and the frame comes through whole.
  peers[0]->send_raw(ByteView(frame).subspan(4));
  std::optional<ProtocolMessage> got = recv(conns[0]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<ProtocolMessage::NoOp>(got->value).payload.size(), largest);
  for (size_t i = 0; i < kPeers; ++i) finish(conns[i], *peers[i]);
}

TEST_F(PeerTest, PeerWhoseFirstFrameDoesNotOpenBeforeTheDeadlineIsClosed) {
  // The peer announces a frame and trickles it, one byte a second: each byte keeps the watchdog
  // (8 s) quiet, but no frame opens within the 10 s of the set-up deadline.
  log::CaptureForTest capture(log::LevelFilter::Info);
  auto counts = std::make_shared<WatchedStream::Counts>();
  const auto t0 = clock_.now();
  RawPeer peer(port(), key_of(7));
  Result<ProtoConn> conn =
      establish_with_peer<ProtocolMessage>(make_config(), true, [&] { peer.exchange(); }, counts);
  ASSERT_OK(conn);
  peer.send_raw(testutil::hex_bytes("00000100"));
  run([&]() { return counts->took(24 + 4); });
  for (uint64_t k = 1; k < 10; ++k) {
    wait_sleepers(2);  // the writer and the watchdog
    clock_.advance(1s);
    peer.send_raw(testutil::hex_bytes("00"));
    run([&]() { return counts->took(24 + 4 + k); });
  }
  EXPECT_THAT(capture.messages(), IsEmpty());
  wait_sleepers(2);
  clock_.advance(1s);
  // Either the connection ends now, or the writer and the watchdog sleep on.
  auto ended = [&]() -> awaitable<bool> {
    auto r = co_await async_util::first_to_end(conn->receiver.recv(), clock_.wait_sleepers(2));
    co_return r.index() == 0;
  };
  EXPECT_TRUE(run(ended)) << "the connection stayed open";
  EXPECT_EQ(clock_.now(), t0 + 10s);
  EXPECT_THAT(capture.messages(),
              testing::ElementsAre("[client primary] No frame from the peer opened within 10.0s "
                                   "of connecting, shutting down connection"));
  finish(*conn, peer);
}

// ---- Against the raw peer: the nonce exchange ----------------------------------------------------

TEST_F(PeerTest, FailedNonceExchangesCloseTheStream) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> peer;
    const char* error;
    bool peer_open;  // whether the peer is still there to see our end
    ErrorKind kind = ErrorKind::Other;
  };
  const std::vector<Case> cases = {
      {"peer closes before its 24 bytes",
       [](RawPeer& p) {
         p.recv_raw(24);
         p.send_raw(testutil::hex_bytes("00112233445566778899"));
         p.close_now();
       },
       "early eof", false, ErrorKind::EndOfStream},
      {"peer echoes our bytes",
       [](RawPeer& p) {
         Bytes ours = p.recv_raw(24);
         p.send_raw(ours);
       },
       "peer echoed our nonce", true},
      {"peer stays silent",
       [this](RawPeer&) {
         wait_sleepers(1);
         clock_.advance(10s);
       },
       "timed out after 10 seconds", true, ErrorKind::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(port(), key_of(7));
    Result<ProtoConn> conn =
        establish_with_peer<ProtocolMessage>(make_config(), true, [&] { c.peer(peer); });
    EXPECT_ERR(conn, c.error);
    if (!conn.ok()) {
      EXPECT_EQ(conn.error().kind(), c.kind);
    }
    if (c.peer_open) {
      EXPECT_TRUE(peer.sees_end());
    }
  }
}

// A party holding two connections to one endpoint of ours: it answers each with the nonce the
// endpoint sent on the other, then pipes the two streams into each other.
class Splicer {
 public:
  explicit Splicer(uint16_t port) : a_(port, key_of(0)), b_(port, key_of(0)) {}
  ~Splicer() {
    for (auto& t : pipes_) t.join();
  }
  // Answers crosswise once both nonces have arrived, then starts piping.
  void splice() {
    const Bytes na = a_.recv_raw(24);
    const Bytes nb = b_.recv_raw(24);
    a_.send_raw(nb);
    b_.send_raw(na);
    pipes_.emplace_back(pipe, a_.fd(), b_.fd());
    pipes_.emplace_back(pipe, b_.fd(), a_.fd());
  }

 private:
  static void pipe(int from, int to) {
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  RawPeer a_;
  RawPeer b_;
  std::vector<std::thread> pipes_;
};

TEST_F(PeerTest, SplicingTwoOfOurConnectionsIsRefused) {
  using R = Result<ProtoConn>;
  Splicer splicer(port());
  std::vector<JoinHandle<R>> opening;
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<TcpOrTls> stream = plain_tcp(acceptor_.accept(rt_.executor()));
    auto start = [this, stream = std::move(stream)]() mutable {
      return establish_connection<ProtocolMessage>(make_config(), std::move(stream), std::nullopt,
                                                   false, key_of(7), clock_);
    };
    opening.push_back(async_util::spawn(rt_.executor(), std::move(start)));
  }
  splicer.splice();

  // The connection answered first got the nonce of the other, which was still opening, and is
  // refused; the other is refused too, or opens with nobody behind it.
  std::vector<ProtoConn> open;
  size_t refused = 0;
  for (auto& h : opening) {
    Result<R> r = run([&]() { return h.join(); });
    ASSERT_OK(r);
    if (r->ok()) {
      open.push_back(std::move(**r));
    } else {
      EXPECT_EQ(r->error().text(), "peer sent the nonce of another of our connections");
      ++refused;
    }
  }
  EXPECT_GE(refused, 1u);
  // Whatever the endpoint sends on a connection that did open never comes back to it as the
  // peer's message. Releasing each sender after its message closes that connection, and the
  // splicer then ends the other stream. (A connection whose stream the splicer has already
  // ended may refuse the message.)
  for (auto& c : open) {
    Status sent = send(c, ack(kUuid1));
    if (!sent.ok()) {
      EXPECT_EQ(sent.error().text(), "channel closed");
    }
    { auto gone = std::move(c.sender); }
  }
  for (auto& c : open) EXPECT_EQ(drain(c), 0u);
}

// ---- Heartbeats and the watchdog ---------------------------------------------------------------

struct RoleTimes {
  bool is_client;
  async_util::Duration heartbeat;  // after this long without sending
  async_util::Duration watchdog;   // closed after this long without receiving
  const char* line;
};

TEST_F(PeerTest, SilentPeerIsClosedByTheWatchdogOfItsRole) {
  // heartbeat_first 6 s and heartbeat_second 10 s are used crosswise by the two roles.
  const std::vector<RoleTimes> cases = {
      {true, 3s, 10s, "[client primary] Heartbeat timeout of 10.0s lapsed, shutting down connection"},
      {false, 5s, 6s, "[server primary] Heartbeat timeout of 6.0s lapsed, shutting down connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto config = make_config();
    config->heartbeat_first = 6s;
    config->heartbeat_second = 10s;
    log::CaptureForTest capture(log::LevelFilter::Info);
    const auto t0 = clock_.now();
    RawPeer peer(port(), key_of(7));
    Result<ProtoConn> conn =
        establish_with_peer<ProtocolMessage>(config, c.is_client, [&] { peer.exchange(); });
    ASSERT_OK(conn);

    wait_sleepers(2);  // the writer and the watchdog
    EXPECT_EQ(clock_.next_deadline(), t0 + c.heartbeat);
    clock_.advance(c.heartbeat);
    EXPECT_EQ(peer.recv_message(), kProtocolHeartbeat);
    EXPECT_THAT(capture.messages(), IsEmpty());

    wait_sleepers(2);
    clock_.advance(c.watchdog - c.heartbeat);
    EXPECT_EQ(drain(*conn), 0u);
    EXPECT_THAT(capture.messages(), testing::ElementsAre(c.line));
  }
}

// Lets a test wait until an aggregator has counted a number of received frames.
struct FrameWaiter {
  FrameWaiter()
      : wake(std::make_shared<Notify>()),
        metrics(std::make_shared<metrics::MetricsAggregator>([w = wake] { w->notify_one(); })) {}
  awaitable<void> wait_download(uint64_t n) {
    for (;;) {
      metrics->take_wake();
      if (metrics->download.messages.load() >= n) co_return;
      co_await wake->notified();
    }
  }
  std::shared_ptr<Notify> wake;
  std::shared_ptr<metrics::MetricsAggregator> metrics;
};

TEST_F(ConnectionTest, IdleEndsStayConnectedThroughHeartbeats) {
  log::CaptureForTest capture;
  FrameWaiter wa, wb;
  auto config_a = make_config();
  config_a->metrics = wa.metrics;
  auto config_b = make_config();
  config_b->metrics = wb.metrics;
  auto [client, server] = tcp_connection_pair<ProtocolMessage>(config_a, config_b);

  // Ten rounds of 4 s are five watchdog time-outs of 8 s; each round both ends send a heartbeat.
  for (uint64_t round = 1; round <= 10; ++round) {
    wait_sleepers(4);  // two writers and two watchdogs
    clock_.advance(4s);
    run([&]() { return wa.wait_download(round); });
    run([&]() { return wb.wait_download(round); });
  }
  ASSERT_OK(send(client, ack(kUuid1)));
  EXPECT_EQ(recv(server), ack(kUuid1));
  ASSERT_OK(send(server, ack(kUuid2)));
  EXPECT_EQ(recv(client), ack(kUuid2));

  EXPECT_THAT(capture.messages(), Contains("[client primary] [9] Sending message ♡"));
  EXPECT_THAT(capture.messages(), Contains("[server primary] Got ♡"));
  EXPECT_THAT(capture.messages(), Contains("[server primary] [0] Got message " +
                                           fmt::format("{}", ack(kUuid1))));
  EXPECT_THAT(lines_with(capture, "Got message ♡"), IsEmpty());
  EXPECT_THAT(lines_with(capture, "Heartbeat timeout"), IsEmpty());
  finish(client, server);
}

TEST_F(PeerTest, FrameWriteWithoutProgressClosesAlthoughThePeerTrickles) {
  // The peer never reads but sends a heartbeat every second, which keeps the watchdog (8 s)
  // quiet. Once the socket buffers are full our frame write makes no progress; 8 s later the
  // connection closes and a `send` waiting for room fails.
  log::CaptureForTest capture(log::LevelFilter::Info);
  FrameWaiter waiter;
  auto config = make_config();
  config->metrics = waiter.metrics;
  config->socket_buffer_size = 64 * 1024;
  auto counts = std::make_shared<WatchedStream::Counts>();
  RawPeer peer(port(), key_of(7), 64 * 1024);
  Result<ProtoConn> conn =
      establish_with_peer<ProtocolMessage>(config, true, [&] { peer.exchange(); }, counts);
  ASSERT_OK(conn);
  const ProtocolMessage big(ProtocolMessage::NoOp{Bytes(size_t{4} << 20, 1)});
  // One being written (a frame that alone fills the writer's bytes in flight), two queued.
  for (int i = 0; i < 3; ++i) ASSERT_OK(send(*conn, big));
  // The task holds what it uses, so that it touches nothing of the test's should the test end
  // early.
  auto sending = [sender = conn->sender, big]() mutable { return sender.send(big); };
  JoinHandle<Status> waiting = async_util::spawn(rt_.executor(), std::move(sending));
  // The clock moves only once a frame (sealed first, on the blocking pool) is being written
  // and the socket takes no more of it: progress is timed by the virtual clock, so a write that
  // begins or fills the buffers while the clock moves would move the stall along with it.
  auto stalled = [&] {
    pollfd p{counts->fd.load(), POLLOUT, 0};
    return counts->writing.load() && ::poll(&p, 1, 0) == 0;
  };
  ASSERT_TRUE(testutil::wait_until(stalled, "a frame write that the socket takes no more of"));

  std::optional<Result<Status>> waited;
  for (uint64_t k = 1; k <= 30 && !waited; ++k) {
    ASSERT_TRUE(peer.try_send_raw(peer.seal(kProtocolHeartbeat)));
    run([&]() { return waiter.wait_download(k); });
    wait_sleepers(1);  // the watchdog
    clock_.advance(1s);
    // Either the watchdog sleeps again or it has closed the connection, ending the `send`.
    auto sleeping = [&]() -> awaitable<void> {
      auto r = co_await async_util::first_to_end(clock_.wait_sleepers(1), waiting.join());
      if (r.index() == 1) waited.emplace(std::move(std::get<1>(r)));
    };
    run(sleeping);
  }
  ASSERT_TRUE(waited.has_value()) << "the connection stayed open";
  ASSERT_OK(*waited);
  EXPECT_ERR(**waited, "channel closed");
  EXPECT_THAT(capture.messages(),
              Contains("[client primary] Write made no progress for 8.0s, shutting down "
                       "connection"));
  finish(*conn, peer);
}

TEST_F(PeerTest, MessagesQueuedDuringAWriteGoOutTogetherInOneWrite) {
  auto config = make_config();
  config->outgoing_queue_size = 32;
  auto counts = std::make_shared<WatchedStream::Counts>();
  RawPeer peer(port(), key_of(7));
  Result<ProtoConn> conn =
      establish_with_peer<ProtocolMessage>(config, false, [&] { peer.exchange(); }, counts);
  ASSERT_OK(conn);
  const uint64_t before = counts->writes.load();
  std::vector<ProtocolMessage> more;
  for (size_t i = 1; i <= 20; ++i) more.push_back(noop(i));
  send_during_a_held_write(*conn, *counts, noop(0), more);
  for (size_t i = 0; i <= 20; ++i) {
    bool ok = false;
    EXPECT_EQ(peer.recv_message(&ok), encode(noop(i))) << "message " << i;
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(counts->writes.load() - before, 2u);
  finish(*conn, peer);
}

// A heartbeat that falls due while a frame is being written comes when it would have come had
// the writer been waiting: at once after a large batch (sealed and written by a task of its own,
// and timed from when the writer handed it on), half a period after the write of a small one
// ended. Either way the frames keep their order and their nonces, and a message sent afterwards
// follows them.
TEST_F(PeerTest, HeartbeatDueDuringAWriteFollowsIt) {
  struct Case {
    const char* name;
    size_t bytes;
    bool heartbeat_at_once;
  };
  const std::vector<Case> cases = {{"large batch", size_t{300} << 10, true},
                                   {"small batch", 1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = make_config();
    config->heartbeat_first = 6s;
    config->heartbeat_second = 10s;  // the server role's writer: a heartbeat after 5 s
    auto counts = std::make_shared<WatchedStream::Counts>();
    RawPeer peer(port(), key_of(7));
    Result<ProtoConn> conn =
        establish_with_peer<ProtocolMessage>(config, false, [&] { peer.exchange(); }, counts);
    ASSERT_OK(conn);
    counts->held.store(false);
    counts->hold.store(true);
    ASSERT_OK(send(*conn, noop(c.bytes)));
    run([&]() { return counts->write_held(); });
    clock_.advance(5s);
    counts->release();
    bool ok = false;
    EXPECT_EQ(peer.recv_message(&ok), encode(noop(c.bytes)));
    EXPECT_TRUE(ok);
    if (c.heartbeat_at_once) {
      EXPECT_EQ(peer.recv_message(&ok), kProtocolHeartbeat);
      EXPECT_TRUE(ok);
    }
    ASSERT_OK(send(*conn, ack(kUuid1)));
    EXPECT_EQ(peer.recv_message(&ok), ack_bytes(kUuid1));
    EXPECT_TRUE(ok);
    finish(*conn, peer);
  }
}

TEST_F(PeerTest, FramesOfBlobPartsHoldTheEncodingsOfTheirMessages) {
  // Blob parts of and around the length from which they are sealed from where they lie, one of
  // them a slice at an odd place of a larger buffer, queued while a write waits so that they go
  // out in batches with small messages: one large batch (sealed off the strand) and one small.
  const SharedBytes whole(testutil::random_bytes(300 * 1024, 9));
  auto part = [&](size_t offset, size_t n) {
    prot::ProvideBlob p{Id::hash(whole.slice(offset, n)), BlobPart{offset, whole.slice(offset, n),
                                                                   whole.size()}};
    return ProtocolMessage(prot::BlobMessage(std::move(p)));
  };
  const std::vector<std::vector<ProtocolMessage>> batches = {
      {part(0, 4095), part(1, 4096), ack(kUuid1), part(4097, 4097), part(3, (64 << 10) + 13),
       ack(kUuid2), part(77, 200 * 1024), noop(5)},
      {part(5, 5000), ack(kUuid1), part(6, 4096 * 3 + 1)},
  };
  auto config = make_config();
  config->outgoing_queue_size = 16;
  auto counts = std::make_shared<WatchedStream::Counts>();
  RawPeer peer(port(), key_of(7));
  Result<ProtoConn> conn = establish_with_peer<ProtocolMessage>(
      config, false, [&] { peer.exchange(); }, counts);
  ASSERT_OK(conn);
  for (const auto& batch : batches) {
    send_during_a_held_write(*conn, *counts, ack(kUuid2), batch);
    EXPECT_EQ(peer.recv_message(), ack_bytes(kUuid2));
    for (size_t i = 0; i < batch.size(); ++i) {
      bool ok = false;
      EXPECT_TRUE(peer.recv_message(&ok) == encode(batch[i])) << "message " << i;
      EXPECT_TRUE(ok) << "message " << i;
    }
  }
  finish(*conn, peer);
}

// ---- Queues and close -------------------------------------------------------------------------------

TEST_F(ConnectionTest, QueuesHoldAtMostTheirSize) {
  // Fixed socket buffers (well above the loopback segment size, so the window never stalls) hold
  // far less than one 4 MiB frame, which therefore cannot pass while the receiving end does not
  // read.
  auto config = make_config();
  config->socket_buffer_size = 256 * 1024;
  auto [client, server] = tcp_connection_pair<ProtocolMessage>(config, config);
  const size_t big = size_t{4} << 20;
  std::vector<ProtocolMessage> sent;
  for (uint8_t i = 0; i < 6; ++i) {
    sent.push_back(ProtocolMessage(ProtocolMessage::NoOp{Bytes(big, i)}));
  }
  // The server's incoming queue takes two, the third waits to be delivered, and the reader
  // takes no other frame meanwhile (one such frame fills what a direction holds in flight); the
  // client's writer is stuck in the fourth, which fills what it holds in flight alone, and the
  // client's outgoing queue holds the fifth and the sixth.
  for (auto& m : sent) ASSERT_OK(send(client, m));
  EXPECT_ERR(client.sender.try_send(ack(kUuid1)), "channel full");
  EXPECT_EQ(server.receiver.size(), 2u);

  for (auto& m : sent) EXPECT_EQ(recv(server), m);
  ASSERT_OK(send(client, ack(kUuid1)));
  EXPECT_EQ(recv(server), ack(kUuid1));
  finish(client, server);
}

TEST_F(ConnectionTest, ReleasingTheEndsClosesQuietlyAndLaterSendsFail) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  auto [client, server] = tcp_connection_pair<ProtocolMessage>(make_config(), make_config());
  ASSERT_OK(send(client, ack(kUuid1)));
  {
    ProtoConn gone = std::move(client);  // every sender and the receiver of the client go
  }
  EXPECT_EQ(recv(server), ack(kUuid1));  // queued before the close
  EXPECT_EQ(recv(server), std::nullopt);
  EXPECT_ERR(send(server, ack(kUuid2)), "channel closed");
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST_F(ConnectionTest, ConsumerGoneClosesAtTheNextMessage) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  auto [client, server] = tcp_connection_pair<ProtocolMessage>(make_config(), make_config());
  { auto gone = std::move(server.receiver); }
  ASSERT_OK(send(client, ack(kUuid1)));
  EXPECT_EQ(drain(client), 0u);
  EXPECT_THAT(capture.messages(), Contains("[server primary] Connection dropped"));
}

// ---- Log lines -------------------------------------------------------------------------------------

TEST_F(ConnectionTest, MessageLinesMaskSecretsAndNameTheConnection) {
  log::CaptureForTest capture;
  {
    auto config = Config::for_daemon(make_config());
    auto [client, server] = tcp_connection_pair<DaemonMessage>(config, config);
    ASSERT_OK(send(client, DaemonMessage{DaemonMessage::Greeting{"hunter2", prot::Intent::Tail}}));
    EXPECT_TRUE(recv(server).has_value());
    finish(client, server);
  }
  {
    auto [client, server] = tcp_connection_pair<ProtocolMessage>(make_config(), make_config());
    prot::ClientHello hello;
    hello.greeting.auth_token = "tok-swordfish";
    ASSERT_OK(send(client, ProtocolMessage(hello)));
    EXPECT_TRUE(recv(server).has_value());
    finish(client, server);
  }
  EXPECT_THAT(capture.messages(), Contains("[server] Established primary connection"));
  EXPECT_THAT(capture.messages(), Contains("[client] Established primary connection"));
  EXPECT_EQ(lines_with(capture, "Sending message").size(), 2u);
  EXPECT_EQ(lines_with(capture, "Got message").size(), 2u);
  EXPECT_THAT(lines_with(capture, "hunter2"), IsEmpty());
  EXPECT_THAT(lines_with(capture, "swordfish"), IsEmpty());
  // Lines about control-channel messages never go to `tail` subscribers.
  for (const auto& line : capture.lines()) {
    if (line.message.find("Greeting(Tail)") != std::string::npos) {
      EXPECT_FALSE(line.forwarded) << line;
    }
  }
}

// A `tail` subscriber's queue, as the daemon makes it.
class QueueSink final : public subscribe_log::LineSink {
 public:
  explicit QueueSink(async_util::Sender<subscribe_log::Line> tx) : tx_(std::move(tx)) {}
  subscribe_log::Offer try_send(subscribe_log::Line line) override {
    Status s = tx_.try_send(std::move(line));
    if (s.ok()) return subscribe_log::Offer::Accepted;
    if (tx_.is_closed()) return subscribe_log::Offer::Closed;
    return subscribe_log::Offer::Full;
  }

 private:
  async_util::Sender<subscribe_log::Line> tx_;
};

awaitable<void> forward_lines(async_util::Receiver<subscribe_log::Line> lines,
                              async_util::Sender<DaemonMessage> out) {
  for (;;) {
    std::optional<subscribe_log::Line> line = co_await lines.recv();
    if (!line) co_return;
    DaemonMessage m{DaemonMessage::LogMessage{*line}};
    Status s = co_await out.send(std::move(m));
    if (!s.ok()) co_return;
  }
}

// The process's only installed logger: at debug level, lines to /dev/null and the forwarder.
subscribe_log::Forwarder& debug_logger_forwarder() {
  static subscribe_log::Forwarder* forwarder = [] {
    auto* f = new subscribe_log::Forwarder();
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto* logger = new subscribe_log::LineLogger(
        *f, [] { return std::chrono::system_clock::now(); }, devnull);
    if (!log::install(logger, log::LevelFilter::Debug)) std::abort();
    return f;
  }();
  return *forwarder;
}

TEST_F(ConnectionTest, ForwardingOneLineToTailProducesNoFurtherForwardedLine) {
  subscribe_log::Forwarder& forwarder = debug_logger_forwarder();
  auto config = Config::for_daemon(make_config());
  auto pair = tcp_connection_pair<DaemonMessage>(config, config);
  DaemonConn& tail = pair.first;
  DaemonConn& daemon = pair.second;
  auto queue = async_util::channel<subscribe_log::Line>(10000);
  ASSERT_TRUE(forwarder.subscribe(std::make_unique<QueueSink>(std::move(queue.first))));
  auto pump = [rx = std::move(queue.second), tx = daemon.sender]() mutable {
    return forward_lines(std::move(rx), std::move(tx));
  };
  auto pump_task = async_util::spawn(rt_.executor(), std::move(pump));

  // Everything the tail end receives up to and including the line ending in `marker`.
  auto receive_until = [&](const std::string& marker) {
    std::vector<std::string> got;
    for (;;) {
      std::optional<DaemonMessage> m = recv(tail);
      if (!m) {
        ADD_FAILURE() << "connection ended before " << marker;
        return got;
      }
      const std::string& line = *std::get<DaemonMessage::LogMessage>(m->value).line;
      got.push_back(line);
      if (line.ends_with(marker)) return got;
    }
  };
  DOVRANEL_INFO("dovranel::test", "first marker");
  receive_until("first marker");
  DOVRANEL_INFO("dovranel::test", "second marker");
  std::vector<std::string> between = receive_until("second marker");
  EXPECT_EQ(between.size(), 1u) << testing::PrintToString(between);
  pump_task.abort();
  finish(tail, daemon);
}

// ---- Handshake frames ------------------------------------------------------------------------------

using prot::PairingMessage;

// Two plain streams of one TCP connection on 127.0.0.1: frames go from `a_` to `b_`.
class HandshakeFrameTest : public ConnectionTest {
 protected:
  void SetUp() override {
    auto [a, b] = socket_pair();
    a_ = plain_tcp(std::move(a));
    b_ = plain_tcp(std::move(b));
  }
  Status write(const PairingMessage& m) {
    return run([&]() { return write_message(*a_, m); });
  }
  Result<PairingMessage> read() {
    return run([&]() { return read_message<PairingMessage>(*b_); });
  }
  // Writes `m` while `b_` reads it, for frames larger than the sockets hold.
  Result<PairingMessage> pass(const PairingMessage& m) {
    auto reading = [this]() { return read_message<PairingMessage>(*b_); };
    JoinHandle<Result<PairingMessage>> r = async_util::spawn(rt_.executor(), std::move(reading));
    EXPECT_OK(write(m));
    Result<Result<PairingMessage>> got = run([&]() { return r.join(); });
    if (!got.ok()) return std::move(got).error();
    return std::move(*got);
  }
  void send_raw(const std::string& hex) {
    const Bytes b = testutil::hex_bytes(hex);
    ASSERT_OK(run([&]() { return a_->write(b); }));
  }
  void end_a() {
    ASSERT_OK(run([&]() { return a_->shutdown(); }));
  }

  std::unique_ptr<TcpOrTls> a_;
  std::unique_ptr<TcpOrTls> b_;
};

TEST_F(HandshakeFrameTest, KeepAliveIsEightBytes) {
  ASSERT_OK(write(prot::KeepAlive{}));
  std::array<uint8_t, 8> raw;
  ASSERT_OK(run([&]() { return read_exact(*b_, raw); }));
  EXPECT_EQ(testutil::to_hex(raw), "0400000000000000");
}

TEST_F(HandshakeFrameTest, LimitIsExactlyOneHundredThousandBytesEachWay) {
  // InformCandidate: 4 + 8 + n + 8 + 0 bytes.
  const PairingMessage largest = prot::InformCandidate{std::string(100000 - 20, 'x'), ""};
  const PairingMessage too_large = prot::InformCandidate{std::string(100000 - 19, 'x'), ""};
  ASSERT_EQ(encoded_size(largest), 100000u);
  const PairingMessage after = prot::InformWaiting{};

  Result<PairingMessage> got = pass(largest);
  ASSERT_OK(got);
  EXPECT_EQ(*got, largest);

  // The writer refuses the longer body and writes nothing: the next frame read is `after`.
  EXPECT_ERR(write(too_large), "writing: messages cannot be longer than 100000 bytes");
  ASSERT_OK(write(after));
  got = read();
  ASSERT_OK(got);
  EXPECT_EQ(*got, after);

  // The reader refuses a longer announced length without reading any body byte: what follows
  // the announced length is read as the next frame.
  send_raw("a1860100 04000000 04000000");
  EXPECT_ERR(read(), "reading: messages cannot be longer than 100000 bytes");
  got = read();
  ASSERT_OK(got);
  EXPECT_EQ(*got, after);
}

TEST_F(HandshakeFrameTest, BodyEdgeCases) {
  // Extra bytes inside a body are skipped with it.
  send_raw("0e000000 02000000 0000000000000000 ffff  04000000 04000000");
  Result<PairingMessage> first = read();
  ASSERT_OK(first);
  EXPECT_EQ(*first, PairingMessage(prot::AcceptCandidate{""}));
  Result<PairingMessage> second = read();
  ASSERT_OK(second);
  EXPECT_EQ(*second, PairingMessage(prot::InformWaiting{}));

  struct Case {
    const char* frame;
    const char* error;
  } cases[] = {
      {"00000000", "deserializing message: io error: failed to fill whole buffer"},
      {"04000000 09000000",
       "deserializing message: invalid value: 9, expected variant index 0 <= i < 5"},
      // A 12-byte body that declares a text of 2^60 bytes.
      {"0c000000 02000000 0000000000000010",
       "deserializing message: io error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    send_raw(c.frame);
    EXPECT_ERR(read(), c.error);
  }
}

TEST_F(HandshakeFrameTest, StreamEndingEarly) {
  send_raw("0400");
  end_a();
  Result<PairingMessage> r = read();
  EXPECT_ERR(r, "reading length: early eof");
  if (!r.ok()) {
    EXPECT_EQ(r.error().kind(), ErrorKind::EndOfStream);
  }
}

TEST_F(HandshakeFrameTest, StreamEndingInsideTheBody) {
  send_raw("08000000 0200");
  end_a();
  EXPECT_ERR(read(), "reading message: early eof");
}

TEST_F(HandshakeFrameTest, HugeDeclaredCountsFailCleanly) {
  // Frames of a few bytes whose bodies declare 2^60 elements.
  for (const char* frame :
       {"0c000000 04000000 0000000000000010", "0c000000 06000000 0000000000000010"}) {
    SCOPED_TRACE(frame);
    send_raw(frame);
    EXPECT_ERR(run([&]() { return read_message<ProtocolMessage>(*b_); }),
               "deserializing message: io error: failed to fill whole buffer");
  }
}

// ---- Pairing frames ---------------------------------------------------------------------------------

TEST_F(PeerTest, FramedStreamYieldsPairingMessagesUntilTheFirstFault) {
  RawPeer peer(port(), key_of(7));
  std::shared_ptr<TcpOrTls> stream = plain_tcp(acceptor_.accept(rt_.executor()));
  // KeepAlive; InformAccepted { hostname: "h" }; then a length above 100000.
  peer.send_raw(testutil::hex_bytes("04000000 00000000"));
  peer.send_raw(testutil::hex_bytes("0d000000 03000000 0100000000000000 68"));
  peer.send_raw(testutil::hex_bytes("a1860100"));
  std::vector<prot::PairingMessage> got;
  Status written = run([&]() -> awaitable<Status> {
    async_util::Receiver<prot::PairingMessage> rx = co_await framed_stream(stream);
    // A write on the same stream while the pump reads.
    const prot::PairingMessage accept = prot::AcceptCandidate{"h"};
    Status w = co_await write_message(*stream, accept);
    for (;;) {
      std::optional<prot::PairingMessage> m = co_await rx.recv();
      if (!m) break;
      got.push_back(std::move(*m));
    }
    co_return w;
  });
  ASSERT_OK(written);
  EXPECT_EQ(got, (std::vector<prot::PairingMessage>{prot::KeepAlive{},
                                                     prot::InformAccepted{"h"}}));
  EXPECT_EQ(peer.recv_raw(17), testutil::hex_bytes("0d000000 02000000 0100000000000000 68"));
}

}  // namespace
}  // namespace dovranel::connection
