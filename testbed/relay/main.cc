// The relay stand-in as a program, for the demo and for tests that run it elsewhere (another
// network namespace). Prints "listening <port>" (and "listening-tls <port>") once bound, then one
// line per record; runs until it is killed or its standard input ends. With --serve-dir it is also
// the source of truth of "server" folders of the account --user-id, its journal and blobs under
// that directory, tokens checked with the web API at --api-base.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "base/async_util.h"
#include "hole_punch.h"
#include "relay.h"
#include "serving.h"

int main(int argc, char** argv) {
  using namespace dovranel;
  CLI::App app("relay stand-in for tests");
  testbed::RelayOptions o;
  std::string cert, key, reply = "normal", unreachable;
  int64_t delay_ms = 0;
  app.add_option("--listen", o.listen_address, "IP address to listen on");
  app.add_option("--port", o.port, "plain TCP port (0: ephemeral)");
  app.add_option("--tls-port", o.tls_port, "TLS port (0: ephemeral)");
  app.add_option("--cert", cert, "TLS certificate chain (PEM)");
  app.add_option("--key", key, "TLS private key (PEM)");
  app.add_flag("--refuse", o.refuse, "refuse every connection");
  app.add_option("--reply", reply, "normal, silent, close, garbage or oversized");
  app.add_option("--delay-ms", delay_ms, "delay before every answer");
  app.add_flag("--unreachable", o.unreachable_punch, "name unreachable punch addresses");
  app.add_option("--unreachable-address", unreachable, "the unreachable address (ip:port)");
  std::string serve_dir, user_id, api_base;
  app.add_option("--serve-dir", serve_dir, "serve \"server\" folders from this directory");
  app.add_option("--user-id", user_id, "the account whose folders are served");
  app.add_option("--api-base", api_base, "the web API's base address");
  CLI11_PARSE(app, argc, argv);

  if (!cert.empty()) o.tls_cert_file = cert;
  if (!key.empty()) o.tls_key_file = key;
  o.reply_delay = std::chrono::milliseconds(delay_ms);
  if (reply == "silent") o.reply = testbed::Reply::Silent;
  else if (reply == "close") o.reply = testbed::Reply::Close;
  else if (reply == "garbage") o.reply = testbed::Reply::Garbage;
  else if (reply == "oversized") o.reply = testbed::Reply::Oversized;
  else if (reply != "normal") {
    std::cerr << "unknown --reply " << reply << "\n";
    return 2;
  }
  if (!unreachable.empty()) {
    const auto colon = unreachable.rfind(':');
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(unreachable.substr(0, colon), ec);
    if (ec || colon == std::string::npos) {
      std::cerr << "bad --unreachable-address " << unreachable << "\n";
      return 2;
    }
    const auto port = static_cast<uint16_t>(std::stoi(unreachable.substr(colon + 1)));
    o.unreachable_address = hole_punch::to_socket_addr(boost::asio::ip::tcp::endpoint(ip, port));
    o.unreachable_punch = true;
  }
  static std::mutex out_mu;
  o.on_record = [](const std::string& line) {
    std::lock_guard g(out_mu);
    std::cout << line << std::endl;
  };

  async_util::Runtime rt(2);
  std::optional<server::Server> served;
  if (!serve_dir.empty()) {
    testbed::ServingOptions so;
    so.main_dir = serve_dir;
    so.settings.user_id = user_id;
    so.settings.api_base = api_base.empty() ? server::api_base() : api_base;
    served = testbed::serve_server_folders(o, std::move(so), rt.executor());
  }
  auto relay = testbed::RelayStandIn::start(rt.executor(), std::move(o));
  if (!relay.ok()) {
    std::cerr << "error: " << relay.error().text() << "\n";
    return 1;
  }
  {
    std::lock_guard g(out_mu);
    std::cout << "listening " << (*relay)->port() << std::endl;
    if ((*relay)->tls_port() != 0) std::cout << "listening-tls " << (*relay)->tls_port() << std::endl;
  }
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
