#include "serving.h"

#include "net/local_server.h"

namespace dovranel::testbed {

server::Server serve_server_folders(RelayOptions& relay, ServingOptions options,
                                    const async_util::Executor& ex, async_util::Clock& clock) {
  // Every stream comes through the hook with its first frame read, so the server's own accept
  // loop gets a channel that is closed at once.
  auto [unused, streams] = async_util::unbounded_channel<server::Stream>();
  const auto stores = local_server::ServingStores::open(options.main_dir, clock);
  server::Server served = local_server::start_server(
      stores, std::move(options.config), std::move(streams), std::move(options.settings),
      prot::SourceOfTruth::server(), ex, clock);
  relay.on_primary = [served](server::Stream stream, prot::SocketAddr) {
    return served.handle_request(std::move(stream), prot::PrimaryConnection{});
  };
  return served;
}

}  // namespace dovranel::testbed
