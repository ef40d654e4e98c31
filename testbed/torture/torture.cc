// The torture harness: three real dovranel daemons on this machine keep one folder equal while
// every round makes random changes on all three roots, kills and restarts daemons and cuts their
// connections; then the system settles and the roots are checked.
//
//   testbed_torture [--rounds N] [--seed S] [--ops K] [--allow FAULT]... [--keep] [--relay-folder]
//                   [--settle SECONDS] [--log-level LEVEL]
//
// "a" is the folder's source of truth (serving on 127.0.0.1), "b" and "c" reach it by routes that
// pass through forwarders of the harness's own (forwarder.h), so that a connection can be cut.
// A relay stand-in takes the daemons' announcements. With --relay-folder the relay stand-in is
// the folder's source of truth instead (a "server" folder) and all three reach it through
// forwarders.
//
// The changes of one round are made quickly one after the other, while the daemons run, so the
// machines' changes are concurrent. To know exactly what must come out, a path that one machine
// changed in a round (wrote, renamed, deleted, or made below) is that machine's for the rest of
// the round: no other machine touches it, its ancestors or what lies below it. The one exception
// is on purpose: the same file written on two machines at once, which must leave both contents,
// one at the path and the other as a conflict copy beside it ("<stem>.conflict-<stamp><ext>").
//
// After a round the harness waits (polling, with a generous bound) until the three trees are
// equal and stay so, then checks:
//   - the trees are equal (also by `diff -r --no-dereference`), permission bits included: the
//     machines make some files executable and take the bit away again;
//   - every file holds a content that some machine wrote, and every link a target one made;
//   - nothing is lost or changed unasked: every path holds what the harness expects there (the
//     last content written to it), and both contents of a path written on two machines at once
//     are at the path or in its conflict copies;
//   - nothing else appeared: every entry the harness did not make is a conflict copy of a path
//     written on two machines at once;
//   - no ".dv-tmp" file is left in a root, no staging file in the staging directories of the
//     daemons and of the relay stand-in (each holds only its lock, and only while its process
//     runs), every daemon still runs, and none logged an ERROR.
// The seed is printed first; a failing round prints what failed, the seed and the round's steps,
// and keeps the directories. Known faults that are reported but not yet mended can be tolerated,
// one by one, with `--allow`; each allowance is narrow and named (see `kAllowances`).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "copies.h"
#include "daemon_testutil.h"
#include "forwarder.h"
#include "webapi.h"

namespace dovranel::torture {
namespace {

namespace stdfs = std::filesystem;
using Path = stdfs::path;
using Tree = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Known faults the harness can be told to tolerate. Each names what it lets pass, and the entry
// in the faults list that describes the fault.
struct Allowance {
  const char* name;
  const char* what;
};
constexpr Allowance kAllowances[] = {
    {"same-path-divergence",
     "at a file written on two machines at once and at its conflict copies, the roots may differ, "
     "lose one of the two contents, and log ERROR lines naming them; no machine touches those "
     "paths afterwards"},
    {"journal-ack-error",
     "a daemon may log ERROR \"Couldn't find path in journal\""},
};

struct Options {
  int rounds = 3;
  uint64_t seed = 0;
  int ops = 8;  // changes per machine and round, on average
  std::set<std::string> allow;
  bool keep = false;
  bool relay_folder = false;  // the folder's source of truth is the relay stand-in
  std::chrono::seconds settle{180};
  std::string log_level = "info";  // the daemons' log level
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "testbed_torture: " << why
            << "\nusage: testbed_torture [--rounds N] [--seed S] [--ops K] [--allow FAULT]... "
               "[--keep] [--relay-folder] [--settle SECONDS] [--log-level LEVEL]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  o.seed = std::random_device()();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--rounds") o.rounds = std::stoi(value());
      else if (a == "--seed") o.seed = std::stoull(value());
      else if (a == "--ops") o.ops = std::stoi(value());
      else if (a == "--settle") o.settle = std::chrono::seconds(std::stoi(value()));
      else if (a == "--keep") o.keep = true;
      else if (a == "--relay-folder") o.relay_folder = true;
      else if (a == "--log-level") o.log_level = value();
      else if (a == "--allow") {
        const std::string name = value();
        if (std::none_of(std::begin(kAllowances), std::end(kAllowances),
                         [&](const Allowance& k) { return name == k.name; }))
          usage("unknown allowance " + name);
        o.allow.insert(name);
      } else usage("unknown argument " + a);
    } catch (const std::logic_error&) {
      usage("bad value for " + a);
    }
  }
  if (o.rounds < 1 || o.ops < 1) usage("--rounds and --ops must be at least 1");
  return o;
}

// ---- Paths ---------------------------------------------------------------------------------

bool related(const std::string& a, const std::string& b) {
  auto below = [](const std::string& x, const std::string& top) {
    return x.size() > top.size() && x.compare(0, top.size(), top) == 0 && x[top.size()] == '/';
  };
  return a == b || below(a, b) || below(b, a);
}

// Whether `rel` is `top` or lies below it.
bool below_or_at(const std::string& rel, const std::string& top) {
  return rel == top || (rel.size() > top.size() && rel.starts_with(top + "/"));
}

std::string parent_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

// ---- Contents ------------------------------------------------------------------------------

// What `listing` shows for a file of `bytes` (not executable).
std::string describe(const std::string& bytes) {
  return "file " + std::to_string(bytes.size()) + " " +
         std::to_string(std::hash<std::string>()(bytes));
}

// The harness runs (and starts the daemons) with this umask, so that a file or directory made
// by a machine or by a daemon gets the same permission bits: 0644 for a file, 0644 | 0111 for an
// executable one, 0755 for a directory.
constexpr mode_t kUmask = 022;
constexpr const char* kExecutable = " +x";
constexpr const char* kOddMode = " mode ";

// Every entry below `root` as `testutil::tree_of` shows it, with the permission bits that differ
// from a new entry's: kExecutable after an executable file's content, kOddMode and the octal bits
// after anything else's.
Tree listing(const Path& root) {
  Tree t = testutil::tree_of(root);
  for (auto& [rel, what] : t) {
    struct stat st {};
    if (what.starts_with("link ") || ::lstat((root / rel).c_str(), &st) != 0) continue;
    const bool dir = what == "dir";
    const mode_t bits = st.st_mode & 07777;
    if (bits == (dir ? 0755 : 0644)) continue;
    if (!dir && bits == 0755) {
      what += kExecutable;
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(bits));
      what += kOddMode + std::string(octal);
    }
  }
  return t;
}

bool executable(const std::string& what) { return what.ends_with(kExecutable); }
// What a listing's entry holds, without its permission bits.
std::string content_of(const std::string& what) {
  return executable(what) ? what.substr(0, what.size() - std::strlen(kExecutable)) : what;
}

// ---- The relay stand-in -----------------------------------------------------------------------

#ifndef DOVRANEL_RELAY_STANDIN
#error "DOVRANEL_RELAY_STANDIN must name the relay stand-in's executable"
#endif

// The relay stand-in as a process of its own, its output in "relay.log" of `dir` and its
// temporary directory "tmp" there. It runs until its standard input, a pipe the harness holds,
// ends.
class RelayProcess {
 public:
  RelayProcess(const Path& dir, std::vector<std::string> extra)
      : log_(dir / "relay.log"), tmp_(dir / "tmp") {
    stdfs::create_directories(tmp_);
    std::vector<std::string> env_text = {"TMPDIR=" + tmp_.string()};
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("TMPDIR=")) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("relay stand-in: pipe failed");
    stdin_ = in[1];
    std::vector<std::string> args_text = {DOVRANEL_RELAY_STANDIN, "--listen", "127.0.0.1",
                                          "--port", "0"};
    args_text.insert(args_text.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (std::string& a : args_text) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (rc != 0) throw std::runtime_error("relay stand-in: posix_spawn failed");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::smatch m;
    static const std::regex listening("(^|\n)listening ([0-9]+)\n");
    for (std::string text;; text = testutil::read_file(log_)) {
      if (std::regex_search(text, m, listening)) {
        port_ = static_cast<uint16_t>(std::stoi(m[2].str()));
        return;
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("relay stand-in did not start:\n" + text);
      std::this_thread::sleep_for(20ms);
    }
  }
  ~RelayProcess() {
    ::close(stdin_);
    for (int i = 0; i < 250; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  uint16_t port() const { return port_; }
  const Path& tmp() const { return tmp_; }
  std::string log_text() const { return testutil::read_file(log_); }

 private:
  Path log_, tmp_;
  int stdin_ = -1;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// What is left in the staging directories under `tmp`, the temporary directory of a daemon or
// of the relay stand-in: each directory must hold nothing but its lock file, and only a running
// process holds one (a restarted daemon removes what its killed predecessor left).
std::vector<std::string> staging_left(const Path& tmp) {
  std::vector<std::string> out;
  for (const stdfs::directory_entry& dir : stdfs::directory_iterator(tmp)) {
    const std::string name = dir.path().filename().native();
    if (!name.starts_with("dovranel-staging-")) continue;
    for (const stdfs::directory_entry& e : stdfs::directory_iterator(dir.path()))
      if (e.path().filename() != "lock") out.push_back(name + "/" + e.path().filename().native());
    const int fd = ::open((dir.path() / "lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      out.push_back(name + " (without its lock file)");
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) out.push_back(name + " (no running process holds it)");
    ::close(fd);
  }
  return out;
}

// ---- The machines ----------------------------------------------------------------------------

struct Machine {
  std::string name;
  Path main, root;
  Uuid id;
  std::unique_ptr<testutil::DaemonProcess> daemon;
  std::unique_ptr<testbed::Forwarder> route;  // none on the source of truth
  size_t log_checked = 0;                     // how much of the log was scanned for faults
};

constexpr int kFrozen = -1;  // a claim no machine may build on (a path written on two at once)

// The port chosen for the source of truth to serve on was taken by another process before the
// daemon bound it; a new harness with another port runs the same rounds.
struct PortTaken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Harness {
 public:
  Harness(Options o, Path work) : o_(std::move(o)), work_(std::move(work)), rng_(o_.seed) {}

  void setup() {
    api_.add_token("tok", "u1");
    std::vector<std::string> serving;
    if (o_.relay_folder)
      serving = {"--serve-dir", (work_ / "relay" / "serve").string(), "--user-id", "u1",
                 "--api-base", api_.base_url()};
    relay_ = std::make_unique<RelayProcess>(work_ / "relay", serving);
    const uint16_t serve_port = testutil::free_port();
    for (const char* n : {"a", "b", "c"}) {
      Machine m;
      m.name = n;
      m.main = work_ / n / "main";
      m.root = work_ / n / "root";
      m.id = Uuid::new_v4();
      stdfs::create_directories(m.main);
      stdfs::create_directories(m.root);
      machines_.push_back(std::move(m));
    }
    const prot::SourceOfTruth truth = o_.relay_folder
                                          ? prot::SourceOfTruth::server()
                                          : prot::SourceOfTruth::machine(machines_[0].id);
    for (size_t i = 0; i < machines_.size(); ++i) {
      Machine& m = machines_[i];
      config::UserConfig u;
      u.unique_id = m.id;
      u.credentials.user_id = "u1";
      u.credentials.authentication_token = "tok";
      u.prop.source_of_truth = truth;
      u.prop.host = "127.0.0.1";
      u.prop.port = relay_->port();
      u.prop.log_level = o_.log_level;
      u.prop.expose_port = serve_port;
      config::Sync s;
      s.path = m.root;
      s.mode = config::Mode::PushPull;
      u.sync = {s};
      if (o_.relay_folder) {
        // Every machine reaches the relay, which serves the folder, through its forwarder.
        m.route = std::make_unique<testbed::Forwarder>(relay_->port());
        u.prop.port = m.route->port();
      } else if (i > 0) {
        // The serving port is not bound until the daemon starts: a forwarder may get it, and
        // would then relay every connection to itself.
        do m.route = std::make_unique<testbed::Forwarder>(serve_port);
        while (m.route->port() == serve_port);
        u.routes[machines_[0].id] = config::Route{"127.0.0.1", m.route->port(), true};
      }
      Result<std::string> text = u.to_toml();
      if (!text.ok()) throw std::runtime_error("Config.toml: " + text.error().text());
      testutil::write_file(m.main / "Config.toml", *text);
      m.daemon = std::make_unique<testutil::DaemonProcess>(m.main, api_.base_url());
    }
    for (Machine& m : machines_) m.daemon->start();
    if (!o_.relay_folder) wait_serving(machines_[0], serve_port);
  }

  // Waits until `m`'s daemon serves on `port`; throws `PortTaken` when another process took it.
  static void wait_serving(Machine& m, uint16_t port) {
    const std::string bound = "Bound local listener to 127.0.0.1:" + std::to_string(port) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const std::string log = m.daemon->log_text();
      if (log.find(bound) != std::string::npos) return;
      if (log.find("Could not start local listener") != std::string::npos)
        throw PortTaken("port " + std::to_string(port) + " was taken before daemon " + m.name +
                        " could serve on it");
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("daemon " + m.name + " did not serve within 60 s:\n" + log);
      std::this_thread::sleep_for(20ms);
    }
  }

  // Runs every round; whether all passed.
  bool run() {
    for (round_ = 1; round_ <= o_.rounds; ++round_) {
      steps_.clear();
      std::vector<std::string> problems;
      try {
        make_changes();
        settle(problems);
        if (problems.empty()) check(problems);
      } catch (const std::exception& e) {
        problems.push_back(std::string("harness: ") + e.what());
      }
      save_steps();
      if (!problems.empty()) {
        report(problems);
        return false;
      }
      std::printf("torture: round %d passed (%zu steps, %zu entries)\n", round_, steps_.size(),
                  model_.size());
      std::fflush(stdout);
      next_round();
    }
    for (Machine& m : machines_)
      if (!m.daemon->stop()) {
        std::fprintf(stderr, "torture: daemon %s did not stop cleanly\n", m.name.c_str());
        return false;
      }
    return true;
  }

 private:
  // ---- Random choices ----
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T>
  const T& pick_of(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  std::string new_name(const char* kind) {
    static const char* const kExt[] = {"", "", ".txt", ".bin", ".tar.gz"};
    std::string name = std::string(kind) + std::to_string(++seq_);
    if (chance(0.1)) name = "odd name " + name;
    if (chance(0.05)) name = "\xc3\xbc" + name;  // not only ASCII
    if (kind[0] == 'f') name += kExt[pick(std::size(kExt))];
    return name;
  }

  // A content no machine wrote before: a header naming the machine and step, then `size` bytes.
  std::string new_content(const Machine& m, size_t size) {
    std::string s = m.name + " round " + std::to_string(round_) + " step " +
                    std::to_string(++seq_) + "\n";
    std::uniform_int_distribution<uint64_t> word;
    const uint64_t x = word(rng_);
    s.reserve(s.size() + size);
    for (size_t i = 0; i < size; ++i) s.push_back(static_cast<char>((x >> ((i % 8) * 8)) + i / 8));
    return s;
  }
  size_t small_size() { return chance(0.05) ? 0 : pick(4096); }
  size_t large_size() { return (1 << 20) + pick(2 << 20); }

  // ---- Claims: which machine changed what this round ----
  bool available(const std::string& rel, int m) const {
    for (const auto& [path, owner] : claims_)
      if (owner != m && related(path, rel)) return false;
    return true;
  }
  void claim(const std::string& rel, int m) { claims_.emplace_back(rel, m); }

  std::vector<std::string> entries(int m, bool dirs, int also = -2) const {
    std::vector<std::string> out;
    for (const auto& [rel, what] : model_)
      if ((what == "dir") == dirs && available(rel, m) && (also == -2 || available(rel, also)))
        out.push_back(rel);
    return out;
  }
  // A directory for something new: the root or an existing one that `m` (and `also`) may use.
  std::string some_dir(int m, int also = -2) {
    std::vector<std::string> dirs = entries(m, true, also);
    if (dirs.empty() || chance(0.2)) return "";
    return pick_of(dirs);
  }

  void set(const std::string& rel, std::string what) {
    if (what.starts_with("file ") || what.starts_with("link ")) written_.insert(content_of(what));
    history_[rel].insert(what);
    model_[rel] = std::move(what);
  }
  void erase_below(const std::string& rel) {
    for (auto it = model_.begin(); it != model_.end();)
      it = related(it->first, rel) && it->first.size() >= rel.size() ? model_.erase(it)
                                                                       : std::next(it);
  }
  // The entries at and below `from` move to `to`.
  void move(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, std::string>> moved;
    for (const auto& [rel, what] : model_)
      if (below_or_at(rel, from))
        moved.emplace_back(to + rel.substr(from.size()), what);
    erase_below(from);
    for (auto& [rel, what] : moved) set(rel, what);
  }
  void make_dirs(const Machine& m, const std::string& rel) {
    stdfs::create_directories(m.root / rel);
    for (std::string d = rel; !d.empty(); d = parent_of(d))
      if (!model_.count(d)) set(d, "dir");
  }

  void step(std::string text) {
    steps_.push_back("round " + std::to_string(round_) + ": " + std::move(text));
  }

  // ---- Changes ----
  // Writes a whole file as editors do: beside the root first, then moved into place, so that
  // the daemon never sees it half written (writes in place are the large files' patches).
  void write_whole(const Machine& m, const std::string& rel, const std::string& bytes,
                   bool exec = false) {
    const Path staged = m.main / "scratch";
    testutil::write_file(staged, bytes);
    if (exec) stdfs::permissions(staged, stdfs::perms(0755));
    stdfs::rename(staged, m.root / rel);
  }
  // Writes `bytes` whole at `rel` on `m` as `write_whole` does; what the write replaced there, as
  // `describe` shows a file (nothing when nothing was there, "other" for anything but a file).
  // Taken from the very entry the write swapped out, so a daemon's write that came just before
  // counts as replaced.
  std::string replace_whole(const Machine& m, const std::string& rel, const std::string& bytes) {
    const Path staged = m.main / "scratch";
    const Path target = m.root / rel;
    testutil::write_file(staged, bytes);
    for (;;) {
      if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return std::string();
      if (errno != EEXIST) throw std::runtime_error("renaming to " + target.string() + " failed");
      if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
        break;
      if (errno != ENOENT) throw std::runtime_error("swapping with " + target.string() + " failed");
    }
    const std::string replaced = stdfs::is_regular_file(stdfs::symlink_status(staged))
                                     ? describe(testutil::read_file(staged))
                                     : std::string("other");
    stdfs::remove_all(staged);
    return replaced;
  }
  void write_at(const Machine& m, const std::string& rel, const std::string& bytes,
                bool exec = false) {
    write_whole(m, rel, bytes, exec);
    set(rel, describe(bytes) + (exec ? kExecutable : ""));
  }

  // One random change on machine `i`; false when the change it drew had nothing to work on.
  bool change(int i) {
    Machine& m = machines_[static_cast<size_t>(i)];
    const size_t what = pick(100);
    if (what < 22) {  // a new small file, sometimes deep below new directories
      std::string dir = some_dir(i);
      const int depth = chance(0.15) ? 4 + static_cast<int>(pick(8)) : chance(0.3) ? 1 : 0;
      for (int k = 0; k < depth; ++k) dir = join(dir, new_name("d"));
      const std::string rel = join(dir, new_name("f"));
      make_dirs(m, dir);
      const bool exec = chance(0.1);
      write_at(m, rel, new_content(m, small_size()), exec);
      claim(rel, i);
      step(m.name + ": create " + (exec ? "executable " : "") + rel +
           (depth > 0 ? " (new directories)" : ""));
      return true;
    }
    if (what < 36) {  // an edit of a small file
      std::vector<std::string> files = entries(i, false);
      std::erase_if(files, [&](const std::string& f) { return !model_[f].starts_with("file "); });
      if (files.empty()) return false;
      const std::string rel = pick_of(files);
      write_at(m, rel, new_content(m, small_size()));
      claim(rel, i);
      step(m.name + ": edit " + rel);
      return true;
    }
    if (what < 44) return large_change(i);
    if (what < 54) {  // a file renamed, sometimes into another directory
      std::vector<std::string> files = entries(i, false);
      if (files.empty()) return false;
      const std::string from = pick_of(files);
      const std::string to = join(chance(0.5) ? parent_of(from) : some_dir(i), new_name("f"));
      if (!available(parent_of(to), i)) return false;
      stdfs::rename(m.root / from, m.root / to);
      move(from, to);
      claim(from, i);
      claim(to, i);
      step(m.name + ": rename " + from + " -> " + to);
      return true;
    }
    if (what < 61) {  // a directory renamed, sometimes into another one
      std::vector<std::string> dirs = entries(i, true);
      if (dirs.empty()) return false;
      const std::string from = pick_of(dirs);
      std::string into = chance(0.5) ? parent_of(from) : some_dir(i);
      if (related(into, from) && into.size() >= from.size()) into = parent_of(from);
      const std::string to = join(into, new_name("d"));
      if (!available(into, i)) return false;
      stdfs::rename(m.root / from, m.root / to);
      move(from, to);
      claim(from, i);
      claim(to, i);
      step(m.name + ": rename directory " + from + " -> " + to);
      return true;
    }
    if (what < 76) {  // a file (or link) deleted, or a directory with all it holds
      const bool dir = what >= 71;
      std::vector<std::string> found = entries(i, dir);
      if (found.empty()) return false;
      const std::string rel = pick_of(found);
      stdfs::remove_all(m.root / rel);
      erase_below(rel);
      claim(rel, i);
      step(m.name + (dir ? ": delete directory " : ": delete ") + rel);
      return true;
    }
    if (what < 81) {  // a link, to a sibling or to nothing
      const std::string dir = some_dir(i);
      const std::string rel = join(dir, new_name("l"));
      std::string target = new_name("nowhere");
      std::vector<std::string> files = entries(i, false);
      if (!files.empty() && chance(0.5)) target = Path(pick_of(files)).filename().native();
      stdfs::create_symlink(target, m.root / rel);
      set(rel, "link " + target);
      claim(rel, i);
      step(m.name + ": link " + rel + " -> " + target);
      return true;
    }
    if (what < 84) {  // an empty directory
      const std::string rel = join(some_dir(i), new_name("d"));
      make_dirs(m, rel);
      claim(rel, i);
      step(m.name + ": mkdir " + rel);
      return true;
    }
    if (what < 87) {  // a file made executable, or no longer
      std::vector<std::string> files = entries(i, false);
      std::erase_if(files, [&](const std::string& f) { return !model_[f].starts_with("file "); });
      if (files.empty()) return false;
      const std::string rel = pick_of(files);
      const bool exec = !executable(model_[rel]);
      stdfs::permissions(m.root / rel, stdfs::perms(exec ? 0755 : 0644));
      set(rel, content_of(model_[rel]) + (exec ? kExecutable : ""));
      claim(rel, i);
      step(m.name + (exec ? ": chmod 755 " : ": chmod 644 ") + rel);
      return true;
    }
    return same_path_twice(i);
  }

  // A new large file, a large file written anew, or a part of one written in place.
  bool large_change(int i) {
    Machine& m = machines_[static_cast<size_t>(i)];
    std::vector<std::string> large;
    for (const std::string& f : entries(i, false)) {
      const std::string& what = model_[f];
      if (what.starts_with("file ") && std::stoull(what.substr(5)) >= (1u << 20))
        large.push_back(f);
    }
    if (large.empty() || chance(0.4)) {
      const std::string rel = join(some_dir(i), new_name("f"));
      write_at(m, rel, new_content(m, large_size()));
      claim(rel, i);
      step(m.name + ": create large " + rel);
      return true;
    }
    const std::string rel = pick_of(large);
    if (chance(0.3)) {
      write_at(m, rel, new_content(m, large_size()));
      step(m.name + ": rewrite large " + rel);
    } else {
      std::string bytes = testutil::read_file(m.root / rel);
      const std::string patch = new_content(m, pick(70000));
      const size_t at = pick(bytes.size());
      bytes.replace(at, std::min(patch.size(), bytes.size() - at), patch);
      std::fstream f(m.root / rel, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.write(patch.data(), static_cast<std::streamsize>(patch.size()));
      f.close();
      set(rel, describe(bytes) + (executable(model_[rel]) ? kExecutable : ""));
      step(m.name + ": write " + std::to_string(patch.size()) + " bytes at " +
           std::to_string(at) + " of large " + rel);
    }
    claim(rel, i);
    return true;
  }

  // The same file written on machine `i` and on another one at once.
  bool same_path_twice(int i) {
    const int j = static_cast<int>((static_cast<size_t>(i) + 1 + pick(machines_.size() - 1)) %
                                   machines_.size());
    Machine& m = machines_[static_cast<size_t>(i)];
    Machine& n = machines_[static_cast<size_t>(j)];
    std::string rel;
    std::vector<std::string> files = entries(i, false, j);
    std::erase_if(files, [&](const std::string& f) { return !model_[f].starts_with("file "); });
    if (!files.empty() && chance(0.6)) {
      rel = pick_of(files);
    } else {
      const std::string dir = some_dir(i, j);
      rel = join(dir, new_name("f"));
    }
    const bool large = chance(0.15);
    const std::string x = new_content(m, large ? large_size() : 1 + small_size());
    const std::string y = new_content(n, large ? large_size() : 1 + small_size());
    write_whole(m, rel, x);
    // The second write is an answer to the first only if the first already arrived (it replaced
    // the first's content); the two are then not at once and only the second need survive.
    const std::string seen = replace_whole(n, rel, y);
    set(rel, describe(x));
    set(rel, describe(y));
    claim(rel, kFrozen);
    if (seen == describe(x)) {
      step(m.name + " then " + n.name + ": write " + rel + " (the second after the first arrived)");
    } else {
      pairs_[rel] = {describe(x), describe(y)};
      step(m.name + " and " + n.name + ": write " + rel + " at once");
    }
    return true;
  }

  void make_changes() {
    const int total = o_.ops * static_cast<int>(machines_.size());
    // Which daemon is killed (and when restarted) and which route is cut (and when restored).
    int kill_at = -1, restart_at = -1, cut_at = -1, restore_at = -1;
    size_t victim = 0, cut_route = 1;
    disrupted_ = false;
    if (chance(0.5)) {
      victim = pick(machines_.size());
      kill_at = static_cast<int>(pick(static_cast<size_t>(total)));
      restart_at = kill_at + static_cast<int>(pick(static_cast<size_t>(total - kill_at) + 1));
    }
    std::vector<size_t> routed;
    for (size_t i = 0; i < machines_.size(); ++i)
      if (machines_[i].route) routed.push_back(i);
    if (chance(0.5)) {
      cut_route = pick_of(routed);
      cut_at = static_cast<int>(pick(static_cast<size_t>(total)));
      restore_at = cut_at + static_cast<int>(pick(static_cast<size_t>(total - cut_at) + 1));
    }
    for (int k = 0; k <= total; ++k) {
      if (k == kill_at) {
        disrupted_ = true;
        machines_[victim].daemon->kill(SIGKILL);
        step("kill -9 daemon " + machines_[victim].name);
      }
      if (k == restart_at) restart(victim);
      if (k == cut_at) {
        disrupted_ = true;
        machines_[cut_route].route->cut();
        step("cut the route of " + machines_[cut_route].name);
      }
      if (k == restore_at) {
        machines_[cut_route].route->restore();
        step("restore the route of " + machines_[cut_route].name);
      }
      if (k == total) break;
      const int i = static_cast<int>(pick(machines_.size()));
      for (int tries = 0; tries < 10 && !change(i); ++tries) {
      }
      if (chance(0.1)) {
        const auto pause = std::chrono::milliseconds(20 + pick(400));
        std::this_thread::sleep_for(pause);
        step("pause " + std::to_string(pause.count()) + " ms");
      }
    }
  }

  void restart(size_t i) {
    machines_[i].daemon->start();
    step("restart daemon " + machines_[i].name);
  }

  // ---- Settling and checking ----
  // Waits until the roots are equal and stay so over two more looks a second apart, or until
  // they have not changed for `kStuck` while different, or the bound passes.
  void settle(std::vector<std::string>& problems) {
    constexpr auto kStuck = 20s;
    const auto start = std::chrono::steady_clock::now();
    std::vector<Tree> last;
    auto changed_at = start;
    int stable = 0;
    for (;;) {
      std::vector<Tree> now;
      for (const Machine& m : machines_) now.push_back(project(listing(m.root)));
      const bool equal = std::all_of(now.begin(), now.end(), [&](const Tree& t) { return t == now[0]; });
      const auto t = std::chrono::steady_clock::now();
      if (now != last) changed_at = t;
      stable = equal && now == last ? stable + 1 : 0;
      last = std::move(now);
      if (stable >= 2) return;
      const bool stuck = !equal && t - changed_at > kStuck;
      if (stuck || t - start > o_.settle) {
        problems.push_back(stuck ? "the roots stopped changing but differ"
                                 : "the roots did not become equal within " +
                                       std::to_string(o_.settle.count()) + " s");
        for (size_t i = 1; i < machines_.size(); ++i) describe_difference(0, i, problems);
        return;
      }
      std::this_thread::sleep_for(equal ? 1s : 200ms);
    }
  }

  // Whether `rel` lies where the roots may differ: with same-path-divergence, a file written on
  // two machines at once (this round or before) or one of its conflict copies.
  bool tolerated(const std::string& rel) const {
    if (allowed("same-path-divergence")) {
      auto in = [&](const std::string& p) { return pairs_.count(p) > 0 || diverged_.count(p) > 0; };
      const std::vector<std::string> origins = conflict_origins(rel);
      if (in(rel) || std::any_of(origins.begin(), origins.end(), in)) return true;
    }
    return false;
  }
  // `t` without the entries where the roots may differ.
  Tree project(Tree t) const {
    std::erase_if(t, [&](const auto& e) { return tolerated(e.first); });
    return t;
  }

  void describe_difference(size_t i, size_t j, std::vector<std::string>& problems) {
    Tree a = project(listing(machines_[i].root)), b = project(listing(machines_[j].root));
    const std::string& x = machines_[i].name;
    const std::string& y = machines_[j].name;
    for (const auto& [rel, what] : a)
      if (!b.count(rel)) problems.push_back("  only on " + x + ": " + rel + " (" + what + ")");
      else if (b[rel] != what)
        problems.push_back("  " + rel + ": " + what + " on " + x + ", " + b[rel] + " on " + y);
    for (const auto& [rel, what] : b)
      if (!a.count(rel)) problems.push_back("  only on " + y + ": " + rel + " (" + what + ")");
  }

  void check(std::vector<std::string>& problems) {
    const Tree actual = listing(machines_[0].root);
    // Where the roots may differ, diff leaves out those names (and their conflict copies).
    std::set<std::string> names;
    for (const Machine& m : machines_)
      for (const auto& [rel, what] : listing(m.root))
        if (tolerated(rel)) names.insert(Path(rel).filename().native());
    std::string excluded;
    for (const std::string& n : names) excluded += " -x '" + n + "'";
    for (size_t i = 1; i < machines_.size(); ++i) {
      const std::string cmd = "diff -r --no-dereference" + excluded + " '" +
                              machines_[0].root.string() + "' '" + machines_[i].root.string() +
                              "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0)
        problems.push_back("diff -r finds the roots of a and " + machines_[i].name + " differ");
    }
    for (const Machine& m : machines_) {
      const Tree t = listing(m.root);
      // Every content is one some machine wrote.
      for (const auto& [rel, what] : t)
        if (what.find(kOddMode) != std::string::npos)
          problems.push_back(rel + " has unexpected permission bits on " + m.name + " (" + what +
                             ")");
        else if (what != "dir" && !written_.count(content_of(what)))
          problems.push_back("no machine wrote what " + rel + " holds on " + m.name + " (" +
                             what + ")");
      // A path written on two machines at once keeps both contents, on every root.
      for (const auto& [rel, contents] : pairs_) {
        std::set<std::string> kept;
        bool differs = false;
        for (const auto& [other, what] : t) {
          if (other != rel && pair_origin(other) != rel) continue;
          kept.insert(what);
          auto at_a = actual.find(other);
          differs = differs || at_a == actual.end() || at_a->second != what;
        }
        for (const std::string& c : contents) {
          if (kept.count(c)) continue;
          const std::string lost = "lost on " + m.name + ": " + c + ", written to " + rel +
                                   " on one of two machines at once, is neither there nor in a "
                                   "conflict copy";
          if (tolerated(rel))
            std::printf("torture: round %d: tolerated (same-path-divergence): %s\n", round_,
                        lost.c_str());
          else
            problems.push_back(lost);
        }
        if (differs)
          std::printf("torture: round %d: tolerated (same-path-divergence): %s differs on %s\n",
                      round_, rel.c_str(), m.name.c_str());
      }
    }
    // Every other path holds what is expected.
    for (const auto& [rel, want] : model_) {
      if (pairs_.count(rel) || tolerated(rel)) continue;
      auto it = actual.find(rel);
      const std::string got = it == actual.end() ? "nothing" : it->second;
      if (got != want) problems.push_back(rel + " holds " + got + " where " + want + " was expected");
    }
    // Nothing else appeared, but conflict copies of a file written on two machines at once.
    for (const auto& [rel, what] : actual) {
      if (model_.count(rel) || tolerated(rel)) continue;
      const std::optional<std::string> origin = conflict_origin(rel);
      const std::optional<std::string> pair = pair_origin(rel);
      if (!origin) {
        problems.push_back("unexpected entry " + rel + " (" + what + ")");
      } else if (!pair) {
        problems.push_back("conflict copy " + rel + " (" + what + ") of " + *origin +
                           ", which only one machine changed");
      } else if (!history_[*pair].count(what)) {
        problems.push_back("conflict copy " + rel + " holds " + what + ", never at " + *pair);
      }
    }
    for (const std::string& rel : staging_left(relay_->tmp()))
      problems.push_back("staging left behind by the relay stand-in: " + rel);
    for (Machine& m : machines_) {
      for (const std::string& rel : testutil::leftovers(m.root))
        problems.push_back("left behind on " + m.name + ": " + rel);
      for (const std::string& rel : staging_left(m.main / "tmp"))
        problems.push_back("staging left behind on " + m.name + ": " + rel);
      if (!m.daemon->alive())
        problems.push_back("daemon " + m.name + " is not running");
      const std::string log = m.daemon->log_text();
      std::istringstream lines(log.substr(std::min(m.log_checked, log.size())));
      for (std::string line; std::getline(lines, line);) {
        if (line.find("] [ERROR] ") == std::string::npos || (disrupted_ && connection_loss(line)))
          continue;
        if (!tolerated_line(line))
          problems.push_back("daemon " + m.name + " logged: " + line);
        else
          std::printf("torture: round %d: tolerated: daemon %s logged: %s\n", round_,
                      m.name.c_str(), line.c_str());
      }
      m.log_checked = log.size();
    }
  }

  // Whether an ERROR line tells of a lost connection, which a killed daemon or a cut route
  // causes on the other end.
  static bool connection_loss(const std::string& line) {
    static const char* const kLoss[] = {"Connection closed", "channel closed",
                                        "Connection reset",  "Broken pipe",
                                        "early eof",         "Connection refused"};
    return std::any_of(std::begin(kLoss), std::end(kLoss),
                       [&](const char* l) { return line.find(l) != std::string::npos; });
  }

  // Whether an ERROR line is one an allowance lets pass: "Couldn't find path in journal", or one
  // that names a file written on two machines at once.
  bool tolerated_line(const std::string& line) const {
    if (allowed("journal-ack-error") && line.find("Couldn't find path in journal") != std::string::npos)
      return true;
    // The quoted paths of the line, each checked whole.
    for (size_t at = line.find('"'); at != std::string::npos;) {
      const size_t end = line.find('"', at + 1);
      if (end == std::string::npos) break;
      const std::string rel = line.substr(at + 1, end - at - 1);
      if (tolerated(rel)) return true;
      at = line.find('"', end + 1);
    }
    return false;
  }

  // The path written on two machines at once this round that `rel` is a conflict copy of (of
  // a copy of it, and so on), if any.
  std::optional<std::string> pair_origin(const std::string& rel) const {
    for (const std::string& o : conflict_origins(rel))
      if (pairs_.count(o)) return o;
    return std::nullopt;
  }

  bool allowed(const std::string& name) const { return o_.allow.count(name) > 0; }

  void next_round() {
    claims_.clear();
    if (allowed("same-path-divergence"))
      for (const auto& [rel, contents] : pairs_) diverged_.insert(rel);
    pairs_.clear();
    model_ = listing(machines_[0].root);
    // No machine touches a path where the roots may differ, nor what lies around it.
    for (const Machine& m : machines_)
      for (const auto& [rel, what] : listing(m.root))
        if (tolerated(rel)) claim(rel, kFrozen);
    for (const auto& [rel, what] : model_) history_[rel].insert(what);
  }

  void save_steps() {
    std::ofstream out(work_ / "steps.txt", std::ios::app);
    for (const std::string& s : steps_) out << s << "\n";
  }

  void report(const std::vector<std::string>& problems) {
    std::fprintf(stderr, "torture: round %d FAILED (seed %llu)\n", round_,
                 static_cast<unsigned long long>(o_.seed));
    for (const std::string& p : problems) std::fprintf(stderr, "  %s\n", p.c_str());
    std::fprintf(stderr, "steps of round %d:\n", round_);
    for (const std::string& s : steps_) std::fprintf(stderr, "  %s\n", s.c_str());
    std::fprintf(stderr,
                 "every round's steps are in %s; the roots and the daemons' logs are kept in %s\n"
                 "to run it again: %s\n",
                 (work_ / "steps.txt").c_str(), work_.c_str(), command_line().c_str());
  }

  // The command that runs the rounds up to this one again, with the same options.
  std::string command_line() const {
    std::string out = "scripts/torture.sh --rounds " + std::to_string(round_) + " --seed " +
                      std::to_string(o_.seed) + " --ops " + std::to_string(o_.ops) +
                      " --settle " + std::to_string(o_.settle.count());
    if (o_.relay_folder) out += " --relay-folder";
    for (const std::string& a : o_.allow) out += " --allow " + a;
    return out;
  }

  Options o_;
  Path work_;
  std::mt19937_64 rng_;
  testbed::WebApiStandIn api_;
  std::unique_ptr<RelayProcess> relay_;
  std::vector<Machine> machines_;
  bool disrupted_ = false;  // this round killed a daemon or cut a route
  int round_ = 0;
  uint64_t seq_ = 0;
  Tree model_;                                         // what the roots must hold
  std::set<std::string> written_;                      // every content a machine wrote
  std::map<std::string, std::set<std::string>> history_;  // what each path ever held
  std::vector<std::pair<std::string, int>> claims_;
  std::map<std::string, std::vector<std::string>> pairs_;  // paths written on two at once
  std::set<std::string> diverged_;  // such paths of earlier rounds, while their divergence is allowed
  std::vector<std::string> steps_;
};

}  // namespace
}  // namespace dovranel::torture

int main(int argc, char** argv) {
  using namespace dovranel::torture;
  ::signal(SIGPIPE, SIG_IGN);
  ::umask(kUmask);
  Options o = parse(argc, argv);
  std::printf("torture: seed %llu, %d rounds, %d changes per machine and round\n",
              static_cast<unsigned long long>(o.seed), o.rounds, o.ops);
  std::fflush(stdout);
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/dovranel-torture-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const Path work = tmpl;
  const bool keep = o.keep;
  bool passed = false;
  for (int attempt = 1;; ++attempt) {
    Harness h(o, attempt == 1 ? work : work / ("retry-" + std::to_string(attempt)));
    try {
      h.setup();
      passed = h.run();
    } catch (const PortTaken& e) {
      std::fprintf(stderr, "torture: %s\n", e.what());
      if (attempt < 3) continue;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "torture: %s\n", e.what());
    }
    break;
  }
  if (passed && !keep) {
    std::error_code ec;
    stdfs::remove_all(work, ec);
  } else {
    std::printf("torture: kept %s\n", work.c_str());
  }
  std::printf("torture: %s\n", passed ? "passed" : "FAILED");
  return passed ? 0 : 1;
}
