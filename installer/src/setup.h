// First-run setup and the one way commands obtain the configuration.
//
// `MaybeSetupAndReadConfig::run` reads `Config.toml` from the main directory and, when it is
// missing or cannot be read (or setup is forced), runs `InteractiveSetup` and reads what setup
// wrote. `InteractiveSetup` is the dialogue on the terminal: the login token (confirmed by the
// web API), the account's source of truth, a few choices, then the installation writer
// (`Setup`). With `DOVRANEL_TOKEN` set it runs unattended: it takes every default and asks only
// whether this first machine may become the source of truth (when the account has none yet) and
// whether to overwrite an existing `Config.toml`.
//
// Safety:
//  - the token and the passphrases are read without echo when standard input is a terminal; the
//    terminal's settings are restored on every return, and also when a signal (Ctrl-C) ends the
//    process during such a read;
//  - the account's source of truth is stored with the web API only after the installation was
//    written, so a cancelled or failed setup never points the account at a machine that was
//    never installed;
//  - setting up again over a readable `Config.toml` keeps this machine's `unique_id`, so a
//    source of truth set up again keeps serving its folders and its journal.
//
// Thread rules: synchronous; it reads standard input and writes standard output. It must not run
// on a runtime thread (the web API requests block).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "action.h"
#include "api.h"
#include "config.h"

namespace dovranel::setup {

// Shown as the source of truth when the service holds the journal.
inline constexpr std::string_view kServiceDomain = "dovranel.net";
// Shown in place of a set end-to-end key.
inline constexpr std::string_view kKeyMask = "<set, hidden>";

// The end-to-end value stored for a passphrase: the SHA-256 digest of a fixed salt followed by
// the passphrase, as 64 lower-case hexadecimal digits. Every machine derives the same value.
std::string derive_e2e_value(std::string_view passphrase);

// Lines from a descriptor (standard input by default), read a byte at a time so that nothing
// past the line is consumed (children started later inherit the rest).
class InputReader {
 public:
  explicit InputReader(int fd = STDIN_FILENO) : fd_(fd) {}

  // The next line without its line end ("\n", and a "\r" before it). Fails with "EOF" at the end
  // of input, or with "reading line: <cause>".
  Result<std::string> line();
  // The same without echo when the descriptor is a terminal (the line end is still echoed); on a
  // terminal the failure texts read "reading password: <cause>". `show_prompt` runs once echo is
  // off, so nothing typed after the prompt appears. The terminal's settings are restored before
  // returning, and by a signal (Ctrl-C) that ends the process meanwhile.
  Result<std::string> hidden_line(const std::function<void()>& show_prompt);
  bool is_terminal() const;

 private:
  Result<std::string> read_line(std::string_view context);
  int fd_;
};

struct InteractiveSetup {
  std::filesystem::path maindir;
  action::ActionLogger logger;
  InputReader input;
  api::ApiEndpoint endpoint;

  // For `maindir()`, standard input and the configured web API.
  static InteractiveSetup with_defaults();

  // The dialogue, then the installation. Fails with "DOVRANEL_E2E is set but empty: ..." before
  // anything is asked or written when that variable is set to the empty text, "setup cancelled
  // by user" when the first machine may not become the source of truth, "EOF" at the end of
  // input, the token lookup's error in unattended setup, or the installation writer's error.
  Status run();

  // Asks `question` with " [Y/n]" or " [y/N]"; an empty answer is `default_yes`, exactly y, Y, n
  // or N decide, anything else prints "Please enter y or n." and asks again.
  Result<bool> yn(std::string_view question, bool default_yes);
  // Prints `question` and reads a line without echo behind "> ".
  Result<std::string> prompt_secure(std::string_view question);
  // Stores `source_of_truth` as the account's setting; a failure prints two error lines only.
  void try_set_remote_config(const std::string& token, const prot::SourceOfTruth& source_of_truth);

  // Asks a question: an empty line, then the question followed by a space when it ends in ":",
  // else by a newline and "> "; then reads one answer (without echo when `hidden`).
  Result<std::string> ask(std::string_view question, bool hidden = false);
};

// How a command obtains the configuration.
struct MaybeSetupAndReadConfig {
  // Run setup even when a valid configuration exists (first pass only).
  bool force_setup = false;
  // Never run setup: fail with "cannot run setup in non-interactive mode" where it is needed.
  bool non_interactive = false;

  // The main directory (worked out afresh on every pass) and its configuration, after setup if
  // needed. An unreadable `Config.toml` is reported ("The configuration was invalid: <cause>",
  // "You can fix it manually, or overwrite it by rerunning setup:") and never deleted here.
  Result<config::InitInfo> run() const;
};

}  // namespace dovranel::setup
