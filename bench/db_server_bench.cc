// Journal throughput of a source of truth's stores on disk, through the write-behind layer:
//   - this disk's own rate of small appends each followed by `fdatasync` (the reference: one
//     durable commit costs at least one of them),
//   - events per second committed by one client with a flush after every event (as the serving
//     side commits before each `Ack`), and by eight concurrent clients doing the same, whose
//     flushes the journal writer shares (group commit); each beside the reference and as a
//     ratio to it,
//   - events per second committed without (one flush at the end),
//   - the time to replay a journal of 1,000,000 events from disk, and the replay's peak memory
//     (measured in a child process of its own, so the writing phases do not count),
//   - the time to pull 10,000 small files into a root (each written through the tree layer as
//     the engine applies a changelist: staged, flushed, moved into place, its directory flushed)
//     next to the same pull with every flush skipped: the cost of durability, as a ratio.
//
//   db_server_bench [DIR]            runs all of them in DIR (default: a new temporary directory)
//   db_server_bench --replay DIR     the replay alone (used by the run above)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/async_util.h"
#include "storage/db_server.h"
#include "storage/fs.h"
#include "journal_ref.h"
#include "storage/kvfs.h"
#include "kvfs_testutil.h"

using namespace dovranel;
using namespace dovranel::db_server;
using async_util::awaitable;
using bench::commit_rate;
using bench::make_event;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kFlushedEvents = 2'000;
constexpr uint64_t kSyncs = 2'000;
constexpr int kClients = 8;
constexpr uint64_t kReplayEvents = 1'000'000;
constexpr uint64_t kPulledFiles = 10'000;
constexpr uint64_t kPulledDirs = 100;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int replay(const std::filesystem::path& dir) {
  async_util::Runtime rt;
  auto kv = std::make_shared<DiskKvStore>(dir);
  BufferedLogStore log(std::make_shared<KvToLog>(kv));
  auto ns = std::make_shared<const Namespace>(Namespace{"bench", "replay"});
  uint64_t n = 0;
  auto start = Clock::now();
  rt.block_on([&]() -> awaitable<void> {
    Result<std::unique_ptr<db::LogReader>> r = co_await log.read(ns);
    std::unique_ptr<db::LogReader> reader = std::move(r).value();
    LogOffset offset;
    for (;;) {
      Result<std::optional<Event>> e = co_await reader->next(db::Block::No);
      if (!e.ok()) {
        std::fprintf(stderr, "replay failed: %s\n", e.error().text().c_str());
        std::exit(1);
      }
      if (!e->has_value()) break;
      offset.inc(**e);
      ++n;
    }
  });
  double t = seconds_since(start);
  std::printf("replay of %llu events: %.2f s (%.0f events/s)\n", static_cast<unsigned long long>(n),
              t, static_cast<double>(n) / t);
  return n == kReplayEvents ? 0 : 1;
}

// Appends of one encoded event's size to a file, each followed by `fdatasync`: per second.
double fdatasync_rate(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "fdatasync_reference";
  fs::File f(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!f.is_open()) {
    std::perror("creating the reference file");
    std::exit(1);
  }
  const Bytes record(encode(make_event(0)).size() + 8, 0x5a);
  auto start = Clock::now();
  for (uint64_t i = 0; i < kSyncs; ++i) {
    if (::pwrite(f.fd(), record.data(), record.size(), static_cast<off_t>(i * record.size())) !=
            static_cast<ssize_t>(record.size()) ||
        ::fdatasync(f.fd()) != 0) {
      std::perror("reference append");
      std::exit(1);
    }
  }
  double rate = static_cast<double>(kSyncs) / seconds_since(start);
  std::filesystem::remove(file);
  return rate;
}

// Pulls `kPulledFiles` files of 1 to 8 KiB, spread over `kPulledDirs` directories it creates on
// the way, into the new root `root`: every file written by its own task at once, as the engine
// starts a changelist's entries, the tree layer's permits bounding how many run. Seconds.
double pull_files(const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  auto config = std::make_shared<const Config>();
  fs::FsBuilder builder{root, config, std::make_shared<const std::vector<std::filesystem::path>>(),
                        false, {}};
  std::shared_ptr<kvfs::Kvfs> tree =
      kvfs::KvfsArgs{builder.build(), config, std::make_shared<testutil::NoChunks>()}.create();
  std::vector<SharedBytes> blobs;
  blobs.reserve(kPulledFiles);
  for (uint64_t i = 0; i < kPulledFiles; ++i) {
    std::string text = fmt::format("file {}\n", i);
    text.append(1024 + i * 7919 % 7168, static_cast<char>('a' + i % 26));
    blobs.push_back(Blob::header_bytes(Header{}, Bytes(text.begin(), text.end())).bytes);
  }
  async_util::Runtime rt;
  auto start = Clock::now();
  rt.block_on([&]() -> awaitable<void> {
    std::vector<async_util::JoinHandle<void>> tasks;
    tasks.reserve(kPulledFiles);
    for (uint64_t i = 0; i < kPulledFiles; ++i) {
      auto write = [&tree, &blobs, i]() -> awaitable<void> {
        Status s = co_await tree->write(fmt::format("d{}/f{}", i % kPulledDirs, i), blobs[i]);
        if (!s.ok()) {
          std::fprintf(stderr, "pull failed: %s\n", s.error().text().c_str());
          std::exit(1);
        }
      };
      tasks.push_back(async_util::spawn(rt.executor(), std::move(write)));
    }
    for (auto& t : tasks) {
      Status s = co_await t.join();
      if (!s.ok()) std::exit(1);
    }
  });
  const double t = seconds_since(start);
  ::sync();  // What the pull left to write back is not charged to the next one.
  return t;
}

// The pull with its flushes and without, alternated twice; the best time of each.
void pull_cost(const std::filesystem::path& dir) {
  double flushed = 1e300, unflushed = 1e300;
  for (int round = 0; round < 2; ++round) {
    flushed = std::min(flushed, pull_files(dir / fmt::format("pull-flushed-{}", round)));
    file::test_hooks::skip_flushes(true);
    unflushed = std::min(unflushed, pull_files(dir / fmt::format("pull-unflushed-{}", round)));
    file::test_hooks::skip_flushes(false);
  }
  std::printf("pull of %llu small files, flushed:   %6.2f s (%6.0f files/s)\n",
              static_cast<unsigned long long>(kPulledFiles), flushed,
              static_cast<double>(kPulledFiles) / flushed);
  std::printf("pull of %llu small files, unflushed: %6.2f s (%6.0f files/s)\n",
              static_cast<unsigned long long>(kPulledFiles), unflushed,
              static_cast<double>(kPulledFiles) / unflushed);
  std::printf("cost of durability: flushed / unflushed = %.2f\n", flushed / unflushed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--replay") return replay(argv[2]);
  std::filesystem::path dir;
  if (argc == 2) {
    dir = argv[1];
  } else {
    char tmpl[] = "/tmp/db_server_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
  }
  {
    const double syncs = fdatasync_rate(dir);
    std::printf("fdatasync reference: %8.0f appends/s (%llu appends of one record, each flushed)\n",
                syncs, static_cast<unsigned long long>(kSyncs));
    async_util::Runtime rt;
    auto kv = std::make_shared<DiskKvStore>(dir);
    BufferedLogStore log(std::make_shared<KvToLog>(kv));
    auto one = std::make_shared<const Namespace>(Namespace{"bench", "flushed"});
    auto many = std::make_shared<const Namespace>(Namespace{"bench", "clients"});
    auto bulk = std::make_shared<const Namespace>(Namespace{"bench", "replay"});
    const double single = commit_rate(log, rt, one, 1, kFlushedEvents);
    std::printf("1 client, flush per event:  %8.0f events/s (%llu events), %.2f x the reference\n",
                single, static_cast<unsigned long long>(kFlushedEvents), single / syncs);
    const double eight = commit_rate(log, rt, many, kClients, kFlushedEvents);
    std::printf("%d clients, flush per event: %8.0f events/s (%llu events), %.2f x the reference\n",
                kClients, eight, static_cast<unsigned long long>(kFlushedEvents * kClients),
                eight / syncs);
    rt.block_on([&]() -> awaitable<void> {
      auto start = Clock::now();
      for (uint64_t i = 0; i < kReplayEvents; ++i) {
        Status w = co_await log.write(bulk, make_event(i));
        if (!w.ok()) std::exit(1);
      }
      Status f = co_await log.flush(bulk);
      if (!f.ok()) std::exit(1);
      double t = seconds_since(start);
      std::printf("one flush at end:  %8.0f events/s (%llu events)\n",
                  static_cast<double>(kReplayEvents) / t,
                  static_cast<unsigned long long>(kReplayEvents));
    });
  }
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/proc/self/exe", argv[0], "--replay", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  std::printf("replay peak memory: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::fflush(stdout);
  pull_cost(dir);
  if (argc != 2) std::filesystem::remove_all(dir);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
