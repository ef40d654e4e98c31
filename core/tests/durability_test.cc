// What the library reports as done must survive a power cut and a kill -9.
//
// A child process writes through the library and reports each step on a pipe once the library
// has reported it done. For the power cut, the test makes a small ext4 file system on a loop
// device, lets the child run on it, and shuts the file system down at a random point the way a
// power cut leaves it (EXT4_IOC_SHUTDOWN with the log-flush flag: the journal is committed, file
// data not yet written is lost). After unmounting and mounting again it checks that everything
// reported done is there and whole, and that every value present is the old or the new one. The
// kill -9 variant kills the child at a random point and checks the same in a temporary directory.
//
// The power-cut tests need root and a kernel that hands out loop devices; elsewhere they skip
// with the reason.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/db_server.h"
#include "storage/fs.h"
#include "storage/kvfs.h"
#include "base/log.h"
#include "journal_testutil.h"
#include "kvfs_testutil.h"
#include "storage/ledger.h"
#include "storage/persist.h"
#include "testutil.h"

namespace dovranel::db_server {
namespace {

using namespace std::chrono_literals;
using async_util::Runtime;
using testutil::TempDir;

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, uint32_t)
#endif
constexpr uint32_t kGoingFlagsLogFlush = 0x1;  // EXT4_GOING_FLAGS_LOGFLUSH

// Seeds per test; DOVRANEL_DURABILITY_SEEDS asks for more (a long run under load).
int seeds() {
  const char* asked = std::getenv("DOVRANEL_DURABILITY_SEEDS");
  const int n = asked != nullptr ? std::atoi(asked) : 0;
  return n > 0 ? n : 5;
}

// ---- Running commands ---------------------------------------------------------------------

struct CommandResult {
  int status = -1;
  std::string output;
  bool ok() const { return status == 0; }
};

// How long any one wait of these tests may take before it is reported as a failure. Generous: it
// only turns a hang into a clear failure, nothing is measured by it.
constexpr std::chrono::seconds kWaitLimit{30};

using SteadyTime = std::chrono::steady_clock::time_point;

// Reaps `pid` if it ends before `deadline`; its wait status, or nothing when it is still there.
std::optional<int> reap_by(pid_t pid, SteadyTime deadline) {
  std::optional<int> status;
  auto reaped = [&] {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) status = st;
    if (r < 0 && errno != EINTR) status = -1;  // Not ours to wait for (any more): no exit status.
    return status.has_value();
  };
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  testutil::poll_until(reaped, std::max(left, std::chrono::milliseconds(0)));
  return status;
}

// What the kernel says `pid` is waiting in, for the failure message of a process that does not end.
std::string waiting_in(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/wchan", pid));
  std::string wchan;
  std::getline(in, wchan);
  return wchan.empty() ? "?" : wchan;
}

// Runs a command line made only of the test's own paths and fixed words, for at most `limit`. A
// command still running then is killed and reported as timed out (one stuck in the kernel is
// left behind rather than waited for).
CommandResult run_command(const std::string& line, std::chrono::seconds limit = kWaitLimit) {
  CommandResult r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    r.output = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    r.output = std::string("fork: ") + std::strerror(errno);
    return r;
  }
  const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // End of output: the command (and whatever it started) is done.
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  std::optional<int> status;
  if (!timed_out) status = reap_by(pid, deadline);
  if (!status) {
    ::kill(-pid, SIGKILL);
    if (!reap_by(pid, std::chrono::steady_clock::now() + 1s)) {
      r.output += fmt::format(" [still running in {}]", waiting_in(pid));
    }
    r.output = fmt::format("`{}` did not finish within {} s: {}", line, limit.count(), r.output);
    return r;
  }
  r.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return r;
}

// A small ext4 file system in an image file, attached to a loop device and mounted. Everything
// is undone by the destructor, also when the test fails half-way.
class Ext4Mount {
 public:
  // Empty with the reason when the machine cannot give one.
  static std::string unavailable_reason() {
    if (::geteuid() != 0) return "needs root to attach a loop device";
    if (run_command("command -v mkfs.ext4 losetup mount umount").status != 0)
      return "mkfs.ext4, losetup, mount or umount is missing";
    return "";
  }

  explicit Ext4Mount(const std::filesystem::path& dir)
      : image_(dir / "fs.img"), mount_point_(dir / "mnt") {
    std::filesystem::create_directories(mount_point_);
    {
      std::ofstream img(image_, std::ios::binary);
    }
    std::filesystem::resize_file(image_, 64ull << 20);
    CommandResult made = run_command(
        "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + image_.string(), 2 * kWaitLimit);
    if (!made.ok()) {
      failure_ = "mkfs.ext4: " + made.output;
      return;
    }
    CommandResult loop = run_command("losetup --find --show " + image_.string());
    if (!loop.ok()) {
      loop_refused_ = true;
      failure_ = "the kernel refused a loop device: " + loop.output;
      return;
    }
    device_ = loop.output.substr(0, loop.output.find('\n'));
    failure_ = mount();
  }

  ~Ext4Mount() {
    if (mounted_) unmount();
    abandon();
  }

  // Detaches the file system and its loop device at once, whatever still uses them.
  void abandon() {
    if (mounted_) run_command("umount -l " + mount_point_.string(), 10s);
    mounted_ = false;
    if (!device_.empty()) run_command("losetup -d " + device_, 10s);
    device_.clear();
  }

  // Empty when the file system is mounted, else why not.
  const std::string& failure() const { return failure_; }
  // The failure is the kernel's refusal of a loop device (the one reason to skip).
  bool loop_refused() const { return loop_refused_; }
  const std::filesystem::path& path() const { return mount_point_; }

  // Cuts the power: the journal is committed, file data not yet written is lost, and every
  // later operation on the file system fails.
  std::string shut_down() {
    int fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::string("opening the mount point: ") + std::strerror(errno);
    uint32_t flags = kGoingFlagsLogFlush;
    int rc = ::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags);
    int e = errno;
    ::close(fd);
    if (rc != 0) return std::string("EXT4_IOC_SHUTDOWN: ") + std::strerror(e);
    return "";
  }

  // Unmounts and mounts again, reading the file system afresh from the device (its log replayed)
  // the way a machine does after a power cut.
  std::string remount() {
    std::string u = unmount();
    if (!u.empty()) return u;
    // A mount of a device whose file system is still alive gets that same, shut-down file system
    // back instead of reading the device: wait until the kernel has let the unmounted one go.
    const std::filesystem::path alive = "/proc/fs/ext4" / std::filesystem::path(device_).filename();
    if (!testutil::poll_until([&] { return !std::filesystem::exists(alive); }, kWaitLimit)) {
      return fmt::format("the file system on {} was still alive {} s after its unmount", device_,
                         kWaitLimit.count());
    }
    std::string m = mount();
    if (!m.empty()) return m;
    if (mount_options().find("shutdown") != std::string::npos) {
      return "the file system came back still shut down: " + mount_options();
    }
    return "";
  }

  // The mount point's line of /proc/self/mountinfo; empty when nothing is mounted there.
  std::string mount_options() const {
    std::ifstream in("/proc/self/mountinfo");
    const std::string at = " " + mount_point_.string() + " ";
    for (std::string line; std::getline(in, line);) {
      if (line.find(at) != std::string::npos) return line;
    }
    return "";
  }

  // Retried while the file system is busy (a killed writer's files may still be closing).
  std::string unmount() {
    const SteadyTime deadline = std::chrono::steady_clock::now() + kWaitLimit;
    CommandResult r;
    auto unmounted = [&] {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(
          deadline - std::chrono::steady_clock::now());
      r = run_command("umount " + mount_point_.string(), std::max(left, std::chrono::seconds(1)));
      return r.ok();
    };
    if (!testutil::poll_until(unmounted, kWaitLimit)) return "umount: " + r.output;
    mounted_ = false;
    return "";
  }

 private:
  std::string mount() {
    CommandResult r = run_command("mount -t ext4 " + device_ + " " + mount_point_.string());
    if (!r.ok()) return "mount: " + r.output;
    mounted_ = true;
    return "";
  }

  std::filesystem::path image_, mount_point_;
  std::string device_;
  bool mounted_ = false;
  bool loop_refused_ = false;
  std::string failure_;
};

// ---- What the child writes -----------------------------------------------------------------

NamespaceRef make_ns(std::string folder) {
  return std::make_shared<const Namespace>(Namespace{"u", std::move(folder)});
}

// Event `seq` of client `client`.
Event make_event(uint32_t client, uint64_t seq) {
  Event e;
  e.timestamp = *Timestamp::from_unix(1'700'000'000 + static_cast<int64_t>(seq),
                                      static_cast<uint32_t>(seq % 1'000'000'000));
  for (int b = 0; b < 8; ++b) e.uuid.bytes[b] = static_cast<uint8_t>(seq >> (8 * b));
  for (int b = 0; b < 4; ++b) e.uuid.bytes[8 + b] = static_cast<uint8_t>(client >> (8 * b));
  Write w;
  w.path = Id::hash(as_bytes(fmt::format("path {} {}", client, seq)));
  w.after = Id::hash(as_bytes(fmt::format("content {} {}", client, seq)));
  e.data.value = w;
  return e;
}

std::pair<uint32_t, uint64_t> event_origin(const Event& e) {
  uint64_t seq = 0;
  uint32_t client = 0;
  for (int b = 0; b < 8; ++b) seq |= static_cast<uint64_t>(e.uuid.bytes[b]) << (8 * b);
  for (int b = 0; b < 4; ++b) client |= static_cast<uint32_t>(e.uuid.bytes[8 + b]) << (8 * b);
  return {client, seq};
}

// Blob `i`: a few KiB, every fifth one larger than a chunk (so it is stored in several).
BlobBytes make_blob(uint64_t i) {
  size_t size = i % 5 == 2 ? DiskKvStore::kMaxSize + 300'000 : 3000 + i * 977 % 20'000;
  Bytes content(size);
  std::mt19937_64 rng(i);
  for (auto& b : content) b = static_cast<uint8_t>(rng());
  return Blob::header_bytes(Header{}, std::move(content));
}

// Version `v` of the replaced value: its number, then filler that depends on it.
SharedBytes make_version(uint64_t v) {
  std::string text = fmt::format("version {}\n", v);
  text.append(12'000 + v % 7 * 1000, static_cast<char>('a' + v % 26));
  return SharedBytes::copy_of(as_bytes(text));
}

constexpr std::string_view kReplacedKey = "state/current";

// A pulled file's content: "pulled i", then filler (1 to 60 KiB).
Bytes make_file(uint64_t i) {
  std::string text = fmt::format("pulled {}\n", i);
  text.append(1000 + i * 7919 % 60'000, static_cast<char>('A' + i % 26));
  return Bytes(text.begin(), text.end());
}

// The per-root state saved at step i: its offset stands at i.
persist::PersistState make_state(uint64_t i) {
  persist::PersistState st;
  st.offset.index = i;
  st.offset.checksum = static_cast<uint32_t>(i * 2654435761u);
  for (uint64_t k = 0; k < i % 5; ++k) {
    st.journal[persist::journal_key(Id::hash(as_bytes(fmt::format("p{}", k))),
                                    Id::hash(as_bytes(fmt::format("c{}", i))))] = 1;
  }
  st.dedup_id.bytes[0] = 7;
  return st;
}

// The ledger record of path `i` saved at step i, and of its second path (`late`), changed just
// before the step's flush.
Id ledger_id(uint64_t i, bool late = false) {
  return Id::hash(as_bytes(fmt::format("{}ledger path {}", late ? "late " : "", i)));
}
ledger::LedgerRecord ledger_record(uint64_t i, bool late = false) {
  fs::ModFingerprint::File f;
  f.modified = fs::Timespec{static_cast<int64_t>(1'700'000'000 + i), 0};
  f.size = i;
  const Id content = Id::hash(as_bytes(fmt::format("c{}", i)));
  return ledger::LedgerRecord{.path = fmt::format("dir/{} {}", late ? "late" : "file", i),
                              .agreed = content,
                              .seen = content,
                              .fingerprint = fs::ModFingerprint{f},
                              .origin = ledger::Origin::ForPeer};
}

// The files a root's steps write, below the test's directory.
struct RootFiles {
  std::filesystem::path root, state;
  explicit RootFiles(const std::filesystem::path& base)
      : root(base / "root"), state(base / "state" / "root") {}
};

// The child's steps, each reported on `fd` once the library has reported it done:
//   "blob i"   blob i saved and its background save finished (`wait_stored`);
//   "event i"  event i written and the journal flushed (the point of the server's `Ack`);
//   "set i"    the replaced value set to version i.
void write_steps(const std::filesystem::path& db, int fd, uint64_t steps) {
  Runtime rt(2);
  const RootFiles files(db.parent_path());
  std::filesystem::create_directories(files.root / "pulled");
  auto config = std::make_shared<const Config>();
  fs::FsBuilder builder{files.root, config, std::make_shared<const std::vector<std::filesystem::path>>(),
                        false, {}};
  std::shared_ptr<kvfs::Kvfs> tree =
      kvfs::KvfsArgs{builder.build(), config, std::make_shared<testutil::NoChunks>()}.create();
  auto kv = std::make_shared<DiskKvStore>(db);
  BufferedLogStore log(std::make_shared<KvToLog>(kv));
  BufferedBlobStore blobs(std::make_shared<KvToBlob>(kv));
  auto ns = make_ns("steps");
  // With its background writer, which writes changes as they come and leaves the flush of all
  // of them to the next `flush`.
  Result<std::shared_ptr<ledger::Ledger>> opened =
      ledger::Ledger::open_blocking(ledger::ledger_path(files.state), rt.executor());
  if (!opened.ok()) ::_exit(9);
  std::shared_ptr<ledger::Ledger> book = *opened;
  auto report = [fd](const std::string& line) {
    std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) ::_exit(3);
  };
  rt.block_on([&]() -> awaitable<void> {
    for (uint64_t i = 0; i < steps; ++i) {
      // The root's ledger: one more path recorded now, written in the background while the
      // steps below run, flushed at the end of the step.
      book->put(ledger_id(i), ledger_record(i));
      BlobBytes blob = make_blob(i);
      std::vector<Id> ids = {blob.id};
      co_await blobs.save(ns, blob);
      Status stored = co_await blobs.wait_stored(ns, ids);
      if (!stored.ok()) ::_exit(4);
      report(fmt::format("blob {}", i));
      Status written = co_await log.write(ns, make_event(0, i));
      Status flushed = co_await log.flush(ns);
      if (!written.ok() || !flushed.ok()) ::_exit(5);
      report(fmt::format("event {}", i));
      co_await kv->set(std::string(kReplacedKey), make_version(i));
      report(fmt::format("set {}", i));
      // The tree layer: a pulled file, a file replaced, the root's state.
      BlobBytes pulled = Blob::header_bytes(Header{}, make_file(i));
      Status p = co_await tree->write(fmt::format("pulled/f{}", i), pulled.bytes);
      if (!p.ok()) ::_exit(6);
      report(fmt::format("pulled {}", i));
      BlobBytes replaced = Blob::header_bytes(Header{}, make_version(i).to_vec());
      Status r = co_await tree->write("replaced", replaced.bytes);
      if (!r.ok()) ::_exit(7);
      report(fmt::format("replaced {}", i));
      Status st = co_await persist::save_state(files.state, make_state(i));
      if (!st.ok()) ::_exit(8);
      report(fmt::format("state {}", i));
      // A change followed at once by the flush: the background round it starts flushes both.
      book->put(ledger_id(i, true), ledger_record(i, true));
      Status noted = co_await book->flush();
      if (!noted.ok()) ::_exit(9);
      report(fmt::format("ledger {}", i));
    }
  });
  report("end");
}

constexpr uint32_t kClients = 8;

// Writes whole report lines to the pipe `fd`, from any thread.
class Reports {
 public:
  explicit Reports(int fd) : fd_(fd) {}
  void operator()(const std::string& line) {
    std::string l = line + "\n";
    std::lock_guard g(mu_);
    if (::write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) ::_exit(3);
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Runs `client(c)` for the `kClients` clients at once on `rt` until all have ended.
void run_clients(Runtime& rt, const std::function<awaitable<void>(uint32_t)>& client) {
  rt.block_on([&]() -> awaitable<void> {
    std::vector<async_util::JoinHandle<void>> clients;
    for (uint32_t c = 0; c < kClients; ++c) {
      auto body = [&client, c]() { return client(c); };
      clients.push_back(async_util::spawn(rt.executor(), std::move(body)));
    }
    for (auto& c : clients) {
      Status s = co_await c.join();
      (void)s;
    }
  });
}

// Eight clients committing events as fast as the journal takes them: "e c s" once event s of
// client c is written and flushed.
void write_stream(const std::filesystem::path& db, int fd, uint64_t per_client) {
  Runtime rt(4);
  auto kv = std::make_shared<DiskKvStore>(db);
  BufferedLogStore log(std::make_shared<KvToLog>(kv));
  auto ns = make_ns("stream");
  Reports report(fd);
  run_clients(rt, [&](uint32_t c) -> awaitable<void> {
    for (uint64_t s = 0; s < per_client; ++s) {
      Status written = co_await log.write(ns, make_event(c, s));
      Status flushed = co_await log.flush(ns);
      if (!written.ok() || !flushed.ok()) ::_exit(5);
      report(fmt::format("e {} {}", c, s));
    }
  });
  report("end");
}

// Blob `i` of writer `client` of the blobs scenario: 256 bytes to about 4 KiB, as small files.
BlobBytes make_small_blob(uint32_t client, uint64_t i) {
  Bytes content(256 + (client * 7919 + i * 37) % 3840);
  std::mt19937_64 rng(client * 1'000'003 + i);
  for (auto& b : content) b = static_cast<uint8_t>(rng());
  return Blob::header_bytes(Header{}, std::move(content));
}

// Blobs each writer of the blobs scenario has under way at once.
constexpr uint64_t kBlobsInFlight = 8;

// Eight writers storing small blobs at once, each with `kBlobsInFlight` under way, as the serving
// side stores the blobs of many events: the store commits them in groups of many blobs, so a cut
// comes in the middle of a group. "b c i" once blob i of writer c is saved and stored
// (`wait_stored`), in order of i.
void write_blobs(const std::filesystem::path& db, int fd, uint64_t per_client) {
  Runtime rt(4);
  auto kv = std::make_shared<DiskKvStore>(db);
  BufferedBlobStore blobs(std::make_shared<KvToBlob>(kv));
  auto ns = make_ns("blobs");
  Reports report(fd);
  run_clients(rt, [&](uint32_t c) -> awaitable<void> {
    for (uint64_t first = 0; first < per_client; first += kBlobsInFlight) {
      const uint64_t end = std::min(per_client, first + kBlobsInFlight);
      for (uint64_t i = first; i < end; ++i) co_await blobs.save(ns, make_small_blob(c, i));
      for (uint64_t i = first; i < end; ++i) {
        std::vector<Id> ids = {make_small_blob(c, i).id};
        Status stored = co_await blobs.wait_stored(ns, ids);
        if (!stored.ok()) ::_exit(4);
        report(fmt::format("b {} {}", c, i));
      }
    }
  });
  report("end");
}

// ---- The child and its reports -------------------------------------------------------------

// Why a child that was to wait for its cut is gone before it: a step failed (and exited), or it
// crashed. A run whose child ended so tested nothing after that point.
std::string ended_before_the_cut(int status) {
  if (WIFEXITED(status))
    return fmt::format("the child ended before the cut, with exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return fmt::format("the child ended before the cut, by signal {}", WTERMSIG(status));
  return "the child ended before the cut";
}

class Child {
 public:
  // Forks a child that runs `body(report_fd)` and then waits to be killed. The calling process
  // must have no other thread: a child forked from several threads may start none of its own
  // (a lock another thread held stays taken; ThreadSanitizer ends such a child).
  explicit Child(std::function<void(int)> body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (std::getenv("DOVRANEL_DURABILITY_VERBOSE") == nullptr) {
        int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 2);
      }
      body(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    (void)kill();
    if (fd_ >= 0) ::close(fd_);
  }

  bool started() const { return pid_ > 0 && fd_ >= 0; }

  // The next reported line; empty once the child has ended or after a wait of `kWaitLimit`.
  std::string next_line() {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(line);
        return line;
      }
      if (!read_more(static_cast<int>(std::chrono::milliseconds(kWaitLimit).count()))) return "";
    }
  }

  // Stops every thread of the child where it is, the way a power cut stops a machine, and
  // collects every line it reported until then. A thread inside a system call stops when the call
  // returns, without reporting it. Empty once stopped, else why not (also when the child had
  // already ended).
  std::string freeze() {
    if (pid_ <= 0) return "";
    if (::kill(pid_, SIGSTOP) != 0) return std::string("SIGSTOP: ") + std::strerror(errno);
    std::string failed;
    auto stopped = [&] {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WUNTRACED | WNOHANG);
      if (r == pid_) {
        if (!WIFSTOPPED(status)) {
          pid_ = -1;  // It ended by itself (a failed step exits): reaped.
          failed = ended_before_the_cut(status);
        }
        return true;
      }
      if (r < 0 && errno != EINTR) failed = std::string("waiting for the child to stop: ") + std::strerror(errno);
      return !failed.empty();
    };
    if (!testutil::poll_until(stopped, kWaitLimit)) {
      return fmt::format("the child did not stop within {} s (waiting in {})", kWaitLimit.count(),
                         waiting_in(pid_));
    }
    drain();
    return failed;
  }

  // Kills the child and collects every line it reported before it died. Empty once it is gone
  // by this kill, else why not (a child stuck in the kernel is left behind rather than waited
  // for; one that had ended by itself is reported).
  std::string kill() {
    if (pid_ <= 0) return "";
    ::kill(pid_, SIGKILL);
    const std::optional<int> status = reap_by(pid_, std::chrono::steady_clock::now() + kWaitLimit);
    if (!status) {
      return fmt::format("the child did not end within {} s of SIGKILL (waiting in {})",
                         kWaitLimit.count(), waiting_in(pid_));
    }
    pid_ = -1;
    drain();
    if (*status != -1 && !(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL))
      return ended_before_the_cut(*status);
    return "";
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Takes every whole line already in the pipe.
  void drain() {
    while (read_more(0)) {
    }
    while (buffer_.find('\n') != std::string::npos) next_line();
  }
  bool read_more(int timeout_ms) {
    if (fd_ < 0) return false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// ---- Checks --------------------------------------------------------------------------------

awaitable<Result<std::vector<Event>>> read_journal(KvStorePtr kv, NamespaceRef ns) {
  KvToLogReader reader(std::move(kv), std::move(ns));
  co_return co_await testutil::drain(reader);
}

// The files below `dir` with their sizes and first bytes, for failure messages.
std::string describe_files(const std::filesystem::path& dir) {
  std::ostringstream out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file()) continue;
    out << it->path().lexically_relative(dir).string() << " (" << it->file_size() << " bytes)";
    std::ifstream in(it->path(), std::ios::binary);
    char head[24] = {};
    in.read(head, sizeof head);
    for (std::streamsize i = 0; i < in.gcount(); ++i)
      out << fmt::format(" {:02x}", static_cast<uint8_t>(head[i]));
    out << "\n";
    if (const char* keep = std::getenv("DOVRANEL_DURABILITY_KEEP")) {
      std::filesystem::path to = std::filesystem::path(keep) / it->path().lexically_relative(dir);
      std::filesystem::create_directories(to.parent_path());
      std::filesystem::copy_file(it->path(), to, std::filesystem::copy_options::overwrite_existing);
    }
  }
  return out.str();
}

// The journal of `ns` after the crash: it reads without an error, and the next append goes on
// cleanly after its last whole record.
std::vector<Event> check_journal_and_append(const std::filesystem::path& db, const NamespaceRef& ns,
                                            const Event& appended) {
  Runtime rt(2);
  auto kv = std::make_shared<DiskKvStore>(db);
  std::vector<Event> before;
  rt.block_on([&]() -> awaitable<void> {
    Result<std::vector<Event>> read = co_await read_journal(kv, ns);
    if (!read.ok()) {
      ADD_FAILURE() << "the journal does not read after the crash: " << read.error().text()
                    << "\n" << describe_files(db);
      co_return;
    }
    before = std::move(read).value();
    {
      BufferedLogStore log(std::make_shared<KvToLog>(kv));
      Status w = co_await log.write(ns, appended);
      Status f = co_await log.flush(ns);
      EXPECT_TRUE(w.ok() && f.ok());
      Status c = co_await log.close();
      EXPECT_TRUE(c.ok());
    }
    Result<std::vector<Event>> after = co_await read_journal(kv, ns);
    if (!after.ok()) {
      ADD_FAILURE() << "the journal does not read after an append: " << after.error().text();
      co_return;
    }
    std::vector<Event> expected = before;
    expected.push_back(appended);
    EXPECT_TRUE(*after == expected) << "an append after the crash did not go on after the last "
                                       "whole record ("
                                    << before.size() << " events before, " << after->size()
                                    << " after)";
  });
  return before;
}

// Everything the steps child reported done is there and whole; nothing is half there.
// The number at the start of a replaced value ("version 12\n..." gives 12), and whether the
// whole value is that version's.
std::optional<int64_t> version_of(ByteView value) {
  std::string text(value.begin(), value.end());
  long long v = -1;
  if (std::sscanf(text.c_str(), "version %lld", &v) != 1 || v < 0) return std::nullopt;
  SharedBytes want = make_version(static_cast<uint64_t>(v));
  if (!std::equal(value.begin(), value.end(), want.begin(), want.end())) return std::nullopt;
  return v;
}

std::optional<Bytes> read_file(const std::filesystem::path& p) {
  Result<Bytes> r = fs::read_file_blocking(p);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// The tree layer's files after the crash.
void check_root(const RootFiles& files, int64_t last_pulled, int64_t last_replaced,
                int64_t last_state, int64_t last_ledger) {
  Result<std::shared_ptr<ledger::Ledger>> book =
      ledger::Ledger::open_blocking(ledger::ledger_path(files.state));
  if (!book.ok()) {
    ADD_FAILURE() << "the ledger does not open: " << book.error().text();
  } else {
    for (int64_t i = 0; i <= last_ledger + 1; ++i) {
      for (bool late : {false, true}) {
        const uint64_t n = static_cast<uint64_t>(i);
        std::optional<ledger::LedgerRecord> got = (*book)->get(ledger_id(n, late));
        const std::string which = fmt::format("ledger record {}{}", i, late ? " (late)" : "");
        if (i <= last_ledger) EXPECT_TRUE(got.has_value()) << which << " is lost";
        if (got) EXPECT_EQ(*got, ledger_record(n, late)) << which;
      }
    }
    EXPECT_LE((*book)->size(), static_cast<size_t>(2 * (last_ledger + 2)));
  }
  for (int64_t i = 0; i <= last_pulled + 1; ++i) {
    std::optional<Bytes> got = read_file(files.root / "pulled" / fmt::format("f{}", i));
    if (i <= last_pulled) {
      EXPECT_TRUE(got.has_value()) << "pulled file " << i << " is gone";
    }
    if (got) {
      EXPECT_TRUE(*got == make_file(static_cast<uint64_t>(i)))
          << "pulled file " << i << " holds " << got->size() << " bytes of something else";
    }
  }
  std::optional<Bytes> replaced = read_file(files.root / "replaced");
  if (!replaced) {
    EXPECT_EQ(last_replaced, -1) << "the replaced file is gone";
  } else {
    std::optional<int64_t> v = version_of(ByteView(*replaced));
    EXPECT_TRUE(v.has_value()) << "the replaced file is neither the old nor the new version ("
                               << replaced->size() << " bytes)";
    if (v) {
      EXPECT_GE(*v, last_replaced);
      EXPECT_LE(*v, last_replaced + 1);
    }
  }
  Result<std::optional<persist::PersistState>> state = persist::load_state_blocking(files.state);
  if (!state.ok()) {
    ADD_FAILURE() << "the state does not load: " << state.error().text();
  } else if (!state->has_value()) {
    EXPECT_EQ(last_state, -1) << "the saved state is gone";
  } else {
    const persist::PersistState& st = **state;
    EXPECT_EQ(st, make_state(st.offset.index)) << "the state is a mixture";
    EXPECT_GE(static_cast<int64_t>(st.offset.index), last_state);
    EXPECT_LE(static_cast<int64_t>(st.offset.index), last_state + 1);
  }
}

void check_steps(const std::filesystem::path& db, const std::vector<std::string>& lines) {
  int64_t last_blob = -1, last_event = -1, last_set = -1, last_pulled = -1, last_replaced = -1,
          last_state = -1, last_ledger = -1;
  for (const std::string& l : lines) {
    long long n = 0;
    if (std::sscanf(l.c_str(), "blob %lld", &n) == 1) last_blob = n;
    if (std::sscanf(l.c_str(), "event %lld", &n) == 1) last_event = n;
    if (std::sscanf(l.c_str(), "set %lld", &n) == 1) last_set = n;
    if (std::sscanf(l.c_str(), "pulled %lld", &n) == 1) last_pulled = n;
    if (std::sscanf(l.c_str(), "replaced %lld", &n) == 1) last_replaced = n;
    if (std::sscanf(l.c_str(), "state %lld", &n) == 1) last_state = n;
    if (std::sscanf(l.c_str(), "ledger %lld", &n) == 1) last_ledger = n;
  }
  check_root(RootFiles(db.parent_path()), last_pulled, last_replaced, last_state, last_ledger);
  auto ns = make_ns("steps");
  std::vector<Event> journal = check_journal_and_append(db, ns, make_event(9, 9));
  ASSERT_GE(static_cast<int64_t>(journal.size()), last_event + 1) << "an acknowledged event is lost";
  for (size_t i = 0; i < journal.size(); ++i) EXPECT_EQ(journal[i], make_event(0, i)) << i;

  Runtime rt(2);
  auto kv = std::make_shared<DiskKvStore>(db);
  KvToBlob blobs(kv);
  rt.block_on([&]() -> awaitable<void> {
    // Every blob up to the one that may have been under way: there and whole when reported,
    // otherwise whole or absent (a mismatch reads as absent and is logged).
    for (int64_t i = 0; i <= last_blob + 1; ++i) {
      BlobBytes want = make_blob(static_cast<uint64_t>(i));
      std::optional<BlobBytes> got = co_await blobs.try_load(ns, want.id);
      if (i <= last_blob) {
        EXPECT_TRUE(got.has_value()) << "stored blob " << i << " is lost or damaged";
      }
      if (got) {
        EXPECT_TRUE(got->bytes == want.bytes) << "blob " << i;
      }
    }
    std::optional<SharedBytes> value = co_await kv->get(std::string(kReplacedKey));
    if (!value) {
      EXPECT_EQ(last_set, -1) << "the replaced value is gone";
      co_return;
    }
    std::optional<int64_t> v = version_of(value->view());
    if (!v) {
      ADD_FAILURE() << "the replaced value is neither the old nor the new version";
      co_return;
    }
    EXPECT_GE(*v, last_set) << "a reported value was replaced by an older one";
    EXPECT_LE(*v, last_set + 1);
  });
}

// Every event a stream client was told was committed is in the journal, each client's events
// in order and without gaps.
void check_stream(const std::filesystem::path& db, const std::vector<std::string>& lines) {
  std::map<uint32_t, int64_t> acked;
  for (const std::string& l : lines) {
    unsigned c = 0;
    long long s = 0;
    if (std::sscanf(l.c_str(), "e %u %lld", &c, &s) == 2) acked[c] = std::max<int64_t>(acked[c], s);
  }
  std::vector<Event> journal = check_journal_and_append(db, make_ns("stream"), make_event(99, 0));
  std::map<uint32_t, int64_t> present;
  for (const Event& e : journal) {
    auto [c, s] = event_origin(e);
    ASSERT_EQ(e, make_event(c, s)) << "a damaged event";
    auto it = present.find(c);
    int64_t expected = it == present.end() ? 0 : it->second + 1;
    ASSERT_EQ(static_cast<int64_t>(s), expected) << "client " << c << " out of order";
    present[c] = static_cast<int64_t>(s);
  }
  for (auto [c, s] : acked) {
    auto it = present.find(c);
    EXPECT_TRUE(it != present.end() && it->second >= s)
        << "client " << c << ": event " << s << " was acknowledged and is lost ("
        << journal.size() << " events in the journal, " << lines.size() << " reports)";
  }
  if (::testing::Test::HasFailure()) std::printf("the store's files:\n%s", describe_files(db).c_str());
}

// Every blob a writer was told was stored is there and whole; those it was storing when the
// cut came are whole or absent.
void check_blobs(const std::filesystem::path& db, const std::vector<std::string>& lines) {
  std::map<uint32_t, int64_t> stored;
  for (const std::string& l : lines) {
    unsigned c = 0;
    long long i = 0;
    if (std::sscanf(l.c_str(), "b %u %lld", &c, &i) == 2) stored[c] = std::max<int64_t>(stored[c], i);
  }
  Runtime rt(2);
  auto kv = std::make_shared<DiskKvStore>(db);
  KvToBlob blobs(kv);
  auto ns = make_ns("blobs");
  rt.block_on([&]() -> awaitable<void> {
    for (uint32_t c = 0; c < kClients; ++c) {
      auto it = stored.find(c);
      const int64_t last = it == stored.end() ? -1 : it->second;
      for (int64_t i = 0; i <= last + static_cast<int64_t>(kBlobsInFlight); ++i) {
        BlobBytes want = make_small_blob(c, static_cast<uint64_t>(i));
        std::optional<BlobBytes> got = co_await blobs.try_load(ns, want.id);
        if (i <= last) {
          EXPECT_TRUE(got.has_value()) << "stored blob " << i << " of writer " << c << " is lost or damaged";
        }
        if (got) {
          EXPECT_TRUE(got->bytes == want.bytes) << "blob " << i << " of writer " << c;
        }
      }
    }
  });
  if (::testing::Test::HasFailure()) std::printf("the store's files:\n%s", describe_files(db).c_str());
}

// ---- The runs ------------------------------------------------------------------------------

struct Scenario {
  const char* name;
  std::function<void(const std::filesystem::path&, int)> write;
  std::function<void(const std::filesystem::path&, const std::vector<std::string>&)> check;
  size_t max_lines_before_cut;  // The cut comes after a random number of reports up to this.
};

Scenario steps_scenario() {
  return {"steps", [](const std::filesystem::path& db, int fd) { write_steps(db, fd, 40); },
          check_steps, 120};
}

Scenario stream_scenario() {
  return {"stream", [](const std::filesystem::path& db, int fd) { write_stream(db, fd, 1000); },
          check_stream, 400};
}

Scenario blobs_scenario() {
  return {"blobs", [](const std::filesystem::path& db, int fd) { write_blobs(db, fd, 60); },
          check_blobs, 300};
}

// Waits for a random number of reports and a random pause, then cuts.
void wait_for_random_point(Child& child, std::mt19937& rng, size_t max_lines) {
  const size_t lines = rng() % (max_lines + 1);
  for (size_t i = 0; i < lines; ++i) {
    std::string l = child.next_line();
    if (l.empty() || l == "end") break;
  }
  // The random point of the cut, part of what is tested.
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
}

// How long one run (writing, cutting, remounting and checking) may take before its guard ends
// the test as hung. (Mounting is bounded by the commands' own limits.)
constexpr std::chrono::seconds kRunLimit{150};

// The child is frozen before the cut, so that what it reported is exactly what it was told was
// done before the power went: the shut-down is no instant (it refuses writes, then commits the
// file system's log, then stops it), and a flush answered while it runs may cover data that it
// already refused.
void power_cut(const Scenario& scenario) {
  std::string why = Ext4Mount::unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  for (int seed = 1; seed <= seeds(); ++seed) {
    const std::string run = fmt::format("power cut, {}, seed {}", scenario.name, seed);
    SCOPED_TRACE(run);
    TempDir dir;
    Ext4Mount fs(dir.path());
    if (fs.loop_refused()) GTEST_SKIP() << fs.failure();
    ASSERT_EQ(fs.failure(), "");
    const std::filesystem::path db = fs.path() / "db";
    std::mt19937 rng(static_cast<uint32_t>(seed));
    std::vector<std::string> lines;
    std::optional<testutil::HangGuard> guard;  // Its thread starts once the child is forked.
    {
      Child child([&](int fd) { scenario.write(db, fd); });
      guard.emplace(kRunLimit, run, [&fs] { fs.abandon(); });
      ASSERT_TRUE(child.started());
      wait_for_random_point(child, rng, scenario.max_lines_before_cut);
      ASSERT_EQ(child.freeze(), "");
      lines = child.lines();
      ASSERT_EQ(fs.shut_down(), "");
      ASSERT_EQ(child.kill(), "");
    }
    ASSERT_EQ(fs.remount(), "");
    std::printf("%s: %zu steps reported done (last: %s)\n", run.c_str(), lines.size(),
                lines.empty() ? "none" : lines.back().c_str());
    scenario.check(db, lines);
    if (::testing::Test::HasFailure()) return;
  }
}

void kill_nine(const Scenario& scenario) {
  for (int seed = 1; seed <= seeds(); ++seed) {
    const std::string run = fmt::format("kill -9, {}, seed {}", scenario.name, seed);
    SCOPED_TRACE(run);
    TempDir dir;
    const std::filesystem::path db = dir.path() / "db";
    std::mt19937 rng(static_cast<uint32_t>(seed) + 1000);
    std::vector<std::string> lines;
    std::optional<testutil::HangGuard> guard;  // Its thread starts once the child is forked.
    {
      Child child([&](int fd) { scenario.write(db, fd); });
      guard.emplace(kRunLimit, run);
      ASSERT_TRUE(child.started());
      wait_for_random_point(child, rng, scenario.max_lines_before_cut);
      ASSERT_EQ(child.kill(), "");
      lines = child.lines();
    }
    std::printf("%s: %zu steps reported done (last: %s)\n", run.c_str(), lines.size(),
                lines.empty() ? "none" : lines.back().c_str());
    scenario.check(db, lines);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(PowerCut, WhatWasReportedDoneIsThereAndWhole) { power_cut(steps_scenario()); }

TEST(PowerCut, EveryAcknowledgedEventOfAFullSpeedStreamIsInTheJournal) {
  power_cut(stream_scenario());
}

TEST(PowerCut, EveryStoredBlobOfWritersStoringAtOnceIsThereAndWhole) {
  power_cut(blobs_scenario());
}

TEST(KillNine, WhatWasReportedDoneIsThereAndWhole) { kill_nine(steps_scenario()); }

TEST(KillNine, EveryStoredBlobOfWritersStoringAtOnceIsThereAndWhole) {
  kill_nine(blobs_scenario());
}

TEST(KillNine, EveryAcknowledgedEventOfAFullSpeedStreamIsInTheJournal) {
  kill_nine(stream_scenario());
}

}  // namespace
}  // namespace dovranel::db_server
