// Throughput of content identifiers over 1 MiB buffers, the size file contents are cut into.
//
//   hash_bench [Google Benchmark flags]   runs the benchmark
//   hash_bench --write-data FILE          writes 1 GiB of the benchmark's data to FILE (the
//                                         1 MiB buffer 1024 times), for timing another hasher
//                                         on the same bytes
//   hash_bench --hash-file FILE           reads FILE in 1 MiB chunks into one reused buffer
//                                         with read(2) and names each chunk, as a file's
//                                         contents are read into blobs; prints the MiB/s
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/hash.h"

namespace {

using dovranel::Bytes;

constexpr size_t kChunkBytes = size_t{1} << 20;
constexpr int kChunksInFile = 1024;

// Fixed pseudo-random bytes (splitmix64), so every run hashes the same data.
Bytes make_chunk() {
  Bytes out(kChunkBytes);
  uint64_t state = 0x5eed;
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    for (size_t b = 0; b < 8; ++b) out[i + b] = static_cast<uint8_t>(z >> (8 * b));
  }
  return out;
}

void BM_IdHash1MiB(benchmark::State& state) {
  const Bytes chunk = make_chunk();
  for (auto _ : state) {
    auto id = dovranel::Id::hash(chunk);
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkBytes);
}
BENCHMARK(BM_IdHash1MiB);

int write_data(const char* file) {
  const Bytes chunk = make_chunk();
  std::FILE* f = std::fopen(file, "wb");
  if (f == nullptr) {
    std::perror(file);
    return 1;
  }
  for (int i = 0; i < kChunksInFile; ++i) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) {
      std::perror(file);
      std::fclose(f);
      return 1;
    }
  }
  if (std::fclose(f) != 0) {
    std::perror(file);
    return 1;
  }
  return 0;
}

int hash_file(const char* file) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(file);
    return 1;
  }
  Bytes chunk(kChunkBytes);
  uint64_t total = 0;
  uint8_t mix = 0;  // keeps the identifiers in use
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    size_t have = 0;
    while (have < chunk.size()) {
      const ssize_t n = ::read(fd, chunk.data() + have, chunk.size() - have);
      if (n < 0) {
        std::perror(file);
        ::close(fd);
        return 1;
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    if (have == 0) break;
    mix ^= dovranel::Id::hash(dovranel::ByteView(chunk.data(), have)).bytes()[0];
    total += have;
    if (have < chunk.size()) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  std::printf("%.1f %u\n", static_cast<double>(total) / kChunkBytes / seconds, mix);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-data") return write_data(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--hash-file") return hash_file(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
