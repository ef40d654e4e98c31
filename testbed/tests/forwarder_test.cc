// The harness's forwarder over real TCP on 127.0.0.1: bytes both ways, a large transfer against a
// slow reader, and a cut that ends what runs and refuses what follows until the restore.
#include "forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace dovranel::testbed {
namespace {

// A listening socket on 127.0.0.1 at an ephemeral port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // The next accepted connection, or -1 when none comes within 30 s (a hang guard).
  int accept() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{30, 0};  // a hang guard, not a timing assumption
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_all(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
}

// Reads `n` bytes, or fewer when the stream ends (or fails) first.
std::string read_n(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Whether the stream ends (EOF or reset) before any byte arrives; the hang guard's time-out is
// not an end.
bool ends(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(ForwarderTest, RelaysBothWaysAndALargeTransferArrivesWhole) {
  Listener target;
  Forwarder f(target.port);
  const int client = connect_to(f.port());
  const int server = target.accept();
  ASSERT_GE(server, 0);
  send_all(client, "hello");
  EXPECT_EQ(read_n(server, 5), "hello");
  send_all(server, "world!");
  EXPECT_EQ(read_n(client, 6), "world!");
  // More than the forwarder buffers per direction, written before the far end reads any.
  std::string big(5 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::thread writer([&] { send_all(client, big); });
  EXPECT_EQ(read_n(server, big.size()), big);
  writer.join();
  // A side's end reaches the other side.
  ::shutdown(client, SHUT_WR);
  EXPECT_TRUE(ends(server));
  ::close(client);
  ::close(server);
}

TEST(ForwarderTest, CutEndsRunningConnectionsAndRefusesNewOnesUntilRestored) {
  Listener target;
  Forwarder f(target.port);
  const int before = connect_to(f.port());
  const int before_far = target.accept();
  ASSERT_GE(before_far, 0);
  send_all(before, "x");
  ASSERT_EQ(read_n(before_far, 1), "x");

  f.cut();
  EXPECT_TRUE(ends(before));
  EXPECT_TRUE(ends(before_far));
  const int refused = connect_to(f.port());  // accepted by the kernel, then closed at once
  EXPECT_TRUE(ends(refused));

  f.restore();
  const int after = connect_to(f.port());
  const int after_far = target.accept();
  ASSERT_GE(after_far, 0);
  send_all(after, "again");
  EXPECT_EQ(read_n(after_far, 5), "again");
  for (int fd : {before, before_far, refused, after, after_far}) ::close(fd);
}

TEST(ForwarderTest, AConnectionToATargetThatIsDownIsClosed) {
  uint16_t port;
  {
    Listener gone;  // its port is closed again at once
    port = gone.port;
  }
  Forwarder f(port);
  const int client = connect_to(f.port());
  EXPECT_TRUE(ends(client));
  ::close(client);
}

}  // namespace
}  // namespace dovranel::testbed
