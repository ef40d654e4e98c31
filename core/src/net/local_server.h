// The serving side's ways in: the journal server over the store under "db", the local listener
// that hands every accepted connection to it, and the advertising loop that keeps this machine
// announced at the relay and answers each client the relay matches with it, over a new relay
// connection and, at the same time, over a hole-punched direct one.
//
// Every stream reaches the server through one unbounded connection channel (`StreamSender`);
// what a stream is for is told by its first frame, which the server reads. Nothing here reads
// or writes on a stream it hands over.
//
// `start_local_server` starts it all on a machine that is its folder's source of truth: the
// server, the listener (loopback only unless exposed) and, exposed or not, the advertising
// loop. It returns the route by which this machine's own roots reach their source of truth: the
// listener, without TLS.
//
// Advertising: one connection to the relay announcing `unique_id`; the relay must send a message
// at least every 4 s (`kAdvertiseSilence`), else the connection is closed and reopened after
// 0.3 s; a connection that cannot be opened is retried after 1 s (a failure that repeats is
// logged when it starts, as a count at growing intervals, and when a connect succeeds again:
// `log::RepeatedFailure`). Each `NewClient` starts its own task: a new hole punch, the punch
// towards the client started first, then the relay leg from the same port.
//
// Log lines have the target "dovranel::local_server".
//
// Threads: the tasks run on strands of the runtime; the connection channel may be used from any
// of them. Time (the advertising time-outs and pauses, the pause after a failed accept) comes
// from the given clock, which must outlive the tasks.
//
// Cancellation: destroying the `RunningLocalServer` closes the listener and the advertising
// connection where they stand; the server ends once the streams it holds have ended.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_util.h"
#include "base/common.h"
#include "config.h"
#include "net/connect.h"
#include "protocol/connection.h"
#include "storage/db_server.h"
#include "hole_punch.h"
#include "protocol/prot.h"
#include "net/server.h"
#include "shared.h"

namespace dovranel::local_server {

using async_util::awaitable;

inline constexpr std::string_view kTarget = "dovranel::local_server";
// The longest the relay may stay silent on the advertising connection.
inline constexpr async_util::Duration kAdvertiseSilence = std::chrono::seconds(4);
// The pause before a new advertising connection: after a failed connect, after a closed one.
inline constexpr async_util::Duration kAdvertiseRetry = std::chrono::seconds(1);
inline constexpr async_util::Duration kAdvertiseReopen = std::chrono::milliseconds(300);
// The pause after a failed accept (for example when the process has no descriptor left).
inline constexpr async_util::Duration kAcceptErrorPause = std::chrono::milliseconds(500);

using Stream = std::unique_ptr<connection::TcpOrTls>;
using StreamSender = async_util::Sender<Stream>;

// What the advertising loop runs with; each matched connection gets a copy.
struct LocalServer {
  std::string relay_host;
  uint16_t relay_port = 0;
  config::Credentials credentials;
  StreamSender sender;
  Uuid unique_id;
  std::shared_ptr<const Config> config;
  std::optional<uint16_t> exposed_port;
  // Relay fallbacks and hole-punch discovery.
  connect::Settings connect_settings;
  async_util::Clock* clock = &async_util::real_clock();
};

// Hands every connection `listener` accepts to `sender`, until the listener is closed or the
// server no longer receives. A failed accept is logged ("Could not accept a local connection:
// {}") and followed by `kAcceptErrorPause`.
awaitable<void> accept_local_connections(boost::asio::ip::tcp::acceptor listener,
                                         StreamSender sender, async_util::Clock& clock);

// Keeps one advertising connection open at the relay, for ever (see the file comment).
awaitable<void> advertise_loop(LocalServer server);

// A connection to the relay itself with `request` as its first frame, leaving from
// `hole_punch`'s port when one is given.
awaitable<Result<Stream>> connect_to_relay(const LocalServer& server,
                                           prot::ConnectionRequest request,
                                           std::optional<hole_punch::HolePunch> hole_punch);

// Answers one match: a new hole punch, the punch towards the client (its own task), then the
// relay leg `CompleteBrokeredConnection` from the same port, handed to the server. Fails with
// "creating hole punch: ...", "starting connection: ..." or "server died".
awaitable<Status> handle_matched_connection(LocalServer server, prot::NewClient client);

// Punches towards `peer_info` from `hole_punch` and hands a verified direct stream to `sender`;
// a failed punch ends silently.
awaitable<void> accept_peer_to_peer(StreamSender sender, hole_punch::HolePunch hole_punch,
                                    prot::HolePunchResponse peer_info, async_util::Clock& clock);

// The store of this machine's folders: one disk key-value store under `main_dir`/"db", the blob
// store and the journal over it, each behind its write-behind layer. `clock` times the store's
// retries and the journal's gathering window and must outlive the stores.
struct ServingStores {
  std::shared_ptr<db_server::KvStore> kv;
  std::shared_ptr<db_server::BufferedBlobStore> blobs;
  std::shared_ptr<db_server::BufferedLogStore> logs;

  static ServingStores open(const std::filesystem::path& main_dir, async_util::Clock& clock);
  // Stores what the write-behind layers hold, for a stop: every blob save started so far, then
  // every journal (its writers end). The first failure, once both have been asked.
  awaitable<Status> store_all() const;
};

// The journal server of this machine over `stores`, taking its streams from `streams`; started
// on `ex`. Logs "Started local server with channel".
server::Server start_server(const ServingStores& stores, std::shared_ptr<const Config> config,
                            async_util::Receiver<Stream> streams, server::ServerSettings settings,
                            prot::SourceOfTruth source_of_truth, const async_util::Executor& ex,
                            async_util::Clock& clock);

// What `start_local_server` is given.
struct LocalServerArgs {
  std::shared_ptr<const Config> config;
  std::string relay_host;
  uint16_t relay_port = 0;
  config::Credentials credentials;
  std::filesystem::path main_dir;
  uint16_t expose_port = 0;
  Uuid unique_id;
  bool expose = false;
  connect::Settings connect_settings;
  // The web API the server checks tokens with.
  std::string api_base = server::api_base();
  async_util::Clock* clock = &async_util::real_clock();
};

// The running serving side. Keep it for as long as the folder is served.
class RunningLocalServer {
 public:
  RunningLocalServer() = default;
  ~RunningLocalServer();
  RunningLocalServer(const RunningLocalServer&) = delete;
  RunningLocalServer& operator=(const RunningLocalServer&) = delete;

  // This machine's `unique_id` to the listener's address and port, without TLS; empty when the
  // listener did not bind.
  connect::Routes routes;
  // The listener's port, when it bound.
  std::optional<uint16_t> listener_port;
  // The port announced as exposed (the listener's, when `expose` is set and it bound).
  std::optional<uint16_t> exposed_port;
  std::optional<server::Server> server;
  // What the server stores into.
  ServingStores stores;

  async_util::TaskGroup tasks;
};

// Starts the serving side of this machine (see the file comment). The store is opened once the
// temporary files a killed daemon left in it are removed (`DiskKvStore::remove_leftovers`). A
// listener that cannot be bound is logged ("Could not start local listener: {}") and left out;
// everything else runs.
// Raises the process's open-file limit to its hard limit and bounds the server's unauthenticated
// connections to a part of it (`ServerSettings::fit_to_descriptors`).
awaitable<std::unique_ptr<RunningLocalServer>> start_local_server(LocalServerArgs args);

}  // namespace dovranel::local_server
