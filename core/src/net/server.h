// The serving side of a source of truth: the accept loop over the connection channel, the
// first frame of each stream, the greeting and login-token check against the web API, and the
// `ServerWorker` that serves a namespace's journal to one client.
//
// One served client, in order: the first frame (a `ConnectionRequest`, bounded by
// `ServerSettings::first_frame_timeout`); the encrypted link keyed by this machine's source of
// truth; the client's `ClientHello` (at most `first_message_timeout`); the token check; one
// changelist from the client's offset to the end of the journal, which the client acknowledges;
// then two workers side by side: the push worker sends every further journal event (clients that
// pull only), and the respond worker commits the client's events, each in a task of its own.
//
// Tasks. The server owns every task it starts: the accept loop, one task per connection (their
// number is `connections()`), and within a connection its two workers and its commits. When a
// connection ends, its commits still waiting for blobs from the client fail, the others may
// finish within a few seconds, and what is left then is cancelled: nothing of a gone connection
// stays behind. `stop` ends them all.
//
// Token check. The token must be non-empty, at most `kMaxTokenBytes` long and alphanumeric (Unicode
// letters and numerals); otherwise it is refused without a request, and a refused token is never
// repeated in logs or notices ("malformed token of N bytes"). The namespace must belong to this
// machine's own account (`ServerSettings::user_id`). Every other token is looked up with the web
// API ("token/<token>" below the base address, bounded by `token_timeout`): 404 refuses it, an
// answer for another user refuses it, an answer that is not an `AuthResponse` drops the connection
// without notice. At most `ServerSettings::max_token_checks` lookups are under way at once; a
// connection waits for its turn within `token_timeout`, else it is dropped.
//
// Before its token is accepted a connection is unauthenticated, and holds little: its link takes
// frames of at most `kUnauthenticatedFrameLength` bytes (a longer one drops it), and it is held
// no longer than its time-outs allow. The server takes at most `max_unauthenticated` of them at
// once, and at most `max_unauthenticated_per_address` from one remote address: a stream beyond
// either bound is closed at once, without a byte read or written (logged as "Refused {}
// connections from peers that have not authenticated: at most {} at once, {} per address", at
// most once per `kRefusalLogInterval`). Once served, a connection has at most
// `kEventsInFlight` of its events committed at once; the next event waits, and the client with
// it, until one of them has ended.
//
// Opening changelist. A changelist of more paths than one frame can carry is cut: the changelist
// covers the longest prefix of the journal that fits, and the rest of the journal follows as
// ordinary events, in order.
//
// Commit. An incoming event is written only once the blobs it names are in the store and stored
// durably, and acknowledged only once the journal holding it is flushed to disk. An event whose
// `uuid` is already in the journal (a retried delivery whose `Ack` was lost) is acknowledged
// again, after a flush, without being written twice. The events a client sent one right after
// another (those queued when the first is taken, within `kEventsInFlight`) are committed as a
// group: those whose blobs are in the store are written under one hold of the journal and
// flushed together, then acknowledged (an event among them whose blobs are not kept for good is
// left out and fails alone); each of the others is committed on its own once its blobs are
// fetched, holding back none of the group.
//
// Log lines carry the target "dovranel::server".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_util.h"
#include "base/common.h"
#include "protocol/connection.h"
#include "storage/db.h"
#include "storage/db_server.h"
#include "base/http.h"
#include "protocol/prot.h"

namespace dovranel::server {

inline constexpr std::string_view kTarget = "dovranel::server";

// The longest login token the server looks up; a longer one is refused ("token too long (N
// bytes)") without a request.
inline constexpr size_t kMaxTokenBytes = 1024;
// The longest frame a client may send before its token is accepted: its `ClientHello` with
// room to spare.
inline constexpr size_t kUnauthenticatedFrameLength = 16 * 1024;
// The events of one served connection committed at once.
inline constexpr size_t kEventsInFlight = 64;
// The shortest time between two lines about refused connections.
inline constexpr std::chrono::seconds kRefusalLogInterval{10};
// How long a stop waits for the connections it cancelled to end.
inline constexpr std::chrono::seconds kStopCancelBound{2};

// The web API's address, shared with setup.
using http::api_base;
using http::kDefaultApiBase;

struct ServerSettings {
  // The web API's base address (absolute; ends in "/" when it has a path).
  std::string api_base = std::string(kDefaultApiBase);
  // This machine's account: only its namespaces are served.
  std::string user_id;
  // Bounds the wait for a free token check and then the lookup itself.
  std::chrono::nanoseconds token_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds first_frame_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds first_message_timeout = std::chrono::seconds(5);
  // Token lookups under way at once.
  size_t max_token_checks = 32;
  // Connections that have not passed their token check yet, in all and per remote address.
  size_t max_unauthenticated = 256;
  size_t max_unauthenticated_per_address = 32;

  // Sets the bounds on unauthenticated connections for a process that may hold `descriptors`
  // open files: a quarter of them in all (at least 16, at most 1024) and an eighth of that per
  // address (at least 4, at most 128), so that most descriptors stay for the daemon's own
  // files, stores and control channel whatever peers do.
  void fit_to_descriptors(uint64_t descriptors);
};

// Why the token of a client of the account `client_user` is refused without a lookup by the
// server of the account `own_user` ("invalid token" for an empty one, "token too long (N
// bytes)", "malformed token (N bytes)", "this source of truth does not serve the account
// \"<user>\""), or nothing when it is to be looked up. The token itself never appears.
std::optional<std::string> token_refusal(std::string_view token, std::string_view client_user,
                                         std::string_view own_user);

// The paths one changelist frame can carry (the encrypted frame limit, less the message's fixed
// part, divided by one entry's size).
size_t max_changelist_entries();

using Stream = std::unique_ptr<connection::TcpOrTls>;

// The serving side of one daemon: a cheap handle; copies share everything.
class Server {
 public:
  struct Parts {
    // Asked (`wait_stored`) that an event's blobs are kept for good before the event is
    // committed.
    std::shared_ptr<db::BlobStore> blob_store;
    std::shared_ptr<db::LogStore> log_store;
    std::shared_ptr<const Config> config;
    std::shared_ptr<const http::Client> web_client;
    prot::SourceOfTruth source_of_truth;
    ServerSettings settings;
    // Times the time-outs and stamps committed events; must outlive every task of the server.
    async_util::Clock* clock = &async_util::real_clock();
    // Paths per opening changelist; 0: `max_changelist_entries()`. Tests make it small.
    size_t changelist_limit = 0;
  };

  explicit Server(Parts parts);

  // Logs "Started local server with channel" and starts the accept loop on `ex`, which runs
  // until `streams` ends or a stop. Every stream taken is served by a task of the server's own
  // (logged as "{} connections" with the number of connections then served, the new one
  // included).
  void start(const async_util::Executor& ex, async_util::Receiver<Stream> streams) const;

  // Stops the server: the accept loop ends and drops `streams` (what it still holds is closed,
  // and senders fail from then on); connections that have not passed their token check end at
  // once; served connections take no further message, commit within a few seconds what their
  // clients provided, and end. Waits for all of it, at most `grace`, then cancels what is left
  // and waits for that, at most `kStopCancelBound`: a connection still running then (one held
  // in a wait that no cancellation ends, as a job on the blocking pool is) is left to end by
  // itself, logged as "Stopping the server: {} connections did not end within {}s of their
  // cancellation; leaving them" (WARN). A later call waits in the same way.
  async_util::awaitable<void> stop(async_util::Duration grace = std::chrono::seconds(10)) const;

  // The connections being served now (their tasks, from the first frame on, have not ended).
  size_t connections() const;

  // Serves a stream whose first frame, `request`, the caller has already read (a relay that
  // reads it to decide where the stream goes); the rest is as for an accepted stream, on the
  // caller's task, which owns it.
  async_util::awaitable<void> handle_request(Stream stream, prot::ConnectionRequest request) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace dovranel::server
