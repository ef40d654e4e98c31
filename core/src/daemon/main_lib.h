// The program: the daemon control routine (`control_daemon`, with `restart_daemon`,
// `stop_daemon`, `print_welcome_message`), the dispatcher that carries out one parsed command
// (`run_opt`), and the process entry (`run_entry`) that turns its outcome into the exit status.
//
// Commands that set up or change the installation are the installer's; this module reaches them
// through a few calls in main_lib.cc. A command whose installer step is not part of this build
// fails with "<what> is not available in this build" instead of pretending success.
//
// Exit statuses: 0 on success; 1 for a usage error and for a failed command ("error: " and the
// error's text on standard error, in one write); 101 when a fault escapes the entry task or the
// runtime cannot be built. The process always ends from the main thread, with standard output
// and standard error flushed first.
//
// Terminal output: text that came from elsewhere (log lines shown by `tail`, error texts) is
// printed with its control characters removed; styling escape codes are the program's own and
// are sent only when the stream is a terminal (and TERM is not "dumb").
//
// Thread rules: the entry runs on the main thread, which blocks on the entry task; everything
// else runs on the runtime the entry builds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/cli.h"
#include "base/common.h"
#include "config.h"
#include "daemon/control.h"
#include "shared.h"

namespace dovranel::main_lib {

inline constexpr std::string_view kTarget = "dovranel::initialize";

// Connecting to the daemon after a start: attempts, and the pause after each failed one.
inline constexpr int kConnectAttempts = 4;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build's executable (some 450 MB, with millions of relocations to apply at load)
// takes seconds to come up on a busy machine, more than the four pauses of the shipped build.
inline constexpr std::chrono::milliseconds kConnectPause{10'000};
#else
inline constexpr std::chrono::milliseconds kConnectPause{500};
#endif
// How long a stop waits for the daemon's lock to become free: the daemon's own stop work is
// bounded by `control::kStopHooksBound`.
inline constexpr std::chrono::seconds kStopWaitBound =
    control::kStopHooksBound + std::chrono::seconds(10);

// Reads the configuration as every command does: `Config.toml` of the main directory; when it
// is missing or invalid (or `force_setup`), first-run setup, which fails with "cannot run setup
// in non-interactive mode" when `non_interactive`.
Result<config::InitInfo> maybe_setup_and_read_config(bool force_setup, bool non_interactive);

// The shared settings record of one run of the control routine, with a new transfer-rate
// aggregator whose measuring task starts on the caller's executor.
boost::asio::awaitable<std::shared_ptr<const Config>> make_config(std::filesystem::path maindir);

// What the daemon's start came to for the control routine.
enum class EventLoops {
  Ran,             // this process was the daemon and its run has ended (a stop)
  AlreadyRunning,  // another daemon answers or holds the lock
  Detached,        // the detached daemon process was started
  Disabled,        // the configuration disables the daemon; nothing was started
};

// The daemon's start (`control::start_daemon`) and, when this process becomes the daemon, its
// run (`control::run_daemon`) with the event loops as its body.
boost::asio::awaitable<Result<EventLoops>> spawn_event_loops(std::shared_ptr<const Config> config,
                                                             config::InitInfo info,
                                                             control::DaemonCommand command);

// The control routine: reads the configuration, starts logging (unless quiet), and stops the
// daemon, runs it (the child), or makes sure one runs and talks to it (probe, banner, tail).
boost::asio::awaitable<Status> control_daemon(control::DaemonCommand command);
// A stop, then a start that skips the probe, and only if that fails an ordinary start whose
// error is the one reported. Neither start may run the daemon in the foreground.
boost::asio::awaitable<Status> restart_daemon();
// `control_daemon` with `Stop`.
boost::asio::awaitable<Status> stop_daemon();

// Prints the banner shown after `init` and by `list` when no path is configured.
Status print_welcome_message();

// Carries out one parsed command.
boost::asio::awaitable<Status> run_opt(cli::Opt opt);

// The process entry: ignores SIGPIPE, builds the runtime, installs the fault hook, parses the
// arguments (a bare invocation means `init`), awaits `run` and ends the process with its status.
// Never returns.
[[noreturn]] void run_entry(int argc, char** argv,
                            std::function<boost::asio::awaitable<Status>(cli::Opt)> run);

}  // namespace dovranel::main_lib
