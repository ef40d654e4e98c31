// Remote installation through a real sshd on a loopback port, onto a second local user made for
// each test: key authentication with a key made here, the client's options given through `ssh`
// and `scp` stand-ins on PATH that add this test's client configuration (the program itself
// passes only its own arguments). Needs root (to add users and run sshd); skipped otherwise.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "config.h"
#include "daemon_testutil.h"
#include "program_testutil.h"
#include "remote.h"
#include "testutil.h"
#include "webapi.h"

#ifndef DOVRANEL_RELAY_BIN
#error "DOVRANEL_RELAY_BIN must name the relay stand-in"
#endif

extern char** environ;

namespace dovranel::remote {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using testutil::eventually;
using testutil::Finished;
using testutil::read_text;
using testutil::run_program;
using testutil::write_text;

constexpr const char* kSshd = "/usr/sbin/sshd";

// Runs a command line of this test (fixed texts and paths it made) through the shell; its exit
// status.
int sh(const std::string& line) {
  const int st = std::system(line.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

using testutil::free_port;

// A child process of this test with its output in a file; killed and awaited when this goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const fsys::path& log, bool stdin_pipe = false) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in[2] = {-1, -1};
    if (stdin_pipe) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (stdin_pipe) {
      ::close(in[0]);
      stdin_ = in[1];
    }
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  pid_t pid() const { return pid_; }
  bool running() {
    int st = 0;
    return ::waitpid(pid_, &st, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Sets an environment variable for the life of this value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The sshd of the whole suite, its keys, and the client configuration for the stand-ins.
struct SshServer {
  fsys::path dir;  // readable by every user: sshd reads authorized_keys as the user
  fsys::path tools;
  uint16_t port = 0;
  std::unique_ptr<Child> sshd;

  bool start() {
    char tmpl[] = "/tmp/dovranel-sshd-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755);
    tools = dir / "bin";
    fsys::create_directories(tools);
    fsys::create_directories("/run/sshd");
    const std::string d = dir.native();
    if (sh("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/host_key' >/dev/null") != 0 ||
        sh("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/client_key' >/dev/null") != 0) {
      return false;
    }
    fsys::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    ::chmod((dir / "authorized_keys").c_str(), 0644);
    // A port that was free a moment ago; another one is tried when sshd cannot bind it.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = free_port();
      write_text(dir / "sshd_config",
                 fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}/host_key\n"
                             "PidFile {}/sshd.pid\nAuthorizedKeysFile {}/authorized_keys\n"
                             "StrictModes no\nPermitRootLogin no\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nUsePAM no\n"
                             "PermitUserEnvironment yes\n"
                             "Subsystem sftp /usr/lib/openssh/sftp-server\n",
                             port, d, d, d));
      const fsys::path log = dir / fmt::format("sshd-{}.log", attempt);
      sshd = std::make_unique<Child>(
          std::vector<std::string>{kSshd, "-D", "-e", "-f", d + "/sshd_config"}, log);
      const bool up = eventually(
          [&] {
            return read_text(log).find("Server listening") != std::string::npos ||
                   !sshd->running();
          },
          30s);
      if (up && sshd->running()) break;
      sshd.reset();
    }
    if (!sshd) return false;
    write_text(dir / "client_config",
               fmt::format("Host *\n  Port {}\n  IdentityFile {}/client_key\n"
                           "  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
                           "  UserKnownHostsFile /dev/null\n  GlobalKnownHostsFile /dev/null\n"
                           "  BatchMode yes\n  LogLevel ERROR\n",
                           port, d));
    for (const char* tool : {"ssh", "scp"}) {
      const fsys::path p = tools / tool;
      write_text(p, fmt::format("#!/bin/sh\necho \"{} $*\" >> '{}/ran.log'\n"
                                "exec /usr/bin/{} -F '{}/client_config' \"$@\"\n",
                                tool, d, tool, d));
      ::chmod(p.c_str(), 0755);
    }
    return true;
  }
  // What the stand-ins ran since the last call, one line per run.
  std::string take_ran() {
    std::string text = read_text(dir / "ran.log");
    std::error_code ec;
    fsys::remove(dir / "ran.log", ec);
    return text;
  }
  void stop() {
    sshd.reset();
    std::error_code ec;
    if (!dir.empty()) fsys::remove_all(dir, ec);
  }
};

SshServer* g_server = nullptr;

// The processes of user `uid` by their real user, a zombie included.
std::vector<pid_t> processes_of(uid_t uid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (auto it = fsys::directory_iterator("/proc", ec); !ec && it != fsys::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = read_text(it->path() / "status");
    const size_t at = status.find("\nUid:\t");
    if (at != std::string::npos && std::stoul(status.substr(at + 6)) == uid) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// Ends every process of user `uid`, one that starts meanwhile included: each is asked to end
// (SIGTERM) and, when some are still there after `grace`, all are killed. Whether none is left.
bool end_processes_of(uid_t uid, std::chrono::seconds grace) {
  std::set<pid_t> asked;
  const auto ask = [&] {
    const std::vector<pid_t> left = processes_of(uid);
    for (pid_t pid : left) {
      if (asked.insert(pid).second) ::kill(pid, SIGTERM);
    }
    return left.empty();
  };
  if (grace.count() > 0 && eventually(ask, grace)) return true;
  return eventually(
      [&] {
        const std::vector<pid_t> left = processes_of(uid);
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        return left.empty();
      },
      30s);
}

// The staging directories user `uid` left in the temporary directory (the other user's programs
// stage there, and no later start of theirs sweeps them once the user is gone).
std::vector<fsys::path> staging_dirs_of(uid_t uid) {
  std::vector<fsys::path> found;
  std::error_code ec;
  const fsys::path tmp = fsys::temp_directory_path(ec);
  if (ec) return found;
  for (auto it = fsys::directory_iterator(tmp, ec); !ec && it != fsys::directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (it->path().filename().native().starts_with("dovranel-staging-") &&
        ::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
      found.push_back(it->path());
    }
  }
  return found;
}

class RemoteSshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !fsys::exists(kSshd)) return;
    g_server = new SshServer;
    if (!g_server->start()) {
      g_server->stop();
      delete g_server;
      g_server = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (g_server != nullptr) g_server->stop();
    delete g_server;
    g_server = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it adds a user and runs sshd";
    if (!fsys::exists(kSshd)) GTEST_SKIP() << "needs openssh-server (" << kSshd << ")";
    ASSERT_NE(g_server, nullptr) << "sshd did not start";
    g_server->take_ran();
    char tmpl[] = "/tmp/dovranel-remote-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    ::chmod(base_.c_str(), 0755);
    user_ = fmt::format("dvr{}x{}", ::getpid() % 100000, counter_++);
    home_ = base_ / user_;
    // Another test may hold the user database's lock for a moment.
    ASSERT_TRUE(eventually(
        [&] {
          return sh("useradd -m -p '*' -s /bin/bash -d '" + home_.native() + "' " + user_) == 0;
        },
        30s));
    made_user_ = true;
    const struct passwd* pw = ::getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr) << user_;
    uid_ = pw->pw_uid;
    // A test that does not end in time still leaves nothing running: everything is killed
    // before the process ends. Its limit is within CTest's 300 s in every build, as a normal
    // build's test on a loaded machine may take minutes too.
    hang_guard_ = std::make_unique<testutil::HangGuard>(
        std::chrono::seconds(270), "remote install onto " + user_, [this] { clean_up(0s); });
    host_ = user_ + "@127.0.0.1";
    main_ = base_ / "local-main";
    fsys::create_directories(main_);
    path_env_ = std::make_unique<ScopedEnv>(
        "PATH", g_server->tools.native() + ":" + std::string(std::getenv("PATH")));
  }

  void TearDown() override {
    const bool nothing_left = clean_up(30s);
    hang_guard_.reset();
    EXPECT_TRUE(nothing_left) << "processes or staging directories of " << user_ << " are left";
    path_env_.reset();
  }

  // Ends what the test started: every process of the other user (its daemon, which may still be
  // starting when a test fails before its daemon file names it, and its last ssh sessions),
  // given `grace` to end by itself, and this machine's daemon; then removes the other user's
  // staging directories, the user with its home, and the test's directory. Whether no process
  // and no staging directory of the other user is left.
  bool clean_up(std::chrono::seconds grace) {
    bool ended = true;
    if (uid_) ended = end_processes_of(*uid_, grace);
    for (pid_t pid : testutil::daemons_of(main_)) ::kill(pid, SIGKILL);
    std::error_code ec;
    if (uid_) {
      for (const fsys::path& dir : staging_dirs_of(*uid_)) fsys::remove_all(dir, ec);
      ended = ended && staging_dirs_of(*uid_).empty();
    }
    if (made_user_) {
      // The account's processes may take a moment to leave the system's lists.
      eventually([&] { return sh("userdel -r " + user_ + " 2>/dev/null") == 0; }, 30s);
    }
    if (!base_.empty()) fsys::remove_all(base_, ec);
    return ended;
  }

  fsys::path remote_main() const { return home_ / ".dovranel"; }
  fsys::path remote_info() const { return home_ / std::string(remote::kInstallInfoName); }

  // This machine's configuration (no `detail.toml`: the other machine gets the defaults).
  void write_local_config(bool daemon, std::optional<uint16_t> relay_port = std::nullopt,
                          std::optional<std::string> e2e = std::nullopt) {
    config::UserConfig c;
    c.credentials = config::Credentials{"u1", "tok", e2e};
    c.unique_id = local_id_;
    c.prop.daemon = daemon;
    c.prop.log_level = "info";
    c.prop.source_of_truth = prot::SourceOfTruth::machine(local_id_);
    c.prop.host = "127.0.0.1";
    c.prop.port = relay_port ? *relay_port : free_port();
    c.prop.expose_port = free_port();
    write_text(main_ / config::kConfigFileName, *c.to_toml());
  }

  config::UserConfig remote_config() {
    Result<config::InitInfo> info = config::InitInfo::create(remote_main());
    EXPECT_TRUE(info.ok()) << info.error().text();
    return info.ok() ? info->config : config::UserConfig{};
  }

  Finished sync(const std::string& local, const std::string& remote) {
    return run_program(main_, {"sync", local, remote});
  }

  static inline int counter_ = 0;
  fsys::path base_, home_, main_;
  std::string user_, host_;
  bool made_user_ = false;
  std::optional<uid_t> uid_;
  std::unique_ptr<testutil::HangGuard> hang_guard_;
  Uuid local_id_ = Uuid::new_v4();
  std::unique_ptr<ScopedEnv> path_env_;
};

size_t count_lines_starting(const std::string& text, const std::string& start) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, start.size(), start) == 0) ++n;
    at = end + 1;
  }
  return n;
}

TEST_F(RemoteSshTest, OntoAMachineWithoutTheProgramThenOntoOneThatRunsIt) {
  // The roots here seal with the configured value; `detail.toml` holds an older one.
  write_local_config(false, std::nullopt, std::string(64, 'c'));
  write_text(main_ / install::kDetailFileName,
             "start_on_login = false\nadd_to_path = true\ne2e_encryption_password = \"old\"\n");
  const fsys::path one = base_ / "one";
  Finished first = sync(one.native(), host_ + ":one");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Dovranel is not installed on the remote machine. Installing it..."),
            std::string::npos);
  EXPECT_NE(first.out.find("Remote setup complete!"), std::string::npos);
  const std::string ran = g_server->take_ran();
  EXPECT_EQ(count_lines_starting(ran, "scp "), 2u) << ran;
  // Every run puts the host after "--".
  EXPECT_EQ(count_lines_starting(ran, "ssh -- " + host_ + " "), 3u) << ran;
  // The executable arrived, was started, and moved itself into the main directory.
  EXPECT_EQ(fsys::file_size(remote_main() / "dovranel"), fsys::file_size(testutil::kProgram));
  EXPECT_FALSE(fsys::exists(home_ / "dovranel"));
  EXPECT_FALSE(fsys::exists(remote_info()));
  config::UserConfig after_first = remote_config();
  EXPECT_EQ(after_first.credentials.user_id, "u1");
  EXPECT_EQ(after_first.credentials.e2e_encryption_password, std::string(64, 'c'));
  EXPECT_EQ(after_first.prop.source_of_truth, prot::SourceOfTruth::machine(local_id_));
  EXPECT_NE(after_first.unique_id, local_id_);
  ASSERT_EQ(after_first.sync.size(), 1u);
  EXPECT_EQ(after_first.sync[0].path, home_ / "one");
  EXPECT_EQ(after_first.sync[0].folder, "one");
  EXPECT_TRUE(fsys::is_directory(home_ / "one"));
  EXPECT_NE(read_text(home_ / ".profile").find(install::search_path_line(home_ / ".dovranel")),
            std::string::npos);
  EXPECT_EQ(read_text(home_ / ".profile").find("daemon start --quiet"), std::string::npos);
  EXPECT_EQ(config::read_setup_detail(read_text(remote_main() / install::kDetailFileName))
                ->e2e_encryption_password,
            std::string(64, 'c'));
  // This machine's end is configured too.
  EXPECT_EQ(config::InitInfo::create(main_)->config.sync.size(), 1u);

  const fsys::path two = base_ / "two";
  Finished second = sync(two.native(), host_ + ":two");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Dovranel is installed on the remote machine, adding sync path..."),
            std::string::npos);
  const std::string ran2 = g_server->take_ran();
  EXPECT_EQ(count_lines_starting(ran2, "scp "), 1u) << ran2;
  EXPECT_EQ(ran2.find("/dovranel "), std::string::npos) << ran2;
  EXPECT_FALSE(fsys::exists(remote_info()));
  config::UserConfig after_second = remote_config();
  EXPECT_EQ(after_second.unique_id, after_first.unique_id);
  ASSERT_EQ(after_second.sync.size(), 2u);
  EXPECT_EQ(after_second.sync[1].path, home_ / "two");

  // The other machine refuses the path (it names a file there): the command fails, and the
  // install information is gone all the same.
  write_text(home_ / "a file", "bytes");
  Finished refused = sync(two.native(), host_ + ":a file");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("error: not a directory"), std::string::npos) << refused.err;
  EXPECT_NE(refused.out.find("Remote install failed (got exit code: 1)"), std::string::npos)
      << refused.out;
  EXPECT_FALSE(fsys::exists(remote_info()));
  EXPECT_EQ(remote_config().sync, after_second.sync);
}

TEST_F(RemoteSshTest, RefusalsLeaveNothingOnTheOtherMachine) {
  write_local_config(false);
  const fsys::path local = base_ / "local";
  // A user that may not log in.
  Finished denied = sync(local.native(), "root@127.0.0.1:x");
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.err.find("error: remote install failed"), std::string::npos) << denied.err;
  EXPECT_NE(denied.out.find("Remote install failed (Permission denied)"), std::string::npos)
      << denied.out;
  std::string ran = g_server->take_ran();
  EXPECT_EQ(count_lines_starting(ran, "scp "), 0u) << ran;

  // A machine that reports another system than Linux.
  fsys::create_directories(home_ / ".ssh");
  fsys::create_directories(home_ / "fakebin");
  write_text(home_ / "fakebin" / "uname", "#!/bin/sh\necho Darwin\n");
  ::chmod((home_ / "fakebin" / "uname").c_str(), 0755);
  write_text(home_ / ".ssh" / "environment",
             "PATH=" + (home_ / "fakebin").native() + ":/usr/bin:/bin\n");
  ::chmod((home_ / ".ssh" / "environment").c_str(), 0644);
  Finished other = sync(local.native(), host_ + ":x");
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("Dovranel is not installed on the remote machine"), std::string::npos);
  EXPECT_NE(other.out.find("remote install is only supported for Linux targets"),
            std::string::npos)
      << other.out << other.err;
  ran = g_server->take_ran();
  EXPECT_EQ(count_lines_starting(ran, "scp "), 0u) << ran;
  EXPECT_FALSE(fsys::exists(home_ / "dovranel"));

  // A host that `ssh` would read as an option: nothing runs at all.
  const fsys::path marker = base_ / "proxy-ran";
  Finished option = run_program(
      main_, {"sync", local.native(), "--", "-oProxyCommand=touch " + marker.native() + ":x"});
  EXPECT_EQ(option.status, 1);
  EXPECT_NE(option.err.find("refusing host"), std::string::npos) << option.err;
  EXPECT_EQ(g_server->take_ran(), "");
  EXPECT_FALSE(fsys::exists(marker));

  EXPECT_FALSE(fsys::exists(remote_info()));
  EXPECT_FALSE(fsys::exists(remote_main()));
}

// ---- Both ends running ---------------------------------------------------------------------

std::map<std::string, std::string> tree_of(const fsys::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(root, ec);
       !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).native();
    if (it->is_directory(ec)) {
      out[rel] = "dir";
    } else {
      out[rel] = read_text(it->path());
    }
  }
  return out;
}

TEST_F(RemoteSshTest, BothDaemonsKeepTheTwoDirectoriesEqualAfterOneSync) {
  testbed::WebApiStandIn api;
  api.add_token("tok", "u1");
  ScopedEnv api_env("DOVRANEL_API_BASE", api.base_url());
  const fsys::path relay_log = base_ / "relay.log";
  Child relay({DOVRANEL_RELAY_BIN, "--listen", "127.0.0.1", "--port", "0"}, relay_log, true);
  std::optional<uint16_t> relay_port;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string text = read_text(relay_log);
        const size_t at = text.find("listening ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        relay_port = static_cast<uint16_t>(std::stoi(text.substr(at + 10)));
        return true;
      },
      30s));
  write_local_config(true, relay_port);

  const fsys::path local = base_ / "work";
  fsys::create_directories(local / "sub");
  write_text(local / "from here", "local bytes");
  write_text(local / "sub" / "nested", "nested bytes");
  Finished done = sync(local.native(), host_ + ":work");
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const fsys::path remote = home_ / "work";
  auto equal = [&] {
    return fsys::is_directory(remote) && tree_of(local) == tree_of(remote) &&
           tree_of(local).size() >= 3;
  };
  const auto why = [&] {
    return fmt::format("local {} entries, remote {}\n--- relay ---\n{}", tree_of(local).size(),
                       tree_of(remote).size(), read_text(relay_log));
  };
  ASSERT_TRUE(eventually(equal, 120s)) << why();
  EXPECT_FALSE(fsys::exists(remote_info()));
  // Changes on either side arrive on the other.
  write_text(local / "later here", "second local");
  write_text(remote / "made there", "remote bytes");
  ASSERT_TRUE(eventually(
      [&] { return equal() && fsys::exists(local / "made there") &&
                   fsys::exists(remote / "later here"); },
      120s))
      << why();
  EXPECT_EQ(read_text(local / "made there"), "remote bytes");

  Finished stopped = run_program(main_, {"daemon", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace dovranel::remote
