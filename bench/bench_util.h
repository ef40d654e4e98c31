// Helpers shared by the plain (non-Google-Benchmark) benchmark programs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "storage/fs.h"

namespace dovranel::bench {

using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = 1 << 20;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One MiB of test data: half random bytes, half repetitive text, so that compression has real
// work to do without the data being trivially compressible.
inline Bytes make_chunk(std::mt19937_64& gen) {
  static const std::string text = "the quick brown fox jumps over the lazy dog ";
  Bytes chunk(kMiB);
  for (size_t j = 0; j < kMiB / 2; ++j) chunk[j] = static_cast<uint8_t>(gen());
  for (size_t j = kMiB / 2; j < kMiB; ++j) chunk[j] = text[j % text.size()];
  return chunk;
}

// Writes `mib` chunks of `make_chunk` data (always the same for the same size) to `p`.
inline void make_data(const std::filesystem::path& p, uint64_t mib) {
  std::mt19937_64 gen(42);
  fs::File out(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.is_open()) {
    std::perror("creating data file");
    std::exit(1);
  }
  for (uint64_t i = 0; i < mib; ++i) {
    Bytes chunk = make_chunk(gen);
    if (!out.write_all_blocking(ByteView(chunk)).ok()) {
      std::perror("writing data file");
      std::exit(1);
    }
  }
}

// Runs `f` once and lowers `best` to its wall-clock time in seconds if it was faster: for
// measurements taken in interleaved rounds.
inline void keep_best(double& best, const std::function<void()>& f) {
  auto t = Clock::now();
  f();
  best = std::min(best, seconds_since(t));
}

// The best wall-clock time of three runs of `f`, in seconds.
inline double best_of_3(const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) keep_best(best, f);
  return best;
}

}  // namespace dovranel::bench
