// `dovranel update` and `dovranel uninstall` as real processes, with a daemon running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "program_testutil.h"
#include "testutil.h"
#include "update_testutil.h"

namespace dovranel {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using testutil::Finished;
using testutil::Launch;
using testutil::MainDir;
using testutil::read_text;
using testutil::ReleaseServer;
using testutil::run_program;
using testutil::write_text;

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return stdfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Starts the daemon of `maindir` and returns its process id.
pid_t start_daemon(const stdfs::path& maindir, const Launch& launch) {
  Finished f = testutil::start_daemon_program(maindir, launch);
  EXPECT_EQ(f.status, 0) << f.err;
  std::optional<pid_t> pid = testutil::daemon_pid(maindir);
  EXPECT_TRUE(pid && testutil::process_alive(*pid));
  return pid.value_or(-1);
}

// Kills what is left of the daemons of a main directory at the end of a test.
struct DaemonGuard {
  stdfs::path maindir;
  ~DaemonGuard() {
    for (pid_t pid : testutil::daemons_of(maindir)) ::kill(pid, SIGKILL);
  }
};

TEST(UpdateProgram, AVerifiedReleaseReplacesTheInstalledExecutableAndRestartsTheDaemon) {
  if (testutil::kSanitized) {
    GTEST_SKIP() << "a sanitizer build's executable is larger than the download bound";
  }
  MainDir dir;
  // The installed executable is a copy of the built one without its debugging sections (a
  // tenth of its size), in the main directory.
  const stdfs::path exe = dir.path() / "dovranel";
  const std::string strip = "strip --strip-debug -o '" + exe.string() + "' '" +
                            std::string(testutil::kProgram) + "'";
  ASSERT_EQ(std::system(strip.c_str()), 0) << strip;
  stdfs::permissions(exe, static_cast<stdfs::perms>(0750));
  // The next release: the same program with a few more bytes at its end, which it ignores.
  const std::string release = read_text(exe) + "\nnext release\n";
  ReleaseServer server;
  server.publish(release);
  Launch launch;
  launch.program = exe.string();
  launch.env = {"DOVRANEL_UPDATE_URL=" + server.url(),
                "DOVRANEL_UPDATE_KEY=" + server.public_key_hex(),
                "SSL_CERT_FILE=" + server.ca_file()};
  const pid_t before = start_daemon(dir.path(), launch);

  Finished updated = run_program(dir.path(), {"update"}, launch);
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_THAT(updated.out, HasSubstr("Downloading " + server.url() + "\n"));
  EXPECT_THAT(updated.out, HasSubstr("Updated " + exe.string() + "\n"));
  EXPECT_TRUE(read_text(exe) == release);
  EXPECT_EQ(mode_of(exe), 0750u);
  EXPECT_FALSE(stdfs::exists(dir.path() / ".dovranel-staging"));
  // The daemon now running is the new executable.
  EXPECT_TRUE(testutil::eventually([&] { return !testutil::process_alive(before); }));
  std::optional<pid_t> after = testutil::daemon_pid(dir.path());
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, before);
  EXPECT_TRUE(testutil::process_alive(*after));
  EXPECT_EQ(exe_of(*after), exe.string());

  // Nothing newer: the update fails and the daemon is left alone.
  Finished again = run_program(dir.path(), {"update"}, launch);
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.out, HasSubstr("Downloading " + server.url() + "\n"));
  EXPECT_EQ(again.err, "error: already up to date\n");
  EXPECT_TRUE(read_text(exe) == release);
  EXPECT_EQ(testutil::daemon_pid(dir.path()), after);
  EXPECT_TRUE(testutil::process_alive(*after));

  EXPECT_EQ(run_program(dir.path(), {"daemon", "stop"}, launch).status, 0);
}

TEST(UninstallProgram, StopsTheDaemonAsksWithDefaultNoAndKeepsTheLoginLines) {
  testutil::TempDir home;
  const stdfs::path maindir = home.path() / ".dovranel";
  stdfs::create_directory(maindir);
  DaemonGuard guard{maindir};
  write_text(maindir / "Config.toml", testutil::config_text(true));
  stdfs::copy_file(testutil::kProgram, maindir / "dovranel");
  const std::string profile = "# mine\n\n[ -x " + (maindir / "dovranel").string() + " ] && start\n";
  write_text(home.path() / ".profile", profile);
  write_text(home.path() / "answers", "\n");  // an empty answer: the default
  Launch launch;
  launch.env = {"HOME=" + home.path().string()};
  launch.stdin_file = home.path() / "answers";
  const pid_t daemon = start_daemon(maindir, launch);

  Finished f = run_program(maindir, {"uninstall"}, launch);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_THAT(f.out, HasSubstr("Preserve configuration and synchronization state? [y/N]"));
  EXPECT_THAT(f.out, HasSubstr("Removed " + maindir.string() + "\n"));
  EXPECT_FALSE(stdfs::exists(maindir));
  // A verified stop: the lock is free once the command returns; the process ends right after.
  EXPECT_TRUE(testutil::eventually([&] { return !testutil::process_alive(daemon); }));
  EXPECT_EQ(read_text(home.path() / ".profile"), profile);
}

TEST(UninstallProgram, AMainDirectoryNamedOtherwiseIsNotRemovedButItsExecutableMayBe) {
  MainDir dir;
  stdfs::copy_file(testutil::kProgram, dir.path() / "dovranel");
  const pid_t daemon = start_daemon(dir.path(), {});
  const std::string config = read_text(dir.path() / "Config.toml");

  Finished refused = run_program(dir.path(), {"uninstall", "--preserve-config", "false"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, ::testing::EndsWith("\nerror: refusing to remove \"" +
                                                dir.path().string() +
                                                "\": the main directory's name is not "
                                                "\".dovranel\"\n"));
  // Stopped before the refusal.
  EXPECT_TRUE(testutil::eventually([&] { return !testutil::process_alive(daemon); }));
  EXPECT_TRUE(stdfs::exists(dir.path() / "dovranel"));
  EXPECT_EQ(read_text(dir.path() / "Config.toml"), config);

  Finished kept = run_program(dir.path(), {"uninstall", "--preserve-config", "true"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_THAT(kept.out, HasSubstr("Removed " + (dir.path() / "dovranel").string() + "\n"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "dovranel"));
  EXPECT_EQ(read_text(dir.path() / "Config.toml"), config);
}

}  // namespace
}  // namespace dovranel
