// The relay stand-in as the source of truth of "server" folders, for tests and the demo; never
// part of the program. It runs the project's own journal server over a disk store under
// `main_dir`/"db", its links keyed by the "server" form of the source of truth, and hands it
// every `PrimaryConnection` stream the stand-in reads (the frame already read, the server takes
// the stream from there).
#pragma once

#include <filesystem>
#include <memory>

#include "base/async_util.h"
#include "base/common.h"
#include "relay.h"
#include "net/server.h"

namespace dovranel::testbed {

struct ServingOptions {
  std::filesystem::path main_dir;
  // The web API that checks tokens and the account served.
  server::ServerSettings settings;
  std::shared_ptr<const Config> config = std::make_shared<const Config>();
};

// Starts the server on `ex` (timed by `clock`, which must outlive it) and sets
// `relay.on_primary` to hand it each primary stream. Call before `RelayStandIn::start`.
server::Server serve_server_folders(RelayOptions& relay, ServingOptions options,
                                    const async_util::Executor& ex,
                                    async_util::Clock& clock = async_util::real_clock());

}  // namespace dovranel::testbed
