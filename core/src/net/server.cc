#include "net/server.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/alnum.h"
#include "config.h"
#include "protocol/crypt.h"
#include "base/log.h"
#include "engine/syncblob.h"

namespace dovranel::server {

using async_util::awaitable;
using prot::ProtocolMessage;

size_t max_changelist_entries() {
  ProtocolMessage empty{prot::ChangelistAndRange{}};
  Changelist one;
  one.entries.emplace(Id(), ChangelistEntry{});
  size_t fixed = encoded_size(empty);
  size_t per_entry = encoded_size(one) - encoded_size(Changelist{});
  // The sealed frame adds the 16-byte tag.
  return (connection::kMaxFrameLength - 16 - fixed) / per_entry;
}

void ServerSettings::fit_to_descriptors(uint64_t descriptors) {
  max_unauthenticated = std::clamp<uint64_t>(descriptors / 4, 16, 1024);
  max_unauthenticated_per_address = std::clamp<size_t>(max_unauthenticated / 8, 4, 128);
}

namespace {

// What the server knows of one namespace's journal for deduplicating commits.
struct Journal {
  async_util::Mutex<> lock;
  bool loaded = false;
  // One for every event of the journal: held in one array rather than a node each.
  boost::unordered_flat_set<Uuid, std::hash<Uuid>> uuids;
};

}  // namespace

struct Server::State {
  Parts p;
  std::mutex mu;
  std::map<Namespace, std::shared_ptr<Journal>> journals;
  // The accept loop (one task), and one task per connection: its size is the connection count.
  async_util::TaskGroup accepting;
  async_util::TaskGroup connections;
  // Set once a stop has begun.
  async_util::WatchSender<bool> stopping = async_util::watch(false).first;
  // Permits for the token lookups under way.
  std::optional<async_util::Semaphore> token_checks;
  // Connections that have not passed their token check, in all and by remote address; the
  // refusals since the last line about them. Guarded by mu.
  size_t unauthenticated = 0;
  std::unordered_map<std::string, size_t> unauthenticated_from;
  uint64_t refused = 0;
  std::optional<async_util::TimePoint> refusal_logged;

  // Completes once a stop has begun.
  awaitable<void> stopped() const {
    async_util::WatchReceiver<bool> rx = stopping.subscribe();
    while (!rx.borrow()) co_await rx.changed();
  }

  std::shared_ptr<Journal> journal(const Namespace& ns) {
    std::lock_guard<std::mutex> g(mu);
    auto& j = journals[ns];
    if (!j) j = std::make_shared<Journal>();
    return j;
  }
};

Server::Server(Parts parts) : s_(std::make_shared<State>()) {
  s_->p = std::move(parts);
  if (s_->p.changelist_limit == 0) s_->p.changelist_limit = max_changelist_entries();
  s_->token_checks.emplace(std::max<size_t>(s_->p.settings.max_token_checks, 1));
}

namespace {

using StatePtr = std::shared_ptr<Server::State>;

struct Worker {
  StatePtr s;
  db::NamespaceRef ns;
  syncblob::MessageSender sender;
  syncblob::BlobSync blob_sync;
  prot::ClientGreeting greeting;
};

std::string timed_out(std::string_view what) { return fmt::format("timed out waiting for {}", what); }

// ---- Token check ---------------------------------------------------------------------------

}  // namespace

std::optional<std::string> token_refusal(std::string_view token, std::string_view client_user,
                                         std::string_view own_user) {
  if (token.empty()) return std::string("invalid token");
  // Checked first: nothing longer is even scanned.
  if (token.size() > kMaxTokenBytes) return fmt::format("token too long ({} bytes)", token.size());
  if (!alnum::all_alphanumeric(token)) {
    return fmt::format("malformed token ({} bytes)", token.size());
  }
  if (client_user != own_user) {
    return fmt::format("this source of truth does not serve the account {}",
                       debug_quote(client_user));
  }
  return std::nullopt;
}

namespace {

// The reason a token is refused, or none when it is accepted; an error when no answer came.
awaitable<Result<std::optional<std::string>>> check_token(StatePtr s,
                                                          const prot::ClientGreeting& g) {
  using R = Result<std::optional<std::string>>;
  const std::string& token = g.auth_token;
  const Namespace& ns = *g.namespace_;
  std::optional<std::string> refused = token_refusal(token, ns.user_id, s->p.settings.user_id);
  if (refused) co_return R(std::move(refused));
  Result<std::string> url = http::resolve_segment(s->p.settings.api_base, "token/", token);
  if (!url.ok()) co_return std::move(url).error();
  Result<async_util::SemaphorePermit> turn = co_await async_util::with_timeout(
      *s->p.clock, s->p.settings.token_timeout, s->token_checks->acquire());
  if (!turn.ok()) co_return ann_err(turn.error(), "waiting for a token check");
  http::Request req;
  req.url = std::move(*url);
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s->p.settings.token_timeout);
  Result<http::Response> resp = co_await s->p.web_client->request(std::move(req), timeout);
  if (!resp.ok()) co_return ann_err(resp.error(), "token request");
  if (resp->status == 404) co_return R(std::optional<std::string>("invalid token"));
  Result<nlohmann::ordered_json> json = config::parse_json(resp->body);
  if (!json.ok()) co_return ann_err(json.error(), "reading the token answer");
  Result<config::AuthResponse> auth = config::read_json<config::AuthResponse>(*json);
  if (!auth.ok()) co_return ann_err(auth.error(), "reading the token answer");
  if (auth->user_id != ns.user_id) {
    co_return R(std::optional<std::string>(
        fmt::format("the token is valid, but not for {}", ns.user_id)));
  }
  co_return R(std::optional<std::string>());
}

// ---- Opening changelist --------------------------------------------------------------------

struct ReplayState {
  LogOffset running;
  size_t touched = 0;  // paths in `before` or `after`
  std::unordered_map<Id, Id> before;
  std::unordered_map<Id, Id> after;
  // Per path, the `before` of the first event after the client's offset that changed the path
  // but did not start from the content the journal held for it just then: a change made at the
  // same time as the one before it. The entry starts from there, so that a client holding the
  // content it overtook sees the conflict, as it does when the events come one by one. (An
  // event that leaves the content as it was, such as the same change sent twice, overtakes
  // nothing.)
  std::unordered_map<Id, Id> overtaken;
};

Changelist build_changelist(const ReplayState& r) {
  Changelist c;
  c.entries.reserve(r.before.size() + r.after.size());
  for (const auto& [path, id] : r.before) c.entries[path] = ChangelistEntry{id, id};
  for (const auto& [path, id] : r.after) {
    auto it = c.entries.find(path);
    if (it == c.entries.end()) {
      c.entries[path] = ChangelistEntry{Id(), id};
    } else {
      it->second.after = id;
    }
  }
  // An entry starting from what it ends with would change nothing: it starts from the content at
  // the client's offset instead.
  for (const auto& [path, id] : r.overtaken) {
    ChangelistEntry& entry = c.entries[path];
    if (id != entry.after) entry.before = id;
  }
  return c;
}

awaitable<Status> flush_journal(StatePtr s, db::NamespaceRef ns) {
  co_return co_await s->p.log_store->flush(std::move(ns));
}

// Events handed on per flush of the journal.
constexpr size_t kEventsPerFlush = 256;
// How often a connection waiting to commit its next event looks whether its link has ended.
constexpr async_util::Duration kLinkCheck = std::chrono::seconds(1);
// How long the commits of a connection that has ended may still take.
constexpr async_util::Duration kCommitGrace = std::chrono::seconds(5);

// Replays the journal and sends the opening changelist; returns the reader positioned after the
// last event the changelist covers.
awaitable<Result<std::unique_ptr<db::LogReader>>> send_changelist(Worker w, LogOffset client) {
  using R = Result<std::unique_ptr<db::LogReader>>;
  const size_t limit = w.s->p.changelist_limit;
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<db::LogReader>> reader = co_await w.s->p.log_store->read(w.ns);
    if (!reader.ok()) co_return ann_err(reader.error(), "getting next event");
    ReplayState r;
    std::optional<ReplayState> cut;
    bool restart = false;
    for (;;) {
      Result<std::optional<Event>> next = co_await (*reader)->next(db::Block::No);
      if (!next.ok()) co_return ann_err(next.error(), "getting next event");
      if (!next->has_value()) break;
      const Event& e = **next;
      const Write& wr = std::get<Write>(e.data.value);
      bool fresh = !r.before.contains(wr.path) && !r.after.contains(wr.path);
      if (!cut && fresh && r.touched == limit) {
        // One more path would not fit one frame: the changelist ends before this event.
        cut = r;
      }
      if (fresh) ++r.touched;
      if (r.running.index < client.index) {
        r.before[wr.path] = wr.after;
      } else {
        Id now;  // what the journal held for the path before this event
        if (auto a = r.after.find(wr.path); a != r.after.end()) now = a->second;
        else if (auto b = r.before.find(wr.path); b != r.before.end()) now = b->second;
        if (wr.before != now && wr.after != now) r.overtaken.try_emplace(wr.path, wr.before);
        r.after[wr.path] = wr.after;
      }
      r.running.inc(e);
      if (r.running.index == client.index && client.index != 0 &&
          r.running.checksum != client.checksum) {
        DOVRANEL_ERROR(kTarget, "Client requested offset {} with wrong checksum", to_string(client));
        restart = true;
        break;
      }
    }
    if (!restart && r.running.index < client.index) {
      DOVRANEL_ERROR(kTarget, "Client requested offset {} which is past the end", to_string(client));
      restart = true;
    }
    if (!restart && cut && cut->running.index < client.index) {
      DOVRANEL_ERROR(kTarget,
               "Client requested offset {} beyond the paths one changelist can carry; "
               "starting it from 0-0",
               to_string(client));
      restart = true;
    }
    if (restart) {
      if (attempt > 2) co_return Error("the journal changed during every replay");
      client = LogOffset{};
      continue;
    }
    ReplayState& use = cut ? *cut : r;
    // What the changelist covers is on disk before the client moves its offset past it.
    Status stored = co_await flush_journal(w.s, w.ns);
    if (!stored.ok()) co_return ann_err(stored.error(), "storing the journal");
    prot::ChangelistAndRange msg{build_changelist(use), client, use.running};
    if (cut) {
      DOVRANEL_INFO(kTarget, "Changelist for {} covers {} of {} events; the rest follows as events",
              to_string(*w.ns), cut->running.index, r.running.index);
    }
    LogOffset end = use.running;
    Status sent = co_await w.sender.send(ProtocolMessage(std::move(msg)));
    if (!sent.ok()) co_return std::move(sent).error();
    if (!cut) co_return std::move(*reader);
    // Position a fresh reader after the prefix.
    Result<std::unique_ptr<db::LogReader>> again = co_await w.s->p.log_store->read(w.ns);
    if (!again.ok()) co_return ann_err(again.error(), "getting next event");
    for (uint64_t i = 0; i < end.index; ++i) {
      Result<std::optional<Event>> next = co_await (*again)->next(db::Block::No);
      if (!next.ok()) co_return ann_err(next.error(), "getting next event");
      if (!next->has_value()) co_return Error("getting next event: the journal got shorter");
    }
    co_return R(std::move(*again));
  }
}

// ---- Serving -------------------------------------------------------------------------------

awaitable<void> wait_forever() {
  async_util::Notify never;
  co_await never.notified();
}

awaitable<Status> push_events(Worker w, std::unique_ptr<db::LogReader> reader) {
  if (!w.greeting.mode.pull) {
    co_await wait_forever();
    co_return Status();
  }
  for (;;) {
    Result<std::optional<Event>> next = co_await reader->next(db::Block::Yes);
    if (!next.ok()) co_return ann_err(next.error(), "reading event");
    if (!next->has_value()) break;
    std::vector<Event> batch;
    batch.push_back(std::move(**next));
    while (batch.size() < kEventsPerFlush) {
      Result<std::optional<Event>> more = co_await reader->next(db::Block::No);
      if (!more.ok()) co_return ann_err(more.error(), "reading event");
      if (!more->has_value()) break;
      batch.push_back(std::move(**more));
    }
    // The reader sees events before they are stored. A client moves its offset past what it is
    // handed, so an event goes out only once it is on disk: a crash then cannot take from the
    // journal what a client holds.
    Status stored = co_await flush_journal(w.s, w.ns);
    if (!stored.ok()) co_return ann_err(stored.error(), "storing the journal");
    for (Event& e : batch) {
      const Write& wr = std::get<Write>(e.data.value);
      Status p1 = co_await w.blob_sync.prepush(wr.path);
      if (!p1.ok()) co_return p1;
      Status p2 = co_await w.blob_sync.prepush(wr.after);
      if (!p2.ok()) co_return p2;
      Status sent = co_await w.sender.send(ProtocolMessage(std::move(e)));
      if (!sent.ok()) co_return sent;
    }
  }
  // Nothing is left to push: the respond worker decides when serving ends.
  co_await wait_forever();
  co_return Status();
}

awaitable<Status> load_uuids(StatePtr s, db::NamespaceRef ns, Journal& j) {
  Result<std::unique_ptr<db::LogReader>> reader = co_await s->p.log_store->read(ns);
  if (!reader.ok()) co_return ann_err(reader.error(), "reading the journal");
  boost::unordered_flat_set<Uuid, std::hash<Uuid>> uuids;
  for (;;) {
    Result<std::optional<Event>> next = co_await (*reader)->next(db::Block::No);
    if (!next.ok()) co_return ann_err(next.error(), "reading the journal");
    if (!next->has_value()) break;
    uuids.insert((**next).uuid);
  }
  j.uuids = std::move(uuids);
  j.loaded = true;
  co_return Status();
}

// `after` and, when `blob` (its bytes) lists chunks, the chunks.
std::vector<Id> content_ids(const Id& after, const std::optional<BlobBytes>& blob) {
  std::vector<Id> ids{after};
  if (!blob) return ids;
  Result<Blob> parsed = Blob::parse(blob->bytes);
  if (!parsed.ok()) return ids;
  if (const auto* chunks = std::get_if<Blob::Indirect>(&parsed->value)) {
    ids.insert(ids.end(), chunks->ids.begin(), chunks->ids.end());
  }
  return ids;
}

// Whether both of `wr`'s blobs are in the store already (a client pushes them before the event
// that names them, so mostly they are).
awaitable<bool> blobs_here(const Worker& w, const Write& wr) {
  bool here = co_await w.s->p.blob_store->contains(w.ns, wr.path);
  if (here) here = co_await w.s->p.blob_store->contains(w.ns, wr.after);
  co_return here;
}

// Fetches from the client whichever of `wr`'s blobs the store lacks (both at once).
awaitable<Status> acquire_blobs(const Worker& w, const Write& wr) {
  if (co_await blobs_here(w, wr)) co_return Status();
  auto ex = co_await async_util::current_executor();
  auto fetch_path = [bs = w.blob_sync, id = wr.path]() { return syncblob::acquire_task(bs, id); };
  auto fetch_after = [bs = w.blob_sync, id = wr.after]() { return syncblob::acquire_task(bs, id); };
  async_util::JoinHandle<Status> h1 = async_util::spawn(ex, std::move(fetch_path));
  async_util::JoinHandle<Status> h2 = async_util::spawn(ex, std::move(fetch_after));
  Result<Status> r1 = co_await h1.join();
  if (!r1.ok()) co_return std::move(r1).error();
  if (!r1->ok()) co_return *r1;
  Result<Status> r2 = co_await h2.join();
  if (!r2.ok()) co_return std::move(r2).error();
  co_return *r2;
}

// Logs how a commit failed.
void report_commit(const Status& st) {
  // Cut short by the end of its connection (the client left, the server stops): no fault of the
  // server, and the event was not acknowledged.
  if (!st.ok() && st.error().kind() == ErrorKind::Closed) {
    DOVRANEL_DEBUG(kTarget, "Commit event: {}", st.error().text());
    return;
  }
  log_unit_err("Commit event", st);
}

// Commits events whose blobs are in the store: each once every blob its content needs is kept
// for good (an event whose blobs are not is not committed, and its failure is logged), all of
// them written under one hold of the journal and flushed together, then acknowledged. Fails,
// acknowledging none, when the write or the flush fails.
awaitable<Status> commit_stored(Worker w, std::vector<Event> events) {
  std::vector<Event> kept;
  kept.reserve(events.size());
  for (Event& e : events) {
    const Write& wr = std::get<Write>(e.data.value);
    // The path, the content, and a long file's chunks, which came in pushes of their own and
    // may still be being saved.
    std::optional<BlobBytes> content = co_await w.s->p.blob_store->try_load(w.ns, wr.after);
    std::vector<Id> ids = content_ids(wr.after, content);
    ids.push_back(wr.path);
    Status stored = co_await w.s->p.blob_store->wait_stored(w.ns, std::move(ids));
    if (stored.ok()) {
      kept.push_back(std::move(e));
    } else if (events.size() == 1) {
      co_return stored;
    } else {
      report_commit(stored);
    }
  }
  if (kept.empty()) co_return Status();
  std::shared_ptr<Journal> j = w.s->journal(*w.ns);
  {
    auto guard = co_await j->lock.lock();
    if (!j->loaded) {
      Status loaded = co_await load_uuids(w.s, w.ns, *j);
      if (!loaded.ok()) co_return loaded;
    }
    for (Event& e : kept) {
      const Uuid uuid = e.uuid;
      if (j->uuids.contains(uuid)) continue;
      auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(w.s->p.clock->utc_now());
      e.timestamp = Timestamp::from_sys_time(now);
      Status written = co_await w.s->p.log_store->write(w.ns, std::move(e));
      if (!written.ok()) co_return written;
      j->uuids.insert(uuid);
      e.uuid = uuid;
    }
  }
  // Also for a repeated uuid: the first commit's write is on disk once this returns.
  Status flushed = co_await flush_journal(w.s, w.ns);
  if (!flushed.ok()) co_return flushed;
  for (const Event& e : kept) {
    Status sent = co_await w.sender.send(ProtocolMessage(ProtocolMessage::Ack{e.uuid}));
    if (!sent.ok()) co_return sent;
  }
  co_return Status();
}

awaitable<Status> commit_steps(Worker w, Event e) {
  Status fetched = co_await acquire_blobs(w, std::get<Write>(e.data.value));
  if (!fetched.ok()) co_return fetched;
  std::vector<Event> one;
  one.push_back(std::move(e));
  co_return co_await commit_stored(std::move(w), std::move(one));
}

using CommitPermit = std::shared_ptr<async_util::SemaphorePermit>;

// An event taken from the client, with its place among the events committed at once.
struct Taken {
  Event event;
  CommitPermit permit;
};

void spawn_commit(const Worker& w, async_util::TaskGroup& commits, const async_util::Executor& ex,
                  Taken taken) {
  auto job = [w, e = std::move(taken.event), permit = std::move(taken.permit)]() -> awaitable<void> {
    report_commit(co_await commit_steps(w, e));
    permit->release();
  };
  commits.spawn(async_util::make_strand(ex), std::move(job));
}

// Commits the events the client sent one after another: those whose blobs are here together
// (`commit_stored`), each of the others on its own once its blobs are fetched, so that it holds
// back no other.
awaitable<void> commit_group(Worker w, std::vector<Taken> group, async_util::TaskGroup commits) {
  auto ex = co_await async_util::current_executor();
  std::vector<Event> ready;
  std::vector<CommitPermit> permits;
  for (Taken& t : group) {
    if (group.size() > 1 && !co_await blobs_here(w, std::get<Write>(t.event.data.value))) {
      spawn_commit(w, commits, ex, std::move(t));
      continue;
    }
    ready.push_back(std::move(t.event));
    permits.push_back(std::move(t.permit));
  }
  if (group.size() == 1) {
    report_commit(co_await commit_steps(w, std::move(ready[0])));
  } else if (!ready.empty()) {
    // Their blobs were found here above: nothing to fetch.
    report_commit(co_await commit_stored(w, std::move(ready)));
  }
  for (CommitPermit& p : permits) p->release();
}

// Whether `respond` waits for the client's next message (and nothing else), for
// `stopped_while_waiting`. Both run on the connection's strand.
struct Waiting {
  bool waiting = false;
};

// Takes the client's messages until the client leaves or the server stops. Events are
// committed by tasks of `commits`, at most `kEventsInFlight` at once: the next message waits for
// one of them to end. An event goes with those queued right behind it that may be committed too,
// as one group of one task (`commit_group`). A stop ends it before it takes another message:
// here, or, while it waits for one, by `stopped_while_waiting` beside it, so that no wait for a
// message is raced against the stop on its own.
awaitable<Status> respond(Worker w, async_util::Receiver<ProtocolMessage> receiver,
                          async_util::TaskGroup commits, Waiting& at) {
  auto ex = co_await async_util::current_executor();
  async_util::Semaphore in_flight(kEventsInFlight);
  // Taken from the queue while a group was gathered, and not part of it.
  std::optional<ProtocolMessage> held;
  for (;;) {
    if (w.s->stopping.borrow()) break;
    std::optional<ProtocolMessage> m = std::exchange(held, std::nullopt);
    if (!m) m = receiver.try_recv();
    if (!m) {
      at.waiting = true;
      m = co_await receiver.recv();
      at.waiting = false;
    }
    if (!m) break;
    if (auto* e = std::get_if<Event>(&m->value)) {
      std::optional<async_util::SemaphorePermit> permit_now = in_flight.try_acquire();
      while (!permit_now) {
        // While it waits, the link may end: the commits waiting for the client's blobs then
        // fail once the exchange is closed, which only the end of this loop does.
        auto turn = co_await async_util::first_to_end(in_flight.acquire(), w.s->stopped(),
                                                      w.s->p.clock->sleep_for(kLinkCheck));
        if (turn.index() == 0) permit_now = std::move(std::get<0>(turn));
        if (turn.index() == 1 || (turn.index() == 2 && w.sender.is_closed())) co_return Status();
      }
      std::vector<Taken> group;
      group.push_back(Taken{std::move(*e),
                            std::make_shared<async_util::SemaphorePermit>(std::move(*permit_now))});
      while (group.size() < kEventsInFlight) {
        std::optional<ProtocolMessage> more = receiver.try_recv();
        if (!more) break;
        auto* next = std::get_if<Event>(&more->value);
        std::optional<async_util::SemaphorePermit> permit;
        if (next) permit = in_flight.try_acquire();
        if (!permit) {
          held = std::move(more);
          break;
        }
        group.push_back(
            Taken{std::move(*next), std::make_shared<async_util::SemaphorePermit>(std::move(*permit))});
      }
      auto job = [w, group = std::move(group), commits]() mutable -> awaitable<void> {
        co_await commit_group(w, std::move(group), commits);
      };
      commits.spawn(async_util::make_strand(ex), std::move(job));
    } else if (auto* b = std::get_if<std::shared_ptr<const prot::BlobMessage>>(&m->value)) {
      Status st = co_await w.blob_sync.receive(*b);
      if (!st.ok()) co_return st;
    }
  }
  co_return Status();
}

// Ends once a stop has begun while `respond` waits for a message (its wait then takes nothing).
// A stop that begins while it handles one ends it at its next turn instead.
awaitable<void> stopped_while_waiting(StatePtr s, const Waiting& at) {
  co_await s->stopped();
  if (!at.waiting) co_await wait_forever();
}

awaitable<Status> run_worker(Worker w, std::unique_ptr<db::LogReader> reader,
                             async_util::Receiver<ProtocolMessage> receiver) {
  // Cancelled itself (a stop past its grace), the connection cancels its commits too.
  struct CloseOnExit {
    async_util::TaskGroup group;
    ~CloseOnExit() { group.close(); }
  } owner;
  async_util::TaskGroup commits = owner.group;
  Waiting at;
  auto r = co_await async_util::first_to_end(push_events(w, std::move(reader)),
                                             respond(w, std::move(receiver), commits, at),
                                             stopped_while_waiting(w.s, at));
  // Fetches still waiting for the client fail now; what the client did provide is committed,
  // within `kCommitGrace`, and whatever is left then ends with the connection.
  co_await w.blob_sync.close();
  (void)co_await async_util::with_timeout(*w.s->p.clock, kCommitGrace, commits.wait());
  co_await commits.close_and_wait();
  if (r.index() == 0) {
    const Status& st = std::get<0>(r);
    if (!st.ok()) co_return ann_err(st.error(), "push error");
    co_return Status();
  }
  if (r.index() == 2) co_return Status();  // stopped
  const Status& st = std::get<1>(r);
  if (!st.ok()) co_return ann_err(st.error(), "respond error");
  if (!w.s->stopping.borrow()) {
    DOVRANEL_INFO(kTarget, "Client {} disconnected", debug_quote(w.ns->user_id));
  }
  co_return Status();
}

// ---- One stream ----------------------------------------------------------------------------

// One unauthenticated connection counted against the bounds, until it is released.
class Admission {
 public:
  Admission() = default;
  Admission(StatePtr s, std::string address) : s_(std::move(s)), address_(std::move(address)) {}
  Admission(Admission&& o) noexcept : s_(std::move(o.s_)), address_(std::move(o.address_)) {}
  Admission& operator=(Admission&&) = delete;
  ~Admission() { release(); }

  // Counts a new connection from `address`; none when that would exceed a bound.
  static std::optional<Admission> admit(const StatePtr& s, const std::string& address) {
    std::lock_guard<std::mutex> g(s->mu);
    const ServerSettings& b = s->p.settings;
    size_t& from = s->unauthenticated_from[address];
    if (s->unauthenticated >= b.max_unauthenticated || from >= b.max_unauthenticated_per_address) {
      if (from == 0) s->unauthenticated_from.erase(address);
      ++s->refused;
      const async_util::TimePoint now = s->p.clock->now();
      if (!s->refusal_logged || now - *s->refusal_logged >= kRefusalLogInterval) {
        DOVRANEL_WARN(kTarget,
                      "Refused {} connections from peers that have not authenticated: at most {} "
                      "at once, {} per address",
                      s->refused, b.max_unauthenticated, b.max_unauthenticated_per_address);
        s->refused = 0;
        s->refusal_logged = now;
      }
      return std::nullopt;
    }
    ++from;
    ++s->unauthenticated;
    return Admission(s, address);
  }

  // Stops counting the connection (once).
  void release() {
    if (!s_) return;
    std::lock_guard<std::mutex> g(s_->mu);
    --s_->unauthenticated;
    auto it = s_->unauthenticated_from.find(address_);
    if (it != s_->unauthenticated_from.end() && --it->second == 0) {
      s_->unauthenticated_from.erase(it);
    }
    s_.reset();
  }

 private:
  StatePtr s_;
  std::string address_;
};

// The remote address of a stream, as the bounds count it.
std::string remote_address(connection::TcpOrTls& stream) {
  boost::system::error_code ec;
  auto remote = stream.tcp().remote_endpoint(ec);
  if (ec) return std::string();
  return remote.address().to_string();
}

// What a connection's task knows of its stage. A stop ends the connections that have not
// passed their token check. Used on the connection's strand.
struct ConnectionStage {
  explicit ConnectionStage(Admission a = {}) : admission(std::move(a)) {}
  std::atomic<bool> serving{false};
  Admission admission;

  void authenticated() {
    admission.release();
    serving = true;
  }
};
using Serving = std::shared_ptr<ConnectionStage>;

awaitable<Status> handle_primary(StatePtr s, Stream stream, Serving serving) {
  async_util::Clock& clock = *s->p.clock;
  crypt::Key key = crypt::key_from(s->p.source_of_truth);
  Result<connection::MessageConnection<ProtocolMessage>> link =
      co_await connection::establish_connection<ProtocolMessage>(
          s->p.config, std::move(stream), std::nullopt, false, key, clock,
          kUnauthenticatedFrameLength);
  if (!link.ok()) {
    // A peer that went away before its nonce arrived is no loss worth a line.
    if (link.error().kind() == ErrorKind::EndOfStream) co_return Status();
    co_return std::move(link).error();
  }
  syncblob::MessageSender sender = link->sender;
  async_util::Receiver<ProtocolMessage> receiver = std::move(link->receiver);
  std::shared_ptr<connection::FrameLimit> frame_limit = link->frame_limit;

  Result<std::optional<ProtocolMessage>> first =
      co_await async_util::with_timeout(clock, s->p.settings.first_message_timeout, receiver.recv());
  if (!first.ok()) co_return Error(timed_out("first message"));
  if (!first->has_value()) co_return Status();
  auto* hello = std::get_if<prot::ClientHello>(&(**first).value);
  if (hello == nullptr) co_return Error("client did not begin with ClientHello");
  prot::ClientGreeting greeting = hello->greeting;
  LogOffset start = hello->start_offset;
  db::NamespaceRef ns = greeting.namespace_;

  Result<std::optional<std::string>> verdict = co_await check_token(s, greeting);
  if (!verdict.ok()) co_return std::move(verdict).error();
  if (verdict->has_value()) {
    const std::string& reason = **verdict;
    DOVRANEL_WARN(kTarget, "Authentication of {} failed: {}", to_string(*ns), reason);
    Result<std::string> setup = http::resolve(s->p.settings.api_base, "setup");
    std::string setup_page = setup.ok() ? *setup : s->p.settings.api_base + "setup";
    prot::UserNotify notice;
    notice.title = "Authentication failed";
    notice.message = fmt::format(
        "Your token doesn't authorize you to access {} ({}). Visit {} to get a new token.",
        to_string(*ns), reason, setup_page);
    notice.action = prot::UserNotifyAction::DoNothing;
    co_return co_await sender.send(ProtocolMessage(std::move(notice)));
  }

  DOVRANEL_INFO(kTarget, "Connection from {}", to_string(*ns));
  serving->authenticated();
  // The client sends nothing more before it has the changelist: no frame is on the way under
  // the earlier limit.
  frame_limit->store(connection::kMaxFrameLength);
  auto ex = co_await async_util::current_executor();
  syncblob::BlobSyncArgs args{ns, s->p.blob_store, sender};
  Worker w{s, ns, sender, args.create(ex), greeting};

  Result<std::unique_ptr<db::LogReader>> reader = co_await send_changelist(w, start);
  if (!reader.ok()) {
    co_await w.blob_sync.close();
    co_return std::move(reader).error();
  }
  std::optional<ProtocolMessage> ack = co_await receiver.recv();
  if (!ack || !std::holds_alternative<ProtocolMessage::AckChangelist>(ack->value)) {
    co_await w.blob_sync.close();
    if (!ack) co_return Error("did not get ack");
    co_return Error(fmt::format("expected AckChangelist, got {}", prot::display_string(*ack)));
  }
  co_return co_await run_worker(std::move(w), std::move(*reader), std::move(receiver));
}

awaitable<Status> serve_request(StatePtr s, Stream stream, const prot::ConnectionRequest& req,
                                Serving serving) {
  switch (req.index()) {
    case 0:
      DOVRANEL_DEBUG(kTarget, "Got primary connection");
      co_return co_await handle_primary(s, std::move(stream), std::move(serving));
    case 1:
      DOVRANEL_ERROR(kTarget, "Got secondary connection");
      co_return Status();
    default:
      co_return Error("request not supported");
  }
}

awaitable<Status> serve_stream(StatePtr s, Stream stream, Serving serving) {
  async_util::Clock& clock = *s->p.clock;
  Result<prot::ConnectionRequest> req = co_await async_util::with_timeout(
      clock, s->p.settings.first_frame_timeout,
      connection::read_message<prot::ConnectionRequest>(*stream));
  if (!req.ok()) {
    if (req.error().kind() == ErrorKind::TimedOut) co_return Error(timed_out("request"));
    co_return std::move(req).error();
  }
  co_return co_await serve_request(s, std::move(stream), *req, std::move(serving));
}

void log_dropped(const Status& st) {
  if (!st.ok()) {
    DOVRANEL_INFO(kTarget, "Connection dropped: {}", st.error().text());
  }
}

// Ends once a stop has begun and the connection has not passed its token check.
awaitable<void> stopped_unless_serving(StatePtr s, Serving serving) {
  co_await s->stopped();
  if (serving->serving.load()) co_await wait_forever();
}

awaitable<void> serve_connection(StatePtr s, Stream stream, Admission admission) {
  auto serving = std::make_shared<ConnectionStage>(std::move(admission));
  auto r = co_await async_util::first_to_end(serve_stream(s, std::move(stream), serving),
                                             stopped_unless_serving(s, serving));
  if (r.index() == 0) log_dropped(std::get<0>(r));
}

awaitable<void> accept_loop(StatePtr s, async_util::Executor ex,
                            async_util::Receiver<Stream> streams) {
  for (;;) {
    std::optional<Stream> stream = co_await streams.recv();
    if (!stream) break;
    std::optional<Admission> admitted = Admission::admit(s, remote_address(**stream));
    // Refused: closed at once.
    if (!admitted) continue;
    auto job = [s, st = std::make_shared<Stream>(std::move(*stream)),
                admission = std::make_shared<Admission>(std::move(*admitted))]() {
      return serve_connection(s, std::move(*st), std::move(*admission));
    };
    s->connections.spawn(async_util::make_strand(ex), std::move(job));
    DOVRANEL_INFO(kTarget, "{} connections", s->connections.running());
  }
}

}  // namespace

void Server::start(const async_util::Executor& ex, async_util::Receiver<Stream> streams) const {
  DOVRANEL_INFO(kTarget, "Started local server with channel");
  auto rx = std::make_shared<async_util::Receiver<Stream>>(std::move(streams));
  auto job = [s = s_, ex, rx]() { return accept_loop(s, ex, std::move(*rx)); };
  s_->accepting.spawn(async_util::make_strand(ex), std::move(job));
}

awaitable<void> Server::stop(async_util::Duration grace) const {
  s_->stopping.send(true);
  co_await s_->accepting.close_and_wait();
  (void)co_await async_util::with_timeout(*s_->p.clock, grace, s_->connections.wait());
  s_->connections.close();
  Status ended =
      co_await async_util::with_timeout(*s_->p.clock, kStopCancelBound, s_->connections.wait());
  if (!ended.ok()) {
    DOVRANEL_WARN(kTarget,
                  "Stopping the server: {} connections did not end within {}s of their "
                  "cancellation; leaving them",
                  s_->connections.running(), async_util::seconds_text(kStopCancelBound));
  }
}

size_t Server::connections() const { return s_->connections.running(); }

awaitable<void> Server::handle_request(Stream stream, prot::ConnectionRequest request) const {
  auto serving = std::make_shared<ConnectionStage>();
  log_dropped(co_await serve_request(s_, std::move(stream), request, std::move(serving)));
}

}  // namespace dovranel::server
