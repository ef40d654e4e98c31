// Speed of the encrypted message connection on loopback, next to plain TCP in the same run.
//
// Two shapes of traffic, each one way from a sending task to a receiving task:
//  - 1 MiB messages (`ProvideBlob` with a 1 MiB part, as file chunks travel);
//  - small messages (`Ack`, 28 bytes encoded).
// The plain TCP baseline moves the same payload sizes as length-prefixed frames over a socket
// pair, with no encoding and no sealing. After the runs the ratios encrypted / plain are printed.
//
//   connection_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <map>
#include <string>

#include "connection.h"

namespace {

namespace asio = boost::asio;
using dovranel::Bytes;
using dovranel::Result;
using dovranel::Status;
using dovranel::async_util::awaitable;
using dovranel::async_util::Runtime;
using dovranel::connection::MessageConnection;
using dovranel::prot::ProtocolMessage;

constexpr size_t kBig = size_t{1} << 20;
constexpr size_t kSmallPlain = 28;  // the encoded size of an `Ack`
constexpr int kBigPerIteration = 16;
constexpr int kSmallPerIteration = 2048;

Runtime& runtime() {
  static Runtime rt(2);
  return rt;
}

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> socket_pair() {
  asio::ip::tcp::acceptor acceptor(runtime().executor(),
                                   {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(runtime().executor());
  a.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket b = acceptor.accept(runtime().executor());
  a.set_option(asio::ip::tcp::no_delay(true));
  b.set_option(asio::ip::tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

using Conn = MessageConnection<ProtocolMessage>;

std::pair<Conn, Conn> connection_pair() {
  auto [a, b] = socket_pair();
  auto config = std::make_shared<dovranel::Config>();
  dovranel::crypt::Key key{};
  key.fill(3);
  auto server = [&, s = dovranel::connection::plain_tcp(std::move(b))]() mutable {
    return dovranel::connection::establish_connection<ProtocolMessage>(config, std::move(s),
                                                                       std::nullopt, false, key);
  };
  auto h = dovranel::async_util::spawn(runtime().executor(), std::move(server));
  auto client = [&, s = dovranel::connection::plain_tcp(std::move(a))]() mutable {
    return dovranel::connection::establish_connection<ProtocolMessage>(config, std::move(s),
                                                                       std::nullopt, true, key);
  };
  Result<Conn> c = runtime().block_on(std::move(client));
  auto join = [&]() { return h.join(); };
  Result<Result<Conn>> s = runtime().block_on(join);
  if (!c.ok() || !s.ok() || !s->ok()) std::abort();
  return {std::move(*c), std::move(**s)};
}

awaitable<void> send_messages(dovranel::async_util::Sender<ProtocolMessage> tx,
                              ProtocolMessage m, int n) {
  for (int i = 0; i < n; ++i) {
    Status s = co_await tx.send(m);
    if (!s.ok()) std::abort();
  }
}

void run_encrypted(benchmark::State& state, const ProtocolMessage& m, int per_iteration) {
  auto [client, server] = connection_pair();
  Conn& rx = server;
  for (auto _ : state) {
    auto sender = [tx = client.sender, m, per_iteration]() {
      return send_messages(tx, m, per_iteration);
    };
    auto task = dovranel::async_util::spawn(runtime().executor(), std::move(sender));
    auto receive = [&]() -> awaitable<void> {
      for (int i = 0; i < per_iteration; ++i) {
        auto got = co_await rx.receiver.recv();
        if (!got) std::abort();
      }
      Status sent = co_await task.join();
      if (!sent.ok()) std::abort();
    };
    runtime().block_on(receive);
  }
  state.SetItemsProcessed(state.iterations() * per_iteration);
  state.SetBytesProcessed(state.iterations() * per_iteration *
                          static_cast<int64_t>(dovranel::encoded_size(m)));
}

// Length-prefixed frames of `size` bytes over a plain socket pair.
awaitable<void> write_frames(asio::ip::tcp::socket& s, size_t size, int n) {
  Bytes frame(4 + size, 0x5a);
  frame[0] = static_cast<uint8_t>(size >> 24);
  frame[1] = static_cast<uint8_t>(size >> 16);
  frame[2] = static_cast<uint8_t>(size >> 8);
  frame[3] = static_cast<uint8_t>(size);
  for (int i = 0; i < n; ++i) {
    co_await asio::async_write(s, asio::buffer(frame), asio::use_awaitable);
  }
}

awaitable<void> read_frames(asio::ip::tcp::socket& s, int n) {
  Bytes body;
  for (int i = 0; i < n; ++i) {
    uint8_t len[4];
    co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
    const size_t size = (size_t{len[0]} << 24) | (size_t{len[1]} << 16) |
                        (size_t{len[2]} << 8) | size_t{len[3]};
    body.resize(size);
    co_await asio::async_read(s, asio::buffer(body), asio::use_awaitable);
  }
}

void run_plain(benchmark::State& state, size_t size, int per_iteration) {
  auto [a, b] = socket_pair();
  for (auto _ : state) {
    auto writer = [&]() { return write_frames(a, size, per_iteration); };
    auto task = dovranel::async_util::spawn(runtime().executor(), std::move(writer));
    auto reader = [&]() -> awaitable<void> {
      co_await read_frames(b, per_iteration);
      Status written = co_await task.join();
      if (!written.ok()) std::abort();
    };
    runtime().block_on(reader);
  }
  state.SetItemsProcessed(state.iterations() * per_iteration);
  state.SetBytesProcessed(state.iterations() * per_iteration * static_cast<int64_t>(size));
}

// One chunk as the blob exchange sends it.
ProtocolMessage chunk_message() {
  dovranel::BlobPart part{0, dovranel::SharedBytes(Bytes(kBig, 0x5a)), kBig};
  return ProtocolMessage(dovranel::prot::BlobMessage(dovranel::prot::ProvideBlob{{}, part}));
}
void BM_Encrypted1MiB(benchmark::State& state) {
  run_encrypted(state, chunk_message(), kBigPerIteration);
}
void BM_PlainTcp1MiB(benchmark::State& state) {
  run_plain(state, dovranel::encoded_size(chunk_message()), kBigPerIteration);
}
void BM_EncryptedSmall(benchmark::State& state) {
  run_encrypted(state, ProtocolMessage(ProtocolMessage::Ack{}), kSmallPerIteration);
}
void BM_PlainTcpSmall(benchmark::State& state) {
  run_plain(state, kSmallPlain, kSmallPerIteration);
}
BENCHMARK(BM_Encrypted1MiB)->UseRealTime();
BENCHMARK(BM_PlainTcp1MiB)->UseRealTime();
BENCHMARK(BM_EncryptedSmall)->UseRealTime();
BENCHMARK(BM_PlainTcpSmall)->UseRealTime();

// The console output, and the messages per second of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && r.aggregate_name.empty()) {
        rate_[r.run_name.function_name] = it->second.value;
      }
    }
  }
  void print_ratio(const char* what, const char* encrypted, const char* plain) const {
    auto e = rate_.find(encrypted);
    auto p = rate_.find(plain);
    if (e == rate_.end() || p == rate_.end() || p->second == 0) return;
    std::printf("%s: encrypted / plain TCP = %.3f\n", what, e->second / p->second);
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("1 MiB messages", "BM_Encrypted1MiB", "BM_PlainTcp1MiB");
  reporter.print_ratio("small messages", "BM_EncryptedSmall", "BM_PlainTcpSmall");
  benchmark::Shutdown();
  return 0;
}
