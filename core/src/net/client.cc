#include "net/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "protocol/connection.h"
#include "protocol/crypt.h"
#include "base/log.h"

namespace dovranel::client {

namespace {

using prot::ProtocolMessage;
using Link = connection::MessageConnection<ProtocolMessage>;
using Stream = std::unique_ptr<connection::TcpOrTls>;
using async_util::Unit;

// What the engine holds: it must not keep the client alive (the client's overlord holds it).
// One is made for each publication of the client, whose number it passes on.
class ClientProxy final : public syncfs::EventClient {
 public:
  ClientProxy(std::weak_ptr<Client> client, uint64_t publication)
      : client_(std::move(client)), publication_(publication) {}
  awaitable<Status> deliver_event(EventKind kind, Uuid uuid) override {
    std::shared_ptr<Client> c = client_.lock();
    if (!c) co_return Error("client is gone");
    co_return co_await c->deliver_event(std::move(kind), uuid, publication_);
  }
  std::optional<uint64_t> taken_from(const Uuid& uuid) const override {
    std::shared_ptr<Client> c = client_.lock();
    if (!c) return 0;
    return c->taken_from(uuid);
  }
  void entry_decided(const Id& path_id, uint64_t end, bool replaced) override {
    if (std::shared_ptr<Client> c = client_.lock()) c->entry_decided(path_id, end, replaced);
  }

 private:
  std::weak_ptr<Client> client_;
  uint64_t publication_;
};

// How one connection ended: its handshake error, if any, and whether a first changelist arrived.
struct Outcome {
  Status result;
  bool established = false;
};

// Cuts a connection's socket when the connection ends. The blob exchange a supervisor still
// holds keeps a sending end of the link, which would keep the link open until the next
// connection replaces it. Holds its own descriptor of the socket, so the number it shuts down is
// never one the process has reused meanwhile.
class SocketCutter {
 public:
  explicit SocketCutter(int fd) : fd_(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1) {}
  ~SocketCutter() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  SocketCutter(const SocketCutter&) = delete;
  SocketCutter& operator=(const SocketCutter&) = delete;

 private:
  int fd_;
};

Status flatten(Result<Status> joined) {
  if (!joined.ok()) return std::move(joined).error();
  return std::move(joined).value();
}

}  // namespace

async_util::Duration backoff_for(uint64_t failures) {
  return failures < kLongBackoffFrom ? kShortBackoff : kLongBackoff;
}

// ---- Client ---------------------------------------------------------------------------------

Client::Client(ClientSettings settings, LogOffset offset, Uuid dedup_id)
    : settings_(std::move(settings)), dedup_id_(dedup_id), offset_(offset) {
  auto [tx, rx] = async_util::unbounded_channel<Outgoing>();
  outgoing_ = std::make_unique<async_util::Sender<Outgoing>>(std::move(tx));
  outgoing_queue_ =
      std::make_unique<async_util::Mutex<async_util::Receiver<Outgoing>>>(std::move(rx));
}

std::shared_ptr<Client> Client::create(ClientSettings settings, LogOffset offset, Uuid dedup_id) {
  return std::shared_ptr<Client>(new Client(std::move(settings), offset, dedup_id));
}

syncfs::ClientRef Client::event_client() {
  std::lock_guard g(mu_);
  return std::make_shared<ClientProxy>(weak_from_this(), publication_);
}

awaitable<LogOffset> Client::offset() {
  auto g = co_await offset_.lock();
  co_return *g;
}

size_t Client::pending_deliveries() const {
  std::lock_guard g(mu_);
  return deliveries_.size();
}

size_t Client::waiters() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& [uuid, d] : deliveries_) n += d.waiters.size();
  return n;
}

void Client::drop_waiter(const Uuid& uuid, uint64_t registration) {
  std::lock_guard g(mu_);
  auto it = deliveries_.find(uuid);
  if (it != deliveries_.end()) it->second.waiters.erase(registration);
}

void Client::fail_waiter(const Uuid& uuid, uint64_t registration, const Error& failure) {
  std::optional<async_util::OneshotSender<Status>> waiter;
  {
    std::lock_guard g(mu_);
    auto it = deliveries_.find(uuid);
    if (it == deliveries_.end()) return;
    auto w = it->second.waiters.find(registration);
    if (w == it->second.waiters.end()) return;
    waiter.emplace(std::move(w->second));
    it->second.waiters.erase(w);
  }
  (void)waiter->send(Status(failure));
}

std::vector<std::pair<Uuid, uint64_t>> Client::unjournaled(const std::vector<Outgoing>& batch) const {
  std::vector<std::pair<Uuid, uint64_t>> out;
  std::lock_guard g(mu_);
  for (const Outgoing& item : batch) {
    if (!item.waiter) continue;
    auto it = deliveries_.find(item.waiter->first);
    if (it != deliveries_.end() && !it->second.journaled) out.push_back(*item.waiter);
  }
  return out;
}

void Client::mark_journaled(const std::vector<std::pair<Uuid, uint64_t>>& waiters) {
  std::lock_guard g(mu_);
  for (const auto& [uuid, registration] : waiters) {
    auto it = deliveries_.find(uuid);
    if (it != deliveries_.end()) it->second.journaled = true;
  }
}

awaitable<Status> Client::save_journal() {
  Status saved = co_await settings_.state->flush();
  // And the ledger's records of the states as sent from here (`ledger::Ledger::sent`).
  if (saved.ok() && settings_.state->ledger()) saved = co_await settings_.state->ledger()->flush();
  co_return saved;
}

bool Client::is_current(const Uuid& uuid, uint64_t registration) const {
  std::lock_guard g(mu_);
  if (registration < published_from_) return false;
  auto it = deliveries_.find(uuid);
  return it != deliveries_.end() && it->second.waiters.contains(registration) &&
         !it->second.held_for;
}

std::vector<Id> Client::hold_for(const prot::ChangelistAndRange& opening) {
  std::vector<Id> held;
  if (opening.end.index <= opening.start.index + 1) return held;
  std::lock_guard g(mu_);
  for (auto& [uuid, d] : deliveries_) {
    const Id& path = std::get<Write>(d.event.data.value).path;
    if (!d.taken_from || !opening.changelist.entries.contains(path)) continue;
    if (!d.held_for) {
      held_[path].push_back(uuid);
      held.push_back(path);
    }
    d.held_for = opening.end.index;
  }
  return held;
}

void Client::entry_decided(const Id& path_id, uint64_t end, bool replaced) {
  std::vector<Delivery> withdrawn;
  std::vector<Outgoing> again;
  {
    std::lock_guard g(mu_);
    auto held = held_.find(path_id);
    if (held == held_.end()) return;
    std::vector<Uuid> still;
    for (const Uuid& uuid : held->second) {
      auto it = deliveries_.find(uuid);
      if (it == deliveries_.end()) continue;
      Delivery& d = it->second;
      if (!replaced && *d.held_for != end) {
        still.push_back(uuid);
        continue;
      }
      d.held_for.reset();
      if (replaced) {
        withdrawn.push_back(take_delivery(it));
        continue;
      }
      // The latest call for it sends it; an older one is being restarted and sends it then.
      if (!d.waiters.empty() && d.waiters.rbegin()->first >= published_from_) {
        again.push_back(
            Outgoing{ProtocolMessage(d.event), std::make_pair(uuid, d.waiters.rbegin()->first)});
      }
    }
    if (still.empty()) {
      held_.erase(held);
    } else {
      held->second = std::move(still);
    }
  }
  for (Delivery& d : withdrawn) {
    DOVRANEL_DEBUG(kTarget, "Event {} is not sent again: its path took the state of a changelist",
                   d.event.uuid.to_string());
    // Not acknowledged: the state is no change of this machine's that the journal holds.
    count_down(persist::journal_ack(d.key));
    release(d);
  }
  for (Outgoing& item : again) (void)outgoing_->try_send(std::move(item));
}

void Client::publish() {
  syncfs::ClientRef published;
  {
    std::lock_guard g(mu_);
    published_from_ = next_registration_;
    published = std::make_shared<ClientProxy>(weak_from_this(), ++publication_);
  }
  settings_.event_overlord.set_actor(std::move(published));
}

void Client::mark_sent(const Uuid& uuid, uint64_t opened_at) {
  std::lock_guard g(mu_);
  auto it = deliveries_.find(uuid);
  if (it != deliveries_.end() && !it->second.taken_from) it->second.taken_from = opened_at;
}

std::optional<uint64_t> Client::taken_from(const Uuid& uuid) const {
  std::lock_guard g(mu_);
  auto it = deliveries_.find(uuid);
  if (it != deliveries_.end()) return it->second.taken_from;
  auto kept = taken_.find(uuid);
  if (kept != taken_.end()) return kept->second;
  return 0;
}

std::pair<std::vector<Uuid>, std::optional<async_util::TimePoint>> Client::take_warnings(
    async_util::TimePoint now) {
  std::vector<Uuid> due;
  std::optional<async_util::TimePoint> next;
  std::lock_guard g(mu_);
  for (auto& [uuid, d] : deliveries_) {
    if (d.warned || d.waiters.empty()) continue;
    const async_util::TimePoint at = d.started + kAckWarnDelay;
    if (at <= now) {
      d.warned = true;
      due.push_back(uuid);
    } else if (!next || at < *next) {
      next = at;
    }
  }
  return {std::move(due), next};
}

Client::Delivery Client::take_delivery(std::unordered_map<Uuid, Delivery>::iterator it) {
  Delivery done = std::move(it->second);
  const Uuid uuid = it->first;
  deliveries_.erase(it);
  if (done.taken_from && taken_.emplace(uuid, *done.taken_from).second) {
    taken_order_.push_back(uuid);
    if (taken_order_.size() > kTakenKept) {
      taken_.erase(taken_order_.front());
      taken_order_.pop_front();
    }
  }
  return done;
}

void Client::count_down(persist::Update update) {
  if (!settings_.state || !settings_.state->update(std::move(update)).ok())
    DOVRANEL_ERROR(kTarget, "Persist thread dead");
}

void Client::release(Delivery& done) {
  for (auto& [registration, waiter] : done.waiters) (void)waiter.send(Status());
}

void Client::acknowledge(const Uuid& uuid) {
  std::optional<Delivery> done;
  {
    std::lock_guard g(mu_);
    auto it = deliveries_.find(uuid);
    if (it == deliveries_.end()) return;
    done = take_delivery(it);
    const persist::JournalKey key = done->key;
    // Only a root that pushes and pulls takes its own states coming back in its first
    // changelist for its own. Counted under the lock, before the event's return is.
    const bool keep = settings_.mode.push && settings_.mode.pull;
    if (keep) {
      latest_acked_[key] = uuid;
    }
    count_down(persist::journal_ack(key));
    if (keep && settings_.state && settings_.state->ledger()) {
      const Write& w = std::get<Write>(done->event.data.value);
      settings_.state->ledger()->sent_acknowledged(w.path, w.after);
    }
  }
  release(*done);
}

void Client::came_back(const Event& e, uint64_t end) {
  const Write& w = std::get<Write>(e.data.value);
  const persist::JournalKey key = persist::journal_key(w.path, w.after);
  std::lock_guard g(mu_);
  auto it = latest_acked_.find(key);
  // Not acknowledged yet (placed by the next opening changelist), or an earlier event of the
  // same state (the latest lies further on).
  if (it == latest_acked_.end() || it->second != e.uuid) return;
  latest_acked_.erase(it);
  if (!settings_.state) return;
  if (settings_.state->ledger()) settings_.state->ledger()->sent_came_back(w.path, w.after, end);
  // Those an earlier version kept in the state.
  if (!settings_.state->view()->own_acked.empty()) {
    (void)settings_.state->update(persist::own_came_back(key, end));
  }
}

void Client::covered(uint64_t end) {
  std::lock_guard g(mu_);
  latest_acked_.clear();
  if (!settings_.state) return;
  if (settings_.state->ledger()) settings_.state->ledger()->sent_covered(end);
  // Those an earlier version kept in the state; nothing to place: no save for it.
  auto placed = [end](const auto& kept) { return kept.second <= end; };
  if (!std::ranges::all_of(settings_.state->view()->own_acked, placed)) {
    (void)settings_.state->update(persist::own_covered(end));
  }
}

awaitable<Status> Client::deliver_event(EventKind kind, Uuid uuid, uint64_t publication) {
  const Write& write = std::get<Write>(kind.value);
  async_util::Clock& clock = *settings_.clock;
  auto [signal, done] = async_util::oneshot<Status>();
  uint64_t registration = 0;
  Event event;
  bool held = false;
  {
    std::lock_guard g(mu_);
    // Acknowledged, or withdrawn, already: a call the overlord restarted meanwhile.
    if (taken_.contains(uuid)) co_return Status();
    auto it = deliveries_.find(uuid);
    if (it == deliveries_.end()) {
      const persist::JournalKey key = persist::journal_key(write.path, write.after);
      if (!settings_.state || !settings_.state->update(persist::journal_write(key)).ok())
        co_return Error("could not journal write");
      Delivery d;
      d.event.timestamp = Timestamp::from_sys_time(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.utc_now()));
      d.event.uuid = uuid;
      d.event.data = kind;
      d.event.source = dedup_id_;
      d.key = key;
      d.started = clock.now();
      d.journaled = settings_.state->state_path().empty();
      it = deliveries_.emplace(uuid, std::move(d)).first;
    }
    registration = next_registration_++;
    it->second.waiters.emplace(registration, std::move(signal));
    delivery_added_.notify_one();
    event = it->second.event;
    // A call through an earlier publication registers after the latest one's cut when it comes
    // late: the overlord restarts it on the latest, and that call sends it.
    held = it->second.held_for.has_value() || publication < publication_;
  }
  // Whichever way this call ends (acknowledged, failed, cancelled), its waiter goes.
  struct WaiterGuard {
    Client* client;
    Uuid uuid;
    uint64_t registration;
    ~WaiterGuard() { client->drop_waiter(uuid, registration); }
  } guard{this, uuid, registration};

  Outgoing item{ProtocolMessage(std::move(event)), std::make_pair(uuid, registration)};
  // A held delivery goes out once the engine lets it (`entry_decided`).
  if (!held && !outgoing_->try_send(std::move(item)).ok()) {
    DOVRANEL_INFO(kTarget, "Sending {} failed", uuid.to_string());
    co_return Error(fmt::format("Sending {} failed", uuid.to_string()));
  }

  // The loop warns of a wait that lasts (`Connection::warn_unacknowledged`).
  std::optional<Status> acked = co_await done.recv();
  if (!acked) co_return Error("the delivery ended without an acknowledgement");
  co_return std::move(*acked);
}

// ---- One connection ---------------------------------------------------------------------------

struct Client::Connection {
  static awaitable<Outcome> run(std::shared_ptr<Client> c, Stream stream);
  static awaitable<Status> incoming(std::shared_ptr<Client> c,
                                    async_util::Receiver<ProtocolMessage> link,
                                    syncblob::BlobSync blob_sync,
                                    async_util::Sender<Event> events);
  static awaitable<Status> handle_events(std::shared_ptr<Client> c, syncblob::BlobSync blob_sync,
                                         async_util::Receiver<Event> events, LogOffset expected);
  static awaitable<Status> outgoing(std::shared_ptr<Client> c,
                                    async_util::Sender<ProtocolMessage> link,
                                    syncblob::BlobSync blob_sync, uint64_t opened_at);
  static awaitable<Status> handle_one(Client& c, syncblob::BlobSync& blob_sync, const Event& e,
                                      const LogOffset& expected);
  // Reconnects for ever (see the file comment).
  static awaitable<void> keep_connected(std::shared_ptr<Client> c);
  // Logs the WARN of each delivery that has waited `kAckWarnDelay`, once: sleeps until the next
  // one is due, or, with none waiting, until a call waits for one.
  static awaitable<void> warn_unacknowledged(std::shared_ptr<Client> c);
  // Sends one batch of queued messages (see the file comment).
  static awaitable<Status> send_batch(Client& c, async_util::Sender<ProtocolMessage>& link,
                                      syncblob::BlobSync& blob_sync, uint64_t opened_at,
                                      std::vector<Outgoing>& batch);
};

awaitable<Outcome> Client::Connection::run(std::shared_ptr<Client> c, Stream stream) {
  ClientSettings& s = c->settings_;
  Outcome out;
  SocketCutter cutter(stream->tcp().native_handle());
  Result<Link> link = co_await connection::establish_connection<ProtocolMessage>(
      s.config, std::move(stream), s.name, true, crypt::key_from(s.source_of_truth), *s.clock);
  if (!link.ok()) {
    out.result = std::move(link).error();
    co_return out;
  }
  async_util::Executor ex = co_await async_util::current_executor();
  syncblob::BlobSyncArgs args{s.ns, s.blob_store, link->sender};
  syncblob::BlobSync blob_sync = args.create(ex);

  {
    auto offset = co_await c->offset_.lock();
    prot::ClientHello hello;
    hello.greeting.mode = s.mode;
    hello.greeting.namespace_ = s.ns;
    hello.greeting.auth_token = s.credentials.authentication_token;
    hello.start_offset = *offset;
    Status sent = co_await link->sender.send(ProtocolMessage(std::move(hello)));
    if (!sent.ok()) {
      out.result = std::move(sent);
      co_return out;
    }
  }

  std::optional<ProtocolMessage> first = co_await link->receiver.recv();
  if (!first) {
    out.result = Error("Server sent no messages");
    co_return out;
  }
  auto* changelist = std::get_if<prot::ChangelistAndRange>(&first->value);
  if (!changelist) {
    out.result = Error(fmt::format("First message should be a changelist, but got {}",
                                   terminal_safe(prot::display_string(*first))));
    co_return out;
  }
  out.established = true;

  LogOffset expected;
  {
    auto offset = co_await c->offset_.lock();
    if (changelist->start != *offset)
      DOVRANEL_ERROR(kTarget, "expected {} as start, got {}", *offset, changelist->start);
    *offset = changelist->end;
    expected = changelist->end;
    // Held before the engine can see the changelist, so that nothing held goes out before the
    // engine has decided.
    const std::vector<Id> held = c->hold_for(*changelist);
    // Before the engine can move the saved offset past the changelist.
    c->covered(changelist->end.index);
    // Handed on under the offset's lock, so changelists reach the engine in offset order.
    Status handed = s.changelists ? s.changelists->try_send(std::move(*changelist))
                                  : Status(channel_closed());
    if (!handed.ok()) {
      for (const Id& path_id : held) c->entry_decided(path_id, expected.index, false);
      out.result = std::move(handed);
      co_return out;
    }
  }
  Status acked = co_await link->sender.send(ProtocolMessage(ProtocolMessage::AckChangelist{}));
  if (!acked.ok()) {
    out.result = std::move(acked);
    co_return out;
  }
  if (s.blob_overlord) s.blob_overlord->set_blob_sync(blob_sync);

  auto [event_tx, event_rx] = async_util::unbounded_channel<Event>();
  awaitable<Status> in = incoming(c, std::move(link->receiver), blob_sync, std::move(event_tx));
  awaitable<Status> handler = handle_events(c, blob_sync, std::move(event_rx), expected);
  awaitable<Status> outg = outgoing(c, link->sender, blob_sync, expected.index);
  co_await async_util::first_to_end(std::move(in), std::move(handler), std::move(outg));
  // Fetches still waiting on this connection fail now rather than when the peer's side goes.
  co_await blob_sync.close();
  co_return out;
}

awaitable<Status> Client::Connection::incoming(std::shared_ptr<Client> c,
                                               async_util::Receiver<ProtocolMessage> link,
                                               syncblob::BlobSync blob_sync,
                                               async_util::Sender<Event> events) {
  const std::string label =
      c->settings_.name ? *c->settings_.name + " incoming" : std::string("client incoming");
  Status result;
  for (;;) {
    std::optional<ProtocolMessage> m = co_await link.recv();
    if (!m) {
      result = Error("Connection closed");
      break;
    }
    if (auto* e = std::get_if<Event>(&m->value)) {
      if (!events.try_send(std::move(*e)).ok()) {
        result = Error("event handler died, which should never happen");
        break;
      }
    } else if (auto* ack = std::get_if<ProtocolMessage::Ack>(&m->value)) {
      c->acknowledge(ack->uuid);
    } else if (auto* blob = std::get_if<std::shared_ptr<const prot::BlobMessage>>(&m->value)) {
      Status r = co_await blob_sync.receive(*blob);
      if (!r.ok()) {
        result = std::move(r);
        break;
      }
    }
  }
  log_unit_err(label, result);
  co_return result;
}

awaitable<Status> Client::Connection::handle_one(Client& c, syncblob::BlobSync& blob_sync,
                                                 const Event& e, const LogOffset& expected) {
  const Write& w = std::get<Write>(e.data.value);
  // The root's own events name blobs it has; anything else is fetched first.
  if (e.source != c.dedup_id_) {
    // Those the serving side pushed ahead of the event are here already (the usual case for a
    // small file): no task is started for them.
    const bool path_here =
        w.path.is_zero() || co_await blob_sync.store()->in_cache(blob_sync.ns(), w.path);
    const bool after_here =
        w.after.is_zero() || co_await blob_sync.store()->in_cache(blob_sync.ns(), w.after);
    if (!path_here && !after_here) {
      async_util::Executor ex = co_await async_util::current_executor();
      auto path_job = [blob_sync, id = w.path] { return syncblob::acquire_task(blob_sync, id); };
      auto after_job = [blob_sync, id = w.after] { return syncblob::acquire_task(blob_sync, id); };
      // Both fetches run at once; they are awaited in order.
      async_util::JoinHandle<Status> path_fetch = async_util::spawn(ex, std::move(path_job));
      async_util::JoinHandle<Status> after_fetch = async_util::spawn(ex, std::move(after_job));
      Result<Status> path_done = co_await path_fetch.join();
      Status fetched = flatten(std::move(path_done));
      if (!fetched.ok()) co_return fetched;
      Result<Status> after_done = co_await after_fetch.join();
      fetched = flatten(std::move(after_done));
      if (!fetched.ok()) co_return fetched;
    } else if (!path_here || !after_here) {
      const Id& missing = path_here ? w.after : w.path;
      Status fetched = co_await blob_sync.acquire(missing, prot::Priority::High);
      if (!fetched.ok()) co_return fetched;
    }
  }
  auto offset = co_await c.offset_.lock();
  if (*offset != expected)
    co_return Error(fmt::format("Expected {} as next offset, but got {}", *offset, expected));
  prot::ChangelistAndRange one;
  one.start = *offset;
  offset->inc(e);
  one.end = *offset;
  // Before the engine can move the saved offset past it.
  if (e.source == c.dedup_id_) c.came_back(e, one.end.index);
  one.changelist.entries[w.path] = ChangelistEntry{w.before, w.after};
  if (!c.settings_.changelists) co_return channel_closed();
  co_return c.settings_.changelists->try_send(std::move(one));
}

awaitable<Status> Client::Connection::handle_events(std::shared_ptr<Client> c,
                                                    syncblob::BlobSync blob_sync,
                                                    async_util::Receiver<Event> events,
                                                    LogOffset expected) {
  for (;;) {
    std::optional<Event> e = co_await events.recv();
    if (!e) co_return Status();
    if (c->settings_.mode.pull) {
      Status r = co_await handle_one(*c, blob_sync, *e, expected);
      // A skipped event would leave the offset behind for the rest of the connection: the
      // connection ends instead, and the next one starts again from the running offset.
      if (!r.ok()) {
        log_unit_err("Client handling event", r);
        co_return r;
      }
    }
    expected.inc(*e);
  }
}

awaitable<Status> Client::Connection::send_batch(Client& c, async_util::Sender<ProtocolMessage>& link,
                                                 syncblob::BlobSync& blob_sync, uint64_t opened_at,
                                                 std::vector<Outgoing>& batch) {
  std::erase_if(batch, [&c](const Outgoing& item) {
    return item.waiter && !c.is_current(item.waiter->first, item.waiter->second);
  });
  // An event goes out only once its count in the journal is on disk: the source of truth may
  // take it at once, and a machine restarted after a kill tells by that record that the state
  // the event brings back is its own. One save covers every event of the batch.
  const std::vector<std::pair<Uuid, uint64_t>> unsaved = c.unjournaled(batch);
  if (!unsaved.empty()) {
    Status saved = co_await c.save_journal();
    if (saved.ok()) {
      c.mark_journaled(unsaved);
    } else {
      const Error failed = ann_err(saved.error(), "saving the journal");
      for (const auto& [uuid, registration] : unsaved) c.fail_waiter(uuid, registration, failed);
      std::erase_if(batch, [&unsaved](const Outgoing& item) {
        return item.waiter && std::ranges::find(unsaved, *item.waiter) != unsaved.end();
      });
    }
  }
  std::vector<Id> blobs;
  for (const Outgoing& item : batch) {
    const auto* e = std::get_if<Event>(&item.message.value);
    if (!e) continue;
    // From here on the source of truth may take it, after this connection's opening changelist.
    if (item.waiter) c.mark_sent(item.waiter->first, opened_at);
    const Write& w = std::get<Write>(e->data.value);
    blobs.push_back(w.path);
    blobs.push_back(w.after);
  }
  // Every event follows the parts of its blobs.
  Status pushed = co_await blob_sync.prepush_all(std::move(blobs));
  if (!pushed.ok()) co_return pushed;
  for (Outgoing& item : batch) {
    Status sent = co_await link.send(std::move(item.message));
    if (!sent.ok()) co_return sent;
  }
  co_return Status();
}

awaitable<Status> Client::Connection::outgoing(std::shared_ptr<Client> c,
                                               async_util::Sender<ProtocolMessage> link,
                                               syncblob::BlobSync blob_sync, uint64_t opened_at) {
  c->publish();
  auto queue = co_await c->outgoing_queue_->lock();
  Status result;
  std::vector<Outgoing> batch;
  while (result.ok()) {
    std::optional<Outgoing> item = co_await queue->recv();
    if (!item) {
      result = channel_closed();
      break;
    }
    // What is queued already goes with it.
    batch.clear();
    batch.push_back(std::move(*item));
    while (batch.size() < kSendBatch) {
      std::optional<Outgoing> more = queue->try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    result = co_await send_batch(*c, link, blob_sync, opened_at, batch);
  }
  log_unit_err("Client outgoing", result);
  co_return result;
}

// ---- The loop -------------------------------------------------------------------------------

awaitable<void> Client::Connection::warn_unacknowledged(std::shared_ptr<Client> c) {
  async_util::Clock& clock = *c->settings_.clock;
  for (;;) {
    auto [due, next] = c->take_warnings(clock.now());
    for (const Uuid& uuid : due) {
      DOVRANEL_WARN(kTarget, "Event {} has been waiting {} seconds for ack", uuid.to_string(),
                    std::chrono::duration_cast<std::chrono::seconds>(kAckWarnDelay).count());
    }
    if (next) {
      co_await clock.sleep_until(*next);
    } else {
      co_await c->delivery_added_.notified();
    }
  }
}

awaitable<void> run_client_loop(std::shared_ptr<Client> client) {
  co_await async_util::first_to_end(Client::Connection::keep_connected(client),
                                    Client::Connection::warn_unacknowledged(client));
}

awaitable<void> Client::Connection::keep_connected(std::shared_ptr<Client> client) {
  const ClientSettings& s = client->settings_;
  uint64_t failures = 0;
  for (;;) {
    awaitable<Result<Stream>> attempt = connect::connect(
        s.host, s.port, prot::PrimaryConnection{}, s.credentials, *s.routes, std::nullopt,
        s.source_of_truth, s.require_direct_connection, s.connect_settings, *s.clock);
    Result<Stream> stream =
        co_await async_util::with_timeout(*s.clock, s.config->connect_timeout, std::move(attempt));
    if (!stream.ok()) {
      DOVRANEL_INFO(kTarget, "Could not connect to {}:{}: {}", s.host, s.port,
                    stream.error().text());
    } else {
      Outcome o = co_await Client::Connection::run(client, std::move(stream).value());
      if (!o.result.ok()) DOVRANEL_INFO(kTarget, "Connection dropped: {}", o.result.error().text());
      if (o.established) {
        failures = 0;
        continue;
      }
    }
    ++failures;
    const async_util::Duration wait = backoff_for(failures);
    DOVRANEL_INFO(kTarget, "Waiting {} second(s) due to {} previous failures",
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count(), failures);
    co_await s.clock->sleep_for(wait);
  }
}

}  // namespace dovranel::client
