// Running the built `dovranel` executable in tests: as a real process with `DOVRANEL_DIR` set to
// a test's main directory, its output collected through pipes (or a pseudo-terminal), and the
// daemons it leaves behind stopped when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "poll_testutil.h"

extern char** environ;

namespace dovranel::testutil {

#ifndef DOVRANEL_BIN
#error "DOVRANEL_BIN must name the built executable"
#endif
inline const char* const kProgram = DOVRANEL_BIN;

// A configuration that reads without setup, with the daemon enabled or not and the given extra
// text (for example "[[sync]]" blocks) before the routes table.
inline std::string config_text(bool daemon, const std::string& syncs = "") {
  return "user_id = \"u\"\nauthentication_token = \"t\"\ndaemon = " +
         std::string(daemon ? "true" : "false") +
         "\nlog_level = \"info\"\nsource_of_truth = \"server\"\nrequire_direct_connection = "
         "false\nexpose_port = 0\nexpose = false\nunique_id = "
         "\"0f6c2a54-3b1e-4d7a-9c2f-5e8b1a4d6c73\"\n" +
         syncs + "[routes]\n";
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How a `Program` is started beyond its main directory and arguments.
struct Launch {
  std::string program = kProgram;  // the executable (a copy of the built one, for example)
  std::vector<std::string> env;    // "NAME=value" entries, in place of inherited ones
  std::optional<std::filesystem::path> stdin_file;  // standard input; /dev/null when none
  bool stdin_pipe = false;  // standard input is a pipe that `Program::write_in` writes
};

// A running `dovranel` process whose standard output and error are pipes (or, with `pty`,
// a pseudo-terminal for standard output).
class Program {
 public:
  Program(const std::filesystem::path& maindir, std::vector<std::string> args, bool pty = false,
          const Launch& launch = {}) {
    std::vector<std::string> overrides = launch.env;
    overrides.push_back("DOVRANEL_DIR=" + maindir.string());
    const auto overridden = [&](const char* e) {
      for (const std::string& o : overrides) {
        const size_t name = o.find('=') + 1;
        if (std::strncmp(e, o.c_str(), name) == 0) return true;
      }
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) env.emplace_back(*e);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    if (pty) env.push_back("TERM=xterm");
    int out[2], err[2];
    if (pty) {
      int slave = -1;
      EXPECT_EQ(::openpty(&out[0], &slave, nullptr, nullptr, nullptr), 0);
      out[1] = slave;
    } else {
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    }
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    int in_pipe[2] = {-1, -1};
    if (launch.stdin_pipe) {
      EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string in = launch.stdin_file ? launch.stdin_file->string() : "/dev/null";
    if (launch.stdin_pipe) {
      posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<std::string> argv_s{launch.program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, launch.program.c_str(), &fa, nullptr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (launch.stdin_pipe) {
      ::close(in_pipe[0]);
      in_fd_ = in_pipe[1];
    }
    out_fd_ = out[0];
    err_fd_ = err[0];
    is_pty_ = pty;
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    if (in_fd_ >= 0) ::close(in_fd_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `text` to the process's standard input (`Launch::stdin_pipe`); false when it cannot
  // take it all.
  bool write_in(const std::string& text) {
    return in_fd_ >= 0 && ::write(in_fd_, text.data(), text.size()) ==
                              static_cast<ssize_t>(text.size());
  }

  // Reads both streams until each has ended, then waits for the process; its exit status (or
  // 128 + the signal).
  int finish() {
    drain_until([] { return false; }, std::chrono::hours(1));
    return wait();
  }
  // Reads what is available until `done()` holds for the output so far, both streams ended, or
  // `bound` passed (a hang guard: the caller's expectation then fails instead of hanging).
  template <class F>
  void drain_until(F done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && (out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < end) {
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      if (::poll(fds, 2, 1000) <= 0) continue;
      read_some(fds[0], out_fd_, out_);
      read_some(fds[1], err_fd_, err_);
    }
  }
  // Reads until standard output (or error) holds `text`; false when the streams ended first.
  bool wait_out(const std::string& text) {
    drain_until([&] { return out_.find(text) != std::string::npos; });
    return out_.find(text) != std::string::npos;
  }
  bool wait_err(const std::string& text) {
    drain_until([&] { return err_.find(text) != std::string::npos; });
    return err_.find(text) != std::string::npos;
  }
  int wait() {
    if (!status_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return *status_;
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void read_some(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(fd);  // a pseudo-terminal ends with EIO once its last writer is gone
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  bool is_pty_ = false;
  std::optional<int> status_;
  std::string out_, err_;
};

struct Finished {
  int status;
  std::string out, err;
};

// Runs `dovranel <args>` to its end.
inline Finished run_program(const std::filesystem::path& maindir, std::vector<std::string> args,
                            const Launch& launch = {}) {
  Program p(maindir, std::move(args), false, launch);
  const int status = p.finish();
  return {status, p.out(), p.err()};
}

// The process id in `maindir`/daemon.toml, or none.
inline std::optional<pid_t> daemon_pid(const std::filesystem::path& maindir) {
  std::string text = read_text(maindir / "daemon.toml");
  const size_t at = text.find("pid = ");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(text.substr(at + 6)));
}

// Whether process `pid` exists and has not ended (a zombie counts as ended).
inline bool process_alive(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Runs `dovranel daemon start` for a test that needs a running daemon rather than one that checks
// the start itself. The command gives the daemon it detaches four connection attempts 500 ms
// apart; on a loaded machine the daemon may take longer than that to write its file, and the
// command then fails "Could not connect to daemon" while the daemon goes on starting. Such a
// start counts (status 0) once the daemon file names a live process.
inline Finished start_daemon_program(const std::filesystem::path& maindir,
                                     const Launch& launch = {}) {
  Finished f = run_program(maindir, {"daemon", "start"}, launch);
  if (f.status != 0 && f.err.find("error: Could not connect to daemon\n") != std::string::npos) {
    const bool up = poll_until(
        [&] {
          const std::optional<pid_t> pid = daemon_pid(maindir);
          return pid.has_value() && process_alive(*pid);
        },
        std::chrono::seconds(60));
    if (up) f.status = 0;
  }
  return f;
}

// Whether /proc still lists `pid` (a zombie included).
inline bool process_listed(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Waits (real time, at most `bound`) until `cond()` holds: whether it did.
template <class F>
bool eventually(F cond, std::chrono::seconds bound = std::chrono::seconds(60)) {
  return poll_until(cond, bound);
}

// The bytes that have arrived on the TCP sockets process `pid` holds and that it has not read
// yet (what a close of them would answer with a reset instead of an orderly end).
inline size_t unread_tcp_bytes(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  size_t unread = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_text(table));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local remote st tx_queue:rx_queue tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      const size_t colon = queues.find(':');
      if (colon != std::string::npos) unread += std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return unread;
}

// The daemon processes ("daemon start --child") whose main directory is `maindir`.
inline std::vector<pid_t> daemons_of(const std::filesystem::path& maindir) {
  std::vector<pid_t> found;
  const std::string want = "DOVRANEL_DIR=" + maindir.string();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = read_text(e.path() / "cmdline");
    if (cmd.find(std::string("daemon") + '\0' + "start" + '\0' + "--child") == std::string::npos)
      continue;
    std::string env = read_text(e.path() / "environ");
    bool match = false;
    for (size_t i = 0; i < env.size();) {
      size_t end = env.find('\0', i);
      if (end == std::string::npos) end = env.size();
      if (env.compare(i, end - i, want) == 0) match = true;
      i = end + 1;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (match && process_alive(pid)) found.push_back(pid);
  }
  return found;
}

// A main directory for one test: a temporary directory with a valid `Config.toml`; every daemon
// of it still running at the end is killed.
class MainDir {
 public:
  explicit MainDir(bool daemon = true, const std::string& syncs = "") {
    char tmpl[] = "/tmp/dovranel-prog-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    write_text(path_ / "Config.toml", config_text(daemon, syncs));
  }
  ~MainDir() {
    for (pid_t pid : daemons_of(path_)) ::kill(pid, SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dovranel::testutil
