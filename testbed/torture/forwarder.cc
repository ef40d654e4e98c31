/*
 * Relays bytes between pairs of loopback sockets from a single `poll` loop, which alone holds the
 * links. What is read from one socket of a pair is appended to the other's buffer and sent as that
 * socket takes it. Calls from other threads set flags under the mutex and write a byte to a pipe;
 * the loop wakes, reads the flags and does the closing itself, so `cut` may return before the
 * links are closed.
 */
#include "forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace dovranel::testbed {
namespace {

// How much one direction buffers before the relay stops reading its source.
constexpr size_t kMaxBuffered = 1 << 20;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One relayed connection: `fd[0]` the accepted side, `fd[1]` the side towards the target;
// `out[i]` what waits to be written to `fd[i]`.
struct Link {
  int fd[2];
  std::string out[2];
  bool ended[2] = {false, false};  // fd[i] has sent its end (or failed)
  bool dead = false;

  // Done once a side failed, or ended and everything it sent has reached the other side.
  bool done() const {
    // The indexes cross because `out[1]` holds what `fd[0]` sent.
    return dead || (ended[0] && out[1].empty()) || (ended[1] && out[0].empty());
  }
  void close_both() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

void read_side(Link& l, int i) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(l.fd[i], buf, sizeof buf, 0);
    if (n > 0) {
      l.out[1 - i].append(buf, static_cast<size_t>(n));
      // Checked after the append, so a read can pass the limit: 1048575 bytes buffered plus 65536
      // read gives 1114111. What is left stays in the socket, and `poll` reports it again.
      if (l.out[1 - i].size() >= kMaxBuffered) return;
      continue;
    }
    if (n == 0) {
      l.ended[i] = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      l.dead = true;
    }
    return;
  }
}

void write_side(Link& l, int i) {
  while (!l.out[i].empty()) {
    // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which by default ends the
    // process.
    const ssize_t n = ::send(l.fd[i], l.out[i].data(), l.out[i].size(), MSG_NOSIGNAL);
    if (n > 0) {
      l.out[i].erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) l.dead = true;
    return;
  }
}

}  // namespace

Forwarder::Forwarder(uint16_t target) : target_(target) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("forwarder: cannot listen on 127.0.0.1: " +
                             std::string(std::strerror(errno)));
  }
  port_ = ntohs(a.sin_port);
  // Started last, because `run` uses the listener and the pipe.
  thread_ = std::thread([this] { run(); });
}

Forwarder::~Forwarder() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  wake();
  // Joined before the closes below, since the loop still polls these descriptors.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Forwarder::cut() {
  {
    std::lock_guard g(mu_);
    cut_ = true;
    // Kept apart from `cut_` so that a `restore` following at once doesn't cancel the closing of
    // the existing links.
    cut_pending_ = true;
  }
  wake();
}

void Forwarder::restore() {
  // Needs no `wake`: the flag is looked up at each accept.
  std::lock_guard g(mu_);
  cut_ = false;
}

bool Forwarder::refusing() {
  std::lock_guard g(mu_);
  return cut_;
}

void Forwarder::wake() {
  const char c = 0;
  // A full pipe makes the write fail, but then it already holds bytes that wake the loop.
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
}

void Forwarder::run() {
  std::vector<Link> links;
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Link& l : links) {
      for (int i = 0; i < 2; ++i) {
        short ev = 0;
        if (!l.ended[i] && l.out[1 - i].size() < kMaxBuffered) ev |= POLLIN;
        if (!l.out[i].empty()) ev |= POLLOUT;
        // A negative descriptor keeps the entry's place, so link k stays at 2 + 2k and 3 + 2k
        // (link 1 at 4 and 5). Polling with no events would still report a hangup, and the loop
        // would spin.
        fds.push_back({ev != 0 ? l.fd[i] : -1, ev, 0});  // no events: not polled
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;

    bool cut_now = false;
    if (fds[0].revents != 0) {
      char buf[64];
      // Emptied before the flags are read: a flag set later leaves its byte for the next `poll`.
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    {
      std::lock_guard g(mu_);
      if (stop_) break;
      cut_now = cut_pending_;
      cut_pending_ = false;
    }
    if (cut_now) {
      for (Link& l : links) l.close_both();
      links.clear();
      continue;
    }
    for (size_t k = 0; k < links.size(); ++k) {
      Link& l = links[k];
      for (int i = 0; i < 2; ++i) {
        const short re = fds[2 + 2 * k + static_cast<size_t>(i)].revents;
        if (re & (POLLIN | POLLHUP | POLLERR)) read_side(l, i);
        if (re & POLLOUT) write_side(l, i);
      }
      // Sends what was just read without waiting for another `poll`.
      for (int i = 0; i < 2; ++i) write_side(l, i);
    }
    // Goes backwards so that an erase doesn't shift links still to be visited, and runs after the
    // loop above, which matches links to `fds` by index.
    for (size_t k = links.size(); k-- > 0;) {
      if (links[k].done()) {
        links[k].close_both();
        links.erase(links.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (in < 0) break;
        ++accepted_;
        // Looked up for each connection: a restore made while this loop runs (a caller that saw
        // the previous connection refused restores and connects again at once) lets the next
        // one through.
        if (refusing()) {
          ::close(in);
          continue;
        }
        const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in t = loopback(target_);
        if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr*>(&t), sizeof t) != 0) {
          if (out >= 0) ::close(out);
          ::close(in);
          continue;
        }
        // Only now, so that `connect` above waits for its result; `read_side` needs it, as it
        // reads until the socket would block.
        set_nonblocking(out);
        links.push_back(Link{{in, out}});
      }
    }
  }
  for (Link& l : links) l.close_both();
}

}  // namespace dovranel::testbed
