// Real `dovranel` daemons in tests and harnesses: one process per main directory, started with
// `dovranel daemon start` in the foreground (the configuration says `daemon = false`), its output
// appended to "daemon.log" in the main directory; and what tests compare between roots (the tree
// as entries, and what a write must never leave behind).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "poll_testutil.h"

extern char** environ;

namespace dovranel::testutil {

#ifndef DOVRANEL_BIN
#error "DOVRANEL_BIN must name the built executable"
#endif

// A port on 127.0.0.1 that was free a moment ago (for settings that must name one).
inline uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("free_port: socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("free_port: bind failed");
  return ntohs(a.sin_port);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry below `root`: "dir", "link <target>" or "file <size> <hash of content>".
// Executable bits are left out: the engine does not carry them (a file's `Id` is the same with
// and without the bit).
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  namespace stdfs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const stdfs::path& p = it->path();
    std::string rel = p.lexically_relative(root).native();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      out[rel] = "link " + stdfs::read_symlink(p, lec).native();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir";
    } else {
      out[rel] = "file " + std::to_string(st.st_size) + " " +
                 std::to_string(std::hash<std::string>()(read_file(p)));
    }
  }
  return out;
}

// Whether `rel` names what a write leaves behind when it is cut short: a staging file or a move
// sibling.
inline bool is_leftover(std::string_view rel) {
  return rel.find(".dv-tmp") != std::string_view::npos ||
         rel.find("staging") != std::string_view::npos;
}

inline std::vector<std::string> leftovers(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& [rel, what] : tree_of(root))
    if (is_leftover(rel)) out.push_back(rel);
  return out;
}

// Waits (real time, at most `bound`) until the trees under `a` and `b` are equal, by their
// entries and by `diff -r --no-dereference`: nothing when they are, else what differs.
inline std::optional<std::string> wait_equal_trees(const std::filesystem::path& a,
                                                   const std::filesystem::path& b,
                                                   std::chrono::seconds bound) {
  std::map<std::string, std::string> in_a, in_b;
  const auto equal = [&] {
    in_a = tree_of(a);
    in_b = tree_of(b);
    if (in_a != in_b) return false;
    const std::string cmd = "diff -r --no-dereference '" + a.string() + "' '" + b.string() +
                            "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  if (poll_until(equal, bound, std::chrono::milliseconds(100))) return std::nullopt;
  std::ostringstream why;
  for (const auto& [k, v] : in_a)
    if (in_b[k] != v) why << "\n  A " << k << ": " << v << " / B: " << in_b[k];
  for (const auto& [k, v] : in_b)
    if (!in_a.count(k)) why << "\n  only on B: " << k;
  return why.str();
}

// A mix of what a user makes, under `root`/`tag`: nested empty directories, plain and empty
// files, names with spaces, a newline and bytes that are not UTF-8, an executable, links (one
// dangling), and files that `edit_variety` renames and deletes.
inline void make_variety(const std::filesystem::path& root, const std::string& tag) {
  namespace stdfs = std::filesystem;
  const stdfs::path d = root / tag;
  stdfs::create_directories(d / "nested" / "empty" / "dirs");
  write_file(d / "plain.txt", "plain " + tag);
  write_file(d / "empty", "");
  write_file(d / "with spaces in name", "spaces");
  write_file(d / "line\nbreak", "newline");
  write_file(d / std::string("bytes\xff\xfe"), "not utf-8");
  // The executable is made beside the root and moved in whole.
  const stdfs::path outside =
      root.parent_path() / (root.filename().string() + "-" + tag + "-tool");
  write_file(outside, "#!/bin/sh\necho hi\n");
  stdfs::permissions(outside, stdfs::perms::owner_exec, stdfs::perm_options::add);
  stdfs::rename(outside, d / "tool.sh");
  stdfs::create_symlink("plain.txt", d / "link");
  stdfs::create_symlink("nowhere", d / "dangling");
  write_file(d / "to rename", "renamed");
  write_file(d / "to delete", "deleted");
}

// Edits, renames and deletes in what `make_variety` made under `root`/`tag`.
inline void edit_variety(const std::filesystem::path& root, const std::string& tag) {
  const std::filesystem::path d = root / tag;
  write_file(d / "plain.txt", "edited " + tag);
  std::filesystem::rename(d / "to rename", d / "renamed");
  std::filesystem::remove(d / "to delete");
}

// One daemon process of the main directory `main`, whose web API is `api`. Failures of start
// and stop throw `std::runtime_error` with the log attached, so a harness outside GoogleTest can
// use it too.
class DaemonProcess {
 public:
  DaemonProcess(std::filesystem::path main, std::string api)
      : main_(std::move(main)), api_(std::move(api)) {}
  ~DaemonProcess() { kill(SIGKILL); }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Starts the daemon, and runs its `daemon stop`, through `wrapper` (for example "ip netns exec
  // NS"), which must execute the program in its own place: the started process is then the
  // daemon itself.
  void set_wrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }

  bool running() const { return pid_ > 0; }
  // The started process, or -1.
  pid_t pid() const { return pid_; }
  // Whether the started process still runs (one that ended on its own is reaped here).
  bool alive() {
    if (pid_ < 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }
  const std::filesystem::path& main() const { return main_; }

  // Starts the daemon and returns once it has published its control channel.
  void start() {
    using namespace std::chrono_literals;
    if (pid_ > 0) throw std::runtime_error("daemon already started");
    std::filesystem::create_directories(main_ / "tmp");
    std::vector<std::string> env_text = {"DOVRANEL_DIR=" + main_.string(),
                                         "DOVRANEL_API_BASE=" + api_,
                                         "TMPDIR=" + (main_ / "tmp").string()};
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DOVRANEL_") || v.starts_with("TMPDIR=")) continue;
      env_text.emplace_back(v);
    }
    std::vector<char*> env;
    for (std::string& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> args_text = wrapper_;
    for (const char* a : {DOVRANEL_BIN, "daemon", "start"}) args_text.emplace_back(a);
    std::vector<char*> args;
    for (std::string& s : args_text) args.push_back(s.data());
    args.push_back(nullptr);
    // Only what this run logs counts as its start.
    const size_t log_start = log_text().size();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = log_path().string();
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args_text[0].c_str(), &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
    pid_ = pid;
    bool ended = false;
    const auto started_or_ended = [&] {
      const std::string text = log_text();
      if (text.size() > log_start &&
          text.find("Bound daemon listener", log_start) != std::string::npos &&
          std::filesystem::exists(main_ / "daemon.toml"))
        return true;
      int status = 0;
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      return ended;
    };
    const bool done = poll_until(started_or_ended, 60s);
    if (done && !ended) return;
    const std::string text = log_text().substr(log_start);
    if (!ended) throw std::runtime_error("daemon did not start within 60 s:\n" + text);
    pid_ = -1;
    throw std::runtime_error("daemon ended during its start:\n" + text);
  }
  // `dovranel daemon stop`, then waits for the process; whether both succeeded.
  bool stop() {
    if (pid_ < 0) return true;
    const bool stopped = run_stop_command();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return ended(stopped, status);
  }
  // The same, waiting at most `bound` for the process to end: a process still running then is
  // killed (SIGKILL), and the stop counts as failed.
  bool stop_within(std::chrono::seconds bound) {
    if (pid_ < 0) return true;
    const bool stopped = run_stop_command();
    int status = 0;
    if (!poll_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound)) {
      kill(SIGKILL);
      return false;
    }
    return ended(stopped, status);
  }
  // Sends `sig` and waits for the process to end.
  void kill(int sig) {
    if (pid_ < 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    forget();
  }
  std::filesystem::path log_path() const { return main_ / "daemon.log"; }
  std::string log_text() const { return read_file(log_path()); }

 private:
  // Runs `dovranel daemon stop` for this daemon: whether it succeeded.
  bool run_stop_command() const {
    std::string cmd = "DOVRANEL_DIR='" + main_.string() + "'";
    for (const std::string& w : wrapper_) cmd += " '" + w + "'";
    cmd += std::string(" ") + DOVRANEL_BIN + " daemon stop >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // The process has ended with `status` after a stop command that succeeded or not.
  bool ended(bool stopped, int status) {
    forget();
    return stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // The process has ended and been reaped; its daemon file goes with it.
  void forget() {
    pid_ = -1;
    std::error_code ec;
    std::filesystem::remove(main_ / "daemon.toml", ec);
  }

  std::filesystem::path main_;
  std::string api_;
  std::vector<std::string> wrapper_;
  pid_t pid_ = -1;
};

// `wait_equal_trees` of the roots of daemons `a` and `b`: nothing when they became equal within
// `bound`, else what differs and both daemons' logs.
inline std::optional<std::string> wait_converged(const std::filesystem::path& root_a,
                                                 const DaemonProcess& a,
                                                 const std::filesystem::path& root_b,
                                                 const DaemonProcess& b,
                                                 std::chrono::seconds bound) {
  std::optional<std::string> diff = wait_equal_trees(root_a, root_b, bound);
  if (!diff) return diff;
  return "trees differ after " + std::to_string(bound.count()) + " s:" + *diff +
         "\n--- A's log ---\n" + a.log_text() + "\n--- B's log ---\n" + b.log_text();
}

}  // namespace dovranel::testutil
