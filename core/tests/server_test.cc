// The serving side end to end over loopback: a scripted client (the encrypted connection in the
// client role) against a real `Server`, with the web API stand-in answering token lookups.
#include "net/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_set>

#include "protocol/crypt.h"
#include "storage/db_server.h"
#include "base/log.h"
#include "engine/syncblob.h"
#include "test_ca.h"
#include "testutil.h"
#include "webapi.h"

namespace dovranel::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async_util::awaitable;
using connection::MessageConnection;
using prot::ProtocolMessage;
using testbed::WebApiStandIn;
using Link = MessageConnection<ProtocolMessage>;

BlobBytes blob_of(const std::string& s) {
  return Blob::header_bytes(Header{}, Bytes(s.begin(), s.end()));
}

Event write_event(Id path, Id after, Id before = Id()) {
  Event e;
  e.uuid = Uuid::new_v4();
  e.data.value = Write{path, before, after};
  e.source = Uuid::new_v4();
  return e;
}

// The journal positions of `events`: before the first, and after each.
std::vector<LogOffset> offsets_of(const std::vector<Event>& events) {
  std::vector<LogOffset> at(1);
  for (const Event& e : events) {
    LogOffset o = at.back();
    o.inc(e);
    at.push_back(o);
  }
  return at;
}

// Releases our sending end: the connection closes.
void close_sending(Link& link) {
  async_util::Sender<ProtocolMessage> gone = std::move(link.sender);
}

using testutil::count_prefixed;
using testutil::has_line;
using testutil::wait_for_line;
using testutil::wait_for_prefix;
using testutil::wait_until;
using ::testing::Contains;
using ::testing::Not;

class ServerTest : public testutil::AsyncTest {
 protected:
  ServerTest() {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    api_.add_token("goodtoken1", "u");
    api_.add_token("Ünïcödé9", "u");
  }

  ServerSettings settings() {
    ServerSettings s;
    s.api_base = api_.base_url();
    s.user_id = "u";
    return s;
  }

  // Starts the server over in-memory stores (or the given ones).
  void start(ServerSettings s, size_t changelist_limit = 0) {
    Server::Parts p;
    if (!log_) {
      log_ = std::make_shared<db_server::BufferedLogStore>(
          std::make_shared<db_server::KvToLog>(std::make_shared<db_server::InMemoryKvStore>()),
          clock_);
    }
    if (!blobs_) blobs_ = std::make_shared<db::InMemoryBlobStore>();
    p.blob_store = blobs_;
    p.log_store = log_;
    p.config = config_;
    p.web_client = std::make_shared<http::Client>();
    p.source_of_truth = sot_;
    p.settings = std::move(s);
    p.clock = &clock_;
    p.changelist_limit = changelist_limit;
    server_.emplace(std::move(p));
    auto [tx, rx] = async_util::unbounded_channel<Stream>();
    feed_ = tx;
    server_->start(rt_.executor(), std::move(rx));
  }

  // Our end of a new TCP connection whose other end goes to the server.
  asio::ip::tcp::socket connect_raw() {
    asio::ip::tcp::socket a(rt_.executor());
    a.connect(acceptor_.local_endpoint());
    asio::ip::tcp::socket b = acceptor_.accept(rt_.executor());
    EXPECT_TRUE(feed_->try_send(connection::plain_tcp(std::move(b))).ok());
    return a;
  }

  // Our end of a new TCP connection from the local address `from` (in 127.0.0.0/8).
  asio::ip::tcp::socket connect_from(const std::string& from) {
    asio::ip::tcp::socket a(rt_.executor());
    a.open(asio::ip::tcp::v4());
    a.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(from), 0));
    a.connect(acceptor_.local_endpoint());
    asio::ip::tcp::socket b = acceptor_.accept(rt_.executor());
    EXPECT_TRUE(feed_->try_send(connection::plain_tcp(std::move(b))).ok());
    return a;
  }

  awaitable<Result<Link>> open_link() {
    auto stream = connection::plain_tcp(connect_raw());
    prot::ConnectionRequest req = prot::PrimaryConnection{};
    Status w = co_await connection::write_message(*stream, req);
    if (!w.ok()) co_return std::move(w).error();
    co_return co_await connection::establish_connection<ProtocolMessage>(
        config_, std::move(stream), std::string("peer"), true, crypt::key_from(sot_), clock_);
  }

  static ProtocolMessage hello(std::string token, std::string user = "u", LogOffset offset = {},
                               RwMode mode = RwMode{true, true}, std::string folder = "docs") {
    prot::ClientHello h;
    h.greeting.mode = mode;
    h.greeting.namespace_ = std::make_shared<const Namespace>(Namespace{user, folder});
    h.greeting.auth_token = std::move(token);
    h.start_offset = offset;
    return ProtocolMessage(std::move(h));
  }

  // Opens a link and sends the greeting.
  Result<Link> greet(ProtocolMessage h) {
    auto f = [this, h = std::move(h)]() -> awaitable<Result<Link>> {
      Result<Link> link = co_await open_link();
      if (!link.ok()) co_return link;
      Status s = co_await link->sender.send(h);
      if (!s.ok()) co_return std::move(s).error();
      co_return link;
    };
    return run(std::move(f));
  }

  // The next message other than a blob message; none at the end of the link.
  std::optional<ProtocolMessage> next(Link& link) {
    auto f = [&link]() -> awaitable<std::optional<ProtocolMessage>> {
      for (;;) {
        std::optional<ProtocolMessage> m = co_await link.receiver.recv();
        if (!m || !std::holds_alternative<std::shared_ptr<const prot::BlobMessage>>(m->value))
          co_return m;
      }
    };
    return run(std::move(f));
  }

  prot::ChangelistAndRange expect_changelist(Link& link) {
    std::optional<ProtocolMessage> m = next(link);
    if (!m) {
      ADD_FAILURE() << "link ended";
      return {};
    }
    auto* c = std::get_if<prot::ChangelistAndRange>(&m->value);
    if (!c) {
      ADD_FAILURE() << "got " << prot::display_string(*m);
      return {};
    }
    return *c;
  }

  // The next message other than a blob message is the `Ack` of `uuid`.
  void expect_ack(Link& link, const Uuid& uuid) {
    std::optional<ProtocolMessage> m = next(link);
    ASSERT_TRUE(m.has_value());
    auto* ack = std::get_if<ProtocolMessage::Ack>(&m->value);
    ASSERT_NE(ack, nullptr) << prot::display_string(*m);
    EXPECT_EQ(ack->uuid, uuid);
  }

  void send(Link& link, ProtocolMessage m) {
    auto f = [&link, m = std::move(m)]() -> awaitable<Status> { co_return co_await link.sender.send(m); };
    ASSERT_OK(run(std::move(f)));
  }

  std::vector<Event> journal(const std::string& folder = "docs") {
    auto f = [this, folder]() -> awaitable<std::vector<Event>> {
      std::vector<Event> out;
      auto ns = std::make_shared<const Namespace>(Namespace{"u", folder});
      auto reader = co_await log_->read(ns);
      if (!reader.ok()) co_return out;
      for (;;) {
        auto e = co_await (*reader)->next(db::Block::No);
        if (!e.ok() || !e->has_value()) break;
        out.push_back(**e);
      }
      co_return out;
    };
    return run(std::move(f));
  }

  void append(const std::vector<Event>& events, const std::string& folder = "docs") {
    auto f = [this, events, folder]() -> awaitable<Status> {
      auto ns = std::make_shared<const Namespace>(Namespace{"u", folder});
      co_return co_await log_->batch_write(ns, events);
    };
    ASSERT_OK(run(std::move(f)));
  }

  void store(const BlobBytes& b, const std::string& folder = "docs") {
    auto f = [this, b, folder]() -> awaitable<void> {
      auto ns = std::make_shared<const Namespace>(Namespace{"u", folder});
      co_await blobs_->save(ns, b);
    };
    run(std::move(f));
  }

  asio::ip::tcp::acceptor acceptor_{rt_.executor()};
  WebApiStandIn api_;
  prot::SourceOfTruth sot_ = prot::SourceOfTruth::machine(Uuid::new_v4());
  std::shared_ptr<const Config> config_ = std::make_shared<Config>();
  std::shared_ptr<db::LogStore> log_;
  std::shared_ptr<db::BlobStore> blobs_;
  std::optional<Server> server_;
  std::optional<async_util::Sender<Stream>> feed_;
};

// ---- Tokens --------------------------------------------------------------------------------

TEST_F(ServerTest, TokenTable) {
  enum class Outcome { Notice, Dropped, Served };
  struct Case {
    std::string name;
    std::string token;
    std::string user;
    WebApiStandIn::Mode mode;
    Outcome outcome;
    std::string reason;  // Notice: the reason; Dropped: the start of the dropped line
    bool asks;           // whether the web API is asked
  };
  const std::vector<Case> cases = {
      {"hyphen", "a-b", "u", WebApiStandIn::Mode::Normal, Outcome::Notice,
       "malformed token (3 bytes)", false},
      {"empty", "", "u", WebApiStandIn::Mode::Normal, Outcome::Notice, "invalid token", false},
      {"unknown", "unknown7", "u", WebApiStandIn::Mode::Normal, Outcome::Notice, "invalid token",
       true},
      {"other account", "goodtoken1", "u", WebApiStandIn::Mode::OtherUser, Outcome::Notice,
       "the token is valid, but not for u", true},
      {"namespace of another account", "goodtoken1", "v", WebApiStandIn::Mode::Normal,
       Outcome::Notice, "this source of truth does not serve the account \"v\"", false},
      {"500 with HTML", "goodtoken1", "u", WebApiStandIn::Mode::Error500Html, Outcome::Dropped,
       "Connection dropped: reading the token answer: ", true},
      {"malformed answer", "goodtoken1", "u", WebApiStandIn::Mode::Malformed, Outcome::Dropped,
       "Connection dropped: reading the token answer: ", true},
      {"204 empty", "goodtoken1", "u", WebApiStandIn::Mode::Empty204, Outcome::Dropped,
       "Connection dropped: reading the token answer: ", true},
      {"too long", std::string(kMaxTokenBytes + 1, 'a'), "u", WebApiStandIn::Mode::Normal,
       Outcome::Notice, "token too long (1025 bytes)", false},
      {"longest looked up", std::string(kMaxTokenBytes, 'a'), "u", WebApiStandIn::Mode::Normal,
       Outcome::Notice, "invalid token", true},
      {"valid", "goodtoken1", "u", WebApiStandIn::Mode::Normal, Outcome::Served, "", true},
      {"accented letters", "Ünïcödé9", "u", WebApiStandIn::Mode::Normal, Outcome::Served, "",
       true},
  };
  start(settings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureForTest capture(log::LevelFilter::Info);
    api_.set_mode(c.mode);
    size_t asked_before = api_.records().size();
    Result<Link> link = greet(hello(c.token, c.user));
    ASSERT_OK(link);
    std::optional<ProtocolMessage> m = next(*link);
    std::string ns = c.user + "/docs";
    switch (c.outcome) {
      case Outcome::Notice: {
        ASSERT_TRUE(m.has_value());
        auto* n = std::get_if<prot::UserNotify>(&m->value);
        ASSERT_NE(n, nullptr) << prot::display_string(*m);
        EXPECT_EQ(n->title, "Authentication failed");
        EXPECT_EQ(n->message, "Your token doesn't authorize you to access " + ns + " (" +
                                  c.reason + "). Visit " + api_.base_url() +
                                  "setup to get a new token.");
        EXPECT_EQ(n->action, prot::UserNotifyAction::DoNothing);
        EXPECT_FALSE(next(*link).has_value());
        wait_for_line(capture, "Authentication of " + ns + " failed: " + c.reason);
        break;
      }
      case Outcome::Dropped: {
        EXPECT_FALSE(m.has_value()) << prot::display_string(*m);
        wait_for_prefix(capture, c.reason);
        break;
      }
      case Outcome::Served: {
        ASSERT_TRUE(m.has_value());
        EXPECT_TRUE(std::holds_alternative<prot::ChangelistAndRange>(m->value))
            << prot::display_string(*m);
        wait_for_line(capture, "Connection from " + ns);
        break;
      }
    }
    auto records = api_.records();
    ASSERT_EQ(records.size(), asked_before + (c.asks ? 1 : 0));
    if (c.asks) {
      EXPECT_EQ(records.back().method, "GET");
      EXPECT_EQ(records.back().target, "/token/" + http::path_segment(c.token));
    }
    // A refused token is never repeated in the log.
    if (c.token == "a-b") {
      for (const auto& line : capture.messages()) EXPECT_EQ(line.find("a-b"), std::string::npos) << line;
    }
  }
}

TEST_F(ServerTest, HangingWebApiDropsTheClientAfterTheTimeout) {
  ServerSettings s = settings();
  s.token_timeout = 300ms;  // real time: the HTTP client's own deadline
  start(s);
  api_.set_mode(WebApiStandIn::Mode::Hang);
  log::CaptureForTest capture(log::LevelFilter::Info);
  Result<Link> link = greet(hello("goodtoken1"));
  ASSERT_OK(link);
  EXPECT_FALSE(next(*link).has_value());
  wait_for_prefix(capture, "Connection dropped: token request: ");
  EXPECT_EQ(api_.records().size(), 1u);
}

// The web API over HTTPS: its certificate is checked against the roots SSL_CERT_FILE names.
TEST_F(ServerTest, TokenIsCheckedOverHttpsOnlyWithATrustedCertificate) {
  testutil::TestCa ca, stranger;
  setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  struct Case {
    const char* name;
    const testutil::TestCa& signer;
    bool served;
  };
  for (const Case& c : {Case{"trusted", ca, true}, Case{"untrusted", stranger, false}}) {
    SCOPED_TRACE(c.name);
    const auto cert = c.signer.issue(c.name, "localhost");
    WebApiStandIn https("/", WebApiStandIn::Tls{cert.cert_file, cert.key_file});
    https.add_token("goodtoken1", "u");
    ServerSettings s = settings();
    s.api_base = https.base_url();
    ASSERT_TRUE(s.api_base.starts_with("https://localhost:")) << s.api_base;
    start(s);
    log::CaptureForTest capture(log::LevelFilter::Info);
    Result<Link> link = greet(hello("goodtoken1"));
    ASSERT_OK(link);
    std::optional<ProtocolMessage> m = next(*link);
    if (c.served) {
      ASSERT_TRUE(m.has_value());
      EXPECT_TRUE(std::holds_alternative<prot::ChangelistAndRange>(m->value))
          << prot::display_string(*m);
      ASSERT_EQ(https.records().size(), 1u);
      EXPECT_EQ(https.records()[0].target, "/token/goodtoken1");
    } else {
      // No answer from a web API that cannot prove its name: dropped, no notice, nothing asked.
      EXPECT_FALSE(m.has_value()) << prot::display_string(*m);
      EXPECT_TRUE(https.records().empty());
      wait_for_prefix(capture, "Connection dropped: token request: ");
    }
  }
  unsetenv("SSL_CERT_FILE");
}

// ---- First frame ---------------------------------------------------------------------------

TEST_F(ServerTest, FirstFrameTable) {
  start(settings());
  struct Case {
    std::string name;
    Bytes frame;
    std::optional<std::string> line;  // expected INFO/ERROR line, none: served
    bool dropped_line;                // whether a "Connection dropped" line is expected
  };
  auto frame_of_length = [](uint32_t n) {
    Bytes f(4 + n, 0);
    f[0] = n & 0xff;
    f[1] = (n >> 8) & 0xff;
    f[2] = (n >> 16) & 0xff;
    return f;  // body: variant index 0 (PrimaryConnection), then padding
  };
  auto secondary = prot::handshake_frame(prot::ConnectionRequest(prot::SecondaryConnection{}));
  auto pairing = prot::handshake_frame(prot::ConnectionRequest(prot::RequestPairing{"u", "t", "h", "{}"}));
  ASSERT_OK(secondary);
  ASSERT_OK(pairing);
  std::vector<Case> cases = {
      {"100001 bytes", frame_of_length(100001),
       "Connection dropped: reading: messages cannot be longer than 100000 bytes", true},
      {"secondary", *secondary, "Got secondary connection", false},
      {"pairing", *pairing, "Connection dropped: request not supported", true},
      {"closed before the length", Bytes{1, 0}, "Connection dropped: reading length: early eof",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureForTest capture(log::LevelFilter::Info);
    asio::ip::tcp::socket s = connect_raw();
    // The server may refuse the frame and close before all of it was written (a reset then ends
    // the write): only what the server logs decides the case.
    boost::system::error_code write_ec;
    asio::write(s, asio::buffer(c.frame), write_ec);
    if (c.name == "closed before the length") s.shutdown(asio::ip::tcp::socket::shutdown_send);
    // The server closes the stream.
    char buf[16];
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);
    wait_for_line(capture, *c.line);
    EXPECT_EQ(count_prefixed(capture, "Connection dropped") > 0, c.dropped_line);
  }

  // A 100000-byte request frame is read, and the connection goes on.
  {
    asio::ip::tcp::socket s = connect_raw();
    asio::write(s, asio::buffer(frame_of_length(100000)));
    auto f = [this, &s]() -> awaitable<Result<Link>> {
      co_return co_await connection::establish_connection<ProtocolMessage>(
          config_, connection::plain_tcp(std::move(s)), std::string("peer"), true,
          crypt::key_from(sot_), clock_);
    };
    Result<Link> link = run(std::move(f));
    ASSERT_OK(link);
    send(*link, hello("goodtoken1"));
    prot::ChangelistAndRange c = expect_changelist(*link);
    EXPECT_TRUE(c.changelist.entries.empty());
  }
}

TEST_F(ServerTest, IdleSocketAndSilentClientAreClosedAfterTheirTimeOuts) {
  start(settings());
  log::CaptureForTest capture(log::LevelFilter::Info);
  size_t before = clock_.sleepers();
  asio::ip::tcp::socket idle = connect_raw();
  run([this, before]() -> awaitable<void> { co_await clock_.wait_sleepers(before + 1); });

  // A good client is served while the idle socket waits.
  Result<Link> good = greet(hello("goodtoken1"));
  ASSERT_OK(good);
  expect_changelist(*good);

  clock_.advance(10s);
  char buf[16];
  boost::system::error_code ec;
  while (!ec) idle.read_some(asio::buffer(buf), ec);
  wait_for_line(capture, "Connection dropped: timed out waiting for request");

  // A link with no first message.
  Result<Link> silent = [this]() { return run([this]() { return open_link(); }); }();
  ASSERT_OK(silent);
  // The server arms its wait for the first message a moment after the link is up: step the
  // clock until that wait has run out (heartbeats keep the link itself alive meanwhile).
  const std::string dropped = "Connection dropped: timed out waiting for first message";
  advance_until([&] { return has_line(capture, dropped); }, 1s, "the silent client's drop", 60);
  EXPECT_FALSE(next(*silent).has_value());
  wait_for_line(capture, dropped);
}

// ---- Replay --------------------------------------------------------------------------------

TEST_F(ServerTest, ReplayTable) {
  // Paths p0..p4; p0 is written at 0, 1 and 4, each time from what it held.
  std::vector<Id> paths, contents;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(blob_of("path" + std::to_string(i)).id);
    contents.push_back(blob_of("content" + std::to_string(i)).id);
  }
  std::vector<Event> events = {
      write_event(paths[0], contents[0]), write_event(paths[0], contents[1], contents[0]),
      write_event(paths[2], contents[2]), write_event(paths[3], contents[3]),
      write_event(paths[0], contents[4], contents[1])};
  const std::vector<LogOffset> at = offsets_of(events);
  struct Case {
    std::string name;
    std::string folder;  // "empty" has no events
    LogOffset offset;
    LogOffset start;
    LogOffset end;
    std::map<Id, ChangelistEntry> entries;
    std::optional<std::string> error_line;
  };
  auto off = [](uint64_t i, uint32_t c) { return LogOffset{i, c}; };
  std::vector<Case> cases = {
      {"empty journal", "empty", {}, {}, {}, {}, std::nullopt},
      {"offset 0, any checksum", "docs", off(0, 1234), off(0, 1234), at[5],
       {{paths[0], {Id(), contents[4]}}, {paths[2], {Id(), contents[2]}},
        {paths[3], {Id(), contents[3]}}},
       std::nullopt},
      {"at the end", "docs", at[5], at[5], at[5],
       {{paths[0], {contents[4], contents[4]}}, {paths[2], {contents[2], contents[2]}},
        {paths[3], {contents[3], contents[3]}}},
       std::nullopt},
      {"written twice before and once after", "docs", at[2], at[2], at[5],
       {{paths[0], {contents[1], contents[4]}}, {paths[2], {Id(), contents[2]}},
        {paths[3], {Id(), contents[3]}}},
       std::nullopt},
      {"wrong checksum at 3", "docs", off(3, at[3].checksum ^ 1), {}, at[5],
       {{paths[0], {Id(), contents[4]}}, {paths[2], {Id(), contents[2]}},
        {paths[3], {Id(), contents[3]}}},
       "Client requested offset " + to_string(off(3, at[3].checksum ^ 1)) + " with wrong checksum"},
      {"past the end", "docs", off(10, 7), {}, at[5],
       {{paths[0], {Id(), contents[4]}}, {paths[2], {Id(), contents[2]}},
        {paths[3], {Id(), contents[3]}}},
       "Client requested offset " + to_string(off(10, 7)) + " which is past the end"},
  };
  start(settings());
  append(events);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureForTest capture(log::LevelFilter::Info);
    Result<Link> link = greet(hello("goodtoken1", "u", c.offset, RwMode{true, true}, c.folder));
    ASSERT_OK(link);
    prot::ChangelistAndRange got = expect_changelist(*link);
    EXPECT_EQ(got.start, c.start);
    EXPECT_EQ(got.end, c.end);
    std::map<Id, ChangelistEntry> entries(got.changelist.entries.begin(),
                                          got.changelist.entries.end());
    EXPECT_EQ(entries, c.entries);
    if (c.error_line) {
      EXPECT_TRUE(has_line(capture, *c.error_line));
    }
  }
}

// A change made at the same time as another one is committed after it, starting from what the
// path held before the first: "x -> z" follows "x -> y". A client whose offset lies between the
// two holds y, and the opening changelist must not tell it that the path went from y to what
// came last, or y would be overwritten as if z had been made from it: the entry starts from the
// overtaken change's `before`, as that event alone would. A path whose events follow one from
// the other starts from what it held at the client's offset, and so does one whose only break
// is the same change sent twice, or whose entry would otherwise start from what it ends with.
TEST_F(ServerTest, OpeningChangelistKeepsAChangeMadeAtTheSameTimeAsAConflict) {
  const Id p = blob_of("p").id, q = blob_of("q").id, r = blob_of("r").id, s = blob_of("s").id;
  const Id x = blob_of("x").id, y = blob_of("y").id, z = blob_of("z").id, w = blob_of("w").id;
  const Id a = blob_of("a").id, b = blob_of("b").id, none;
  const std::vector<Event> events = {
      write_event(p, x),    write_event(p, y, x), write_event(q, a),    write_event(p, z, x),
      write_event(q, b, a), write_event(p, w, z), write_event(r, x),    write_event(r, x),
      write_event(r, y, x), write_event(s, x),    write_event(s, y, x), write_event(s, z, x),
      write_event(s, x, z)};
  const std::vector<LogOffset> at = offsets_of(events);
  struct Case {
    std::string name;
    size_t offset;  // index into `at`
    ChangelistEntry p, q, r, s;
  };
  const std::vector<Case> cases = {
      {"from the start", 0, {x, w}, {none, b}, {none, y}, {none, x}},
      {"holding what the overtaken change was made from", 1, {x, w}, {none, b}, {none, y},
       {none, x}},
      {"holding the overtaken change", 2, {x, w}, {none, b}, {none, y}, {none, x}},
      {"after the overtaking change", 4, {z, w}, {a, b}, {none, y}, {none, x}},
      {"before the same change sent again", 7, {w, w}, {b, b}, {x, y}, {none, x}},
      {"holding a change overtaken by one undone later", 11, {w, w}, {b, b}, {y, y}, {y, x}},
      {"at the end", 13, {w, w}, {b, b}, {y, y}, {x, x}},
  };
  start(settings());
  append(events);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Link> link = greet(hello("goodtoken1", "u", at[c.offset], RwMode{true, true}, "docs"));
    ASSERT_OK(link);
    prot::ChangelistAndRange got = expect_changelist(*link);
    EXPECT_EQ(got.start, at[c.offset]);
    EXPECT_EQ(got.end, at.back());
    std::map<Id, ChangelistEntry> entries(got.changelist.entries.begin(),
                                          got.changelist.entries.end());
    EXPECT_EQ(entries, (std::map<Id, ChangelistEntry>{{p, c.p}, {q, c.q}, {r, c.r}, {s, c.s}}));
  }
}

// 200,000 distinct paths do not fit one frame: the changelist covers the longest prefix that
// fits, and the rest arrives as events, in order.
TEST_F(ServerTest, JournalLargerThanOneFrameReachesTheClientCompletely) {
  const size_t n = 200000;
  std::vector<Event> events;
  events.reserve(n);
  std::vector<BlobBytes> path_blobs;
  for (size_t i = 0; i < n; ++i) {
    path_blobs.push_back(blob_of("p" + std::to_string(i)));
    events.push_back(write_event(path_blobs.back().id, Id()));
  }
  start(settings());
  append(events);
  for (const auto& b : path_blobs) store(b);
  Result<Link> link = greet(hello("goodtoken1"));
  ASSERT_OK(link);
  prot::ChangelistAndRange c = expect_changelist(*link);
  const size_t limit = max_changelist_entries();
  ASSERT_LT(limit, n);
  EXPECT_EQ(c.changelist.entries.size(), limit);
  EXPECT_EQ(c.end.index, limit);
  // The longest prefix that fits: one more entry (16-byte path, 32-byte entry) would not.
  size_t sealed = encoded_size(ProtocolMessage(c)) + 16;
  EXPECT_LE(sealed, connection::kMaxFrameLength);
  EXPECT_GT(sealed + 48, connection::kMaxFrameLength);
  send(*link, ProtocolMessage(ProtocolMessage::AckChangelist{}));
  LogOffset offset = c.end;
  for (size_t i = limit; i < n; ++i) {
    std::optional<ProtocolMessage> m = next(*link);
    ASSERT_TRUE(m.has_value());
    auto* e = std::get_if<Event>(&m->value);
    ASSERT_NE(e, nullptr) << prot::display_string(*m);
    ASSERT_EQ(e->uuid, events[i].uuid) << i;
    offset.inc(*e);
  }
  LogOffset all;
  for (const Event& e : events) all.inc(e);
  EXPECT_EQ(offset, all);
}

// ---- Two clients, commits ------------------------------------------------------------------

TEST_F(ServerTest, EventFromOneClientReachesBothWithTheServersTimestamp) {
  start(settings());
  log::CaptureForTest capture(log::LevelFilter::Info);
  Result<Link> a = greet(hello("goodtoken1"));
  Result<Link> b = greet(hello("goodtoken1"));
  Result<Link> push_only = greet(hello("goodtoken1", "u", {}, RwMode{true, false}));
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_OK(push_only);
  for (Link* l : {&*a, &*b, &*push_only}) {
    expect_changelist(*l);
    send(*l, ProtocolMessage(ProtocolMessage::AckChangelist{}));
  }
  // A's blobs are already in the store, so the commit fetches nothing.
  BlobBytes path = blob_of("a.txt"), content = blob_of("hello");
  store(path);
  store(content);
  Event e = write_event(path.id, content.id);
  send(*a, ProtocolMessage(e));
  bool acked = false, pushed = false;
  Event got_a;
  while (!acked || !pushed) {
    std::optional<ProtocolMessage> m = next(*a);
    ASSERT_TRUE(m.has_value()) << testing::PrintToString(capture.messages());
    if (auto* ack = std::get_if<ProtocolMessage::Ack>(&m->value)) {
      EXPECT_EQ(ack->uuid, e.uuid);
      acked = true;
    } else if (auto* ev = std::get_if<Event>(&m->value)) {
      got_a = *ev;
      pushed = true;
    }
  }
  std::optional<ProtocolMessage> mb = next(*b);
  ASSERT_TRUE(mb.has_value());
  auto* got_b = std::get_if<Event>(&mb->value);
  ASSERT_NE(got_b, nullptr);
  EXPECT_EQ(*got_b, got_a);
  EXPECT_EQ(got_a.uuid, e.uuid);
  auto server_time = Timestamp::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.utc_now()));
  EXPECT_EQ(got_a.timestamp, server_time);
  auto stored = journal();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], got_a);

  // Offsets agree on both ends.
  LogOffset client;
  client.inc(got_a);
  Result<Link> late = greet(hello("goodtoken1", "u", client));
  ASSERT_OK(late);
  prot::ChangelistAndRange c = expect_changelist(*late);
  EXPECT_EQ(c.start, client);
  EXPECT_EQ(c.end, client);

  // The client that only pushes receives no event: closing its link finds nothing queued.
  close_sending(*push_only);
  // A disconnect logs once.
  close_sending(*a);
  wait_for_line(capture, "Client \"u\" disconnected", 2);
  std::optional<ProtocolMessage> rest = next(*push_only);
  EXPECT_FALSE(rest.has_value()) << prot::display_string(*rest);
}

TEST_F(ServerTest, RepeatedUuidIsAcknowledgedWithoutASecondCommit) {
  start(settings());
  Result<Link> a = greet(hello("goodtoken1", "u", {}, RwMode{true, false}));
  ASSERT_OK(a);
  expect_changelist(*a);
  send(*a, ProtocolMessage(ProtocolMessage::AckChangelist{}));
  BlobBytes path = blob_of("b.txt"), content = blob_of("bee");
  store(path);
  store(content);
  Event e = write_event(path.id, content.id);
  for (int round = 0; round < 2; ++round) {
    send(*a, ProtocolMessage(e));
    expect_ack(*a, e.uuid);
  }
  EXPECT_EQ(journal().size(), 1u);
  // A uuid that was already in the journal when the server started is known too.
  Event old = write_event(path.id, content.id);
  append({old});
  start(settings());
  Result<Link> b = greet(hello("goodtoken1", "u", {}, RwMode{true, false}));
  ASSERT_OK(b);
  expect_changelist(*b);
  send(*b, ProtocolMessage(ProtocolMessage::AckChangelist{}));
  send(*b, ProtocolMessage(old));
  std::optional<ProtocolMessage> m = next(*b);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<ProtocolMessage::Ack>(m->value));
  EXPECT_EQ(journal().size(), 2u);
}

// A store whose saves of the blobs the test holds back wait until it lets them go.
class HeldSaves final : public db::BlobStore {
 public:
  void hold(const Id& id) {
    std::lock_guard g(mu_);
    held_.insert(id);
  }
  void release() {
    {
      std::lock_guard g(mu_);
      held_.clear();
    }
    released_.send(true);
  }
  awaitable<Id> save(db::NamespaceRef ns, BlobBytes blob) override {
    async_util::WatchReceiver<bool> released = released_.subscribe();
    while (is_held(blob.id) && !released.borrow()) {
      bool alive = co_await released.changed();
      if (!alive) break;
    }
    co_return co_await memory_.save(std::move(ns), std::move(blob));
  }
  awaitable<std::optional<BlobBytes>> try_load(db::NamespaceRef ns, Id id) override {
    co_return co_await memory_.try_load(std::move(ns), id);
  }

 private:
  bool is_held(const Id& id) {
    std::lock_guard g(mu_);
    return held_.contains(id);
  }
  std::mutex mu_;
  std::unordered_set<Id> held_;
  async_util::WatchSender<bool> released_ = async_util::watch<bool>(false).first;
  db::InMemoryBlobStore memory_;
};

// A store that passes everything to another and tells which `wait_stored` calls are under way.
class WatchedWaits final : public db::BlobStore {
 public:
  explicit WatchedWaits(std::shared_ptr<db::BlobStore> inner) : inner_(std::move(inner)) {}
  // Calls naming `id` made so far, and those of them not yet returned.
  size_t asked_for(const Id& id) const { return count(asked_, id); }
  size_t waiting_for(const Id& id) const { return count(waiting_, id); }

  awaitable<Status> wait_stored(db::NamespaceRef ns, std::vector<Id> ids) override {
    {
      std::lock_guard g(mu_);
      for (const Id& id : ids) {
        asked_.insert(id);
        waiting_.insert(id);
      }
    }
    struct Done {
      WatchedWaits& self;
      std::vector<Id> ids;
      ~Done() {
        std::lock_guard g(self.mu_);
        for (const Id& id : ids) self.waiting_.erase(self.waiting_.find(id));
      }
    } done{*this, ids};
    co_return co_await inner_->wait_stored(std::move(ns), std::move(ids));
  }
  awaitable<Id> save(db::NamespaceRef ns, BlobBytes blob) override {
    co_return co_await inner_->save(std::move(ns), std::move(blob));
  }
  awaitable<std::optional<BlobBytes>> try_load(db::NamespaceRef ns, Id id) override {
    co_return co_await inner_->try_load(std::move(ns), id);
  }
  awaitable<bool> contains(db::NamespaceRef ns, Id id) override {
    co_return co_await inner_->contains(std::move(ns), id);
  }
  awaitable<bool> in_cache(db::NamespaceRef ns, Id id) override {
    co_return co_await inner_->in_cache(std::move(ns), id);
  }
  db::BlobHold hold(db::NamespaceRef ns, Id id) override { return inner_->hold(std::move(ns), id); }
  bool drops_blobs() const override { return inner_->drops_blobs(); }

 private:
  size_t count(const std::unordered_multiset<Id>& in, const Id& id) const {
    std::lock_guard g(mu_);
    return in.count(id);
  }
  std::shared_ptr<db::BlobStore> inner_;
  mutable std::mutex mu_;
  std::unordered_multiset<Id> asked_, waiting_;  // Guarded by mu_.
};

// A long file's content names its chunks, which came in pushes of their own: the event is
// committed and acknowledged only once each of them is kept, not while one is still being saved
// behind the server's cache.
TEST_F(ServerTest, EventOfALongFileIsCommittedOnlyOnceEveryChunkIsKept) {
  auto slower = std::make_shared<HeldSaves>();
  auto watched =
      std::make_shared<WatchedWaits>(std::make_shared<db_server::BufferedBlobStore>(slower));
  blobs_ = watched;
  start(settings());
  Result<Link> a = greet(hello("goodtoken1", "u", {}, RwMode{true, false}));
  ASSERT_OK(a);
  expect_changelist(*a);
  send(*a, ProtocolMessage(ProtocolMessage::AckChangelist{}));
  auto chunk_of = [](const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back('b');
    Id id = Id::hash(bytes);
    return BlobBytes{SharedBytes(std::move(bytes)), id};
  };
  const BlobBytes first = chunk_of("the first chunk"), second = chunk_of("the second chunk");
  const BlobBytes path = blob_of("long.bin");
  const std::vector<Id> ids{first.id, second.id};
  const BlobBytes content = Blob::indirect_bytes(Header{}, ids);
  slower->hold(second.id);
  for (const BlobBytes* b : {&path, &first, &second, &content}) store(*b);
  const Event e = write_event(path.id, content.id);
  send(*a, ProtocolMessage(e));
  // The commit goes on only past a wait for the held chunk: once that wait is under way (or the
  // event is in the journal without it), nothing may have been committed, and the wait lasts.
  ASSERT_TRUE(wait_until([&] { return watched->asked_for(second.id) > 0 || !journal().empty(); },
                         "the commit to wait for the held chunk, or to commit without it"));
  EXPECT_TRUE(journal().empty()) << "committed while a chunk was not kept";
  EXPECT_EQ(watched->waiting_for(second.id), 1u) << "the wait for the held chunk ended";
  slower->release();
  expect_ack(*a, e.uuid);
  EXPECT_EQ(journal().size(), 1u);
  auto kept = [&]() -> awaitable<bool> {
    auto ns = std::make_shared<const Namespace>(Namespace{"u", "docs"});
    bool there = co_await slower->contains(ns, second.id);
    co_return there;
  };
  EXPECT_TRUE(run(std::move(kept)));
}

// A journal whose writes the test holds back until it lets them go. Once `hold_reads` is called,
// the opening of a reader waits too, in a job on the blocking pool (as a read from a disk that
// hangs does), which no cancellation ends.
class HeldWrites final : public db::LogStore {
 public:
  explicit HeldWrites(std::shared_ptr<db::LogStore> inner) : inner_(std::move(inner)) {}
  void release() {
    {
      std::lock_guard g(mu_);
      open_ = true;
    }
    opened_.notify_all();
    released_.send(true);
  }
  void hold_reads() { reads_held_ = true; }
  // Writes waiting for the release now, and reads.
  size_t waiting() const { return waiting_.load(); }
  size_t reading() const { return reading_.load(); }
  awaitable<Status> batch_write(db::NamespaceRef ns, std::vector<Event> events) override {
    async_util::WatchReceiver<bool> released = released_.subscribe();
    ++waiting_;
    Count count{waiting_};
    while (!events.empty() && !released.borrow()) {
      bool alive = co_await released.changed();
      if (!alive) break;
    }
    co_return co_await inner_->batch_write(std::move(ns), std::move(events));
  }
  awaitable<Result<std::unique_ptr<db::LogReader>>> read(db::NamespaceRef ns) override {
    if (reads_held_) {
      ++reading_;
      Count count{reading_};
      auto until_open = [this] {
        std::unique_lock g(mu_);
        opened_.wait(g, [this] { return open_; });
      };
      co_await async_util::spawn_blocking(std::move(until_open));
    }
    co_return co_await inner_->read(std::move(ns));
  }

 private:
  struct Count {
    std::atomic<size_t>& n;
    ~Count() { --n; }
  };
  std::shared_ptr<db::LogStore> inner_;
  async_util::WatchSender<bool> released_ = async_util::watch<bool>(false).first;
  std::atomic<size_t> waiting_{0};
  std::atomic<size_t> reading_{0};
  std::atomic<bool> reads_held_{false};
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;  // Guarded by mu_.
};

// A journal that passes everything to another and counts the flushes of one namespace under way.
class WatchedFlushes final : public db::LogStore {
 public:
  explicit WatchedFlushes(std::shared_ptr<db::LogStore> inner) : inner_(std::move(inner)) {}
  size_t waiting() const { return waiting_.load(); }

  awaitable<Status> flush(db::NamespaceRef ns) override {
    struct Count {
      std::atomic<size_t>& n;
      ~Count() { --n; }
    };
    ++waiting_;
    Count count{waiting_};
    co_return co_await inner_->flush(std::move(ns));
  }
  awaitable<Status> flush() override { co_return co_await inner_->flush(); }
  awaitable<Status> write(db::NamespaceRef ns, Event event) override {
    co_return co_await inner_->write(std::move(ns), std::move(event));
  }
  awaitable<Status> batch_write(db::NamespaceRef ns, std::vector<Event> events) override {
    co_return co_await inner_->batch_write(std::move(ns), std::move(events));
  }
  awaitable<Result<std::unique_ptr<db::LogReader>>> read(db::NamespaceRef ns) override {
    co_return co_await inner_->read(std::move(ns));
  }

 private:
  std::shared_ptr<db::LogStore> inner_;
  std::atomic<size_t> waiting_{0};
};

// A client moves its offset past what it is handed; an event goes to other clients, and into a
// new client's opening changelist, only once it is stored, so that a crash of the source of
// truth cannot take from the journal what a client holds.
TEST_F(ServerTest, EventsReachOtherClientsOnlyOnceStored) {
  auto held = std::make_shared<HeldWrites>(
      std::make_shared<db_server::KvToLog>(std::make_shared<db_server::InMemoryKvStore>()));
  auto flushes =
      std::make_shared<WatchedFlushes>(std::make_shared<db_server::BufferedLogStore>(held, clock_));
  log_ = flushes;
  start(settings());
  Result<Link> a = greet(hello("goodtoken1", "u", {}, RwMode{true, false}));
  Result<Link> b = greet(hello("goodtoken1"));
  ASSERT_OK(a);
  ASSERT_OK(b);
  for (Link* l : {&*a, &*b}) {
    expect_changelist(*l);
    send(*l, ProtocolMessage(ProtocolMessage::AckChangelist{}));
  }
  BlobBytes path = blob_of("held.txt"), content = blob_of("held back");
  store(path);
  store(content);
  const Event e = write_event(path.id, content.id);
  send(*a, ProtocolMessage(e));
  // The event is in the journal's buffer, its store held back.
  ASSERT_TRUE(wait_until([&] { return !journal().empty(); }, "the event in the journal's buffer"));
  Result<Link> late = greet(hello("goodtoken1"));
  ASSERT_OK(late);
  // The commit, the push to B and the late client's changelist each wait for the journal to be
  // stored; what would go out without that wait would have gone by then.
  ASSERT_TRUE(wait_until(
      [&] { return flushes->waiting() >= 3 || b->receiver.size() > 0 || late->receiver.size() > 0; },
      "three flushes of the journal under way, or a message handed on without one"));
  EXPECT_EQ(b->receiver.size(), 0u) << "handed on before it was stored";
  EXPECT_EQ(late->receiver.size(), 0u) << "a changelist covering it went out before it was stored";
  held->release();
  expect_ack(*a, e.uuid);
  std::optional<ProtocolMessage> got = next(*b);
  ASSERT_TRUE(got.has_value());
  auto* ev = std::get_if<Event>(&got->value);
  ASSERT_NE(ev, nullptr) << prot::display_string(*got);
  EXPECT_EQ(ev->uuid, e.uuid);
  prot::ChangelistAndRange c = expect_changelist(*late);
  EXPECT_EQ(c.end.index, 1u);
  EXPECT_EQ(c.changelist.entries.size(), 1u);
}

TEST_F(ServerTest, EventWhoseBlobTheClientCannotProvideIsNotStored) {
  start(settings());
  log::CaptureForTest capture(log::LevelFilter::Info);
  Result<Link> a = greet(hello("goodtoken1", "u", {}, RwMode{true, false}));
  ASSERT_OK(a);
  expect_changelist(*a);
  send(*a, ProtocolMessage(ProtocolMessage::AckChangelist{}));
  BlobBytes path = blob_of("c.txt");
  store(path);
  Id missing = blob_of("never sent").id;
  send(*a, ProtocolMessage(write_event(path.id, missing)));
  // The server asks for the blob; the client says it does not have it.
  auto f = [&]() -> awaitable<void> {
    for (;;) {
      std::optional<ProtocolMessage> m = co_await a->receiver.recv();
      if (!m) co_return;
      auto* b = std::get_if<std::shared_ptr<const prot::BlobMessage>>(&m->value);
      if (b && std::holds_alternative<prot::RequestBlob>(**b)) {
        prot::BlobMessage no = prot::NoIDoNotHaveBlob{std::get<prot::RequestBlob>(**b).id};
        co_await a->sender.send(ProtocolMessage(std::move(no)));
        co_return;
      }
    }
  };
  run(std::move(f));
  wait_for_prefix(capture, "Commit event: ");
  EXPECT_TRUE(journal().empty());
}

// A journal whose writes fail while `failing` is set.
class FailingWrites final : public db::LogStore {
 public:
  explicit FailingWrites(std::shared_ptr<db::LogStore> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> failing{true};
  awaitable<Status> batch_write(db::NamespaceRef ns, std::vector<Event> events) override {
    if (failing) co_return Error("the disk is full");
    co_return co_await inner_->batch_write(std::move(ns), std::move(events));
  }
  awaitable<Result<std::unique_ptr<db::LogReader>>> read(db::NamespaceRef ns) override {
    co_return co_await inner_->read(std::move(ns));
  }

 private:
  std::shared_ptr<db::LogStore> inner_;
};

// Events a client sends one right after another are committed together. While their journal
// cannot be stored none of them is acknowledged; an event among them whose blob the client
// cannot provide holds back none of the others and is never stored; sent again once the journal
// is stored, each of the others is acknowledged, and stored once.
TEST_F(ServerTest, EventsSentTogetherAreAcknowledgedOnlyOnceStoredEachOnItsOwnBlobs) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  auto failing = std::make_shared<FailingWrites>(
      std::make_shared<db_server::KvToLog>(std::make_shared<db_server::InMemoryKvStore>()));
  log_ = std::make_shared<db_server::BufferedLogStore>(failing, clock_);
  start(settings());
  Result<Link> a = greet(hello("goodtoken1", "u", {}, RwMode{true, false}));
  ASSERT_OK(a);
  expect_changelist(*a);
  send(*a, ProtocolMessage(ProtocolMessage::AckChangelist{}));
  constexpr size_t kEvents = 8;
  std::vector<Event> good;
  std::vector<ProtocolMessage> burst;
  Event missing;
  for (size_t i = 0; i < kEvents; ++i) {
    BlobBytes path = blob_of("g" + std::to_string(i)), content = blob_of("G" + std::to_string(i));
    store(path);
    store(content);
    good.push_back(write_event(path.id, content.id));
    burst.push_back(ProtocolMessage(good.back()));
    if (i == kEvents / 2) {
      missing = write_event(path.id, blob_of("never sent").id);
      burst.push_back(ProtocolMessage(missing));
    }
  }
  // In one go, so that they arrive together.
  auto send_all = [&]() -> awaitable<Status> {
    for (const ProtocolMessage& m : burst) {
      Status sent = co_await a->sender.send(m);
      if (!sent.ok()) co_return sent;
    }
    co_return Status();
  };
  ASSERT_OK(run(send_all));
  // The server asks for the missing blob; the client does not have it.
  auto refuse = [&]() -> awaitable<std::vector<ProtocolMessage>> {
    std::vector<ProtocolMessage> before;
    for (;;) {
      std::optional<ProtocolMessage> m = co_await a->receiver.recv();
      if (!m) co_return before;
      auto* b = std::get_if<std::shared_ptr<const prot::BlobMessage>>(&m->value);
      if (b && std::holds_alternative<prot::RequestBlob>(**b)) {
        prot::BlobMessage no = prot::NoIDoNotHaveBlob{std::get<prot::RequestBlob>(**b).id};
        co_await a->sender.send(ProtocolMessage(std::move(no)));
        co_return before;
      }
      before.push_back(std::move(*m));
    }
  };
  std::vector<ProtocolMessage> seen = run(refuse);
  const std::string unstored = "Commit event: storing the journal of ";
  wait_for_prefix(capture, unstored);
  ASSERT_TRUE(wait_until([&] { return count_prefixed(capture, "Commit event: ") >= 2; },
                         "the missing blob's commit to fail too"));
  // Whatever the server sent before its answer to a question asked now went out before the
  // failures were logged: no acknowledgement among it.
  BlobBytes asked = blob_of("g0");
  auto question = [&]() -> awaitable<std::vector<ProtocolMessage>> {
    std::vector<ProtocolMessage> before;
    prot::BlobMessage q = prot::DoYouHaveBlob{asked.id};
    Status sent = co_await a->sender.send(ProtocolMessage(std::move(q)));
    if (!sent.ok()) co_return before;
    for (;;) {
      std::optional<ProtocolMessage> m = co_await a->receiver.recv();
      if (!m) co_return before;
      auto* b = std::get_if<std::shared_ptr<const prot::BlobMessage>>(&m->value);
      if (b && std::holds_alternative<prot::IHaveBlob>(**b)) co_return before;
      before.push_back(std::move(*m));
    }
  };
  for (ProtocolMessage& m : run(question)) seen.push_back(std::move(m));
  for (const ProtocolMessage& m : seen) {
    EXPECT_FALSE(std::holds_alternative<ProtocolMessage::Ack>(m.value))
        << "acknowledged although its journal was not stored";
  }

  // The journal's store works again; its writer stores what it holds after its pause, which the
  // clock is moved through.
  failing->failing = false;
  auto stored_events = [&]() -> awaitable<std::vector<Event>> {
    std::vector<Event> out;
    auto ns = std::make_shared<const Namespace>(Namespace{"u", "docs"});
    auto reader = co_await failing->read(ns);
    if (!reader.ok()) co_return out;
    for (;;) {
      auto e = co_await (*reader)->next(db::Block::No);
      if (!e.ok() || !e->has_value()) co_return out;
      out.push_back(**e);
    }
  };
  ASSERT_TRUE(wait_until(
      [&] {
        clock_.advance(std::chrono::seconds(1));
        return run(stored_events).size() == kEvents;
      },
      "the journal stored"));
  // Sent again (their acknowledgements were lost, as far as the client knows).
  auto send_good = [&]() -> awaitable<Status> {
    for (const Event& e : good) {
      Status sent = co_await a->sender.send(ProtocolMessage(e));
      if (!sent.ok()) co_return sent;
    }
    co_return Status();
  };
  ASSERT_OK(run(send_good));
  std::set<Uuid> acked;
  while (acked.size() < kEvents) {
    std::optional<ProtocolMessage> m = next(*a);
    ASSERT_TRUE(m.has_value());
    auto* ack = std::get_if<ProtocolMessage::Ack>(&m->value);
    ASSERT_NE(ack, nullptr) << prot::display_string(*m);
    acked.insert(ack->uuid);
  }
  std::set<Uuid> expected;
  for (const Event& e : good) expected.insert(e.uuid);
  EXPECT_EQ(acked, expected);
  std::vector<Uuid> stored;
  for (const Event& e : run(stored_events)) stored.push_back(e.uuid);
  EXPECT_THAT(stored, testing::UnorderedElementsAreArray(expected));
}

// ---- Bounds --------------------------------------------------------------------------------

// Whether the server closed our end within `bound` (real time): a read sees the end.
bool closed_within(asio::ip::tcp::socket& s, std::chrono::milliseconds bound) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
  char c;
  return ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT) <= 0;
}

// Peers that have not passed their token check are held to bounds, in all and per remote
// address: a stream beyond them is closed at once, and a connection counts only until its token
// is accepted.
TEST_F(ServerTest, UnauthenticatedConnectionsAreBoundedInAllAndPerAddress) {
  ServerSettings s = settings();
  s.max_unauthenticated = 3;
  s.max_unauthenticated_per_address = 2;
  start(s);
  log::CaptureForTest capture(log::LevelFilter::Info);
  asio::ip::tcp::socket a1 = connect_from("127.0.0.1");
  asio::ip::tcp::socket a2 = connect_from("127.0.0.1");
  asio::ip::tcp::socket a3 = connect_from("127.0.0.1");
  EXPECT_TRUE(closed_within(a3, 5000ms)) << "a third one from the same address";
  asio::ip::tcp::socket b1 = connect_from("127.0.0.2");
  asio::ip::tcp::socket b2 = connect_from("127.0.0.2");
  EXPECT_TRUE(closed_within(b2, 5000ms)) << "a fourth one in all";
  EXPECT_EQ(server_->connections(), 3u);
  // One line for both refusals within the interval.
  EXPECT_EQ(count_prefixed(capture, "Refused "), 1u);
  wait_for_line(capture,
                "Refused 1 connections from peers that have not authenticated: at most 3 at once, "
                "2 per address");
  // A slot freed, a client takes it and passes its token check: it no longer counts.
  a1.close();
  ASSERT_TRUE(wait_until([&] { return server_->connections() == 2; }, "the closed slot freed"));
  Result<Link> good = greet(hello("goodtoken1"));
  ASSERT_OK(good);
  expect_changelist(*good);
  asio::ip::tcp::socket a4 = connect_from("127.0.0.1");
  ASSERT_TRUE(wait_until([&] { return server_->connections() == 4; }, "the fourth connection"));
  EXPECT_FALSE(closed_within(a4, 0ms));
}

// Before its token is accepted a client holds little: a frame longer than the unauthenticated
// limit ends its link without a lookup, and lookups beyond the bound wait their turn within the
// token time-out instead of piling up at the web API.
TEST_F(ServerTest, AClientHoldsLittleBeforeItsTokenIsAccepted) {
  ServerSettings s = settings();
  s.max_token_checks = 2;
  start(s);
  const size_t asked = api_.records().size();
  Result<Link> big = greet(hello("goodtoken1", "u", {}, RwMode{true, true},
                                 std::string(kUnauthenticatedFrameLength, 'f')));
  ASSERT_OK(big);
  std::optional<ProtocolMessage> m = next(*big);
  EXPECT_FALSE(m.has_value()) << prot::display_string(*m);
  EXPECT_EQ(api_.records().size(), asked);

  api_.set_mode(WebApiStandIn::Mode::Hang);
  log::CaptureForTest capture(log::LevelFilter::Info);
  std::vector<Link> links;
  for (int i = 0; i < 3; ++i) {
    Result<Link> l = greet(hello("goodtoken1"));
    ASSERT_OK(l);
    links.push_back(std::move(*l));
  }
  ASSERT_TRUE(wait_until([&] { return api_.records().size() >= asked + 2; },
                         "two token lookups at the web API"));
  const std::string dropped =
      "Connection dropped: waiting for a token check: timed out after 10 seconds";
  EXPECT_TRUE(advance_until([&] { return has_line(capture, dropped); }, 1s,
                            "the third client's drop"));
  EXPECT_EQ(api_.records().size(), asked + 2);
}

// A served client has at most `kEventsInFlight` events committed at once: the others wait and
// are all committed in the end. Events whose blobs never come hold no more than that, and go
// with their connection, which logs no error for them.
TEST_F(ServerTest, EventsInFlightPerConnectionAreBoundedAndGoWithTheConnection) {
  start(settings());
  const size_t n = 3 * kEventsInFlight;
  Result<Link> a = greet(hello("goodtoken1", "u", {}, RwMode{true, false}));
  ASSERT_OK(a);
  expect_changelist(*a);
  send(*a, ProtocolMessage(ProtocolMessage::AckChangelist{}));
  std::unordered_set<Uuid> sent;
  for (size_t i = 0; i < n; ++i) {
    BlobBytes path = blob_of("p" + std::to_string(i)), content = blob_of("c" + std::to_string(i));
    store(path);
    store(content);
    Event e = write_event(path.id, content.id);
    sent.insert(e.uuid);
    send(*a, ProtocolMessage(e));
  }
  std::unordered_set<Uuid> acked;
  while (acked.size() < n) {
    std::optional<ProtocolMessage> m = next(*a);
    ASSERT_TRUE(m.has_value());
    if (auto* ack = std::get_if<ProtocolMessage::Ack>(&m->value)) acked.insert(ack->uuid);
  }
  EXPECT_EQ(acked, sent);
  EXPECT_EQ(journal().size(), n);

  log::CaptureForTest capture(log::LevelFilter::Debug);
  Result<Link> b = greet(hello("goodtoken1", "u", {}, RwMode{true, false}));
  ASSERT_OK(b);
  expect_changelist(*b);
  send(*b, ProtocolMessage(ProtocolMessage::AckChangelist{}));
  BlobBytes path = blob_of("never");
  store(path);
  for (size_t i = 0; i < n; ++i) {
    send(*b, ProtocolMessage(write_event(path.id, blob_of("missing" + std::to_string(i)).id)));
  }
  size_t requests = 0;
  auto count = [&]() -> awaitable<void> {
    while (requests < kEventsInFlight) {
      std::optional<ProtocolMessage> m = co_await b->receiver.recv();
      if (!m) co_return;
      auto* blob = std::get_if<std::shared_ptr<const prot::BlobMessage>>(&m->value);
      if (blob && std::holds_alternative<prot::RequestBlob>(**blob)) ++requests;
    }
  };
  run(std::move(count));
  ASSERT_EQ(requests, kEventsInFlight);
  // The client leaves; its connection ends with the commits it held.
  { Link gone = std::move(*b); }
  close_sending(*a);
  EXPECT_TRUE(advance_until([&] { return server_->connections() == 0; }, 1s,
                            "both connections to end"));
  // A commit ended by its connection's end is no error of the server.
  size_t ended = 0;
  for (const log::CaptureForTest::Line& l : capture.lines()) {
    if (!l.message.starts_with("Commit event: ")) continue;
    EXPECT_EQ(l.level, log::Level::Debug) << l.message;
    EXPECT_EQ(l.message, "Commit event: channel closed");
    ++ended;
  }
  EXPECT_EQ(ended, kEventsInFlight);
  EXPECT_EQ(journal().size(), n);
}

// ---- Stop ----------------------------------------------------------------------------------

// A stop waits for the connections and the commits they have under way, and ends each client's
// link; a commit that does not finish within the stop's grace is cancelled. A connection that its
// cancellation does not end either (its journal read held on the blocking pool) is left behind
// after a bound, and said so.
TEST_F(ServerTest, StopWaitsForConnectionsAndTheirCommitsWithinItsGrace) {
  enum class Case { CommitFinishes, CommitHangs, ReadIgnoresCancellation };
  for (Case c : {Case::CommitFinishes, Case::CommitHangs, Case::ReadIgnoresCancellation}) {
    SCOPED_TRACE(static_cast<int>(c));
    auto held = std::make_shared<HeldWrites>(
        std::make_shared<db_server::KvToLog>(std::make_shared<db_server::InMemoryKvStore>()));
    log_ = held;
    blobs_.reset();
    start(settings());
    Result<Link> a = greet(hello("goodtoken1", "u", {}, RwMode{true, false}));
    ASSERT_OK(a);
    expect_changelist(*a);
    send(*a, ProtocolMessage(ProtocolMessage::AckChangelist{}));
    // A second link that has not greeted yet: a stop ends it at once.
    Result<Link> silent = run([this]() { return open_link(); });
    ASSERT_OK(silent);
    BlobBytes path = blob_of("s.txt"), content = blob_of("stopping");
    store(path);
    store(content);
    const Event e = write_event(path.id, content.id);
    send(*a, ProtocolMessage(e));
    ASSERT_TRUE(wait_until([&] { return held->waiting() > 0; }, "the commit's journal write"));
    std::optional<Link> stuck;
    if (c == Case::ReadIgnoresCancellation) {
      held->hold_reads();
      Result<Link> b = greet(hello("goodtoken1", "u", {}, RwMode{true, false}));
      ASSERT_OK(b);
      stuck.emplace(std::move(*b));
      ASSERT_TRUE(wait_until([&] { return held->reading() > 0; }, "the journal read"));
    }
    const size_t serving = c == Case::ReadIgnoresCancellation ? 2 : 1;
    EXPECT_EQ(server_->connections(), serving + 1);

    log::CaptureForTest capture(log::LevelFilter::Info);
    Server server = *server_;
    async_util::JoinHandle<void> stopping = async_util::spawn(
        rt_.executor(), [server]() { return server.stop(std::chrono::seconds(10)); });
    // The link that had not greeted ends at once; the stop waits for the other's commit.
    EXPECT_FALSE(next(*silent).has_value());
    ASSERT_TRUE(wait_until([&] { return server_->connections() == serving; },
                           "the link that had not greeted to end"));
    EXPECT_FALSE(stopping.is_finished());
    if (c == Case::CommitFinishes) {
      held->release();
      expect_ack(*a, e.uuid);
    } else {
      EXPECT_TRUE(advance_until([&] { return stopping.is_finished(); }, 1s,
                                "the stop's grace and bound to run out", 100));
    }
    ASSERT_OK(run([&stopping]() { return stopping.join(); }));
    EXPECT_FALSE(next(*a).has_value());
    const std::string left_behind =
        "Stopping the server: 1 connections did not end within 2s of their cancellation; "
        "leaving them";
    if (c == Case::ReadIgnoresCancellation) {
      EXPECT_THAT(capture.messages(), Contains(left_behind));
      EXPECT_EQ(server_->connections(), 1u);
      // Once its job is done, the connection meets its cancellation and ends.
      held->release();
      EXPECT_TRUE(wait_until([&] { return server_->connections() == 0; },
                             "the connection left behind to end"));
      EXPECT_FALSE(next(*stuck).has_value());
    } else {
      EXPECT_THAT(capture.messages(), Not(Contains(left_behind)));
      EXPECT_EQ(server_->connections(), 0u);
      EXPECT_EQ(journal().size(), c == Case::CommitFinishes ? 1u : 0u);
    }
    // Nothing is taken any more.
    auto unused = connection::plain_tcp(asio::ip::tcp::socket(rt_.executor()));
    EXPECT_FALSE(feed_->try_send(std::move(unused)).ok());
    if (c == Case::CommitHangs) held->release();
  }
}

// A stop ends a connection whose client keeps sending, within the stop's grace: the loop that
// takes the client's messages ends before the next one, whether the stop finds it waiting for one
// or handling one.
TEST_F(ServerTest, StopEndsAConnectionWhoseClientKeepsSending) {
  start(settings());
  Result<Link> a = greet(hello("goodtoken1", "u", {}, RwMode{true, false}));
  ASSERT_OK(a);
  expect_changelist(*a);
  send(*a, ProtocolMessage(ProtocolMessage::AckChangelist{}));
  // Sends until the link is closed.
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  const ProtocolMessage noop(ProtocolMessage::NoOp{Bytes(64, 1)});
  auto flood = [sender = a->sender, sent, noop]() mutable -> awaitable<void> {
    for (;;) {
      Status s = co_await sender.send(noop);
      if (!s.ok()) co_return;
      sent->fetch_add(1);
    }
  };
  async_util::JoinHandle<void> sending = async_util::spawn(rt_.executor(), std::move(flood));
  // More than the queues between the two ends hold: the server is taking them.
  ASSERT_TRUE(wait_until([&] { return sent->load() >= 100; }, "messages to flow"));
  Server server = *server_;
  async_util::JoinHandle<void> stopping = async_util::spawn(
      rt_.executor(), [server]() { return server.stop(std::chrono::seconds(10)); });
  // The virtual clock stands still: the grace does not run out.
  ASSERT_TRUE(wait_until([&] { return stopping.is_finished(); }, "the stop to end"));
  ASSERT_OK(run([&stopping]() { return stopping.join(); }));
  EXPECT_EQ(server_->connections(), 0u);
  EXPECT_FALSE(next(*a).has_value());
  // The client's sends fail once its link has ended.
  ASSERT_OK(run([&sending]() { return sending.join(); }));
}

}  // namespace
}  // namespace dovranel::server
