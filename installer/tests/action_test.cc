/*
 * Checks the logger that writes files and runs commands, and the quoting used in what it prints.
 * The file tests work in a temporary directory of their own and compare the returned status, the
 * bytes on disk and the text captured by `printed`. The quoting tests compare inputs with expected
 * texts, except that shell quoting is judged by a real shell. The command tests start real
 * programs and look at how they ended, what they wrote and what they inherited.
 */
#include "action.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "installer_testutil.h"

namespace dovranel::action {
namespace {

using testutil::TempDir;

using testutil::error_of;
using testutil::mode_of;
using testutil::printed;
using testutil::read_text;
using testutil::write_text;

TEST(ActionLogger, CreateReplacesWholeFilesOwnerOnlyAndSaysWhich) {
  TempDir dir;
  ActionLogger log;
  const auto file = dir.path() / "Config.toml";
  Status r;
  EXPECT_EQ(printed([&] { r = log.create(file, "one"); }), "Created " + file.native() + "\n");
  ASSERT_OK(r);
  EXPECT_EQ(read_text(file), "one");
  EXPECT_EQ(mode_of(file), 0600u);

  // An existing file readable by others comes out owner-only, with only the new content.
  write_text(file, "a much longer old content");
  // Set outright so that the file is readable by others whatever the umask and `write_text` did;
  // otherwise the 0600 below could prove nothing.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(printed([&] { r = log.create(file, "two"); }), "Modified " + file.native() + "\n");
  ASSERT_OK(r);
  EXPECT_EQ(read_text(file), "two");
  EXPECT_EQ(mode_of(file), 0600u);
  // Nothing but the file itself is left in the directory.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // A failed write prints nothing and names the file.
  const auto missing = dir.path() / "no" / "such.toml";
  EXPECT_EQ(printed([&] { r = log.create(missing, "x"); }), "");
  // The parent directory is missing, so the temporary file cannot be made; the message nests the
  // target path, the failing step and the system error.
  EXPECT_EQ(error_of(r), "error creating " + missing.native() +
                             ": creating temporary file: No such file or directory (os error 2)");
}

TEST(ActionLogger, AppendAddsABlockOnce) {
  TempDir dir;
  ActionLogger log;
  const auto file = dir.path() / ".profile";
  // In the first two rows the added text is a newline, the block and a newline: "abc" becomes
  // "abc" + "\nexport X=1\n". In the last, the block's text occurs inside a comment line, and that
  // alone counts as present.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;
    bool reported;
  } cases[] = {
      {"missing file", std::nullopt, "\nexport X=1\n", true},
      {"no final newline", "abc", "abc\nexport X=1\n", true},
      {"already there, inside a longer line", "# export X=1 and more\n",
       "# export X=1 and more\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from its own `before`; removing a file that is not there is no error.
    std::filesystem::remove(file);
    if (c.before) write_text(file, *c.before);
    Status r;
    std::string out = printed([&] { r = log.append(file, "export X=1"); });
    ASSERT_OK(r);
    EXPECT_EQ(read_text(file), c.after);
    EXPECT_EQ(out, c.reported ? "Appended to " + file.native() + "\n" : "");
    // A second append changes nothing.
    EXPECT_EQ(printed([&] { r = log.append(file, "export X=1"); }), "");
    EXPECT_EQ(read_text(file), c.after);
  }
  EXPECT_EQ(error_of(log.append(dir.path() / "no" / "f", "x")),
            "No such file or directory (os error 2)");
}

TEST(ActionLogger, LinesAndCommandLines) {
  ActionLogger log;
  EXPECT_EQ(printed([&] { log.log_command("scp", {"/tmp/a b/x", "h"}); }),
            "Running: scp \"/tmp/a b/x\" h\n");
  EXPECT_EQ(printed([&] { log.act(ActionKind::Prompt, "Name: "); }), "Name: ");
  // The prompt above gets no newline, so typed input can follow on its line; a kind made from a
  // bare number does get one.
  EXPECT_EQ(printed([&] { log.act(static_cast<ActionKind>(9), "x"); }), "x\n");
  EXPECT_EQ(printed([&] { log.log_path_action("Created", ""); }), "Created \"\"\n");
}

TEST(QuotedForm, EscapesQuotesControlsAndBadBytes) {
  // The single quote is escaped too, while the dollar sign is not: this form is for reading and
  // does not replace `shell_quote`.
  EXPECT_EQ(quoted_form("it's a \"dir\" \\ $HOME"), R"("it\'s a \"dir\" \\ $HOME")");
  EXPECT_EQ(quoted_form("a\tb\r\nc\x01\x7f"), R"("a\tb\r\nc\u{1}\u{7f}")");
  // Valid UTF-8 such as the two bytes of é stays; the byte 0xff, which UTF-8 never uses, is
  // written as \xff.
  EXPECT_EQ(quoted_form("é\xff"), "\"é\\xff\"");
  EXPECT_EQ(quoted_list({"/a", "b\"c"}), R"(["/a", "b\"c"])");
  EXPECT_EQ(quoted_list({}), "[]");
}

// Every other non-printable or combining character is written as \u{...}; printable text of
// any script stays as it is. The classes are the Unicode Character Database's.
TEST(QuotedForm, NonPrintableAndCombiningCharactersAsCodePoints) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"combining acute accent", "e\u0301", R"("e\u{301}")"},
      {"combining mark alone", "\u0301", R"("\u{301}")"},
      {"zero width joiner (format)", "a\u200db", R"("a\u{200d}b")"},
      {"right-to-left override (format)", "x\u202etxt.exe", R"("x\u{202e}txt.exe")"},
      {"byte order mark (format)", "\ufeffa", R"("\u{feff}a")"},
      {"no-break space (space separator)", "a\u00a0b", R"("a\u{a0}b")"},
      {"line separator", "a\u2028b", R"("a\u{2028}b")"},
      {"private use", "\ue000", R"("\u{e000}")"},
      {"unassigned", "\U000e0080", R"("\u{e0080}")"},
      {"C1 control", "\u0085", R"("\u{85}")"},
      {"escape", "\x1b[2J", R"("\u{1b}[2J")"},
      {"precomposed letter stays", "\u00e9t\u00e9", "\"\u00e9t\u00e9\""},
      {"other scripts stay", "\u65e5\u672c \u0645\u0631\u062d\u0628\u0627",
       "\"\u65e5\u672c \u0645\u0631\u062d\u0628\u0627\""},
      {"emoji stays", "\U0001f600", "\"\U0001f600\""},
      {"plain space stays", "a b", R"("a b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted_form(c.text), c.quoted);
  }
  EXPECT_EQ(quoted_path(std::filesystem::path("e\u0301")), R"("e\u{301}")");
}

TEST(ShellQuote, TheShellReadsItBackLiterally) {
  for (std::string text : {"plain", "it's a \"dir\" $HOME `id` $(id) \\ ;|&", "", "'", "''x''"}) {
    SCOPED_TRACE(text);
    // printf '%s' adds no newline and leaves backslashes alone, so the output is the argument as
    // the shell parsed it. A quoting slip could show as an expanded $HOME or the output of id.
    std::string echoed = testutil::run_command("printf '%s' " + shell_quote(text));
    EXPECT_EQ(echoed, text);
  }
}

TEST(RunCommand, ReportsHowTheChildEnded) {
  ActionLogger log;
  Status r;
  std::string out = printed([&] { r = log.run_command("sh", {"-c", "echo hi; exit 3"}); });
  EXPECT_EQ(error_of(r), "sh returned exit code: 3");
  EXPECT_EQ(out, "Running: sh -c \"echo hi; exit 3\"\nhi\n");

  // $$ is the shell's own process number, so the child dies by signal 9 and has no exit code to
  // report.
  printed([&] { r = log.run_command("sh", {"-c", "kill -9 $$"}); });
  EXPECT_EQ(error_of(r), "sh returned signal: 9");
  printed([&] { r = log.run_command("true", {}); });
  EXPECT_OK(r);
  printed([&] { r = log.run_command("/no/such/program", {}); });
  EXPECT_EQ(error_of(r), "spawning child: No such file or directory (os error 2)");
}

TEST(RunAndForward, KeepsBothStreamsAndForwardsThem) {
  testing::internal::CaptureStderr();
  std::string out = printed([&] {
    // 3 + 100000 bytes make the 100003 expected below. That is more than a Linux pipe holds by
    // default (65536), so the child can finish only if its output is read while it runs.
    auto r = run_and_forward(Command{"sh", {"-c", "printf out; printf err >&2; head -c 100000 /dev/zero"}});
    ASSERT_OK(r);
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out.size(), 100003u);
    EXPECT_EQ(r->out.substr(0, 3), "out");
    EXPECT_EQ(r->err, "err");
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "err");
  EXPECT_EQ(out.size(), 100003u);
}

TEST(RunAndForward, ChildGetsDefaultSigpipeAndOnlyTheStandardDescriptors) {
  TempDir dir;
  // This process ignores SIGPIPE (as the logger arranges) and holds a descriptor that is not
  // close-on-exec; the child must see neither.
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  const auto marker = dir.path() / "leak-marker";
  int leaked = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);

  // grep reads the status of its own process, so these masks are the child's and not this test's.
  auto status = run_and_forward(Command{"grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  auto fds = run_and_forward(Command{"ls", {"-l", "/proc/self/fd/"}});
  ::close(leaked);
  ::sigaction(SIGPIPE, &old, nullptr);
  // Asserted only after the descriptor is closed and the old SIGPIPE action is back, since a
  // failed ASSERT leaves the test at once and would carry both into later tests.
  ASSERT_OK(status);
  ASSERT_OK(fds);
  // SIGPIPE is signal 13: bit 12 of the masks; nothing is blocked.
  const std::string& text = status->out;
  auto mask_of = [&](std::string_view name) {
    size_t at = text.find(name);
    EXPECT_NE(at, std::string::npos) << text;
    // The masks are hexadecimal. A missing name gives all bits set, which fails both mask checks
    // below.
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + name.size()), nullptr, 16);
  };
  EXPECT_EQ(mask_of("SigIgn:") & (1ull << (SIGPIPE - 1)), 0u) << text;
  EXPECT_EQ(mask_of("SigBlk:"), 0u) << text;
  // Standard input, output and error, and the directory `ls` reads: nothing of ours.
  EXPECT_EQ(fds->out.find(marker.filename().native()), std::string::npos) << fds->out;
  size_t links = 0;
  for (size_t at = 0; (at = fds->out.find(" -> ", at)) != std::string::npos; ++at) ++links;
  EXPECT_EQ(links, 4u) << fds->out;
}

}  // namespace
}  // namespace dovranel::action
