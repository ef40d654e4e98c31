// The relay stand-in as the source of truth of a "server" folder: clients reach it through
// `connect` with the "server" target, their links keyed by the "server" form, and the project's
// journal server behind it commits and serves their events. Also the durability of that server
// as a process: killed with SIGKILL while events are in flight, every event it acknowledged is in
// its store with its blobs, and a restarted process serves them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "net/connect.h"
#include "protocol/crypt.h"
#include "storage/db_server.h"
#include "relay.h"
#include "serving.h"
#include "engine/syncblob.h"
#include "testutil.h"
#include "webapi.h"

namespace dovranel::testbed {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async_util::awaitable;
using prot::ProtocolMessage;
using Link = connection::MessageConnection<ProtocolMessage>;

constexpr auto kStepLimit = 30s;

BlobBytes blob_of(const std::string& s) {
  return Blob::header_bytes(Header{}, Bytes(s.begin(), s.end()));
}

db::NamespaceRef docs() { return std::make_shared<const Namespace>(Namespace{"u", "docs"}); }

// One client of the "server" folder "u"/"docs": its link and a blob exchange over its own store,
// which answers the server's requests for the blobs of the client's events.
struct FolderClient {
  Link link;
  syncblob::BlobSync blob_sync;
  std::shared_ptr<db::BlobStore> store;
};

class ServingTest : public testutil::AsyncTest {
 protected:
  ServingTest() { api_.add_token("goodtoken1", "u"); }

  ServingOptions serving() {
    ServingOptions so;
    so.main_dir = dir_.path();
    so.settings.api_base = api_.base_url();
    so.settings.user_id = "u";
    return so;
  }

  // Bounds a step in real time: a step that hangs fails with its own error.
  template <class F>
  auto bounded(F f) {
    return run([f = std::move(f)]() mutable {
      return async_util::with_timeout(async_util::real_clock(), kStepLimit, f());
    });
  }

  // Connects through the relay at `port` to the "server" target and greets from `offset`; the
  // link is keyed by `key_of` (the "server" form unless a test says otherwise).
  Result<FolderClient> open(uint16_t port, LogOffset offset = {},
                            prot::SourceOfTruth key_of = prot::SourceOfTruth::server()) {
    auto f = [this, port, offset, key_of]() -> awaitable<Result<FolderClient>> {
      connect::Settings cs;
      cs.relay_host = "127.0.0.1";
      cs.hole_punch.discovery_address = asio::ip::make_address_v4("127.0.0.1");
      config::Credentials creds;
      creds.user_id = "u";
      creds.authentication_token = "goodtoken1";
      auto stream = co_await connect::connect("127.0.0.1", port, prot::PrimaryConnection{}, creds,
                                              {}, std::nullopt, prot::SourceOfTruth::server(),
                                              false, cs);
      if (!stream.ok()) co_return std::move(stream).error();
      auto link = co_await connection::establish_connection<ProtocolMessage>(
          config_, std::move(*stream), std::string("server"), true, crypt::key_from(key_of),
          async_util::real_clock());
      if (!link.ok()) co_return std::move(link).error();
      prot::ClientHello h;
      h.greeting.mode = RwMode{true, true};
      h.greeting.namespace_ = docs();
      h.greeting.auth_token = "goodtoken1";
      h.start_offset = offset;
      Status sent = co_await link->sender.send(ProtocolMessage(std::move(h)));
      if (!sent.ok()) co_return std::move(sent).error();
      auto store = std::make_shared<db::InMemoryBlobStore>();
      const async_util::Executor ex = co_await async_util::current_executor();
      syncblob::BlobSync bs = syncblob::BlobSyncArgs{docs(), store, link->sender}.create(ex);
      co_return FolderClient{std::move(*link), bs, store};
    };
    return bounded(std::move(f));
  }

  // The next message other than a blob message (those go to the client's blob exchange); none
  // once the link has ended or the step's bound has passed.
  std::optional<ProtocolMessage> next(FolderClient& c) {
    auto f = [&c]() -> awaitable<Result<std::optional<ProtocolMessage>>> {
      for (;;) {
        std::optional<ProtocolMessage> m = co_await c.link.receiver.recv();
        if (!m) co_return m;
        auto* blob = std::get_if<std::shared_ptr<const prot::BlobMessage>>(&m->value);
        if (!blob) co_return m;
        Status st = co_await c.blob_sync.receive(*blob);
        if (!st.ok()) co_return std::move(st).error();
      }
    };
    Result<std::optional<ProtocolMessage>> r = bounded(std::move(f));
    EXPECT_OK(r);
    return r.ok() ? std::move(*r) : std::nullopt;
  }

  // Reads the opening changelist and acknowledges it.
  std::optional<prot::ChangelistAndRange> begin(FolderClient& c) {
    std::optional<ProtocolMessage> m = next(c);
    if (!m) return std::nullopt;
    auto* cl = std::get_if<prot::ChangelistAndRange>(&m->value);
    if (cl == nullptr) {
      ADD_FAILURE() << "expected a changelist, got " << prot::display_string(*m);
      return std::nullopt;
    }
    send(c, ProtocolMessage(ProtocolMessage::AckChangelist{}));
    return *cl;
  }

  void send(FolderClient& c, ProtocolMessage m) {
    EXPECT_OK(bounded([&c, m = std::move(m)]() { return c.link.sender.send(m); }));
  }

  // An event writing `content` at a path named `name`, its blobs in the client's store.
  Event event(FolderClient& c, const std::string& name, const std::string& content,
              std::map<Id, BlobBytes>& blobs) {
    BlobBytes path = blob_of(name), after = blob_of(content);
    for (const BlobBytes& b : {path, after}) {
      run([&c, b]() -> awaitable<void> { co_await c.store->save(docs(), b); });
      blobs[b.id] = b;
    }
    Event e;
    e.uuid = Uuid::new_v4();
    e.data.value = Write{path.id, Id(), after.id};
    e.source = Uuid::new_v4();
    return e;
  }

  testutil::TempDir dir_;
  WebApiStandIn api_;
  std::shared_ptr<const Config> config_ = std::make_shared<Config>();
};

TEST_F(ServingTest, RelayServesAServerFolderWithTheJournalServer) {
  RelayOptions o;
  serve_server_folders(o, serving(), rt_.executor());
  auto relay = RelayStandIn::start(rt_.executor(), std::move(o));
  ASSERT_OK(relay);

  auto a = open((*relay)->port());
  ASSERT_OK(a);
  auto first = begin(*a);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->changelist.entries.empty());
  std::map<Id, BlobBytes> blobs;
  Event e = event(*a, "notes.txt", "first words", blobs);
  send(*a, ProtocolMessage(e));
  // The server fetches the blobs from the client, commits, acknowledges and pushes the event back.
  bool acked = false, pushed = false;
  while (!acked || !pushed) {
    std::optional<ProtocolMessage> m = next(*a);
    ASSERT_TRUE(m.has_value());
    if (auto* ack = std::get_if<ProtocolMessage::Ack>(&m->value)) acked = ack->uuid == e.uuid;
    if (auto* ev = std::get_if<Event>(&m->value)) pushed = ev->uuid == e.uuid;
  }

  // A second client gets the event in its opening changelist.
  auto b = open((*relay)->port());
  ASSERT_OK(b);
  auto second = begin(*b);
  ASSERT_TRUE(second.has_value());
  const Write& w = std::get<Write>(e.data.value);
  EXPECT_EQ(second->end.index, 1u);
  EXPECT_EQ(second->changelist.entries.at(w.path), (ChangelistEntry{Id(), w.after}));
  const auto requests = (*relay)->requests();
  EXPECT_THAT(requests, testing::Each(prot::ConnectionRequest(prot::PrimaryConnection{})));
  EXPECT_EQ(requests.size(), 2u);

  // A link keyed by anything but the "server" form is not served.
  auto stranger = open((*relay)->port(), {}, prot::SourceOfTruth::machine(Uuid::new_v4()));
  ASSERT_OK(stranger);
  std::optional<ProtocolMessage> none = next(*stranger);
  EXPECT_FALSE(none.has_value()) << prot::display_string(*none);
}

// ---- The server as a process -------------------------------------------------------------------

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The relay stand-in program serving "server" folders from `dir`, its output in `out` (a file of
// its own, read for the port). Runs while its standard input is open; the destructor kills it if
// it still runs.
class StandInProcess {
 public:
  StandInProcess(const std::filesystem::path& dir, const std::string& api_base,
                 const std::filesystem::path& out) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(DOVRANEL_RELAY_STANDIN, DOVRANEL_RELAY_STANDIN, "--serve-dir", dir.c_str(),
            "--user-id", "u", "--api-base", api_base.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
    // Waits (real time, bounded) for the port.
    testutil::poll_until(
        [&] {
          std::istringstream text(slurp(out));
          std::string word;
          return text >> word && word == "listening" && text >> port_;
        },
        kStepLimit);
  }
  ~StandInProcess() { kill(); }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  uint16_t port() const { return port_; }

  // SIGKILL, then reaps it.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
};

TEST_F(ServingTest, KilledServerKeepsEveryAcknowledgedEventAndItsBlobs) {
  const auto out = dir_.path() / "stand-in.out";
  const auto served = dir_.path() / "served";
  std::set<Uuid> acked;
  std::map<Id, BlobBytes> blobs;
  std::map<Uuid, Write> writes;
  {
    StandInProcess server(served, api_.base_url(), out);
    ASSERT_NE(server.port(), 0) << slurp(out);
    auto c = open(server.port());
    ASSERT_OK(c);
    ASSERT_TRUE(begin(*c).has_value());
    // Many events in flight; the process dies as soon as a third of them are acknowledged.
    constexpr int kEvents = 60;
    for (int i = 0; i < kEvents; ++i) {
      Event e = event(*c, "file-" + std::to_string(i), "content " + std::to_string(i), blobs);
      writes[e.uuid] = std::get<Write>(e.data.value);
      send(*c, ProtocolMessage(e));
    }
    while (acked.size() < kEvents / 3) {
      std::optional<ProtocolMessage> m = next(*c);
      ASSERT_TRUE(m.has_value()) << slurp(out);
      if (auto* ack = std::get_if<ProtocolMessage::Ack>(&m->value)) acked.insert(ack->uuid);
    }
    server.kill();
    // Acknowledgements already on their way count too: they were sent, so they were promised.
    for (;;) {
      std::optional<ProtocolMessage> m = next(*c);
      if (!m) break;
      if (auto* ack = std::get_if<ProtocolMessage::Ack>(&m->value)) acked.insert(ack->uuid);
    }
  }

  // What is on disk, read by the store itself.
  auto kv = std::make_shared<db_server::DiskKvStore>(served / "db");
  db_server::KvToLog journal(kv);
  db_server::KvToBlob store(kv);
  auto read = [&]() -> awaitable<Result<std::vector<Event>>> {
    auto reader = co_await journal.read(docs());
    if (!reader.ok()) co_return std::move(reader).error();
    std::vector<Event> events;
    for (;;) {
      auto e = co_await (*reader)->next(db::Block::No);
      if (!e.ok()) co_return std::move(e).error();
      if (!e->has_value()) co_return events;
      events.push_back(**e);
    }
  };
  Result<std::vector<Event>> events = run(read);
  ASSERT_OK(events);
  std::set<Uuid> stored;
  for (const Event& e : *events) EXPECT_TRUE(stored.insert(e.uuid).second) << "stored twice";
  for (const Uuid& u : acked) {
    ASSERT_TRUE(stored.contains(u)) << "acknowledged but lost: " << u.to_string();
    const Write& w = writes.at(u);
    for (const Id& id : {w.path, w.after}) {
      auto loaded = run([&]() { return store.try_load(docs(), id); });
      ASSERT_TRUE(loaded.has_value()) << "blob of an acknowledged event lost";
      EXPECT_EQ(loaded->id, id);
      EXPECT_TRUE(std::ranges::equal(loaded->bytes, blobs.at(id).bytes));
    }
  }

  // A new process over the same store serves them all.
  const auto out_again = dir_.path() / "stand-in-again.out";
  StandInProcess again(served, api_.base_url(), out_again);
  ASSERT_NE(again.port(), 0) << slurp(out_again);
  auto c = open(again.port());
  ASSERT_OK(c);
  auto replay = begin(*c);
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->end.index, events->size());
  for (const Uuid& u : acked) {
    const Write& w = writes.at(u);
    EXPECT_EQ(replay->changelist.entries.at(w.path), (ChangelistEntry{Id(), w.after}));
  }
}

}  // namespace
}  // namespace dovranel::testbed
