// Events committed per second through the serving side of a source of truth, end to end over
// loopback: real TCP connections to the listener a daemon serves on, the encrypted link, the
// greeting and its token checked with the web API stand-in, then events sent one after another,
// each `Ack` awaited before the next event goes; by one client and by eight concurrent clients
// on one folder. Beside each, the journal store's own commit rate (write, then flush, per event,
// with as many writers: `commit_rate`, the reference of db_server_bench) measured in the same
// run on the same disk, and the ratio of the two. The four measurements are interleaved, the
// rounds repeated, and the medians printed.
//
//   server_bench [--rounds N] [--events N] [DIR]
//
// DIR (default: a new temporary directory, removed afterwards) holds the server's stores and the
// reference's. Every event names blobs the server already stores durably, so a commit is the
// journal write and its flush, as in the reference, plus everything the serving side adds.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_util.h"
#include "protocol/connection.h"
#include "protocol/crypt.h"
#include "storage/db_server.h"
#include "journal_ref.h"
#include "net/local_server.h"
#include "protocol/prot.h"
#include "net/server.h"
#include "webapi.h"

using namespace dovranel;
namespace asio = boost::asio;
using asio::ip::tcp;
using async_util::awaitable;
using prot::ProtocolMessage;
using Link = connection::MessageConnection<ProtocolMessage>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "u";
constexpr const char* kToken = "benchtoken1";
constexpr int kClients = 8;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "server_bench: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

BlobBytes blob_of(const std::string& s) {
  return Blob::header_bytes(Header{}, Bytes(s.begin(), s.end()));
}

// The serving side of one daemon on 127.0.0.1 (an ephemeral port): its stores under `dir`, the
// server over them, and the listener's accept loop that hands it every connection.
class ServingSide {
 public:
  ServingSide(async_util::Runtime& rt, const std::filesystem::path& dir,
              const std::string& api_base)
      : rt_(rt), stores_(local_server::ServingStores::open(dir, async_util::real_clock())) {
    auto [tx, rx] = async_util::unbounded_channel<local_server::Stream>();
    server::ServerSettings settings;
    settings.api_base = api_base;
    settings.user_id = kUser;
    server_.emplace(local_server::start_server(stores_, config_, std::move(rx),
                                               std::move(settings), sot_, rt.executor(),
                                               async_util::real_clock()));
    tcp::acceptor listener(rt.executor());
    const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
    listener.open(where.protocol());
    listener.bind(where);
    listener.listen();
    port_ = listener.local_endpoint().port();
    auto accept = [listener = std::move(listener), tx = std::move(tx)]() mutable
        -> awaitable<void> {
      co_await local_server::accept_local_connections(std::move(listener), std::move(tx),
                                                      async_util::real_clock());
    };
    tasks_.spawn(async_util::make_strand(rt.executor()), std::move(accept));
  }
  ~ServingSide() {
    // The listener goes with its task, and the server's accept loop with the listener's sender;
    // then what the write-behind layers hold is stored.
    rt_.block_on([this]() -> awaitable<void> {
      co_await tasks_.close_and_wait();
      Status s = co_await stores_.store_all();
      if (!s.ok()) die("storing: " + s.error().text());
    });
  }

  uint16_t port() const { return port_; }
  const prot::SourceOfTruth& source_of_truth() const { return sot_; }
  const std::shared_ptr<const Config>& config() const { return config_; }

  // Stores the blobs the events of `folder` name, durably, before any of them is sent.
  std::vector<Id> store_blobs(const std::string& folder) {
    auto ns = std::make_shared<const Namespace>(Namespace{kUser, folder});
    return rt_.block_on([this, ns]() -> awaitable<std::vector<Id>> {
      std::vector<Id> ids;
      for (const char* text : {"notes.txt", "the content of every event"}) {
        BlobBytes b = blob_of(text);
        ids.push_back(b.id);
        co_await stores_.blobs->save(ns, std::move(b));
      }
      Status s = co_await stores_.blobs->flush();
      if (!s.ok()) die("storing blobs: " + s.error().text());
      co_return ids;
    });
  }

 private:
  async_util::Runtime& rt_;
  std::shared_ptr<const Config> config_ = std::make_shared<Config>();
  prot::SourceOfTruth sot_ = prot::SourceOfTruth::machine(Uuid::new_v4());
  local_server::ServingStores stores_;
  std::optional<server::Server> server_;
  async_util::TaskGroup tasks_;
  uint16_t port_ = 0;
};

// The next message on `link` that is not a blob message; none at the link's end.
awaitable<std::optional<ProtocolMessage>> next_message(Link& link) {
  for (;;) {
    std::optional<ProtocolMessage> m = co_await link.receiver.recv();
    if (!m) co_return m;
    if (std::holds_alternative<std::shared_ptr<const prot::BlobMessage>>(m->value))
      die("the server asked for a blob it stores already");
    co_return m;
  }
}

// A client of the folder: a real connection, the greeting (pushing only, so the server sends it
// nothing but `Ack`s), the opening changelist acknowledged.
awaitable<Link> open_client(const ServingSide& side, const std::string& folder) {
  const async_util::Executor ex = co_await async_util::current_executor();
  tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), side.port()),
      asio::as_tuple(asio::use_awaitable));
  if (ec) die("connecting: " + ec.message());
  std::unique_ptr<connection::TcpOrTls> stream = connection::plain_tcp(std::move(socket));
  const prot::ConnectionRequest request = prot::PrimaryConnection{};
  Status written = co_await connection::write_message(*stream, request);
  if (!written.ok()) die("first frame: " + written.error().text());
  Result<Link> link = co_await connection::establish_connection<ProtocolMessage>(
      side.config(), std::move(stream), std::string("bench"), true,
      crypt::key_from(side.source_of_truth()), async_util::real_clock());
  if (!link.ok()) die("connection: " + link.error().text());
  prot::ClientHello hello;
  hello.greeting.mode = RwMode{true, false};
  hello.greeting.namespace_ = std::make_shared<const Namespace>(Namespace{kUser, folder});
  hello.greeting.auth_token = kToken;
  const ProtocolMessage greeting(std::move(hello));
  Status sent = co_await link->sender.send(greeting);
  if (!sent.ok()) die("greeting: " + sent.error().text());
  std::optional<ProtocolMessage> opening = co_await next_message(*link);
  if (!opening || !std::holds_alternative<prot::ChangelistAndRange>(opening->value))
    die("no opening changelist");
  const ProtocolMessage ack(ProtocolMessage::AckChangelist{});
  Status acked = co_await link->sender.send(ack);
  if (!acked.ok()) die("acknowledging the changelist: " + acked.error().text());
  co_return std::move(link).value();
}

// `clients` clients of a new folder, each committing `per_client` events one after another, the
// `Ack` of each awaited before the next is sent: events per second, counted from the moment
// every client is connected to the last `Ack`.
double server_rate(ServingSide& side, async_util::Runtime& rt, const std::string& folder,
                   int clients, uint64_t per_client) {
  const std::vector<Id> blobs = side.store_blobs(folder);
  std::vector<Link> links;
  rt.block_on([&]() -> awaitable<void> {
    for (int c = 0; c < clients; ++c) links.push_back(co_await open_client(side, folder));
  });
  const auto start = Clock::now();
  rt.block_on([&]() -> awaitable<void> {
    std::vector<async_util::JoinHandle<void>> tasks;
    for (int c = 0; c < clients; ++c) {
      auto client = [&link = links[static_cast<size_t>(c)], &blobs, c,
                     per_client]() -> awaitable<void> {
        for (uint64_t i = 0; i < per_client; ++i) {
          Event e = bench::make_event(static_cast<uint64_t>(c) * 1'000'000 + i);
          e.uuid = Uuid::new_v4();
          e.data.value = Write{blobs[0], Id(), blobs[1]};
          const ProtocolMessage m(e);
          Status s = co_await link.sender.send(m);
          if (!s.ok()) die("sending an event: " + s.error().text());
          std::optional<ProtocolMessage> reply = co_await next_message(link);
          const auto* ack = reply ? std::get_if<ProtocolMessage::Ack>(&reply->value) : nullptr;
          if (ack == nullptr || ack->uuid != e.uuid) die("no Ack for an event");
        }
      };
      tasks.push_back(async_util::spawn(rt.executor(), std::move(client)));
    }
    for (auto& t : tasks) {
      Status s = co_await t.join();
      if (!s.ok()) die(s.error().text());
    }
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  links.clear();  // the connections close
  return static_cast<double>(clients) * static_cast<double>(per_client) / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

uint64_t number_arg(const char* text, const char* name) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v == 0) die(fmt::format("{} must be a positive number", name));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rounds = 5, events = 1'000;
  std::optional<std::filesystem::path> given;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = number_arg(argv[++i], "--rounds");
    } else if (a == "--events" && i + 1 < argc) {
      events = number_arg(argv[++i], "--events");
    } else if (!a.starts_with("-") && !given) {
      given = a;
    } else {
      die("usage: server_bench [--rounds N] [--events N] [DIR]");
    }
  }
  std::filesystem::path dir;
  if (given) {
    dir = *given;
    std::filesystem::create_directories(dir);
  } else {
    char tmpl[] = "/tmp/server_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("making a temporary directory");
    dir = tmpl;
  }

  testbed::WebApiStandIn api;
  api.add_token(kToken, kUser);
  std::vector<double> ref1, srv1, ref8, srv8;
  {
    async_util::Runtime rt;
    db_server::BufferedLogStore reference(std::make_shared<db_server::KvToLog>(
        std::make_shared<db_server::DiskKvStore>(dir / "reference")));
    ServingSide side(rt, dir / "server", api.base_url());
    auto reference_ns = [](const std::string& name) {
      return std::make_shared<const Namespace>(Namespace{"bench", name});
    };
    std::printf("%llu events per client, %llu rounds; events/s\n",
                static_cast<unsigned long long>(events), static_cast<unsigned long long>(rounds));
    std::printf("round  store 1   server 1   store %d   server %d\n", kClients, kClients);
    for (uint64_t r = 0; r < rounds; ++r) {
      ref1.push_back(
          bench::commit_rate(reference, rt, reference_ns(fmt::format("one-{}", r)), 1, events));
      srv1.push_back(server_rate(side, rt, fmt::format("one-{}", r), 1, events));
      ref8.push_back(bench::commit_rate(reference, rt, reference_ns(fmt::format("many-{}", r)),
                                        kClients, events));
      srv8.push_back(server_rate(side, rt, fmt::format("many-{}", r), kClients, events));
      std::printf("%5llu %8.0f %10.0f %9.0f %10.0f\n", static_cast<unsigned long long>(r + 1),
                  ref1.back(), srv1.back(), ref8.back(), srv8.back());
      std::fflush(stdout);
    }
    rt.block_on([&]() -> awaitable<void> {
      Status s = co_await reference.close();
      if (!s.ok()) die("closing the reference journal: " + s.error().text());
    });
  }
  const double m_ref1 = median(ref1), m_srv1 = median(srv1);
  const double m_ref8 = median(ref8), m_srv8 = median(srv8);
  std::printf("medians:\n");
  std::printf("1 client:  server %8.0f events/s, journal store %8.0f events/s, ratio %.2f\n",
              m_srv1, m_ref1, m_srv1 / m_ref1);
  std::printf("%d clients: server %8.0f events/s, journal store %8.0f events/s, ratio %.2f\n",
              kClients, m_srv8, m_ref8, m_srv8 / m_ref8);
  if (!given) std::filesystem::remove_all(dir);
  return 0;
}
