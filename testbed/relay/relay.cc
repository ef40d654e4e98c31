/*
 * Accepts connections, reads one first frame from each and plays the relay's side of the exchange
 * that frame asks for. Control runs from `start`, which binds the ports, through one `accept_loop`
 * per listener to a `serve` task per connection, which hands the stream to the handler for its
 * frame. Handlers of different connections meet only through the maps in `State`: a brokered
 * request leaves a one-shot sender there, and the completing connection takes it and sends its own
 * stream through it. Each change to those maps that a test can wait for is followed by a notify on
 * the shared condition variable.
 */
#include "relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>

#include "hole_punch.h"
#include "base/log.h"

namespace dovranel::testbed {

namespace asio = boost::asio;
using async_util::awaitable;
using async_util::Executor;
using connection::TcpOrTls;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "dovranel::testbed::relay";
// Makes an Asio operation return its error code in a tuple instead of throwing, so callers unpack
// it with `auto [ec, ...]`.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// What the advertiser's matched connection brings to the waiting request.
struct Completion {
  // Ownership of the relay leg moves with this object from the completing task to the requester's
  // task, which splices it.
  std::unique_ptr<TcpOrTls> stream;
  prot::SocketAddr observed;
  prot::HolePunchRequest request;
};

// A pairing machine that may still be accepted by another machine of the same user.
struct Waiting {
  uint64_t id = 0;
  std::string hostname;
  std::string pair_info_json;
  // Shared because `pairing` copies whole entries into its candidate list; every copy must reach
  // the one sender.
  std::shared_ptr<async_util::OneshotSender<std::string>> accepted;  // the other's host name
};

// The id tells two registrations of the same UUID apart, so that a task removes only the entry it
// made itself.
struct Advertiser {
  uint64_t id = 0;
  async_util::Sender<prot::NewClient> tx;
};
}  // namespace

// Shared by the `RelayStandIn` object and by its tasks, each of which holds a `shared_ptr`, so the
// state outlives the object until the last task is gone. The options, ports, TLS context and
// unreachable address are written in `start` before a task is spawned and are read without the
// lock afterwards.
struct RelayStandIn::State : std::enable_shared_from_this<State> {
  Executor ex;
  RelayOptions o;
  std::shared_ptr<asio::ssl::context> tls_ctx;
  // Held for the stand-in's life: bound sockets that refuse connections.
  std::vector<tcp::socket> reserved;
  uint16_t port = 0;
  uint16_t tls_port = 0;
  std::optional<prot::SocketAddr> unreachable;
  async_util::TaskGroup group;

  // Held for short copies and map edits only, never across a `co_await`: a suspended task would
  // keep it locked and might resume on another thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<prot::SocketAddr> peers;  // Guarded by mu.
  std::vector<Frame> frames;            // Guarded by mu.
  std::map<Uuid, Advertiser> advertisers;                                 // Guarded by mu.
  std::map<Uuid, std::shared_ptr<async_util::OneshotSender<Completion>>> matches;  // Guarded by mu.
  // Pairing machines that wait, per user id, in arrival order.
  std::map<std::string, std::vector<Waiting>> pairing;                    // Guarded by mu.
  uint64_t next_id = 1;                                                   // Guarded by mu.
  // Bytes the splices of brokered connections copied, both ways together.
  std::atomic<uint64_t> spliced{0};

  // Call it with `mu` released, since the callback may use accessors that lock `mu`. Connections
  // run on separate strands, so calls can overlap and the callback has to do its own locking, as
  // the one in main does.
  void record(std::string line) {
    if (o.on_record) o.on_record(line);
  }
  void add_peer(const prot::SocketAddr& peer) {
    {
      std::lock_guard g(mu);
      peers.push_back(peer);
    }
    record("peer " + peer.to_string());
  }
  template <class M>
  void add_frame(const prot::SocketAddr& peer, bool tls, const M& m) {
    {
      std::lock_guard g(mu);
      frames.push_back(Frame{peer, tls, m});
    }
    cv.notify_all();
    record(fmt::format("frame {} {}", peer.to_string(), prot::debug_string(m)));
  }

  // The addresses a match names for one side.
  prot::HolePunchResponse punch_info(const prot::SocketAddr& observed,
                                     const prot::HolePunchRequest& announced,
                                     const Uuid& punch_id) const {
    // Used twice per match with the same `punch_id`: once with the requester's addresses for the
    // advertiser, once with the advertiser's for the requester.
    prot::HolePunchResponse r;
    r.peer_addr = observed;
    r.peer_alt_addr = announced.peer_public_addr;
    r.punch_id = punch_id;
    if (unreachable) {
      r.peer_addr = *unreachable;
      // The alternative has to go too, or the peers could still reach each other through it and
      // the punch would not fail.
      r.peer_alt_addr.reset();
    }
    return r;
  }
};

namespace {
using State = RelayStandIn::State;

// Keeps the errno value for system errors; errors of other categories have no errno meaning, so
// only their text is carried over.
Error sys_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

// Copies one direction until the reader ends or fails, then shuts down the writing side so that
// the receiver sees the end while the opposite direction may go on. A failed write returns at
// once, as there is nobody left to tell.
awaitable<void> pump(std::shared_ptr<State> s, std::shared_ptr<TcpOrTls> from,
                     std::shared_ptr<TcpOrTls> to) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    Result<size_t> n = co_await from->read(buf);
    if (!n.ok() || *n == 0) break;
    Status w = co_await to->write(ByteView(buf.data(), *n));
    if (!w.ok()) co_return;
    // Counted after the write succeeded, so bytes that were read but could not be passed on are
    // left out.
    s->spliced += *n;
  }
  (void)co_await to->shutdown();
}

// Copies bytes both ways until both directions have ended.
awaitable<void> splice(std::shared_ptr<State> s, std::unique_ptr<TcpOrTls> a_in,
                       std::unique_ptr<TcpOrTls> b_in) {
  std::shared_ptr<TcpOrTls> a(std::move(a_in));
  std::shared_ptr<TcpOrTls> b(std::move(b_in));
  // Both pumps use both streams, one reading where the other writes. Running them on the same
  // strand keeps them from touching a stream from two threads at once. The shared pointers keep
  // both streams open until the slower direction is done.
  const Executor strand = co_await async_util::current_executor();
  auto back = [s, a, b]() { return pump(s, b, a); };
  s->group.spawn(strand, std::move(back));
  co_await pump(s, a, b);
}

// Reads and drops until the peer ends the stream.
awaitable<void> drain(TcpOrTls& stream) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    Result<size_t> n = co_await stream.read(buf);
    if (!n.ok() || *n == 0) co_return;
  }
}

// Serves one advertiser until a write to it fails or its channel ends. Nothing is read from the
// stream here, so a peer that has gone is noticed through a failing keep-alive or `NewClient`.
awaitable<void> advertise(std::shared_ptr<State> s, std::unique_ptr<TcpOrTls> stream,
                          prot::AdvertiseBrokeredConnection req) {
  auto [tx, rx] = async_util::unbounded_channel<prot::NewClient>();
  uint64_t id;
  {
    std::lock_guard g(s->mu);
    id = s->next_id++;
    // A second registration of the same UUID replaces the first. The sender is moved into the map,
    // so this task holds none that would keep its own channel open.
    s->advertisers.insert_or_assign(req.unique_id, Advertiser{id, std::move(tx)});
  }
  s->cv.notify_all();
  s->record("advertising " + req.unique_id.to_string());
  for (;;) {
    // The sleep starts anew on each round, so a `NewClient` also postpones the next keep-alive by
    // a full interval. Index 0 is the channel; if the sleep ends first, the message stays the
    // keep-alive it was set to.
    auto next = co_await async_util::first_to_end(
        rx.recv(), async_util::real_clock().sleep_for(s->o.keepalive_interval));
    prot::AdvertiserMessage m = prot::AdvertiserKeepAlive{};
    if (next.index() == 0) {
      std::optional<prot::NewClient>& nc = std::get<0>(next);
      if (!nc) break;
      m = std::move(*nc);
    }
    Status w = co_await connection::write_message(*stream, m);
    if (!w.ok()) break;
  }
  std::lock_guard g(s->mu);
  // With the UUID registered twice under ids 1 and 2, the map holds id 2. When the first task ends
  // it finds 2 instead of its own 1 and leaves the newer entry in place.
  auto it = s->advertisers.find(req.unique_id);
  if (it != s->advertisers.end() && it->second.id == id) s->advertisers.erase(it);
}

// Looks up the advertiser, leaves a one-shot sender under a fresh `matching_id`, tells the
// advertiser and waits for `complete_brokered` to send the relay leg through it. On a time-out no
// reply is written; the requester's stream just closes when this task returns.
awaitable<void> request_brokered(std::shared_ptr<State> s, std::unique_ptr<TcpOrTls> stream,
                                 prot::SocketAddr peer, prot::RequestBrokeredConnection req) {
  std::optional<async_util::Sender<prot::NewClient>> adv;
  const Uuid matching_id = Uuid::new_v4();
  const Uuid punch_id = Uuid::new_v4();
  auto [done_tx, done_rx] = async_util::oneshot<Completion>();
  {
    std::lock_guard g(s->mu);
    auto it = s->advertisers.find(req.target_id);
    if (it != s->advertisers.end()) {
      adv.emplace(it->second.tx);
      // The match is stored before the `NewClient` goes out, because the advertiser's completing
      // connection is served on another strand and may look for it straight away.
      s->matches.emplace(matching_id, std::make_shared<async_util::OneshotSender<Completion>>(
                                          std::move(done_tx)));
    }
  }
  bool told = false;
  if (adv) {
    prot::NewClient nc{matching_id, s->punch_info(peer, req.hole_punch_request, punch_id)};
    // Fails when the advertiser's task ended after the lookup; that is answered like a target
    // nobody advertises.
    told = adv->try_send(std::move(nc)).ok();
  }
  if (!told) {
    prot::BrokeredReply failure = prot::BrokeredFailure{};
    (void)co_await connection::write_message(*stream, failure);
    std::lock_guard g(s->mu);
    // Does nothing when no advertiser was found, as no match was stored then.
    s->matches.erase(matching_id);
    co_return;
  }
  auto got = co_await async_util::with_timeout(async_util::real_clock(), s->o.match_timeout,
                                               done_rx.recv());
  {
    std::lock_guard g(s->mu);
    s->matches.erase(matching_id);
  }
  // The first test covers the time-out, the second a sender that went away without sending.
  if (!got.ok() || !*got) co_return;
  Completion c = std::move(**got);
  prot::BrokeredReply success =
      prot::BrokeredSuccess{s->punch_info(c.observed, c.request, punch_id)};
  // The reply must be written before the splice starts, or relayed bytes could reach the requester
  // ahead of it.
  Status w = co_await connection::write_message(*stream, success);
  if (!w.ok()) co_return;
  co_await splice(s, std::move(stream), std::move(c.stream));
}

awaitable<void> complete_brokered(std::shared_ptr<State> s, std::unique_ptr<TcpOrTls> stream,
                                  prot::SocketAddr peer, prot::CompleteBrokeredConnection req) {
  std::shared_ptr<async_util::OneshotSender<Completion>> waiter;
  {
    std::lock_guard g(s->mu);
    auto it = s->matches.find(req.matching_id);
    if (it != s->matches.end()) {
      waiter = it->second;
      // Taken out under the lock, so a second completion with the same id finds nothing and its
      // stream is closed.
      s->matches.erase(it);
    }
  }
  if (!waiter) co_return;
  (void)waiter->send(Completion{std::move(stream), peer, req.hole_punch_request});
}

// Tells a waiting machine it was accepted, once another machine accepts it.
awaitable<void> announce_accepted(std::shared_ptr<TcpOrTls> stream,
                                  async_util::OneshotReceiver<std::string> accepted) {
  std::optional<std::string> by = co_await accepted.recv();
  if (!by) co_return;
  prot::PairingMessage m = prot::InformAccepted{*by};
  (void)co_await connection::write_message(*stream, m);
}

// Queues the machine, sends the opening answers, then reads frames until the peer fails or falls
// idle. Example: A (id 1) and B (id 2) wait and C (id 3) arrives. C is offered A and B; when it
// accepts B's host name, B's entry is removed and B is told C's name, and C's own entry goes as
// well. A stays, so the count seen by `wait_pairing` goes from 3 to 1.
awaitable<void> pairing(std::shared_ptr<State> s, std::unique_ptr<TcpOrTls> owned,
                        prot::SocketAddr peer, bool tls, prot::RequestPairing req) {
  std::shared_ptr<TcpOrTls> stream(std::move(owned));
  auto [atx, arx] = async_util::oneshot<std::string>();
  std::vector<Waiting> candidates;
  uint64_t own_id = 0;
  {
    std::lock_guard g(s->mu);
    std::vector<Waiting>& waiting = s->pairing[req.user_id];
    // Copied before this machine is added and under the same lock, so it is never offered itself,
    // and two machines arriving together cannot miss each other: the later one sees the earlier.
    candidates = waiting;
    own_id = s->next_id++;
    waiting.push_back(Waiting{own_id, req.hostname, req.pair_info_json,
                              std::make_shared<async_util::OneshotSender<std::string>>(
                                  std::move(atx))});
  }
  s->cv.notify_all();
  async_util::Clock* idle_clock = s->o.clock;
  if (idle_clock == nullptr) idle_clock = &async_util::real_clock();
  std::vector<prot::PairingMessage> first;
  if (s->o.pairing_script) {
    first = *s->o.pairing_script;
  } else if (candidates.empty()) {
    first.push_back(prot::InformWaiting{});
  } else {
    for (const Waiting& c : candidates) {
      first.push_back(prot::InformCandidate{c.hostname, c.pair_info_json});
    }
  }
  Status w;
  for (const prot::PairingMessage& m : first) {
    w = co_await connection::write_message(*stream, m);
    if (!w.ok()) break;
  }
  // A made-up error skips both the announcer and the read loop and goes straight to the clean-up
  // below.
  if (w.ok() && s->o.pairing_script && s->o.pairing_script_close) w = Error("closed by script");
  if (w.ok()) {
    const Executor strand = co_await async_util::current_executor();
    // Started only after the opening answers are written, so `InformAccepted` cannot land in the
    // middle of them. It shares the strand with the read loop below, since both use this stream.
    auto announce = [stream, rx = std::move(arx)]() mutable {
      return announce_accepted(stream, std::move(rx));
    };
    s->group.spawn(strand, std::move(announce));
  }
  while (w.ok()) {
    // The limit starts anew with every frame, so a machine stays as long as its frames come closer
    // together than `pairing_idle_limit`.
    Result<prot::PairingMessage> m = co_await async_util::with_timeout(
        *idle_clock, s->o.pairing_idle_limit,
        connection::read_message<prot::PairingMessage>(*stream));
    if (!m.ok()) {
      s->record("pairing ended " + peer.to_string() + ": " + m.error().text());
      break;
    }
    s->add_frame(peer, tls, *m);
    const auto* a = std::get_if<prot::AcceptCandidate>(&*m);
    if (a == nullptr) continue;
    // Only a candidate this machine was told about, and only while it still waits.
    std::shared_ptr<async_util::OneshotSender<std::string>> tell;
    {
      std::lock_guard g(s->mu);
      std::vector<Waiting>& waiting = s->pairing[req.user_id];
      for (const Waiting& c : candidates) {
        if (c.hostname != a->hostname) continue;
        auto it = std::find_if(waiting.begin(), waiting.end(),
                               [&](const Waiting& x) { return x.id == c.id; });
        // This candidate was accepted by someone else or has left. The search goes on, as another
        // candidate may have the same host name.
        if (it == waiting.end()) continue;
        tell = it->accepted;
        waiting.erase(it);
        break;
      }
      std::erase_if(waiting, [&](const Waiting& x) { return x.id == own_id; });
    }
    s->cv.notify_all();
    // Sent after the lock is released; the accepted machine's `announce_accepted` task wakes and
    // writes to its own stream.
    if (tell) (void)tell->send(req.hostname);
  }
  {
    std::lock_guard g(s->mu);
    // Finds nothing if the entry was already removed by an acceptance; matching by id leaves other
    // machines with the same host name alone.
    std::erase_if(s->pairing[req.user_id], [&](const Waiting& x) { return x.id == own_id; });
  }
  s->cv.notify_all();
  boost::system::error_code ec;
  // Closed explicitly because the announcer task may still hold the stream, so dropping this
  // reference alone need not close it.
  stream->tcp().close(ec);
}

// Takes one connection from accept to its handler. The peer is recorded before the TLS handshake,
// so connections that fail it still show up in `peers`.
awaitable<void> serve(std::shared_ptr<State> s, tcp::socket socket, bool tls) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  const prot::SocketAddr peer = hole_punch::to_socket_addr(remote);
  s->add_peer(peer);
  std::unique_ptr<TcpOrTls> stream;
  if (tls) {
    auto t = std::make_unique<connection::TlsStream>(std::move(socket), *s->tls_ctx);
    auto [hec] = co_await t->async_handshake(asio::ssl::stream_base::server, kToken);
    if (hec) {
      s->record("tls handshake failed " + peer.to_string() + ": " + hec.message());
      co_return;
    }
    stream = connection::tls_over_tcp(std::move(t), s->tls_ctx);
  } else {
    stream = connection::plain_tcp(std::move(socket));
  }
  Result<prot::ConnectionRequest> first =
      co_await connection::read_message<prot::ConnectionRequest>(*stream);
  if (!first.ok()) {
    s->record("unreadable first frame " + peer.to_string() + ": " + first.error().text());
    co_return;
  }
  // Recorded before the delay and the answer, so a test can wait for the frame and act while the
  // reply is still held back.
  s->add_frame(peer, tls, *first);
  if (s->o.reply_delay > std::chrono::nanoseconds::zero()) {
    co_await async_util::real_clock().sleep_for(s->o.reply_delay);
  }
  switch (s->o.reply) {
    case Reply::Normal:
      break;
    case Reply::Silent:
      // Returning here would destroy the stream and close the connection; draining keeps it open
      // until the peer ends it.
      co_await drain(*stream);
      co_return;
    case Reply::Close:
      co_return;
    case Reply::Garbage: {
      // The length comes first, lowest byte first: 4, followed by the four body bytes.
      const Bytes garbage = {4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
      (void)co_await stream->write(garbage);
      co_await drain(*stream);
      co_return;
    }
    case Reply::Oversized: {
      // Lowest byte first: 0xa1 + 0x86 * 256 + 0x01 * 65536 = 161 + 34304 + 65536.
      const Bytes length = {0xa1, 0x86, 0x01, 0x00};  // 100001
      (void)co_await stream->write(length);
      co_await drain(*stream);
      co_return;
    }
  }
  // Each handler takes over the stream. A frame that no branch matches falls through, and the
  // stream closes as this task ends.
  prot::ConnectionRequest& r = *first;
  if (auto* a = std::get_if<prot::AdvertiseBrokeredConnection>(&r)) {
    co_await advertise(s, std::move(stream), std::move(*a));
  } else if (auto* b = std::get_if<prot::RequestBrokeredConnection>(&r)) {
    co_await request_brokered(s, std::move(stream), peer, std::move(*b));
  } else if (auto* c = std::get_if<prot::CompleteBrokeredConnection>(&r)) {
    co_await complete_brokered(s, std::move(stream), peer, std::move(*c));
  } else if (auto* p = std::get_if<prot::RequestPairing>(&r)) {
    co_await pairing(s, std::move(stream), peer, tls, std::move(*p));
  } else if (std::holds_alternative<prot::PrimaryConnection>(r) && s->o.on_primary) {
    co_await s->o.on_primary(std::move(stream), peer);
  }
}

awaitable<void> accept_loop(std::shared_ptr<State> s, tcp::acceptor acceptor, bool tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kToken);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // A failing accept can fail again immediately, for example when descriptors run out; the
      // pause keeps the loop from spinning.
      co_await async_util::real_clock().sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto work = [s, socket = std::move(socket), tls]() mutable {
      return serve(s, std::move(socket), tls);
    };
    // Every connection gets its own strand, which `splice` and `pairing` rely on when they spawn a
    // second task for the same stream.
    s->group.spawn(async_util::make_strand(s->ex), std::move(work));
  }
}

// Binds without listening: the port is taken, but the system refuses connections to it for as long
// as the returned socket lives. Port 0 lets the system choose one, which the caller reads back
// from the socket.
Result<tcp::socket> reserve_port(const Executor& ex, const asio::ip::address& at, uint16_t port) {
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(at.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec) sock.bind(tcp::endpoint(at, port), ec);
  if (ec) return sys_error(ec);
  return sock;
}

// Each step runs only if the one before succeeded, so the first error is the one returned. Address
// reuse must be set before the bind to have an effect; it allows binding a port that still has old
// connections in time-wait.
Result<tcp::acceptor> listen_on(const Executor& ex, const asio::ip::address& at, uint16_t port) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  a.open(at.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(tcp::endpoint(at, port), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return sys_error(ec);
  return a;
}

}  // namespace

// Finishes everything that can fail before spawning the first task, so an error return leaves
// nothing running and the sockets opened so far close with the state.
Result<std::unique_ptr<RelayStandIn>> RelayStandIn::start(Executor ex, RelayOptions options) {
  auto s = std::make_shared<State>();
  s->ex = ex;
  s->o = std::move(options);
  boost::system::error_code ec;
  const asio::ip::address at = asio::ip::make_address(s->o.listen_address, ec);
  if (ec) return Error("listen address is not an IP address: " + s->o.listen_address);
  const bool with_tls = s->o.tls_cert_file && s->o.tls_key_file;

  if (s->o.unreachable_punch) {
    if (s->o.unreachable_address) {
      s->unreachable = s->o.unreachable_address;
    } else {
      Result<tcp::socket> r = reserve_port(ex, asio::ip::address_v4::loopback(), 0);
      if (!r.ok()) return std::move(r).error();
      s->unreachable = hole_punch::to_socket_addr(r->local_endpoint());
      // Keeping the socket keeps the port bound, so no other program can start listening at the
      // address named as unreachable.
      s->reserved.push_back(std::move(*r));
    }
  }

  if (with_tls) {
    s->tls_ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    s->tls_ctx->use_certificate_chain_file(*s->o.tls_cert_file, ec);
    if (!ec) s->tls_ctx->use_private_key_file(*s->o.tls_key_file, asio::ssl::context::pem, ec);
    if (ec) return Error("loading the TLS certificate: " + ec.message());
  }

  std::vector<std::pair<tcp::acceptor, bool>> listeners;
  for (bool tls : {false, true}) {
    if (tls && !with_tls) continue;
    const uint16_t want = tls ? s->o.tls_port : s->o.port;
    uint16_t got = 0;
    if (s->o.refuse) {
      Result<tcp::socket> r = reserve_port(ex, at, want);
      if (!r.ok()) return std::move(r).error();
      // Read back from the socket because the wanted port may be 0.
      got = r->local_endpoint().port();
      s->reserved.push_back(std::move(*r));
    } else {
      Result<tcp::acceptor> a = listen_on(ex, at, want);
      if (!a.ok()) return std::move(a).error();
      got = a->local_endpoint().port();
      listeners.emplace_back(std::move(*a), tls);
    }
    (tls ? s->tls_port : s->port) = got;
  }
  for (auto& [a, tls] : listeners) {
    auto loop = [s, a = std::move(a), tls = tls]() mutable {
      return accept_loop(s, std::move(a), tls);
    };
    s->group.spawn(async_util::make_strand(ex), std::move(loop));
  }
  // The constructor is private, so `make_unique` could not call it.
  return std::unique_ptr<RelayStandIn>(new RelayStandIn(std::move(s)));
}

// The tasks hold references to the state that owns their group, so letting go of `s_` alone would
// not end them; the group has to be closed.
RelayStandIn::~RelayStandIn() { s_->group.close(); }

uint16_t RelayStandIn::port() const { return s_->port; }
uint16_t RelayStandIn::tls_port() const { return s_->tls_port; }

std::vector<prot::SocketAddr> RelayStandIn::peers() const {
  std::lock_guard g(s_->mu);
  return s_->peers;
}

std::vector<Frame> RelayStandIn::frames() const {
  std::lock_guard g(s_->mu);
  return s_->frames;
}

std::vector<prot::ConnectionRequest> RelayStandIn::requests() const {
  std::vector<prot::ConnectionRequest> out;
  // `frames` locks `mu` and returns a copy, so `mu` must not be held here: it is not recursive.
  for (const Frame& f : frames()) {
    if (const auto* r = std::get_if<prot::ConnectionRequest>(&f.message)) out.push_back(*r);
  }
  return out;
}

bool RelayStandIn::wait_advertised(const Uuid& unique_id, std::chrono::milliseconds limit) const {
  std::unique_lock g(s_->mu);
  return s_->cv.wait_for(g, limit, [&] { return s_->advertisers.contains(unique_id); });
}

bool RelayStandIn::wait_pairing(const std::string& user_id, size_t n,
                                std::chrono::milliseconds limit) const {
  std::unique_lock g(s_->mu);
  return s_->cv.wait_for(g, limit, [&] {
    auto it = s_->pairing.find(user_id);
    // A user without an entry counts as 0. The count must match exactly, so this can also wait for
    // machines to leave.
    return (it == s_->pairing.end() ? 0 : it->second.size()) == n;
  });
}

uint64_t RelayStandIn::spliced_bytes() const { return s_->spliced.load(); }

bool RelayStandIn::wait_frames(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock g(s_->mu);
  return s_->cv.wait_for(g, limit, [&] { return s_->frames.size() >= n; });
}

}  // namespace dovranel::testbed
