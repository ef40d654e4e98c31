// Two real dovranel daemons on this machine, each with its own main directory: A is the folder's
// source of truth with a fixed local port on 127.0.0.1, B reaches it over a route without TLS.
// The web API stand-in answers both servers' token checks.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "daemon_testutil.h"
#include "lib.h"
#include "testutil.h"
#include "webapi.h"

namespace dovranel {
namespace {

namespace stdfs = std::filesystem;
using Path = stdfs::path;
using namespace std::chrono_literals;

// How long both trees may take to become equal after a change before the test fails.
constexpr auto kConverge = 120s;

using testutil::free_port;
using testutil::leftovers;
using testutil::read_file;
using testutil::tree_of;
using testutil::write_file;

// One daemon process; a failed start fails the test.
class Daemon : public testutil::DaemonProcess {
 public:
  using DaemonProcess::DaemonProcess;
  void start() {
    try {
      DaemonProcess::start();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  void stop() {
    if (!running()) return;
    EXPECT_TRUE(DaemonProcess::stop()) << log_text();
  }
};

struct PairOptions {
  lib::Mode a_mode = lib::Mode::PushPull;
  lib::Mode b_mode = lib::Mode::PushPull;
  std::optional<std::string> passphrase;
};

class TwoDaemonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.add_token("tok", "u1");
    a_id_ = Uuid::new_v4();
    port_ = free_port();
  }
  void configure(const PairOptions& o) {
    write_config(main_a_.path(), a_id_, root_a_.path(), o.a_mode, o.passphrase, false);
    write_config(main_b_.path(), Uuid::new_v4(), root_b_.path(), o.b_mode, o.passphrase, true);
    a_ = std::make_unique<Daemon>(main_a_.path(), api_.base_url());
    b_ = std::make_unique<Daemon>(main_b_.path(), api_.base_url());
  }
  void write_config(const Path& main, Uuid id, const Path& root, lib::Mode mode,
                    const std::optional<std::string>& passphrase, bool route) {
    lib::UserConfig u;
    u.unique_id = id;
    u.credentials.user_id = "u1";
    u.credentials.authentication_token = "tok";
    u.credentials.e2e_encryption_password = passphrase;
    u.prop.source_of_truth = prot::SourceOfTruth::machine(a_id_);
    u.prop.host = "127.0.0.1";
    u.prop.port = free_port();  // no relay: advertising and brokering are not used
    u.prop.log_level = "info";
    u.prop.expose_port = port_;
    lib::Sync s;
    s.path = root;
    s.mode = mode;
    u.sync = {s};
    if (route) u.routes[a_id_] = lib::Route{"127.0.0.1", port_, true};
    Result<std::string> text = u.to_toml();
    ASSERT_TRUE(text.ok()) << text.error().text();
    write_file(main / "Config.toml", *text);
  }
  // Waits until both roots hold the same tree.
  ::testing::AssertionResult converge() {
    auto deadline = std::chrono::steady_clock::now() + kConverge;
    for (;;) {
      auto a = tree_of(root_a_.path());
      auto b = tree_of(root_b_.path());
      if (a == b) {
        std::string cmd = "diff -r --no-dereference '" + root_a_.path().string() + "' '" +
                          root_b_.path().string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return ::testing::AssertionSuccess();
      }
      if (std::chrono::steady_clock::now() > deadline) {
        std::ostringstream why;
        why << "trees differ after " << kConverge.count() << " s:";
        for (const auto& [k, v] : a)
          if (b[k] != v) why << "\n  A " << k << ": " << v << " / B: " << b[k];
        for (const auto& [k, v] : b)
          if (!a.count(k)) why << "\n  only on B: " << k;
        why << "\n--- A's log ---\n" << a_->log_text() << "\n--- B's log ---\n" << b_->log_text();
        return ::testing::AssertionFailure() << why.str();
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  // A mix of what a user makes, under `root`/`tag`.
  static void make_variety(const Path& root, const std::string& tag) {
    Path d = root / tag;
    stdfs::create_directories(d / "nested" / "empty" / "dirs");
    write_file(d / "plain.txt", "plain " + tag);
    write_file(d / "empty", "");
    write_file(d / "with spaces in name", "spaces");
    write_file(d / "line\nbreak", "newline");
    write_file(d / std::string("bytes\xff\xfe"), "not utf-8");
    // The executable is made beside the root and moved in whole.
    Path outside = root.parent_path() / (root.filename().string() + "-" + tag + "-tool");
    write_file(outside, "#!/bin/sh\necho hi\n");
    stdfs::permissions(outside, stdfs::perms::owner_exec, stdfs::perm_options::add);
    stdfs::rename(outside, d / "tool.sh");
    stdfs::create_symlink("plain.txt", d / "link");
    stdfs::create_symlink("nowhere", d / "dangling");
    write_file(d / "to rename", "renamed");
    write_file(d / "to delete", "deleted");
  }
  static void edit_variety(const Path& root, const std::string& tag) {
    Path d = root / tag;
    write_file(d / "plain.txt", "edited " + tag);
    stdfs::rename(d / "to rename", d / "renamed");
    stdfs::remove(d / "to delete");
  }

  testbed::WebApiStandIn api_;
  testutil::TempDir main_a_, main_b_, root_a_, root_b_;
  Uuid a_id_;
  uint16_t port_ = 0;
  std::unique_ptr<Daemon> a_, b_;
};

TEST_F(TwoDaemonsTest, ChangesOnEitherSideArriveOnTheOther) {
  configure({});
  a_->start();
  b_->start();
  make_variety(root_a_.path(), "from a");
  make_variety(root_b_.path(), "from b");
  write_file(root_a_.path() / "big", std::string(50 << 20, 'x') + "end");
  ASSERT_TRUE(converge());
  edit_variety(root_a_.path(), "from a");
  edit_variety(root_b_.path(), "from b");
  ASSERT_TRUE(converge());
  EXPECT_EQ(read_file(root_b_.path() / "from a" / "renamed"), "renamed");
  EXPECT_FALSE(stdfs::exists(root_b_.path() / "from a" / "to delete"));
  b_->stop();
  a_->stop();
}

TEST_F(TwoDaemonsTest, WithOnePassphraseOnBothRoots) {
  PairOptions o;
  o.passphrase = "shared secret";
  configure(o);
  a_->start();
  b_->start();
  make_variety(root_a_.path(), "from a");
  make_variety(root_b_.path(), "from b");
  ASSERT_TRUE(converge());
  b_->stop();
  a_->stop();
}

TEST_F(TwoDaemonsTest, ChangesMadeWhileOneSideIsStoppedArriveAfterItsStart) {
  configure({});
  a_->start();
  b_->start();
  make_variety(root_a_.path(), "first");
  ASSERT_TRUE(converge());
  b_->stop();
  make_variety(root_a_.path(), "while b was down");
  make_variety(root_b_.path(), "made on b offline");
  edit_variety(root_a_.path(), "first");
  b_->start();
  ASSERT_TRUE(converge());
  b_->stop();
  a_->stop();
}

TEST_F(TwoDaemonsTest, KilledDuringALargePullTheReceiverConvergesAfterARestart) {
  configure({});
  a_->start();
  b_->start();
  write_file(root_a_.path() / "big", std::string(64 << 20, 'y'));
  // Kill B once the pull of the large file has begun.
  auto deadline = std::chrono::steady_clock::now() + kConverge;
  while (b_->log_text().find("Writing big") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  b_->kill(SIGKILL);
  b_->start();
  ASSERT_TRUE(converge());
  EXPECT_EQ(leftovers(root_b_.path()), std::vector<std::string>{});
  b_->stop();
  a_->stop();
}

TEST_F(TwoDaemonsTest, TheSourceOfTruthKilledAfterAcknowledgingLosesNothing) {
  configure({});
  a_->start();
  b_->start();
  make_variety(root_b_.path(), "acknowledged");
  ASSERT_TRUE(converge());
  a_->kill(SIGKILL);
  // What A acknowledged is in its journal: a fresh pull side sees it all.
  a_->start();
  testutil::TempDir fresh_main, fresh_root;
  b_->stop();
  write_config(main_b_.path(), Uuid::new_v4(), fresh_root.path(), lib::Mode::Pull, std::nullopt,
               true);
  stdfs::remove_all(main_b_.path() / "state");
  b_->start();
  auto deadline = std::chrono::steady_clock::now() + kConverge;
  while (tree_of(fresh_root.path()) != tree_of(root_b_.path()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tree_of(fresh_root.path()), tree_of(root_b_.path())) << b_->log_text();
  b_->stop();
  a_->stop();
}

}  // namespace
}  // namespace dovranel
