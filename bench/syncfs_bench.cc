// The engine's first pass over a root, next to `b3sum` over the same files in the same run, and
// the peak memory of a first pass over many paths.
//
//   syncfs_bench [--files N] [--big-mib M] [--memory-paths P] [--dir DIR]
//
// First pass: a root of N small files (4 KiB each, 100 to a directory; default 10000) and one
// file of M MiB (default 64; 1024 is the full-size run), walked by a fresh engine over the real
// stack (compression on) with a client that acknowledges every event at once; the time runs
// from the start of the walk until every path has been handed on. The reference is
// `b3sum` (all threads) over the same files, run right after, both with the files in the page
// cache (a warm-up pass reads them first). Peak memory: a child process makes a root of P empty
// files (default 20000; 100000 is the full-size run), runs the first pass over it and reports
// its peak resident set before and after the pass.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/async_util.h"
#include "bench_util.h"
#include "base/common.h"
#include "storage/db.h"
#include "storage/fs.h"
#include "storage/kvfs.h"
#include "engine/syncfs.h"

namespace {

using namespace dovranel;
using namespace dovranel::bench;
namespace stdfs = std::filesystem;

// Pushes that end at once.
class NullOps final : public kvfs::BlobSyncOps {
 public:
  async_util::awaitable<async_util::JoinHandle<Id>> spawn_push(BlobBytes blob) override {
    async_util::Executor ex = co_await async_util::current_executor();
    auto task = [id = blob.id]() -> async_util::awaitable<Id> { co_return id; };
    co_return async_util::spawn(ex, std::move(task));
  }
  std::unique_ptr<kvfs::ChunkLoads> load_ids(std::vector<Id>) override { return nullptr; }
};

// Acknowledges every event at once and counts them.
class CountingClient final : public syncfs::EventClient {
 public:
  async_util::awaitable<Status> deliver_event(EventKind, Uuid) override {
    ++events;
    co_return Status();
  }
  std::atomic<size_t> events{0};
};

// Makes `n` files of `size` bytes, 100 to a directory; returns the number of directories.
size_t make_tree(const stdfs::path& root, size_t n, size_t size) {
  std::mt19937_64 gen(7);
  std::string content(size, 'x');
  size_t dirs = 0;
  for (size_t i = 0; i < n; ++i) {
    stdfs::path dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) {
      stdfs::create_directories(dir);
      ++dirs;
    }
    for (auto& c : content) c = static_cast<char>('a' + gen() % 26);
    std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary) << content;
  }
  return dirs;
}

// One first pass of a fresh engine over `root`, until `expected` paths have been handed on.
// Returns the seconds it took.
double first_pass(async_util::Runtime& rt, const stdfs::path& root, size_t expected) {
  auto config = std::make_shared<const Config>();
  fs::FsBuilder builder{root, config, std::make_shared<const std::vector<stdfs::path>>(), true,
                        {}};
  fs::FsPtr stack = builder.build();
  auto client = std::make_shared<CountingClient>();
  syncfs::ClientOverlord overlord;
  overlord.set_actor(client);
  syncfs::FsSyncArgs args;
  args.ns = std::make_shared<const Namespace>(Namespace{"bench", "root"});
  args.fs = stack;
  args.blob_store = std::make_shared<db::InMemoryBlobStore>();
  args.config = config;
  args.client = overlord;
  args.kvfs = kvfs::KvfsArgs{stack, config, std::make_shared<NullOps>()}.create();
  auto engine = std::make_shared<syncfs::FsSync>(args, Changelist{}, rt.executor());
  auto t = Clock::now();
  {
    syncfs::EngineRun background(engine);
    auto body = [engine]() -> async_util::awaitable<void> {
      co_await syncfs::walk(engine, stdfs::path());
    };
    rt.block_on(std::move(body));
    while (client->events.load() < expected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seconds_since(t);
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int run_command(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 10000, big_mib = 64, memory_paths = 20000;
  stdfs::path dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") {
      files = std::stoull(argv[i + 1]);
    } else if (a == "--big-mib") {
      big_mib = std::stoull(argv[i + 1]);
    } else if (a == "--memory-paths") {
      memory_paths = std::stoull(argv[i + 1]);
    } else if (a == "--dir") {
      dir = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: syncfs_bench [--files N] [--big-mib M] [--memory-paths P] [--dir DIR]\n");
      return 2;
    }
  }
  stdfs::path base = dir / ("syncfs_bench." + std::to_string(::getpid()));

  // Peak memory, in a child so that nothing else has grown the process before.
  pid_t child = ::fork();
  if (child == 0) {
    stdfs::path root = base / "many";
    size_t dirs = make_tree(root, memory_paths, 0);
    long before = peak_rss_kib();
    async_util::Runtime rt;
    double s = first_pass(rt, root, memory_paths + dirs);
    std::printf("first pass over %zu paths: %.2f s, peak resident %ld MiB (%ld MiB before)\n",
                memory_paths + dirs, s, peak_rss_kib() / 1024, before / 1024);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  stdfs::remove_all(base / "many");

  stdfs::path root = base / "tree";
  size_t dirs = make_tree(root, files, 4096);
  make_data(root / "big", big_mib);
  run_command("find " + root.string() + " -type f -print0 | xargs -0 cat > /dev/null");  // warm-up: page cache

  async_util::Runtime rt;
  double ours = first_pass(rt, root, files + dirs + 1);
  auto t = Clock::now();
  int rc = run_command("find " + root.string() + " -type f -print0 | xargs -0 b3sum > /dev/null");
  double reference = seconds_since(t);
  std::printf("first pass over %zu files of 4 KiB and one of %zu MiB: %.2f s; b3sum over the same "
              "files: %.2f s; ratio %.2f\n",
              files, big_mib, ours, reference, ours / reference);
  stdfs::remove_all(base);
  return rc == 0 ? 0 : 1;
}
