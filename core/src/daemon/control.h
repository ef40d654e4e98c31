// The daemon's control side: the control command (`DaemonCommand`), the local control channel
// between the command-line tool and the running daemon (client `connect_to_daemon`, daemon side
// `accept_daemon_connections` / `handle_daemon_connection`), the daemon file `daemon.toml`, the
// single-instance lock, the start of the detached daemon process (`spawn_daemon`), and the first
// steps of a daemon's start (`start_daemon`: probe, detach, lock, secret, control listener,
// daemon file) with the stop that ends it (`run_daemon`). What the daemon does once it runs (the
// serving side, the roots) is the event loops' (initialize.h), handed to `run_daemon` as its body.
//
// The channel. TCP on 127.0.0.1 at the port published in `daemon.toml`, carried by the encrypted
// message connection (connection.h) with `DaemonMessage`. Its key is derived from the
// installation's channel key setting and the per-run secret of the daemon file, which is
// owner-only: a process that cannot read that file can neither pose as the daemon to a command
// nor as a command to the daemon. The client also sends the secret in its greeting, and the
// daemon checks it in constant time.
//
// Bounds. Every attempt to reach the daemon (TCP connect, nonce exchange, greeting and its
// acknowledgement together) is bounded by `kReachTimeout`, so a stale daemon file whose port now
// belongs to a silent service, or a hung daemon, never holds a command. On the daemon side a
// connection that sends no greeting within `kGreetingTimeout` is closed, and an accept error is
// followed by `kAcceptErrorPause` before the next accept.
//
// Stop. A `Stop` greeting makes the daemon log "Received stop signal" and request the stop of its
// process: `run_daemon` then cancels the daemon's body, runs the stop hooks (the serving side
// registers the storing of what its write-behind layers hold), bounded by `kStopHooksBound`, and
// returns, so the process ends from its main thread with status 0. Nothing ends the process from
// a worker thread.
//
// Log lines have the target "dovranel::initialize".
//
// Thread rules: everything may be used from any thread; the coroutines run on the caller's
// runtime. Cancellation: a cancelled `connect_to_daemon` closes what it opened; the accept loop
// ends when cancelled; `run_daemon` cancelled cancels its body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async_util.h"
#include "base/common.h"
#include "config.h"
#include "protocol/connection.h"
#include "protocol/crypt.h"
#include "protocol/prot.h"
#include "shared.h"

namespace dovranel::control {

inline constexpr std::string_view kTarget = "dovranel::initialize";

inline constexpr std::string_view kDaemonFileName = "daemon.toml";
inline constexpr std::string_view kLockFileName = "lock";

inline constexpr std::chrono::seconds kReachTimeout{3};
inline constexpr std::chrono::seconds kGreetingTimeout{10};
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};
inline constexpr std::chrono::seconds kStopHooksBound{30};

// The installation's channel key setting. Both ends of one installation use the same value; the
// channel's key also depends on the per-run secret (`channel_key`), so this value alone opens
// nothing.
inline constexpr std::array<uint8_t, 32> kChannelKeySetting = {
    0x5e, 0x21, 0x9c, 0x4a, 0xd7, 0x08, 0x66, 0xf3, 0x1b, 0xa0, 0x7e, 0x92, 0x3d, 0xc5, 0x40, 0x0f,
    0x88, 0x2c, 0xe1, 0x57, 0x14, 0xbb, 0x69, 0xd2, 0x03, 0x9f, 0x76, 0x4e, 0xaa, 0x31, 0xc8, 0x5d};

// ---- The control command ---------------------------------------------------------------------

// The control command handed to the control routine and passed on to the daemon's start and the
// channel's client. Nothing in it changes during a run.
struct DaemonCommand {
  struct Init {
    bool reinstall = false;
    bool quiet = false;
  };
  // The detached daemon process itself.
  struct Child {};
  struct Start {
    bool quiet = false;
    // The start skips the check for an already running daemon (the lock decides).
    bool skip_probe = false;
    // An explicit `daemon start` typed by the user (not the restart after a change, not the
    // login line): only such a start may run the daemon in the foreground when the
    // configuration disables the detached daemon.
    bool by_user = false;
  };
  struct Tail {};
  struct Stop {};
  std::variant<Init, Child, Start, Tail, Stop> value;

  bool is_child() const { return std::holds_alternative<Child>(value); }
  bool is_stop() const { return std::holds_alternative<Stop>(value); }
  bool is_tail() const { return std::holds_alternative<Tail>(value); }
  // The `quiet` of `Init` or `Start`; false otherwise.
  bool quiet() const;
  // The intent of this command's greeting: `Tail` for `Tail`, `Stop` for `Stop`, else `Probe`.
  prot::Intent intent() const;
};

// ---- The daemon file and the channel key -----------------------------------------------------

// `maindir`/daemon.toml.
std::filesystem::path daemon_file_path(const std::filesystem::path& maindir);

// The channel key of a daemon run: SHA-256 of `setting` followed by the secret's bytes.
crypt::Key channel_key(std::string_view secret,
                       const std::array<uint8_t, 32>& setting = kChannelKeySetting);

// A fresh per-run secret: a random version-4 UUID, hyphenated, lower case (36 characters).
std::string make_secret();

// Writes `data` to `maindir`/daemon.toml owner-only (mode 0600, also over a file that had
// another mode), atomically and durably, through a temporary sibling; a link at the path is
// replaced, never followed. Fails with the write's error.
async_util::awaitable<Status> write_daemon_file(std::filesystem::path maindir,
                                                config::LockfileData data);

// ---- Client side -----------------------------------------------------------------------------

using DaemonLink = connection::MessageConnection<prot::DaemonMessage>;

// An open control connection whose greeting the daemon acknowledged, and the daemon file it was
// found through.
struct DaemonConnection {
  DaemonLink link;
  config::LockfileData file;
};

// Reads `maindir`/daemon.toml, connects to 127.0.0.1 at its port, sets up the encrypted
// connection (client role, name "daemon client", `Config::for_daemon(config)`), greets with the
// file's secret and the command's intent and waits for `AckGreeting`, all within
// `kReachTimeout`. Fails with "reading <path>: <cause>", "parsing <path>: <cause>", the system's
// connect error, the set-up's error, "daemon disconnected" (closed instead of acknowledging),
// "unexpected greeting response: <display form>", or "timed out after 3 seconds".
async_util::awaitable<Result<DaemonConnection>> connect_to_daemon(
    DaemonCommand command, std::shared_ptr<const Config> config, std::filesystem::path maindir);

// ---- Daemon side -----------------------------------------------------------------------------

// The stop of one daemon process: requested by a `Stop` greeting, carried out by `run_daemon`.
// Shared by the handlers and the daemon's start.
class DaemonStop {
 public:
  using Hook = std::function<async_util::awaitable<Status>()>;

  // Adds work a stop runs before the process ends, in the order added; `label` names it in the
  // log line of its failure. Hooks added after the stop began are not run.
  void on_stop(std::string label, Hook hook);
  // Requests the stop; later requests change nothing.
  void request();
  bool is_requested() const;
  // Completes once the stop is requested. Cancelled: nothing changes.
  async_util::awaitable<void> requested();
  // Runs the hooks one after another, all within `bound` (a hook still running then is
  // abandoned). A failure logs "<label>: <error>" at ERROR; a time-out logs "Stop hooks did not
  // finish within <n> seconds" at ERROR.
  async_util::awaitable<void> run_hooks(async_util::Duration bound);

  struct Entry {
    std::string label;
    Hook hook;
  };

 private:
  std::vector<Entry> take_hooks();

  async_util::Notify notify_;
  mutable std::mutex mutex_;
  std::vector<Entry> hooks_;   // Guarded by mutex_.
  bool requested_ = false;     // Guarded by mutex_.
};

// Serves one accepted connection (or the failure to accept one): sets up the encrypted
// connection (server role, name "daemon"), waits for the greeting (at most `kGreetingTimeout`),
// checks the secret, acknowledges, then by intent tails the log (until the client goes: fails
// with "channel closed"), closes (probe), or requests the stop. A failure other than "channel
// closed" is logged at INFO as "Daemon connection lost: <error>" before the connection closes.
// Returns success for a connection closed before its first message (also before the channel's
// set-up) and after a probe or a stop. Fails with the accept
// error, the set-up's error, "no greeting within 10 seconds", "expected greeting, got <display
// form>", "secret mismatch!" or a send error.
async_util::awaitable<Status> handle_daemon_connection(
    std::shared_ptr<const Config> config, std::shared_ptr<const std::string> secret,
    Result<boost::asio::ip::tcp::socket> accepted, std::shared_ptr<DaemonStop> stop);

// Takes connections from `listener` one after another and serves each on a task of its own
// (`handle_daemon_connection`, which logs how a connection was lost). After an accept error it
// pauses `kAcceptErrorPause` on `clock` (which must outlive the loop). Ends when the listener is
// closed or the loop is cancelled.
async_util::awaitable<void> accept_daemon_connections(
    boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const Config> config,
    std::shared_ptr<const std::string> secret, std::shared_ptr<DaemonStop> stop,
    async_util::Clock& clock = async_util::real_clock());

// ---- Single-instance lock ----------------------------------------------------------------------

// The exclusive advisory lock (flock) on `maindir`/lock, held while this object lives. The file
// is never removed.
class DaemonLock {
 public:
  // Opens (creating, never truncating) the lock file for writing and tries the lock without
  // waiting. None when another process holds it. Fails with the open's error.
  static Result<std::optional<DaemonLock>> try_take(const std::filesystem::path& maindir);

  DaemonLock(DaemonLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DaemonLock& operator=(DaemonLock&&) = delete;
  DaemonLock(const DaemonLock&) = delete;
  ~DaemonLock();

  // Gives up the descriptor without closing it, so that the lock is let go of only when this
  // process has ended: a stop that waits for the lock to become free then knows that nothing
  // of this process answers on its control port any longer.
  void keep_until_exit() { fd_ = -1; }

 private:
  explicit DaemonLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether no process holds the daemon's lock (a missing lock file counts as free). Takes the
// lock for an instant to find out; creates nothing.
Result<bool> daemon_lock_free(const std::filesystem::path& maindir);

// ---- The detached daemon process ---------------------------------------------------------------

// Starts the executable (`get_bin_path(maindir)`) as "daemon start --child" with its standard
// streams on /dev/null, no descriptor beyond those three, SIGPIPE at its default action and an
// empty signal mask; working directory and environment inherited. Does not wait for it, but a
// thread of this process reaps it when it ends, so a long-lived parent keeps no zombie. Logs
// "Starting daemon... [<pid>]" and returns the child's pid. Fails with `get_bin_path`'s error or
// "could not start detached child process: <cause>".
Result<pid_t> spawn_daemon(const std::filesystem::path& maindir);

// ---- Start and stop of a daemon ------------------------------------------------------------------

// A daemon running in this process: the lock, the control channel, the stop.
struct DaemonRun {
  DaemonLock lock;
  std::shared_ptr<const std::string> secret;
  uint16_t port = 0;
  std::shared_ptr<DaemonStop> stop;
};

// Why `start_daemon` did not make this process the daemon.
enum class NotStarted {
  AlreadyRunning,  // a daemon answered the probe, or another process holds the lock
  Detached,        // the detached daemon process was started
  Disabled,        // the configuration disables the daemon and this start may not run it here
};

using StartOutcome = std::variant<DaemonRun, NotStarted>;

// The first steps of a daemon's start, in order:
//  1. unless `command` is `Start` with `skip_probe`: a probe (`connect_to_daemon`, greeting with
//     intent `Probe` whatever the command); a daemon that answers means `AlreadyRunning` (the
//     child logs "The daemon is already running.");
//  2. with `daemon = true` and not the child: `spawn_daemon`, `Detached`. The child calls
//     setsid() (logging "setsid() failed, so we are already the process group leader." when it
//     fails). With `daemon = false` only an explicit interactive `daemon start` (`Start` with
//     `by_user` and not quiet) goes on as a foreground daemon; any other command gets
//     `Disabled`;
//  3. the lock (`DaemonLock::try_take`): held elsewhere logs "Couldn't acquire lock, so the event
//     loop is already running" and gives `AlreadyRunning`;
//  4. the secret, the control listener on 127.0.0.1 port 0 ("Bound daemon listener to
//     127.0.0.1:<port>"), its accept loop (detached), and the daemon file.
// Fails with the lock file's open error, the bind error, `spawn_daemon`'s error or the daemon
// file's write error.
async_util::awaitable<Result<StartOutcome>> start_daemon(std::shared_ptr<const Config> config,
                                                         std::filesystem::path maindir,
                                                         bool daemon_enabled,
                                                         DaemonCommand command);

// The daemon's work once it runs (the event loops: the serving side and the roots). It may add
// stop hooks to `run.stop`. It normally never ends; its failure ends the daemon with that error.
using DaemonBody = std::function<async_util::awaitable<Status>(DaemonRun& run)>;

// Runs `body` until it ends or a stop is requested. On a stop: logs nothing more, cancels the
// body, runs the stop hooks (bounded by `kStopHooksBound`) and returns success, keeping the lock
// until the process ends. Otherwise returns the body's result.
async_util::awaitable<Status> run_daemon(DaemonRun& run, DaemonBody body);

}  // namespace dovranel::control
