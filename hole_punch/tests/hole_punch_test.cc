#include "hole_punch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/log.h"
#include "testutil.h"

namespace dovranel::hole_punch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async_util::awaitable;
using testing::Contains;
using testing::IsEmpty;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
const Uuid kPunchId{{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}};

Settings loopback_discovery() {
  Settings s;
  s.discovery_address = asio::ip::make_address_v4("127.0.0.1");
  return s;
}

prot::SocketAddr loopback(uint16_t port) { return prot::SocketAddr::v4({127, 0, 0, 1}, port); }

prot::HolePunchResponse response_to(uint16_t port) {
  prot::HolePunchResponse r;
  r.peer_addr = loopback(port);
  r.punch_id = kPunchId;
  return r;
}

// Real time throughout: the punches run over real sockets with their own time-outs.
class HolePunchTest : public testutil::AsyncTest {
 protected:
  HolePunch make_punch() {
    auto r = run([]() { return HolePunch::create(loopback_discovery()); });
    EXPECT_OK(r);
    return *r;
  }

  // A socket bound to a loopback port that does not listen: connects to it are refused.
  tcp::socket closed_port() {
    tcp::socket s(rt_.executor());
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return s;
  }

};

// ---- Reserving the port and talking to the relay --------------------------------------------

TEST_F(HolePunchTest, RequestCarriesTheDiscoveredAddressWithTheReservedPort) {
  HolePunch hp = make_punch();
  EXPECT_EQ(hp.bind_addr.address(), asio::ip::address_v4::any());
  ASSERT_NE(hp.bind_addr.port(), 0);
  ASSERT_TRUE(hp.local_ip.has_value());
  EXPECT_EQ(*hp.local_ip, asio::ip::make_address("127.0.0.1"));
  const uint16_t p = hp.bind_addr.port();
  // Some(V4(127.0.0.1, port)): option tag, variant index, 4 address bytes, u16 port.
  Bytes want = testutil::hex_bytes("01 00000000 7f000001");
  want.push_back(static_cast<uint8_t>(p));
  want.push_back(static_cast<uint8_t>(p >> 8));
  EXPECT_EQ(encode(hp.request()), want);
}

TEST_F(HolePunchTest, FailedDiscoveryStillReservesAPortAndRequestsNothing) {
  log::CaptureForTest capture;
  // Connecting a UDP socket to the broadcast address is refused locally: no datagram leaves.
  Settings s;
  s.discovery_address = asio::ip::address_v4::broadcast();
  auto hp = run([&]() { return HolePunch::create(s); });
  ASSERT_OK(hp);
  EXPECT_FALSE(hp->local_ip.has_value());
  EXPECT_NE(hp->bind_addr.port(), 0);
  EXPECT_EQ(encode(hp->request()), testutil::hex_bytes("00"));
  EXPECT_THAT(capture.messages(),
              Contains("Could not get local IP address: Permission denied (os error 13)"));
}

// How many of this process's descriptors are sockets bound to `port`.
int own_sockets_bound_to(uint16_t port) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port) == port) {
      ++found;
    }
  }
  return found;
}

// A socket that binds without port reuse (as an outgoing connect's socket takes a port the system
// chooses) cannot be given the port while the hole punch lives; once its last copy is gone, no
// descriptor of this process holds the port. (Whether a plain bind then succeeds is not checked:
// another process may be given the freed port at any moment.)
TEST_F(HolePunchTest, PortStaysReservedUntilTheLastCopyIsGone) {
  std::optional<HolePunch> hp = make_punch();
  const tcp::endpoint port = hp->bind_addr;
  HolePunch copy = *hp;
  hp.reset();
  tcp::socket plain(rt_.executor());
  plain.open(tcp::v4());
  boost::system::error_code ec;
  plain.bind(port, ec);
  EXPECT_EQ(ec, asio::error::address_in_use);
  EXPECT_EQ(own_sockets_bound_to(port.port()), 1);
  // The hole punch's own sockets still bind to it.
  EXPECT_OK(create_bound_socket(rt_.executor(), port));
  { HolePunch last = std::move(copy); }
  EXPECT_EQ(own_sockets_bound_to(port.port()), 0);
}

TEST_F(HolePunchTest, ConnectToServerLeavesFromTheReservedPort) {
  HolePunch hp = make_punch();
  tcp::acceptor server(rt_.executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto s = run([&]() { return hp.connect_to_server(server.local_endpoint(), 5s); });
  ASSERT_OK(s);
  tcp::socket accepted = server.accept();
  EXPECT_EQ(accepted.remote_endpoint().port(), hp.bind_addr.port());
  // A second socket from the same port (the punch's listener, say) binds beside the first.
  auto again = create_bound_socket(rt_.executor(), hp.bind_addr);
  EXPECT_OK(again);
}

TEST_F(HolePunchTest, ConnectToServerNamesTheAddressItFailedToReach) {
  tcp::socket nobody = closed_port();
  HolePunch hp = make_punch();
  const tcp::endpoint to = nobody.local_endpoint();
  auto s = run([&]() { return hp.connect_to_server(to, 5s); });
  EXPECT_ERR(s, fmt::format("connecting to 127.0.0.1:{}: Connection refused (os error 111)",
                            to.port()));
}

// ---- Punching ----------------------------------------------------------------------------------

// Both ends in this process, each told the other's reserved port.
TEST_F(HolePunchTest, TwoPunchersWithCrossedResponsesShareOneVerifiedStream) {
  HolePunch a = make_punch();
  HolePunch b = make_punch();
  auto punch = [&](const HolePunch& hp, uint16_t peer) {
    auto f = [&hp, r = response_to(peer)]() { return hp.punch_hole(r, 1200ms); };
    return async_util::spawn(rt_.executor(), std::move(f));
  };
  auto ha = punch(a, b.bind_addr.port());
  auto hb = punch(b, a.bind_addr.port());
  auto sa = run([&]() { return ha.join(); });
  auto sb = run([&]() { return hb.join(); });
  ASSERT_OK(sa);
  ASSERT_OK(sb);
  ASSERT_OK(*sa);
  ASSERT_OK(*sb);
  tcp::socket& x = **sa;
  tcp::socket& y = **sb;
  EXPECT_EQ(x.remote_endpoint().port(), b.bind_addr.port());
  EXPECT_EQ(y.remote_endpoint().port(), a.bind_addr.port());
  asio::write(x, asio::buffer(std::string("over the punched stream")));
  std::string got(23, '\0');
  asio::read(y, asio::buffer(got));
  EXPECT_EQ(got, "over the punched stream");
}

// A peer that is reached but does not complete the exchange decides the punch all the same.
struct FakePeerCase {
  const char* name;
  Bytes sends;         // written after accepting (nothing: silent)
  bool close_after;    // close once written
  std::string error;   // what the puncher returns
};

void PrintTo(const FakePeerCase& c, std::ostream* os) { *os << c.name; }

class FakePeerTest : public HolePunchTest, public ::testing::WithParamInterface<FakePeerCase> {};

TEST_P(FakePeerTest, FirstStreamDecides) {
  const FakePeerCase& c = GetParam();
  HolePunch hp = make_punch();
  tcp::acceptor fake(rt_.executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::thread peer([&] {
    tcp::socket s = fake.accept();
    std::array<uint8_t, 16> id{};
    asio::read(s, asio::buffer(id));  // the puncher writes first (unread bytes would reset)
    if (!c.sends.empty()) asio::write(s, asio::buffer(c.sends));
    if (c.close_after) {
      s.close();
      return;
    }
    // Silent: hold the stream until the puncher gives up on it.
    std::array<uint8_t, 64> sink;
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(sink), ec);
  });
  auto r = run([&]() { return hp.punch_hole(response_to(fake.local_endpoint().port()), 300ms); });
  peer.join();
  EXPECT_ERR(r, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FakePeerTest,
    testing::Values(
        FakePeerCase{"WrongBytes", Bytes(16, 0xab), false, "uuid mismatch"},
        FakePeerCase{"ClosesEarly", Bytes(5, 0xab), true, "early eof"},
        // The exchange is bounded: a silent peer cannot hold the attempt.
        FakePeerCase{"Silent", Bytes(), false, "timed out after 0.3 seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HolePunchTest, NoPeerFailsAndLeavesNoSocketOpen) {
  tcp::socket nobody = closed_port();
  HolePunch hp = make_punch();
  prot::HolePunchResponse r = response_to(nobody.local_endpoint().port());
  r.peer_alt_addr = loopback(nobody.local_endpoint().port());
  const std::set<std::string> before = testutil::open_sockets();
  auto s = run([&]() { return hp.punch_hole(r, 200ms); });
  EXPECT_ERR(s, "all hole punching connections failed");
  // Sockets of ended tasks close as their frames go.
  testutil::wait_until([&] { return testutil::sockets_opened_since(before).empty(); },
                       "the punch's sockets to close");
  EXPECT_THAT(testutil::sockets_opened_since(before), IsEmpty());
}

// A peer that never answers (its SYNs are dropped: a listener whose accept queue is full)
// keeps the first connect to it under way; the second, half a time-out later, leaves from the
// same port to the same address and waits for that pair of ends instead of failing at once. So
// nothing has ended by the time-out of a caller that gives the punch as long as it has, and the
// caller reports its own time-out.
TEST_F(HolePunchTest, PeerThatNeverAnswersGivesTheCallersTimeOut) {
  tcp::acceptor full(rt_.executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  full.listen(0);
  tcp::socket queued(rt_.executor());
  queued.connect(full.local_endpoint());  // fills the accept queue, which is never served
  HolePunch hp = make_punch();
  log::CaptureForTest capture(log::LevelFilter::Debug);
  auto punch = [&hp, r = response_to(full.local_endpoint().port()), this]()
      -> awaitable<Result<tcp::socket>> {
    co_return co_await async_util::with_timeout(clock_, 1200ms, hp.punch_hole(r, 1200ms, clock_));
  };
  auto h = async_util::spawn(rt_.executor(), std::move(punch));
  wait(clock_.wait_sleepers(4));  // both timers of the punch's start, the accept's, the caller's
  // Up to the caller's time-out: a punch that ended earlier would end the wait sooner.
  EXPECT_TRUE(advance_until([&] { return h.is_finished(); }, 50ms, "the caller's time-out", 24));
  auto s = run([&]() { return h.join(); });
  ASSERT_OK(s);
  EXPECT_ERR(*s, "timed out after 1.2 seconds");
  for (const std::string& m : capture.messages()) {
    EXPECT_THAT(m, testing::Not(testing::HasSubstr("Cannot assign requested address")));
  }
}

TEST_F(HolePunchTest, AbandonedPunchClosesItsSockets) {
  tcp::socket nobody = closed_port();
  HolePunch hp = make_punch();
  const std::set<std::string> before = testutil::open_sockets();
  auto s = run([&]() -> awaitable<Result<tcp::socket>> {
    co_return co_await async_util::with_timeout(
        async_util::real_clock(), 50ms,
        hp.punch_hole(response_to(nobody.local_endpoint().port()), 5s));
  });
  EXPECT_ERR(s, "timed out after 0.05 seconds");
  testutil::wait_until([&] { return testutil::sockets_opened_since(before).empty(); },
                       "the punch's sockets to close");
  EXPECT_THAT(testutil::sockets_opened_since(before), IsEmpty());
  // The port is free again once the hole punch is gone: a plain bind without reuse succeeds.
  const tcp::endpoint port = hp.bind_addr;
  hp = HolePunch();
  tcp::acceptor plain(rt_.executor());
  plain.open(tcp::v4());
  boost::system::error_code ec;
  plain.bind(port, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Someone who learns the port and connects before the peer, even with the right bytes, is
// closed and skipped; the real peer's stream still decides.
TEST_F(HolePunchTest, StrangerThatConnectsFirstIsIgnored) {
  HolePunch a = make_punch();
  HolePunch b = make_punch();
  auto fa = [&a, r = response_to(b.bind_addr.port())]() { return a.punch_hole(r, 3s); };
  auto ha = async_util::spawn(rt_.executor(), std::move(fa));

  tcp::socket stranger(rt_.executor());
  const tcp::endpoint a_port(asio::ip::make_address_v4("127.0.0.1"), a.bind_addr.port());
  boost::system::error_code ec;
  testutil::wait_until(
      [&] {
        stranger = tcp::socket(rt_.executor());
        stranger.connect(a_port, ec);
        return !ec;
      },
      "the punch's port to take connections");
  ASSERT_FALSE(ec) << ec.message();
  asio::write(stranger, asio::buffer(kPunchId.bytes));
  // The stranger is closed without a byte.
  std::array<uint8_t, 16> got{};
  stranger.read_some(asio::buffer(got), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  auto fb = [&b, r = response_to(a.bind_addr.port())]() { return b.punch_hole(r, 3s); };
  auto hb = async_util::spawn(rt_.executor(), std::move(fb));
  auto sa = run([&]() { return ha.join(); });
  auto sb = run([&]() { return hb.join(); });
  ASSERT_OK(sa);
  ASSERT_OK(*sa);
  ASSERT_OK(sb);
  ASSERT_OK(*sb);
  EXPECT_EQ((**sa).remote_endpoint().port(), b.bind_addr.port());
}

}  // namespace
}  // namespace dovranel::hole_punch
