// One end of a brokered connection, as a program, for tests that put the two ends in different
// network namespaces. Prints one line per step and exits 0 when the exchange completed:
//   nat_peer advertise --relay IP --port P --id UUID [--no-punch]
//     announces UUID, answers one client, reads its request on whichever stream it arrives and
//     answers on the same stream; prints "request via direct" or "request via relay";
//   nat_peer request --relay IP --port P --id UUID
//     connects to UUID through the relay and reads the answer; prints "connected via direct" or
//     "connected via relay".
// Local address discovery aims at the relay's address, so nothing leaves the test network.
#include <CLI/CLI.hpp>

#include <iostream>

#include "advertiser.h"
#include "base/async_util.h"
#include "net/connect.h"

namespace {

using namespace dovranel;
using async_util::awaitable;
namespace asio = boost::asio;

struct Args {
  std::string relay;
  uint16_t port = 0;
  Uuid id;
  bool punch = true;
};

connect::Settings settings_for(const Args& a) {
  connect::Settings s;
  s.relay_host = a.relay;
  s.relay_port = a.port;
  s.hole_punch.discovery_address = asio::ip::make_address_v4(a.relay);
  return s;
}

awaitable<Status> advertise(Args a) {
  testbed::FakeAdvertiser adv(a.relay, a.port, a.id, a.punch, settings_for(a));
  Status st = co_await adv.announce();
  if (!st.ok()) co_return ann_err(std::move(st).error(), "announcing");
  std::cout << "announced" << std::endl;
  st = co_await adv.answer();
  if (!st.ok()) co_return ann_err(std::move(st).error(), "answering");
  std::unique_ptr<connection::TcpOrTls> used;
  std::string via = "relay";
  if (a.punch) {
    auto direct = co_await adv.direct();
    if (direct.ok()) {
      used = connection::plain_tcp(std::move(*direct));
      via = "direct";
    } else {
      std::cout << "punch failed: " << direct.error().text() << std::endl;
    }
  }
  if (!used) used = std::move(adv.relay_leg);
  auto request = co_await connection::read_message<prot::ConnectionRequest>(*used);
  if (!request.ok()) co_return ann_err(std::move(request).error(), "reading the request via " + via);
  std::cout << "request via " << via << std::endl;
  prot::ConnectionRequest answer = prot::SecondaryConnection{};
  co_return co_await connection::write_message(*used, answer);
}

awaitable<Status> request(Args a) {
  const connect::Settings s = settings_for(a);
  config::Credentials credentials;
  credentials.user_id = "user-1";
  credentials.authentication_token = "token-1";
  const prot::ConnectionRequest primary = prot::PrimaryConnection{};
  const auto target = prot::SourceOfTruth::machine(a.id);
  auto stream = co_await connect::connect(a.relay, a.port, primary, credentials, connect::Routes(),
                                          std::nullopt, target, false, s);
  if (!stream.ok()) co_return ann_err(std::move(stream).error(), "connecting");
  boost::system::error_code ec;
  const auto remote = (*stream)->tcp().remote_endpoint(ec);
  const bool relayed = !ec && remote.address() == asio::ip::make_address(a.relay);
  std::cout << "connected via " << (relayed ? "relay" : "direct") << std::endl;
  auto answer = co_await connection::read_message<prot::ConnectionRequest>(**stream);
  if (!answer.ok()) co_return ann_err(std::move(answer).error(), "reading the answer");
  std::cout << "answered" << std::endl;
  co_return ok_status();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("one end of a brokered connection");
  Args a;
  std::string id;
  bool no_punch = false;
  for (const char* role : {"advertise", "request"}) {
    CLI::App* sub = app.add_subcommand(role);
    sub->add_option("--relay", a.relay)->required();
    sub->add_option("--port", a.port)->required();
    sub->add_option("--id", id)->required();
    sub->add_flag("--no-punch", no_punch);
  }
  app.require_subcommand(1);
  CLI11_PARSE(app, argc, argv);
  auto parsed = Uuid::parse(id);
  if (!parsed) {
    std::cerr << "bad --id\n";
    return 2;
  }
  a.id = *parsed;
  a.punch = !no_punch;
  const bool advertising = app.got_subcommand("advertise");
  async_util::Runtime rt(2);
  auto body = [&]() { return advertising ? advertise(a) : request(a); };
  Status st = rt.block_on(body);
  if (!st.ok()) {
    std::cout << "error: " << st.error().text() << std::endl;
    return 1;
  }
  return 0;
}
