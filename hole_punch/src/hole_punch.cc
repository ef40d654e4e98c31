/*
 * Gives many TCP sockets one shared local port, so that a direct stream to a peer can be opened
 * from the port the relay has seen. HolePunch::create lets the system choose the port and holds it
 * with a probe descriptor; connect_to_server and punch_hole then bind new sockets to the same
 * bind_addr, which works because prepare turns on port reuse before the bind. punch_hole spawns
 * connect tasks and one accept task, which pass streams to it through a channel. It takes the
 * first stream, checks the punch id on it and aborts the remaining tasks as it returns.
 */
#include "hole_punch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/log.h"

namespace dovranel::hole_punch {
namespace {

namespace asio = boost::asio;
using async_util::awaitable;
using async_util::Executor;
using async_util::JoinHandle;
using async_util::Sender;
using async_util::Unit;
using boost::system::error_code;

// Errors come back as the first element of a tuple instead of being thrown, so each co_await with
// this token must test its error_code.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// End of stream is tested first because Asio gives it a category of its own, not an errno. System
// errors keep their number, which connect_when_free needs to recognise EADDRNOTAVAIL; the rest
// keep only their text.
Error io_error(const error_code& ec) {
  if (ec == asio::error::eof) return early_eof();
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

// Opens `s` (a socket or an acceptor) as IPv4 with address and port reuse.
template <class S>
Status prepare(S& s) {
  error_code ec;
  s.open(tcp::v4(), ec);
  if (ec) return ann_err(io_error(ec), "creating socket");
  // Both options need an open descriptor and must be on before the bind, where the kernel checks
  // them. Without port reuse, a second socket on the reserved port would fail with "Address
  // already in use".
  s.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ann_err(io_error(ec), "setting reuse address");
  s.set_option(ReusePort(true), ec);
  if (ec) return ann_err(io_error(ec), "setting reuse port");
  return ok_status();
}

awaitable<Status> connect_socket(tcp::socket& s, tcp::endpoint to) {
  auto [ec] = co_await s.async_connect(to, kToken);
  if (ec) co_return io_error(ec);
  co_return ok_status();
}

awaitable<std::tuple<error_code, tcp::socket>> accept_one(tcp::acceptor& a) {
  co_return co_await a.async_accept(kToken);
}

// Writes our copy of the punch id, then expects the peer's.
awaitable<Status> exchange_punch_id(tcp::socket& s, const Uuid& punch_id) {
  // Both sides write before they read. This cannot deadlock, since 16 bytes fit in the socket's
  // send buffer and the write does not wait for the peer to read.
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(punch_id.bytes), kToken);
  (void)wn;
  if (wec) co_return io_error(wec);
  std::array<uint8_t, 16> theirs{};
  auto [rec, rn] = co_await asio::async_read(s, asio::buffer(theirs), kToken);
  (void)rn;
  if (rec) co_return io_error(rec);
  if (theirs != punch_id.bytes) co_return Error("uuid mismatch");
  co_return ok_status();
}

using Item = Result<tcp::socket>;

// How long a connect waits before it tries again while the pair of ends it would use is taken.
constexpr Duration kBusyPause = std::chrono::milliseconds(50);

// Connects `s` (bound to `bind`) to `to`. While an earlier attempt of the punch still connects
// from the same port to the same address, that pair of ends is taken ("Cannot assign requested
// address"): the connect is tried again, on a new socket, once it may be free.
awaitable<Status> connect_when_free(tcp::socket& s, tcp::endpoint bind, tcp::endpoint to,
                                    Clock& clock) {
  // The loop sets no limit of its own; the time-out that connect_attempt puts around it ends it.
  // An error other than EADDRNOTAVAIL, such as a refused connection, returns at once.
  for (;;) {
    Status r = co_await connect_socket(s, to);
    if (r.ok() || r.error().os_error() != EADDRNOTAVAIL) co_return r;
    co_await clock.sleep_for(kBusyPause);
    Result<tcp::socket> fresh = create_bound_socket(s.get_executor(), bind);
    if (!fresh.ok()) co_return std::move(fresh).error();
    // The replacement is bound while the old socket is still open, which port reuse allows; the
    // assignment then closes the old one. As s refers to the caller's socket, the caller ends up
    // holding the one that connected.
    s = std::move(*fresh);
  }
}

// One outgoing attempt: after `delay`, connects `s` (bound to `bind`) to `to` within `timeout`.
awaitable<void> connect_attempt(tcp::socket s, tcp::endpoint bind, tcp::endpoint to,
                                Duration delay, Duration timeout, Clock& clock, Sender<Item> tx) {
  // The delay is not part of the time-out. With a timeout of 1200 ms, the second attempt starts at
  // 600 ms and may run until 1800 ms.
  if (delay > Duration::zero()) co_await clock.sleep_for(delay);
  Status r =
      co_await async_util::with_timeout(clock, timeout, connect_when_free(s, bind, to, clock));
  // A failed connect is only logged, not sent. Returning destroys this task's tx, and punch_hole
  // learns of total failure when the last sender is gone.
  if (!r.ok()) {
    DOVRANEL_DEBUG(kTarget, "Hole punching connection to {} failed: {}",
             to_socket_addr(to).to_string(), r.error().text());
    co_return;
  }
  // A failed send means the attempt is over; the stream closes with this frame.
  (void)tx.try_send(std::move(s));
}

// Accepts for `timeout`; a stream from an address the relay did not name is closed and skipped.
awaitable<void> accept_attempt(tcp::acceptor a, std::vector<tcp::endpoint> candidates,
                               Duration timeout, Clock& clock, Sender<Item> tx) {
  // The deadline is fixed once, so skipped strangers cannot prolong the accept: with a timeout of
  // 300 ms and a stranger at 100 ms, the next accept gets the remaining 200 ms.
  const auto deadline = clock.now() + timeout;
  for (;;) {
    const auto left = deadline - clock.now();
    if (left <= Duration::zero()) co_return;
    auto r = co_await async_util::with_timeout(clock, left, accept_one(a));
    if (!r.ok()) co_return;  // the time-out: the normal end
    auto& [accept_ec, s] = *r;
    if (accept_ec) {
      (void)tx.try_send(io_error(accept_ec));
      co_return;
    }
    error_code ec;
    tcp::endpoint from = s.remote_endpoint(ec);
    // Address and port must both match a candidate. A stream whose remote address can't be read,
    // for instance because the other end has already gone, counts as a stranger; it closes when r
    // goes out of scope.
    if (!ec && std::find(candidates.begin(), candidates.end(), from) != candidates.end()) {
      (void)tx.try_send(std::move(s));
      co_return;
    }
    DOVRANEL_DEBUG(kTarget, "Ignoring hole punching connection from {}",
             ec ? std::string("an unknown address") : to_socket_addr(from).to_string());
  }
}

// Cancels the attempt's tasks when the call ends, however it ends.
struct AbortOnExit {
  std::vector<JoinHandle<void>> tasks;
  ~AbortOnExit() {
    for (auto& t : tasks) t.abort();
  }
};

}  // namespace

// ---- Sockets -----------------------------------------------------------------------------------

Result<tcp::socket> create_socket(const Executor& ex) {
  tcp::socket s(ex);
  Status st = prepare(s);
  if (!st.ok()) return std::move(st).error();
  return s;
}

Result<tcp::socket> create_bound_socket(const Executor& ex, const tcp::endpoint& address) {
  Result<tcp::socket> s = create_socket(ex);
  if (!s.ok()) return s;
  error_code ec;
  s->bind(address, ec);
  if (ec) return io_error(ec);
  return s;
}

CloseOnDrop::~CloseOnDrop() {
  if (socket_ == nullptr) return;
  // The error is taken and dropped because a destructor must not throw, and shutting down a socket
  // that was never connected reports one.
  error_code ec;
  socket_->shutdown(tcp::socket::shutdown_both, ec);
}

// ---- Addresses ---------------------------------------------------------------------------------

prot::SocketAddr to_socket_addr(const tcp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v4()) return prot::SocketAddr::v4(a.to_v4().to_bytes(), e.port());
  // Only the address bytes and the port are carried over; the scope id of an IPv6 address is lost.
  return prot::SocketAddr::v6(a.to_v6().to_bytes(), e.port());
}

tcp::endpoint to_endpoint(const prot::SocketAddr& a) {
  if (const auto* v4 = std::get_if<prot::SocketAddrV4>(&a.addr)) {
    return tcp::endpoint(asio::ip::address_v4(v4->ip), v4->port);
  }
  const auto& v6 = std::get<prot::SocketAddrV6>(a.addr);
  return tcp::endpoint(asio::ip::address_v6(v6.ip), v6.port);
}

awaitable<Result<asio::ip::address>> get_local_ip_address(Settings settings) {
  const Executor ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex);
  error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is tested at the end.
  if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) s.connect(asio::ip::udp::endpoint(settings.discovery_address, 80), ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = s.local_endpoint(ec);
  if (ec) co_return io_error(ec);
  co_return local.address();
}

// ---- The hole punch ----------------------------------------------------------------------------

awaitable<Result<HolePunch>> HolePunch::create(Settings settings) {
  const Executor ex = co_await asio::this_coro::executor;
  // The probe needs port reuse too: the kernel lets sockets share a port this way only if each of
  // them has the option on.
  Result<tcp::socket> probe = create_socket(ex);
  if (!probe.ok()) co_return std::move(probe).error();
  error_code ec;
  probe->bind(tcp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return io_error(ec);
  HolePunch hp;
  hp.bind_addr = probe->local_endpoint(ec);
  if (ec) co_return io_error(ec);
  // Kept open, so that the port cannot go to another socket before this hole punch binds it.
  const int fd = probe->release(ec);
  if (ec) co_return io_error(ec);
  // After release, Asio no longer closes the descriptor. The deleter does, when the last copy of
  // the hole punch goes.
  hp.probe = std::shared_ptr<const int>(new int(fd), [](const int* held) {
    ::close(*held);
    delete held;
  });
  Result<asio::ip::address> ip = co_await get_local_ip_address(settings);
  if (ip.ok()) {
    hp.local_ip = *ip;
  } else {
    DOVRANEL_ERROR(kTarget, "Could not get local IP address: {}", ip.error().text());
  }
  co_return hp;
}

prot::HolePunchRequest HolePunch::request() const {
  prot::HolePunchRequest r;
  if (local_ip) r.peer_public_addr = to_socket_addr(tcp::endpoint(*local_ip, bind_addr.port()));
  return r;
}

awaitable<Result<tcp::socket>> HolePunch::connect_to_server(tcp::endpoint address,
                                                            Duration timeout,
                                                            Clock& clock) const {
  const Executor ex = co_await asio::this_coro::executor;
  Result<tcp::socket> s = create_bound_socket(ex, bind_addr);
  if (!s.ok()) co_return s;
  Status r = co_await async_util::with_timeout(clock, timeout, connect_socket(*s, address));
  if (!r.ok()) {
    co_return ann_err(std::move(r).error(),
                      fmt::format("connecting to {}", to_socket_addr(address).to_string()));
  }
  co_return s;
}

awaitable<Result<tcp::socket>> HolePunch::punch_hole(prot::HolePunchResponse peer_info,
                                                     Duration timeout, Clock& clock) const {
  const Executor ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex);
  Status st = prepare(listener);
  if (!st.ok()) co_return std::move(st).error();
  error_code ec;
  listener.bind(bind_addr, ec);
  if (ec) co_return io_error(ec);
  Result<tcp::socket> reserve = create_bound_socket(ex, bind_addr);
  if (!reserve.ok()) co_return reserve;
  CloseOnDrop guard(&*reserve);

  auto [tx, rx] = async_util::unbounded_channel<Item>();
  // Equal addresses are not merged. If both name the same endpoint, four connects compete for one
  // pair of ends, and connect_when_free makes the later ones wait.
  std::vector<tcp::endpoint> candidates{to_endpoint(peer_info.peer_addr)};
  if (peer_info.peer_alt_addr) candidates.push_back(to_endpoint(*peer_info.peer_alt_addr));

  // Listening starts before any task is spawned, so a peer that connects early waits in the
  // backlog until accept_attempt runs.
  listener.listen(2, ec);
  if (ec) co_return io_error(ec);

  // Declared before the first spawn, so that an early return from the loop below also aborts the
  // tasks already started.
  AbortOnExit attempts;
  const std::array<Duration, 2> delays{Duration::zero(), timeout / 2};
  for (const tcp::endpoint& to : candidates) {
    for (Duration delay : delays) {
      Result<tcp::socket> s = create_bound_socket(ex, bind_addr);
      if (!s.ok()) co_return s;
      // The clock is captured by reference and must outlive the tasks. The rest is owned by the
      // lambda and passed by value into the coroutine's frame; tx is copied, so each attempt holds
      // its own sender.
      auto attempt = [s = std::move(*s), bind = bind_addr, to, delay, timeout, &clock,
                      tx]() mutable {
        return connect_attempt(std::move(s), bind, to, delay, timeout, clock, tx);
      };
      attempts.tasks.push_back(async_util::spawn(ex, std::move(attempt)));
    }
  }
  auto accept = [a = std::move(listener), candidates, timeout, &clock, tx]() mutable {
    return accept_attempt(std::move(a), candidates, timeout, clock, tx);
  };
  attempts.tasks.push_back(async_util::spawn(ex, std::move(accept)));
  {
    // If this frame kept its sender, recv would never report the end, and a punch whose attempts
    // all failed would hang.
    Sender<Item> ours = std::move(tx);  // the channel ends once the attempts have ended
  }

  for (;;) {
    std::optional<Item> item = co_await rx.recv();
    if (!item) co_return Error("all hole punching connections failed");
    // Errors in the channel come only from accept_attempt. The connects may still succeed, so the
    // loop goes on waiting.
    if (!item->ok()) {
      DOVRANEL_ERROR(kTarget, "creating TcpStream: {}", item->error().text());
      continue;
    }
    guard.forget();
    tcp::socket s = std::move(**item);
    // The exchange gets a full timeout of its own, counted from here and not from the start of the
    // punch. If it fails, the call ends; it does not go back to wait for another stream.
    Status verified =
        co_await async_util::with_timeout(clock, timeout, exchange_punch_id(s, peer_info.punch_id));
    if (!verified.ok()) co_return std::move(verified).error();
    co_return std::move(s);
  }
}

}  // namespace dovranel::hole_punch
