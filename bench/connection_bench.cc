// Speed of the encrypted message connection on loopback, next to plain TCP in the same run.
//
// Three shapes of traffic, each one way from a sending task to a receiving task:
//  - 1 MiB messages (`ProvideBlob` with a 1 MiB part, as file chunks travel);
//  - small messages (`Ack`, 28 bytes encoded, and a `NoOp` of 100 bytes encoded).
// The plain TCP baseline moves the same payload sizes as length-prefixed frames over a socket
// pair, with no encoding and no sealing. The sealing limit is what sealing and opening 1 MiB
// frames in memory allow: one core doing both, and two cores (one seals while the other opens,
// as the two ends of a connection do), in real time (what this machine gave the sealing alone
// under its load at the time) and in CPU time. Every benchmark runs five times, the runs of all
// of them shuffled together; after the runs the medians' ratios are printed. Before them a child
// process reports the peak memory that moving 1 MiB messages through one connection adds.
//
//   connection_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "protocol/connection.h"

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
constexpr size_t kHundred = 100;
// A burst of 16 chunks, after which the pipe stands empty, and a stream of 256 (one 256 MiB file,
// whose chunks follow each other through one connection without the pipe emptying between them).
constexpr int kBigPerIteration = 16;
constexpr int kBigStreamPerIteration = 256;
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
void BM_Encrypted1MiBStream(benchmark::State& state) {
  run_encrypted(state, chunk_message(), kBigStreamPerIteration);
}
void BM_PlainTcp1MiBStream(benchmark::State& state) {
  run_plain(state, dovranel::encoded_size(chunk_message()), kBigStreamPerIteration);
}
// A `NoOp` whose encoding is `size` bytes long.
ProtocolMessage noop_message(size_t size) {
  ProtocolMessage empty(ProtocolMessage::NoOp{});
  const size_t base = dovranel::encoded_size(empty);
  ProtocolMessage m(ProtocolMessage::NoOp{Bytes(size - base, 0x5a)});
  if (dovranel::encoded_size(m) != size) std::abort();
  return m;
}
void BM_Encrypted100(benchmark::State& state) {
  run_encrypted(state, noop_message(kHundred), kSmallPerIteration);
}
void BM_PlainTcp100(benchmark::State& state) { run_plain(state, kHundred, kSmallPerIteration); }

// Sealing and opening alone, in memory, one 1 MiB frame per item, in place as the connection
// does.
void BM_Seal1MiB(benchmark::State& state) {
  const size_t plain = dovranel::encoded_size(chunk_message());
  Bytes frame(plain + crypto_secretbox_MACBYTES, 0x5a);
  dovranel::crypt::Key key{};
  std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
  for (auto _ : state) {
    crypto_secretbox_easy(frame.data(), frame.data() + crypto_secretbox_MACBYTES, plain,
                          nonce.data(), key.data());
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_Open1MiB(benchmark::State& state) {
  const size_t plain = dovranel::encoded_size(chunk_message());
  Bytes frame(plain + crypto_secretbox_MACBYTES, 0x5a);
  dovranel::crypt::Key key{};
  std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
  Bytes sealed = frame;
  crypto_secretbox_easy(sealed.data(), sealed.data() + crypto_secretbox_MACBYTES, plain,
                        nonce.data(), key.data());
  for (auto _ : state) {
    state.PauseTiming();
    frame = sealed;
    state.ResumeTiming();
    if (crypto_secretbox_open_easy(frame.data(), frame.data(), frame.size(), nonce.data(),
                                   key.data()) != 0) {
      std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_EncryptedSmall(benchmark::State& state) {
  run_encrypted(state, ProtocolMessage(ProtocolMessage::Ack{}), kSmallPerIteration);
}
void BM_PlainTcpSmall(benchmark::State& state) {
  run_plain(state, kSmallPlain, kSmallPerIteration);
}
BENCHMARK(BM_Encrypted1MiB)->UseRealTime();
BENCHMARK(BM_PlainTcp1MiB)->UseRealTime();
BENCHMARK(BM_Encrypted1MiBStream)->UseRealTime();
BENCHMARK(BM_PlainTcp1MiBStream)->UseRealTime();
BENCHMARK(BM_EncryptedSmall)->UseRealTime();
BENCHMARK(BM_PlainTcpSmall)->UseRealTime();
BENCHMARK(BM_Encrypted100)->UseRealTime();
BENCHMARK(BM_PlainTcp100)->UseRealTime();
BENCHMARK(BM_Seal1MiB)->UseRealTime();
BENCHMARK(BM_Open1MiB)->UseRealTime();

// The console output, and the messages per second of each benchmark for the ratios: the median
// over its repetitions, in real time, and for the in-memory sealing also in CPU time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end() || !r.aggregate_name.empty()) continue;
      const std::string& name = r.run_name.function_name;
      rates_[name].push_back(it->second.value);
      if (r.cpu_accumulated_time > 0) {
        cpu_rates_[name].push_back(it->second.value * r.real_accumulated_time /
                                   r.cpu_accumulated_time);
      }
    }
  }
  void print_ratio(const char* what, const char* encrypted, const char* plain) const {
    const double e = median(rates_, encrypted);
    const double p = median(rates_, plain);
    if (e == 0 || p == 0) return;
    std::printf("%s: encrypted %.0f/s, plain TCP %.0f/s, encrypted / plain TCP = %.3f\n", what, e,
                p, e / p);
  }
  // The 1 MiB rate against the sealing limit on one core (one core seals and opens) and on two
  // (one seals while the other opens, as the two ends do), and against the lesser of plain TCP
  // and the two-core limit. The limit in real time is what the sealing alone achieved on this
  // machine under its load at the time, as the connection did; the limit in CPU time is what
  // an unshared core would allow.
  void print_limit(const char* what, const char* encrypted, const char* plain) const {
    const double e = median(rates_, encrypted);
    const double p = median(rates_, plain);
    for (const auto* table : {&rates_, &cpu_rates_}) {
      const double s = median(*table, "BM_Seal1MiB");
      const double o = median(*table, "BM_Open1MiB");
      if (e == 0 || p == 0 || s == 0 || o == 0) return;
      const double one_core = 1.0 / (1.0 / s + 1.0 / o);
      const double two_cores = std::min(s, o);
      std::printf("%s, sealing limit in %s time: %.0f/s on one core, %.0f/s on two; "
                  "encrypted / one-core limit = %.3f, encrypted / min(plain TCP, two-core limit) "
                  "= %.3f\n",
                  what, table == &rates_ ? "real" : "CPU", one_core, two_cores, e / one_core,
                  e / std::min(p, two_cores));
    }
  }

 private:
  using Rates = std::map<std::string, std::vector<double>>;
  static double median(const Rates& rates, const std::string& name) {
    auto it = rates.find(name);
    if (it == rates.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  Rates rates_;
  Rates cpu_rates_;
};

}  // namespace

// The peak resident set so far, in bytes (VmHWM).
size_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// In a child process (so that nothing else has touched the heap): the peak memory that moving
// 256 messages of 1 MiB through one connection adds to what the set-up and one message cost.
void report_peak_memory() {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto [client, server] = connection_pair();
    const ProtocolMessage m = chunk_message();
    auto move = [&](int n) {
      auto sender = [tx = client.sender, m, n]() { return send_messages(tx, m, n); };
      auto task = dovranel::async_util::spawn(runtime().executor(), std::move(sender));
      auto receive = [&]() -> awaitable<void> {
        for (int i = 0; i < n; ++i) {
          if (!co_await server.receiver.recv()) std::abort();
        }
        Status sent = co_await task.join();
        if (!sent.ok()) std::abort();
      };
      runtime().block_on(receive);
    };
    move(1);
    const size_t before = peak_rss();
    move(256);
    const size_t added = peak_rss() - before;
    std::printf("1 MiB messages: peak memory added by moving 256 of them through one connection "
                "(both ends): %.1f MiB = %.1f frames\n",
                static_cast<double>(added) / kBig, static_cast<double>(added) / kBig);
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

int main(int argc, char** argv) {
  report_peak_memory();
  // By default every benchmark runs five times, the runs of all benchmarks shuffled together (so
  // a change in the machine's load touches them alike); flags given override these.
  std::vector<char*> args{argv[0]};
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions.data());
  args.push_back(interleave.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("1 MiB messages", "BM_Encrypted1MiB", "BM_PlainTcp1MiB");
  reporter.print_limit("1 MiB messages", "BM_Encrypted1MiB", "BM_PlainTcp1MiB");
  reporter.print_ratio("1 MiB messages, a stream of 256", "BM_Encrypted1MiBStream",
                       "BM_PlainTcp1MiBStream");
  reporter.print_limit("1 MiB messages, a stream of 256", "BM_Encrypted1MiBStream",
                       "BM_PlainTcp1MiBStream");
  reporter.print_ratio("28-byte messages", "BM_EncryptedSmall", "BM_PlainTcpSmall");
  reporter.print_ratio("100-byte messages", "BM_Encrypted100", "BM_PlainTcp100");
  benchmark::Shutdown();
  return 0;
}
