#include "engine/syncblob.h"

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/log.h"

namespace dovranel::syncblob {

using async_util::Executor;
using async_util::Mutex;
using async_util::OneshotSender;

namespace {

// Charged against the partial-blob budget for every stored part, on top of its bytes, so that
// a flood of tiny parts cannot grow the maps without bound either.
constexpr uint64_t kPartOverhead = 256;

// A blob being received. Its parts never overlap and all lie within `total_len`, so `received`
// (the bytes held) reaching `total_len` means every offset is covered.
struct PartialBlob {
  uint64_t total_len = kNoLength;
  uint64_t received = 0;
  uint64_t charged = 0;  // What this blob holds of the partial-blob budget.
  bool finished = false;  // Saved or dropped; a later part of the `Id` starts a new record.
  std::map<uint64_t, SharedBytes> parts;

  Bytes assemble() const {
    Bytes out;
    out.reserve(received);
    for (const auto& [offset, data] : parts) out.insert(out.end(), data.begin(), data.end());
    return out;
  }
};
using PartialRef = std::shared_ptr<Mutex<PartialBlob>>;

// Completion of a local fetch: success once the blob is stored, or why it will not come.
using Completion = OneshotSender<Status>;
// Answer to a have-query: true when the peer lacks the blob.
using Answer = OneshotSender<bool>;

struct FetchRequest {
  Id id;
  prot::Priority priority;
  std::shared_ptr<Completion> done;  // Shared so that the item stays copyable in the channel.
};
struct PushRequest {
  Id id;
  // Told how the transmission ended, once every part is queued on the connection.
  std::shared_ptr<Completion> queued;
};
// An incoming message with its share of the intake budget, given back once it is handled.
struct Incoming {
  SharedBlobMessage message;
  std::shared_ptr<async_util::SemaphorePermit> intake;
};
using WorkItem = std::variant<FetchRequest, Incoming, PushRequest>;

// Sets guarded by a plain mutex: each is held for one test or update only, never across a wait.
template <class T>
struct Guarded {
  std::mutex mu;
  T value;
};

}  // namespace

namespace detail {

// What every task of a connection's exchange shares.
struct WorkerState {
  WorkerState(MessageSender sender, Executor ex, uint64_t max_intake_bytes)
      : sender(std::move(sender)),
        ex(std::move(ex)),
        max_intake_bytes(std::max<uint64_t>(1, max_intake_bytes)),
        intake(this->max_intake_bytes) {}
  db::NamespaceRef ns;
  std::shared_ptr<db::BlobStore> store;
  MessageSender sender;
  Executor ex;
  uint64_t max_partial_bytes = kDefaultMaxPartialBytes;

  Guarded<std::unordered_map<Id, PartialRef>> partials;
  std::atomic<uint64_t> partial_bytes{0};
  Guarded<std::unordered_set<Id>> transmitting;
  // Whose turn it is to send parts: transmissions send their parts one blob after another, in
  // the order they began, so that a peer fetching many blobs gets the first whole first (and
  // can go on with it) instead of all of them at once at the end. The receiving end of the
  // turn the next transmission waits for; guarded by `turn_mu`.
  std::mutex turn_mu;
  std::optional<async_util::OneshotReceiver<async_util::Unit>> last_turn;
  // The blobs the peer is known to keep, the latest `kPeerHasRemembered` to `2 *
  // kPeerHasRemembered` of them: an older one is forgotten (it is asked about or sent again),
  // so that what a connection remembers does not grow with every blob it ever carried, nor with
  // what the peer says it has.
  struct PeerHas {
    boost::unordered_flat_set<Id, std::hash<Id>> latest;
    boost::unordered_flat_set<Id, std::hash<Id>> older;
  };
  Guarded<PeerHas> peer_has;
  Guarded<std::unordered_map<Id, std::vector<Answer>>> have_waiters;
  // Held while a fetch asks the store, so that a blob saved meanwhile finds the waiter.
  Mutex<std::unordered_map<Id, std::vector<Completion>>> waiters;
  std::atomic<bool> closed{false};
  // Bytes of incoming messages queued or being handled. `receive` waits while it is used up, so
  // a peer that sends faster than its messages are handled is held back at the connection.
  uint64_t max_intake_bytes;
  async_util::Semaphore intake;

  bool peer_has_blob(const Id& id) {
    std::lock_guard g(peer_has.mu);
    return peer_has.value.latest.contains(id) || peer_has.value.older.contains(id);
  }
  void set_peer_has(const Id& id, bool has) {
    std::lock_guard g(peer_has.mu);
    PeerHas& p = peer_has.value;
    if (!has) {
      p.latest.erase(id);
      p.older.erase(id);
      return;
    }
    if (p.older.contains(id) || !p.latest.insert(id).second) return;
    if (p.latest.size() >= kPeerHasRemembered) {
      p.older = std::move(p.latest);
      p.latest.clear();
    }
  }
};

struct BlobSyncState {
  std::shared_ptr<WorkerState> worker;
  // The worker loop ends once the last `BlobSync` copy (and so this sender) is gone.
  async_util::Sender<WorkItem> items;
};

}  // namespace detail

namespace {

using Worker = std::shared_ptr<detail::WorkerState>;

// Messages and blobs built outside the statements that await (braced lists there are miscompiled).
prot::BlobMessage i_have(const Id& id) { return prot::IHaveBlob{id}; }
prot::BlobMessage i_lack(const Id& id) { return prot::NoIDoNotHaveBlob{id}; }
prot::BlobMessage do_you_have(const Id& id) { return prot::DoYouHaveBlob{id}; }
prot::BlobMessage request(const Id& id, prot::Priority p) { return prot::RequestBlob{id, p}; }
prot::BlobMessage provide(const Id& id, uint64_t offset, SharedBytes data, uint64_t total) {
  return prot::ProvideBlob{id, BlobPart{offset, std::move(data), total}};
}
BlobBytes blob_of(Bytes bytes, const Id& id) {
  return BlobBytes{SharedBytes(std::move(bytes)), id};
}

void resolve_have_waiters(const Worker& w, const Id& id, bool peer_lacks) {
  std::vector<Answer> list;
  {
    std::lock_guard g(w->have_waiters.mu);
    auto it = w->have_waiters.value.find(id);
    if (it == w->have_waiters.value.end()) return;
    list = std::move(it->second);
    w->have_waiters.value.erase(it);
  }
  for (auto& a : list) (void)a.send(peer_lacks);
}

// The connection has ended: nothing waiting for the peer will be answered any more.
awaitable<void> connection_lost(Worker w) {
  w->closed = true;
  std::unordered_map<Id, std::vector<Completion>> fetches;
  {
    auto g = co_await w->waiters.lock();
    fetches.swap(*g);
  }
  for (auto& [id, list] : fetches) {
    for (auto& c : list) (void)c.send(channel_closed());
  }
  std::unordered_map<Id, std::vector<Answer>> asks;
  {
    std::lock_guard g(w->have_waiters.mu);
    asks.swap(w->have_waiters.value);
  }
  // Dropping the answers fails the waiting pushes with "channel closed".
}

// Sends on the connection; a failed send means the connection has ended.
awaitable<Status> send_message(const Worker& w, prot::BlobMessage m) {
  Status st = co_await w->sender.send(prot::ProtocolMessage(std::move(m)));
  if (!st.ok()) {
    co_await connection_lost(w);
    co_return channel_closed();
  }
  co_return Status();
}

// Removes the `Id` from `transmitting` however the transmission ends (also when cancelled), so
// that a later push of it on this connection is not skipped for ever.
class TransmitSlot {
 public:
  TransmitSlot(Worker w, Id id) : w_(std::move(w)), id_(id) {}
  TransmitSlot(const TransmitSlot&) = delete;
  TransmitSlot& operator=(const TransmitSlot&) = delete;
  ~TransmitSlot() {
    std::lock_guard g(w_->transmitting.mu);
    w_->transmitting.value.erase(id_);
  }

 private:
  Worker w_;
  Id id_;
};

// A transmission's place in the order of sending: it sends once the one before it has sent its
// last part (or ended otherwise: a turn dropped unsent counts as given), and passes the turn on
// however it ends.
struct SendTurn {
  async_util::OneshotReceiver<async_util::Unit> mine;
  async_util::OneshotSender<async_util::Unit> next;
};

SendTurn take_turn(const Worker& w) {
  auto [next, after] = async_util::oneshot<async_util::Unit>();
  std::lock_guard g(w->turn_mu);
  std::optional<async_util::OneshotReceiver<async_util::Unit>> mine = std::move(w->last_turn);
  w->last_turn.emplace(std::move(after));
  if (!mine) {
    // The first transmission of the connection goes at once.
    auto [given, first] = async_util::oneshot<async_util::Unit>();
    (void)given.send(async_util::Unit{});
    mine.emplace(std::move(first));
  }
  return SendTurn{std::move(*mine), std::move(next)};
}

// Sends `bytes` in parts, after the transmissions before it (`turn`, when one was taken for it
// earlier; otherwise it takes its turn now).
awaitable<Status> transmit(Worker w, SharedBytes bytes, Id id,
                           std::shared_ptr<SendTurn> turn = nullptr) {
  {
    std::lock_guard g(w->transmitting.mu);
    if (!w->transmitting.value.insert(id).second) co_return Status();
  }
  TransmitSlot slot(w, id);
  if (!turn) turn = std::make_shared<SendTurn>(take_turn(w));
  (void)co_await turn->mine.recv();
  DOVRANEL_DEBUG(kTarget, "Transmitting {}", id);
  const uint64_t length = bytes.size();
  const uint64_t parts = (length + kPartSize - 1) / kPartSize;
  uint64_t offset = 0;
  uint64_t i = 0;
  do {
    if (w->peer_has_blob(id)) {
      DOVRANEL_DEBUG(kTarget, "Cancel transmit {} [{}/{}]", id, i + 1, parts);
      break;
    }
    uint64_t end = std::min(length, offset + kPartSize);
    prot::BlobMessage part = provide(id, offset, bytes.slice(offset, end - offset), length);
    Status st = co_await send_message(w, std::move(part));
    if (!st.ok()) co_return st;
    offset = end;
    ++i;
  } while (offset < length);
  w->set_peer_has(id, true);
  co_return Status();
}

// Ends a blob's record: gives its bytes back to the budget and removes it from `partials`.
// Called with the record's lock held.
void discard(const Worker& w, const Id& id, PartialBlob& p, const PartialRef& ref) {
  w->partial_bytes -= p.charged;
  p.charged = 0;
  p.parts.clear();
  p.received = 0;
  p.finished = true;
  std::lock_guard g(w->partials.mu);
  auto it = w->partials.value.find(id);
  if (it != w->partials.value.end() && it->second == ref) w->partials.value.erase(it);
}

// Completes every local fetch of `id` with `outcome`.
awaitable<void> complete_waiters(const Worker& w, const Id& id, Status outcome) {
  std::vector<Completion> list;
  {
    auto g = co_await w->waiters.lock();
    auto it = g->find(id);
    if (it != g->end()) {
      list = std::move(it->second);
      g->erase(it);
    }
  }
  for (auto& c : list) (void)c.send(outcome);
}

// Refuses a part: drops the blob's record (when given; its lock held) and fails its waiters.
awaitable<Status> refuse(const Worker& w, const Id& id, PartialBlob* p, const PartialRef& ref,
                         Error error) {
  if (p != nullptr) discard(w, id, *p, ref);
  co_await complete_waiters(w, id, error);
  co_return error;
}

// Whether [offset, offset + n) overlaps a stored part other than one at exactly the same place.
bool overlaps(const PartialBlob& p, uint64_t offset, uint64_t n) {
  auto it = p.parts.lower_bound(offset);
  if (it != p.parts.end()) {
    if (it->first == offset) return it->second.size() != n;
    if (it->first - offset < n) return true;
  }
  if (it != p.parts.begin()) {
    auto prev = std::prev(it);
    if (prev->second.size() > offset - prev->first) return true;
  }
  return false;
}

// Waits until the store keeps `id` for good (a store that saves in the background may still
// be writing it).
awaitable<Status> stored_for_good(const Worker& w, const Id& id) {
  std::vector<Id> ids{id};
  Status stored = co_await w->store->wait_stored(w->ns, std::move(ids));
  co_return stored;
}

Status check_hash(const Id& id, ByteView bytes) {
  Id got = Id::hash(bytes);
  got.set_exec_bit(id.exec_bit());
  if (got != id) {
    return permanent_error(fmt::format("received blob that was supposed to hash to {} but the hash was {}",
                             id, got));
  }
  return {};
}

// Adds a data part to its blob's record at once, without a task of its own, when nothing about
// it needs a wait: the blob's record exists (a part before it was handled), its lock is free,
// the part fits the record and the budget, and it does not complete the blob. Returns whether it
// did; every other part (a first one, one to refuse, the last one, which assembles and saves the
// blob) is handled by a task as before. Parts of one blob mostly come one after another, so a
// long blob's parts cost no hand-over each.
bool add_part_at_once(const Worker& w, const prot::ProvideBlob& m) {
  const BlobPart& part = m.part;
  const uint64_t n = part.data.size();
  if (n == 0 || part.total_length == kNoLength) return false;
  PartialRef ref;
  {
    std::lock_guard g(w->partials.mu);
    auto it = w->partials.value.find(m.id);
    if (it == w->partials.value.end()) return false;
    ref = it->second;
  }
  std::optional<Mutex<PartialBlob>::Guard> locked = ref->try_lock();
  if (!locked) return false;
  PartialBlob& p = **locked;
  if (p.finished || p.total_len != part.total_length) return false;
  if (part.offset > p.total_len || n > p.total_len - part.offset) return false;
  if (p.parts.count(part.offset) != 0 || overlaps(p, part.offset, n)) return false;
  if (p.received + n >= p.total_len) return false;
  const uint64_t charge = n + kPartOverhead;
  if (w->partial_bytes.fetch_add(charge) + charge > w->max_partial_bytes) {
    w->partial_bytes -= charge;
    return false;
  }
  p.charged += charge;
  p.parts.emplace(part.offset, part.data);
  p.received += n;
  return true;
}

awaitable<Status> provide_blob(Worker w, const prot::ProvideBlob& m) {
  const Id& id = m.id;
  const BlobPart& part = m.part;
  // What an announcement says of the peer was noted by `receive`: noted again here, in a task
  // that may run after the peer's next messages were applied, it would undo a later "I do not
  // have it", and the peer's request for the blob would be ignored.
  if (co_await w->store->in_cache(w->ns, id)) {
    // We hold it already: tell the peer to stop (without waiting for room in the queue: this
    // is only a hint, but the peer's push ends on it, so only once the blob is kept for good),
    // keep nothing of this blob, and end fetches that began before it was stored by other
    // means.
    Status kept = co_await stored_for_good(w, id);
    if (kept.ok()) (void)w->sender.try_send(prot::ProtocolMessage(i_have(id)));
    PartialRef stale;
    {
      std::lock_guard g(w->partials.mu);
      auto it = w->partials.value.find(id);
      if (it != w->partials.value.end()) stale = it->second;
    }
    if (stale) {
      auto p = co_await stale->lock();
      if (!p->finished) discard(w, id, *p, stale);
    }
    co_await complete_waiters(w, id, Status());
    co_return Status();
  }
  const uint64_t n = part.data.size();
  if (n == 0) {
    // An announcement or an empty part: only the empty blob completes from one.
    if (part.total_length != 0 || part.offset != 0) co_return Status();
    Status st = check_hash(id, ByteView());
    if (!st.ok()) co_return co_await refuse(w, id, nullptr, nullptr, st.error());
    co_await w->store->save(w->ns, blob_of(Bytes(), id));
    co_await complete_waiters(w, id, Status());
    co_return Status();
  }
  if (part.total_length == kNoLength) {
    co_return co_await refuse(w, id, nullptr, nullptr,
                              permanent_error(fmt::format("part of {} has data but no length", id)));
  }
  if (part.offset > part.total_length || n > part.total_length - part.offset) {
    co_return co_await refuse(
        w, id, nullptr, nullptr,
        permanent_error(fmt::format("part of {} at {} with {} bytes lies beyond {}", id, part.offset, n,
                          part.total_length)));
  }
  if (part.total_length > w->max_partial_bytes) {
    co_return co_await refuse(
        w, id, nullptr, nullptr,
        permanent_error(fmt::format("blob {} of {} bytes exceeds the limit of {} bytes", id,
                          part.total_length, w->max_partial_bytes)));
  }
  for (;;) {
    PartialRef ref;
    {
      std::lock_guard g(w->partials.mu);
      auto& slot = w->partials.value[id];
      if (!slot) slot = std::make_shared<Mutex<PartialBlob>>();
      ref = slot;
    }
    auto p = co_await ref->lock();
    // Saved or dropped while we waited: the next part starts a fresh record.
    if (p->finished) continue;
    if (p->total_len != kNoLength && p->total_len != part.total_length) {
      co_return co_await refuse(w, id, &*p, ref,
                                permanent_error(fmt::format("part of {} announces length {} after {}", id,
                                                  part.total_length, p->total_len)));
    }
    if (overlaps(*p, part.offset, n)) {
      co_return co_await refuse(
          w, id, &*p, ref,
          permanent_error(fmt::format("part of {} at {} with {} bytes overlaps another part", id,
                            part.offset, n)));
    }
    p->total_len = part.total_length;
    auto same = p->parts.find(part.offset);
    if (same != p->parts.end()) {
      // The same part again (a second transmission after a cancelled one).
      same->second = part.data;
      co_return Status();
    }
    uint64_t charge = n + kPartOverhead;
    if (w->partial_bytes.fetch_add(charge) + charge > w->max_partial_bytes) {
      w->partial_bytes -= charge;
      co_return co_await refuse(
          w, id, &*p, ref,
          Error(fmt::format("incomplete blobs would exceed {} bytes; dropping {}",
                            w->max_partial_bytes, id)));
    }
    p->charged += charge;
    p->parts.emplace(part.offset, part.data);
    p->received += n;
    if (p->received != p->total_len) co_return Status();

    Bytes bytes = p->assemble();
    Status st = check_hash(id, bytes);
    if (!st.ok()) co_return co_await refuse(w, id, &*p, ref, st.error());
    co_await w->store->save(w->ns, blob_of(std::move(bytes), id));
    discard(w, id, *p, ref);
    co_await complete_waiters(w, id, Status());
    co_return Status();
  }
}

// `turn` is the place in the order of sending taken for a `RequestBlob` when it arrived.
awaitable<Status> process_message(Worker w, Incoming in, std::shared_ptr<SendTurn> turn) {
  const prot::BlobMessage& m = *in.message;
  if (const auto* req = std::get_if<prot::RequestBlob>(&m)) {
    if (w->peer_has_blob(req->id)) {
      DOVRANEL_TRACE(kTarget, "Ignoring request for {} because they already have it", req->id);
      co_return Status();
    }
    Result<BlobBytes> blob = co_await w->store->load(w->ns, req->id);
    if (!blob.ok()) {
      // Say so, so that the peer's fetch ends instead of waiting for ever.
      (void)co_await send_message(w, i_lack(req->id));
      co_return std::move(blob).error();
    }
    // A transmission waits for the peer to read; holding intake meanwhile could stall both
    // ends' readers at once.
    in.intake->release();
    co_return co_await transmit(w, blob->bytes, req->id, std::move(turn));
  }
  if (const auto* provide = std::get_if<prot::ProvideBlob>(&m)) {
    co_return co_await provide_blob(w, *provide);
  }
  if (const auto* ask = std::get_if<prot::DoYouHaveBlob>(&m)) {
    bool has = co_await w->store->contains(w->ns, ask->id);
    // The peer takes "I have it" as the end of its push and may then commit what names the
    // blob: it must be kept for good first, not only held until a background save is done.
    if (has) {
      Status kept = co_await stored_for_good(w, ask->id);
      has = kept.ok();
    }
    if (has) {
      // The peer ignores this end's requests for it from now on: a fetch of it waiting here
      // (it was stored by other means meanwhile) ends now.
      co_await complete_waiters(w, ask->id, Status());
      co_return co_await send_message(w, i_have(ask->id));
    }
    co_return co_await send_message(w, i_lack(ask->id));
  }
  // `IHaveBlob` and `NoIDoNotHaveBlob` are applied by `receive` itself.
  co_return Status();
}

awaitable<Status> fetch_request(Worker w, FetchRequest req) {
  {
    auto g = co_await w->waiters.lock();
    if (w->closed) {
      (void)req.done->send(channel_closed());
      co_return Status();
    }
    if (co_await w->store->contains(w->ns, req.id)) {
      (void)req.done->send(Status());
      co_return Status();
    }
    (*g)[req.id].push_back(std::move(*req.done));
  }
  // A store that drops blobs may have held this one before and told the peer so (or received it
  // whole from it), and the peer ignores requests for blobs it takes this end to have: say
  // first that it is not here.
  if (w->store->drops_blobs()) {
    Status said = co_await send_message(w, i_lack(req.id));
    if (!said.ok()) co_return said;
  }
  co_return co_await send_message(w, request(req.id, req.priority));
}

awaitable<Status> push_request(Worker w, PushRequest req) {
  Status sent;
  Result<BlobBytes> blob = co_await w->store->load(w->ns, req.id);
  if (!blob.ok()) {
    sent = std::move(blob).error();
  } else {
    sent = co_await transmit(w, blob->bytes, req.id);
  }
  (void)req.queued->send(sent);
  co_return sent;
}

// Handles one queued item as a task of its own, logging its failure under `label`.
template <class F>
void spawn_item(const Worker& w, std::string_view label, F work) {
  auto body = [label, work = std::move(work)]() mutable -> awaitable<void> {
    Status st = co_await work();
    log_unit_err(label, st);
  };
  // Ends with its item; the items of a closed exchange fail at once ("channel closed").
  async_util::spawn(w->ex, std::move(body)).detach();
}

awaitable<void> worker_loop(Worker w, async_util::Receiver<WorkItem> rx) {
  for (;;) {
    std::optional<WorkItem> item = co_await rx.recv();
    if (!item) co_return;
    if (auto* req = std::get_if<FetchRequest>(&*item)) {
      auto work = [w, req = std::move(*req)]() mutable { return fetch_request(w, std::move(req)); };
      spawn_item(w, "Blob request", std::move(work));
    } else if (auto* in = std::get_if<Incoming>(&*item)) {
      // Requests are answered in the order they came: the peer fetching a long file's chunks
      // takes them in that order.
      std::shared_ptr<SendTurn> turn;
      if (std::holds_alternative<prot::RequestBlob>(*in->message)) {
        turn = std::make_shared<SendTurn>(take_turn(w));
      }
      auto work = [w, in = std::move(*in), turn = std::move(turn)]() mutable {
        return process_message(w, std::move(in), std::move(turn));
      };
      spawn_item(w, "Blob message", std::move(work));
    } else {
      auto work = [w, req = std::move(std::get<PushRequest>(*item))]() mutable {
        return push_request(w, std::move(req));
      };
      spawn_item(w, "Prepush request", std::move(work));
    }
  }
}

}  // namespace

BlobSync BlobSyncArgs::create(const Executor& ex) const {
  auto w = std::make_shared<detail::WorkerState>(sender, ex, max_intake_bytes);
  w->ns = ns;
  w->store = store;
  w->max_partial_bytes = max_partial_bytes;
  auto [tx, rx] = async_util::unbounded_channel<WorkItem>();
  auto loop = [w, rx = std::move(rx)]() mutable { return worker_loop(w, std::move(rx)); };
  // Ends once the last copy of the `BlobSync` (the sender of its items) is gone.
  async_util::spawn(ex, std::move(loop)).detach();
  auto s = std::make_shared<detail::BlobSyncState>(detail::BlobSyncState{w, std::move(tx)});
  return BlobSync(std::move(s));
}

awaitable<Status> BlobSync::receive(SharedBlobMessage message) const {
  Worker w = s_->worker;
  if (const auto* have = std::get_if<prot::IHaveBlob>(&*message)) {
    w->set_peer_has(have->id, true);
    resolve_have_waiters(w, have->id, false);
    co_return Status();
  }
  if (const auto* lacks = std::get_if<prot::NoIDoNotHaveBlob>(&*message)) {
    Id id = lacks->id;
    w->set_peer_has(id, false);
    resolve_have_waiters(w, id, true);
    co_await complete_waiters(w, id, Error(fmt::format("peer does not have blob {}", id)));
    co_return Status();
  }
  uint64_t weight = kPartOverhead;
  if (const auto* p = std::get_if<prot::ProvideBlob>(&*message)) {
    if (add_part_at_once(w, *p)) co_return Status();
    // Only a prepush announcement says that the peer keeps the blob (it announces stored blobs
    // only); the parts of other transmissions say nothing of it: an end pushes the chunks it
    // reads from its own files without storing them, and may ask for them later. Noted here, in
    // the order of the messages, like "I do not have it". An announcement of a blob that is not
    // here only tells that.
    if (p->part.total_length == kNoLength && p->part.data.empty()) {
      w->set_peer_has(p->id, true);
      if (!co_await w->store->in_cache(w->ns, p->id)) co_return Status();
    }
    weight += p->part.data.size();
  }
  weight = std::min(weight, w->max_intake_bytes);
  async_util::SemaphorePermit permit = co_await w->intake.acquire(weight);
  Incoming in{std::move(message),
              std::make_shared<async_util::SemaphorePermit>(std::move(permit))};
  co_return s_->items.try_send(WorkItem(std::move(in)));
}

awaitable<Status> BlobSync::acquire(Id id, prot::Priority priority) const {
  if (id.is_zero()) co_return Status();
  Worker w = s_->worker;
  if (co_await w->store->in_cache(w->ns, id)) co_return Status();
  DOVRANEL_TRACE(kTarget, "Begin acquiring {}", id);
  auto [done, signal] = async_util::oneshot<Status>();
  auto shared_done = std::make_shared<Completion>(std::move(done));
  if (!s_->items.try_send(WorkItem(FetchRequest{id, priority, std::move(shared_done)})).ok()) {
    co_return Error("could not send request");
  }
  std::optional<Status> outcome = co_await signal.recv();
  if (!outcome) co_return channel_closed();
  if (!outcome->ok()) co_return std::move(*outcome);
  DOVRANEL_TRACE(kTarget, "Acquired {}", id);
  co_return Status();
}

awaitable<Status> BlobSync::prepush(Id id) const {
  std::vector<Id> ids{id};
  co_return co_await prepush_all(std::move(ids));
}

awaitable<Status> BlobSync::prepush_all(std::vector<Id> ids) const {
  Worker w = s_->worker;
  std::unordered_set<Id> seen;
  std::vector<async_util::OneshotReceiver<Status>> transmissions;
  for (const Id& id : ids) {
    if (id.is_zero() || !seen.insert(id).second || w->peer_has_blob(id)) continue;
    if (!co_await w->store->contains(w->ns, id)) {
      co_return Error(fmt::format("Tried to prepush {} but it's not in the store", id));
    }
    // Announced, it counts as kept here, and the peer ignores this end's requests for it: a
    // fetch of it waiting here (it was stored by other means meanwhile) ends now.
    co_await complete_waiters(w, id, Status());
    prot::BlobMessage announce = provide(id, 0, SharedBytes(), kNoLength);
    Status st = co_await send_message(w, std::move(announce));
    if (!st.ok()) co_return st;
    auto [queued, signal] = async_util::oneshot<Status>();
    auto shared_queued = std::make_shared<Completion>(std::move(queued));
    Status pushing = s_->items.try_send(WorkItem(PushRequest{id, std::move(shared_queued)}));
    if (!pushing.ok()) co_return pushing;
    transmissions.push_back(std::move(signal));
  }
  // Waits until the tasks transmitting them have queued every part: what the caller sends next
  // (the events that name the blobs) travels behind them, so the peer has the blobs, or is
  // saving them, when the events arrive, and neither asks for them again nor waits for parts
  // queued behind events it cannot take yet. The tasks go on by themselves when this wait is
  // cancelled.
  for (async_util::OneshotReceiver<Status>& signal : transmissions) {
    std::optional<Status> outcome = co_await signal.recv();
    if (!outcome) co_return channel_closed();
    if (!outcome->ok()) co_return std::move(*outcome);
  }
  co_return Status();
}

awaitable<void> BlobSync::close() const { co_await connection_lost(s_->worker); }

const db::NamespaceRef& BlobSync::ns() const { return s_->worker->ns; }
const std::shared_ptr<db::BlobStore>& BlobSync::store() const { return s_->worker->store; }

awaitable<Status> acquire_task(BlobSync blob_sync, Id id) {
  co_return co_await blob_sync.acquire(id, prot::Priority::High);
}

awaitable<Status> push_and_commit_body(BlobSync blob_sync, BlobBytes blob) {
  const Id id = blob.id;
  if (id.is_zero()) co_return Status();
  Worker w = blob_sync.s_->worker;
  if (w->peer_has_blob(id)) co_return Status();
  for (;;) {
    auto [answer, signal] = async_util::oneshot<bool>();
    {
      std::lock_guard g(w->have_waiters.mu);
      if (w->closed) co_return channel_closed();
      w->have_waiters.value[id].push_back(std::move(answer));
    }
    Status st = co_await send_message(w, do_you_have(id));
    if (!st.ok()) co_return st;
    std::optional<bool> peer_lacks = co_await signal.recv();
    if (!peer_lacks) co_return channel_closed();
    if (!*peer_lacks) co_return Status();
    Status sent = co_await transmit(w, blob.bytes, id);
    if (!sent.ok()) co_return sent;
  }
}

awaitable<Result<BlobBytes>> direct_load_body(BlobSync blob_sync, Id id) {
  // Held from the fetch to the load, so that a store that drops blobs keeps it in between.
  db::BlobHold hold = blob_sync.store()->hold(blob_sync.ns(), id);
  Status st = co_await blob_sync.acquire(id, prot::Priority::Low);
  if (!st.ok()) co_return std::move(st).error();
  co_return co_await blob_sync.store()->load(blob_sync.ns(), id);
}

// ---- BlobSyncOverlord ------------------------------------------------------------------------

namespace detail {
struct OverlordState {
  // The group the transfers started now go to; replaced by every stop.
  async_util::TaskGroup group() {
    std::lock_guard g(mu);
    return tasks;
  }
  std::mutex mu;
  async_util::TaskGroup tasks;  // Guarded by mu.
  async_util::Overlord<BlobSync> overlord;
  std::shared_ptr<async_util::Semaphore> push_permits;
  std::shared_ptr<async_util::Semaphore> load_permits;
  // How many loads of one list are started ahead: as many as can hold a permit at once.
  size_t load_window = 1;
};
}  // namespace detail

using OverlordRef = std::shared_ptr<detail::OverlordState>;

namespace {
// A pool of no permits would stop every transfer for good.
uint64_t half_permits(const Config& config) { return std::max<uint64_t>(1, config.blob_permits / 2); }
}  // namespace

BlobSyncOverlord::BlobSyncOverlord(const Config& config) : s_(std::make_shared<detail::OverlordState>()) {
  s_->push_permits = std::make_shared<async_util::Semaphore>(half_permits(config));
  s_->load_permits = std::make_shared<async_util::Semaphore>(half_permits(config));
  s_->load_window = half_permits(config);
}

void BlobSyncOverlord::set_blob_sync(BlobSync blob_sync) {
  s_->overlord.set_actor(std::move(blob_sync));
}

awaitable<void> BlobSyncOverlord::acquire(Id id) const {
  if (id.is_zero()) co_return;
  auto s = s_;
  auto op = [id](BlobSync bs) { return acquire_task(std::move(bs), id); };
  co_await s->overlord.retry("acquire", op);
}

awaitable<async_util::JoinHandle<Id>> BlobSyncOverlord::spawn_push(BlobBytes blob) const {
  auto s = s_;
  async_util::SemaphorePermit permit = co_await s->push_permits->acquire(1);
  Executor ex = co_await async_util::current_executor();
  auto task = [s, blob = std::move(blob), permit = std::move(permit)]() mutable
      -> awaitable<Id> {
    auto op = [blob](BlobSync bs) { return push_and_commit_body(std::move(bs), blob); };
    co_await s->overlord.retry("push_and_commit", op);
    permit.release();
    co_return blob.id;
  };
  co_return s->group().spawn_joinable(async_util::make_strand(ex), std::move(task));
}

awaitable<void> BlobSyncOverlord::stop() const {
  async_util::TaskGroup ending;
  {
    std::lock_guard g(s_->mu);
    ending = std::exchange(s_->tasks, async_util::TaskGroup());
  }
  co_await ending.close_and_wait();
}

namespace {
awaitable<LoadedBlob> load_task(OverlordRef s, Id id,
                                async_util::OneshotReceiver<async_util::Unit> my_turn,
                                async_util::OneshotSender<async_util::Unit> next_turn);
}  // namespace

std::unique_ptr<LoadStream> BlobSyncOverlord::load_ids(std::vector<Id> ids) const {
  return std::make_unique<LoadStream>(s_, std::move(ids), s_->load_window);
}

struct LoadStream::State {
  OverlordRef s;
  std::vector<Id> ids;
  size_t window = 1;
  size_t started = 0;
  std::deque<async_util::JoinHandle<LoadedBlob>> loads;
  // The turn signal the next load to start waits for; the previous load completes it once it
  // holds its permit, so permits go in list order.
  std::optional<async_util::OneshotReceiver<async_util::Unit>> turn;
};

LoadStream::LoadStream(OverlordRef s, std::vector<Id> ids, size_t window)
    : st_(std::make_unique<State>()) {
  st_->s = std::move(s);
  st_->ids = std::move(ids);
  st_->window = std::max<size_t>(1, window);
  auto [first, turn] = async_util::oneshot<async_util::Unit>();
  st_->turn.emplace(std::move(turn));
  // Dropping the first sender lets the first load go.
  auto release = std::move(first);
}

LoadStream::~LoadStream() {
  // Loads under way finish on their own, so that what they fetched still reaches the store.
  // Each ends with its fetch, which a closed exchange fails at once.
  for (auto& load : st_->loads) std::move(load).detach();
}

size_t LoadStream::in_flight() const { return st_->loads.size(); }

awaitable<Result<std::optional<LoadedBlob>>> LoadStream::next() {
  State& st = *st_;
  if (st.started < st.ids.size() && st.loads.size() < st.window) {
    Executor ex = co_await async_util::current_executor();
    while (st.started < st.ids.size() && st.loads.size() < st.window) {
      auto [next_tx, next_rx] = async_util::oneshot<async_util::Unit>();
      auto body = [s = st.s, id = st.ids[st.started], my_turn = std::move(*st.turn),
                   next = std::move(next_tx)]() mutable {
        return load_task(s, id, std::move(my_turn), std::move(next));
      };
      st.loads.push_back(st.s->group().spawn_joinable(async_util::make_strand(ex), std::move(body)));
      st.turn.emplace(std::move(next_rx));
      ++st.started;
    }
  }
  if (st.loads.empty()) co_return std::optional<LoadedBlob>();
  async_util::JoinHandle<LoadedBlob> head = std::move(st.loads.front());
  st.loads.pop_front();
  Result<LoadedBlob> loaded = co_await head.join();
  if (!loaded.ok()) co_return std::move(loaded).error();
  co_return std::optional<LoadedBlob>(std::move(*loaded));
}

namespace {
awaitable<LoadedBlob> load_task(OverlordRef s, Id id,
                                async_util::OneshotReceiver<async_util::Unit> my_turn,
                                async_util::OneshotSender<async_util::Unit> next_turn) {
  (void)co_await my_turn.recv();
  async_util::SemaphorePermit permit = co_await s->load_permits->acquire(1);
  (void)next_turn.send(async_util::Unit{});
  auto op = [id](BlobSync bs) { return direct_load_body(std::move(bs), id); };
  LoadedBlob out;
  out.blob = co_await s->overlord.retry("direct_load", op);
  out.permit = std::move(permit);
  co_return out;
}
}  // namespace

namespace {
class OverlordOps final : public kvfs::BlobSyncOps {
 public:
  explicit OverlordOps(BlobSyncOverlord o) : o_(std::move(o)) {}
  awaitable<async_util::JoinHandle<Id>> spawn_push(BlobBytes blob) override {
    return o_.spawn_push(std::move(blob));
  }
  std::unique_ptr<kvfs::ChunkLoads> load_ids(std::vector<Id> ids) override {
    return o_.load_ids(std::move(ids));
  }

 private:
  BlobSyncOverlord o_;
};
}  // namespace

std::shared_ptr<kvfs::BlobSyncOps> overlord_ops(BlobSyncOverlord overlord) {
  return std::make_shared<OverlordOps>(std::move(overlord));
}

}  // namespace dovranel::syncblob
