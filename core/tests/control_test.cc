#include "daemon/control.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>

#include <thread>

#include "base/codec.h"
#include "base/log.h"
#include "program_testutil.h"
#include "testutil.h"

namespace dovranel::control {
namespace {

namespace asio = boost::asio;
using async_util::awaitable;
using ::testing::HasSubstr;
using ::testing::Not;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(ControlMessages, EncodingsAndTheDaemonFile) {
  EXPECT_EQ(dovranel::encode(prot::DaemonMessage{prot::DaemonMessage::AckGreeting{}}),
            (Bytes{3, 0, 0, 0}));
  const std::string secret(36, 'a');
  Bytes g = dovranel::encode(prot::DaemonMessage{prot::DaemonMessage::Greeting{secret, prot::Intent::Probe}});
  ASSERT_EQ(g.size(), 52u);
  EXPECT_EQ(Bytes(g.begin(), g.begin() + 12), (Bytes{1, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(g.end() - 4, g.end()), (Bytes{1, 0, 0, 0}));

  Result<config::LockfileData> extra =
      config::read_lockfile_data("pid = 42\nport = 40123\nsecret = \"s\"\nother = 1\n");
  ASSERT_OK(extra);
  EXPECT_EQ(*extra, (config::LockfileData{42, 40123, "s"}));
  Result<config::LockfileData> missing = config::read_lockfile_data("pid = 42\nport = 40123\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().text(), HasSubstr("missing field `secret`"));
  EXPECT_FALSE(config::read_lockfile_data("pid = 1\nport = 70000\nsecret = \"s\"\n").ok());
  Result<std::string> text = config::to_toml(config::LockfileData{4242, 40123, "x"});
  ASSERT_OK(text);
  EXPECT_EQ(*text, "pid = 4242\nport = 40123\nsecret = \"x\"\n");

  // The key depends on the secret.
  EXPECT_NE(channel_key("a"), channel_key("b"));
  EXPECT_EQ(make_secret().size(), 36u);
}

// What one raw client of the control channel saw.
struct Seen {
  Status set_up;
  std::vector<prot::DaemonMessage> messages;  // until the connection closed or `limit` arrived
  bool closed = false;
};

// Connects to the daemon of `maindir`, seals the channel with the key of `key_secret`, sends
// `first` (unless none) and collects up to `limit` messages.
awaitable<Seen> raw_client(std::filesystem::path maindir, std::string key_secret,
                           std::optional<prot::DaemonMessage> first, size_t limit) {
  Seen seen;
  Result<config::LockfileData> file =
      config::read_lockfile_data(testutil::read_text(daemon_file_path(maindir)));
  if (!file.ok()) {
    seen.set_up = file.error();
    co_return seen;
  }
  tcp::socket socket(co_await async_util::current_executor());
  auto [ec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), file->port),
      asio::as_tuple(asio::use_awaitable));
  if (ec) {
    seen.set_up = Error(ec.message());
    co_return seen;
  }
  auto config = std::make_shared<const Config>();
  Result<DaemonLink> link = co_await connection::establish_connection<prot::DaemonMessage>(
      Config::for_daemon(config), connection::plain_tcp(std::move(socket)), std::nullopt, true,
      channel_key(key_secret));
  if (!link.ok()) {
    seen.set_up = link.error();
    co_return seen;
  }
  if (first) {
    Status sent = co_await link->sender.send(*first);
    (void)sent;
  }
  while (seen.messages.size() < limit) {
    std::optional<prot::DaemonMessage> m = co_await link->receiver.recv();
    if (!m) {
      seen.closed = true;
      break;
    }
    seen.messages.push_back(std::move(*m));
  }
  co_return seen;
}

prot::DaemonMessage greeting(std::string secret, prot::Intent intent) {
  return prot::DaemonMessage{prot::DaemonMessage::Greeting{std::move(secret), intent}};
}

prot::DaemonMessage log_message(std::string line) {
  return prot::DaemonMessage{
      prot::DaemonMessage::LogMessage{std::make_shared<const std::string>(std::move(line))}};
}

// How often `what` stands in `text`.
size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

bool is_ack(const prot::DaemonMessage& m) {
  return std::holds_alternative<prot::DaemonMessage::AckGreeting>(m.value);
}

std::string line_of(const prot::DaemonMessage& m) {
  const auto* l = std::get_if<prot::DaemonMessage::LogMessage>(&m.value);
  return l == nullptr ? std::string() : *l->line;
}

class ControlChannel : public ::testing::Test, public testutil::AsyncFixture {
 protected:
  void SetUp() override {
    testutil::Finished f = testutil::start_daemon_program(dir_.path());
    ASSERT_EQ(f.status, 0) << f.err;
    secret_ = testutil::read_text(daemon_file_path(dir_.path()));
    secret_ = secret_.substr(secret_.find("secret = \"") + 10, 36);
  }
  void TearDown() override { testutil::run_program(dir_.path(), {"daemon", "stop"}); }

  Seen client(std::string key_secret, std::optional<prot::DaemonMessage> first, size_t limit = 1) {
    return wait(raw_client(dir_.path(), std::move(key_secret), std::move(first), limit));
  }
  // Makes the daemon log "Daemon connection lost: expected greeting, got <text>" and waits
  // until `tail` shows it.
  void mark(testutil::Program& tail, const std::string& text) {
    Seen s = client(secret_, log_message(text));
    EXPECT_TRUE(s.closed);
    ASSERT_TRUE(tail.wait_out("expected greeting, got " + text)) << tail.out();
  }

  testutil::MainDir dir_;
  std::string secret_;
};

TEST_F(ControlChannel, GreetingsTable) {
  testutil::Program tail(dir_.path(), {"tail"});
  ASSERT_TRUE(tail.wait_out("'dovranel tail' process connected"));

  // The right secret with a probe: acknowledged, then closed, nothing logged.
  Seen probe = client(secret_, greeting(secret_, prot::Intent::Probe), 2);
  ASSERT_OK(probe.set_up);
  ASSERT_EQ(probe.messages.size(), 1u);
  EXPECT_TRUE(is_ack(probe.messages[0]));
  EXPECT_TRUE(probe.closed);

  // Connect and close without a word (before and after the channel's set-up): nothing logged.
  Seen silent = client(secret_, std::nullopt, 0);
  ASSERT_OK(silent.set_up);
  {
    std::optional<config::LockfileData> file =
        *config::read_lockfile_data(testutil::read_text(daemon_file_path(dir_.path())));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(file->port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  mark(tail, "marker-1");
  EXPECT_THAT(tail.out(), Not(HasSubstr("Daemon connection lost: secret")));
  EXPECT_EQ(occurrences(tail.out(), "Daemon connection lost"), 1u) << tail.out();
  // The tail's own start probed the daemon before it connected to tail: only the tail is logged.
  EXPECT_EQ(occurrences(tail.out(), "'dovranel tail' process connected"), 1u) << tail.out();

  // One character of the secret wrong (the channel sealed as the daemon expects): refused.
  std::string wrong = secret_;
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  Seen mismatch = client(secret_, greeting(wrong, prot::Intent::Probe));
  EXPECT_TRUE(mismatch.messages.empty());
  EXPECT_TRUE(mismatch.closed);
  EXPECT_TRUE(tail.wait_out("Daemon connection lost: secret mismatch!"));

  // A process that does not know the secret cannot even seal the channel.
  Seen outsider = client(wrong, greeting(wrong, prot::Intent::Probe));
  EXPECT_TRUE(outsider.messages.empty());
  EXPECT_TRUE(outsider.closed);

  // A log line instead of a greeting.
  Seen log_first = client(secret_, log_message("hello"));
  EXPECT_TRUE(log_first.messages.empty());
  EXPECT_TRUE(tail.wait_out("Daemon connection lost: expected greeting, got hello"));

  // A tail client that quits makes the daemon's next send fail with "channel closed", which is
  // not logged.
  {
    Seen t = client(secret_, greeting(secret_, prot::Intent::Tail), 2);
    EXPECT_TRUE(is_ack(t.messages.at(0)));
  }
  mark(tail, "marker-2");
  mark(tail, "marker-3");
  EXPECT_THAT(tail.out(), Not(HasSubstr("channel closed")));

  // The real client refuses a daemon file whose secret is stale.
  testutil::write_text(daemon_file_path(dir_.path()),
                       testutil::read_text(daemon_file_path(dir_.path())).replace(
                           testutil::read_text(daemon_file_path(dir_.path())).find(secret_), 36,
                           wrong));
  auto config = std::make_shared<const Config>();
  Result<DaemonConnection> stale = wait(connect_to_daemon(
      DaemonCommand{DaemonCommand::Start{}}, config, dir_.path()));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text(), "daemon disconnected");
  testutil::write_text(daemon_file_path(dir_.path()),
                       testutil::read_text(daemon_file_path(dir_.path())).replace(
                           testutil::read_text(daemon_file_path(dir_.path())).find(wrong), 36,
                           secret_));
}

TEST_F(ControlChannel, TailClientGetsTheLast25LinesFirst) {
  // The daemon logs a refused line after it has closed that connection, so each line is awaited
  // on a first tail before the next is sent: the lines are logged in order, and all of them
  // before the second tail connects. The first tail's own line is older than the last 25.
  testutil::Program watcher(dir_.path(), {"tail"});
  ASSERT_TRUE(watcher.wait_out("'dovranel tail' process connected"));
  for (int i = 0; i < 40; ++i) mark(watcher, fmt::format("line-{:02}", i));
  Seen t = client(secret_, greeting(secret_, prot::Intent::Tail), 27);
  ASSERT_EQ(t.messages.size(), 27u);
  EXPECT_TRUE(is_ack(t.messages[0]));
  for (int i = 0; i < 25; ++i) {
    EXPECT_THAT(line_of(t.messages[1 + i]),
                HasSubstr(fmt::format("expected greeting, got line-{:02}", 15 + i)));
  }
  EXPECT_THAT(line_of(t.messages[26]), HasSubstr("'dovranel tail' process connected"));
}

TEST_F(ControlChannel, NoGreetingWithinTheBoundIsClosed) {
  // A client that sets up the channel and then says nothing.
  Seen idle = client(secret_, std::nullopt, 1);
  EXPECT_TRUE(idle.closed);
  EXPECT_TRUE(idle.messages.empty());
}

}  // namespace
}  // namespace dovranel::control

namespace dovranel::control {
namespace {

// A daemon that takes the stop request but does not end: the stop command waits for the lock,
// within its bound, and then fails instead of reporting a stop that did not happen.
class HungDaemon : public ::testing::Test, public testutil::AsyncFixture {};

TEST_F(HungDaemon, StopThatLeavesTheLockHeldFails) {
  testutil::MainDir dir;
  Result<std::optional<DaemonLock>> lock = DaemonLock::try_take(dir.path());
  ASSERT_OK(lock);
  ASSERT_TRUE(lock->has_value());
  auto secret = std::make_shared<const std::string>(make_secret());
  auto stop = std::make_shared<DaemonStop>();
  auto config = std::make_shared<const Config>();
  const uint16_t port = run([&]() -> awaitable<uint16_t> {
    async_util::Executor ex = co_await async_util::current_executor();
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t p = listener.local_endpoint().port();
    auto accept = [listener = std::move(listener), config, secret, stop]() mutable {
      return accept_daemon_connections(std::move(listener), config, secret, stop);
    };
    async_util::spawn(ex, std::move(accept)).detach();
    co_return p;
  });
  ASSERT_OK(wait(write_daemon_file(dir.path(), config::LockfileData{1, port, *secret})));
  testutil::Finished f = testutil::run_program(dir.path(), {"daemon", "stop"});
  EXPECT_TRUE(stop->is_requested());
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, ::testing::EndsWith("error: daemon did not stop\n"));
}

// A daemon that closes the connection before it answers (as one already stopping does) still
// holds its lock: the stop returns once the lock is free, not at once.
TEST_F(HungDaemon, StopWithoutAnAnswerWaitsForTheLock) {
  testutil::MainDir dir;
  Result<std::optional<DaemonLock>> lock = DaemonLock::try_take(dir.path());
  ASSERT_OK(lock);
  ASSERT_TRUE(lock->has_value());
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = listener.local_endpoint().port();
  ASSERT_OK(wait(write_daemon_file(dir.path(), config::LockfileData{1, port, make_secret()})));
  // Each look of the stop at the lock opens and closes the lock file. Opens and closes alternate,
  // so no two queued events are alike and none is merged into another.
  const int looks = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(looks, 0);
  ASSERT_GE(::inotify_add_watch(looks, (dir.path() / kLockFileName).c_str(),
                                IN_OPEN | IN_CLOSE_NOWRITE),
            0);
  std::thread daemon([&] {
    boost::system::error_code ec;
    tcp::socket s = listener.accept(ec);
    if (!ec) s.close();
  });
  testutil::Program stopping(dir.path(), {"daemon", "stop"});
  daemon.join();
  size_t closes = 0;
  auto looked = [&] {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(looks, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        closes += (e->mask & IN_CLOSE_NOWRITE) ? 1 : 0;
        at += sizeof(inotify_event) + e->len;
      }
    }
    return closes;
  };
  // Three looks at the held lock: past the first pause between looks, the stop still waits.
  ASSERT_TRUE(testutil::wait_until(
      [&] { return looked() >= 3 || !testutil::process_alive(stopping.pid()); },
      "three looks of the stop at the held lock, or its end"));
  EXPECT_TRUE(testutil::process_alive(stopping.pid())) << "returned while the lock was held";
  lock->reset();
  EXPECT_EQ(stopping.finish(), 0) << stopping.err();
  ::close(looks);
  Result<bool> free = daemon_lock_free(dir.path());
  ASSERT_OK(free);
  EXPECT_TRUE(*free);
}

// Out of descriptors, the control listener logs the failed accept once and waits on its clock
// instead of trying again at once; afterwards it serves the next client.
class AcceptErrors : public ::testing::Test, public testutil::AsyncFixture {};

TEST_F(AcceptErrors, AFailedAcceptIsLoggedAndPausedInsteadOfRepeated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own, which the lowered limit refuses.
  GTEST_SKIP() << "needs new descriptors to be refused, which the sanitizer runtime cannot bear";
#endif
  log::CaptureForTest capture(log::LevelFilter::Info);
  testutil::MainDir dir;
  auto secret = std::make_shared<const std::string>(make_secret());
  auto stop = std::make_shared<DaemonStop>();
  auto config = std::make_shared<const Config>();
  async_util::VirtualClock clock;
  tcp::acceptor listener(rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = listener.local_endpoint().port();
  ASSERT_OK(wait(write_daemon_file(dir.path(), config::LockfileData{1, port, *secret})));
  tcp::socket waiting(rt_.executor());
  waiting.connect(listener.local_endpoint());  // Queued until accepted.
  const std::string failed = "Daemon connection lost: Too many open files";
  auto count_failed = [&] { return testutil::count_prefixed(capture, failed); };

  testutil::NoNewDescriptors limit;
  auto accept = [l = std::move(listener), config, secret, stop, &clock]() mutable {
    return accept_daemon_connections(std::move(l), config, secret, stop, clock);
  };
  async_util::JoinHandle<void> loop = async_util::spawn(rt_.executor(), std::move(accept));
  testutil::wait_for_prefix(capture, failed);
  // The loop pauses on the clock after the failure (a loop that tried again at once would log
  // again first), and only the clock moves it on.
  ASSERT_TRUE(testutil::wait_until([&] { return clock.sleepers() >= 1 || count_failed() > 1; },
                                   "the accept loop's pause"));
  EXPECT_EQ(count_failed(), 1u);
  limit.restore();
  clock.advance(kAcceptErrorPause);
  Seen probe = wait(raw_client(dir.path(), *secret, greeting(*secret, prot::Intent::Probe), 2));
  ASSERT_OK(probe.set_up);
  ASSERT_FALSE(probe.messages.empty());
  EXPECT_TRUE(is_ack(probe.messages[0]));
  EXPECT_EQ(count_failed(), 1u);
  loop.abort();
  (void)wait(loop.join());
}

}  // namespace
}  // namespace dovranel::control
