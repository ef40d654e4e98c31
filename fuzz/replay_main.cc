// Runs a fuzz target without libFuzzer, built with the normal compiler (and its sanitizers), so
// that every test run checks the targets:
//
//   NAME_replay PATH...                      replays saved inputs (a file, or every file of a
//                                            directory)
//   NAME_replay --mutate=RUNS [--seed=S] [--seconds=T] PATH...
//                                            also runs up to RUNS inputs made by mutating the
//                                            saved ones (bit flips, interesting values,
//                                            insertions, erasures, truncations, splices), for at
//                                            most T seconds; input I of seed S is always the same
//   NAME_replay --seed=S --only=I PATH...    runs mutated input I of seed S alone
//
// The seed is printed (a random one when none is given). An input that faults, or that makes a
// single allocation far beyond its size, is written to "crash-NAME-seedS-I" (or
// "crash-NAME-FILE" for a saved input) in $FUZZ_ARTIFACT_DIR or the working directory, and its
// seed and number are printed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DOVRANEL_REPLAY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DOVRANEL_REPLAY_SANITIZED 1
#endif
#endif
#ifndef DOVRANEL_REPLAY_SANITIZED
#define DOVRANEL_REPLAY_SANITIZED 0
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" void __sanitizer_set_death_callback(void (*)()) __attribute__((weak));

namespace {

// ---- The allocation bound ----------------------------------------------------------------------

// A decoder may allocate what the input holds, a bounded multiple of it, or a fixed amount (the
// largest frame a connection accepts, a chunk's largest uncompressed size); never what a length
// field merely claims.
constexpr size_t kAllocationFloor = 16u << 20;
constexpr size_t kAllocationFactor = 64;

std::atomic<size_t> g_bound{0};  // 0: not checking (between inputs)

void report_allocation(size_t n);

inline void note_allocation(size_t n) {
  const size_t bound = g_bound.load(std::memory_order_relaxed);
  if (bound != 0 && n > bound) report_allocation(n);
}

void* allocate(size_t n) {
  note_allocation(n);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(size_t n, std::align_val_t a) {
  note_allocation(n);
  const size_t align = std::max(static_cast<size_t>(a), sizeof(void*));
  void* p = nullptr;
  if (::posix_memalign(&p, align, n == 0 ? 1 : n) != 0) throw std::bad_alloc();
  return p;
}

// ---- The input being run, for the report of a fault ------------------------------------------

const char* g_target = "fuzz";
const uint8_t* g_data = nullptr;
size_t g_size = 0;
std::string g_name;  // "seed<S>-<I>" or the saved file's name
std::string g_artifact_dir = ".";
std::atomic<bool> g_reported{false};

void write_artifact() {
  if (g_data == nullptr || g_reported.exchange(true)) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/crash-%s-%s", g_artifact_dir.c_str(), g_target,
                g_name.c_str());
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    size_t done = 0;
    while (done < g_size) {
      const ssize_t n = ::write(fd, g_data + done, g_size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  std::fprintf(stderr, "\n%s: input %s (%zu bytes) failed; saved as %s\n", g_target,
               g_name.c_str(), g_size, path);
  std::fflush(stderr);
}

void on_signal(int sig) {
  write_artifact();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void report_allocation(size_t n) {
  g_bound.store(0);  // what follows may allocate
  std::fprintf(stderr, "ALLOCATION BOUND: %zu bytes allocated at once for an input of %zu bytes\n",
               n, g_size);
  std::abort();
}

// Runs one input from a copy of exactly its size, so that a read past its end is seen by the
// sanitizers.
void run_one(const std::vector<uint8_t>& input, std::string name) {
  auto* copy = new uint8_t[input.empty() ? 1 : input.size()];
  std::copy(input.begin(), input.end(), copy);
  g_name = std::move(name);
  g_data = copy;
  g_size = input.size();
  g_bound.store(kAllocationFloor + kAllocationFactor * input.size());
  LLVMFuzzerTestOneInput(copy, input.size());
  g_bound.store(0);
  g_data = nullptr;
  delete[] copy;
}

// ---- Mutations -------------------------------------------------------------------------------

constexpr size_t kMaxMutatedSize = 16 * 1024;

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Input `index` of `seed`: one to four mutations of a saved input.
std::vector<uint8_t> mutated(const std::vector<std::vector<uint8_t>>& corpus, uint64_t seed,
                             uint64_t index) {
  std::mt19937_64 rng(mix(seed) ^ mix(index + 1));
  auto below = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  std::vector<uint8_t> in = corpus[below(corpus.size())];
  static constexpr uint64_t kInteresting[] = {0,          1,          0x7f,       0x80,
                                              0xff,       0x100,      0x7fff,     0xffff,
                                              0x10000,    0x7fffffff, 0x80000000, 0xffffffff,
                                              0x186a0,    0x800000,   ~0ull,      1ull << 63};
  const int count = 1 + static_cast<int>(below(4));
  for (int m = 0; m < count; ++m) {
    switch (below(9)) {
      case 0:  // flip a bit
        if (!in.empty()) in[below(in.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:  // a random byte
        if (!in.empty()) in[below(in.size())] = static_cast<uint8_t>(rng());
        break;
      case 2: {  // an interesting integer of 1, 2, 4 or 8 bytes, either byte order
        if (in.empty()) break;
        const size_t width = size_t{1} << below(4);
        const uint64_t v = kInteresting[below(std::size(kInteresting))];
        const bool big = below(2) == 1;
        const size_t at = below(in.size());
        for (size_t i = 0; i < width && at + i < in.size(); ++i) {
          const size_t shift = 8 * (big ? width - 1 - i : i);
          in[at + i] = static_cast<uint8_t>(v >> shift);
        }
        break;
      }
      case 3: {  // insert random bytes
        const size_t at = below(in.size() + 1);
        const size_t n = 1 + below(16);
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
      }
      case 4: {  // erase a piece
        if (in.empty()) break;
        const size_t at = below(in.size());
        const size_t n = 1 + below(std::min<size_t>(in.size() - at, 64));
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at),
                 in.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 5:  // truncate
        in.resize(below(in.size() + 1));
        break;
      case 6: {  // splice: this input's front, another's back
        const auto& other = corpus[below(corpus.size())];
        in.resize(below(in.size() + 1));
        const size_t from = below(other.size() + 1);
        in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 7: {  // repeat a piece
        if (in.empty()) break;
        const size_t at = below(in.size());
        const size_t n = 1 + below(std::min<size_t>(in.size() - at, 256));
        std::vector<uint8_t> piece(in.begin() + static_cast<std::ptrdiff_t>(at),
                                   in.begin() + static_cast<std::ptrdiff_t>(at + n));
        const size_t to = below(in.size() + 1);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(to), piece.begin(), piece.end());
        break;
      }
      case 8:  // another part of the target (the first byte picks it)
        if (!in.empty()) in[0] = static_cast<uint8_t>(rng());
        break;
    }
    if (in.size() > kMaxMutatedSize) in.resize(kMaxMutatedSize);
  }
  return in;
}

// ---- Arguments -------------------------------------------------------------------------------

std::optional<uint64_t> number_arg(std::string_view arg, std::string_view name) {
  if (!arg.starts_with(name)) return std::nullopt;
  const std::string value(arg.substr(name.size()));
  char* end = nullptr;
  const unsigned long long v = std::strtoull(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0') {
    std::fprintf(stderr, "bad number in %s\n", std::string(arg).c_str());
    std::exit(2);
  }
  return v;
}

bool read_file(const std::filesystem::path& p, std::vector<uint8_t>& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

#if DOVRANEL_REPLAY_SANITIZED
// The sanitizer's own allocator stays in place (it finds mismatched frees); its hook sees every
// allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace {
void on_malloc(const volatile void*, size_t n) { note_allocation(n); }
void on_free(const volatile void*) {}
void install_allocation_check() { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }
}  // namespace
#else
namespace {
void install_allocation_check() {}
}  // namespace

// Every allocation through `new` passes the bound check.
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif

int main(int argc, char** argv) {
  static std::string target = std::filesystem::path(argv[0]).filename().string();
  if (target.ends_with("_replay")) target.resize(target.size() - 7);
  g_target = target.c_str();
  if (const char* dir = std::getenv("FUZZ_ARTIFACT_DIR"); dir != nullptr && *dir != '\0') {
    g_artifact_dir = dir;
  }

  std::optional<uint64_t> runs, seed, seconds, only;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto v = number_arg(arg, "--mutate=")) {
      runs = v;
    } else if (auto s = number_arg(arg, "--seed=")) {
      seed = s;
    } else if (auto t = number_arg(arg, "--seconds=")) {
      seconds = t;
    } else if (auto o = number_arg(arg, "--only=")) {
      only = o;
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    } else {
      std::error_code ec;
      if (std::filesystem::is_directory(arg, ec)) {
        std::vector<std::filesystem::path> in_dir;
        for (const auto& e : std::filesystem::directory_iterator(arg)) {
          if (e.is_regular_file()) in_dir.push_back(e.path());
        }
        std::sort(in_dir.begin(), in_dir.end());
        files.insert(files.end(), in_dir.begin(), in_dir.end());
      } else {
        files.emplace_back(arg);
      }
    }
  }
  if (only && !seed) {
    std::fprintf(stderr, "--only needs --seed\n");
    return 2;
  }

  install_allocation_check();
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_signal);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(write_artifact);

  std::vector<std::vector<uint8_t>> corpus;
  for (const auto& f : files) {
    std::vector<uint8_t> data;
    if (!read_file(f, data)) {
      std::fprintf(stderr, "%s: cannot open\n", f.c_str());
      return 1;
    }
    corpus.push_back(std::move(data));
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }

  if (only) {
    std::printf("%s: seed %llu, input %llu\n", g_target, static_cast<unsigned long long>(*seed),
                static_cast<unsigned long long>(*only));
    std::fflush(stdout);
    run_one(mutated(corpus, *seed, *only), "seed" + std::to_string(*seed) + "-" +
                                               std::to_string(*only));
    return 0;
  }

  for (size_t i = 0; i < corpus.size(); ++i) run_one(corpus[i], files[i].filename().string());
  std::printf("replayed %zu inputs\n", corpus.size());

  if (runs) {
    if (!seed) seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
    std::printf("%s: mutating with seed %llu (reproduce one input with --seed=%llu --only=I)\n",
                g_target, static_cast<unsigned long long>(*seed),
                static_cast<unsigned long long>(*seed));
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    uint64_t done = 0;
    for (; done < *runs; ++done) {
      if (seconds && (done & 15) == 0 &&
          std::chrono::steady_clock::now() - start >= std::chrono::seconds(*seconds)) {
        break;
      }
      run_one(mutated(corpus, *seed, done), "seed" + std::to_string(*seed) + "-" +
                                                std::to_string(done));
    }
    std::printf("ran %llu mutated inputs\n", static_cast<unsigned long long>(done));
  }
  return 0;
}
