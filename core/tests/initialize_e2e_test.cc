// Two real dovranel daemons on this machine, each with its own main directory: A is the folder's
// source of truth with a fixed local port on 127.0.0.1, B reaches it over a route without TLS.
// The web API stand-in answers both servers' token checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "lib.h"
#include "testutil.h"
#include "webapi.h"

extern char** environ;

namespace dovranel {
namespace {

namespace stdfs = std::filesystem;
using Path = stdfs::path;
using namespace std::chrono_literals;
using Tcp = boost::asio::ip::tcp;

// How long both trees may take to become equal after a change before the test fails.
constexpr auto kConverge = 120s;

uint16_t free_port() {
  boost::asio::io_context io;
  Tcp::acceptor a(io, Tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::string read_file(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const Path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every entry below `root`: its type, link target or size and content. Executable bits are left
// out: the engine does not carry them yet (a file's `Id` is the same with and without the bit).
std::map<std::string, std::string> tree_of(const Path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const Path& p = it->path();
    std::string rel = p.lexically_relative(root).native();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + stdfs::read_symlink(p, ec).native();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir";
    } else {
      out[rel] = fmt::format("file {} {}", st.st_size, std::hash<std::string>()(read_file(p)));
    }
  }
  return out;
}

// Entries a write left behind: staging files and move siblings.
std::vector<std::string> leftovers(const Path& root) {
  std::vector<std::string> out;
  for (const auto& [rel, what] : tree_of(root))
    if (rel.find(".dv-tmp") != std::string::npos || rel.find("staging") != std::string::npos)
      out.push_back(rel);
  return out;
}

// One daemon process.
class Daemon {
 public:
  Daemon(Path main, std::string api) : main_(std::move(main)), api_(std::move(api)) {}
  ~Daemon() { kill(SIGKILL); }

  void start() {
    ASSERT_EQ(pid_, -1);
    stdfs::create_directories(main_ / "tmp");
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
    std::string bin = DOVRANEL_BIN;
    std::vector<std::string> args_text = {bin, "daemon", "start"};
    std::vector<char*> args;
    for (std::string& s : args_text) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = (main_ / "daemon.log").string();
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
    pid_ = pid;
    // Up once its control channel is published.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (read_file(main_ / "daemon.log").find("Bound daemon listener") == std::string::npos ||
           !stdfs::exists(main_ / "daemon.toml")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log_text();
      std::this_thread::sleep_for(20ms);
    }
  }
  // `dovranel daemon stop`, then waits for the process.
  void stop() {
    if (pid_ < 0) return;
    std::string cmd = "DOVRANEL_DIR='" + main_.string() + "' " + DOVRANEL_BIN +
                      " daemon stop >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log_text();
    pid_ = -1;
    std::error_code ec;
    stdfs::remove(main_ / "daemon.toml", ec);
  }
  void kill(int sig) {
    if (pid_ < 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::error_code ec;
    stdfs::remove(main_ / "daemon.toml", ec);
  }
  std::string log_text() const { return read_file(main_ / "daemon.log"); }

 private:
  Path main_;
  std::string api_;
  pid_t pid_ = -1;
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
