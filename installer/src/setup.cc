/*
 * Obtains a usable configuration, by reading the existing one or by taking the user through setup.
 * `MaybeSetupAndReadConfig::run` alternates between the two until a configuration reads correctly
 * or a step fails. `InteractiveSetup::run` checks a login token with the service, settles the
 * machine's identity and source of truth, offers the advanced settings, passes the decisions to
 * `install::Setup`, and last of all updates the account. Its questions go through `InputReader`,
 * which hides secrets by holding an `EchoOff` for the length of one read. `EchoOff` shares global
 * state with a signal handler, so two must not be active at once.
 */
#include "setup.h"

#include <signal.h>
#include <sodium.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include "install.h"

namespace dovranel::setup {

namespace fsys = std::filesystem;

namespace {

// Fixed for every installation: all machines of a folder derive one value from one passphrase.
constexpr std::string_view kE2eSalt = "8f3b6d2e-41a7-4c95-9e0d-7a2c5b18f643";

// ---- Terminal echo -------------------------------------------------------------------------

// The terminal state to put back if a signal ends the process during a read without echo. Only
// one such read runs at a time (setup is synchronous).
int g_tty_fd = -1;
// Global because a signal handler receives no context; both the handler and the destructor of
// `EchoOff` restore the terminal from it.
struct termios g_tty_saved {};
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Slot i holds the earlier action for `kEndingSignals[i]`; the two arrays are walked with one
// index.
struct sigaction g_previous[kEndingSignals.size()];
// The handler sets it, `EchoOff::on` clears it, and `read_line` uses it to tell an ending signal
// from other interruptions. `volatile sig_atomic_t` is the type the language allows a handler to
// write for this purpose.
volatile sig_atomic_t g_interrupted = 0;

// May call only functions that POSIX permits in a signal handler, as `tcsetattr`, `sigaction` and
// `raise` are; logging or allocating here could deadlock.
void restore_and_reraise(int sig) {
  if (g_tty_fd >= 0) ::tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved);
  g_interrupted = 1;
  // The signal is blocked while its handler runs, so the raise below takes effect on return. The
  // earlier action must be back by then, or this handler would be entered again and again.
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  // With the default action this ends the process, the terminal already restored; a handler of
  // the program's own runs instead and the read sees EINTR.
  ::raise(sig);
}

// Echo off on a terminal until destroyed.
class EchoOff {
 public:
  static Result<EchoOff> on(int fd) {
    struct termios saved {};
    if (::tcgetattr(fd, &saved) != 0) return Error::from_errno(errno);
    // The saved state and descriptor are set before the handlers are installed, and the handlers
    // before echo goes off, so a signal at any point finds something valid to restore.
    g_tty_saved = saved;
    g_tty_fd = fd;
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: an interrupted read returns
    for (size_t i = 0; i < kEndingSignals.size(); ++i)
      ::sigaction(kEndingSignals[i], &sa, &g_previous[i]);
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The newline is still echoed, so the cursor moves on when the user presses Enter although the
    // text stays invisible.
    quiet.c_lflag |= ECHONL;
    // Type-ahead is kept: it was echoed when typed, and dropping it would lose an answer.
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
      // Kept first, because the destructor of `undo` makes system calls that can overwrite
      // `errno`; that destructor puts the signal actions back.
      int e = errno;
      EchoOff undo(fd);
      return Error::from_errno(e);
    }
    return EchoOff(fd);
  }
  // The source is left with -1, which its destructor ignores. Otherwise the temporary returned by
  // `on` would switch echo back on as soon as it was destroyed.
  EchoOff(EchoOff&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  EchoOff& operator=(EchoOff&&) = delete;
  ~EchoOff() {
    if (fd_ < 0) return;
    ::tcsetattr(fd_, TCSANOW, &g_tty_saved);
    // From here a signal caught before the earlier actions are back leaves the terminal alone.
    g_tty_fd = -1;
    for (size_t i = 0; i < kEndingSignals.size(); ++i)
      ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  }

 private:
  explicit EchoOff(int fd) : fd_(fd) {}
  int fd_;
};

// The default is the capital letter: "[Y/n]" for yes, "[y/N]" for no.
std::string yn_question(std::string_view question, bool default_yes) {
  return fmt::format("{} [{}/{}]", question, action::bold(default_yes ? "Y" : "y"),
                     action::bold(default_yes ? "n" : "N"));
}

// Does not follow links, so a dangling `Config.toml` link counts as existing and setup asks before
// overwriting it.
bool config_exists(const fsys::path& maindir) {
  std::error_code ec;
  return fsys::exists(fsys::symlink_status(maindir / config::kConfigFileName, ec));
}

// Unset and invalid UTF-8 both give no value, while a variable set to nothing gives an empty text,
// which counts as present.
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Computes SHA-256 over the salt followed by the passphrase and returns 32 bytes as 64 lowercase
// hex digits. Changing the salt, the order or the format would give machines with the same
// passphrase different values.
std::string derive_e2e_value(std::string_view passphrase) {
  std::string input;
  // Room for the whole text is reserved at once: a reallocation while appending could leave a copy
  // of the passphrase in freed memory, out of reach of the wipe below.
  input.reserve(kE2eSalt.size() + passphrase.size());
  input.append(kE2eSalt);
  input.append(passphrase);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()),
                     input.size());
  sodium_memzero(input.data(), input.size());
  std::string hex;
  // The width of two keeps leading zeros: byte 10 becomes "0a", not "a".
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// ---- Input ---------------------------------------------------------------------------------

bool InputReader::is_terminal() const { return ::isatty(fd_) == 1; }

// Reads one byte at a time so that nothing beyond the newline is consumed; the next question finds
// its answer still waiting, also when input is piped.
Result<std::string> InputReader::read_line(std::string_view context) {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd_, &c, 1);
    if (n < 0) {
      // Ordinary interruptions are retried. After an ending signal the read fails instead, so a
      // program with its own handler for it is not held here.
      if (errno == EINTR && !g_interrupted) continue;
      return ann_err(Error::from_errno(errno), context);
    }
    if (n == 0) {
      // End of input fails only when nothing was read: "abc" without a newline is still returned
      // as "abc". An empty line is a valid answer, distinct from this error.
      if (line.empty()) return Error("EOF");
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  // One carriage return is dropped, so "y\r\n" gives "y".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> InputReader::line() { return read_line("reading line"); }

Result<std::string> InputReader::hidden_line(const std::function<void()>& show_prompt) {
  // Piped input has no echo to switch off, and `tcgetattr` would fail on it, so the line is read
  // normally.
  if (!is_terminal()) {
    show_prompt();
    return read_line("reading line");
  }
  // Echo goes off before the prompt appears, so a user who types at once is not shown the secret.
  // It returns when `quiet` is destroyed, after the line has been read.
  DOVRANEL_TRY_ASSIGN(EchoOff quiet, ann_err(EchoOff::on(fd_), "reading password"));
  show_prompt();
  return read_line("reading password");
}

// ---- Dialogue ------------------------------------------------------------------------------

InteractiveSetup InteractiveSetup::with_defaults() {
  return InteractiveSetup{::dovranel::config::maindir(), action::ActionLogger{}, InputReader{},
                          api::ApiEndpoint::configured()};
}

Result<std::string> InteractiveSetup::ask(std::string_view question, bool hidden) {
  logger.act(action::ActionKind::Plain, "");
  // A question ending in a colon is answered on its own line, as in "Name: "; others get "> " on
  // the next line.
  std::string shown = question.ends_with(':') ? fmt::format("{} ", question)
                                              : fmt::format("{}\n> ", question);
  auto show = [&] { logger.act(action::ActionKind::Prompt, shown); };
  if (hidden) return input.hidden_line(show);
  show();
  return input.line();
}

Result<bool> InteractiveSetup::yn(std::string_view question, bool default_yes) {
  const std::string shown = yn_question(question, default_yes);
  // Repeats until the answer is empty or a single letter y or n in either case; "yes" is refused
  // and asked again. End of input leaves the loop as an error, so exhausted piped input cannot
  // make it spin.
  for (;;) {
    DOVRANEL_TRY_ASSIGN(std::string answer, ask(shown));
    if (answer.empty()) return default_yes;
    if (answer.size() == 1 && (answer[0] == 'y' || answer[0] == 'Y')) return true;
    if (answer.size() == 1 && (answer[0] == 'n' || answer[0] == 'N')) return false;
    logger.act(action::ActionKind::Error, "Please enter y or n.");
  }
}

Result<std::string> InteractiveSetup::prompt_secure(std::string_view question) {
  // The question is printed while echo is still on; just the "> " goes through the callback that
  // runs once echo is off.
  logger.act(action::ActionKind::Prompt, fmt::format("{}\n", question));
  return input.hidden_line([&] { logger.act(action::ActionKind::Prompt, "> "); });
}

void InteractiveSetup::try_set_remote_config(const std::string& token,
                                             const prot::SourceOfTruth& source_of_truth) {
  Result<std::string> stored =
      endpoint.query(api::SetConfigQuery{token, config::RemoteConfig{source_of_truth}});
  // A failure is logged, not returned: by the time `run` calls this the installation is already
  // written, and it remains usable locally.
  if (!stored.ok()) {
    logger.act(action::ActionKind::Error, "Error saving config: " + stored.error().text());
    logger.act(action::ActionKind::Error, "Continuing anyway...");
  }
}

Status InteractiveSetup::run() {
  // Taken as the end-to-end value, an empty text would make the daemon refuse every root for
  // good; it is refused before anything is asked or written.
  if (const char* e2e = std::getenv("DOVRANEL_E2E"); e2e != nullptr && *e2e == '\0') {
    return Error("DOVRANEL_E2E is set but empty: unset it, or set it to the end-to-end value");
  }
  const bool had_config = config_exists(maindir);
  if (had_config) {
    logger.warn(fmt::format("Re-running setup (configuration at {} already exists)",
                            path_to_string(maindir)));
  }

  // Serves as the token check too: a token is accepted when the service answers the query and the
  // answer parses.
  auto look_up = [&](const std::string& token) -> Result<config::AuthResponse> {
    DOVRANEL_TRY_ASSIGN(std::string body, endpoint.query(api::TokenQuery{token}));
    return config::read_json_text<config::AuthResponse>(body);
  };

  const std::optional<std::string> env_token = utf8_env("DOVRANEL_TOKEN");
  // A token from the environment skips the token prompt and the advanced settings, but the
  // questions on becoming the source of truth and on overwriting are still asked when they apply.
  const bool unattended = env_token.has_value();
  std::string token;
  config::AuthResponse auth;
  if (unattended) {
    token = *env_token;
    // A token from the environment gets one attempt, since asking again would return the same
    // text; a typed one is asked for until it is accepted.
    DOVRANEL_TRY_ASSIGN(auth, look_up(token));
  } else {
    Result<std::string> page = endpoint.setup_page();
    // If the service cannot name its page, the address is built from the endpoint's base.
    std::string page_text = page.ok() ? *page : endpoint.base + "setup";
    const std::string question =
        fmt::format("Please go to {} and enter the token shown there.", action::bold(page_text));
    for (;;) {
      DOVRANEL_TRY_ASSIGN(token, ask(question, /*hidden=*/true));
      Result<config::AuthResponse> found = look_up(token);
      if (found.ok()) {
        auth = std::move(*found);
        break;
      }
      logger.act(action::ActionKind::Error, found.error().text());
    }
  }

  // This machine's identity stays what it was: its source of truth keeps serving its folders.
  std::optional<config::UserConfig> old_config;
  if (had_config) {
    // An unreadable old configuration is no error here; it just means that a new `unique_id` is
    // made below.
    Result<config::InitInfo> old = config::InitInfo::create(maindir);
    if (old.ok()) old_config = std::move(old->config);
  }
  const Uuid unique_id = old_config ? old_config->unique_id : Uuid::new_v4();

  // What to store as the account's source of truth once the installation is written.
  std::optional<prot::SourceOfTruth> to_store;
  prot::SourceOfTruth source_of_truth;
  if (auth.config) {
    source_of_truth = auth.config->source_of_truth;
  } else {
    DOVRANEL_TRY_ASSIGN(
        bool go_on,
        yn("Since this is the first machine to be set up, it will become the source of truth.\n"
           "This means that synchronization will only work when it is running.\n"
           "If you would like another machine to be the source of truth, cancel installation\n"
           "and set up that machine first.\n"
           "Continue?",
           true));
    if (!go_on) return Error("setup cancelled by user");
    source_of_truth = prot::SourceOfTruth::machine(unique_id);
    // Remembered, not sent: the user can still cancel, or the installation can fail, and the
    // account must not name a machine that was not set up.
    to_store = source_of_truth;
  }

  logger.log("dir = " + path_to_string(maindir));
  logger.log("user_id = " + auth.user_id);

  // `DOVRANEL_E2E` is taken as the finished value; a passphrase typed below goes through
  // `derive_e2e_value` first.
  config::SetupDetail detail{.start_on_login = true,
                     .add_to_path = true,
                     .e2e_encryption_password = utf8_env("DOVRANEL_E2E")};

  if (!unattended) {
    const prot::SourceOfTruth this_machine = prot::SourceOfTruth::machine(unique_id);
    // Cleared after an invalid choice, so the question is repeated without the whole listing.
    bool show_listing = true;
    for (;;) {
      if (show_listing) {
        logger.act(action::ActionKind::Plain, "");
        logger.act(action::ActionKind::Plain,
                   "Advanced settings (can usually be left at their defaults):");
        logger.log(fmt::format("start_on_login = {}", detail.start_on_login));
        logger.log(fmt::format("add_to_path = {}", detail.add_to_path));
        logger.log(fmt::format("end_to_end_encryption_key = {}",
                               detail.e2e_encryption_password ? kKeyMask : "<none>"));
        logger.log(fmt::format("source_of_truth = {}", source_of_truth.is_server()
                                                           ? std::string(kServiceDomain)
                                                           : source_of_truth.to_string()));
      }
      std::string question = fmt::format(
          "Enter {} to complete installation.\nEnter {} to edit the above advanced settings.",
          action::bold("1"), action::bold("2"));
      if (source_of_truth != this_machine) {
        question += fmt::format(
            "\nEnter {} to overwrite the source of truth to be this machine. (You will have to "
            "rerun setup on all other machines.)",
            action::bold("3"));
      }
      question += fmt::format("\n(default: {})", action::bold("1"));
      DOVRANEL_TRY_ASSIGN(std::string choice, ask(question));
      if (choice.empty() || choice == "1") break;
      if (choice == "2") {
        // The current settings serve as defaults, so pressing Enter keeps them when this menu is
        // entered again.
        DOVRANEL_TRY_ASSIGN(detail.start_on_login, yn("Start on login?", detail.start_on_login));
        DOVRANEL_TRY_ASSIGN(detail.add_to_path, yn("Add to path?", detail.add_to_path));
        logger.act(action::ActionKind::Plain, "");
        logger.act(action::ActionKind::Prompt,
                   "To use end-to-end encryption, enter a passphrase.\n");
        logger.warn("If you lose your passphrase, you will be unable to read your data.");
        for (;;) {
          DOVRANEL_TRY_ASSIGN(std::string first,
                              prompt_secure("Enter a passphrase, or enter nothing to skip:"));
          if (first.empty()) {
            // An empty entry clears the value held so far, including one taken from
            // `DOVRANEL_E2E`.
            detail.e2e_encryption_password.reset();
            break;
          }
          DOVRANEL_TRY_ASSIGN(std::string again,
                              prompt_secure("Enter the same passphrase again:"));
          if (again == first) {
            detail.e2e_encryption_password = derive_e2e_value(first);
            sodium_memzero(first.data(), first.size());
            sodium_memzero(again.data(), again.size());
            break;
          }
          logger.act(action::ActionKind::Error, "passphrases did not match");
        }
        show_listing = true;
      } else if (choice == "3") {
        source_of_truth = this_machine;
        // Set even when the account already has a source of truth, since this choice is meant to
        // replace it.
        to_store = source_of_truth;
        show_listing = true;
      } else {
        logger.act(action::ActionKind::Error,
                   action::quoted_form(choice) + " is not a valid option");
        show_listing = false;
      }
    }
  }

  bool overwrite = true;
  // Looked up again instead of reusing `had_config`, as the dialogue may have taken a long time.
  if (config_exists(maindir)) {
    DOVRANEL_TRY_ASSIGN(overwrite, yn(fmt::format("Overwrite {}?", config::kConfigFileName), true));
  }

  logger.act(action::ActionKind::Plain, "");
  // With `overwrite` false, `Config.toml` is kept, but the login lines, `detail.toml` and the
  // executable are still processed. The end-to-end value travels in `detail`, so the credentials
  // leave it empty.
  install::Setup setup{
      .maindir = maindir,
      .credentials = config::Credentials{.user_id = auth.user_id,
                                 .authentication_token = token,
                                 .e2e_encryption_password = std::nullopt},
      .logger = logger,
      .prop = config::PropagatedConfig{.host = std::nullopt,
                               .port = std::nullopt,
                               .daemon = true,
                               .log_level = "info",
                               .source_of_truth = source_of_truth,
                               .require_direct_connection = false,
                               .expose_port = 0,
                               .expose = true},
      .detail = detail,
      .unique_id = unique_id,
      .overwrite = overwrite,
      .executable = std::nullopt,
  };
  DOVRANEL_TRY(std::move(setup).run());
  // Only now does the account point at this machine: it is installed, and as the source of
  // truth unless the configuration kept names another.
  if (to_store) {
    // A kept file that could not be read leaves `old_config` empty, and then the account is not
    // changed either.
    if (overwrite || (old_config && old_config->prop.source_of_truth == *to_store)) {
      try_set_remote_config(token, *to_store);
    } else {
      logger.warn(fmt::format(
          "The account's source of truth was not changed, since the kept {} names another",
          config::kConfigFileName));
    }
  }
  return {};
}

// ---- Entry ---------------------------------------------------------------------------------

Result<config::InitInfo> MaybeSetupAndReadConfig::run() const {
  action::ActionLogger logger;
  // `force_setup` counts in the first pass only; otherwise the pass after a successful setup would
  // start setup again instead of reading the result.
  for (bool first = true;; first = false) {
    fsys::path dir = config::maindir();
    if (!(first && force_setup) && config_exists(dir)) {
      Result<config::InitInfo> info = config::InitInfo::create(dir);
      // An invalid file does not end the loop: its error is shown and setup is offered. If the
      // user then declines to overwrite it, the next pass finds it invalid again.
      if (info.ok()) return info;
      logger.act(action::ActionKind::Error,
                 "The configuration was invalid: " + info.error().text());
      logger.act(action::ActionKind::Error,
                 "You can fix it manually, or overwrite it by rerunning setup:");
    }
    // Tested after the read, so a valid configuration works without interaction; a missing,
    // invalid or forced one fails here before any question.
    if (non_interactive) return Error("cannot run setup in non-interactive mode");
    InteractiveSetup setup = InteractiveSetup::with_defaults();
    setup.maindir = dir;
    DOVRANEL_TRY(setup.run());
  }
}

}  // namespace dovranel::setup
