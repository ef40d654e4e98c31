// A daemon's restart over a root of synchronised, unchanged files, next to a plain stat walk of
// the same tree (`find ROOT -printf '%s %T@\n'`) in the same run; and the per-change write cost of
// a root's ledger holding few and many paths.
//
//   restart_bench [--files N] [--dir DIR] [--bin DOVRANEL] [--ledger-only] [--restart-only]
//                 [--keep] [--reuse WORK] [--wrap-restart COMMAND] [--wrap-first COMMAND]
//
// DOVRANEL is the executable the daemon runs (default: this build's, which must be built; the
// statically linked one of a normal build serves as well). `--keep` keeps the work directory
// (the synchronised root and the daemon's directory); `--reuse WORK` restarts the daemon of such
// a kept directory again, with no new first synchronisation, so that two executables can be
// compared over one tree. `--wrap-restart` runs the restarted daemon under COMMAND (split at
// spaces), for example "perf record -e cpu-clock -g -o FILE --" or "heaptrack -o FILE";
// `--wrap-first` the same for the daemon of the first synchronisation (each of its starts).
// Restart: a root of N small files (100 to a directory; default 100000) is synchronised by one
// daemon that is its folder's own source of truth (until its stopped daemon's ledger records
// every path as agreed and seen; stopped and started again until then), which is then started
// once more.
// The restart is timed from the start until the daemon's CPU time stops growing (sampled every
// 250 ms; the last growth counts), and reports its wall and CPU time, its peak resident set, the
// changes it handed on (its log lines of a walk or an index rescan that found a change) and the
// bytes it read (`rchar` of /proc/PID/io, sockets and its own ledger and state files included).
// The reference is `find` over the same tree, run right after (warm cache both).
//
// Ledger: the cost of one change (a put and its flush) and of a change among 64 flushed
// together, with 1,000 and 100,000 paths recorded.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {
// The executable the daemon runs (`--bin`).
const char* g_dovranel = DOVRANEL_DEFAULT_BIN;
const char* dovranel_bin() { return g_dovranel; }
// What the restarted daemon runs under (`--wrap-restart`, split at spaces), for profiling it, and
// what the daemon of the first synchronisation runs under (`--wrap-first`).
std::vector<std::string> g_wrap, g_wrap_first;
}  // namespace
#define DOVRANEL_BIN dovranel_bin()

#include "bench_util.h"
#include "config.h"
#include "daemon_testutil.h"
#include "base/hash.h"
#include "storage/ledger.h"
#include "webapi.h"

namespace {

using namespace dovranel;
using namespace dovranel::bench;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// CPU seconds (user + system) of process `pid` so far.
double cpu_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line's number (kB or bytes) from /proc/PID/<file>.
uint64_t proc_value(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

// The daemon's process: the one whose command line names the main directory's daemon.
pid_t daemon_pid(const stdfs::path& main) {
  std::ifstream in(main / "daemon.toml");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("pid", 0) == 0) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) return static_cast<pid_t>(std::stol(line.substr(eq + 1)));
    }
  }
  return -1;
}

struct Sample {
  double wall = 0, cpu = 0;
};

// Waits until the CPU time of `pid` has grown by at most one clock tick per half second for
// `quiet` (the daemon's retries to reach the absent relay cost that much); the wall time (from
// `start`) and the CPU time at the end of its last busy half second.
Sample until_idle(pid_t pid, Clock::time_point start, std::chrono::milliseconds quiet) {
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  Sample last{seconds_since(start), cpu_of(pid)};
  double prev = last.cpu;
  auto since = Clock::now();
  while (Clock::now() - since < quiet) {
    std::this_thread::sleep_for(500ms);
    double cpu = cpu_of(pid);
    if (cpu - prev > tick * 1.5) {
      last = Sample{seconds_since(start), cpu};
      since = Clock::now();
    }
    prev = cpu;
  }
  return last;
}

void write_config(const stdfs::path& main, const stdfs::path& root, uint16_t port) {
  config::UserConfig u;
  u.unique_id = Uuid::new_v4();
  u.credentials.user_id = "u1";
  u.credentials.authentication_token = "tok";
  u.prop.source_of_truth = prot::SourceOfTruth::machine(u.unique_id);
  u.prop.host = "127.0.0.1";
  u.prop.port = testutil::free_port();
  u.prop.log_level = "info";
  u.prop.expose_port = port;
  config::Sync s;
  s.path = root;
  s.mode = config::Mode::PushPull;
  u.sync = {s};
  Result<std::string> text = u.to_toml();
  if (!text.ok()) {
    std::fprintf(stderr, "config: %s\n", text.error().text().c_str());
    std::exit(1);
  }
  testutil::write_file(main / "Config.toml", *text);
}

// How many of the log's lines after `from` report a change found by a walk or index rescan.
size_t changes_logged(const std::string& log, size_t from) {
  size_t n = 0;
  std::istringstream in(log.substr(from));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("[INFO]") == std::string::npos) continue;
    if (line.find("Walk event for") != std::string::npos ||
        line.find("Index rescan of") != std::string::npos)
      ++n;
  }
  return n;
}

// How many paths the ledger of the (stopped) daemon under `main` records as agreed with the
// source of truth and seen there with the agreed content at a fingerprint.
size_t agreed_paths(const stdfs::path& main) {
  size_t n = 0;
  for (const stdfs::directory_entry& e : stdfs::directory_iterator(main / "state")) {
    if (e.path().extension() != ".ledger") continue;
    auto opened = ledger::Ledger::open_blocking(e.path());
    if (!opened.ok()) continue;
    for (const auto& [id, rec] : (*opened)->records()) {
      if (!rec.agreed.is_zero() && rec.seen == rec.agreed && rec.fingerprint) ++n;
    }
  }
  return n;
}

// `find ROOT -printf '%s %T@\n'` to /dev/null: wall and CPU seconds.
Sample find_walk(const stdfs::path& root) {
  std::vector<std::string> args = {"find", root.string(), "-printf", "%s %T@\n"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "find", &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return Sample{seconds_since(start), secs(ru.ru_utime) + secs(ru.ru_stime)};
}

// `reuse`: `dir` holds the daemon and root of an earlier run (`--keep`), synchronised already.
void restart(const stdfs::path& dir, size_t files, bool reuse) {
  testbed::WebApiStandIn api;
  api.add_token("tok", "u1");
  const stdfs::path main = dir / "main", root = dir / "root";
  if (!reuse) {
    stdfs::create_directories(main);
    stdfs::create_directories(root);
    for (size_t i = 0; i < files; ++i) {
      const stdfs::path p = root / fmt::format("d{:04}", i / 100) / fmt::format("file {}", i);
      if (i % 100 == 0) stdfs::create_directories(p.parent_path());
      testutil::write_file(p, fmt::format("content of file {}\n", i));
    }
    write_config(main, root, testutil::free_port());
  }
  testutil::DaemonProcess daemon(main, api.base_url());

  std::printf("restart over %zu synchronised unchanged files\n", files);
  // Synchronised: every file and directory is recorded as agreed with the source of truth and
  // seen at a fingerprint, which the stopped daemon's ledger tells. A daemon stopped before that
  // is started again and given more time.
  const size_t paths = files + (files + 99) / 100;
  auto first = Clock::now();
  double first_cpu = 0;
  uint64_t first_peak_kib = 0;
  for (int attempt = 0; !reuse; ++attempt) {
    daemon.set_wrapper(g_wrap_first);
    daemon.start();
    daemon.set_wrapper({});
    const pid_t first_pid = daemon_pid(main);
    first_cpu += until_idle(first_pid, first, 10000ms).cpu;
    first_peak_kib = std::max(first_peak_kib, proc_value(first_pid, "status", "VmHWM:"));
    if (!daemon.stop()) std::fprintf(stderr, "the daemon did not stop cleanly\n");
    const size_t agreed = agreed_paths(main);
    if (agreed >= paths) break;
    if (attempt == 20) {
      std::fprintf(stderr, "the first synchronisation did not end: %zu of %zu paths agreed\n",
                   agreed, paths);
      std::exit(1);
    }
  }
  if (!reuse) {
    std::printf("  first synchronisation: %.1f s wall, %.1f s CPU, peak %.1f MiB\n",
                seconds_since(first), first_cpu, first_peak_kib / 1024.0);
  }

  const size_t log_from = daemon.log_text().size();
  auto start = Clock::now();
  daemon.set_wrapper(g_wrap);
  daemon.start();
  daemon.set_wrapper({});
  const pid_t pid = daemon_pid(main);
  Sample restarted = until_idle(pid, start, 4000ms);
  const uint64_t peak_kib = proc_value(pid, "status", "VmHWM:");
  const uint64_t read = proc_value(pid, "io", "rchar: ");
  const size_t changes = changes_logged(daemon.log_text(), log_from);
  if (!daemon.stop()) std::fprintf(stderr, "the daemon did not stop cleanly\n");

  Sample walk = find_walk(root);
  Sample walk2 = find_walk(root);
  if (walk2.cpu < walk.cpu) walk = walk2;
  std::printf("  restart: %.2f s wall, %.2f s CPU, peak %.1f MiB, %zu changes handed on, %.1f MiB read\n",
              restarted.wall, restarted.cpu, peak_kib / 1024.0, changes, read / 1048576.0);
  std::printf("  find -printf: %.2f s wall, %.2f s CPU\n", walk.wall, walk.cpu);
  std::printf("  ratio (restart / find): %.1fx wall, %.1fx CPU\n", restarted.wall / walk.wall,
              restarted.cpu / std::max(walk.cpu, 0.001));
}

ledger::LedgerRecord record_of(uint64_t n, uint64_t version) {
  fs::ModFingerprint::File f;
  f.modified = fs::Timespec{static_cast<int64_t>(1'700'000'000 + version), 0};
  f.size = n;
  f.mode = 0100644;
  f.changed = f.modified;
  Id c = Id::hash(as_bytes(fmt::format("content {} {}", n, version)));
  return ledger::LedgerRecord{fmt::format("d{:04}/file {}", n / 100, n), c, c, fs::ModFingerprint{f},
                              ledger::Origin::ForPeer};
}

// Bytes this process has handed to write calls so far (`wchar`).
uint64_t written_so_far() { return proc_value(::getpid(), "io", "wchar: "); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void ledger_cost(const stdfs::path& dir) {
  std::printf("ledger: cost of a change (put and flush), medians of 5 rounds\n");
  for (uint64_t paths : {1000u, 100000u}) {
    const stdfs::path file = dir / fmt::format("ledger-{}", paths);
    stdfs::remove(file);
    auto opened = ledger::Ledger::open_blocking(file);
    if (!opened.ok()) std::exit(1);
    std::shared_ptr<ledger::Ledger> l = *opened;
    auto id = [](uint64_t n) { return Id::hash(as_bytes(fmt::format("path {}", n))); };
    for (uint64_t n = 0; n < paths; ++n) l->put(id(n), record_of(n, 0));
    if (!l->flush_blocking().ok()) std::exit(1);
    std::mt19937_64 rng(paths);
    std::vector<double> one, grouped;
    uint64_t version = 1, changes = 0;
    const uint64_t wrote_before = written_so_far();
    for (int round = 0; round < 5; ++round) {
      auto t = Clock::now();
      for (int i = 0; i < 50; ++i) {
        const uint64_t n = rng() % paths;
        l->put(id(n), record_of(n, version++));
        (void)l->flush_blocking();
      }
      one.push_back(seconds_since(t) / 50);
      t = Clock::now();
      for (int i = 0; i < 100; ++i) {
        for (int k = 0; k < 64; ++k) {
          const uint64_t n = rng() % paths;
          l->put(id(n), record_of(n, version++));
        }
        (void)l->flush_blocking();
      }
      grouped.push_back(seconds_since(t) / 6400);
      changes += 50 + 6400;
    }
    // Compactions included: enough changes of the larger ledger to rewrite it once.
    const uint64_t target = 2 * paths + ledger::Ledger::kCompactSlack;
    while (l->compactions() == 0 || changes < target) {
      for (int k = 0; k < 256; ++k) {
        const uint64_t n = rng() % paths;
        l->put(id(n), record_of(n, version++));
      }
      (void)l->flush_blocking();
      changes += 256;
    }
    const double bytes = static_cast<double>(written_so_far() - wrote_before) / changes;
    std::printf("  %6llu paths: %.0f us per change flushed alone, %.1f us per change flushed 64 at "
                "once; %.0f bytes written per change over %llu changes (%llu compactions)\n",
                static_cast<unsigned long long>(paths), median(one) * 1e6, median(grouped) * 1e6,
                bytes, static_cast<unsigned long long>(changes),
                static_cast<unsigned long long>(l->compactions()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  size_t files = 100000;
  std::optional<stdfs::path> dir, reuse;
  bool ledger_only = false, restart_only = false, keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      files = std::stoul(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--bin" && i + 1 < argc) {
      g_dovranel = argv[++i];
    } else if (a == "--wrap-restart" && i + 1 < argc) {
      std::istringstream words(argv[++i]);
      for (std::string w; words >> w;) g_wrap.push_back(w);
    } else if (a == "--wrap-first" && i + 1 < argc) {
      std::istringstream words(argv[++i]);
      for (std::string w; words >> w;) g_wrap_first.push_back(w);
    } else if (a == "--reuse" && i + 1 < argc) {
      reuse = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--restart-only") {
      restart_only = true;
    } else if (a == "--ledger-only") {
      ledger_only = true;
    } else {
      std::fprintf(stderr,
                   "usage: restart_bench [--files N] [--dir DIR] [--bin DOVRANEL] [--ledger-only]\n"
                   "                     [--restart-only] [--keep] [--reuse WORK]\n"
                   "                     [--wrap-restart COMMAND] [--wrap-first COMMAND]\n");
      return 2;
    }
  }
  std::string tmpl = ((dir ? *dir : stdfs::temp_directory_path()) / "restart-bench-XXXXXX").string();
  if (reuse) {
    tmpl = reuse->string();
    keep = true;
  } else if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const stdfs::path work(tmpl);
  if (!restart_only) ledger_cost(work);
  if (!ledger_only) restart(work, files, reuse.has_value());
  std::error_code ec;
  if (keep) {
    std::printf("kept %s\n", work.c_str());
  } else {
    stdfs::remove_all(work, ec);
  }
  return 0;
}
