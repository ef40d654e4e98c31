// The installer's action log on the terminal and its runner for child programs.
//
// Every installation step that changes the machine, asks something or runs another program
// reports itself as one line through an `ActionLogger`: effects on files ("Created",
// "Modified", "Appended to"), errors that are survived, questions, and the command lines it
// runs. `create` and `append` write files and report them; `run_command` and `run_and_forward`
// run programs with their output forwarded to the terminal and kept.
//
// Files: `create` replaces a whole file atomically and durably, owner-only (mode 0600, also over
// a file that had another mode), since what the installer writes (`Config.toml`, `detail.toml`)
// holds the login token or the end-to-end passphrase; a crash or a full disk leaves the old file
// or the new one, never a truncated one. `append` extends a file in place (the user's login
// files keep their mode and owner).
//
// Children: started directly (never through a shell), standard input inherited, standard output
// and standard error piped; they get SIGPIPE at its default action and inherit no descriptor
// beyond the standard three.
//
// Thread rules: the installer is synchronous; nothing here runs on the asynchronous runtime.
// `run_and_forward` starts two threads per child, joined before it returns; while they run they
// hold the locks of standard output and standard error, so lines of this process wait until the
// child's streams end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared.h"

namespace dovranel::action {

// The style of one action-log line.
enum class ActionKind : uint8_t {
  Action = 0,    // bright green: effects and steps carried out, ordinary progress
  Error = 1,     // bright red: errors that are reported and survived, refusals
  Prompt = 2,    // unstyled, no line end, flushed at once: a question answered on the same line
  Plain = 3,     // unstyled: listings, blank lines, explanations
  Warning = 4,   // bright yellow: cautions before a choice
  Progress = 5,  // bright blue: progress of multi-machine operations
};

// The one channel for the installer's lines; lines go to standard output. Styles are written as
// terminal escape sequences only when standard output is a terminal (and TERM is not "dumb").
class ActionLogger {
 public:
  // Prints `text` in the style of `kind`: a `Prompt` without a line end, flushed at once; any
  // other kind with a newline. Values outside the enumeration print like `Plain`. Best effort:
  // a terminal that cannot be written loses the line.
  void act(ActionKind kind, std::string_view text);
  void log(std::string_view text) { act(ActionKind::Action, text); }
  void warn(std::string_view text) { act(ActionKind::Warning, text); }
  // One `Action` line: the action word dimmed, a space, and `path_to_string(path)`.
  void log_path_action(std::string_view action, const std::filesystem::path& path);
  // Prints "Running:" dimmed, a space, the program and each argument after a space, an argument
  // holding a space wrapped in double quotes (no other quoting).
  void log_command(std::string_view program, const std::vector<std::string>& args);

  // Replaces the file at `path` with `contents` (see the file comment), then prints
  // "Modified <path>" if a file existed there (following links) or "Created <path>". Fails with
  // "error creating <path>: <cause>", "error writing <path>: <cause>" or
  // "error closing <path>: <cause>" by the failing step, printing nothing; `path` is then
  // unchanged.
  Status create(const std::filesystem::path& path, std::string_view contents);
  // Adds a newline, `text` and a newline at the end of the file at `path` (creating it), unless
  // the file already holds `text` anywhere: then nothing is written or printed. A file that
  // cannot be read counts as empty. The block is flushed to disk, then "Appended to <path>" is
  // printed. Fails with the system's error, without context.
  Status append(const std::filesystem::path& path, std::string_view text);

  // Prints the command line, runs `program` (looked up in PATH) with `args`, forwards its output
  // and fails with "<program> returned exit code: <n>" or "<program> returned signal: <n>" when
  // it does not succeed; other failures as `run_and_forward`.
  Status run_command(const std::string& program, const std::vector<std::string>& args);
};

// A program to run: looked up in PATH when it holds no "/", started directly with `args`.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// How a child ended.
struct ExitStatus {
  int wait_status = 0;  // as waitpid reports it

  bool success() const;
  // "exit code: <n>" for a normal exit, "signal: <n>" for a child ended by a signal.
  std::string to_string() const;
};

struct CommandOutput {
  ExitStatus status;
  std::string out;  // every byte the child wrote to its standard output
  std::string err;  // every byte the child wrote to its standard error
};

// Runs `command` with both output streams piped, copies each to this process's stream of the
// same name as it arrives (in chunks of up to 8192 bytes) while keeping a copy, and returns the
// exit status with the two copies; a non-success status is not an error here. Fails with
// "spawning child: <cause>" when the child cannot be started, the system's error when waiting
// fails, and "stdout thread failed" or "stderr thread failed" when a stream could not be read or
// copied to the terminal (the child's output is still read to its end, so the child never
// blocks on a full pipe).
Result<CommandOutput> run_and_forward(const Command& command);

// The quoted form of a text or path for messages: double quotes around it, a backslash before
// each double quote, single quote and backslash, tab, carriage return and line feed as \t, \r
// and \n, every other non-printable or combining character as \u{...} (its code point in
// lower-case hexadecimal: "e\u{301}"), and each byte outside valid UTF-8 as \x and two
// lower-case hexadecimal digits.
std::string quoted_form(std::string_view text);
std::string quoted_path(const std::filesystem::path& path);
// "[" + the quoted texts separated by ", " + "]".
std::string quoted_list(const std::vector<std::string>& texts);

// `text` in bold (or dimmed) when the action log is styled (see `ActionLogger`), else unchanged.
std::string bold(std::string_view text);
std::string dimmed(std::string_view text);

// The text in POSIX shell single quotes ('...', a single quote written as '\''): the shell takes
// it literally, whatever it holds.
std::string shell_quote(std::string_view text);

}  // namespace dovranel::action
