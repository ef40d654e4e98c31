/*
 * Checks the command-line parser at two levels: in process, on the outcome that parse_opt returns,
 * and from outside, on the exit status and streams of the built program. The tests are tables of
 * argument lists, each walked by one loop that prints the arguments on a mismatch and goes on to
 * the next row. Rows that should parse are compared as whole Opt values. Rows that should end in
 * help, a version or an error go through exit_of, which turns an unexpected parse into a recorded
 * failure and an empty optional that callers must test before use.
 */
#include "daemon/cli.h"

#include <gtest/gtest.h>

#include "program_testutil.h"

namespace dovranel::cli {
namespace {

using config::Location;
using config::Mode;

// Puts the program name in front, so that rows list only what follows it: {"sync", "/a"} reaches
// parse_opt as {"dovranel", "sync", "/a"}. The list is taken by value, which leaves the caller's
// row unchanged for its failure text.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "dovranel");
  return parse_opt(args);
}

// What a parse that does not give an `Opt` ends with; none (a failure) when it parsed.
std::optional<ParseExit> exit_of(const std::vector<std::string>& args) {
  ParseOutcome got = parse(args);
  if (const auto* e = std::get_if<ParseExit>(&got)) return *e;
  // Records a failure without leaving the test, so a table loop can skip this row and still check
  // the rest.
  ADD_FAILURE() << ::testing::PrintToString(args) << " parsed";
  return std::nullopt;
}

// Lets a row name just the command's own struct, which converts to the variant at the call.
Opt opt_of(Opt::Variant v) { return Opt{std::move(v)}; }

// Builds the expected paths with Location::from_str. A row therefore pins that the parser yields
// the same value as from_str does for that text, not how from_str splits a text such as
// "host:dir".
SyncOpt sync_of(std::string p1, std::optional<std::string> p2, Mode mode,
                std::vector<std::string> exclude) {
  SyncOpt s;
  s.path1 = Location::from_str(p1);
  // Without a second path the field keeps its default, so a row can tell an omitted path2 from a
  // given one.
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
  // Flags are given by position. The --quiet row shows the order for InitOpt: {false, true} is no
  // reinstall, but quiet.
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
      // Going on to std::get<Opt> with a ParseExit in the variant would throw and end the test
      // before the remaining rows ran.
      continue;
    }
    EXPECT_TRUE(std::get<Opt>(got) == c.want) << name;
  }
}

// Help and version requests also end the parse, but with status 0, their text on standard output
// and nothing on standard error. The rows ask at the top level and inside subcommands, by flag and
// by the help command.
TEST(CommandLine, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string in_out;  // expected in standard output
  };
  const Case cases[] = {
      {{"--version"}, "dovranel 0.1.0\n"},
      {{"daemon", "start", "-V"}, "dovranel 0.1.0\n"},
      {{"--help"}, "Commands to start, stop, or restart the daemon"},
      {{"sync", "-h"}, "The synchronization mode, which can be 'push'"},
      {{"help"}, "Lists synchronized paths"},
      {{"daemon", "help", "start"}, "Used internally, not recommended for end users"},
  };
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    const std::optional<ParseExit> e = exit_of(c.args);
    if (!e) continue;
    EXPECT_EQ(e->status, 0) << name;
    // A substring is enough here, so the layout of the help around the expected phrase can change
    // without breaking the row.
    EXPECT_NE(e->out.find(c.in_out), std::string::npos) << name << ": " << e->out;
    EXPECT_EQ(e->err, "") << name;
  }
}

// A usage error at every level: the parser's message, then that level's usage line (for a
// missing command, the level's help), on standard error with status 1.
TEST(CommandLine, UsageErrorsSayWhatWasWrongAndShowTheUsage) {
  const std::string top = "Usage: dovranel [OPTIONS] SUBCOMMAND\n";
  const std::string sync = "Usage: dovranel sync [OPTIONS] path1 [path2]\n";
  const std::string daemon = "Usage: dovranel daemon [OPTIONS] SUBCOMMAND\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line, after "error: "
    std::string usage;    // expected after it
  };
  // An empty message marks a row whose wording is left open, as for a repeated option: its first
  // line is checked only for the prefix and some text after it.
  const Case cases[] = {
      {{"nosuch"}, "unrecognized subcommand 'nosuch'", top},
      {{"--nosuch"}, "unexpected argument '--nosuch'", top},
      {{"-q"}, "unexpected argument '-q'", top},
      {{"daemon"}, "a subcommand is required", daemon},
      {{"daemon", "nosuch"}, "unrecognized subcommand 'nosuch'", daemon},
      {{"daemon", "--nosuch"}, "unexpected argument '--nosuch'", daemon},
      {{"internal"}, "a subcommand is required", "Usage: dovranel internal [OPTIONS] SUBCOMMAND\n"},
      {{"daemon", "start", "--nosuch"}, "The following argument was not expected: --nosuch",
       "Usage: dovranel daemon start [OPTIONS]\n"},
      {{"sync"}, "path1 is required", sync},
      {{"sync", "/a", "/b", "/c"}, "The following argument was not expected: /c", sync},
      {{"sync", "/a", "--exclude"}, "--exclude: 1 required TEXT missing", sync},
      {{"sync", "/a", "-m", "PUSH"},
       "--mode: parsing mode: unknown variant `PUSH`, expected one of `push`, `pull`, `push/pull`",
       sync},
      {{"sync", "/a", "-m", "push", "-m", "pull"}, "", sync},
      {{"uninstall", "--preserve-config", "yes"},
       "--preserve-config: provided string was not `true` or `false`",
       "Usage: dovranel uninstall [OPTIONS]\n"},
      {{"uninstall", "--preserve-config", "true", "--preserve-config", "true"}, "",
       "Usage: dovranel uninstall [OPTIONS]\n"},
      {{"init", "-q", "-q"}, "", "Usage: dovranel init [OPTIONS]\n"},
      {{"init", "--reinstall", "--reinstall"}, "", "Usage: dovranel init [OPTIONS]\n"},
      {{"daemon", "restart", "--tail", "--tail"}, "", "Usage: dovranel daemon restart [OPTIONS]\n"},
      {{"unsync"}, "path is required", "Usage: dovranel unsync [OPTIONS] path\n"},
      {{"internal", "receive"}, "install-info is required",
       "Usage: dovranel internal receive [OPTIONS] install-info\n"},
      {{"list", "extra"}, "The following argument was not expected: extra",
       "Usage: dovranel list [OPTIONS]\n"},
  };
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    const std::optional<ParseExit> e = exit_of(c.args);
    if (!e) continue;
    EXPECT_EQ(e->status, 1) << name;
    EXPECT_EQ(e->out, "") << name;
    // If the text has no newline, find gives npos and substr takes all of it.
    const std::string first = e->err.substr(0, e->err.find('\n'));
    if (c.message.empty()) {
      // The prefix "error: " is 7 characters long, so a size above 7 means that at least one
      // character of message follows it.
      EXPECT_TRUE(first.starts_with("error: ") && first.size() > 7) << name << ": " << e->err;
    } else {
      EXPECT_EQ(first, "error: " + c.message) << name << ": " << e->err;
    }
    // The leading newline makes the usage start a line of its own after the message, and the
    // newline ending each expected usage stops a longer usage line from matching.
    EXPECT_NE(e->err.find("\n" + c.usage), std::string::npos) << name << ": " << e->err;
  }
  // A missing command shows the level's whole help.
  using Level = std::pair<std::string, std::string>;  // the level, a command its help lists
  // Level is spelled out because the loop cannot deduce a pair type from nested bare braces.
  for (const auto& [level, listed] :
       {Level{"daemon", "Stops the daemon if it is running"}, Level{"internal", "receive"}}) {
    const std::optional<ParseExit> e = exit_of({level});
    // Unlike the table loop above, an unexpected parse ends the test here, before the optional is
    // dereferenced.
    ASSERT_TRUE(e);
    EXPECT_NE(e->err.find("Subcommands:\n"), std::string::npos) << e->err;
    EXPECT_NE(e->err.find(listed), std::string::npos) << e->err;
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
  // Only the status and which stream stays empty are compared: a request for help or version
  // writes to standard output alone, a usage error to standard error alone.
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
  // Compares the whole output, so anything printed before or after the version line fails, which
  // the substring check in HelpAndVersion would let through.
  EXPECT_EQ(testutil::run_program(dir.path(), {"--version"}).out, "dovranel 0.1.0\n");
}

}  // namespace
}  // namespace dovranel::cli
