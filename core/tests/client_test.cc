// A root's client over loopback: against a scripted source of truth (a test peer holding the
// server end of the encrypted link and its own blob exchange), and against this project's real
// server behind the local listener.
#include "net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "protocol/connection.h"
#include "protocol/crypt.h"
#include "storage/db.h"
#include "net/local_server.h"
#include "base/log.h"
#include "storage/persist.h"
#include "relay.h"
#include "engine/syncblob.h"
#include "forwarder.h"
#include "testutil.h"
#include "webapi.h"

namespace dovranel::client {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using connection::MessageConnection;
using prot::ProtocolMessage;
using testing::HasSubstr;
using Link = MessageConnection<ProtocolMessage>;

BlobBytes blob_of(const std::string& s) {
  return Blob::header_bytes(Header{}, Bytes(s.begin(), s.end()));
}
BlobBytes path_blob_of(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back('b');
  Id id = Id::hash(ByteView(b));
  return BlobBytes{SharedBytes(std::move(b)), id};
}

using testutil::count_lines;
using testutil::count_prefixed;
using testutil::has_line;
using testutil::wait_for_line;
using testutil::wait_for_prefix;
using testutil::wait_until;

// The source of truth's end of one connection, as a test script drives it.
struct Peer {
  Link link;
  syncblob::BlobSync blob_sync;
  // Our own descriptor of the socket, to cut the connection with.
  int fd = -1;
  // Every blob message the client sent, in order.
  std::vector<prot::BlobMessage> blob_messages;

  Peer(Link l, syncblob::BlobSync b, int f) : link(std::move(l)), blob_sync(std::move(b)), fd(f) {}
  Peer(Peer&& o) noexcept
      : link(std::move(o.link)), blob_sync(o.blob_sync), fd(std::exchange(o.fd, -1)),
        blob_messages(std::move(o.blob_messages)) {}
  ~Peer() { hang_up(); }
  // Cuts the connection: both ends see it end.
  void hang_up() {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
  }
};

class ClientTest : public testutil::AsyncTest {
 protected:
  ClientTest() {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    auto [tx, rx] = async_util::unbounded_channel<prot::ChangelistAndRange>();
    changelist_tx_.emplace(std::move(tx));
    changelist_rx_.emplace(std::move(rx));
    auto cfg = std::make_shared<Config>();
    cfg->data_dir = dir_.path() / "main";
    // The tests move the clock by whole time-outs; the links' heartbeats are not under test.
    cfg->heartbeat_first = cfg->heartbeat_second = std::chrono::hours(1000);
    config_ = cfg;
  }
  ~ClientTest() override {
    if (loop_) loop_->abort();
  }

  ClientSettings settings(RwMode mode = RwMode{true, true}) {
    ClientSettings s;
    s.host = "127.0.0.1";
    s.port = 9;  // The relay is never used: the source of truth has a route.
    auto routes = std::make_shared<connect::Routes>();
    (*routes)[sot_id_] = config::Route{"127.0.0.1", acceptor_.local_endpoint().port(), true};
    s.routes = routes;
    s.source_of_truth = prot::SourceOfTruth::machine(sot_id_);
    s.credentials.user_id = "u";
    s.credentials.authentication_token = "goodtoken1";
    s.mode = mode;
    s.ns = ns_;
    s.blob_store = store_;
    s.changelists = *changelist_tx_;
    s.config = config_;
    s.blob_overlord.emplace(*config_);
    s.event_overlord = overlord_;
    s.state = state();
    s.connect_settings.relay_host = "127.0.0.1";
    s.connect_settings.hole_punch.discovery_address = asio::ip::make_address_v4("127.0.0.1");
    s.clock = &clock_;
    return s;
  }

  persist::PersistHandle state() {
    if (!state_) {
      auto f = [this]() -> awaitable<persist::PersistHandle> {
        co_return co_await persist::start_persist(config_, dir_.path() / "root");
      };
      state_.emplace(run(std::move(f)));
    }
    return *state_;
  }

  // Makes the client and starts its loop.
  std::shared_ptr<Client> start(ClientSettings s, LogOffset offset = {}) {
    client_ = Client::create(std::move(s), offset, dedup_);
    auto body = [c = client_]() { return run_client_loop(c); };
    loop_.emplace(async_util::spawn(rt_.executor(), std::move(body)));
    return client_;
  }

  // Accepts the client's next connection as the source of truth: the first frame, the link in
  // the server role and a blob exchange over `peer_store_`.
  Peer accept() {
    auto f = [this]() -> awaitable<Result<Peer>> {
      auto [ec, socket] = co_await acceptor_.async_accept(
          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error(ec.message());
      const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
      auto stream = connection::plain_tcp(std::move(socket));
      Result<prot::ConnectionRequest> req =
          co_await connection::read_message<prot::ConnectionRequest>(*stream);
      if (!req.ok()) co_return std::move(req).error();
      if (!std::holds_alternative<prot::PrimaryConnection>(*req))
        co_return Error("not a primary connection");
      Result<Link> link = co_await connection::establish_connection<ProtocolMessage>(
          config_, std::move(stream), std::string("sot"), false,
          crypt::key_from(prot::SourceOfTruth::machine(sot_id_)), clock_);
      if (!link.ok()) co_return std::move(link).error();
      async_util::Executor ex = co_await async_util::current_executor();
      syncblob::BlobSync bs = syncblob::BlobSyncArgs{ns_, peer_store_, link->sender}.create(ex);
      co_return Peer(std::move(*link), bs, fd);
    };
    Result<Peer> p = run(std::move(f));
    EXPECT_TRUE(p.ok()) << p.error().text();
    return std::move(p).value();
  }

  // The next message from the client other than a blob message (those go to the peer's blob
  // exchange and are recorded); none once the link has ended.
  std::optional<ProtocolMessage> next(Peer& p) {
    auto f = [&p]() -> awaitable<std::optional<ProtocolMessage>> {
      for (;;) {
        std::optional<ProtocolMessage> m = co_await p.link.receiver.recv();
        if (!m) co_return m;
        auto* blob = std::get_if<std::shared_ptr<const prot::BlobMessage>>(&m->value);
        if (!blob) co_return m;
        p.blob_messages.push_back(**blob);
        Status s = co_await p.blob_sync.receive(*blob);
        (void)s;
      }
    };
    return run(std::move(f));
  }

  prot::ClientHello expect_hello(Peer& p) {
    std::optional<ProtocolMessage> m = next(p);
    if (!m) {
      ADD_FAILURE() << "link ended";
      return {};
    }
    auto* h = std::get_if<prot::ClientHello>(&m->value);
    if (!h) {
      ADD_FAILURE() << "got " << prot::display_string(*m);
      return {};
    }
    return *h;
  }

  Event expect_event(Peer& p) {
    std::optional<ProtocolMessage> m = next(p);
    if (!m) {
      ADD_FAILURE() << "link ended";
      return {};
    }
    auto* e = std::get_if<Event>(&m->value);
    if (!e) {
      ADD_FAILURE() << "got " << prot::display_string(*m);
      return {};
    }
    return *e;
  }

  void send(Peer& p, ProtocolMessage m) {
    auto f = [&p, m = std::move(m)]() -> awaitable<Status> {
      co_return co_await p.link.sender.send(m);
    };
    ASSERT_OK(run(std::move(f)));
  }
  static void hang_up(Peer& p) { p.hang_up(); }

  // Answers the client's blob messages on a task until the link ends.
  async_util::JoinHandle<void> serve_blobs(Peer& p) {
    auto body = [&p]() -> awaitable<void> {
      for (;;) {
        std::optional<ProtocolMessage> m = co_await p.link.receiver.recv();
        if (!m) co_return;
        if (auto* blob = std::get_if<std::shared_ptr<const prot::BlobMessage>>(&m->value)) {
          Status s = co_await p.blob_sync.receive(*blob);
          (void)s;
        }
      }
    };
    return async_util::spawn(rt_.executor(), std::move(body));
  }

  // Greets the client: the hello, then a changelist from `start` to `end`, then its ack.
  prot::ClientHello handshake(Peer& p, LogOffset start = {}, LogOffset end = {}) {
    prot::ClientHello h = expect_hello(p);
    prot::ChangelistAndRange c;
    c.start = start;
    c.end = end;
    send(p, ProtocolMessage(c));
    std::optional<ProtocolMessage> ack = next(p);
    EXPECT_TRUE(ack && std::holds_alternative<ProtocolMessage::AckChangelist>(ack->value));
    return h;
  }

  prot::ChangelistAndRange next_changelist() {
    auto f = [this]() -> awaitable<std::optional<prot::ChangelistAndRange>> {
      co_return co_await changelist_rx_->recv();
    };
    std::optional<prot::ChangelistAndRange> c = run(std::move(f));
    EXPECT_TRUE(c.has_value());
    return c.value_or(prot::ChangelistAndRange{});
  }

  void save(std::shared_ptr<db::BlobStore> store, const BlobBytes& b) {
    auto f = [this, store, b]() -> awaitable<void> { co_await store->save(ns_, b); };
    run(std::move(f));
  }

  Event foreign_event(const BlobBytes& path, const BlobBytes& content) {
    Event e;
    e.uuid = Uuid::new_v4();
    e.data.value = Write{path.id, Id(), content.id};
    e.source = Uuid::new_v4();
    return e;
  }

  // A local change of the path `name` to `text`, its blobs saved in the root's store.
  Write local_write(const std::string& name, const std::string& text) {
    BlobBytes path = path_blob_of(name);
    BlobBytes content = blob_of(text);
    save(store_, path);
    save(store_, content);
    return Write{path.id, Id(), content.id};
  }

  // Runs one delivery as the engine does, through the event overlord, as a task.
  async_util::JoinHandle<void> deliver(Write w, Uuid uuid = Uuid::new_v4()) {
    auto body = [this, w, uuid]() -> awaitable<void> {
      auto op = [w, uuid](syncfs::ClientRef c) -> awaitable<Status> {
        co_return co_await c->deliver_event(EventKind{w}, uuid);
      };
      co_await overlord_.retry("sending event", op);
    };
    return async_util::spawn(rt_.executor(), std::move(body));
  }

  // Delivers a new write (`name`) and expects its event, which it acknowledges, as the next one
  // on `p`: nothing sent before (an earlier event again) is still on its way.
  void expect_next_event_is_a_new_delivery(Peer& p, const std::string& name) {
    const Write w = local_write(name, name + " text");
    async_util::JoinHandle<void> d = deliver(w);
    Event e = expect_event(p);
    EXPECT_EQ(std::get<Write>(e.data.value), w);
    send(p, ProtocolMessage(ProtocolMessage::Ack{e.uuid}));
    EXPECT_TRUE(wait(d.join()).ok());
  }

  // Once every queued state update is saved, the journal of unacknowledged events is empty.
  void expect_journal_empty() {
    Status flushed = wait(state_->flush());
    EXPECT_TRUE(flushed.ok()) << flushed.error().text();
    EXPECT_TRUE(state_->snapshot().journal.empty());
  }

  testutil::TempDir dir_;
  asio::ip::tcp::acceptor acceptor_{rt_.executor()};
  Uuid sot_id_ = Uuid::new_v4();
  Uuid dedup_ = Uuid::new_v4();
  db::NamespaceRef ns_ = std::make_shared<const Namespace>(Namespace{"u", "docs"});
  std::shared_ptr<db::BlobStore> store_ = std::make_shared<db::InMemoryBlobStore>();
  std::shared_ptr<db::BlobStore> peer_store_ = std::make_shared<db::InMemoryBlobStore>();
  std::shared_ptr<const Config> config_;
  syncfs::ClientOverlord overlord_;
  std::optional<async_util::Sender<prot::ChangelistAndRange>> changelist_tx_;
  std::optional<async_util::Receiver<prot::ChangelistAndRange>> changelist_rx_;
  std::optional<persist::PersistHandle> state_;
  std::shared_ptr<Client> client_;
  std::optional<async_util::JoinHandle<void>> loop_;
};

// ---- Handshake ------------------------------------------------------------------------------

TEST(ClientText, ControlCharactersAreRemoved) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"a\nb\rc\td", "abcd"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"del\x7f", "del"},
      {"c1\xc2\x85next\xc2\x9f", "c1next"},
      {"kept \xc2\xa0 and \xc3\xa9", "kept \xc2\xa0 and \xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

TEST(ClientText, BackoffIsOneSecondUntilTheSixtiethFailure) {
  struct Case {
    uint64_t failures;
    async_util::Duration wait;
  };
  for (Case c : std::vector<Case>{{1, 1s}, {2, 1s}, {59, 1s}, {60, 2s}, {61, 2s}, {1000, 2s}})
    EXPECT_EQ(backoff_for(c.failures), c.wait) << c.failures;
}

TEST_F(ClientTest, RefusedTokenBacksOffAndShowsTheNoticeWithoutControlCharacters) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  start(settings());
  {
    Peer p = accept();
    expect_hello(p);
    prot::UserNotify n;
    n.title = "Authentication\x1b[2J failed";
    n.message = "bad\ntoken";
    send(p, ProtocolMessage(n));
    wait_for_line(capture, "Waiting 1 second(s) due to 1 previous failures");
  }
  EXPECT_TRUE(has_line(capture,
                       "Connection dropped: First message should be a changelist, but got "
                       "UserNotify(Authentication[2J failed: badtoken)"));
  // The client waits on the clock before it connects again.
  run([this]() -> awaitable<void> { co_await clock_.wait_sleepers(1); });
  clock_.advance(1s);
  Peer again = accept();
  handshake(again);
}

TEST_F(ClientTest, SourceThatClosesAtOnceCountsAsAFailure) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  start(settings());
  for (size_t i = 1; i <= 2; ++i) {
    {
      Peer p = accept();
      expect_hello(p);
      hang_up(p);
    }
    wait_for_line(capture, "Connection dropped: Server sent no messages", i);
    wait_for_line(capture, fmt::format("Waiting 1 second(s) due to {} previous failures", i));
    run([this]() -> awaitable<void> { co_await clock_.wait_sleepers(1); });
    clock_.advance(1s);
  }
  // A first changelist resets the count: the next loss reconnects at once.
  Peer p = accept();
  handshake(p);
  hang_up(p);
  Peer again = accept();
  handshake(again);
  EXPECT_EQ(count_prefixed(capture, "Waiting "), 2u);
  EXPECT_TRUE(has_line(capture, "client incoming: Connection closed"));
}

TEST_F(ClientTest, StartOtherThanTheRunningOffsetIsLoggedAndTheEndTaken) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  const LogOffset running{3, 0xabc};
  const LogOffset end{5, 0x1234};
  start(settings(), running);
  Peer p = accept();
  prot::ClientHello h = handshake(p, LogOffset{}, end);
  EXPECT_EQ(h.start_offset, running);
  EXPECT_EQ(h.greeting.mode, (RwMode{true, true}));
  EXPECT_EQ(*h.greeting.namespace_, *ns_);
  EXPECT_EQ(h.greeting.auth_token, "goodtoken1");
  prot::ChangelistAndRange handed = next_changelist();
  EXPECT_EQ(handed.start, LogOffset{});
  EXPECT_EQ(handed.end, end);
  EXPECT_TRUE(has_line(capture, "expected 3-00000abc as start, got 0-00000000"));
  EXPECT_EQ(wait(client_->offset()), end);
}

TEST_F(ClientTest, OwnEventIsHandedOnWithoutFetching) {
  start(settings());
  Peer p = accept();
  const LogOffset end{2, 7};
  handshake(p, LogOffset{}, end);
  next_changelist();
  BlobBytes path = path_blob_of("a.txt");
  BlobBytes content = blob_of("A1");
  Event e = foreign_event(path, content);
  e.source = dedup_;
  send(p, ProtocolMessage(e));
  prot::ChangelistAndRange one = next_changelist();
  LogOffset after = end;
  after.inc(e);
  EXPECT_EQ(one.start, end);
  EXPECT_EQ(one.end, after);
  ASSERT_EQ(one.changelist.entries.size(), 1u);
  EXPECT_EQ(one.changelist.entries.at(path.id), (ChangelistEntry{Id(), content.id}));
  // Nothing was fetched: the peer has neither blob, so a fetch would have failed the event.
}

TEST_F(ClientTest, ForeignEventIsFetchedThenHandedOn) {
  start(settings());
  Peer p = accept();
  handshake(p);
  next_changelist();
  BlobBytes path = path_blob_of("b.txt");
  BlobBytes content = blob_of("B1");
  save(peer_store_, path);
  save(peer_store_, content);
  Event e = foreign_event(path, content);
  send(p, ProtocolMessage(e));
  async_util::JoinHandle<void> blobs = serve_blobs(p);
  prot::ChangelistAndRange one = next_changelist();
  LogOffset after;
  after.inc(e);
  EXPECT_EQ(one.start, LogOffset{});
  EXPECT_EQ(one.end, after);
  EXPECT_EQ(one.changelist.entries.at(path.id), (ChangelistEntry{Id(), content.id}));
  EXPECT_TRUE(wait(store_->contains(ns_, path.id)));
  EXPECT_TRUE(wait(store_->contains(ns_, content.id)));
  hang_up(p);
  (void)wait(blobs.join());
}

// Blobs found in the client's store are not asked for; the others are fetched before the event
// is handed on. The peer holds only the blobs the client lacks, so asking it for another would
// fail the event.
TEST_F(ClientTest, ForeignEventFetchesOnlyTheBlobsTheStoreLacks) {
  struct Case {
    const char* name;
    bool path_here;
    bool content_here;
  };
  const Case cases[] = {
      {"p1.txt", true, false},
      {"p2.txt", false, true},
      {"p3.txt", true, true},
  };
  start(settings());
  Peer p = accept();
  handshake(p);
  next_changelist();
  async_util::JoinHandle<void> blobs = serve_blobs(p);
  LogOffset offset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlobBytes path = path_blob_of(c.name);
    BlobBytes content = blob_of(std::string("content of ") + c.name);
    save(c.path_here ? store_ : peer_store_, path);
    save(c.content_here ? store_ : peer_store_, content);
    Event e = foreign_event(path, content);
    send(p, ProtocolMessage(e));
    prot::ChangelistAndRange one = next_changelist();
    EXPECT_EQ(one.start, offset);
    offset.inc(e);
    EXPECT_EQ(one.end, offset);
    EXPECT_EQ(one.changelist.entries.at(path.id), (ChangelistEntry{Id(), content.id}));
    EXPECT_TRUE(wait(store_->contains(ns_, path.id)));
    EXPECT_TRUE(wait(store_->contains(ns_, content.id)));
  }
  hang_up(p);
  (void)wait(blobs.join());
}

TEST_F(ClientTest, FailedFetchDropsTheConnectionAndTheNextHelloKeepsTheOffset) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  start(settings());
  const LogOffset end{4, 9};
  {
    Peer p = accept();
    handshake(p, LogOffset{}, end);
    next_changelist();
    // The peer does not have the blobs the event names.
    Event e = foreign_event(path_blob_of("c.txt"), blob_of("C1"));
    send(p, ProtocolMessage(e));
    // The peer's exchange answers the requests; then the client hangs up.
    while (next(p)) {
    }
  }
  wait_for_prefix(capture, "Client handling event: peer does not have blob ");
  Peer again = accept();
  prot::ClientHello h = expect_hello(again);
  EXPECT_EQ(h.start_offset, end);
  EXPECT_EQ(count_prefixed(capture, "Waiting "), 0u);
}

// ---- Back-off -------------------------------------------------------------------------------

TEST_F(ClientTest, FailedConnectsWaitOneSecondThenTwoFromTheSixtieth) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  ClientSettings s = settings();
  // A bound port that does not listen refuses connects, and nobody else can take it meanwhile.
  asio::ip::tcp::socket refusing(rt_.executor());
  refusing.open(asio::ip::tcp::v4());
  refusing.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto routes = std::make_shared<connect::Routes>(*s.routes);
  routes->at(sot_id_).port = refusing.local_endpoint().port();
  s.routes = routes;
  start(std::move(s));
  for (uint64_t i = 1; i <= 62; ++i) {
    const async_util::Duration want = i < 60 ? 1s : 2s;
    wait_for_line(capture, fmt::format("Waiting {} second(s) due to {} previous failures",
                                       want / 1s, i));
    run([this]() -> awaitable<void> { co_await clock_.wait_sleepers(1); });
    ASSERT_EQ(*clock_.next_deadline() - clock_.now(), want) << i;
    clock_.advance(want);
  }
  EXPECT_GE(count_prefixed(capture, "Could not connect to 127.0.0.1:9: connecting to server: "),
            62u);
}

// ---- Delivery -------------------------------------------------------------------------------

TEST_F(ClientTest, AcknowledgedDeliveryBringsTheJournalBackWithoutWarning) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  start(settings());
  Peer p = accept();
  handshake(p);
  const Write w = local_write("d.txt", "D1");
  async_util::JoinHandle<void> d = deliver(w);
  Event e = expect_event(p);
  EXPECT_EQ(e.source, dedup_);
  EXPECT_EQ(e.data, (EventKind{w}));
  // Both blobs were announced before the event.
  ASSERT_GE(p.blob_messages.size(), 2u);
  auto announced = [&](const Id& id) {
    for (const auto& m : p.blob_messages)
      if (auto* pb = std::get_if<prot::ProvideBlob>(&m); pb && pb->id == id) return true;
    return false;
  };
  EXPECT_TRUE(announced(w.path));
  EXPECT_TRUE(announced(w.after));
  EXPECT_EQ(state_->snapshot().journal.size() + client_->pending_deliveries(), 2u);
  send(p, ProtocolMessage(ProtocolMessage::Ack{e.uuid}));
  EXPECT_TRUE(wait(d.join()).ok());
  expect_journal_empty();
  EXPECT_EQ(client_->pending_deliveries(), 0u);
  EXPECT_EQ(client_->waiters(), 0u);
  EXPECT_EQ(count_prefixed(capture, "Event "), 0u);
}

TEST_F(ClientTest, DeliveryWithoutAckWarnsExactlyOnce) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  start(settings());
  Peer p = accept();
  handshake(p);
  const Write w = local_write("e.txt", "E1");
  async_util::JoinHandle<void> d = deliver(w);
  Event e = expect_event(p);
  const std::string warning =
      fmt::format("Event {} has been waiting 15 seconds for ack", e.uuid.to_string());
  run([this]() -> awaitable<void> { co_await clock_.wait_sleepers(1); });
  clock_.advance(14s);
  EXPECT_EQ(count_lines(capture, warning), 0u);
  clock_.advance(1s);
  wait_for_line(capture, warning);
  clock_.advance(30s);
  send(p, ProtocolMessage(ProtocolMessage::Ack{e.uuid}));
  EXPECT_TRUE(wait(d.join()).ok());
  EXPECT_EQ(count_lines(capture, warning), 1u);
  expect_journal_empty();
}

// Each delivery warns once, 15 s after it began, whatever the others do: one begun 10 s after
// another warns 10 s after it.
TEST_F(ClientTest, EachDeliveryWarnsFifteenSecondsAfterItBegan) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  start(settings());
  Peer p = accept();
  handshake(p);
  async_util::JoinHandle<void> d1 = deliver(local_write("g.txt", "G1"));
  const Event e1 = expect_event(p);
  run([this]() -> awaitable<void> { co_await clock_.wait_sleepers(1); });
  clock_.advance(10s);
  async_util::JoinHandle<void> d2 = deliver(local_write("h.txt", "H1"));
  const Event e2 = expect_event(p);
  const std::string first =
      fmt::format("Event {} has been waiting 15 seconds for ack", e1.uuid.to_string());
  const std::string second =
      fmt::format("Event {} has been waiting 15 seconds for ack", e2.uuid.to_string());
  clock_.advance(5s);
  wait_for_line(capture, first);
  EXPECT_EQ(count_lines(capture, second), 0u);
  clock_.advance(10s);
  wait_for_line(capture, second);
  send(p, ProtocolMessage(ProtocolMessage::Ack{e1.uuid}));
  send(p, ProtocolMessage(ProtocolMessage::Ack{e2.uuid}));
  EXPECT_TRUE(wait(d1.join()).ok());
  EXPECT_TRUE(wait(d2.join()).ok());
  EXPECT_EQ(count_lines(capture, first), 1u);
  EXPECT_EQ(count_lines(capture, second), 1u);
  expect_journal_empty();
}

TEST_F(ClientTest, DeliveryCutOffByADroppedConnectionIsResentUnderItsUuid) {
  start(settings());
  const Write w = local_write("f.txt", "F1");
  Uuid first_uuid;
  {
    Peer p = accept();
    handshake(p);
    async_util::JoinHandle<void> d = deliver(w);
    first_uuid = expect_event(p).uuid;
    std::move(d).detach();
    hang_up(p);
  }
  Peer again = accept();
  handshake(again);
  Event resent = expect_event(again);
  EXPECT_EQ(resent.uuid, first_uuid);
  send(again, ProtocolMessage(ProtocolMessage::Ack{resent.uuid}));
  ASSERT_TRUE(wait_until([&] { return client_->pending_deliveries() == 0 && client_->waiters() == 0; },
                         "the acknowledged delivery to end"));
  // Counted up once, so the one acknowledgement brings the count back to nothing.
  expect_journal_empty();
}

// An event goes out only once its count in the root's journal is on disk: a machine killed after
// the source of truth took the event tells by that record, when it starts again, that the state
// the event brings back is its own. Events queued together share one save: while the state
// cannot be saved none of them goes out; once it can, they all go out on the next connection.
TEST_F(ClientTest, EventsGoOutOnlyOnceTheirCountsInTheJournalAreOnDisk) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  start(settings());
  Peer p = accept();
  handshake(p);
  // Saving fails while a file stands where the state file's directory was.
  const stdfs::path file = state_->state_path();
  const stdfs::path dir = file.parent_path();
  const stdfs::path away = dir.string() + ".away";
  stdfs::rename(dir, away);
  std::ofstream(dir) << "not a directory";
  constexpr size_t kEvents = 3;
  std::vector<Write> writes;
  std::vector<async_util::JoinHandle<void>> deliveries;
  for (size_t i = 0; i < kEvents; ++i) {
    writes.push_back(local_write("d" + std::to_string(i), "D" + std::to_string(i)));
    deliveries.push_back(deliver(writes.back()));
  }
  const std::string failed = "Error with sending event: saving the journal";
  ASSERT_TRUE(wait_until([&] { return count_prefixed(capture, failed) == kEvents; },
                         "every delivery to fail"));
  stdfs::remove(dir);
  stdfs::rename(away, dir);
  hang_up(p);
  for (std::optional<ProtocolMessage> m = next(p); m; m = next(p))
    EXPECT_FALSE(std::holds_alternative<Event>(m->value)) << "went out before it was journaled";

  Peer again = accept();
  handshake(again);
  for (size_t i = 0; i < kEvents; ++i) {
    Event e = expect_event(again);
    EXPECT_THAT(writes, testing::Contains(std::get<Write>(e.data.value)));
    // What went out was on disk before it did.
    Result<std::optional<persist::PersistState>> on_disk = persist::load_state_blocking(file);
    ASSERT_TRUE(on_disk.ok() && on_disk->has_value());
    const Write& w = std::get<Write>(e.data.value);
    EXPECT_EQ((*on_disk)->journal.count(persist::journal_key(w.path, w.after)), 1u);
    send(again, ProtocolMessage(ProtocolMessage::Ack{e.uuid}));
  }
  for (auto& d : deliveries) EXPECT_TRUE(wait(d.join()).ok());
  EXPECT_EQ(count_prefixed(capture, failed), kEvents);
  expect_journal_empty();
}

TEST_F(ClientTest, EventsQueuedWhileDisconnectedGoOutAfterTheirBlobs) {
  start(settings());
  std::vector<async_util::JoinHandle<void>> deliveries;
  for (int i = 0; i < 2; ++i)
    deliveries.push_back(deliver(local_write("q" + std::to_string(i), "Q" + std::to_string(i))));
  Peer p = accept();
  handshake(p);
  for (int i = 0; i < 2; ++i) {
    Event e = expect_event(p);
    const Write& w = std::get<Write>(e.data.value);
    // Both blobs of this event were announced before it.
    size_t seen = 0;
    for (const auto& m : p.blob_messages)
      if (auto* pb = std::get_if<prot::ProvideBlob>(&m))
        seen += pb->id == w.path || pb->id == w.after ? 1 : 0;
    EXPECT_GE(seen, 2u);
    send(p, ProtocolMessage(ProtocolMessage::Ack{e.uuid}));
  }
  for (auto& d : deliveries) EXPECT_TRUE(wait(d.join()).ok());
  expect_journal_empty();
}

TEST_F(ClientTest, DeliveryQueuedWhileDisconnectedIsSentOnceOnTheNextConnection) {
  start(settings());
  {
    Peer p = accept();
    handshake(p);
    hang_up(p);
  }
  // Queued for the lost connection; the next connection's start makes the delivery start again.
  const Write w = local_write("s.txt", "S1");
  async_util::JoinHandle<void> d = deliver(w);
  ASSERT_TRUE(wait_until([&] { return client_->waiters() == 1; }, "the delivery to be queued"));
  Peer again = accept();
  handshake(again);
  Event e = expect_event(again);
  EXPECT_EQ(std::get<Write>(e.data.value), w);
  send(again, ProtocolMessage(ProtocolMessage::Ack{e.uuid}));
  EXPECT_TRUE(wait(d.join()).ok());
  // The next event on the wire is the next delivery's, not the first one again.
  expect_next_event_is_a_new_delivery(again, "t.txt");
  expect_journal_empty();
}

// A call that took the client as an earlier connection published it, and registers only after
// the next connection published it again (the overlord restarts such a call on the newer one),
// queues nothing: the delivery goes out once on that connection, by the restarted call.
TEST_F(ClientTest, LateCallThroughAnEarlierPublicationDoesNotSendTheEventASecondTime) {
  start(settings());
  syncfs::ClientRef earlier;
  {
    Peer p = accept();
    handshake(p);
    ASSERT_TRUE(wait_until([&] { return overlord_.current().has_value(); }, "a publication"));
    earlier = *overlord_.current();
    hang_up(p);
  }
  Peer again = accept();
  handshake(again);
  ASSERT_TRUE(wait_until([&] { return *overlord_.current() != earlier; }, "the next publication"));
  const Write w = local_write("l.txt", "L1");
  const Uuid uuid = Uuid::new_v4();
  auto late_call = [earlier, w, uuid]() -> awaitable<void> {
    EventKind kind{w};
    Status s = co_await earlier->deliver_event(std::move(kind), uuid);
    EXPECT_TRUE(s.ok()) << s.error().text();
  };
  async_util::JoinHandle<void> late = async_util::spawn(rt_.executor(), std::move(late_call));
  ASSERT_TRUE(wait_until([&] { return client_->waiters() == 1; }, "the late call to register"));
  async_util::JoinHandle<void> d = deliver(w, uuid);
  ASSERT_TRUE(wait_until([&] { return client_->waiters() == 2; }, "the current call to register"));
  Event e = expect_event(again);
  EXPECT_EQ(e.uuid, uuid);
  send(again, ProtocolMessage(ProtocolMessage::Ack{e.uuid}));
  EXPECT_TRUE(wait(d.join()).ok());
  EXPECT_TRUE(wait(late.join()).ok());
  // The next event on the wire is the next delivery's, not the first one again.
  expect_next_event_is_a_new_delivery(again, "m.txt");
  expect_journal_empty();
}

// The source of truth takes what a connection sends only after that connection's opening
// changelist: a delivery tells where its event may have been taken by the first connection that
// sent it, also once acknowledged; one not sent yet comes after everything handed on so far.
TEST_F(ClientTest, DeliveryTellsWhereItsEventMayHaveBeenTaken) {
  start(settings());
  const Uuid first = Uuid::new_v4(), second = Uuid::new_v4();
  async_util::JoinHandle<void> d1 = deliver(local_write("f.txt", "F1"), first);
  {
    Peer p = accept();
    handshake(p, LogOffset{}, LogOffset{5, 55});
    EXPECT_EQ(expect_event(p).uuid, first);
    EXPECT_EQ(client_->taken_from(first), 5u);
    hang_up(p);
  }
  // The client connects again only once the first connection has ended: what is delivered
  // from now until the next opening changelist goes out on no connection before it.
  Peer again = accept();
  async_util::JoinHandle<void> d2 = deliver(local_write("g.txt", "G1"), second);
  ASSERT_TRUE(wait_until([&] { return client_->waiters() == 2; }, "both deliveries queued"));
  EXPECT_EQ(client_->taken_from(second), std::nullopt);
  handshake(again, LogOffset{5, 55}, LogOffset{9, 99});
  for (int i = 0; i < 2; ++i) {
    Event e = expect_event(again);
    send(again, ProtocolMessage(ProtocolMessage::Ack{e.uuid}));
  }
  EXPECT_TRUE(wait(d1.join()).ok());
  EXPECT_TRUE(wait(d2.join()).ok());
  EXPECT_EQ(client_->taken_from(first), 5u);
  EXPECT_EQ(client_->taken_from(second), 9u);
  EXPECT_EQ(client_->taken_from(Uuid::new_v4()), 0u);  // not known: anywhere
}

// An event that went out on a connection lost before its Ack may be among the events that the
// next opening changelist merges, or not. When that changelist names its path, the event is held
// back until the engine has decided the path's entry: withdrawn once the path took the
// changelist's state (sent again, it would come after that state and overwrite it everywhere),
// sent again under its uuid otherwise. Meanwhile other deliveries go out.
TEST_F(ClientTest, EventCutOffIsHeldBackUntilTheEntryOfItsPathInTheNextOpeningChangelistIsDecided) {
  start(settings());
  LogOffset at;
  int n = 0;
  for (bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced" : "left");
    const std::string row = std::to_string(n++);
    const Write w = local_write("cut" + row, "C" + row);
    const Uuid uuid = Uuid::new_v4();
    async_util::JoinHandle<void> d = deliver(w, uuid);
    {
      Peer p = accept();
      handshake(p, at, at);
      next_changelist();
      EXPECT_EQ(expect_event(p).uuid, uuid);
      hang_up(p);
    }
    Peer again = accept();
    expect_hello(again);
    prot::ChangelistAndRange opening;
    opening.start = at;
    opening.end = LogOffset{at.index + 3, static_cast<uint32_t>(at.index + 17)};
    opening.changelist.entries[w.path] = ChangelistEntry{Id(), blob_of("another machine's").id};
    send(again, ProtocolMessage(opening));
    std::optional<ProtocolMessage> ack = next(again);
    ASSERT_TRUE(ack && std::holds_alternative<ProtocolMessage::AckChangelist>(ack->value));
    next_changelist();
    at = opening.end;

    const Write other = local_write("other" + row, "O" + row);
    async_util::JoinHandle<void> o = deliver(other);
    Event first = expect_event(again);
    EXPECT_EQ(std::get<Write>(first.data.value), other);
    send(again, ProtocolMessage(ProtocolMessage::Ack{first.uuid}));
    EXPECT_TRUE(wait(o.join()).ok());

    client_->entry_decided(w.path, opening.end.index, replaced);
    if (replaced) {
      EXPECT_TRUE(wait(d.join()).ok());
      // What goes out next is the next delivery, never the withdrawn one.
      expect_next_event_is_a_new_delivery(again, "next" + row);
    } else {
      Event resent = expect_event(again);
      EXPECT_EQ(resent.uuid, uuid);
      send(again, ProtocolMessage(ProtocolMessage::Ack{resent.uuid}));
      EXPECT_TRUE(wait(d.join()).ok());
    }
    EXPECT_EQ(client_->pending_deliveries(), 0u);
    expect_journal_empty();
  }
}

// A state sent from here stays in the root's ledger as this machine's own, so that a restart
// still knows it as its own: the client reports its acknowledgement, and its event's place in
// the journal once the event comes back, or with the next opening changelist, which covers
// everything acknowledged before it. A root that does not pull reports none of these.
TEST_F(ClientTest, AcknowledgedStateIsKeptAsOwnUntilItsPlaceInTheJournalIsKnown) {
  const std::shared_ptr<ledger::Ledger> book = state().ledger();
  ASSERT_TRUE(book);
  auto kept = [&book](const Write& w) {
    std::optional<ledger::LedgerRecord> r = book->get(w.path);
    EXPECT_TRUE(r && r->sent == w.after);
    return r ? std::make_pair(r->sent_acked, r->sent_place)
             : std::make_pair(false, ledger::kPlaceNotKnown);
  };
  using Kept = std::pair<bool, uint64_t>;
  for (bool pull : {false, true}) {
    SCOPED_TRACE(pull ? "pushes and pulls" : "only pushes");
    start(settings(RwMode{true, pull}));
    Peer p = accept();
    const LogOffset opened{2, 5};
    handshake(p, LogOffset{}, opened);
    next_changelist();
    const std::string row = pull ? "1" : "2";
    std::vector<Event> acked;
    for (const char* name : {"back", "not back"}) {
      // What the engine records as it hands the state on.
      const Write w = local_write(name + row, std::string("X") + name);
      book->see(w.path, name + row, w.after, std::nullopt);
      book->sent(w.path, w.after);
      async_util::JoinHandle<void> d = deliver(w);
      acked.push_back(expect_event(p));
      send(p, ProtocolMessage(ProtocolMessage::Ack{acked.back().uuid}));
      EXPECT_TRUE(wait(d.join()).ok());
    }
    const Write& back = std::get<Write>(acked[0].data.value);
    const Write& not_back = std::get<Write>(acked[1].data.value);
    ASSERT_OK(wait(state_->flush()));
    EXPECT_TRUE(state_->snapshot().journal.empty());
    EXPECT_TRUE(state_->snapshot().own_acked.empty());
    if (!pull) {
      EXPECT_EQ(kept(back), Kept(false, ledger::kPlaceNotKnown));
      EXPECT_EQ(kept(not_back), Kept(false, ledger::kPlaceNotKnown));
      // The client ends before its link does: a client that saw its link end first may connect
      // again at once, and the next row would accept that connection of a client that is gone.
      loop_->abort();
      (void)wait(loop_->join());
      loop_.reset();
      hang_up(p);
      continue;
    }
    EXPECT_EQ(kept(back), Kept(true, ledger::kPlaceNotKnown));
    EXPECT_EQ(kept(not_back), Kept(true, ledger::kPlaceNotKnown));
    send(p, ProtocolMessage(acked[0]));
    const prot::ChangelistAndRange returned = next_changelist();
    ASSERT_EQ(returned.start, opened);
    hang_up(p);
    Peer again = accept();
    const LogOffset reopened{9, 99};
    handshake(again, returned.end, reopened);
    next_changelist();
    EXPECT_EQ(kept(back), Kept(true, returned.end.index));
    EXPECT_EQ(kept(not_back), Kept(true, reopened.index));
  }
}

// ---- Against the real server ----------------------------------------------------------------

class RealServerTest : public ClientTest {
 protected:
  RealServerTest() { api_.add_token("goodtoken1", "u"); }

  std::unique_ptr<local_server::RunningLocalServer> start_serving(
      uint16_t relay_port, async_util::Clock* clock = nullptr) {
    local_server::LocalServerArgs a;
    a.config = config_;
    a.relay_host = "127.0.0.1";
    a.relay_port = relay_port;
    a.credentials.user_id = "u";
    a.credentials.authentication_token = "goodtoken1";
    a.main_dir = dir_.path() / "serving";
    a.unique_id = sot_id_;
    a.connect_settings.relay_host = "127.0.0.1";
    a.connect_settings.hole_punch.discovery_address = asio::ip::make_address_v4("127.0.0.1");
    a.api_base = api_.base_url();
    a.clock = clock ? clock : &clock_;
    auto f = [a]() { return local_server::start_local_server(a); };
    return run(std::move(f));
  }

  // One event delivered and received back through the relay stand-in, with the punch made
  // possible or not. Real time: the punch's time-outs run on the clock.
  void sync_through_relay(bool punch) {
    testbed::RelayOptions o;
    o.unreachable_punch = !punch;
    Result<std::unique_ptr<testbed::RelayStandIn>> relay =
        testbed::RelayStandIn::start(rt_.executor(), o);
    ASSERT_OK(relay);
    ClientSettings s = settings();
    acceptor_.close();
    s.routes = std::make_shared<const connect::Routes>();
    s.port = (*relay)->port();
    s.clock = &async_util::real_clock();
    auto serving = start_serving((*relay)->port(), &async_util::real_clock());
    ASSERT_TRUE((*relay)->wait_frames(1));
    start(s);
    prot::ChangelistAndRange first = next_changelist();
    EXPECT_EQ(first.end, LogOffset{});
    const Write w = local_write("r.txt", "R1");
    async_util::JoinHandle<void> d = deliver(w);
    EXPECT_TRUE(wait(d.join()).ok());
    prot::ChangelistAndRange own = next_changelist();
    EXPECT_EQ(own.end.index, 1u);
    EXPECT_EQ(own.changelist.entries.at(w.path), (ChangelistEntry{Id(), w.after}));
    expect_journal_empty();

    // The relay leg of the match left from the port the punch used.
    bool completed = false;
    for (const testbed::Frame& f : (*relay)->frames()) {
      auto* req = std::get_if<prot::ConnectionRequest>(&f.message);
      if (!req) continue;
      auto* c = std::get_if<prot::CompleteBrokeredConnection>(req);
      if (!c) continue;
      completed = true;
      ASSERT_TRUE(c->hole_punch_request.peer_public_addr.has_value());
      EXPECT_EQ(f.peer.port(), c->hole_punch_request.peer_public_addr->port());
    }
    EXPECT_TRUE(completed);
    loop_->abort();
    (void)wait(loop_->join());
    loop_.reset();
  }

  // The opening changelist that a new root of the folder (a client of its own from offset 0,
  // otherwise as `s`) receives.
  std::optional<prot::ChangelistAndRange> first_changelist_of_a_new_root(const ClientSettings& s) {
    auto [tx, rx] = async_util::unbounded_channel<prot::ChangelistAndRange>();
    ClientSettings other = s;
    other.changelists = tx;
    other.blob_store = std::make_shared<db::InMemoryBlobStore>();
    other.blob_overlord.emplace(*config_);
    other.event_overlord = syncfs::ClientOverlord();
    std::shared_ptr<Client> b = Client::create(other, LogOffset{}, Uuid::new_v4());
    auto body = [b]() { return run_client_loop(b); };
    async_util::JoinHandle<void> b_loop = async_util::spawn(rt_.executor(), std::move(body));
    auto recv = [&rx]() -> awaitable<std::optional<prot::ChangelistAndRange>> {
      co_return co_await rx.recv();
    };
    std::optional<prot::ChangelistAndRange> first = run(recv);
    b_loop.abort();
    (void)wait(b_loop.join());
    return first;
  }

  testbed::WebApiStandIn api_;
};

TEST_F(RealServerTest, JournalStaysInStepByTheRouteToTheListenerAcrossReconnects) {
  ClientSettings s = settings();
  acceptor_.close();
  auto serving = start_serving(9);
  ASSERT_EQ(serving->routes.size(), 1u);
  const config::Route& route = serving->routes.at(sot_id_);
  EXPECT_EQ(route.host, "127.0.0.1");
  EXPECT_TRUE(route.disable_tls);
  s.routes = std::make_shared<const connect::Routes>(serving->routes);
  start(s);
  prot::ChangelistAndRange first = next_changelist();
  EXPECT_EQ(first.start, LogOffset{});
  EXPECT_EQ(first.end, LogOffset{});

  const Write w = local_write("g.txt", "G1");
  async_util::JoinHandle<void> d = deliver(w);
  EXPECT_TRUE(wait(d.join()).ok());
  // Our own event comes back from the journal as a one-entry changelist.
  prot::ChangelistAndRange own = next_changelist();
  EXPECT_EQ(own.start, LogOffset{});
  EXPECT_EQ(own.end.index, 1u);
  EXPECT_EQ(own.changelist.entries.at(w.path), (ChangelistEntry{Id(), w.after}));
  expect_journal_empty();

  // A new connection greets with the running offset; the server's changelist starts there.
  loop_->abort();
  (void)wait(loop_->join());
  {
    log::CaptureForTest capture(log::LevelFilter::Info);
    auto body = [c = client_]() { return run_client_loop(c); };
    loop_.emplace(async_util::spawn(rt_.executor(), std::move(body)));
    prot::ChangelistAndRange later = next_changelist();
    EXPECT_EQ(later.start, own.end);
    EXPECT_EQ(later.end, own.end);
    EXPECT_EQ(count_prefixed(capture, "expected "), 0u);
  }

  // A second root of the folder receives the event from its first changelist.
  std::optional<prot::ChangelistAndRange> b_first = first_changelist_of_a_new_root(s);
  ASSERT_TRUE(b_first.has_value());
  EXPECT_EQ(b_first->end, own.end);
  EXPECT_EQ(b_first->changelist.entries.at(w.path), (ChangelistEntry{Id(), w.after}));
}

TEST_F(RealServerTest, JournalStaysInStepOverThePunchedLeg) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  sync_through_relay(true);
  const std::string sot = sot_id_.to_string();
  EXPECT_EQ(count_prefixed(capture, "Established peer-to-peer connection to " + sot + " at "), 1u);
  EXPECT_GE(count_prefixed(capture, "Received peer-to-peer connection from 127.0.0.1:"), 1u);
}

TEST_F(RealServerTest, JournalStaysInStepOverTheRelayedLegWhenPunchingIsImpossible) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  sync_through_relay(false);
  const std::string sot = sot_id_.to_string();
  EXPECT_EQ(count_lines(capture, "Established brokered connection to " + sot), 1u);
  EXPECT_EQ(count_prefixed(capture, "Received peer-to-peer connection from "), 0u);
}

// The connection to the real server dropped (the link cut under the client) with one delivery
// perhaps in flight and another made while cut: the client reconnects from its running offset,
// the changelists it receives follow on from each other, and the journal holds each event once.
TEST_F(RealServerTest, ADroppedConnectionResumesFromTheRunningOffsetWithNothingLostOrDoubled) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  ClientSettings s = settings();
  acceptor_.close();
  s.clock = &async_util::real_clock();
  auto serving = start_serving(9, &async_util::real_clock());
  ASSERT_EQ(serving->routes.size(), 1u);
  testbed::Forwarder link(serving->routes.at(sot_id_).port);
  connect::Routes routes = serving->routes;
  routes[sot_id_].port = link.port();
  s.routes = std::make_shared<const connect::Routes>(routes);
  start(s);
  prot::ChangelistAndRange first = next_changelist();
  EXPECT_EQ(first.end, LogOffset{});
  std::map<Id, Id> seen;
  LogOffset offset = first.end;
  // Receives changelists until the offset reaches `index`; each starts where the last ended (a
  // reconnect's opening changelist may cover no event).
  auto receive_until = [&](uint64_t index) {
    while (offset.index < index) {
      prot::ChangelistAndRange c = next_changelist();
      if (c.start != offset || c.end.index < offset.index) {
        ADD_FAILURE() << fmt::format("changelist {} .. {} after {}", c.start, c.end, offset);
        return;
      }
      for (const auto& [path, entry] : c.changelist.entries) {
        // An opening changelist names every path; those unchanged since the offset are no news.
        if (entry.before == entry.after) continue;
        EXPECT_EQ(seen.count(path), 0u)
            << fmt::format("{} -> {} in the changelist {} .. {}", path, entry.after, c.start, c.end);
        seen[path] = entry.after;
      }
      offset = c.end;
    }
  };

  const Write w1 = local_write("d1.txt", "D1");
  async_util::JoinHandle<void> d1 = deliver(w1);
  EXPECT_TRUE(wait(d1.join()).ok());
  receive_until(1);
  const Write w2 = local_write("d2.txt", "D2");
  async_util::JoinHandle<void> d2 = deliver(w2);
  link.cut();
  const Write w3 = local_write("d3.txt", "D3");
  async_util::JoinHandle<void> d3 = deliver(w3);
  const size_t before = link.accepted();
  // At least one attempt while cut, so the restored link is a reconnect after a failure.
  ASSERT_TRUE(wait_until([&] { return link.accepted() != before; }, "a connect while cut"));
  link.restore();
  EXPECT_TRUE(wait(d2.join()).ok());
  EXPECT_TRUE(wait(d3.join()).ok());
  receive_until(3);
  EXPECT_EQ(offset.index, 3u);
  EXPECT_EQ(seen, (std::map<Id, Id>{{w1.path, w1.after}, {w2.path, w2.after}, {w3.path, w3.after}}));
  EXPECT_EQ(count_prefixed(capture, "expected "), 0u);
  expect_journal_empty();

  // The journal holds the three events once each: a new root from the start gets exactly them.
  std::optional<prot::ChangelistAndRange> b_first = first_changelist_of_a_new_root(s);
  ASSERT_TRUE(b_first.has_value());
  EXPECT_EQ(b_first->end.index, 3u);
  EXPECT_EQ(b_first->changelist.entries.size(), 3u);
  loop_->abort();
  (void)wait(loop_->join());
  loop_.reset();
}

}  // namespace
}  // namespace dovranel::client
