#include "daemon/main_lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <sys/socket.h>
#include <netinet/in.h>

#include "program_testutil.h"
#include "testutil.h"

namespace dovranel::main_lib {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Finished;
using testutil::MainDir;
using testutil::Program;
using testutil::run_program;

// Starts the daemon of `dir` and returns its process id.
pid_t start_daemon(const MainDir& dir) {
  Finished f = testutil::start_daemon_program(dir.path());
  EXPECT_EQ(f.status, 0) << f.err;
  std::optional<pid_t> pid = testutil::daemon_pid(dir.path());
  EXPECT_TRUE(pid.has_value());
  return pid.value_or(-1);
}

TEST(Daemon, StartDetachesAndStopEndsIt) {
  MainDir dir;
  // Like out=$(dovranel daemon start): the output pipe ends when the command does, so nothing
  // the detached daemon holds keeps it open.
  Finished started = run_program(dir.path(), {"daemon", "start"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "");
  EXPECT_THAT(started.err, HasSubstr("Starting daemon... ["));
  const pid_t pid = *testutil::daemon_pid(dir.path());
  EXPECT_TRUE(testutil::process_alive(pid));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "daemon.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start finds it running and starts nothing.
  Finished again = run_program(dir.path(), {"daemon", "start"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, ::testing::Not(HasSubstr("Starting daemon")));
  EXPECT_EQ(testutil::daemons_of(dir.path()).size(), 1u);

  Finished stopped = run_program(dir.path(), {"daemon", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_THAT(stopped.err, HasSubstr("Stopping daemon..."));
  // A verified stop: the daemon has let go of its lock when the command returns.
  EXPECT_TRUE(testutil::eventually([&] { return !testutil::process_alive(pid); }));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "daemon.toml"));
  Result<bool> free = control::daemon_lock_free(dir.path());
  ASSERT_OK(free);
  EXPECT_TRUE(*free);
}

TEST(Daemon, StopWithoutDaemonFileSaysOnlyStopping) {
  MainDir dir;
  Finished f = run_program(dir.path(), {"daemon", "stop"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "");
  EXPECT_THAT(f.err, HasSubstr("Stopping daemon..."));
  // One line only.
  EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
}

TEST(Daemon, TwoConcurrentStartsLeaveOneDaemon) {
  MainDir dir;
  Program a(dir.path(), {"daemon", "start"});
  Program b(dir.path(), {"daemon", "start"});
  EXPECT_EQ(a.finish(), 0) << a.err();
  EXPECT_EQ(b.finish(), 0) << b.err();
  // A child that lost the race for the lock ends by itself.
  EXPECT_TRUE(testutil::eventually([&] { return testutil::daemons_of(dir.path()).size() == 1; }))
      << testutil::daemons_of(dir.path()).size();
  EXPECT_EQ(run_program(dir.path(), {"daemon", "stop"}).status, 0);
  EXPECT_TRUE(testutil::eventually([&] { return testutil::daemons_of(dir.path()).empty(); }));
}

TEST(Daemon, DaemonFileIsOwnerOnlyOverAnOpenFile) {
  MainDir dir;
  const auto file = dir.path() / "daemon.toml";
  testutil::write_text(file, "pid = 1\nport = 1\nsecret = \"old\"\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  start_daemon(dir);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(testutil::read_text(file), ::testing::Not(HasSubstr("old")));
  EXPECT_EQ(run_program(dir.path(), {"daemon", "stop"}).status, 0);
}

// A stale daemon file whose port belongs to a listener that never answers: every attempt is
// bounded, and the command fails after four of them.
TEST(Daemon, SilentListenerOnAStalePortFailsWithinTheBound) {
  MainDir dir(/*daemon=*/false);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  testutil::write_text(dir.path() / "daemon.toml",
                       "pid = 1\nport = " + std::to_string(ntohs(addr.sin_port)) +
                           "\nsecret = \"00000000-0000-4000-8000-000000000000\"\n");
  Finished f = run_program(dir.path(), {"tail"});
  ::close(fd);
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, HasSubstr("Attempt 3/4 failed: timed out after 3 seconds"));
  EXPECT_THAT(f.err, HasSubstr("Attempt 4/4 failed: timed out after 3 seconds"));
  EXPECT_THAT(f.err, ::testing::Not(HasSubstr("Attempt 2/4")));
  EXPECT_THAT(f.err, ::testing::EndsWith("error: Could not connect to daemon\n"));
}

TEST(Daemon, ChildWithDaemonDisabledTakesNothing) {
  MainDir dir(/*daemon=*/false);
  Finished f = run_program(dir.path(), {"daemon", "start", "--child"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_THAT(f.err, HasSubstr("Daemon disabled by configuration."));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "lock"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "daemon.toml"));
}

// With the daemon disabled, starts the program makes by itself return instead of turning the
// caller into a daemon; only an explicit interactive start runs it in the foreground.
TEST(Daemon, DisabledDaemonRunsInTheForegroundOnlyWhenAskedFor) {
  MainDir dir(/*daemon=*/false);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"daemon", "restart"}, {"daemon", "start", "--quiet"}}) {
    Finished f = run_program(dir.path(), args);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_TRUE(testutil::daemons_of(dir.path()).empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "daemon.toml"));
  }
  Program fg(dir.path(), {"daemon", "start"});
  ASSERT_TRUE(testutil::eventually([&] { return testutil::daemon_pid(dir.path()) == fg.pid(); }))
      << fg.err();
  Finished stopped = run_program(dir.path(), {"daemon", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(fg.finish(), 0) << fg.err();
  EXPECT_THAT(fg.err(), HasSubstr("Received stop signal"));
}

TEST(Daemon, RestartWithTailReapsItsChild) {
  MainDir dir;
  Program tail(dir.path(), {"daemon", "restart", "--tail"});
  ASSERT_TRUE(tail.wait_out("'dovranel tail' process connected")) << tail.err();
  const pid_t first = *testutil::daemon_pid(dir.path());
  // The restart's own start spawned the daemon: this process is its parent.
  ASSERT_EQ(run_program(dir.path(), {"daemon", "stop"}).status, 0);
  EXPECT_TRUE(testutil::eventually([&] { return !testutil::process_listed(first); }))
      << "the daemon is left as a zombie of the long-lived parent";
}

TEST(Daemon, TailFollowsTheDaemonAcrossARestart) {
  MainDir dir;
  const pid_t first = start_daemon(dir);
  Program tail(dir.path(), {"tail"});
  ASSERT_TRUE(tail.wait_out("'dovranel tail' process connected")) << tail.err();
  ASSERT_EQ(run_program(dir.path(), {"daemon", "restart"}).status, 0);
  ASSERT_TRUE(tail.wait_err("Connection to daemon closed, reconnecting...\n")) << tail.err();
  // The new daemon writes its file once it listens, which can be after the restart returned.
  EXPECT_TRUE(testutil::eventually([&] {
    std::optional<pid_t> now = testutil::daemon_pid(dir.path());
    return now && *now != first;
  })) << "the daemon file still names the first daemon";
  // The new daemon's recent lines come through the new connection.
  std::string file = testutil::read_text(dir.path() / "daemon.toml");
  const std::string port = file.substr(file.find("port = ") + 7, file.find('\n', file.find("port = ")) - file.find("port = ") - 7);
  EXPECT_TRUE(tail.wait_out("Bound daemon listener to 127.0.0.1:" + port + "\n")) << tail.out();
  // A pipe gets no escape codes.
  EXPECT_EQ(tail.out().find('\x1b'), std::string::npos);
  EXPECT_EQ(run_program(dir.path(), {"daemon", "stop"}).status, 0);
}

// A `tail` that goes away (here killed with lines it has not read, so that its end resets the
// connection) is a client leaving, not an error: the daemon notes it at DEBUG only.
TEST(Daemon, ATailClientLeavingIsNoError) {
  MainDir dir(/*daemon=*/false);
  std::string config = testutil::read_text(dir.path() / "Config.toml");
  config.replace(config.find("log_level = \"info\""), 18, "log_level = \"debug\"");
  testutil::write_text(dir.path() / "Config.toml", config);
  Program daemon(dir.path(), {"daemon", "start"});
  ASSERT_TRUE(
      testutil::eventually([&] { return testutil::daemon_pid(dir.path()) == daemon.pid(); }))
      << daemon.err();
  Program leaving(dir.path(), {"tail"});
  ASSERT_TRUE(leaving.wait_out("'dovranel tail' process connected")) << leaving.err();
  ASSERT_EQ(::kill(leaving.pid(), SIGSTOP), 0);
  {
    // Its connection makes lines that the stopped one does not read.
    Program other(dir.path(), {"tail"});
    ASSERT_TRUE(other.wait_out("'dovranel tail' process connected")) << other.err();
  }
  // Each client is written to by a task of its own: the other one having its line says nothing
  // of the stopped one's. Killed before its lines arrive, it would end its connection in order.
  ASSERT_TRUE(testutil::eventually([&] { return testutil::unread_tcp_bytes(leaving.pid()) > 0; }))
      << "the daemon wrote nothing more to the stopped client";
  ASSERT_EQ(::kill(leaving.pid(), SIGKILL), 0);
  leaving.wait();
  const auto stream_lines = [&] {
    std::vector<std::string> lines;
    std::istringstream in(daemon.err());
    for (std::string line; std::getline(in, line);) {
      if (line.find("] [daemon primary] Error reading stream: ") != std::string::npos ||
          line.find("] [daemon primary] Write error: ") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  daemon.drain_until([&] {
    for (const std::string& l : stream_lines()) {
      if (l.find("Connection reset by peer") != std::string::npos) return true;
    }
    return false;
  });
  const std::vector<std::string> lines = stream_lines();
  ASSERT_FALSE(lines.empty()) << daemon.err();
  for (const std::string& l : lines) EXPECT_THAT(l, HasSubstr("] [DEBUG] [daemon primary] ")) << l;
  EXPECT_EQ(run_program(dir.path(), {"daemon", "stop"}).status, 0);
  EXPECT_EQ(daemon.finish(), 0) << daemon.err();
}

TEST(Daemon, TailOnATerminalIsStyled) {
  MainDir dir;
  start_daemon(dir);
  Program tail(dir.path(), {"tail"}, /*pty=*/true);
  ASSERT_TRUE(tail.wait_out("process connected")) << tail.err();
  // Dimmed time, coloured level tag (with the padding space).
  EXPECT_THAT(tail.out(), HasSubstr("\x1b[2m"));
  EXPECT_THAT(tail.out(), HasSubstr("\x1b[94m[INFO]\x1b[0m  "));
  EXPECT_EQ(run_program(dir.path(), {"daemon", "stop"}).status, 0);
}

TEST(Entry, BareInvocationIsInitAndOptionsAloneAreUsageErrors) {
  MainDir dir;
  std::filesystem::remove(dir.path() / "Config.toml");
  Finished bare = run_program(dir.path(), {});
  Finished init = run_program(dir.path(), {"init"});
  // Setup runs, and ends at the end of its input.
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(init.status, 1);
  EXPECT_EQ(bare.err, init.err);
  EXPECT_EQ(bare.out, init.out);
  EXPECT_THAT(bare.err, StartsWith("error: "));
  EXPECT_EQ(run_program(dir.path(), {"-q"}).status, 1);
  // Quiet means non-interactive: no setup is attempted, nothing is logged.
  Finished quiet = run_program(dir.path(), {"init", "-q"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "error: cannot run setup in non-interactive mode\n");
}

// The allocator's cache size can only be given through the environment a process starts with:
// the program runs itself again with it, and keeps whatever the caller set.
TEST(Entry, TheProgramRunsWithTheAllocatorCacheItNeedsAndKeepsTheCallersSettings) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces the one tuned";
#endif
  struct Case {
    std::string given;
    std::vector<std::string> running;  // settings the daemon started with
    std::vector<std::string> not_running;
  };
  const std::vector<Case> cases = {
      {"", {"glibc.malloc.tcache_count=128"}, {}},
      {"glibc.malloc.perturb=0", {"glibc.malloc.perturb=0", "glibc.malloc.tcache_count=128"}, {}},
      {"glibc.malloc.tcache_count=16", {"glibc.malloc.tcache_count=16"}, {"tcache_count=128"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    MainDir dir;
    testutil::Launch launch;
    launch.env = {"GLIBC_TUNABLES=" + c.given};
    Finished started = testutil::start_daemon_program(dir.path(), launch);
    ASSERT_EQ(started.status, 0) << started.err;
    const pid_t pid = *testutil::daemon_pid(dir.path());
    // The environment the daemon's process started with. The C library cuts its copy of the
    // settings apart where it reads them, so each is looked for on its own.
    const std::string environ =
        testutil::read_text("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_THAT(environ, HasSubstr("GLIBC_TUNABLES=" + c.running.front()));
    for (const std::string& setting : c.running) EXPECT_THAT(environ, HasSubstr(setting));
    for (const std::string& setting : c.not_running) {
      EXPECT_THAT(environ, ::testing::Not(HasSubstr(setting)));
    }
    // And it answers on its control channel as any daemon does.
    Finished stopped = run_program(dir.path(), {"daemon", "stop"}, launch);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(testutil::eventually([&] { return !testutil::process_alive(pid); }));
  }
}

TEST(Entry, InitStartsTheDaemonAndPrintsTheBanner) {
  MainDir dir;
  Finished f = run_program(dir.path(), {"init"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_THAT(f.out, StartsWith("The Dovranel daemon is running.\nYou can see its logs with: "));
  EXPECT_THAT(f.out, HasSubstr(" tail\n\nThere are two ways to synchronize a new path.\n"));
  EXPECT_EQ(f.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(testutil::daemons_of(dir.path()).size(), 1u);
  EXPECT_EQ(run_program(dir.path(), {"daemon", "stop"}).status, 0);
}

// On a terminal, each of the two example commands is bold as a whole.
TEST(Entry, TheBannersCommandsAreBoldAsAWhole) {
  MainDir dir;
  Program init(dir.path(), {"init"}, /*pty=*/true);
  EXPECT_EQ(init.finish(), 0) << init.err();
  const std::string bold = "\x1b[1m", plain = "\x1b[0m";
  const std::string& out = init.out();
  const size_t scp = out.find(" sync ~/code user@");
  ASSERT_NE(scp, std::string::npos) << out;
  const size_t line = out.rfind('\n', scp) + 1;
  EXPECT_EQ(out.substr(line, bold.size()), bold) << out;
  const size_t last = out.rfind(" sync ~/code");
  ASSERT_NE(last, scp) << out;
  const size_t last_line = out.rfind('\n', last) + 1;
  const std::string exe = out.substr(line + bold.size(), scp - line - bold.size());
  EXPECT_EQ(out.substr(last_line), bold + exe + " sync ~/code" + plain + "\r\n") << out;
  EXPECT_EQ(run_program(dir.path(), {"daemon", "stop"}).status, 0);
}

TEST(Entry, AFaultInTheEntryTaskEndsWith101) {
  const auto faulty = [](cli::Opt) -> boost::asio::awaitable<Status> {
    throw std::runtime_error("the entry broke");
    co_return ok_status();
  };
  const auto run = [&] {
    char a0[] = "dovranel";
    char a1[] = "list";
    char* argv[] = {a0, a1, nullptr};
    run_entry(2, argv, faulty);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(101), "the entry broke");
}

TEST(List, PrintsOneLinePerEntry) {
  MainDir dir(true,
              "[[sync]]\npath = \"/home/u/code\"\nmode = \"push/pull\"\nexclude = []\n"
              "[[sync]]\npath = \"/home/u/work\"\nmode = \"push\"\nfolder = \"work\"\nexclude = []\n"
              "[[sync]]\npath = \"/srv/in\\u001b[31m\"\nmode = \"pull\"\nfolder = \"in\"\nexclude = []\n");
  Finished f = run_program(dir.path(), {"list"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out,
            "/home/u/code dovranel://default\n"
            "/home/u/work dovranel://work [push]\n"
            "\"/srv/in\\u{1b}[31m\" dovranel://in [pull]\n");
}

TEST(List, NoPathsPrintsTheWelcomeBlock) {
  MainDir dir;
  Finished f = run_program(dir.path(), {"list"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_THAT(f.out, StartsWith("No paths configured.\n\nThe Dovranel daemon is running.\n"));
}

TEST(Sync, OneArgumentMustBeALocalPath) {
  MainDir dir;
  const std::string before = testutil::read_text(dir.path() / "Config.toml");
  for (std::string arg : {"host:dir", "dovranel://work"}) {
    Finished f = run_program(dir.path(), {"sync", arg});
    EXPECT_EQ(f.status, 1) << arg;
    EXPECT_EQ(f.err, "error: when sync has one argument, it must be a local path\n") << arg;
    EXPECT_EQ(testutil::read_text(dir.path() / "Config.toml"), before) << arg;
  }
}

TEST(Sync, ALocalPathWithAFolderIsAddedAndTheDaemonRestarted) {
  MainDir dir;
  const auto root = dir.path() / "root";
  Finished f = run_program(dir.path(), {"sync", root.string(), "dovranel://work", "-m", "push",
                                        "--exclude", "tmp"});
  EXPECT_EQ(f.status, 0) << f.err;
  Finished listed = run_program(dir.path(), {"list"});
  EXPECT_EQ(listed.out, root.string() + " dovranel://work [push]\n");
  EXPECT_EQ(testutil::daemons_of(dir.path()).size(), 1u);
  Finished removed = run_program(dir.path(), {"unsync", root.string()});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_THAT(run_program(dir.path(), {"list"}).out, StartsWith("No paths configured."));
  EXPECT_EQ(run_program(dir.path(), {"daemon", "stop"}).status, 0);
}

TEST(Entry, CommandsOfOtherBuildsFailClearly) {
  MainDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      // Wired: the receiving side reads its document first.
      {{"internal", "receive", "/nonexistent"},
       "error: reading install info: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    Finished f = run_program(dir.path(), c.args);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, c.err);
  }
}

}  // namespace
}  // namespace dovranel::main_lib
