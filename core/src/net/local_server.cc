/*
 * Brings connections to the journal server from three directions and puts them all into one
 * unbounded channel of streams. Startup prepares the store, starts the server on the receiving
 * end, then runs two background loops: one accepts on a TCP listener, the other waits at the relay
 * for matched clients. Each match becomes a detached task that tries a relay connection and a
 * hole-punched one side by side, and either or both may deliver a stream. Background coroutines
 * own copies of their settings and channel sender but share the clock by pointer, so the clock has
 * to outlive them.
 */
#include "net/local_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "storage/db_server.h"
#include "storage/fs.h"
#include "base/http.h"
#include "base/log.h"

namespace dovranel::local_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

awaitable<void> accept_local_connections(tcp::acceptor listener, StreamSender sender,
                                         async_util::Clock& clock) {
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the listener normally completes the pending accept with operation_aborted; the
    // is_open check also ends the loop when the close surfaces as another result. Both must come
    // before the general error branch, which would pause and retry on a dead listener.
    if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
    if (ec) {
      // Out of descriptors or buffers: the pending connection stays queued, so accepting again
      // at once would only spin.
      DOVRANEL_ERROR(kTarget, "Could not accept a local connection: {} (os error {})",
                     ec.message(), ec.value());
      co_await clock.sleep_for(kAcceptErrorPause);
      continue;
    }
    // A failed send means the receiving server is gone. Returning then destroys the acceptor,
    // which this coroutine's frame owns, so the port is released.
    if (!sender.try_send(connection::plain_tcp(std::move(socket))).ok()) co_return;
  }
}

// Passes an empty route table, so no local route is supplied that could stand in for the relay
// address. `server` is taken by reference: callers await this in place, which keeps their own copy
// alive until it finishes.
awaitable<Result<Stream>> connect_to_relay(const LocalServer& server,
                                           prot::ConnectionRequest request,
                                           std::optional<hole_punch::HolePunch> hole_punch) {
  co_return co_await connect::connect(server.relay_host, server.relay_port, std::move(request),
                                      server.credentials, connect::Routes{}, std::move(hole_punch),
                                      prot::SourceOfTruth::server(), false,
                                      server.connect_settings, *server.clock);
}

namespace {

// Reads the relay's messages until the connection goes silent or fails; its error text.
awaitable<std::string> read_advertiser_messages(const LocalServer& server,
                                                connection::TcpOrTls& stream) {
  for (;;) {
    awaitable<Result<prot::AdvertiserMessage>> read =
        connection::read_message<prot::AdvertiserMessage>(stream);
    // The timer is new for each message, so the limit counts from when the loop last began to
    // read, not from the start of the connection. Index 1 means the sleep won; the abandoned read
    // may have stopped inside a frame, so the stream must not be read again, and the caller
    // discards it.
    auto r = co_await async_util::first_to_end(std::move(read),
                                               server.clock->sleep_for(kAdvertiseSilence));
    if (r.index() == 1) co_return std::string("deadline has elapsed");
    Result<prot::AdvertiserMessage>& m = std::get<0>(r);
    if (!m.ok()) co_return m.error().text();
    // Messages of other types need no answer: receiving one simply starts a new silence period.
    if (auto* client = std::get_if<prot::NewClient>(&*m)) {
      // The detached task can outlive both this coroutine and the `server` it refers to, so it
      // gets its own copy.
      LocalServer copy = server;
      auto job = [copy = std::move(copy), client = *client]() mutable -> awaitable<void> {
        Status s = co_await handle_matched_connection(std::move(copy), client);
        if (!s.ok()) DOVRANEL_ERROR(kTarget, "handling matched connection: {}", s.error().text());
      };
      async_util::Executor ex = co_await async_util::current_executor();
      // Ends by itself: the match is answered or fails within the connect and punch time-outs.
      async_util::spawn(ex, std::move(job)).detach();
    }
  }
}

}  // namespace

awaitable<void> advertise_loop(LocalServer server) {
  // While the relay cannot be reached (no network, a name that does not resolve) the connect
  // fails every second, the same way each time.
  log::RepeatedFailure repeats;
  for (;;) {
    prot::AdvertiseBrokeredConnection advertise{server.unique_id, server.credentials.user_id,
                                                server.credentials.authentication_token};
    Result<Stream> stream = co_await connect_to_relay(server, advertise, std::nullopt);
    if (!stream.ok()) {
      const std::string failure =
          fmt::format("Local server failed to connect for advertising: {}",
                      ann_err(stream.error(), "advertise").text());
      // The tracker decides which lines are due, so a repeated failure may log nothing on a given
      // pass.
      for (const std::string& line : repeats.failed(failure, server.clock->now())) {
        DOVRANEL_ERROR(kTarget, "{}", line);
      }
      co_await server.clock->sleep_for(kAdvertiseRetry);
      continue;
    }
    if (std::optional<log::RepeatedFailure::Ended> ended = repeats.succeeded(server.clock->now())) {
      DOVRANEL_INFO(kTarget,
                    "Local server connected for advertising after {} failed attempts in {}s",
                    ended->failures,
                    std::chrono::duration_cast<std::chrono::seconds>(ended->lasted).count());
    }
    DOVRANEL_INFO(kTarget, "Advertising at {}:{}", server.relay_host, server.relay_port);
    std::string why = co_await read_advertiser_messages(server, **stream);
    // Destroys the stream before the pause, so the old connection is not held open while the loop
    // waits to reconnect.
    stream->reset();
    DOVRANEL_INFO(kTarget, "Advertising connection closed: {}", why);
    co_await server.clock->sleep_for(kAdvertiseReopen);
  }
}

// The two legs report separately: the direct one puts its stream into the channel itself, and this
// function's status covers only the setup and the relay leg. If the relay leg fails, the punch
// already started goes on and may still deliver a stream.
awaitable<Status> handle_matched_connection(LocalServer server, prot::NewClient client) {
  Result<hole_punch::HolePunch> punch =
      co_await hole_punch::HolePunch::create(server.connect_settings.hole_punch);
  if (!punch.ok()) co_return ann_err(punch.error(), "creating hole punch");
  // Travels to the relay in the completion message below; the client's counterpart has already
  // arrived in `client.peer_info`.
  prot::HolePunchRequest request = punch->request();
  DOVRANEL_INFO(kTarget, "Attempting peer-to-peer connection to {}",
                client.peer_info.peer_addr.to_string());
  // The direct leg starts before the relay leg is opened.
  auto direct = [sender = server.sender, punch = *punch, peer = client.peer_info,
                 clock = server.clock]() -> awaitable<void> {
    co_await accept_peer_to_peer(sender, punch, peer, *clock);
  };
  async_util::Executor ex = co_await async_util::current_executor();
  // Ends by itself with its punch (at the latest after the punch's own time-out).
  async_util::spawn(ex, std::move(direct)).detach();

  prot::CompleteBrokeredConnection complete{client.matching_id, request};
  // Gets a copy of the same punch that the direct task holds, which is how both legs leave from
  // one port.
  Result<Stream> leg = co_await connect_to_relay(server, complete, *punch);
  if (!leg.ok()) co_return ann_err(leg.error(), "starting connection");
  DOVRANEL_DEBUG(kTarget, "Established matched connection: {}", client.matching_id.to_string());
  if (!server.sender.try_send(std::move(leg).value()).ok()) co_return Error("server died");
  co_return Status();
}

awaitable<void> accept_peer_to_peer(StreamSender sender, hole_punch::HolePunch hole_punch,
                                    prot::HolePunchResponse peer_info, async_util::Clock& clock) {
  Result<tcp::socket> socket =
      co_await hole_punch.punch_hole(std::move(peer_info), connect::kPunchTimeout, clock);
  if (!socket.ok()) co_return;
  // The endpoint is wanted only for the log line. If it cannot be read, the stream is still handed
  // over.
  boost::system::error_code ec;
  tcp::endpoint remote = socket->remote_endpoint(ec);
  if (!ec)
    DOVRANEL_INFO(kTarget, "Received peer-to-peer connection from {}",
                  hole_punch::to_socket_addr(remote).to_string());
  (void)sender.try_send(connection::plain_tcp(std::move(socket).value()));
}

// Both adapters share the one key-value store, so blobs and journals end up in the same directory.
// The buffered layers keep it alive through their adapters.
ServingStores ServingStores::open(const std::filesystem::path& main_dir,
                                  async_util::Clock& clock) {
  ServingStores s;
  s.kv = std::make_shared<db_server::DiskKvStore>(main_dir / "db", clock);
  s.blobs = std::make_shared<db_server::BufferedBlobStore>(
      std::make_shared<db_server::KvToBlob>(s.kv));
  s.logs =
      std::make_shared<db_server::BufferedLogStore>(std::make_shared<db_server::KvToLog>(s.kv), clock);
  return s;
}

awaitable<Status> ServingStores::store_all() const {
  // Blobs first: a journal event names blobs that must be stored before it.
  Status blobs_stored = co_await blobs->flush();
  // Runs even when the blob flush failed, so the journals are closed either way. If both fail, the
  // caller sees the blob error.
  Status logs_stored = co_await logs->close();
  if (!blobs_stored.ok()) co_return blobs_stored;
  co_return logs_stored;
}

server::Server start_server(const ServingStores& stores, std::shared_ptr<const Config> config,
                            async_util::Receiver<Stream> streams, server::ServerSettings settings,
                            prot::SourceOfTruth source_of_truth, const async_util::Executor& ex,
                            async_util::Clock& clock) {
  server::Server::Parts parts;
  parts.blob_store = stores.blobs;
  parts.log_store = stores.logs;
  parts.config = std::move(config);
  parts.web_client = std::make_shared<http::Client>();
  parts.source_of_truth = std::move(source_of_truth);
  parts.settings = std::move(settings);
  parts.clock = &clock;
  server::Server server(std::move(parts));
  // The accept loop holds the server's shared state itself, so returning the handle by value does
  // not disturb it.
  server.start(ex, std::move(streams));
  return server;
}

// Matches already being answered are detached and not in this group. They run to their own end,
// and until then their channel senders keep the server's stream queue open.
RunningLocalServer::~RunningLocalServer() { tasks.close(); }

awaitable<std::unique_ptr<RunningLocalServer>> start_local_server(LocalServerArgs args) {
  auto running = std::make_unique<RunningLocalServer>();
  async_util::Executor ex = co_await async_util::current_executor();
  // The accept task and the advertising task take copies of `sender`. This local one goes when
  // startup returns, so the channel then stays open only through the copies held by the tasks.
  auto [sender, streams] = async_util::unbounded_channel<Stream>();

  // The connection bounds are set further down from the open-file limit. With 1024 descriptors,
  // 1024 / 4 = 256 unauthenticated connections are allowed in all and 256 / 8 = 32 per address;
  // with 65536 both values are capped, at 1024 and 128.
  server::ServerSettings settings;
  settings.api_base = args.api_base;
  // The server refuses clients whose namespace belongs to a different account.
  settings.user_id = args.credentials.user_id;
  // The store holds every synchronised content, unsealed unless end-to-end sealing is on: for
  // this machine's user only, whatever the mode of the main directory.
  auto make_private = [dir = args.main_dir / "db"] {
    return fs::make_owner_only_dir_blocking(dir);
  };
  // Directory work blocks, so it runs away from the coroutine's thread, but it is awaited here so
  // that it ends before the store is opened.
  Status made = co_await async_util::spawn_blocking_result(make_private);
  if (!made.ok()) DOVRANEL_ERROR(kTarget, "Could not protect the store: {}", made.error().text());
  // Peers that have not authenticated may use only part of the descriptors.
  settings.fit_to_descriptors(raise_open_file_limit());
  // What a killed daemon was writing into the store stays there until this start removes it.
  co_await db_server::DiskKvStore::remove_leftovers(args.main_dir / "db");
  running->stores = ServingStores::open(args.main_dir, *args.clock);
  running->server = start_server(running->stores, args.config, std::move(streams),
                                 std::move(settings), prot::SourceOfTruth::machine(args.unique_id),
                                 ex, *args.clock);

  const std::string address = args.expose ? "0.0.0.0" : "127.0.0.1";
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  // The configured port applies to the loopback listener too. Port 0 lets the system choose one,
  // which is why the bound endpoint is read back below.
  const tcp::endpoint where(asio::ip::make_address_v4(address), args.expose_port);
  listener.open(where.protocol(), ec);
  // Has to be set before bind to take effect. Every step runs only if the ones before it
  // succeeded, so `ec` keeps the first failure.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(where, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    DOVRANEL_ERROR(kTarget, "Could not start local listener: {}",
                   Error::from_errno(ec.value()).text());
  } else {
    // A separate error code, because failing to read the address does not stop the listener: it
    // still accepts, but no port or route is recorded.
    boost::system::error_code local_ec;
    tcp::endpoint bound = listener.local_endpoint(local_ec);
    if (!local_ec) {
      running->listener_port = bound.port();
      if (args.expose) running->exposed_port = bound.port();
      running->routes[args.unique_id] = config::Route{address, bound.port(), true};
      DOVRANEL_INFO(kTarget, "Bound local listener to {}:{}", address, bound.port());
    }
    // The lambda is mutable because the acceptor can only be moved, not copied. The address had to
    // be read before this move.
    auto accept = [listener = std::move(listener), sender = sender,
                   clock = args.clock]() mutable -> awaitable<void> {
      co_await accept_local_connections(std::move(listener), std::move(sender), *clock);
    };
    running->tasks.spawn(async_util::make_strand(ex), std::move(accept));
  }

  // Built after the listener block because it copies `exposed_port`, which is set there. It owns
  // its values since `args` ends with this coroutine.
  LocalServer advertiser{.relay_host = args.relay_host,
                         .relay_port = args.relay_port,
                         .credentials = args.credentials,
                         .sender = sender,
                         .unique_id = args.unique_id,
                         .config = args.config,
                         .exposed_port = running->exposed_port,
                         .connect_settings = args.connect_settings,
                         .clock = args.clock};
  auto advertise = [advertiser = std::move(advertiser)]() mutable -> awaitable<void> {
    co_await advertise_loop(std::move(advertiser));
  };
  running->tasks.spawn(async_util::make_strand(ex), std::move(advertise));
  co_return running;
}

}  // namespace dovranel::local_server
