/*
 * Prints the installer's lines, writes its files and runs child programs. Lines go through `act`,
 * which picks the colour, builds the whole line and writes it to standard output in one flushed
 * call. `create` and `append` print their line after the write has succeeded, so a failed step
 * leaves no line claiming it. `run_command` prints the command first, then hands over to
 * `run_and_forward`, where two `Forwarder` threads drain the child's pipes while the calling
 * thread waits for it to end.
 */
#include "action.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <thread>

#include "base/file.h"

extern char** environ;

namespace dovranel::action {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kUndim = "\x1b[22m";

bool styled() {
  static const bool on = styled_terminal(STDOUT_FILENO);
  return on;
}

// An empty colour means no styling at all: `act` then leaves out the reset sequence too.
std::string_view colour_of(ActionKind kind) {
  switch (kind) {
    case ActionKind::Action:
      return "\x1b[92m";
    case ActionKind::Error:
      return "\x1b[91m";
    case ActionKind::Warning:
      return "\x1b[93m";
    case ActionKind::Progress:
      return "\x1b[94m";
    default:
      return "";
  }
}

// Writes all of `data` to the stdio stream (whose lock the caller may hold); false on failure.
bool write_stream(FILE* stream, std::string_view data) {
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stream) != data.size())
    return false;
  return std::fflush(stream) == 0;
}

// Owns one descriptor, with -1 for none. The declared move operations rule out copying, so two
// objects cannot close the same number.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The read end comes first, as `pipe2` fills the array. Both ends are close-on-exec; the
// duplicates made for the child in `run_and_forward` do not carry that flag and so survive the
// exec.
Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno);
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

// Copies what arrives on `from` to `to` while keeping it; reads to the end even after the
// terminal failed, so the child never blocks on a full pipe.
struct Forwarder {
  int from;
  FILE* to;
  std::string kept;
  bool failed = false;

  // Returns at end of file, which comes once the last copy of the write end is closed, or on a
  // read error. The stream lock is recursive, so `write_stream` can take it again on this thread.
  void run() {
    ::flockfile(to);
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      std::string_view chunk(buf, static_cast<size_t>(n));
      kept.append(chunk);
      if (!failed && !write_stream(to, chunk)) failed = true;
    }
    ::funlockfile(to);
  }
};

// Only the text gains the step and the path; the kind and the system error number of the cause
// pass through unchanged.
Error step_error(std::string_view step, const std::filesystem::path& path, const Error& cause) {
  return Error(fmt::format("error {} {}: {}", step, path_to_string(path), cause.text()),
               cause.kind(), cause.os_error());
}

}  // namespace

// ---- Lines ---------------------------------------------------------------------------------

std::string dimmed(std::string_view text) {
  if (!styled()) return std::string(text);
  // Ends with normal intensity, not a full reset, so the colour `act` puts around the line goes on
  // after the dimmed word.
  return fmt::format("{}{}{}", kDim, text, kUndim);
}

std::string bold(std::string_view text) {
  if (!styled()) return std::string(text);
  return fmt::format("\x1b[1m{}{}", text, kUndim);
}

void ActionLogger::act(ActionKind kind, std::string_view text) {
  std::string line;
  std::string_view colour = styled() ? colour_of(kind) : std::string_view();
  if (!colour.empty()) {
    line = fmt::format("{}{}{}", colour, text, kReset);
  } else {
    line = std::string(text);
  }
  if (kind != ActionKind::Prompt) line += '\n';
  write_stream(stdout, line);
}

void ActionLogger::log_path_action(std::string_view action, const std::filesystem::path& path) {
  log(fmt::format("{} {}", dimmed(action), path_to_string(path)));
}

void ActionLogger::log_command(std::string_view program, const std::vector<std::string>& args) {
  std::string line = fmt::format("{} {}", dimmed("Running:"), program);
  for (const auto& a : args) {
    line += ' ';
    // For display: the child gets the argument vector itself, so these quotes do not reach it.
    if (a.find(' ') != std::string::npos) {
      line += '"' + a + '"';
    } else {
      line += a;
    }
  }
  log(line);
}

// ---- Files ---------------------------------------------------------------------------------

Status ActionLogger::create(const std::filesystem::path& path, std::string_view contents) {
  std::error_code ec;
  // Asked before the write, since afterwards the file exists in either case. An error here counts
  // as not existing.
  bool existed = std::filesystem::exists(path, ec);
  file::WriteFileOptions owner_only;
  owner_only.owner_only = true;
  Status written = file::write_file_atomic_blocking(
      path, ByteView(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()),
      owner_only);
  if (!written.ok()) {
    // The write's own steps, grouped as opening, writing and closing a file.
    const std::string& why = written.error().text();
    // The step is taken from the start of the error text, so this depends on the wording in
    // base/file; text that matches no case below is reported as closing.
    std::string_view step = "closing";
    if (why.rfind("creating", 0) == 0 || why == "no parent") {
      step = "creating";
    } else if (why.rfind("writing", 0) == 0) {
      step = "writing";
    }
    return step_error(step, path, written.error());
  }
  log_path_action(existed ? "Modified" : "Created", path);
  return {};
}

Status ActionLogger::append(const std::filesystem::path& path, std::string_view text) {
  auto old = file::read_file_blocking(path);
  if (old.ok()) {
    std::string_view content(reinterpret_cast<const char*>(old->data()), old->size());
    // An empty `text` is found in any readable UTF-8 file, so nothing is added. Content that is
    // not UTF-8 is not searched and gets the block.
    if (valid_utf8(content) && content.find(text) != std::string_view::npos) return {};
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.fd < 0) return Error::from_errno(errno);
  // The leading line end keeps the text apart from a last line that was left unfinished.
  std::string block = fmt::format("\n{}\n", text);
  std::string_view rest = block;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.fd) != 0) return Error::from_errno(errno);
  // Taken out of `fd` first, so the destructor does not close the number a second time and a
  // failing close can still be reported.
  int closing = std::exchange(fd.fd, -1);
  if (::close(closing) != 0) return Error::from_errno(errno);
  log(fmt::format("Appended to {}", path_to_string(path)));
  return {};
}

// ---- Children ------------------------------------------------------------------------------

bool ExitStatus::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ExitStatus::to_string() const {
  if (WIFSIGNALED(wait_status)) return fmt::format("signal: {}", WTERMSIG(wait_status));
  return fmt::format("exit code: {}", WEXITSTATUS(wait_status));
}

Result<CommandOutput> run_and_forward(const Command& command) {
  DOVRANEL_TRY_ASSIGN(auto out_pipe, ann_err(make_pipe(), "spawning child"));
  DOVRANEL_TRY_ASSIGN(auto err_pipe, ann_err(make_pipe(), "spawning child"));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The pipes' write ends become standard output and error; nothing else of ours is inherited,
  // whether or not it was opened close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, out_pipe.second.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.second.fd, STDERR_FILENO);
  // Must follow the two duplications: the pipe ends themselves are usually numbered 3 or higher
  // and would be gone before they were copied.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // This process may ignore SIGPIPE (the logger does) or block signals; the child starts with
  // the defaults, so that a closed pipe ends it as a program expects.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text;
  argv_text.push_back(command.program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // The pointers refer to `argv_text`, which must not change from here until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(),
                               environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // `posix_spawnp` returns the error number instead of setting `errno`.
  if (spawned != 0) return ann_err(Error::from_errno(spawned), "spawning child");
  // While this process holds a write end, the readers see no end of file and the joins below would
  // wait for ever.
  out_pipe.second.reset();
  err_pipe.second.reset();

  Forwarder out{out_pipe.first.fd, stdout, {}};
  Forwarder err{err_pipe.first.fd, stderr, {}};
  // One thread per stream: if they were read in turn, a child filling the pipe that is not being
  // read would block.
  std::thread out_thread([&out] { out.run(); });
  std::thread err_thread([&err] { err.run(); });

  int wait_status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  Error wait_error;
  // Saved at once, because the joins may change `errno`.
  if (waited < 0) wait_error = Error::from_errno(errno);
  // The forwarders end once the child's ends of the pipes are closed; they are joined even when
  // waiting failed (with SIGCHLD ignored the child is reaped unseen), since they use this frame.
  out_thread.join();
  err_thread.join();
  if (waited < 0) return wait_error;
  if (out.failed) return Error("stdout thread failed");
  if (err.failed) return Error("stderr thread failed");
  return CommandOutput{ExitStatus{wait_status}, std::move(out.kept), std::move(err.kept)};
}

Status ActionLogger::run_command(const std::string& program, const std::vector<std::string>& args) {
  log_command(program, args);
  DOVRANEL_TRY_ASSIGN(CommandOutput result, run_and_forward(Command{program, args}));
  if (result.status.success()) return {};
  return Error(fmt::format("{} returned {}", program, result.status.to_string()));
}

// ---- Quoting -------------------------------------------------------------------------------

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  escape_text(out, text, EscapeStyle{.single_quote = true, .upper_hex_bytes = false});
  out += '"';
  return out;
}

std::string quoted_path(const std::filesystem::path& path) { return quoted_form(path.native()); }

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_form(texts[i]);
  }
  return out + "]";
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: `it's` becomes 'it'\''s'.
      // An empty text gives ''.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace dovranel::action
