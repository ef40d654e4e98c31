// The serving side's ways in over loopback: the local listener's accept loop, and the
// advertising loop against the relay stand-in, on the virtual clock.
#include "net/local_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "relay.h"
#include "testutil.h"

namespace dovranel::local_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testbed::RelayOptions;
using testbed::RelayStandIn;

using testutil::count_prefixed;
using testutil::wait_for_prefix;
using testutil::wait_until;

// Each test gets a fresh id and lends the fixture's clock_ to the code it starts, so a pause
// measured on that clock ends only when the test moves it. A test therefore waits until the loop
// has reached a known state before it advances the time.
class LocalServerTest : public testutil::AsyncTest {
 protected:
  // Fills in what advertise_loop needs for a relay on this host. The clock is lent by pointer, so
  // the fixture must outlive the loop. The id is the fixture's own, which lets a test match a
  // request to its sender.
  LocalServer record(uint16_t relay_port, StreamSender sender) {
    LocalServer s{.relay_host = "127.0.0.1",
                  .relay_port = relay_port,
                  .credentials = {"u", "goodtoken1", std::nullopt},
                  .sender = std::move(sender),
                  .unique_id = id_,
                  .config = std::make_shared<Config>(),
                  .exposed_port = std::nullopt,
                  .connect_settings = {},
                  .clock = &clock_};
    s.connect_settings.relay_host = "127.0.0.1";
    // Hole-punch discovery is pointed at loopback as well, like the two relay addresses.
    s.connect_settings.hole_punch.discovery_address = asio::ip::make_address_v4("127.0.0.1");
    return s;
  }

  std::unique_ptr<RelayStandIn> relay(RelayOptions o = {}) {
    Result<std::unique_ptr<RelayStandIn>> r = RelayStandIn::start(rt_.executor(), std::move(o));
    // The error text is built only when the check fails, so error() is not asked of a successful
    // result.
    EXPECT_TRUE(r.ok()) << r.error().text();
    return std::move(r).value();
  }

  Uuid id_ = Uuid::new_v4();
};

TEST_F(LocalServerTest, SilentRelayIsLeftAfterFourSecondsAndAdvertisedToAgain) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  RelayOptions o;
  o.reply = testbed::Reply::Silent;
  auto r = relay(o);
  // Nothing is read from rx here, but holding it keeps the channel's receiving end in place while
  // the loop runs.
  auto [tx, rx] = async_util::unbounded_channel<Stream>();
  auto body = [s = record(r->port(), tx)]() { return advertise_loop(s); };
  async_util::JoinHandle<void> loop = async_util::spawn(rt_.executor(), std::move(body));

  ASSERT_TRUE(r->wait_frames(1));
  const auto first = r->requests().at(0);
  ASSERT_TRUE(std::holds_alternative<prot::AdvertiseBrokeredConnection>(first));
  EXPECT_EQ(std::get<prot::AdvertiseBrokeredConnection>(first),
            (prot::AdvertiseBrokeredConnection{id_, "u", "goodtoken1"}));
  const std::string closed = "Advertising connection closed: deadline has elapsed";
  // The test has not moved the clock yet, so this is still the virtual time at which the request
  // went out.
  const async_util::TimePoint sent = clock_.now();
  ASSERT_TRUE(advance_until([&] { return count_prefixed(capture, closed) == 1; }, 100ms,
                            "the silent relay's connection to close"));
  // Only a lower bound is checked: the clock moves in steps, so the close may be noticed a little
  // after the limit.
  EXPECT_GE(clock_.now() - sent, kAdvertiseSilence);
  // A new advertising connection follows the pause.
  ASSERT_TRUE(advance_until([&] { return r->requests().size() == 2; }, 100ms,
                            "a second advertising request"));
  EXPECT_TRUE(std::holds_alternative<prot::AdvertiseBrokeredConnection>(r->requests().at(1)));
  // The line follows the sent request, so the relay can hold the request first.
  wait_for_prefix(capture, "Advertising at 127.0.0.1:", 2);
  // The wait above is for the second line; the exact count then shows that the two connections
  // logged no extra one.
  EXPECT_EQ(count_prefixed(capture, "Advertising at 127.0.0.1:"), 2u);
  loop.abort();
}

TEST_F(LocalServerTest, UnreachableRelayIsRetriedAfterASecond) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  RelayOptions o;
  o.refuse = true;
  auto r = relay(o);
  auto [tx, rx] = async_util::unbounded_channel<Stream>();
  auto body = [s = record(r->port(), tx)]() { return advertise_loop(s); };
  async_util::JoinHandle<void> loop = async_util::spawn(rt_.executor(), std::move(body));
  // The text stops before the system's own reason for the failure, so the match does not depend on
  // that wording.
  const std::string failed =
      "Local server failed to connect for advertising: advertise: connecting to server: ";
  wait_for_prefix(capture, failed);
  // Time stands still until the test advances it, so this is the moment of the first failure even
  // though the line was awaited in real time.
  const async_util::TimePoint first = clock_.now();
  ASSERT_TRUE(advance_until([&] { return count_prefixed(capture, failed) == 2; }, 100ms,
                            "a second failed connect"));
  EXPECT_GE(clock_.now() - first, kAdvertiseRetry);
  loop.abort();
}

// A relay that cannot be reached fails the same way every second: that is logged when it starts,
// then as a count at growing intervals, and once more when the relay is reached again.
TEST_F(LocalServerTest, UnreachableRelayIsLoggedWhenItStartsAsACountAndWhenItEnds) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  RelayOptions o;
  o.refuse = true;
  auto refusing = relay(o);
  // Saved because the refusing relay is destroyed later, while the loop's record keeps this port:
  // the relay that takes over must listen on the same one.
  const uint16_t port = refusing->port();
  auto [tx, rx] = async_util::unbounded_channel<Stream>();
  auto body = [s = record(port, tx)]() { return advertise_loop(s); };
  async_util::JoinHandle<void> loop = async_util::spawn(rt_.executor(), std::move(body));
  // Waits until the loop sleeps out its pause after a failed connect (a connect under way
  // waits for its own, longer, time-out).
  const auto pausing = [&] {
    return wait_until(
        [&] {
          // The deadline must lie exactly one retry pause ahead. A sleeper alone would not do,
          // since a connect under way also sleeps on this clock.
          return clock_.sleepers() == 1 &&
                 clock_.next_deadline() == clock_.now() + kAdvertiseRetry;
        },
        "the pause after a failed connect");
  };
  // Each round lets the loop fall asleep before moving the clock by exactly its pause. Advancing
  // earlier would start the pause late and break the rhythm of one failure a second that the
  // counts below rely on.
  for (int second = 0; second < 75; ++second) {
    ASSERT_TRUE(pausing());
    clock_.advance(kAdvertiseRetry);
  }
  // The last advance woke the loop for its failure at 75 s; once it pauses again, that failure is
  // dealt with and the captured lines can be read.
  ASSERT_TRUE(pausing());
  const std::string failed =
      "Local server failed to connect for advertising: advertise: connecting to server: ";
  std::vector<std::string> lines;
  for (const std::string& m : capture.messages()) {
    if (m.starts_with(failed)) lines.push_back(m);
  }
  // 76 failures in 75 s: the first, then counts after 10, 30 and 70 s.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].find(" more times in "), std::string::npos) << lines[0];
  EXPECT_THAT(lines[1], ::testing::EndsWith(" (10 more times in 10s)"));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" (20 more times in 20s)"));
  EXPECT_THAT(lines[3], ::testing::EndsWith(" (40 more times in 40s)"));
  // A count line repeats the whole first line, the system's reason included, and only adds its
  // suffix.
  EXPECT_EQ(lines[1].substr(0, lines[0].size()), lines[0]);

  // The old relay goes first so that its port is free for the new one. The loop is asleep on the
  // virtual clock meanwhile, so no attempt falls between the two.
  refusing.reset();
  o.refuse = false;
  o.port = port;
  auto reached = relay(o);
  clock_.advance(kAdvertiseRetry);
  ASSERT_TRUE(reached->wait_advertised(id_));
  wait_for_prefix(capture, "Advertising at 127.0.0.1:");
  // Failures at 0, 1, ... 75 s make 76. The duration runs from the first failure to the successful
  // attempt at 76 s, not to the last failure.
  const std::string ended = "Local server connected for advertising after 76 failed attempts in 76s";
  EXPECT_EQ(count_prefixed(capture, ended), 1u);
  // The five failures after the count at 70 s get no count line of their own; they appear only in
  // the total above.
  EXPECT_EQ(count_prefixed(capture, failed), 4u);
  loop.abort();
}

TEST_F(LocalServerTest, FailedAcceptIsLoggedAndPausedInsteadOfRepeated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own (a pipe to probe memory, for one),
  // which the lowered limit refuses; their reports would then be about the test, not the code.
  GTEST_SKIP() << "needs new descriptors to be refused, which the sanitizer runtime cannot bear";
#endif
  log::CaptureForTest capture(log::LevelFilter::Info);
  asio::ip::tcp::acceptor listener(rt_.executor());
  listener.open(asio::ip::tcp::v4());
  // Port 0 lets the system pick a free port, which local_endpoint() then reports.
  listener.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  listener.listen();
  asio::ip::tcp::socket waiting(rt_.executor());
  waiting.connect(listener.local_endpoint());  // Queued until accepted.
  auto [tx, rx] = async_util::unbounded_channel<Stream>();

  // Set only now because the listener and the waiting client need descriptors themselves. From
  // here on an accept fails for want of a descriptor, while the client stays in the listen queue.
  testutil::NoNewDescriptors limit;
  auto body = [l = std::move(listener), tx = tx, this]() mutable {
    return accept_local_connections(std::move(l), std::move(tx), clock_);
  };
  async_util::JoinHandle<void> loop = async_util::spawn(rt_.executor(), std::move(body));
  const std::string failed = "Could not accept a local connection: Too many open files";
  wait_for_prefix(capture, failed);
  // It waits on the clock rather than trying again at once (which would log again first).
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers() >= 1 || count_prefixed(capture, failed) > 1; },
                         "the accept loop's pause"));
  EXPECT_EQ(count_prefixed(capture, failed), 1u);
  // The limit must be lifted before the clock moves, or the retry would meet the same failure and
  // pause again.
  limit.restore();
  clock_.advance(kAcceptErrorPause);
  auto recv = [&rx]() -> awaitable<std::optional<Stream>> { co_return co_await rx.recv(); };
  // The client that was queued during the failure arrives here, so the loop kept its listener and
  // went on accepting after the pause.
  std::optional<Stream> accepted = run(recv);
  EXPECT_TRUE(accepted.has_value());
  loop.abort();
}

TEST_F(LocalServerTest, ListenerThatCannotBindLeavesNoRouteButAdvertisingRuns) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  auto r = relay();
  asio::ip::tcp::acceptor taken(rt_.executor());
  taken.open(asio::ip::tcp::v4());
  taken.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  taken.listen();
  testutil::TempDir dir;
  LocalServerArgs a;
  a.config = std::make_shared<Config>();
  a.relay_host = "127.0.0.1";
  a.relay_port = r->port();
  a.credentials = {"u", "goodtoken1", std::nullopt};
  a.main_dir = dir.path();
  // The port is already held by the listening socket above, so binding the local listener to it
  // must fail.
  a.expose_port = taken.local_endpoint().port();
  a.unique_id = id_;
  a.connect_settings.relay_host = "127.0.0.1";
  a.connect_settings.hole_punch.discovery_address = asio::ip::make_address_v4("127.0.0.1");
  a.api_base = "http://127.0.0.1:9/";
  a.clock = &clock_;
  auto f = [a]() { return start_local_server(a); };
  // The start still hands back a running server: the failed bind shows up as a log line, an empty
  // route list and an absent port.
  std::unique_ptr<RunningLocalServer> serving = run(std::move(f));
  EXPECT_TRUE(serving->routes.empty());
  EXPECT_FALSE(serving->listener_port.has_value());
  EXPECT_EQ(count_prefixed(capture, "Could not start local listener: Address already in use"), 1u);
  // The request proves that advertising was started in spite of the missing listener.
  ASSERT_TRUE(r->wait_frames(1));
  EXPECT_TRUE(std::holds_alternative<prot::AdvertiseBrokeredConnection>(r->requests().at(0)));
}

}  // namespace
}  // namespace dovranel::local_server
