#include "cli.h"

#include <gtest/gtest.h>

#include "program_testutil.h"

namespace dovranel::cli {
namespace {

using lib::Location;
using lib::Mode;

ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "dovranel");
  return parse_opt(args);
}

Opt opt_of(Opt::Variant v) { return Opt{std::move(v)}; }

SyncOpt sync_of(std::string p1, std::optional<std::string> p2, Mode mode,
                std::vector<std::string> exclude) {
  SyncOpt s;
  s.path1 = Location::from_str(p1);
  if (p2) s.path2 = Location::from_str(*p2);
  s.mode = mode;
  s.exclude = std::move(exclude);
  return s;
}

TEST(CommandLine, ParsesEveryCommandWithItsDefaults) {
  struct Case {
    std::vector<std::string> args;
    Opt want;
  };
  const Case cases[] = {
      {{"init"}, opt_of(InitOpt{false, false})},
      {{"init", "--reinstall", "-q"}, opt_of(InitOpt{true, true})},
      {{"init", "--quiet"}, opt_of(InitOpt{false, true})},
      {{"sync", "/a"}, opt_of(sync_of("/a", std::nullopt, Mode::PushPull, {}))},
      {{"sync", "/a", "--exclude", "x", "--exclude", "y"},
       opt_of(sync_of("/a", std::nullopt, Mode::PushPull, {"x", "y"}))},
      // One value per --exclude: what follows is a path again.
      {{"sync", "/a", "--exclude", "x", "/b"},
       opt_of(sync_of("/a", std::string("/b"), Mode::PushPull, {"x"}))},
      {{"sync", "host:dir", "dovranel://work", "-m", "pull"},
       opt_of(sync_of("host:dir", std::string("dovranel://work"), Mode::Pull, {}))},
      {{"sync", "/a", "--mode", "push/pull"},
       opt_of(sync_of("/a", std::nullopt, Mode::PushPull, {}))},
      {{"unsync", "/a/b"}, opt_of(UnsyncOpt{"/a/b"})},
      {{"tail"}, opt_of(TailOpt{})},
      {{"list"}, opt_of(ListOpt{})},
      {{"daemon", "stop"}, opt_of(DaemonOpt{DaemonOpt::Stop{}})},
      {{"daemon", "restart"}, opt_of(DaemonOpt{DaemonOpt::Restart{false}})},
      {{"daemon", "restart", "--tail"}, opt_of(DaemonOpt{DaemonOpt::Restart{true}})},
      {{"daemon", "start"}, opt_of(DaemonOpt{DaemonOpt::Start{false, false}})},
      {{"daemon", "start", "--child", "-q"}, opt_of(DaemonOpt{DaemonOpt::Start{true, true}})},
      {{"update"}, opt_of(UpdateOpt{})},
      {{"uninstall"}, opt_of(UninstallOpt{std::nullopt})},
      {{"uninstall", "--preserve-config", "true"}, opt_of(UninstallOpt{true})},
      {{"uninstall", "--preserve-config", "false"}, opt_of(UninstallOpt{false})},
      {{"internal", "receive", "/tmp/info.json"},
       opt_of(InternalOpt{InternalOpt::Receive{"/tmp/info.json"}})},
  };
  for (const Case& c : cases) {
    ParseOutcome got = parse(c.args);
    const std::string name = ::testing::PrintToString(c.args);
    if (const auto* e = std::get_if<ParseExit>(&got)) {
      ADD_FAILURE() << name << " did not parse: " << e->err;
      continue;
    }
    EXPECT_TRUE(std::get<Opt>(got) == c.want) << name;
  }
}

TEST(CommandLine, UsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_out;  // expected in standard output
    std::string in_err;  // expected in standard error
  };
  const Case cases[] = {
      {{"--version"}, 0, "dovranel 0.1.0\n", ""},
      {{"daemon", "start", "-V"}, 0, "dovranel 0.1.0\n", ""},
      {{"--help"}, 0, "Commands to start, stop, or restart the daemon", ""},
      {{"sync", "-h"}, 0, "The synchronization mode, which can be 'push'", ""},
      {{"help"}, 0, "Lists synchronized paths", ""},
      {{"daemon", "help", "start"}, 0, "Used internally, not recommended for end users", ""},
      {{"daemon"}, 1, "", "Stops the daemon if it is running"},
      {{"internal"}, 1, "", "receive"},
      {{"-q"}, 1, "", ""},
      {{"bogus"}, 1, "", ""},
      {{"sync"}, 1, "", "path1"},
      {{"sync", "/a", "/b", "/c"}, 1, "", "/c"},
      {{"sync", "/a", "--exclude"}, 1, "", "--exclude"},
      {{"sync", "/a", "-m", "PUSH"}, 1, "",
       "parsing mode: unknown variant `PUSH`, expected one of `push`, `pull`, `push/pull`"},
      {{"uninstall", "--preserve-config", "yes"}, 1, "",
       "provided string was not `true` or `false`"},
      {{"init", "-q", "-q"}, 1, "", "quiet"},
      {{"init", "--reinstall", "--reinstall"}, 1, "", "reinstall"},
      {{"daemon", "restart", "--tail", "--tail"}, 1, "", "tail"},
      {{"sync", "/a", "-m", "push", "-m", "pull"}, 1, "", "mode"},
      {{"uninstall", "--preserve-config", "true", "--preserve-config", "true"}, 1, "",
       "preserve-config"},
      {{"unsync"}, 1, "", "path"},
      {{"internal", "receive"}, 1, "", "install-info"},
      {{"list", "extra"}, 1, "", "extra"},
  };
  for (const Case& c : cases) {
    ParseOutcome got = parse(c.args);
    const std::string name = ::testing::PrintToString(c.args);
    const auto* e = std::get_if<ParseExit>(&got);
    if (e == nullptr) {
      ADD_FAILURE() << name << " parsed";
      continue;
    }
    EXPECT_EQ(e->status, c.status) << name;
    EXPECT_NE(e->out.find(c.in_out), std::string::npos) << name << ": " << e->out;
    EXPECT_NE(e->err.find(c.in_err), std::string::npos) << name << ": " << e->err;
    if (c.status == 0) EXPECT_EQ(e->err, "") << name;
    if (c.status != 0) EXPECT_EQ(e->out, "") << name;
  }
}

// The executable ends with the parser's statuses and streams.
TEST(CommandLine, TheProgramExitsWithTheParsersStatus) {
  testutil::MainDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool out_empty;
    bool err_empty;
  };
  const Case cases[] = {
      {{"--version"}, 0, false, true},
      {{"--help"}, 0, false, true},
      {{"daemon"}, 1, true, false},
      {{"sync", "/a", "-m", "sideways"}, 1, true, false},
      {{"-q"}, 1, true, false},
  };
  for (const Case& c : cases) {
    testutil::Finished f = testutil::run_program(dir.path(), c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(f.status, c.status) << name << f.err;
    EXPECT_EQ(f.out.empty(), c.out_empty) << name;
    EXPECT_EQ(f.err.empty(), c.err_empty) << name;
  }
  EXPECT_EQ(testutil::run_program(dir.path(), {"--version"}).out, "dovranel 0.1.0\n");
}

}  // namespace
}  // namespace dovranel::cli
