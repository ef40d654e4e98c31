/*
 * Carries a parsed command from the process entry to its exit status. `run_entry` blocks the main
 * thread on one task, which `run_opt` can serve by sending each command to the installer calls, to
 * pairing or to `control_daemon`. Commands that change the installation or the configured paths
 * finish with `restart_daemon`, so the daemon picks the change up. `control_daemon` reads the
 * configuration first, then stops a daemon, becomes one through `spawn_event_loops`, or connects
 * to one as a client. The daemon's lock in the main directory decides when a stop is complete.
 * Failures travel back as `Status` or `Result` values, and `run_entry` prints the final one.
 */
#include "daemon/main_lib.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/color.h>
#include <fmt/format.h>

#include "base/async_util.h"
#include "daemon/initialize.h"
#include "install.h"
#include "remote.h"
#include "setup.h"
#include "two_location.h"
#include "base/log.h"
#include "base/metrics.h"
#include "daemon/pairing.h"
#include "protocol/prot.h"
#include "base/subscribe_log.h"
#include "update.h"

namespace dovranel::main_lib {

namespace {

using async_util::awaitable;
using control::DaemonCommand;

// The arguments the process was started with (for the banner's executable text).
std::vector<std::string>& program_args() {
  // Filled once by `run_entry` before the runtime and its threads exist and only read afterwards,
  // so it needs no lock.
  static std::vector<std::string> args;
  return args;
}

// With `on` false the text comes back without escape codes, so callers can build one string for
// terminals and for pipes alike.
std::string style(bool on, fmt::text_style st, std::string_view text) {
  return on ? fmt::format(st, "{}", text) : std::string(text);
}

// Writes all of `text` to `fd`; false when the stream cannot take it.
bool write_all(int fd, std::string_view text) {
  // A write may take only part of the text: if 4 of 10 bytes go out, the prefix is dropped and the
  // next turn offers the remaining 6. An interrupted call is repeated with nothing dropped. Empty
  // text succeeds without a system call.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Flushes stdio first because the text goes straight to descriptor 1; anything still buffered in
// `stdout` would otherwise appear after it.
Status print_out(std::string_view text) {
  std::fflush(stdout);
  if (!write_all(1, text)) {
    const Error e = Error::from_errno(errno);
    return e.with_text("writing to standard output: " + e.text());
  }
  return ok_status();
}

// A yes/no question on the terminal: an empty answer takes the default.
Result<bool> ask_yes_no(std::string_view question, bool default_yes) {
  return setup::InteractiveSetup::with_defaults().yn(question, default_yes);
}

DaemonCommand stop_command() { return DaemonCommand{DaemonCommand::Stop{}}; }
DaemonCommand tail_command() { return DaemonCommand{DaemonCommand::Tail{}}; }
DaemonCommand child_command() { return DaemonCommand{DaemonCommand::Child{}}; }
DaemonCommand init_command(bool reinstall, bool quiet) {
  return DaemonCommand{DaemonCommand::Init{reinstall, quiet}};
}
// Three bools in a row are easy to swap. `restart_daemon` passes (false, true, false) and then
// (false, false, false), while a start typed by the user passes its own `quiet`, then false, true.
DaemonCommand start_command(bool quiet, bool skip_probe, bool by_user) {
  return DaemonCommand{DaemonCommand::Start{quiet, skip_probe, by_user}};
}

// The configuration reader handed to the installer and to pairing as a plain function pointer. It
// doesn't force setup, but it lets setup ask questions when the configuration can't be read, so it
// belongs on a thread that may block.
Result<config::InitInfo> read_default_config() { return maybe_setup_and_read_config(false, false); }

// Built on first use and kept for the life of the process, so coroutines may hold the returned
// reference across suspensions. Fields not set here keep the defaults of `PairSettings`.
const pairing::PairSettings& pairing_settings() {
  static const pairing::PairSettings settings = [] {
    pairing::PairSettings s;
    s.read_config = &read_default_config;
    s.ask = &ask_yes_no;
    return s;
  }();
  return settings;
}

// The two-location `sync`: each end is set up in turn (a local one added to the configuration,
// a remote one installed over ssh).
Status create_sync(const cli::Opt::Sync& s) {
  // The caller must have checked that `path2` is set, since it is dereferenced here without a
  // test; `run_opt` does so before it creates the job.
  action::ActionLogger logger;
  two_location::CreateSync create{s.path1, *s.path2, s.exclude, s.mode};
  return std::move(create).run(logger, &read_default_config, &ask_yes_no);
}

// ---- Connecting and tailing ---------------------------------------------------------------------

awaitable<Result<control::DaemonConnection>> connect_with_retries(
    const DaemonCommand& command, const std::shared_ptr<const Config>& config,
    const std::filesystem::path& maindir) {
  // Early failures are expected while a new daemon is still coming up, so only the second half of
  // the attempts is logged: with 4 attempts, numbers 3 and 4. The pause follows the last failure
  // too, which makes four pauses of 500 ms, or 2 s besides the attempts themselves, before the
  // final error.
  for (int n = 1;; ++n) {
    Result<control::DaemonConnection> c =
        co_await control::connect_to_daemon(command, config, maindir);
    if (c.ok()) co_return c;
    if (n > kConnectAttempts / 2) {
      DOVRANEL_INFO(kTarget, "Attempt {}/{} failed: {}", n, kConnectAttempts, c.error().text());
    }
    co_await async_util::real_clock().sleep_for(kConnectPause);
    if (n == kConnectAttempts) co_return Error("Could not connect to daemon");
  }
}

// Takes over an open connection and prints until something fails. The end of the stream isn't an
// end for the tail: it reconnects with the same command and goes on. It returns only when printing
// fails or the retries run out, and both are errors.
awaitable<Status> tail_loop(const DaemonCommand& command,
                            const std::shared_ptr<const Config>& config,
                            const std::filesystem::path& maindir,
                            control::DaemonConnection connection) {
  const bool styled = styled_terminal(1);
  for (;;) {
    std::optional<prot::DaemonMessage> m = co_await connection.link.receiver.recv();
    if (m) {
      std::string text;
      if (const auto* l = std::get_if<prot::DaemonMessage::LogMessage>(&m->value)) {
        // The line is cleaned before it is styled. The other way round, the cleaning would also
        // strip the escape codes that the styling adds.
        text = prot::display_log_line(terminal_safe(*l->line), styled);
      } else {
        text = prot::display_string(*m);
      }
      text += '\n';
      // A reader that has gone away, such as a closed pipe, ends the tail here; without this check
      // the loop would go on receiving messages that nobody sees.
      DOVRANEL_CO_TRY(print_out(text));
      continue;
    }
    // Goes to standard error so that the notice doesn't mix with log lines redirected from
    // standard output. The old connection is then destroyed in its own block, before the first new
    // attempt, so the two are not open together.
    write_all(2, "Connection to daemon closed, reconnecting...\n");
    { control::DaemonConnection closed = std::move(connection); }
    Result<control::DaemonConnection> next =
        co_await connect_with_retries(command, config, maindir);
    if (!next.ok()) co_return std::move(next).error();
    connection = std::move(*next);
  }
}

// A stop is done once the daemon's lock is free; waits for that at most `kStopWaitBound`.
awaitable<Status> wait_until_stopped(const std::filesystem::path& maindir) {
  // Looks at the lock every 50 ms. The lock is tested before the deadline, so it is checked at
  // least once, and a daemon that lets go during the last pause still counts as stopped.
  const auto deadline = async_util::real_clock().now() + kStopWaitBound;
  for (;;) {
    Result<bool> free = control::daemon_lock_free(maindir);
    if (!free.ok() || *free) co_return ok_status();
    if (async_util::real_clock().now() >= deadline) co_return Error("daemon did not stop");
    co_await async_util::real_clock().sleep_for(std::chrono::milliseconds(50));
  }
}

awaitable<Status> stop_running_daemon(const DaemonCommand& command,
                                      const std::shared_ptr<const Config>& config,
                                      const std::filesystem::path& maindir) {
  DOVRANEL_INFO(kTarget, "Stopping daemon...");
  Result<control::DaemonConnection> c =
      co_await control::connect_to_daemon(command, config, maindir);
  if (!c.ok()) {
    // The request may have reached the daemon although no answer came back (the connection cut,
    // or the time-out under load). While a daemon holds the lock, the stop is done only once it
    // has let go of it.
    Result<bool> free = control::daemon_lock_free(maindir);
    if (!free.ok() || *free) co_return ok_status();
    co_return co_await wait_until_stopped(maindir);
  }
  // The daemon answers a stop by closing the connection, which `recv` reports as an empty
  // optional. A message is therefore the error case. The closed connection alone doesn't prove
  // that the process has let go of its lock, hence the wait that follows.
  std::optional<prot::DaemonMessage> reply = co_await c->link.receiver.recv();
  if (reply) co_return Error("daemon unexpectedly replied to our stop request");
  co_return co_await wait_until_stopped(maindir);
}

// The daemon's work: the event loops (the serving side and the roots). A stop request stops
// them, storing what the serving side's write-behind layers hold, before the process ends.
awaitable<Status> event_loops_body(std::shared_ptr<const Config> config,
                                   const config::InitInfo& info, control::DaemonRun& run) {
  initialize::EventLoopParts parts;
  if (!parts.run_engine) {
    // This build has no synchronisation engine to run the roots with.
    DOVRANEL_WARN(kTarget, "Synchronising roots is not available in this build; waiting");
    // Nothing else holds this local object, so no one can notify it and the body doesn't complete
    // by itself on this path.
    async_util::Notify never;
    co_await never.notified();
    co_return ok_status();
  }
  auto daemon = std::make_shared<initialize::Daemon>();
  // The hook holds its own share of the daemon object, so the object is still there if the hook
  // runs after the event loops have dropped theirs. Registering it before the loops start means
  // that a stop arriving during their start already finds it.
  control::DaemonStop::Hook stop_hook = [daemon] { return daemon->stop(); };
  run.stop->on_stop("stopping the daemon", std::move(stop_hook));
  co_return co_await initialize::run_event_loops(config, info, std::move(parts), daemon);
}

}  // namespace

// ---- Configuration ---------------------------------------------------------------------------

Result<config::InitInfo> maybe_setup_and_read_config(bool force_setup, bool non_interactive) {
  return setup::MaybeSetupAndReadConfig{force_setup, non_interactive}.run();
}

awaitable<std::shared_ptr<const Config>> make_config(std::filesystem::path maindir) {
  // Filled in through a mutable pointer and handed out as pointer to const, so the holders that
  // share the record can't change it.
  auto config = std::make_shared<Config>();
  config->metrics = metrics::start_metrics(co_await async_util::current_executor());
  config->data_dir = std::move(maindir);
  co_return config;
}

// ---- Event loops -----------------------------------------------------------------------------

awaitable<Result<EventLoops>> spawn_event_loops(std::shared_ptr<const Config> config,
                                                config::InitInfo info, DaemonCommand command) {
  Result<control::StartOutcome> started =
      co_await control::start_daemon(config, info.maindir, info.config.prop.daemon, command);
  if (!started.ok()) co_return std::move(started).error();
  // The start either gives a reason why this process isn't the daemon or a `DaemonRun`. Each
  // reason maps to the outcome of the same name, and the `std::get` below relies on the switch
  // having returned for all of them.
  if (const auto* not_started = std::get_if<control::NotStarted>(&*started)) {
    switch (*not_started) {
      case control::NotStarted::AlreadyRunning:
        co_return EventLoops::AlreadyRunning;
      case control::NotStarted::Detached:
        co_return EventLoops::Detached;
      case control::NotStarted::Disabled:
        co_return EventLoops::Disabled;
    }
  }
  control::DaemonRun& run = std::get<control::DaemonRun>(*started);
  // `info` is captured by reference: it is a parameter of this coroutine, whose frame stays alive
  // while `run_daemon` is awaited below. `config` is copied into the body's own frame. Keep the
  // await in this function, or the reference would dangle.
  control::DaemonBody body = [config, &info](control::DaemonRun& r) {
    return event_loops_body(config, info, r);
  };
  Status ran = co_await control::run_daemon(run, std::move(body));
  if (!ran.ok()) co_return std::move(ran).error();
  co_return EventLoops::Ran;
}

// ---- Control routine -------------------------------------------------------------------------

awaitable<Status> control_daemon(DaemonCommand command) {
  const auto* init = std::get_if<DaemonCommand::Init>(&command.value);
  const bool force_setup = init != nullptr && init->reinstall;
  const bool quiet = command.quiet();
  // A quiet command and the child both refuse to prompt, so a missing or invalid configuration
  // makes them fail instead of waiting for an answer.
  const bool non_interactive = quiet || command.is_child();
  Result<config::InitInfo> info = maybe_setup_and_read_config(force_setup, non_interactive);
  if (!info.ok()) co_return std::move(info).error();
  if (!quiet) {
    // Logging can't start earlier because its level comes from the configuration just read. A
    // level that doesn't parse falls back to Info.
    subscribe_log::init(log::parse_log_level(info->config.prop.log_level)
                            .value_or(log::LevelFilter::Info));
  }
  // For the child this is a success, not an error. It is checked before `make_config`, so no
  // measuring task is started for a process that is about to end.
  if (command.is_child() && !info->config.prop.daemon) {
    DOVRANEL_INFO(kTarget, "Daemon disabled by configuration.");
    co_return ok_status();
  }
  // Copied because `info` is moved into `spawn_event_loops` below, while the directory is needed
  // afterwards for connecting.
  const std::filesystem::path maindir = info->maindir;
  std::shared_ptr<const Config> config = co_await make_config(maindir);
  if (command.is_stop()) co_return co_await stop_running_daemon(command, config, maindir);

  Result<EventLoops> loops = co_await spawn_event_loops(config, std::move(*info), command);
  if (!loops.ok()) co_return std::move(loops).error();
  // The order of these exits matters. The child and a process that was itself the daemon have
  // nothing to connect to. A quiet command leaves before any probe or banner. A disabled daemon
  // ends the command, except for `tail`, which still tries to reach one that may be running.
  if (command.is_child() || *loops == EventLoops::Ran) co_return ok_status();
  if (quiet) co_return ok_status();
  if (*loops == EventLoops::Disabled && !command.is_tail()) {
    DOVRANEL_INFO(kTarget, "Daemon disabled by configuration.");
    co_return ok_status();
  }

  // Reached when a daemon was already running, when one was just detached, or for a `tail` with
  // the daemon disabled. For a plain start the connection is itself the check: once it succeeds,
  // the command is done and the connection is dropped.
  Result<control::DaemonConnection> c = co_await connect_with_retries(command, config, maindir);
  if (!c.ok()) co_return std::move(c).error();
  // The probe's connection is closed before the banner is printed, since the banner may run setup
  // again and wait for the user.
  if (init != nullptr) {
    { control::DaemonConnection done = std::move(*c); }
    co_return print_welcome_message();
  }
  if (command.is_tail()) co_return co_await tail_loop(command, config, maindir, std::move(*c));
  co_return ok_status();
}

awaitable<Status> restart_daemon() {
  DOVRANEL_CO_TRY(co_await control_daemon(stop_command()));
  // The first start gives up the probe to save time after a stop. Its error is dropped on purpose,
  // because the second start makes the full check and its result is what the caller sees. A failed
  // stop returns before either of them.
  Status first = co_await control_daemon(start_command(false, true, false));
  if (first.ok()) co_return first;
  co_return co_await control_daemon(start_command(false, false, false));
}

awaitable<Status> stop_daemon() { co_return co_await control_daemon(stop_command()); }

// ---- Banner ----------------------------------------------------------------------------------

Status print_welcome_message() {
  Result<config::InitInfo> info = maybe_setup_and_read_config(false, false);
  if (!info.ok()) return std::move(info).error();
  std::string exe;
  const std::vector<std::string>& args = program_args();
  std::error_code ec;
  // Shows the command in a form the user can type again. Started as `./dovranel`, that path exists
  // and is used as it is; a bare name found through PATH usually doesn't exist in the current
  // directory, so the installed binary's path is taken, and the plain name if that fails too. The
  // `ec` overload keeps a failing lookup from throwing.
  if (!args.empty() && std::filesystem::exists(std::filesystem::path(args[0]), ec)) {
    exe = args[0];
  } else if (Result<std::filesystem::path> bin = get_bin_path(info->maindir); bin.ok()) {
    exe = path_to_string(*bin);
  } else {
    exe = "dovranel";
  }
  const std::string example = path_to_string(std::filesystem::path("~") / "code");
  const bool on = styled_terminal(1);
  const fmt::text_style bold = fmt::emphasis::bold;
  std::string out;
  out += "The Dovranel daemon is running.\n";
  out += "You can see its logs with: " + style(on, bold, exe + " tail") + "\n";
  out += "\n";
  out += "There are two ways to synchronize a new path.\n";
  out += "\n";
  out += "If you have SSH access to the remote machine, you can use scp syntax:\n";
  out += style(on, bold, exe + " sync " + example + " user@example.com:code") + "\n";
  out += "\n";
  out += "Otherwise, you can run sync with a single argument on " +
         style(on, fmt::fg(fmt::terminal_color::bright_yellow), "both") + " machines:\n";
  out += style(on, bold, exe + " sync " + example) + "\n";
  return print_out(out);
}

// ---- Dispatcher ------------------------------------------------------------------------------

namespace {

Status list_paths() {
  DOVRANEL_TRY_ASSIGN(config::InitInfo info, read_default_config());
  if (info.config.sync.empty()) {
    DOVRANEL_TRY(print_out("No paths configured.\n\n"));
    return print_welcome_message();
  }
  std::string out;
  for (const config::Sync& s : info.config.sync) {
    out += path_to_string(s.path);
    out += " " + config::to_string(config::Location{config::Location::Folder{s.folder}});
    // The mode is shown only when it differs from PushPull, so ordinary entries stay short: a
    // path, a space and the folder.
    if (s.mode != config::Mode::PushPull) out += fmt::format(" [{}]", s.mode.text());
    out += "\n";
  }
  // Paths and folder names come from the configuration, so the whole list is cleaned before it
  // reaches the terminal.
  return print_out(terminal_safe(out, true));
}

}  // namespace

awaitable<Status> run_opt(cli::Opt opt) {
  // The pointers taken from `opt` here and below point into this coroutine's parameter, which
  // lives until the command is done; the blocking jobs that use them are awaited before it
  // returns.
  if (auto* i = std::get_if<cli::Opt::Init>(&opt.value)) {
    DOVRANEL_CO_TRY(co_await control_daemon(init_command(i->reinstall, i->quiet)));
    // The init above may have found an old daemon running and left it alone, so a reinstall
    // restarts it explicitly.
    if (i->reinstall) co_return co_await restart_daemon();
    co_return ok_status();
  }
  if (auto* s = std::get_if<cli::Opt::Sync>(&opt.value)) {
    if (s->path2) {
      auto create = [s] { return create_sync(*s); };  // ssh and scp: off the runtime's threads
      DOVRANEL_CO_TRY(co_await async_util::spawn_blocking_result(std::move(create)));
      co_return co_await restart_daemon();
    }
    const auto* spec = std::get_if<config::PathSpec>(&s->path1.value);
    if (spec == nullptr || !std::holds_alternative<config::PathSpec::Local>(spec->value)) {
      co_return Error("when sync has one argument, it must be a local path");
    }
    const auto& local = std::get<config::PathSpec::Local>(spec->value);
    // Pairing gets the restart as a callback and runs it only after the path has been added, so no
    // restart follows here.
    co_return co_await pairing::sync_single_path(local.path, s->exclude, s->mode,
                                                 pairing_settings(), &restart_daemon);
  }
  if (auto* u = std::get_if<cli::Opt::Unsync>(&opt.value)) {
    action::ActionLogger logger;
    DOVRANEL_CO_TRY(install::RemovePath{u->path}.run(logger));
    co_return co_await restart_daemon();
  }
  if (std::holds_alternative<cli::Opt::Tail>(opt.value)) {
    co_return co_await control_daemon(tail_command());
  }
  if (std::holds_alternative<cli::Opt::List>(opt.value)) co_return list_paths();
  if (auto* d = std::get_if<cli::DaemonOpt>(&opt.value)) {
    if (std::holds_alternative<cli::DaemonOpt::Stop>(d->value)) co_return co_await stop_daemon();
    if (auto* r = std::get_if<cli::DaemonOpt::Restart>(&d->value)) {
      DOVRANEL_CO_TRY(co_await restart_daemon());
      if (r->tail) co_return co_await control_daemon(tail_command());
      co_return ok_status();
    }
    const auto& start = std::get<cli::DaemonOpt::Start>(d->value);
    // `child` wins over `quiet`: the child command takes no such argument, and `start.quiet` is
    // not looked at.
    if (start.child) co_return co_await control_daemon(child_command());
    co_return co_await control_daemon(start_command(start.quiet, false, true));
  }
  if (std::holds_alternative<cli::Opt::Update>(opt.value)) {
    auto update = [] { return update::run_update(); };  // downloads: off the runtime's threads
    DOVRANEL_CO_TRY(co_await async_util::spawn_blocking_result(std::move(update)));
    co_return co_await restart_daemon();
  }
  if (auto* u = std::get_if<cli::Opt::Uninstall>(&opt.value)) {
    // The daemon has to be down before its installation is removed, so a stop that fails leaves
    // everything in place.
    DOVRANEL_CO_TRY(co_await stop_daemon());
    co_return update::run_uninstall(u->preserve_config);
  }
  // The one alternative left after the tests above. `std::get` throws for anything else, so a new
  // kind of command needs its own branch before this line.
  const auto& receive =
      std::get<cli::InternalOpt::Receive>(std::get<cli::InternalOpt>(opt.value).value);
  auto receive_install = [&receive] {
    action::ActionLogger logger;
    remote::ReceiveRemoteInstall install;
    install.install_info = receive.install_info;
    return std::move(install).run(logger);
  };
  DOVRANEL_CO_TRY(co_await async_util::spawn_blocking_result(std::move(receive_install)));
  co_return co_await restart_daemon();
}

// ---- Terminal text ---------------------------------------------------------------------------

// ---- Entry -----------------------------------------------------------------------------------

namespace {

// `_exit` runs no destructors and no exit handlers, so the runtime's threads are not joined and
// stdio isn't flushed by itself; the two flushes make up for that.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// The report goes to standard error whatever the log level is, because logging may not have
// started or may be switched off. The hook only reports; ending the process is left to its
// callers.
void fault_hook(const std::string& report) {
  if (log::max_level() != log::LevelFilter::Off) {
    DOVRANEL_ERROR("dovranel", "{}", report);
  }
  write_all(2, report + "\n");
}

// The scheduler's threads: one per processor, at most `kMaxSchedulerThreads`. Sealing and
// opening large frames and every disk access run on the blocking pool, so the scheduler's
// threads mostly hand work on from task to task; each thread more that sleeps is woken for work
// another one would have taken a moment later, and on a loaded machine each such wake-up waits
// for a processor and costs a switch. With three threads instead of eight, a large file's
// chunks cost a third of the switches and about 60 % of the receiving daemon's CPU; with two
// instead of three, a stream of small files costs both daemons about a tenth less CPU in the
// same time (one alone costs a third less, but the stream then takes a fifth longer).
constexpr unsigned kMaxSchedulerThreads = 2;

unsigned scheduler_threads() {
  // `hardware_concurrency` may return 0 when the count is unknown, and the lower bound turns that
  // into 1. Eight processors give 2.
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxSchedulerThreads);
}

}  // namespace

// With SIGPIPE ignored, writing to a closed pipe fails with an error that `print_out` can report,
// instead of killing the process. The arguments are stored before the implied `init` is added, so
// the banner sees what was really typed.
void run_entry(int argc, char** argv, std::function<awaitable<Status>(cli::Opt)> run) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  program_args() = args;
  std::unique_ptr<async_util::Runtime> runtime;
  try {
    runtime = std::make_unique<async_util::Runtime>(scheduler_threads());
  } catch (const std::exception& e) {
    fault_hook(std::string("building the runtime failed: ") + e.what());
    end_process(101);
  }
  async_util::set_fault_hook(&fault_hook);
  // Parsed here, on the main thread, so that help, version and usage errors end the process
  // from it too.
  if (args.size() == 1) args.push_back("init");
  cli::Opt opt = cli::Opt::from_iter(args);
  std::optional<Status> outcome;
  try {
    // Captures locals of this function by reference, which holds because `block_on` keeps the main
    // thread here until the task has ended. If the task throws, `outcome` stays empty and the
    // handler below ends the process with 101.
    auto entry = [&]() -> awaitable<void> { outcome = co_await run(std::move(opt)); };
    runtime->block_on(std::move(entry));
  } catch (...) {
    fault_hook(async_util::fault_text(std::current_exception()));
    end_process(101);
  }
  if (outcome && !outcome->ok()) {
    std::fflush(stdout);
    write_all(2, "error: " + terminal_safe(outcome->error().text(), true) + "\n");
    end_process(1);
  }
  end_process(0);
}

}  // namespace dovranel::main_lib
