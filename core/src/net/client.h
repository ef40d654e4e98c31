// The client of one synchronised root: the connection it keeps to the folder's source of truth
// (`run_client_loop`), and the delivery of the root's local events with their acknowledgements
// (`Client::deliver_event`).
//
// One connection, in order: `connect` (a route, the relay, or a brokered and possibly punched
// stream) under the connect time-out; the encrypted link keyed by the source of truth; the
// connection's blob exchange; `ClientHello` with the running offset; the first message, which
// must be a changelist (its `start` is checked against the running offset, which then becomes
// its `end`); the changelist handed to the engine; `AckChangelist`; the blob exchange published
// to the root's blob overlord. Then three parts run until the first of them ends, which ends
// the connection:
//  - the incoming half routes `Event`s to the event handler, completes deliveries on `Ack` and
//    hands blob messages to the blob exchange;
//  - the event handler checks that each event continues the running offset, fetches the blobs
//    of a foreign event that the root's store does not hold already (those the source of truth
//    pushed ahead of it are there), advances the offset and hands the event on as a one-entry
//    changelist (the root's own events too: their blobs are local, so nothing is fetched). A
//    failed fetch or an event that does not continue the offset ends the connection, so the next
//    greeting starts again from the running offset and nothing is skipped;
//  - the outgoing half publishes the client to the root's event overlord and sends what the
//    deliveries queued, in batches of what is queued at once (at most `kSendBatch`): the
//    journal counts and ledger records of a batch's events are put on disk by one save, the
//    path and content blobs of all its events are pushed, then its events go out in order.
//
// Reconnects. A connect that fails, and a connection that ends before its first changelist has
// arrived (a refused token, a source of truth that closes at once), count as failures: the loop
// waits 1 s, and 2 s from the 60th consecutive failure on. The count goes back to 0 once a first
// changelist has arrived; a connection lost after that is reopened at once.
//
// Deliveries. One hand-off of the engine is one `Event`, built on the first call for its `uuid`
// and kept across the overlord's retries: it is counted up in the root's journal of
// unacknowledged events once and counted down once, when the source of truth acknowledges that
// `uuid` (the source of truth acknowledges a repeated `uuid` again without a second commit).
// The engine records each state it hands on as sent in the root's ledger
// (`ledger::Ledger::sent`); the event goes out only once that record and the journal's count are
// on disk (the outgoing half saves them for its batch; a failed save fails the batch's deliveries
// with "saving the journal: <cause>" and none of them goes out). In a root that pushes and pulls, the acknowledgement, the event's return (its place
// in the journal) and the opening changelists that cover it are reported to the ledger, which
// keeps the state as this machine's own until the journal moves its path on after it. A
// restarted engine tells by it its own states in its first changelist from another machine's. A
// call that is cancelled (a newer connection published the client again) removes its waiter,
// and the outgoing half skips a queued event without a waiter or queued before the latest
// publication (the overlord restarts those calls, which queue it again); a call that came
// through an earlier publication and registers after the latest one queues nothing (it is
// restarted too), so a retried delivery is sent once per connection. A delivery waiting 15 s
// logs one WARN (one timer of the loop serves them all). The source of truth takes what a
// connection sends only after that connection's opening changelist, so a delivery keeps
// the end of the opening changelist of the first connection that sent it (`taken_from`): the
// engine tells by it its own events that a reconnect's opening changelist may hold from those
// that follow it. Such an event, gone out on an earlier connection and not acknowledged, may be
// among those a reconnect's opening changelist merges (taken before the connection was lost) or
// not; the engine takes it as among them. So it is not sent again at once when the changelist
// names its path (and merges several events): it waits until the engine has applied the path's
// entry (`entry_decided`). When the path took the changelist's state, the event is withdrawn
// (counted down and completed without going out: its content is the conflict copy's now, and
// sent again it would overwrite the changelist's state everywhere); otherwise it goes out again.
//
// Log lines have the target "dovranel::client" (the ends of the halves and of single events go
// through `log_unit_err`, target "dovranel::common"). Text a peer sent is shown with control
// characters removed.
//
// Threads: a `Client` may be used from any task; its state is behind its own locks. The loop
// and its connection run on the loop's executor. Time (connect time-out, back-off, the WARN)
// comes from `ClientSettings::clock`.
//
// Cancellation: cancelling `run_client_loop` ends the current connection where it stands; the
// `Client` keeps its offset, queued messages and deliveries. A cancelled `deliver_event` leaves
// the delivery counted (its `Ack` still counts it down) and takes its waiter away.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async_util.h"
#include "base/common.h"
#include "config.h"
#include "net/connect.h"
#include "storage/db.h"
#include "engine/hand_off.h"
#include "storage/persist.h"
#include "protocol/prot.h"
#include "shared.h"
#include "engine/syncblob.h"

namespace dovranel::client {

using async_util::awaitable;

inline constexpr std::string_view kTarget = "dovranel::client";
// How long a delivery waits for its `Ack` before it logs a warning (once).
inline constexpr async_util::Duration kAckWarnDelay = std::chrono::seconds(15);
// The pause after a failed connection attempt: `kShortBackoff` until the failure count reaches
// `kLongBackoffFrom`, `kLongBackoff` from then on.
inline constexpr async_util::Duration kShortBackoff = std::chrono::seconds(1);
inline constexpr async_util::Duration kLongBackoff = std::chrono::seconds(2);
inline constexpr uint64_t kLongBackoffFrom = 60;
// How many acknowledged deliveries keep where their events may have been taken, for the engine's
// look at a reconnect's opening changelist (their events come back soon after).
inline constexpr size_t kTakenKept = 4096;
// The most queued events the outgoing half takes as one batch.
inline constexpr size_t kSendBatch = 64;

// The pause after the `failures`-th consecutive failed attempt (from 1).
async_util::Duration backoff_for(uint64_t failures);

// The fixed settings of one root's client.
struct ClientSettings {
  // The relay (named in "Could not connect to {}:{}: {}" even when a route is used).
  std::string host;
  uint16_t port = 0;
  std::shared_ptr<const connect::Routes> routes = std::make_shared<const connect::Routes>();
  bool require_direct_connection = false;
  // The connect target, and the input of the link key.
  prot::SourceOfTruth source_of_truth;
  // `user_id` and `authentication_token` go to `connect`; the token also into the greeting.
  config::Credentials credentials;
  RwMode mode;
  db::NamespaceRef ns;
  // The root's blob store, given to each connection's blob exchange. Not null.
  std::shared_ptr<db::BlobStore> blob_store;
  // Where changelists for the engine go.
  std::optional<async_util::Sender<prot::ChangelistAndRange>> changelists;
  // Connect time-out and the links' settings. Not null.
  std::shared_ptr<const Config> config;
  // Receives each connection's blob exchange.
  std::optional<syncblob::BlobSyncOverlord> blob_overlord;
  // Receives the client at the start of each connection's outgoing half.
  syncfs::ClientOverlord event_overlord;
  // The root's state, for the journal counts of deliveries.
  std::optional<persist::PersistHandle> state;
  // Names the connection in its log lines and labels its incoming half; roots give none.
  std::optional<std::string> name;
  // Relay fallbacks and hole-punch discovery of `connect`.
  connect::Settings connect_settings;
  // Must outlive the client and its tasks.
  async_util::Clock* clock = &async_util::real_clock();
};

// The handle shared by the loop, the connections, the event overlord and every delivery.
// Make it with `Client::create`; it lives as long as the root.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // A client starting from the running offset `offset` (the root's saved offset) that stamps
  // `dedup_id` (the root's) as the `source` of its events.
  static std::shared_ptr<Client> create(ClientSettings settings, LogOffset offset, Uuid dedup_id);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Delivers the local change `kind` as the event `uuid` and completes once the source of truth
  // has acknowledged it (see the file comment). Fails with "could not journal write" when the
  // root's state has ended (nothing is counted or sent), with "Sending <uuid> failed" when
  // the outgoing queue is closed, and with "saving the journal: <cause>" when its count could
  // not be put on disk (it did not go out).
  // `publication` is that of the handle (`event_client`) the call came through: a call through
  // an earlier one than the latest queues nothing (the overlord restarts it on the latest, which
  // sends it), and still completes once the event is acknowledged.
  awaitable<Status> deliver_event(EventKind kind, Uuid uuid, uint64_t publication);

  // What the engine holds: forwards to this client while it lives (fails with "client is gone"
  // after), as the client's latest publication.
  syncfs::ClientRef event_client();

  const ClientSettings& settings() const { return settings_; }
  const Uuid& dedup_id() const { return dedup_id_; }
  // The running offset.
  awaitable<LogOffset> offset();
  // Deliveries counted and not yet acknowledged, and the waiters registered for them.
  size_t pending_deliveries() const;
  size_t waiters() const;

  // For the connection: completes the delivery `uuid` as acknowledged (counting it down); an
  // unknown `uuid` changes nothing.
  void acknowledge(const Uuid& uuid);
  // Where the source of truth may have taken the event of the delivery `uuid` (see
  // `syncfs::EventClient::taken_from`): the end of the opening changelist of the first
  // connection that sent it. Kept for the last `kTakenKept` acknowledged deliveries too.
  std::optional<uint64_t> taken_from(const Uuid& uuid) const;
  // The engine has decided the entry of `path_id` in the opening changelist ending at the journal
  // index `end` (see the file comment): the deliveries of the path held back for it are withdrawn
  // when `replaced` (also those held back for a later one), else sent again.
  void entry_decided(const Id& path_id, uint64_t end, bool replaced);

  struct Outgoing;
  struct Connection;

 private:
  friend awaitable<void> run_client_loop(std::shared_ptr<Client> client);
  friend struct Connection;
  Client(ClientSettings settings, LogOffset offset, Uuid dedup_id);

  struct Delivery {
    Event event;
    persist::JournalKey key;
    async_util::TimePoint started;
    bool warned = false;
    // Told the outcome: success once acknowledged (or withdrawn), else why it did not go out.
    std::map<uint64_t, async_util::OneshotSender<Status>> waiters;
    // The end of the opening changelist of the first connection that sent the event.
    std::optional<uint64_t> taken_from;
    // Not sent again until the engine has decided the entry of the event's path in the opening
    // changelist that ends at this journal index.
    std::optional<uint64_t> held_for;
    // Its count in the root's journal is on disk (or the state is kept in memory only).
    bool journaled = false;
  };
  // Holds back the deliveries that went out on an earlier connection and whose paths `opening`
  // (a connection's opening changelist merging several events) names; returns their paths.
  std::vector<Id> hold_for(const prot::ChangelistAndRange& opening);
  // Removes the delivery at `it` (`mu_` held) and keeps where it was taken; returns it.
  Delivery take_delivery(std::unordered_map<Uuid, Delivery>::iterator it);
  // Counts a delivery down in the root's journal with `update`.
  void count_down(persist::Update update);
  // Completes the waiters of a delivery taken out.
  static void release(Delivery& done);
  // The root's own event `e` came back as the journal's event before the index `end`.
  void came_back(const Event& e, uint64_t end);
  // A connection's opening changelist, ending at the journal index `end`, covers every event
  // acknowledged so far.
  void covered(uint64_t end);
  // Notes that the delivery `uuid` goes out on a connection whose opening changelist ended at
  // the journal index `opened_at` (kept when it went out before).
  void mark_sent(const Uuid& uuid, uint64_t opened_at);
  // Removes one waiter of a delivery (when the delivery is still there).
  void drop_waiter(const Uuid& uuid, uint64_t registration);
  // Removes one waiter of a delivery, telling it `failure`.
  void fail_waiter(const Uuid& uuid, uint64_t registration, const Error& failure);
  // The waiters of the queued events among `batch` whose counts in the root's journal are not
  // known to be on disk yet.
  std::vector<std::pair<Uuid, uint64_t>> unjournaled(const std::vector<Outgoing>& batch) const;
  // Notes that the counts of these deliveries are on disk.
  void mark_journaled(const std::vector<std::pair<Uuid, uint64_t>>& waiters);
  // Puts the root's journal counts and the ledger's records queued so far on disk.
  awaitable<Status> save_journal();
  // True when the delivery `uuid` still has the waiter `registration` and it registered after
  // the client's latest publication (a call from before it is being restarted by the overlord,
  // which queues the event again).
  bool is_current(const Uuid& uuid, uint64_t registration) const;
  // Publishes the client to the event overlord, making the registrations so far stale.
  void publish();
  // Marks warned, and returns, the deliveries that someone waits for and that have waited
  // `kAckWarnDelay` by `now`; the earliest time another of them is due, if any.
  std::pair<std::vector<Uuid>, std::optional<async_util::TimePoint>> take_warnings(
      async_util::TimePoint now);

  // Not changed after construction (its handles are used through non-const members).
  ClientSettings settings_;
  const Uuid dedup_id_;
  async_util::Mutex<LogOffset> offset_;

  std::unique_ptr<async_util::Sender<Outgoing>> outgoing_;
  // Taken by the outgoing half of each connection in turn.
  std::unique_ptr<async_util::Mutex<async_util::Receiver<Outgoing>>> outgoing_queue_;

  mutable std::mutex mu_;  // Guards the members below; held for one lookup or update only.
  std::unordered_map<Uuid, Delivery> deliveries_;
  // `taken_from` of acknowledged deliveries that went out, the oldest first in `taken_order_`.
  std::unordered_map<Uuid, uint64_t> taken_;
  std::deque<Uuid> taken_order_;
  // The deliveries held back (`Delivery::held_for`) by path.
  std::unordered_map<Id, std::vector<Uuid>> held_;
  // The latest acknowledged delivery per (path, content) whose event has not come back on this
  // connection yet (cleared by each opening changelist, which covers them all).
  std::map<persist::JournalKey, Uuid> latest_acked_;
  uint64_t next_registration_ = 0;
  // Told of each call waiting for a delivery, for the loop's warnings.
  async_util::Notify delivery_added_;
  // The first registration made after the latest publication.
  uint64_t published_from_ = 0;
  // The number of the latest publication (0 before the first).
  uint64_t publication_ = 0;
};

// A message queued for the outgoing half; an event names the delivery waiter it was queued for.
struct Client::Outgoing {
  prot::ProtocolMessage message;
  std::optional<std::pair<Uuid, uint64_t>> waiter;
};

// Keeps the root's connection to its source of truth, reconnecting for ever (see the file
// comment). Never returns; ends only when cancelled.
awaitable<void> run_client_loop(std::shared_ptr<Client> client);

}  // namespace dovranel::client
