#include "net/connect.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <thread>

#include "advertiser.h"
#include "base/log.h"
#include "relay.h"
#include "test_ca.h"
#include "testutil.h"

namespace dovranel::connect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async_util::awaitable;
using connection::TcpOrTls;
using testbed::RelayOptions;
using testbed::RelayStandIn;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

using Stream = std::unique_ptr<TcpOrTls>;

// Prints as a1020304-0506-0708-090a-0b0c0d0e0f10. The "Delayed" case further down spells that text
// out, so the two must change together.
const Uuid kPeer{{0xa1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
const Uuid kOtherPeer{{0xb2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// One CA for the whole process, trusted through SSL_CERT_FILE before any TLS client is made; its
// directory goes when the process ends.
const testutil::TestCa& test_ca() {
  static const testutil::TestCa ca;
  // The second static is initialised after the first, so the CA's file path exists when it is
  // exported. The last argument, 1, replaces any value inherited from the environment.
  static const bool trusted = ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1) == 0;
  if (!trusted) std::abort();
  return ca;
}

// Also handed to the fake advertisers, so that both ends of a punch discover their address on
// loopback.
Settings loopback_settings() {
  Settings s;
  s.relay_host = "127.0.0.1";
  s.hole_punch.discovery_address = asio::ip::make_address_v4("127.0.0.1");
  return s;
}

// `pairing_request` repeats these values and `RelayWithoutThePeerNamesIt` checks them in the
// frame, so a change here has to be made there too.
config::Credentials credentials() {
  config::Credentials c;
  c.user_id = "user-1";
  c.authentication_token = "token-1";
  return c;
}

prot::ConnectionRequest pairing_request(const std::string& host) {
  return prot::RequestPairing{"user-1", "token-1", host, "{}"};
}

// The arguments of one `connect`, with the tests' defaults.
struct Call {
  std::string host = "127.0.0.1";
  // May stay 0 when a route supplies the port that is dialled, as in `TlsRouteTest`.
  uint16_t port = 0;
  prot::ConnectionRequest request = prot::PrimaryConnection{};
  Routes routes;
  // Left empty throughout these tests, including the one that ends up on a punched stream.
  std::optional<hole_punch::HolePunch> hole_punch;
  prot::SourceOfTruth target = prot::SourceOfTruth::server();
  bool require_direct = false;
};

awaitable<Result<Stream>> connect_call(Call c) {
  return connect::connect(c.host, c.port, c.request, credentials(), c.routes, c.hole_punch,
                          c.target, c.require_direct, loopback_settings());
}

// Every step of these tests is bounded in real time, so that a step that hangs fails with its
// own error instead of holding the test until the process's hang guard ends it.
constexpr auto kStepLimit = 30s;
// A time-out comes back as the step's own error, not wrapped in a second Result. That is why
// `call` can return a plain `Result<Stream>` whether the connect failed or ran out of time.
template <class T>
awaitable<typename async_util::detail::TimeoutResult<T>::type> bounded(awaitable<T> step) {
  return async_util::with_timeout(async_util::real_clock(), kStepLimit, std::move(step));
}

// Real time throughout: the connects and punches run over real sockets with their own time-outs.
class ConnectTest : public testutil::AsyncTest {
 protected:
  std::unique_ptr<RelayStandIn> stand_in(RelayOptions o = {}) {
    auto r = RelayStandIn::start(rt_.executor(), std::move(o));
    EXPECT_OK(r);
    return std::move(*r);
  }

  // `run` returns only once it has the outcome, so the lambda may refer to the local `c`.
  Result<Stream> call(Call c) {
    return run([&]() { return bounded(connect_call(c)); });
  }

  // Works on either end of a connection: the requester's stream, the advertiser's relay leg or an
  // adopted punched socket.
  template <class T>
  Result<T> read(TcpOrTls& s) {
    return run([&]() { return bounded(connection::read_message<T>(s)); });
  }
  template <class T>
  Status write(TcpOrTls& s, const T& m) {
    return run([&]() { return bounded(connection::write_message(s, m)); });
  }
};

// ---- Routes ------------------------------------------------------------------------------------

TEST_F(ConnectTest, RouteReachesItsListenerAndNeverTheRelay) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  auto relay = stand_in();
  auto listener = stand_in();
  Call c;
  // The relay's port is valid and listening, so a call that ignored the route would succeed and
  // show up in `relay->peers()`.
  c.port = relay->port();
  c.target = prot::SourceOfTruth::machine(kPeer);
  // The last field leaves TLS enabled, so the plain TCP seen below follows from the literal
  // address alone.
  c.routes[kPeer] = config::Route{"127.0.0.1", listener->port(), false};
  auto s = call(c);
  ASSERT_OK(s);
  // `connect` is done once the request is written; the listener may not have read it yet.
  ASSERT_TRUE(listener->wait_frames(1));
  const auto frames = listener->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].tls);  // an IP literal: plain TCP
  EXPECT_EQ(std::get<prot::ConnectionRequest>(frames[0].message),
            prot::ConnectionRequest(prot::PrimaryConnection{}));
  EXPECT_THAT(relay->peers(), IsEmpty());
  const std::string to = fmt::format("127.0.0.1:{}", listener->port());
  // `ElementsAre` fixes both order and number: a further line at Info level or above would fail
  // the test.
  EXPECT_THAT(capture.messages(),
              testing::ElementsAre("Using custom route " + to + " to " + kPeer.to_string(),
                                   "Established connection to " + to));
}

struct TlsRouteCase {
  const char* name;
  const char* cert_name;  // the name the listener's certificate is for
  bool disable_tls;
  std::string error;  // empty: connects
  // Not looked at when `error` is set, since the test returns before that check.
  bool tls;           // what the listener saw
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const TlsRouteCase& c, std::ostream* os) { *os << c.name; }

class TlsRouteTest : public ConnectTest, public ::testing::WithParamInterface<TlsRouteCase> {};

TEST_P(TlsRouteTest, HostNameGoesOverVerifiedTls) {
  const TlsRouteCase& c = GetParam();
  // `test_ca()` also exports the CA file, so it must run before the call below makes a TLS client.
  // Otherwise even the certificate with the right name would not verify.
  const auto cert = test_ca().issue(c.name, c.cert_name);
  RelayOptions o;
  o.tls_cert_file = cert.cert_file;
  o.tls_key_file = cert.key_file;
  auto listener = stand_in(o);
  Call call_args;
  call_args.target = prot::SourceOfTruth::machine(kPeer);
  const uint16_t port = c.disable_tls ? listener->port() : listener->tls_port();
  call_args.routes[kPeer] = config::Route{"localhost", port, c.disable_tls};
  auto s = call(call_args);
  if (!c.error.empty()) {
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().text(), StartsWith(c.error));
    // The request, which follows the handshake, must not reach a listener whose certificate is for
    // another name.
    EXPECT_THAT(listener->frames(), IsEmpty());
    return;
  }
  ASSERT_OK(s);
  ASSERT_TRUE(listener->wait_frames(1));
  EXPECT_EQ(listener->frames()[0].tls, c.tls);
}

// The "WrongName" certificate comes from the same trusted CA as the others, so only the name can
// make it fail. The case names become part of the test names, so they must be unique and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRouteTest,
    testing::Values(TlsRouteCase{"RightName", "localhost", false, "", true},
                    TlsRouteCase{"WrongName", "elsewhere.test", false,
                                 "TLS handshake: certificate verify failed", false},
                    TlsRouteCase{"TlsDisabled", "localhost", true, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectTest, RequireDirectConnectionWithoutRouteOpensNothing) {
  auto relay = stand_in();
  Call c;
  c.port = relay->port();
  c.target = prot::SourceOfTruth::machine(kPeer);
  // A decoy: it leads to a live listener, so using a route that belongs to another peer would show
  // up as a connection there.
  c.routes[kOtherPeer] = config::Route{"127.0.0.1", relay->port(), true};
  c.require_direct = true;
  const std::set<std::string> before = testutil::open_sockets();
  auto s = call(c);
  EXPECT_ERR(s, "require_direct_connection = true, but there is no route to " +
                    kPeer.to_string());
  EXPECT_THAT(testutil::sockets_opened_since(before), IsEmpty());
  EXPECT_THAT(relay->peers(), IsEmpty());
}

TEST_F(ConnectTest, HostWithOnlyIpv6AddressesHasNoRecords) {
  Call c;
  // A valid address, but with no IPv4 form. The call ends at address lookup, so nothing needs to
  // listen on the port.
  c.host = "::1";
  c.port = 9;
  EXPECT_ERR(call(c), "no DNS records");
}

TEST_F(ConnectTest, RelayTargetGetsTheRequestAsItsFirstFrameWithoutWarning) {
  log::CaptureForTest capture(log::LevelFilter::Warn);
  auto relay = stand_in();
  Call c;
  c.port = relay->port();
  c.request = pairing_request("host-a");
  ASSERT_OK(call(c));
  ASSERT_TRUE(relay->wait_frames(1));
  // With the server as target there is no brokering step, so the caller's request itself is the
  // first frame.
  EXPECT_EQ(relay->requests()[0], pairing_request("host-a"));
  EXPECT_THAT(capture.messages(), IsEmpty());  // loopback: nothing leaves the machine
}

// A non-loopback literal: this machine's own interface address (the packets stay local).
TEST_F(ConnectTest, RelayAtPublicLiteralWarnsOnceThatTheTokenTravelsInClear) {
  auto ip = run([]() {
    hole_punch::Settings s;  // discovery only connects a UDP socket: no datagram is sent
    return hole_punch::get_local_ip_address(s);
  });
  // A machine without a network has no such address, which says nothing about `connect`, so the
  // test is skipped rather than failed.
  if (!ip.ok() || ip->is_loopback()) GTEST_SKIP() << "no non-loopback interface address";
  log::CaptureForTest capture(log::LevelFilter::Warn);
  RelayOptions o;
  o.listen_address = ip->to_string();
  auto relay = stand_in(o);
  Call c;
  c.host = ip->to_string();
  c.port = relay->port();
  ASSERT_OK(call(c));
  // The second call is what proves "once": two connections, yet a single warning expected below.
  ASSERT_OK(call(c));
  EXPECT_THAT(capture.messages(),
              testing::ElementsAre(HasSubstr("login token travels unencrypted")));
}

// ---- Brokering -------------------------------------------------------------------------------

class BrokeringTest : public ConnectTest {
 protected:
  // Connects to kPeer through the relay while `adv` answers; returns the requester's stream.
  // The request is made only once the stand-in has registered the advertiser (its first frame
  // is recorded before that, so a request right after the frame may find nobody advertising).
  Result<Stream> broker(RelayStandIn& relay, testbed::FakeAdvertiser& adv) {
    EXPECT_OK(run([&]() { return bounded(adv.announce()); }));
    EXPECT_TRUE(relay.wait_advertised(kPeer));
    // Runs alongside the call because each waits for the other: the answer needs a request to
    // arrive, and the requester needs the advertiser's answer. The task refers to `adv`, so it is
    // joined before this method returns.
    auto answering = async_util::spawn(rt_.executor(), [&]() { return bounded(adv.answer()); });
    Call c;
    c.port = relay.port();
    c.target = prot::SourceOfTruth::machine(kPeer);
    auto s = call(c);
    // The outer Result tells whether the task ran to its end, the inner Status what `answer`
    // itself reported. Both are checked.
    Result<Status> answered = run([&]() { return answering.join(); });
    EXPECT_OK(answered);
    if (answered.ok()) EXPECT_OK(*answered);
    return s;
  }

  // The advertiser's end of the punched connection, or an error when the punch failed. To be
  // called after `broker`.
  Result<hole_punch::tcp::socket> punched(testbed::FakeAdvertiser& adv) {
    return run([&]() { return bounded(adv.direct()); });
  }
};

TEST_F(BrokeringTest, RelayWithoutThePeerNamesIt) {
  auto relay = stand_in();
  Call c;
  c.port = relay->port();
  c.target = prot::SourceOfTruth::machine(kPeer);
  EXPECT_ERR(call(c), "No route to " + kPeer.to_string() + ", are they connected?");
  ASSERT_TRUE(relay->wait_frames(1));
  const auto requests = relay->requests();
  // `ask` points into `requests`, which is why the list is kept in a local. The first frame asks
  // for brokering; the caller's own request would follow only on a brokered stream.
  const auto* ask = std::get_if<prot::RequestBrokeredConnection>(&requests[0]);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->target_id, kPeer);
  EXPECT_EQ(ask->user_id, "user-1");
  EXPECT_EQ(ask->auth_token, "token-1");
}

TEST_F(BrokeringTest, UnreachablePunchAddressesLeaveTheRelayedStream) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  RelayOptions o;
  o.unreachable_punch = true;
  auto relay = stand_in(o);
  testbed::FakeAdvertiser adv("127.0.0.1", relay->port(), kPeer, true, loopback_settings());
  auto s = broker(*relay, adv);
  ASSERT_OK(s);
  // The request went over the relay to the advertiser's relay leg, and bytes flow back.
  auto first = read<prot::ConnectionRequest>(*adv.relay_leg);
  ASSERT_OK(first);
  EXPECT_EQ(*first, prot::ConnectionRequest(prot::PrimaryConnection{}));
  // A different request from the one that came in, so that a stream merely echoing its input would
  // fail the check below.
  ASSERT_OK(write(*adv.relay_leg, prot::ConnectionRequest(prot::SecondaryConnection{})));
  auto back = read<prot::ConnectionRequest>(**s);
  ASSERT_OK(back);
  EXPECT_EQ(*back, prot::ConnectionRequest(prot::SecondaryConnection{}));
  const auto lines = capture.messages();
  EXPECT_THAT(lines, Contains(StartsWith("Failed to establish peer-to-peer connection to " +
                                         kPeer.to_string() + " at 127.0.0.1:")));
  EXPECT_THAT(lines, Contains("Established brokered connection to " + kPeer.to_string()));
  // The punch has to fail at the advertiser's end as well, not only at the requester's.
  EXPECT_FALSE(punched(adv).ok());
}

TEST_F(BrokeringTest, WorkingPunchCarriesTheRequestOnTheDirectStreamOnly) {
  log::CaptureForTest capture(log::LevelFilter::Info);
  auto relay = stand_in();
  testbed::FakeAdvertiser adv("127.0.0.1", relay->port(), kPeer, true, loopback_settings());
  auto s = broker(*relay, adv);
  ASSERT_OK(s);
  auto direct_socket = punched(adv);
  ASSERT_OK(direct_socket);
  // Wrapped as a `Stream` so that the same message reader serves it as the relayed leg.
  Stream direct = connection::plain_tcp(std::move(*direct_socket));
  auto first = read<prot::ConnectionRequest>(*direct);
  ASSERT_OK(first);
  EXPECT_EQ(*first, prot::ConnectionRequest(prot::PrimaryConnection{}));
  // The relayed stream was closed before anything was written on it.
  auto relayed = read<prot::ConnectionRequest>(*adv.relay_leg);
  // Failing at the length means that fewer than its four bytes arrived. Had the stream ended
  // inside a body, the error would begin with "reading message".
  EXPECT_ERR(relayed, "reading length: early eof");
  EXPECT_EQ((*s)->tcp().remote_endpoint().address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_THAT(capture.messages(), Contains(StartsWith("Established peer-to-peer connection to " +
                                                      kPeer.to_string() + " at 127.0.0.1:")));
}

// How the requester fares against a relay that misbehaves after the brokering request.
struct MisbehaviourCase {
  const char* name;
  testbed::Reply reply;
  // The connect itself is refused in this case, so `reply` plays no part in it.
  bool refuse;
  std::string error;  // "<port>" stands for the relay's port
};

void PrintTo(const MisbehaviourCase& c, std::ostream* os) { *os << c.name; }

class MisbehavingRelayTest : public ConnectTest,
                             public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(MisbehavingRelayTest, BrokeringFailsWithTheStepsError) {
  const MisbehaviourCase& m = GetParam();
  RelayOptions o;
  o.reply = m.reply;
  o.refuse = m.refuse;
  // Well below the 2 s bound, so of these cases only "Silent" runs into the time-out, while
  // "Delayed" shows that a late answer is still accepted.
  o.reply_delay = 100ms;
  auto relay = stand_in(o);
  Call c;
  c.port = relay->port();
  c.target = prot::SourceOfTruth::machine(kPeer);
  // The brokering read has no bound of its own; the caller bounds the whole call.
  auto s = run([&]() -> awaitable<Result<Stream>> {
    // Shorter than `kStepLimit` because "Silent" uses up the whole bound. Its expected text names
    // the 2 seconds, so both must change together.
    co_return co_await async_util::with_timeout(async_util::real_clock(), 2s, connect_call(c));
  });
  std::string want = m.error;
  if (auto at = want.find("<port>"); at != std::string::npos) {
    want.replace(at, 6, std::to_string(relay->port()));
  }
  EXPECT_ERR(s, want);
}

// The wording shows how far each reply got. "Closes" ends before a length, "Oversized" is refused
// on its announced length, and "Garbage" has a readable body whose variant index, 4294967295 (all
// 32 bits set), is out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, MisbehavingRelayTest,
    testing::Values(
        MisbehaviourCase{"Refuses", testbed::Reply::Normal, true,
                         "connecting to server: connecting to 127.0.0.1:<port>: Connection "
                         "refused (os error 111)"},
        MisbehaviourCase{"Closes", testbed::Reply::Close, false, "reading length: early eof"},
        MisbehaviourCase{"Garbage", testbed::Reply::Garbage, false,
                         "deserializing message: invalid value: 4294967295, expected variant "
                         "index 0 <= i < 2"},
        MisbehaviourCase{"Oversized", testbed::Reply::Oversized, false,
                         "reading: messages cannot be longer than 100000 bytes"},
        MisbehaviourCase{"Silent", testbed::Reply::Silent, false, "timed out after 2 seconds"},
        // Delayed, then answered as the relay does.
        MisbehaviourCase{"Delayed", testbed::Reply::Normal, false,
                         "No route to a1020304-0506-0708-090a-0b0c0d0e0f10, are they connected?"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Pairing through the stand-in --------------------------------------------------------------

TEST_F(ConnectTest, StandInPairsTwoRequestsOfOneUser) {
  auto relay = stand_in();
  Call a;
  a.port = relay->port();
  a.request = prot::RequestPairing{"user-1", "token-1", "host-a", R"({"folder":"a"})"};
  auto sa = call(a);
  ASSERT_OK(sa);
  // Reading this before the second call fixes the roles: "host-a" is known to be waiting, so
  // "host-b" is the one offered a candidate.
  auto waiting = read<prot::PairingMessage>(**sa);
  ASSERT_OK(waiting);
  EXPECT_EQ(*waiting, prot::PairingMessage(prot::InformWaiting{}));

  // Copies the port and the defaults; only the request differs.
  Call b = a;
  b.request = prot::RequestPairing{"user-1", "token-1", "host-b", R"({"folder":"b"})"};
  auto sb = call(b);
  ASSERT_OK(sb);
  auto candidate = read<prot::PairingMessage>(**sb);
  ASSERT_OK(candidate);
  EXPECT_EQ(*candidate,
            prot::PairingMessage(prot::InformCandidate{"host-a", R"({"folder":"a"})"}));
  // Gets no answer of its own and must not disturb the pairing: the next message "host-a" reads is
  // the acceptance.
  ASSERT_OK(write(**sb, prot::PairingMessage(prot::KeepAlive{})));
  ASSERT_OK(write(**sb, prot::PairingMessage(prot::AcceptCandidate{"host-a"})));
  auto accepted = read<prot::PairingMessage>(**sa);
  ASSERT_OK(accepted);
  // The waiting side learns the name of the host that accepted it, not its own.
  EXPECT_EQ(*accepted, prot::PairingMessage(prot::InformAccepted{"host-b"}));
  ASSERT_TRUE(relay->wait_frames(4));  // two requests, the keep-alive and the acceptance
}

}  // namespace
}  // namespace dovranel::connect
