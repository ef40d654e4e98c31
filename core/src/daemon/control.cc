/*
 * Runs the control channel between the `dovranel` commands and the daemon, and the daemon's start
 * and stop around it. start_daemon probes for a running daemon, then either spawns a detached
 * child or becomes the daemon itself: it takes the lock, listens on a loopback port, starts the
 * accept loop and writes port and secret to the daemon file. A client reads that file, connects,
 * and greets with the secret and an intent. The serving side checks the secret before acting on
 * the intent. A stop request passes through the shared DaemonStop to run_daemon, which waits for
 * it alongside the daemon's body and then runs the stop hooks.
 */
#include "daemon/control.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "storage/fs.h"
#include "base/log.h"
#include "base/subscribe_log.h"

extern char** environ;

namespace dovranel::control {

namespace {

namespace asio = boost::asio;
using async_util::awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Makes asio operations return their error code as the first element of a tuple instead of
// throwing, which is why the calls below unpack `[ec, ...]`.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Only values of the system category are errno numbers. Codes of other categories keep just their
// message, since their numbers would be misread as errno.
Error io_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

// The steps of one attempt to reach the daemon, bounded together by the caller.
awaitable<Result<DaemonConnection>> reach_daemon(DaemonCommand command,
                                                std::shared_ptr<const Config> config,
                                                std::filesystem::path maindir) {
  const std::filesystem::path path = daemon_file_path(maindir);
  Result<Bytes> bytes = co_await fs::read_file(path);
  if (!bytes.ok()) co_return ann_err(bytes.error(), "reading " + path_to_string(path));
  std::string text(bytes->begin(), bytes->end());
  Result<config::LockfileData> file = config::read_lockfile_data(text);
  if (!file.ok()) co_return ann_err(file.error(), "parsing " + path_to_string(path));

  async_util::Executor ex = co_await async_util::current_executor();
  tcp::socket socket(ex);
  // The file supplies only the port; the address is fixed to loopback.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), file->port);
  auto [ec] = co_await socket.async_connect(endpoint, kToken);
  if (ec) co_return io_error(ec);

  // Both ends derive the channel key from the secret, so the keys agree only if the file read
  // above belongs to the daemon that now listens on that port.
  Result<DaemonLink> link = co_await connection::establish_connection<prot::DaemonMessage>(
      Config::for_daemon(config), connection::plain_tcp(std::move(socket)),
      std::string("daemon client"), true, channel_key(file->secret));
  if (!link.ok()) co_return std::move(link).error();

  // The secret is copied, not moved, because the file's data is returned to the caller together
  // with the link.
  prot::DaemonMessage greeting{prot::DaemonMessage::Greeting{file->secret, command.intent()}};
  DOVRANEL_CO_TRY(co_await link->sender.send(std::move(greeting)));
  std::optional<prot::DaemonMessage> reply = co_await link->receiver.recv();
  if (!reply) co_return Error("daemon disconnected");
  if (!std::holds_alternative<prot::DaemonMessage::AckGreeting>(reply->value)) {
    co_return Error("unexpected greeting response: " + prot::display_string(*reply));
  }
  co_return DaemonConnection{std::move(*link), std::move(*file)};
}

// A tail client's queue as a subscriber of the log.
class QueueSink final : public subscribe_log::LineSink {
 public:
  explicit QueueSink(async_util::Sender<subscribe_log::Line> tx) : tx_(std::move(tx)) {}
  // Never waits for room. After a failed send, is_closed tells a client that has gone from one
  // that is merely behind.
  subscribe_log::Offer try_send(subscribe_log::Line line) override {
    if (tx_.try_send(std::move(line)).ok()) return subscribe_log::Offer::Accepted;
    return tx_.is_closed() ? subscribe_log::Offer::Closed : subscribe_log::Offer::Full;
  }

 private:
  async_util::Sender<subscribe_log::Line> tx_;
};

// Bounds how many lines may wait for one tail client before its sink reports Full.
constexpr size_t kTailQueueLines = 10000;

awaitable<Status> serve_tail(DaemonLink& link) {
  auto [tx, rx] = async_util::channel<subscribe_log::Line>(kTailQueueLines);
  // The sink takes the only sender, so recv below yields nothing more once the log has dropped the
  // sink, and the tail then ends without an error. Subscribing comes before the log line below, so
  // that line is already logged with this client subscribed.
  subscribe_log::subscribe(std::make_unique<QueueSink>(std::move(tx)));
  DOVRANEL_INFO(kTarget, "'dovranel tail' process connected");
  for (;;) {
    std::optional<subscribe_log::Line> line = co_await rx.recv();
    if (!line) co_return ok_status();
    prot::DaemonMessage m{prot::DaemonMessage::LogMessage{std::move(*line)}};
    DOVRANEL_CO_TRY(co_await link.sender.send(std::move(m)));
  }
}

// sodium_memcmp takes the same time wherever the bytes differ. It reads the same number of bytes
// from both sides, so unequal lengths must be turned away first.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// ---- DaemonCommand ---------------------------------------------------------------------------

bool DaemonCommand::quiet() const {
  if (const auto* i = std::get_if<Init>(&value)) return i->quiet;
  if (const auto* s = std::get_if<Start>(&value)) return s->quiet;
  return false;
}

// Every command other than tail and stop greets as Probe, which the daemon acknowledges without
// doing anything further.
prot::Intent DaemonCommand::intent() const {
  if (is_tail()) return prot::Intent::Tail;
  if (is_stop()) return prot::Intent::Stop;
  return prot::Intent::Probe;
}

// ---- Daemon file and key ---------------------------------------------------------------------

std::filesystem::path daemon_file_path(const std::filesystem::path& maindir) {
  return maindir / kDaemonFileName;
}

// The key is the SHA-256 of the 32 setting bytes followed by the secret. Client and daemon must
// build the input in this same order, with the same setting, or their keys differ. The joined
// buffer contains the secret, so it is wiped before it is freed.
crypt::Key channel_key(std::string_view secret, const std::array<uint8_t, 32>& setting) {
  Bytes input(setting.begin(), setting.end());
  input.insert(input.end(), secret.begin(), secret.end());
  crypt::Key key = crypt::sha256(input);
  sodium_memzero(input.data(), input.size());
  return key;
}

// A random version 4 UUID as text. start_daemon makes a new one for each run, so the secret in a
// file left by an earlier daemon does not match.
std::string make_secret() { return Uuid::new_v4().to_string(); }

awaitable<Status> write_daemon_file(std::filesystem::path maindir, config::LockfileData data) {
  Result<std::string> text = config::to_toml(data);
  if (!text.ok()) co_return std::move(text).error();
  Bytes bytes(text->begin(), text->end());
  fs::WriteFileOptions options;
  // The file carries the secret that opens the control channel, so it must not be readable by
  // other users.
  options.owner_only = true;
  co_return co_await fs::write_file_atomic(daemon_file_path(maindir), std::move(bytes), options);
}

// ---- Client ----------------------------------------------------------------------------------

awaitable<Result<DaemonConnection>> connect_to_daemon(DaemonCommand command,
                                                      std::shared_ptr<const Config> config,
                                                      std::filesystem::path maindir) {
  // One timeout covers reading the file, connecting, setting up the channel and waiting for the
  // reply; a slow step leaves less time for the others.
  co_return co_await async_util::with_timeout(
      async_util::real_clock(), kReachTimeout,
      reach_daemon(command, std::move(config), std::move(maindir)));
}

// ---- DaemonStop ------------------------------------------------------------------------------

void DaemonStop::on_stop(std::string label, Hook hook) {
  std::lock_guard g(mutex_);
  // A hook added after run_hooks has taken the list just stays here; that pass does not run it.
  hooks_.push_back(Entry{std::move(label), std::move(hook)});
}

void DaemonStop::request() {
  {
    std::lock_guard g(mutex_);
    // Only the first request notifies; later ones return here, so several stop commands count as
    // one.
    if (requested_) return;
    requested_ = true;
  }
  notify_.notify_one();
}

bool DaemonStop::is_requested() const {
  std::lock_guard g(mutex_);
  return requested_;
}

// request() wakes a single waiter, once. A second coroutine waiting here would not be woken; code
// that only needs to know should use is_requested().
awaitable<void> DaemonStop::requested() { co_await notify_.notified(); }

std::vector<DaemonStop::Entry> DaemonStop::take_hooks() {
  std::lock_guard g(mutex_);
  // Leaves the list empty, so a second run_hooks does not repeat these hooks. They later run
  // without the mutex held, so a hook may itself call on_stop without deadlock.
  return std::exchange(hooks_, {});
}

namespace {
awaitable<void> run_hook_list(std::vector<DaemonStop::Entry> hooks) {
  // Hooks run one after another in the order they were added. A failing one is logged under its
  // label and does not keep the next from running.
  for (DaemonStop::Entry& e : hooks) {
    Status s = co_await e.hook();
    if (!s.ok()) DOVRANEL_ERROR(kTarget, "{}: {}", e.label, s.error().text());
  }
}
}  // namespace

awaitable<void> DaemonStop::run_hooks(async_util::Duration bound) {
  std::vector<Entry> hooks = take_hooks();
  // The bound is for the whole list, not for each hook: one slow hook uses up the time of those
  // after it. Running over is only logged, so the shutdown goes on.
  Status s = co_await async_util::with_timeout(async_util::real_clock(), bound,
                                               run_hook_list(std::move(hooks)));
  if (!s.ok()) {
    DOVRANEL_ERROR(kTarget, "Stop hooks did not finish within {} seconds",
                   async_util::seconds_text(bound));
  }
}

// ---- Daemon side -----------------------------------------------------------------------------

namespace {

// Serves one established connection from its first message on.
awaitable<Status> serve_daemon_connection(DaemonLink& link, const std::string& secret,
                                          DaemonStop& stop) {
  // There are two layers to tell apart: an error here is reported as a missing greeting, while an
  // empty optional means the peer closed before sending one, which ends the connection without an
  // error.
  Result<std::optional<prot::DaemonMessage>> first = co_await async_util::with_timeout(
      async_util::real_clock(), kGreetingTimeout, link.receiver.recv());
  if (!first.ok()) {
    co_return Error(fmt::format("no greeting within {} seconds", kGreetingTimeout.count()));
  }
  if (!first->has_value()) co_return ok_status();
  const auto* greeting = std::get_if<prot::DaemonMessage::Greeting>(&(**first).value);
  if (greeting == nullptr) {
    co_return Error("expected greeting, got " + prot::display_string(**first));
  }
  // Checked before the acknowledgement and before the intent is looked at, so a peer with a wrong
  // secret can neither tail the log nor stop the daemon.
  if (!same_secret(greeting->secret, secret)) co_return Error("secret mismatch!");
  const prot::Intent intent = greeting->intent;
  prot::DaemonMessage ack{prot::DaemonMessage::AckGreeting{}};
  DOVRANEL_CO_TRY(co_await link.sender.send(std::move(ack)));
  switch (intent) {
    case prot::Intent::Tail:
      co_return co_await serve_tail(link);
    case prot::Intent::Probe:
      co_return ok_status();
    case prot::Intent::Stop:
      DOVRANEL_INFO(kTarget, "Received stop signal");
      // The acknowledgement has already been sent at this point. Requesting the stop first could
      // let the shutdown begin before the client has its reply.
      stop.request();
      co_return ok_status();
  }
  // Reached only if the intent holds a value outside the enumerators above.
  co_return ok_status();
}

// An error of kind Closed is the ordinary end of a connection and is not logged.
void log_lost(const Status& s) {
  if (!s.ok() && s.error().kind() != ErrorKind::Closed) {
    DOVRANEL_INFO(kTarget, "Daemon connection lost: {}", s.error().text());
  }
}

}  // namespace

awaitable<Status> handle_daemon_connection(std::shared_ptr<const Config> config,
                                           std::shared_ptr<const std::string> secret,
                                           Result<tcp::socket> accepted,
                                           std::shared_ptr<DaemonStop> stop) {
  // Failed accepts come through here too, so they are logged in the same way as connections that
  // fail later.
  if (!accepted.ok()) {
    log_lost(accepted.error());
    co_return std::move(accepted).error();
  }
  // Mirrors the client's call in reach_daemon: the same config view and key, but with false where
  // the client passes true.
  Result<DaemonLink> link = co_await connection::establish_connection<prot::DaemonMessage>(
      Config::for_daemon(config), connection::plain_tcp(std::move(*accepted)),
      std::string("daemon"), false, channel_key(*secret));
  if (!link.ok()) {
    // A peer that connected and went away without a word is no loss worth a line.
    const Error& e = link.error();
    if (e.kind() == ErrorKind::EndOfStream || e.os_error() == ECONNRESET ||
        e.os_error() == EPIPE) {
      co_return ok_status();
    }
    log_lost(link.error());
    co_return std::move(link).error();
  }
  Status s = co_await serve_daemon_connection(*link, *secret, *stop);
  // Logged while the connection is still open, so a client that sees it close finds the line
  // already in the log.
  log_lost(s);
  co_return s;
}

awaitable<void> accept_daemon_connections(tcp::acceptor listener,
                                          std::shared_ptr<const Config> config,
                                          std::shared_ptr<const std::string> secret,
                                          std::shared_ptr<DaemonStop> stop,
                                          async_util::Clock& clock) {
  const async_util::Executor ex = listener.get_executor();
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kToken);
    // These two codes mean the listener was cancelled or closed, which ends the loop. Any other
    // error is passed on as a failed accept and the loop continues.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    Result<tcp::socket> accepted = ec ? Result<tcp::socket>(io_error(ec))
                                      : Result<tcp::socket>(std::move(socket));
    // Each job holds its own shared references to config, secret and stop, because it is detached
    // and can outlive this loop. Running apart also means that a long tail does not hold up the
    // next accept.
    auto job = [config, secret, stop, accepted = std::move(accepted)]() mutable {
      return handle_daemon_connection(config, secret, std::move(accepted), stop);
    };
    // Ends with its connection, which the connection's watchdog ends when the peer goes silent.
    async_util::spawn(ex, std::move(job)).detach();
    // A lasting condition, such as running out of descriptors, makes accept fail again at once;
    // without the pause the loop would spin and fill the log.
    if (ec) co_await clock.sleep_for(kAcceptErrorPause);
  }
}

// ---- Lock ------------------------------------------------------------------------------------

Result<std::optional<DaemonLock>> DaemonLock::try_take(const std::filesystem::path& maindir) {
  const std::filesystem::path path = maindir / kLockFileName;
  // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a program started from
  // here that inherited the descriptor would keep the lock after this process ended. The file is
  // not removed afterwards; what counts is the lock, not whether the file exists.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::from_errno(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    // An empty optional means the lock was not obtained, which callers keep apart from the error
    // returned when the file cannot be opened.
    return std::optional<DaemonLock>();
  }
  return std::optional<DaemonLock>(DaemonLock(fd));
}

DaemonLock::~DaemonLock() {
  // Closing the descriptor is what releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> daemon_lock_free(const std::filesystem::path& maindir) {
  const std::filesystem::path path = maindir / kLockFileName;
  // Opens without O_CREAT, so asking leaves no file behind. If there is none, nobody can be
  // holding the lock, hence the true for ENOENT.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    return Error::from_errno(errno);
  }
  // Tests by briefly taking the lock itself. The answer describes this moment only; a process that
  // means to become the daemon must use try_take.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // releases the lock if it was taken
  return free;
}

// ---- Detached process ------------------------------------------------------------------------

Result<pid_t> spawn_daemon(const std::filesystem::path& maindir) {
  DOVRANEL_TRY_ASSIGN(std::filesystem::path bin, get_bin_path(maindir));
  // The posix_spawn family returns its error number instead of setting errno, so the code is
  // passed in.
  const auto fail = [](int e) {
    return Error("could not start detached child process: " + Error::from_errno(e).text());
  };
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // After the first failure rc stays set and the remaining steps are skipped, but control still
  // reaches the two destroy calls below.
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Closes every descriptor from 3 up in the child, so it keeps none of the parent's files or
  // sockets open.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults, mask;
  // Ignored signals and the signal mask survive an exec. The child therefore gets SIGPIPE back at
  // its default and an empty mask, whatever this process had set.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (rc == 0) {
    std::string program = bin.string();
    // Writable arrays, because argv takes char* and not const char*. The child runs `daemon start
    // --child`, which the command-line parser turns into a Start with child set.
    char a1[] = "daemon", a2[] = "start", a3[] = "--child";
    char* argv[] = {program.data(), a1, a2, a3, nullptr};
    rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);
  // The child outlives most parents; for those that live on (`daemon restart --tail`) this
  // thread collects its exit status so that it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    // Retries only when a signal interrupted the wait; any other result ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Ends when the child does.
  }).detach();
  DOVRANEL_INFO(kTarget, "Starting daemon... [{}]", pid);
  return pid;
}

// ---- Start and run ---------------------------------------------------------------------------

awaitable<Result<StartOutcome>> start_daemon(std::shared_ptr<const Config> config,
                                             std::filesystem::path maindir, bool daemon_enabled,
                                             DaemonCommand command) {
  const auto* start = std::get_if<DaemonCommand::Start>(&command.value);
  // Commands other than Start always probe, since only Start carries skip_probe.
  if (start == nullptr || !start->skip_probe) {
    // Greets with `Probe` whatever the command: a `tail` would otherwise be served (and logged
    // as a tail connecting) for a connection that is closed at once.
    const DaemonCommand probe_only{DaemonCommand::Start{}};
    Result<DaemonConnection> probe = co_await connect_to_daemon(probe_only, config, maindir);
    // A failed probe is not proof that no daemon runs: it may be slow, or its file not yet
    // written. The lock taken further down settles it.
    if (probe.ok()) {
      if (command.is_child()) DOVRANEL_INFO(kTarget, "The daemon is already running.");
      co_return StartOutcome(NotStarted::AlreadyRunning);
    }
  }

  if (command.is_child()) {
    // A session of its own frees the daemon from the terminal it was started from. Failure is only
    // logged and the start goes on.
    if (::setsid() < 0) {
      DOVRANEL_INFO(kTarget, "setsid() failed, so we are already the process group leader.");
    }
  } else if (daemon_enabled) {
    Result<pid_t> child = spawn_daemon(maindir);
    if (!child.ok()) co_return std::move(child).error();
    // Returned as soon as the child is spawned, without waiting for it to listen. A caller that
    // needs the daemon next has to allow for a connection that fails at first.
    co_return StartOutcome(NotStarted::Detached);
  } else if (start == nullptr || !start->by_user || start->quiet) {
    co_return StartOutcome(NotStarted::Disabled);
  }

  // Taken before the listener is opened and the daemon file written, so that a process losing the
  // race cannot overwrite the file of the daemon that won.
  DOVRANEL_CO_TRY_ASSIGN(std::optional<DaemonLock> lock, DaemonLock::try_take(maindir));
  if (!lock) {
    DOVRANEL_INFO(kTarget, "Couldn't acquire lock, so the event loop is already running");
    co_return StartOutcome(NotStarted::AlreadyRunning);
  }

  auto secret = std::make_shared<const std::string>(make_secret());
  auto stop = std::make_shared<DaemonStop>();
  async_util::Executor ex = co_await async_util::current_executor();
  tcp::acceptor listener(ex);
  error_code ec;
  // Port 0 lets the kernel choose a free port, which is read back below through local_endpoint.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return io_error(ec);
  const tcp::endpoint bound = listener.local_endpoint(ec);
  if (ec) co_return io_error(ec);
  const uint16_t port = bound.port();
  DOVRANEL_INFO(kTarget, "Bound daemon listener to 127.0.0.1:{}", port);
  auto accept = [listener = std::move(listener), config, secret, stop]() mutable {
    return accept_daemon_connections(std::move(listener), config, secret, stop);
  };
  // Ends when its listener fails or is closed; the daemon keeps it for its whole life.
  async_util::spawn(ex, std::move(accept)).detach();

  config::LockfileData data{static_cast<uint32_t>(::getpid()), port, *secret};
  // Written only once the socket is listening, so a client that reads the new file finds a port
  // that already takes connections.
  DOVRANEL_CO_TRY(co_await write_daemon_file(maindir, std::move(data)));
  co_return StartOutcome(DaemonRun{std::move(*lock), secret, port, stop});
}

awaitable<Status> run_daemon(DaemonRun& run, DaemonBody body) {
  // Index 0 means the body ended by itself, index 1 that a stop was requested.
  std::variant<Status, async_util::Unit> ended =
      co_await async_util::first_to_end(body(run), run.stop->requested());
  // The process ends soon after this returns, but not at once: its exit can take a while (under
  // a sanitizer, a second), and the accept loop still answers meanwhile. A lock let go of here
  // would let a restart's start meet this daemon, take it for running, and leave none.
  run.lock.keep_until_exit();
  if (ended.index() == 0) co_return std::get<0>(std::move(ended));
  // Hooks run only after a requested stop; when the body ends by itself, its status is returned
  // above without them.
  co_await run.stop->run_hooks(kStopHooksBound);
  co_return ok_status();
}

}  // namespace dovranel::control
