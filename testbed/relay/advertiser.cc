/*
 * Plays the advertising side of a brokered connection through a relay. `announce` opens the
 * connection that advertises the id, `answer` waits on it for a client and opens a second one as
 * the relay leg, and `direct` yields the socket of the optional hole punch. They have to be called
 * in that order: `answer` reads from the connection that `announce` stored, and `direct` joins the
 * task that `answer` started.
 */
#include "advertiser.h"

namespace dovranel::testbed {

using async_util::awaitable;

namespace {
awaitable<Result<std::unique_ptr<connection::TcpOrTls>>> to_relay(
    const std::string& host, uint16_t port, prot::ConnectionRequest request,
    std::optional<hole_punch::HolePunch> hp, const connect::Settings& settings) {
  return connect::connect(host, port, std::move(request), config::Credentials{}, connect::Routes{},
                          std::move(hp), prot::SourceOfTruth::server(), false, settings);
}
}  // namespace

awaitable<Status> FakeAdvertiser::announce() {
  prot::ConnectionRequest ask = prot::AdvertiseBrokeredConnection{unique_id_, "user-1", "token-1"};
  auto s = co_await to_relay(relay_host_, relay_port_, std::move(ask), std::nullopt, settings_);
  if (!s.ok()) co_return std::move(s).error();
  advertising_ = std::move(*s);
  co_return ok_status();
}

awaitable<Status> FakeAdvertiser::answer() {
  prot::NewClient nc;
  for (;;) {
    auto m = co_await connection::read_message<prot::AdvertiserMessage>(*advertising_);
    if (!m.ok()) co_return std::move(m).error();
    // Other messages are skipped; a read error ends the wait.
    if (auto* n = std::get_if<prot::NewClient>(&*m)) {
      nc = *n;
      break;
    }
  }
  auto hp = co_await hole_punch::HolePunch::create(settings_.hole_punch);
  if (!hp.ok()) co_return std::move(hp).error();
  if (punch_) {
    // The task runs on after this coroutine returns, so it gets its own copies.
    auto f = [h = *hp, info = nc.peer_info]() {
      return h.punch_hole(info, connect::kPunchTimeout);
    };
    const async_util::Executor ex = co_await async_util::current_executor();
    // Started before the relay leg is requested, so the punch does not wait for it.
    direct_.emplace(async_util::spawn(ex, std::move(f)));
  }
  prot::ConnectionRequest complete = prot::CompleteBrokeredConnection{nc.matching_id, hp->request()};
  auto leg = co_await to_relay(relay_host_, relay_port_, std::move(complete), *hp, settings_);
  if (!leg.ok()) co_return std::move(leg).error();
  relay_leg = std::move(*leg);
  co_return ok_status();
}

awaitable<Result<hole_punch::tcp::socket>> FakeAdvertiser::direct() {
  if (!direct_) co_return Error("no punch was started");
  auto r = co_await direct_->join();
  if (!r.ok()) co_return std::move(r).error();
  co_return std::move(*r);
}

}  // namespace dovranel::testbed
