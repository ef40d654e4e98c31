#include "syncfs.h"

#include <fmt/format.h>
#include <time.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "conflict.h"
#include "log.h"

namespace dovranel::syncfs {

namespace {

// The normal components of a relative path ("." and empty components skipped).
std::vector<Path> components(const Path& p) {
  std::vector<Path> out;
  for (const Path& c : p) {
    const auto& s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(c);
  }
  return out;
}

bool is_default(const IndexRecord& r) { return !r.fingerprint && r.content_id.is_zero(); }

bool is_dir_id(const Id& id) { return id == Id::directory(); }

// `List` is a `std::vector<PathSlot::Delivered>`, const or not.
template <class List>
auto find_delivered(List& list, const Id& state) {
  return std::find_if(list.begin(), list.end(),
                      [&state](const PathSlot::Delivered& d) { return d.state == state; });
}

// The newest file change time that can no longer be repeated by a change made from now on: the
// coarse clock that stamps file times, one tick back. Read before a read of a path begins.
fs::Timespec settled_before() {
  struct timespec now {}, tick {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
  int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec -
               (static_cast<int64_t>(tick.tv_sec) * 1000000000 + tick.tv_nsec);
  return fs::Timespec{ns / 1000000000, static_cast<uint32_t>(ns % 1000000000)};
}

// `f` when it can be trusted to change with the next change of the path; nothing when its change
// time is too recent (a change within the same tick of the file times as the read, such as a
// write in place that keeps the size, would leave it as it is). A read recorded without a
// fingerprint is read again by the next check. A time in whole seconds counts as one of a file
// system that keeps only those (two seconds on some).
std::optional<fs::ModFingerprint> trusted(const fs::ModFingerprint& f, fs::Timespec read_start) {
  const auto* file = std::get_if<fs::ModFingerprint::File>(&f.value);
  if (!file) return f;
  const std::optional<fs::Timespec>& stamp = file->changed ? file->changed : file->modified;
  if (!stamp) return f;
  fs::Timespec since = read_start;
  if (stamp->nsec == 0) since.sec -= 2;
  if (*stamp >= since) return std::nullopt;
  return f;
}

// A read failure that ends the check: nothing a retry can cure, or a file there that may not be
// read (left out until a change of it, a chmod for instance, raises a new notice).
bool skips_path(const Error& e) {
  return e.is_permanent() || e.kind() == ErrorKind::PermissionDenied;
}

awaitable<void> insert_batches(FsSync& engine, std::vector<std::pair<Path, std::string>> items) {
  for (size_t i = 0; i < items.size(); i += kWalkBatch) {
    size_t end = std::min(items.size(), i + kWalkBatch);
    std::vector<std::pair<Path, std::string>> batch(std::make_move_iterator(items.begin() + i),
                                                    std::make_move_iterator(items.begin() + end));
    co_await engine.queue.insert(std::move(batch));
  }
}

// Reads `path` for a check, holding the tree layer's lock of the path across attempts. Nothing
// when the path may not be read (reported once per path); other failures are retried.
awaitable<std::optional<kvfs::ReadOutcome>> read_for_check(FsSync& engine, const Path& path,
                                                           kvfs::ExecHint hint) {
  kvfs::Kvfs::LockGuard guard = co_await engine.kvfs->lock_path(path);
  auto attempt = [&]() -> awaitable<Result<std::optional<kvfs::ReadOutcome>>> {
    Result<kvfs::ReadOutcome> r = co_await engine.kvfs->attempt_read(path, hint);
    if (r.ok()) co_return std::optional<kvfs::ReadOutcome>(std::move(*r));
    if (!skips_path(r.error())) co_return r.error();
    if (engine.root->note_unreadable(path)) {
      DOVRANEL_ERROR(kTarget, "Cannot read {}: {}; it is left out until it changes",
               path_to_string(path), r.error().text());
    }
    co_return std::optional<kvfs::ReadOutcome>();
  };
  std::optional<kvfs::ReadOutcome> out =
      co_await async_util::retry_with_backoff(engine.clock, "Read " + path_to_string(path), attempt);
  if (out) engine.root->forget_unreadable(path);
  co_return out;
}

}  // namespace

// ---- Path index -----------------------------------------------------------------------------

PathTrie::PathTrie() = default;
PathTrie::PathTrie(Path rel_path) { entry_.rel_path = std::move(rel_path); }
PathTrie::~PathTrie() = default;

bool PathTrie::set(const Path& path, IndexRecord record) {
  std::vector<Path> comps = components(path);
  std::vector<PathTrie*> chain{this};
  PathTrie* node = this;
  for (const Path& c : comps) {
    std::unique_ptr<PathTrie>& child = node->children_[c];
    if (!child) child.reset(new PathTrie(node->entry_.rel_path / c));
    node = child.get();
    chain.push_back(node);
  }
  bool changed = !(node->entry_.record == record);
  node->entry_.record = std::move(record);
  // Only the nodes on this path can have become empty: every earlier `set` pruned its own path.
  for (size_t i = chain.size() - 1; i > 0; --i) {
    PathTrie* n = chain[i];
    if (!n->children_.empty() || !is_default(n->entry_.record)) break;
    chain[i - 1]->children_.erase(comps[i - 1]);
  }
  return changed;
}

const PathTrie* PathTrie::find(const Path& path) const {
  const PathTrie* node = this;
  for (const Path& c : path) {
    const auto& s = c.native();
    if (s.empty() || s == ".") continue;
    auto it = node->children_.find(c);
    if (it == node->children_.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

IndexRecord PathTrie::get(const Path& path) const {
  const PathTrie* node = find(path);
  return node ? node->entry_.record : IndexRecord{};
}

std::vector<const IndexEntry*> PathTrie::get_children(const Path& path, size_t depth) const {
  std::vector<const IndexEntry*> out;
  if (const PathTrie* node = find(path)) write_all(*node, out, depth);
  return out;
}

void PathTrie::write_all(const PathTrie& node, std::vector<const IndexEntry*>& list,
                         size_t depth) {
  list.push_back(&node.entry_);
  if (depth == 0) return;
  for (const auto& [name, child] : node.children_) write_all(*child, list, depth - 1);
}

size_t PathTrie::node_count() const {
  size_t n = 1;
  for (const auto& [name, child] : children_) n += child->node_count();
  return n;
}

// ---- Handing changes on ---------------------------------------------------------------------

EventSlots::EventSlots(const Changelist& first, ClientOverlord client,
                       std::unordered_map<Id, Id> agreed, std::shared_ptr<ledger::Ledger> ledger)
    : seeds_(std::move(agreed)), client_(std::move(client)), ledger_(std::move(ledger)) {
  for (const auto& [path_id, entry] : first.entries) {
    // A path whose seed is that state already gets the same slot when it is first used.
    auto seed = seeds_.find(path_id);
    if (seed != seeds_.end() && seed->second == entry.after) continue;
    slots_[path_id] = std::make_shared<PathSlot>(entry.after);
    seeds_.erase(path_id);
  }
}

std::shared_ptr<PathSlot> EventSlots::find(const Id& path_id, bool make) const {
  std::lock_guard g(mu_);
  auto it = slots_.find(path_id);
  if (it != slots_.end()) return it->second;
  auto seed = seeds_.find(path_id);
  if (seed == seeds_.end() && !make) return nullptr;
  const Id state = seed == seeds_.end() ? Id() : seed->second;
  if (seed != seeds_.end()) seeds_.erase(seed);
  std::shared_ptr<PathSlot>& s = slots_[path_id];
  s = std::make_shared<PathSlot>(state);
  return s;
}

void EventSlots::assume_from_peer(const Id& path_id, const Id& state) {
  std::shared_ptr<PathSlot> slot = find(path_id, true);
  std::lock_guard g(slot->mu);
  slot->handed_on = state;
  slot->newest = state;
  slot->newest_local = false;
}

std::optional<Id> EventSlots::newest(const Id& path_id) const {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return std::nullopt;
  std::lock_guard g(slot->mu);
  return slot->newest;
}

bool EventSlots::take_returning(const Id& path_id, const Id& state) {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return false;
  std::lock_guard g(slot->mu);
  auto it = find_delivered(slot->unreturned, state);
  if (it == slot->unreturned.end()) return false;
  slot->unreturned.erase(slot->unreturned.begin(), it + 1);
  return true;
}

namespace {

// The deliveries of `slot` that the source of truth may have taken before the journal index
// `end`. Takes the slot's lock; the client is asked without it.
std::set<Uuid> taken_before_end(PathSlot& slot, uint64_t end) {
  std::vector<PathSlot::Delivered> delivered;
  {
    std::lock_guard g(slot.mu);
    delivered.assign(slot.unreturned.begin(), slot.unreturned.end());
  }
  std::set<Uuid> taken;
  for (const PathSlot::Delivered& d : delivered) {
    // Not given to a client yet: it has not gone out.
    if (!d.client) continue;
    std::optional<uint64_t> from = d.client->taken_from(d.uuid);
    if (from && *from < end) taken.insert(d.uuid);
  }
  return taken;
}

}  // namespace

bool EventSlots::returning(const Id& path_id, const Id& state,
                           std::optional<uint64_t> taken_before) const {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return false;
  std::set<Uuid> taken;
  if (taken_before) taken = taken_before_end(*slot, *taken_before);
  std::lock_guard g(slot->mu);
  return std::any_of(slot->unreturned.begin(), slot->unreturned.end(),
                     [&](const PathSlot::Delivered& d) {
                       return d.state == state && !taken.contains(d.uuid);
                     });
}

void EventSlots::forget_returning_before(const Id& path_id, uint64_t end) {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return;
  const std::set<Uuid> taken = taken_before_end(*slot, end);
  std::lock_guard g(slot->mu);
  std::erase_if(slot->unreturned,
                [&taken](const PathSlot::Delivered& d) { return taken.contains(d.uuid); });
}

bool EventSlots::to_be_sent(const Id& path_id, const Id& state, const Id& other) const {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return !other.is_zero();
  std::lock_guard g(slot->mu);
  if (slot->handed_on == other) return false;
  // Read by no check yet: the next one hands it on.
  if (slot->newest != state) return true;
  return slot->newest_local && slot->handed_on != state;
}

bool EventSlots::from_peer(const Id& path_id, const Id& state) const {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return false;
  std::lock_guard g(slot->mu);
  return slot->newest == state && !slot->newest_local;
}

void EventSlots::entry_decided(const Id& path_id, uint64_t end, bool replaced) const {
  std::optional<ClientRef> c = client_.current();
  if (c && *c) (*c)->entry_decided(path_id, end, replaced);
}

std::optional<Id> EventSlots::known_to_peer(const Id& path_id) const {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return std::nullopt;
  std::lock_guard g(slot->mu);
  if (slot->newest.is_zero()) return std::nullopt;
  if (slot->newest_local &&
      find_delivered(slot->unreturned, slot->newest) != slot->unreturned.end()) {
    return std::nullopt;
  }
  if (slot->newest_local &&
      std::find(slot->sent.begin(), slot->sent.end(), slot->newest) == slot->sent.end()) {
    return std::nullopt;  // read here, not handed on yet
  }
  return slot->newest;
}

awaitable<void> EventSlots::run_most_recent_for(Id path_id, Id new_id, bool deliver) {
  return run_most_recent_for(path_id, new_id, deliver, std::vector<db::BlobHold>());
}

awaitable<void> EventSlots::run_most_recent_for(Id path_id, Id new_id, bool deliver,
                                                std::vector<db::BlobHold> holds) {
  std::shared_ptr<PathSlot> slot = find(path_id, true);
  {
    std::lock_guard g(slot->mu);
    if (slot->newest == new_id) co_return;
    slot->newest = new_id;
    slot->newest_local = deliver;
  }
  // The holds go with the job: until its event is acknowledged, or it is overtaken.
  auto job = [slot, client = client_, new_id, deliver, path_id, book = ledger_,
              holds = std::move(holds)]() -> awaitable<void> {
    co_await hand_on_job(slot, client, new_id, deliver, path_id, book);
  };
  co_await slot->runner.run(std::move(job));
}

awaitable<void> hand_on_job(std::shared_ptr<PathSlot> slot, ClientOverlord client, Id new_id,
                            bool deliver, Id path_id, std::shared_ptr<ledger::Ledger> ledger) {
  // One uuid per hand-off, kept across the overlord's retries.
  const Uuid uuid = Uuid::new_v4();
  Id old;
  {
    std::lock_guard g(slot->mu);
    old = std::exchange(slot->handed_on, new_id);
    if (old != new_id && deliver) {
      slot->sent.push_back(new_id);
      if (slot->sent.size() > kSentKept) slot->sent.erase(slot->sent.begin());
      slot->unreturned.push_back(PathSlot::Delivered{new_id, uuid, nullptr});
      if (slot->unreturned.size() > kSentKept) slot->unreturned.erase(slot->unreturned.begin());
    }
  }
  if (old == new_id || !deliver) co_return;
  // A restart tells by it that the state, coming back, is this machine's own (the client has
  // it on disk before the event goes out).
  if (ledger) ledger->sent(path_id, new_id);
  auto op = [slot, path_id, old, new_id, uuid](ClientRef c) -> awaitable<Status> {
    {
      std::lock_guard g(slot->mu);
      for (PathSlot::Delivered& d : slot->unreturned) {
        if (d.uuid == uuid && !d.client) d.client = c;
      }
    }
    EventKind kind{Write{path_id, old, new_id}};
    co_return co_await c->deliver_event(std::move(kind), uuid);
  };
  co_await client.retry("sending event", op);
}

BlobBytes path_blob(const fs::Fs& fs, const Path& path) {
  Bytes b = fs.path_to_bytes(path);
  b.push_back('b');
  Id id = Id::hash(ByteView(b));
  return BlobBytes{SharedBytes(std::move(b)), id};
}

// ---- The engine record ----------------------------------------------------------------------

bool RootState::reserve_kept(uint64_t bytes, uint64_t bound) {
  uint64_t now = kept_bytes_.load();
  do {
    if (now + bytes > bound) return false;
  } while (!kept_bytes_.compare_exchange_weak(now, now + bytes));
  return true;
}

void RootState::release_kept(uint64_t bytes) { kept_bytes_ -= bytes; }

bool RootState::note_unreadable(const Path& path) {
  std::lock_guard g(mu_);
  return unreadable_.insert(path).second;
}

void RootState::forget_unreadable(const Path& path) {
  std::lock_guard g(mu_);
  unreadable_.erase(path);
}

bool RootState::note_not_empty(const Path& path) {
  std::lock_guard g(mu_);
  return not_empty_.insert(path).second;
}

void RootState::note_kept(const Path& dir) {
  std::lock_guard g(mu_);
  kept_.insert(dir);
}

void RootState::forget_kept(const Path& path) {
  std::lock_guard g(mu_);
  kept_.erase(path);
}

bool RootState::kept(const Path& path) {
  std::lock_guard g(mu_);
  return kept_.count(path) != 0;
}

bool RootState::note_parent_for_peer(const Path& dir) {
  std::lock_guard g(mu_);
  return parents_for_peer_.try_emplace(dir, false).second;
}

void RootState::mark_parent_made(const Path& dir) {
  std::lock_guard g(mu_);
  auto it = parents_for_peer_.find(dir);
  if (it != parents_for_peer_.end()) it->second = true;
}

RootState::ParentNote RootState::take_parent_for_peer(const Path& path, const Id& found) {
  std::lock_guard g(mu_);
  auto it = parents_for_peer_.find(path);
  if (it == parents_for_peer_.end()) return ParentNote::None;
  const bool made = it->second;
  if (found == Id::directory()) return ParentNote::Directory;
  if (found.is_zero()) {
    if (!made) return ParentNote::None;
    parents_for_peer_.erase(it);
    return ParentNote::Removed;
  }
  parents_for_peer_.erase(it);
  return ParentNote::None;
}

void RootState::forget_parent_for_peer(const Path& path) {
  std::lock_guard g(mu_);
  parents_for_peer_.erase(path);
}

bool RootState::made_for_peer(const Path& dir) {
  std::lock_guard g(mu_);
  auto it = parents_for_peer_.find(dir);
  return it != parents_for_peer_.end() && it->second;
}

namespace {
std::set<persist::JournalKey> written_for_peer(const std::optional<persist::PersistHandle>& persist) {
  std::set<persist::JournalKey> out;
  if (!persist) return out;
  for (const auto& [key, end] : persist->snapshot().for_peer) out.insert(key);
  return out;
}
std::set<persist::JournalKey> sent_before(const std::optional<persist::PersistHandle>& persist) {
  std::set<persist::JournalKey> out;
  if (!persist) return out;
  const persist::PersistState state = persist->snapshot();
  for (const auto& [key, count] : state.journal) out.insert(key);
  for (const auto& [key, place] : state.own_acked) out.insert(key);
  return out;
}
}  // namespace

struct FsSync::Start {
  PathTrie index;
  std::unordered_map<Id, Id> agreed;
};

FsSync::Start FsSync::start_from(const FsSyncArgs& args) {
  Start start;
  std::shared_ptr<ledger::Ledger> book = args.persist ? args.persist->ledger() : nullptr;
  if (!book) return start;
  const uint64_t offset = args.persist->snapshot().offset.index;
  // The ledger is told of passed notes, and the root's state of the parent notes, once the
  // ledger's lock is let go.
  std::vector<Id> passed;
  std::vector<Path> parents;
  book->for_each([&](const Id& id, const ledger::LedgerRecord& rec) {
    if (rec.written_for_peer && rec.written_end <= offset) passed.push_back(id);
    if (rec.path.empty() || args.fs->excludes(rec.path)) return;
    // Recorded through another form of the path (another passphrase): not this path's record.
    if (path_blob(*args.fs, rec.path).id != id) return;
    // The fingerprint stands for the agreed content only: a path seen with anything else is
    // read again, and its state goes out from the agreed one.
    IndexRecord indexed;
    if (rec.fingerprint && rec.seen == rec.agreed) {
      indexed = IndexRecord{rec.fingerprint, rec.seen};
    } else {
      indexed = IndexRecord{std::nullopt, rec.seen.is_zero() ? rec.agreed : rec.seen};
    }
    if (!is_default(indexed)) (void)start.index.set(rec.path, std::move(indexed));
    if (!rec.agreed.is_zero()) start.agreed.emplace(id, rec.agreed);
    if (rec.origin == ledger::Origin::ParentForPeer && is_dir_id(rec.agreed) &&
        is_dir_id(rec.seen) && args.root) {
      parents.push_back(rec.path);
    }
  });
  for (const Id& id : passed) book->passed(id, offset);
  for (const Path& dir : parents) {
    (void)args.root->note_parent_for_peer(dir);
    args.root->mark_parent_made(dir);
  }
  return start;
}

FsSync::FsSync(const FsSyncArgs& args, const Changelist& first, async_util::Executor ex)
    : FsSync(args, first, std::move(ex), async_util::unbounded_channel<RescanRequest>(),
             start_from(args)) {}

FsSync::FsSync(const FsSyncArgs& args, const Changelist& first, async_util::Executor ex,
               std::pair<async_util::Sender<RescanRequest>, async_util::Receiver<RescanRequest>>
                   rescans,
               Start start)
    : ns(args.ns),
      fs(args.fs),
      blob_store(args.blob_store),
      config(args.config),
      kvfs(args.kvfs),
      root(args.root),
      blob_sync(args.blob_sync),
      persist(args.persist),
      ledger(args.persist ? args.persist->ledger() : nullptr),
      push(args.push),
      pull(args.pull),
      tasks(args.tasks),
      clock(*args.clock),
      executor(std::move(ex)),
      path_index(std::move(start.index)),
      event_slots(first, args.client, std::move(start.agreed), ledger),
      for_peer_before(written_for_peer(args.persist)),
      own_before(sent_before(args.persist)),
      rescan_sender(std::move(rescans.first)),
      check_permits(args.check_permits == 0 ? 1 : args.check_permits),
      hand_off_permits(args.hand_off_permits == 0 ? 1 : args.hand_off_permits),
      rescan_receiver_(std::move(rescans.second)) {}

std::optional<async_util::Receiver<RescanRequest>> FsSync::take_rescan_receiver() {
  return std::exchange(rescan_receiver_, std::nullopt);
}

bool FsSync::begin_check(const Path& path, const std::string& reason) {
  std::lock_guard g(in_flight_mu_);
  auto [it, fresh] = in_flight_.try_emplace(path);
  if (!fresh) it->second = reason;
  return fresh;
}

std::optional<std::string> FsSync::end_check(const Path& path) {
  std::lock_guard g(in_flight_mu_);
  auto it = in_flight_.find(path);
  if (it == in_flight_.end()) return std::nullopt;
  std::optional<std::string> again = std::exchange(it->second, std::nullopt);
  if (!again) in_flight_.erase(it);
  return again;
}

size_t FsSync::checks_in_flight() const {
  std::lock_guard g(in_flight_mu_);
  return in_flight_.size();
}

// ---- Checks ---------------------------------------------------------------------------------

awaitable<void> enqueue_path(std::shared_ptr<FsSync> engine, Path path, std::string reason,
                             EnqueueOrigin origin) {
  std::vector<std::pair<Path, std::string>> one;
  one.emplace_back(path, std::move(reason));
  co_await engine->queue.insert(std::move(one));
  if (origin == EnqueueOrigin::Watcher || origin == EnqueueOrigin::DirectoryChild) {
    co_await handle_directory_event(engine, std::move(path));
  }
}

awaitable<void> queue_worker(std::shared_ptr<FsSync> engine) {
  for (;;) {
    // The permit comes first: while none is free the backlog stays in the queue, where repeated
    // notices of one path merge.
    async_util::SemaphorePermit permit = co_await engine->check_permits.acquire();
    std::pair<Path, std::string> item = co_await engine->queue.pop();
    if (!engine->begin_check(item.first, item.second)) continue;
    auto task = [engine, path = std::move(item.first), reason = std::move(item.second),
                 permit = std::move(permit)]() mutable -> awaitable<void> {
      std::string why = std::move(reason);
      for (;;) {
        async_util::SemaphorePermit hand_off = co_await engine->hand_off_permits.acquire();
        co_await check_path(engine, path, why, std::move(hand_off));
        std::optional<std::string> again = engine->end_check(path);
        if (!again) break;
        why = std::move(*again);
      }
    };
    // Ends once no further check of its path has been asked for (`end_check`).
    async_util::spawn(engine->executor, std::move(task)).detach();
  }
}

awaitable<async_util::LockSetGuard<Path, PathHash>> lock_sync_path(FsSync& engine, Path path) {
  return engine.root->path_locks.lock(std::move(path));
}

awaitable<void> check_path(std::shared_ptr<FsSync> engine, Path path, std::string reason,
                           async_util::SemaphorePermit hand_off) {
  if (engine->fs->excludes(path)) co_return;
  async_util::LockSetGuard<Path, PathHash> guard = co_await lock_sync_path(*engine, path);

  IndexRecord indexed;
  {
    auto index = co_await engine->path_index.read();
    indexed = index->get(path);
  }
  bool indexed_dir = indexed.fingerprint &&
                     std::holds_alternative<fs::ModFingerprint::Dir>(indexed.fingerprint->value);
  if (!indexed_dir) {
    Result<fs::Metadata> meta = co_await engine->fs->metadata(path);
    Result<fs::ModFingerprint> now = fs::ModFingerprint::try_new(meta);
    if (now.ok() && unchanged_since_indexed(indexed, *now)) {
      DOVRANEL_TRACE(kTarget, "[Skipped] {}", reason);
      co_return;
    }
  }

  kvfs::ExecHint hint;
  if (engine->config->executable_from_index) {
    IndexRecord again;
    {
      auto index = co_await engine->path_index.read();
      again = index->get(path);
    }
    if (!again.content_id.is_zero()) hint = again.content_id.exec_bit();
  }

  const fs::Timespec read_start = settled_before();
  std::optional<kvfs::ReadOutcome> out = co_await read_for_check(*engine, path, hint);
  if (!out) co_return;
  BlobBytes blob{out->bytes, out->id};
  // The source of truth fetches both blobs of the event from here: they are held until the
  // event is acknowledged (or a newer state of the path overtakes it), and so is the check's
  // place among the states handed on.
  std::vector<db::BlobHold> holds;
  holds.push_back(engine->blob_store->hold(engine->ns, out->id));
  holds.emplace_back(std::make_shared<async_util::SemaphorePermit>(std::move(hand_off)));
  co_await engine->blob_store->save(engine->ns, std::move(blob));

  if (!path.empty()) {
    BlobBytes pblob = path_blob(*engine->fs, path);
    Id path_id = pblob.id;
    holds.push_back(engine->blob_store->hold(engine->ns, path_id));
    co_await engine->blob_store->save(engine->ns, std::move(pblob));
    // A directory made for the peer's entry below it is the peer's, not a change from here;
    // once it has been made, its removal here is a change from here like any other.
    const RootState::ParentNote note = engine->root->take_parent_for_peer(path, out->id);
    if (note == RootState::ParentNote::Removed) {
      engine->event_slots.assume_from_peer(path_id, Id::directory());
    }
    Id previous = engine->event_slots.newest(path_id).value_or(Id());
    if (note == RootState::ParentNote::Directory) {
      DOVRANEL_DEBUG(kTarget, "{} [{} -> {}]: made for the peer's entry below it", reason,
                     previous, out->id);
    } else if (previous != out->id) {
      DOVRANEL_INFO(kTarget, "{} [{} -> {}]", reason, previous, out->id);
    } else {
      DOVRANEL_DEBUG(kTarget, "{} [{} -> {}]", reason, previous, out->id);
    }
    // Seen before it is handed on: the hand-off records it as sent in the path's record.
    if (engine->ledger) {
      engine->ledger->see(path_id, path, out->id, trusted(out->fingerprint, read_start));
    }
    co_await engine->event_slots.run_most_recent_for(path_id, out->id,
                                                     note != RootState::ParentNote::Directory,
                                                     std::move(holds));
  }

  {
    IndexRecord record{trusted(out->fingerprint, read_start), out->id};
    auto index = co_await engine->path_index.write();
    (void)index->set(path, std::move(record));
  }

  if (out->id.is_zero()) {
    std::vector<Path> children;
    {
      auto index = co_await engine->path_index.read();
      for (const IndexEntry* c : index->get_children(path, 1)) {
        if (c->rel_path != path) children.push_back(c->rel_path);
      }
    }
    for (Path& c : children) {
      std::string reason = fmt::format("Event for deleted parent {}", path_to_string(c));
      co_await enqueue_path(engine, std::move(c), std::move(reason), EnqueueOrigin::DeletedParent);
    }
  }
}

awaitable<void> handle_directory_event(std::shared_ptr<FsSync> engine, Path path) {
  (void)engine->rescan_sender.try_send(RescanRequest(path));
  Result<std::vector<Path>> entries = co_await engine->fs->read_dir(path);
  if (!entries.ok()) co_return;
  std::set<Path> unknown(entries->begin(), entries->end());
  {
    auto index = co_await engine->path_index.read();
    for (const IndexEntry* c : index->get_children(path, 1)) {
      if (c->rel_path != path) unknown.erase(c->rel_path);
    }
  }
  for (const Path& p : unknown) {
    if (engine->fs->excludes(p)) continue;
    std::string reason = fmt::format("Event for child {}", path_to_string(p));
    co_await enqueue_path(engine, p, std::move(reason), EnqueueOrigin::DirectoryChild);
  }
}

// ---- Intake, walks, rescans -----------------------------------------------------------------

namespace {

// The directories the watcher could not watch; shared by the intake and the periodic rescan.
class Unwatched {
 public:
  void insert(const Path& dir) {
    std::lock_guard g(mu_);
    dirs_.insert(dir);
  }
  std::vector<Path> paths() const {
    std::lock_guard g(mu_);
    return dirs_.paths();
  }

 private:
  mutable std::mutex mu_;
  PathLub dirs_;  // Guarded by mu_.
};

// Every `kUnwatchedRescan`, asks the rescan loop for a walk of each directory not watched.
awaitable<void> rescan_unwatched(std::shared_ptr<FsSync> engine,
                                 std::shared_ptr<const Unwatched> dirs) {
  for (;;) {
    co_await engine->clock.sleep_for(kUnwatchedRescan);
    for (Path& dir : dirs->paths()) (void)engine->rescan_sender.try_send(RescanRequest(dir));
  }
}

}  // namespace

awaitable<Status> run_watch_intake(std::shared_ptr<FsSync> engine) {
  if (!engine->push) co_return Status();
  Result<async_util::Receiver<fs::WatchEvent>> events = co_await engine->fs->watch();
  if (!events.ok()) co_return events.error();
  auto whole = [engine]() -> awaitable<void> { co_await walk(engine, Path()); };
  engine->walks.spawn(async_util::make_strand(engine->executor), std::move(whole));
  std::shared_ptr<Unwatched> unwatched;
  for (;;) {
    std::optional<fs::WatchEvent> event = co_await events->recv();
    // The watcher ended on its own (it has logged why): without it nothing here would be
    // noticed any more, so the run ends and the next one watches again.
    if (!event) co_return make_error("the watcher stopped");
    if (event->unwatched) {
      if (!unwatched) {
        unwatched = std::make_shared<Unwatched>();
        auto rescans = [engine, unwatched]() -> awaitable<void> {
          co_await rescan_unwatched(engine, unwatched);
        };
        engine->walks.spawn(async_util::make_strand(engine->executor), std::move(rescans));
      }
      unwatched->insert(event->path);
    }
    co_await enqueue_path(engine, std::move(event->path), std::move(event->reason),
                          EnqueueOrigin::Watcher);
  }
}

bool unchanged_since_indexed(const IndexRecord& indexed, const fs::ModFingerprint& now) {
  return indexed.fingerprint &&
         !std::holds_alternative<fs::ModFingerprint::Dir>(indexed.fingerprint->value) &&
         *indexed.fingerprint == now;
}

awaitable<void> walk(std::shared_ptr<FsSync> engine, Path subtree) {
  // What the index knows there, to tell what the walk does not find: paths gone from disk are
  // reached only this way. Sorted texts, each marked once found.
  std::vector<std::string> known;
  {
    auto index = co_await engine->path_index.read();
    for (const IndexEntry* e : index->get_children(subtree, std::numeric_limits<size_t>::max())) {
      known.push_back(e->rel_path.native());
    }
  }
  std::sort(known.begin(), known.end());
  std::vector<bool> found(known.size(), false);

  std::unique_ptr<fs::Walk> entries = engine->fs->walk(subtree);
  const fs::Fs& tree = *engine->fs;
  bool ended = false;
  // A walked path, and the fingerprint of its status when the walk took it.
  std::vector<std::pair<Path, std::optional<fs::ModFingerprint>>> walked;
  auto fill = [&] {
    while (walked.size() < kWalkBatch) {
      std::optional<Result<Path>> item = entries->next();
      if (!item) {
        ended = true;
        return;
      }
      if (!item->ok()) {
        DOVRANEL_ERROR(kTarget, "Loading walk entry: {}", item->error().text());
        continue;
      }
      Path p = std::move(**item);
      if (tree.excludes(p)) {
        entries->skip_children();
        continue;
      }
      std::optional<fs::ModFingerprint> now;
      if (const fs::Metadata* meta = entries->metadata()) {
        now = fs::ModFingerprint::from_metadata(*meta);
      }
      walked.emplace_back(std::move(p), std::move(now));
    }
  };
  while (!ended) {
    co_await async_util::spawn_blocking(fill);
    std::vector<std::pair<Path, std::string>> batch;
    {
      auto index = co_await engine->path_index.read();
      for (auto& [p, now] : walked) {
        auto at = std::lower_bound(known.begin(), known.end(), p.native());
        if (at != known.end() && *at == p.native()) {
          found[static_cast<size_t>(at - known.begin())] = true;
        }
        if (now && unchanged_since_indexed(index->get(p), *now)) continue;
        std::string reason = fmt::format("Walk event for {}", path_to_string(p));
        batch.emplace_back(std::move(p), std::move(reason));
      }
    }
    walked.clear();
    if (!batch.empty()) co_await engine->queue.insert(std::move(batch));
  }

  std::vector<std::pair<Path, std::string>> gone;
  for (size_t i = 0; i < known.size(); ++i) {
    if (found[i]) continue;
    Path p(std::move(known[i]));
    std::string reason = fmt::format("Index rescan of {}", path_to_string(p));
    gone.emplace_back(std::move(p), std::move(reason));
  }
  co_await insert_batches(*engine, std::move(gone));
}

void PathLub::insert(const Path& path) {
  Node* node = &root_;
  for (const Path& c : components(path)) {
    if (node->leaf) return;
    std::unique_ptr<Node>& child = node->children[c];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  if (node->leaf) return;
  node->leaf = path;
  node->children.clear();
}

void PathLub::collect(const Node& n, std::vector<Path>& out) {
  if (n.leaf) {
    out.push_back(*n.leaf);
    return;
  }
  for (const auto& [name, child] : n.children) collect(*child, out);
}

std::vector<Path> PathLub::paths() const {
  std::vector<Path> out;
  collect(root_, out);
  return out;
}

awaitable<void> rescan_loop(std::shared_ptr<FsSync> engine,
                            async_util::Receiver<RescanRequest> requests) {
  for (;;) {
    std::optional<RescanRequest> first = co_await requests.recv();
    if (!first || !*first) co_return;
    PathLub lub;
    lub.insert(**first);
    // The window starts with the first request; later ones do not extend it.
    async_util::TimePoint deadline = engine->clock.now() + engine->config->rescan_window;
    bool channel_ended = false;
    for (;;) {
      auto next = co_await async_util::first_to_end(requests.recv(),
                                                    engine->clock.sleep_until(deadline));
      if (next.index() == 1) break;
      std::optional<RescanRequest>& item = std::get<0>(next);
      if (!item) {
        channel_ended = true;
        co_await engine->clock.sleep_until(deadline);
        break;
      }
      if (!*item) co_return;
      lub.insert(**item);
    }
    for (const Path& p : lub.paths()) {
      // Routine: every change is followed by one, a window later.
      DOVRANEL_DEBUG(kTarget, "Rescanning {}", path_to_string(p));
      co_await walk(engine, p);
    }
    if (channel_ended) co_return;
  }
}

EngineRun::EngineRun(std::shared_ptr<FsSync> engine) : engine_(std::move(engine)) {
  auto worker = [e = engine_]() -> awaitable<void> { co_await queue_worker(e); };
  worker_.emplace(async_util::spawn(engine_->executor, std::move(worker)));
  if (std::optional<async_util::Receiver<RescanRequest>> rx = engine_->take_rescan_receiver()) {
    auto loop = [e = engine_, rx = std::move(*rx)]() mutable -> awaitable<void> {
      co_await rescan_loop(e, std::move(rx));
    };
    rescans_.emplace(async_util::spawn(engine_->executor, std::move(loop)));
  }
}

EngineRun::~EngineRun() { stop(); }

void EngineRun::stop() {
  if (std::exchange(stopped_, true)) return;
  DOVRANEL_TRACE(kTarget, "SyncFs dropped, sending shutdown signal");
  (void)engine_->rescan_sender.try_send(RescanRequest());
  engine_->walks.close();
  if (worker_) worker_->abort();
  if (rescans_) rescans_->abort();
}

awaitable<void> EngineRun::wait_stopped() {
  if (worker_) (void)co_await worker_->join();
  if (rescans_) (void)co_await rescans_->join();
  co_await engine_->walks.wait();
}

}  // namespace dovranel::syncfs

namespace dovranel::syncfs {

// ---- Entries under way ----------------------------------------------------------------------

namespace {

// True when `p` lies strictly below `dir`.
bool is_below(const Path& p, const Path& dir) {
  std::vector<Path> pc = components(p);
  std::vector<Path> dc = components(dir);
  if (pc.size() <= dc.size()) return false;
  for (size_t i = 0; i < dc.size(); ++i) {
    if (pc[i] != dc[i]) return false;
  }
  return true;
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

PendingEntries::PendingEntries() : changes_(async_util::watch<uint64_t>(0).first) {}

uint64_t PendingEntries::next_list() {
  std::lock_guard g(mu_);
  return next_list_++;
}

PendingEntries::Ticket PendingEntries::enter(const Id& after, uint64_t list) {
  std::lock_guard g(mu_);
  uint64_t key = next_key_++;
  items_.emplace(key, Item{std::nullopt, after, list});
  bump();
  return Ticket(this, key);
}

void PendingEntries::Ticket::resolve(const Path& path, const Id& after) {
  if (!owner_) return;
  std::lock_guard g(owner_->mu_);
  auto it = owner_->items_.find(key_);
  if (it == owner_->items_.end()) return;
  it->second.path = path;
  it->second.after = after;
  owner_->bump();
}

PendingEntries::Ticket::~Ticket() {
  if (!owner_) return;
  std::lock_guard g(owner_->mu_);
  auto it = owner_->items_.find(key_);
  if (it != owner_->items_.end()) owner_->items_.erase(it);
  owner_->bump();
}

bool PendingEntries::deletions_below(const Path& dir) const {
  std::lock_guard g(mu_);
  for (const auto& [key, item] : items_) {
    if (!item.after.is_zero()) continue;
    if (!item.path || is_below(*item.path, dir)) return true;
  }
  return false;
}

bool PendingEntries::earlier_below(const Path& dir, uint64_t list) const {
  std::lock_guard g(mu_);
  for (const auto& [key, item] : items_) {
    if (item.list >= list) continue;
    if (!item.path || is_below(*item.path, dir)) return true;
  }
  return false;
}

bool PendingEntries::directory_coming(const Path& path) const {
  std::lock_guard g(mu_);
  for (const auto& [key, item] : items_) {
    if (item.after == Id::directory() && (!item.path || *item.path == path)) return true;
  }
  return false;
}

void PendingEntries::bump() { changes_.send(changes_.borrow() + 1); }

// ---- Applying changelists ------------------------------------------------------------------

Path conflict_name(const Path& name, async_util::UtcTime stamp, unsigned n) {
  const std::string& s = name.native();
  std::string stem = s;
  std::string ext;
  size_t dot = s.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    stem = s.substr(0, dot);
    ext = s.substr(dot);
  }
  time_t t = std::chrono::system_clock::to_time_t(stamp);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  size_t len = strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  std::string mark = ".conflict-" + std::string(buf, len);
  if (n > 1) mark += "-" + std::to_string(n);
  // The copy's name must fit where the name did: the stem gives way first (cut before a whole
  // UTF-8 character), then an extension too long to leave one byte of stem.
  if (mark.size() + ext.size() + 1 > kMaxNameBytes) {
    stem += ext;
    ext.clear();
  }
  if (stem.size() + mark.size() + ext.size() > kMaxNameBytes) {
    size_t keep = kMaxNameBytes - mark.size() - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem.resize(keep);
  }
  return Path(stem + mark + ext);
}

Result<Path> peer_path(const fs::Fs& fs, ByteView bytes) {
  Result<Path> p = fs.bytes_to_path(bytes);
  if (!p.ok()) return ann_err(p.error(), "invalid path from the peer").with_kind(ErrorKind::Permanent);
  auto refuse = [&](std::string_view why) {
    return permanent_error(fmt::format("invalid path from the peer {}: {}", path_to_string(*p), why));
  };
  if (p->empty()) return refuse("names the root itself");
  if (p->has_root_path()) return refuse("not relative");
  if (p->native().find('\0') != std::string::npos) return refuse("holds a NUL byte");
  for (const Path& c : *p) {
    const std::string& n = c.native();
    if (n.empty() || n == "." || n == "..") return refuse("not a plain name in it");
  }
  // The one byte form of the path: anything else (an empty component, a doubled separator)
  // would name the same entry through other bytes, and so another path `Id`.
  Bytes again = fs.path_to_bytes(*p);
  if (again.size() != bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin())) {
    return refuse("not in its plain form");
  }
  return p;
}

namespace {

using fs::ModFingerprint;

Error with_path_text(const Error& e, std::string_view what, const Path& path) {
  return e.with_text(fmt::format("{} {}: {}", what, path_to_string(path), e.text()));
}

// The record of `content` at a path whose state `current` was read after `read_start`.
IndexRecord trusted_record(const IndexRecord& current, fs::Timespec read_start, const Id& content) {
  std::optional<ModFingerprint> f;
  if (current.fingerprint) f = trusted(*current.fingerprint, read_start);
  return IndexRecord{std::move(f), content};
}

awaitable<void> set_index_entry(FsSync& engine, const Path& path, IndexRecord record) {
  auto index = co_await engine.path_index.write();
  (void)index->set(path, std::move(record));
}

// `set_index_entry`, and the same state as seen in the ledger.
awaitable<void> set_index_entry(FsSync& engine, const Path& path, const Id& path_id,
                                IndexRecord record) {
  if (engine.ledger) engine.ledger->see(path_id, path, record.content_id, record.fingerprint);
  co_await set_index_entry(engine, path, std::move(record));
}

// The path's current state: the index record when its fingerprint still matches, else what a
// read finds now.
awaitable<Result<IndexRecord>> current_state(FsSync& engine, const Path& path,
                                             kvfs::ExecHint hint) {
  Result<fs::Metadata> meta = co_await engine.fs->metadata(path);
  IndexRecord record;
  {
    auto index = co_await engine.path_index.read();
    record = index->get(path);
  }
  Result<ModFingerprint> now = ModFingerprint::try_new(meta);
  if (!now.ok()) co_return with_path_text(now.error(), "error reading", path);
  if (record.fingerprint && *record.fingerprint == *now) co_return record;
  Result<kvfs::ReadOutcome> read = co_await engine.kvfs->read(path, hint);
  if (!read.ok()) co_return with_path_text(read.error(), "error reading", path);
  IndexRecord out{read->fingerprint, read->id};
  co_return out;
}

// The blob `id` from the peer (when it is not here yet) and the root's store.
awaitable<Result<BlobBytes>> fetch_blob(FsSync& engine, const Id& id) {
  // Held from the fetch to the load: the root's store may drop blobs nobody holds.
  db::BlobHold hold = engine.blob_store->hold(engine.ns, id);
  if (engine.blob_sync) co_await engine.blob_sync->acquire(id);
  Result<BlobBytes> b = co_await engine.blob_store->load(engine.ns, id);
  co_return b;
}

// The path an entry names by `path_id`.
awaitable<Result<Path>> resolve_path(FsSync& engine, const Id& path_id) {
  Result<BlobBytes> blob = co_await fetch_blob(engine, path_id);
  if (!blob.ok()) co_return ann_err(blob.error(), "error loading path");
  Result<Blob> parsed = Blob::parse(blob->bytes);
  if (!parsed.ok() || !std::holds_alternative<Blob::Bytes>(parsed->value)) {
    co_return permanent_error("path was not bytes");
  }
  co_return peer_path(*engine.fs, std::get<Blob::Bytes>(parsed->value).content.view());
}

// The content `after`. For a long file that is its chunk list only: the write fetches the chunks
// a window at a time while it fills the staging file, each one checked on arrival, written and
// dropped, so a file of any length costs a bounded amount of memory here.
awaitable<Result<BlobBytes>> fetch_content(FsSync& engine, const Id& after) {
  if (after.is_zero()) co_return Blob::missing_bytes();
  if (is_dir_id(after)) {
    BlobBytes dir{SharedBytes(Bytes{'d'}), Id::directory()};
    co_return dir;
  }
  Result<BlobBytes> blob = co_await fetch_blob(engine, after);
  if (!blob.ok()) co_return ann_err(blob.error(), "loading content");
  Result<Blob> parsed = Blob::parse(blob->bytes);
  if (!parsed.ok()) co_return ann_err(parsed.error(), "loading content").with_kind(ErrorKind::Permanent);
  co_return blob;
}

// Before an entry waits for something that may take long (its turn, a retry, other entries):
// the directories its changelist's writes changed are flushed and closed, so that waiting work
// holds no descriptor (the flushes are owed before the offset moves anyway).
awaitable<void> release_held(fs::DirSyncs* held) {
  if (held) co_await held->release();
}

// How long an entry waits, with no entry under way about to do it, for a file or link above it
// to become a directory (through a changelist still to come).
constexpr std::chrono::seconds kParentWait{60};

// Makes sure every directory above `path` is a directory or missing (the write makes missing
// ones). A file or link there holds the entry while an entry under way is about to turn it into
// a directory, or an entry whose path is not known yet makes a directory; otherwise a file holds
// it for `kParentWait` (on the engine's clock) from the first look, for the changelist that
// does it, and the entry then fails for good, as it does at once under a link.
awaitable<Status> check_parents(FsSync& engine, const Path& path, fs::DirSyncs* held) {
  std::vector<Path> comps = components(path);
  std::optional<async_util::TimePoint> deadline;
  for (;;) {
    async_util::WatchReceiver<uint64_t> changes = engine.root->pending.changes();
    std::optional<Path> blocked;
    bool link = false;
    Path prefix;
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
      prefix /= comps[i];
      Result<fs::Metadata> m = co_await engine.fs->metadata(prefix);
      if (fs::is_not_found(m)) break;
      if (!m.ok()) co_return with_path_text(m.error(), "error reading", prefix);
      if (m->is_dir()) continue;
      blocked = prefix;
      link = m->is_symlink();
      break;
    }
    if (!blocked) co_return Status();
    if (engine.root->pending.directory_coming(*blocked)) {
      co_await release_held(held);
      co_await changes.changed();
      continue;
    }
    if (link) deadline = engine.clock.now();
    if (!deadline) deadline = engine.clock.now() + kParentWait;
    if (engine.clock.now() >= *deadline) {
      co_return permanent_error(fmt::format("cannot write {}: {} is not a directory",
                                            path_to_string(path), path_to_string(*blocked)));
    }
    co_await release_held(held);
    (void)co_await async_util::first_to_end(changes.changed(), engine.clock.sleep_until(*deadline));
  }
}

// How long a directory removal waits, with nothing below it removed meanwhile, for the
// removals of entries below it that the peer had (their changelists still to come).
constexpr std::chrono::seconds kRemovalWait{60};

// The number of entries left below `dir` when every one of them is an entry the peer holds
// (see `EventSlots::known_to_peer`): the peer removed the directory, so their removals are on
// their way. Nothing when one of them is this machine's own: excluded, unknown to the peer,
// changed here, or a directory kept when its removal gave up (see `RootState::note_kept`; what
// it holds was waited for already, and it stays).
awaitable<std::optional<size_t>> peer_entries_below(FsSync& engine, const Path& dir) {
  size_t count = 0;
  std::vector<Path> dirs{dir};
  while (!dirs.empty()) {
    Path d = std::move(dirs.back());
    dirs.pop_back();
    Result<std::vector<Path>> entries = co_await engine.fs->read_dir(d);
    if (fs::is_not_found(entries)) continue;
    if (!entries.ok()) co_return std::nullopt;
    for (Path& p : *entries) {
      if (engine.fs->excludes(p) || engine.root->kept(p)) co_return std::nullopt;
      std::optional<Id> state = engine.event_slots.known_to_peer(path_blob(*engine.fs, p).id);
      if (!state) co_return std::nullopt;
      ++count;
      if (is_dir_id(*state)) dirs.push_back(std::move(p));
    }
  }
  co_return count;
}

// Removes the directory at `path`: true once it is gone, false when it still holds entries that
// are not to be removed. It first waits for the entries below it of changelists before `list`;
// while deletions below it are under way it waits for them; while it
// holds only entries the peer had, it waits (`kRemovalWait` from the last one removed) for their
// removals, which a later changelist may bring. It gives up only after a look at what is left
// during which no entry began or ended.
awaitable<Result<bool>> remove_directory(FsSync& engine, const Path& path, fs::DirSyncs* syncs,
                                         uint64_t list, const std::function<void(bool)>& waiting) {
  // Told around each wait (see `EntryOptions::waiting`).
  struct Waiting {
    explicit Waiting(const std::function<void(bool)>& f) : tell(f) {
      if (tell) tell(true);
    }
    ~Waiting() {
      if (tell) tell(false);
    }
    const std::function<void(bool)>& tell;
  };
  std::optional<size_t> left_before;
  async_util::TimePoint deadline{};
  for (;;) {
    async_util::WatchReceiver<uint64_t> changes = engine.root->pending.changes();
    const uint64_t seen = changes.borrow();
    if (engine.root->pending.earlier_below(path, list)) {
      co_await release_held(syncs);
      Waiting w(waiting);
      co_await changes.changed();
      continue;
    }
    // The peer's entry for the directory: a note of it as made for the peer's entries below goes.
    // A note taken once it is gone is of a write below that makes it again (see `write_entry`).
    engine.root->forget_parent_for_peer(path);
    Status removed;
    if (syncs) {
      removed = co_await engine.fs->remove_dir_batched(path, *syncs);
    } else {
      removed = co_await engine.fs->remove_dir(path);
    }
    if (removed.ok() || fs::is_not_found(removed)) {
      engine.kvfs->recheck_parent(path);
      co_return true;
    }
    int e = removed.error().os_error();
    if (e != ENOTEMPTY && e != EEXIST) co_return removed.error();
    if (engine.root->pending.deletions_below(path)) {
      co_await release_held(syncs);
      Waiting w(waiting);
      co_await changes.changed();
      continue;
    }
    std::optional<size_t> left = co_await peer_entries_below(engine, path);
    if (!left) {
      // An entry that began during the look (a removal below, which records the path as gone
      // before it removes it) makes what it is still removing look like this machine's own:
      // look again.
      if (changes.borrow() != seen) continue;
      co_return false;
    }
    if (!left_before || *left < *left_before) {
      left_before = left;
      deadline = engine.clock.now() + kRemovalWait;
    }
    if (engine.clock.now() >= deadline) co_return false;
    co_await release_held(syncs);
    Waiting w(waiting);
    (void)co_await async_util::first_to_end(changes.changed(), engine.clock.sleep_until(deadline));
  }
}

// Renames the local entry at `path` beside itself to a free conflict name; the new path.
awaitable<Result<Path>> keep_local_version(FsSync& engine, const Path& path) {
  async_util::UtcTime stamp = engine.clock.utc_now();
  for (unsigned n = 1; n <= 1000; ++n) {
    Path name = conflict_name(path.filename(), stamp, n);
    Status moved = co_await engine.fs->rename_beside(path, name);
    if (moved.ok()) {
      Path copy = path.parent_path() / name;
      DOVRANEL_INFO(kTarget, "Kept the local version of {} as {}", path_to_string(path),
                    path_to_string(copy));
      co_return copy;
    }
    if (moved.error().kind() != ErrorKind::AlreadyExists) co_return moved.error();
  }
  co_return make_error(fmt::format("no free name for a copy of {}", path_to_string(path)));
}

// Records `state` as written here for the peer at each of `paths` (path, path `Id`) by the entry
// of `options`, in the root's ledger (see `ledger::LedgerRecord::written_for_peer`), on disk
// before it returns; a failed flush only loses that help after a restart.
awaitable<void> note_written_for_peer(FsSync& engine, const std::vector<std::pair<Path, Id>>& paths,
                                      const Id& state, const EntryOptions& options) {
  if (!engine.ledger || paths.empty()) co_return;
  for (const auto& [path, path_id] : paths) {
    engine.ledger->write_for_peer(path_id, path, state, options.end);
  }
  Status noted = co_await engine.ledger->flush();
  if (!noted.ok()) DOVRANEL_DEBUG(kTarget, "Noting states as the peer's: {}", noted.error().text());
}

awaitable<void> note_written_for_peer(FsSync& engine, const Path& path, const Id& path_id,
                                      const Id& state, const EntryOptions& options) {
  std::vector<std::pair<Path, Id>> one;
  one.emplace_back(path, path_id);
  co_await note_written_for_peer(engine, one, state, options);
}

// Writes `content` at `path` for the peer, making the missing directories above it first; each
// is noted as the peer's (see `RootState::note_parent_for_peer`) before it is made. One found
// missing is noted and then looked for once more: an entry of the peer that makes it drops the
// note once its own write is done, so whichever comes first, the note never outlives that entry.
// A directory removed after that look (the peer's removal of it, from an earlier changelist)
// fails the write before it puts anything there, and it is made again, noted: the write never
// makes a directory that is not noted. A removal makes none. The directories it makes are also
// recorded as written for the peer by the entry of `options` (on disk before they are made), so
// that a restart before their own entries have run still knows them as the peer's. `over` as for
// `Kvfs::write`.
awaitable<Status> write_for_peer(FsSync& engine, const Path& path, const BlobBytes& content,
                                 fs::DirSyncs* syncs, kvfs::WriteOver over,
                                 std::optional<fs::ModFingerprint> seen,
                                 const EntryOptions& options) {
  // Each further round needs another removal above the path meanwhile.
  constexpr int kRounds = 8;
  for (int round = 1;; ++round) {
    std::vector<Path> parents;  // the nearest first
    for (Path dir = path.parent_path(); !dir.empty() && !content.id.is_zero();
         dir = dir.parent_path()) {
      Result<fs::Metadata> first = co_await engine.fs->metadata(dir);
      if (!fs::is_not_found(first)) break;
      const bool fresh = engine.root->note_parent_for_peer(dir);
      engine.root->forget_kept(dir);
      Result<fs::Metadata> again = co_await engine.fs->metadata(dir);
      if (!fs::is_not_found(again)) {
        if (fresh) engine.root->forget_parent_for_peer(dir);
        break;
      }
      parents.push_back(dir);
    }
    std::vector<std::pair<Path, Id>> made;
    for (const Path& dir : parents) made.emplace_back(dir, path_blob(*engine.fs, dir).id);
    co_await note_written_for_peer(engine, made, Id::directory(), options);
    Status written;
    for (auto dir = parents.rbegin(); dir != parents.rend() && written.ok(); ++dir) {
      fs::NewEntry made_dir{fs::NewEntry::Kind::Dir, {}};
      written = co_await engine.fs->create_new(*dir, std::move(made_dir), syncs);
      // The peer holds it (it holds the entry below): no change of this machine's, after a
      // restart too.
      if (written.ok() && engine.ledger) {
        engine.ledger->put(path_blob(*engine.fs, *dir).id,
                           ledger::LedgerRecord{*dir, Id::directory(), Id::directory(),
                                                fs::ModFingerprint{fs::ModFingerprint::Dir{}},
                                                ledger::Origin::ParentForPeer, true, options.end});
      }
    }
    if (written.ok()) {
      written =
          co_await engine.kvfs->write(path, content.bytes, syncs, over, kvfs::Parents::Made, seen);
    }
    for (const Path& dir : parents) {
      Result<fs::Metadata> m = co_await engine.fs->metadata(dir);
      if (m.ok() && m->is_dir()) {
        engine.root->mark_parent_made(dir);
      } else {
        engine.root->forget_parent_for_peer(dir);
      }
    }
    if (!written.ok() && written.error().is_not_found() && round < kRounds) continue;
    co_return written;
  }
}

// After the peer's removal at `path`: the directories above it that were made for the peer's
// entries and are noted still (the peer never had them, or removed them before an entry below
// them arrived) go, deepest first, once they are empty. Each is removed under its path's lock
// and recorded as the peer's removal, so its check sends nothing. Runs as a task of its own:
// the removal of such a directory from the peer, holding that directory's lock, may wait for
// the very entry that called this.
void remove_parents_made_for_peer(const std::shared_ptr<FsSync>& engine, const Path& path) {
  bool any = false;
  for (Path dir = path.parent_path(); !dir.empty() && !any; dir = dir.parent_path()) {
    any = engine->root->made_for_peer(dir);
  }
  if (!any) return;
  auto task = [engine, path]() -> awaitable<void> {
    for (Path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (!engine->root->made_for_peer(dir)) continue;
      // The entries below it under way come first (one still to be written would make it again;
      // the removal that called this is one of them).
      std::optional<async_util::WatchReceiver<uint64_t>> changes;
      uint64_t seen = 0;
      for (;;) {
        changes.emplace(engine->root->pending.changes());
        seen = changes->borrow();
        if (!engine->root->pending.earlier_below(dir, std::numeric_limits<uint64_t>::max())) break;
        (void)co_await changes->changed();
      }
      async_util::LockSetGuard<Path, PathHash> guard = co_await lock_sync_path(*engine, dir);
      if (!engine->root->made_for_peer(dir)) continue;
      Status removed = co_await engine->fs->remove_dir(dir);
      if (fs::is_not_found(removed)) {
        engine->root->forget_parent_for_peer(dir);
        continue;
      }
      if (!removed.ok()) break;  // not empty: nor is anything above it
      engine->root->forget_parent_for_peer(dir);
      const Id dir_id = path_blob(*engine->fs, dir).id;
      engine->event_slots.assume_from_peer(dir_id, Id());
      if (engine->ledger) engine->ledger->erase(dir_id);
      // An entry that began meanwhile may make it again for the peer.
      if (changes->borrow() != seen) (void)engine->root->note_parent_for_peer(dir);
      engine->kvfs->recheck_parent(dir);
      DOVRANEL_INFO(kTarget, "Removed {}: it was made for entries of the peer that are gone",
                    path_to_string(dir));
    }
  };
  engine->tasks.spawn(async_util::make_strand(engine->executor), std::move(task));
}

// What the root knows of the states `found` and `entry.after` at the path (the facts the
// conflict rule decides on). Suspends nowhere and changes nothing.
conflict::Known known_states(const FsSync& e, const Id& path_id, const Id& found,
                             const ChangelistEntry& entry, const EntryOptions& options) {
  conflict::Known k;
  k.found_written_before = (e.ledger && e.ledger->written_for_peer(path_id, found)) ||
                           e.for_peer_before.count(persist::journal_key(path_id, found)) != 0;
  auto sent_here = [&](const Id& state) {
    return (e.ledger && e.ledger->sent_here(path_id, state)) ||
           e.own_before.count(persist::journal_key(path_id, state)) != 0;
  };
  k.found_sent_before = sent_here(found);
  k.after_sent_before = sent_here(entry.after);
  k.found_from_peer = e.event_slots.from_peer(path_id, found);
  k.after_unreturned = e.event_slots.returning(path_id, entry.after);
  std::optional<uint64_t> merged_end;
  if (!options.one_event) merged_end = options.end;
  k.found_unreturned = e.event_slots.returning(path_id, found, merged_end);
  k.found_to_be_sent = e.event_slots.to_be_sent(path_id, found, entry.after);
  return k;
}

}  // namespace

awaitable<Status> write_entry(std::shared_ptr<FsSync> engine, Path path, Id path_id,
                              ChangelistEntry entry, EntryOptions options) {
  FsSync& e = *engine;
  fs::DirSyncs* syncs = options.syncs;
  if (e.fs->excludes(path)) co_return Status();
  async_util::LockSetGuard<Path, PathHash> guard = co_await lock_sync_path(e, path);

  const conflict::Mode mode{e.push, e.pull};
  const conflict::Incoming incoming{entry, options.first_of_run, options.one_event};
  kvfs::ExecHint hint;
  if (e.config->executable_from_index && !entry.after.is_zero()) hint = entry.after.exec_bit();

  for (;;) {
    // Gather: what stands at the path (nothing is read in a root that does not pull), and what
    // the root knows of it.
    const fs::Timespec read_start = settled_before();
    Result<IndexRecord> current = IndexRecord{};
    if (e.pull) current = co_await current_state(e, path, hint);
    if (!current.ok()) co_return current.error();
    const Id found = current->content_id;
    const conflict::Known known = known_states(e, path_id, found, entry, options);
    // Decide.
    conflict::Decision d = conflict::decide(mode, found, incoming, known);
    // Act.
    if (d.came_back) (void)e.event_slots.take_returning(path_id, entry.after);
    if (d.forget_taken) e.event_slots.forget_returning_before(path_id, options.end);
    switch (d.action) {
      case conflict::Action::KeepLocalState: {
        co_await e.event_slots.run_most_recent_for(path_id, entry.after, false);
        // Nothing of the peer's is written here: the root's own state goes out again instead.
        co_await set_index_entry(e, path, path_id, IndexRecord{});
        std::string reason = fmt::format("Keeping the local state of {}", path_to_string(path));
        co_await enqueue_path(engine, path, std::move(reason), EnqueueOrigin::Walk);
        co_return Status();
      }
      case conflict::Action::AlreadyThere: {
        // A directory made for the peer's entry below it is what this entry would have made: it
        // counts as written for the peer in the same way.
        if (is_dir_id(found) && e.root->made_for_peer(path)) {
          co_await note_written_for_peer(e, path, path_id, entry.after, options);
        }
        // A directory about to be made for a write below (noted, not made yet) stays noted: the
        // peer's removal of the path came before that write.
        if (found.is_zero()) {
          (void)e.root->take_parent_for_peer(path, found);
        } else {
          e.root->forget_parent_for_peer(path);
        }
        co_await e.event_slots.run_most_recent_for(path_id, entry.after, false);
        DOVRANEL_DEBUG(kTarget, "Writing {} <- {} but it's already there", path_to_string(path),
                       entry.after);
        co_await set_index_entry(e, path, path_id,
                                 trusted_record(*current, read_start, entry.after));
        guard.release();
        if (entry.after.is_zero()) remove_parents_made_for_peer(engine, path);
        co_return Status();
      }
      case conflict::Action::KeepNewer: {
        // The check it is queued for hands the local state on with `after` as its `before`.
        co_await e.event_slots.run_most_recent_for(path_id, entry.after, false);
        DOVRANEL_INFO(kTarget, "Keeping {} at {}: it follows {}, sent from here before this run",
                      found, path_to_string(path), entry.after);
        guard.release();
        std::string reason = fmt::format("Changed here after {}", path_to_string(path));
        co_await enqueue_path(engine, path, std::move(reason), EnqueueOrigin::Walk);
        co_return Status();
      }
      case conflict::Action::Nothing:
        co_return Status();
      case conflict::Action::OwnEarlier:
        DOVRANEL_DEBUG(kTarget, "Writing {} <- {}: an earlier change from here, keeping {}",
                       path_to_string(path), entry.after, found);
        co_return Status();
      case conflict::Action::LocalFollows:
        DOVRANEL_INFO(kTarget, "Conflict in {}: expected {}, found {}", path_to_string(path),
                      entry.before, found);
        DOVRANEL_DEBUG(kTarget, "Keeping {} at {}: its change from here follows", found,
                       path_to_string(path));
        co_return Status();
      case conflict::Action::Write:
      case conflict::Action::KeepDirectory:
        break;
    }

    Result<BlobBytes> content = co_await fetch_content(e, entry.after);
    if (!content.ok()) co_return ann_err(content.error(), path_to_string(path));
    Status parents = co_await check_parents(e, path, options.syncs);
    if (!parents.ok()) co_return parents;

    // The content may have taken long to arrive: decide again when the path changed meanwhile.
    Result<fs::Metadata> meta = co_await e.fs->metadata(path);
    Result<ModFingerprint> now = ModFingerprint::try_new(meta);
    if (!now.ok()) co_return with_path_text(now.error(), "error reading", path);
    if (!current->fingerprint || !(*current->fingerprint == *now)) {
      DOVRANEL_INFO(kTarget, "{} changed while its new content was fetched, deciding again",
                    path_to_string(path));
      continue;
    }

    if (known.found_written_before && found != entry.before) {
      DOVRANEL_DEBUG(kTarget, "{} holds {}, written here for the peer before a restart",
                     path_to_string(path), found);
    }
    if (d.conflict) {
      if (e.persist &&
          e.persist->snapshot().journal.count(persist::journal_key(path_id, entry.before)) != 0) {
        DOVRANEL_DEBUG(kTarget, "{} was changed here again after {}, whose event is not acknowledged yet",
                       path_to_string(path), entry.before);
      }
      DOVRANEL_INFO(kTarget, "Conflict in {}: expected {}, found {}", path_to_string(path),
                    entry.before, found);
    }
    // Nothing stands at the path any more: the directory there was removed, or what stood
    // there was kept as a copy.
    bool emptied = false;
    if (d.remove_directory) {
      Result<bool> removed = co_await remove_directory(e, path, syncs, options.list, options.waiting);
      if (!removed.ok()) co_return removed.error();
      emptied = *removed;
      if (!*removed) d = conflict::when_directory_stays(d, incoming);
    }
    if (d.action == conflict::Action::KeepDirectory) {
      if (e.root->note_not_empty(path)) {
        DOVRANEL_INFO(kTarget, "Not removing {}: it still holds entries that were not removed",
                      path_to_string(path));
      }
      // The directory stays, and so goes back to the peer with what it holds.
      e.root->forget_parent_for_peer(path);
      e.root->note_kept(path);
      co_await e.event_slots.run_most_recent_for(path_id, entry.after, false);
      guard.release();
      std::string reason = fmt::format("Kept directory {}", path_to_string(path));
      co_await enqueue_path(engine, path, std::move(reason), EnqueueOrigin::Walk);
      co_return Status();
    }
    // The peer's removal of the directory is done. A write below that made it again since, for
    // a later entry of the peer, noted it: the note stays, and so does what stands there now.
    const bool removed_dir = emptied && entry.after.is_zero();
    // Recorded before the write: a local state still waiting to be handed on is overtaken.
    if (!removed_dir) e.root->forget_parent_for_peer(path);
    e.root->forget_kept(path);
    co_await e.event_slots.run_most_recent_for(path_id, entry.after, false);
    std::optional<Path> copy;
    if (d.keep_local) {
      Result<Path> kept = co_await keep_local_version(e, path);
      if (!kept.ok()) co_return kept.error();
      copy = std::move(*kept);
    }
    if (!d.conflict) DOVRANEL_INFO(kTarget, "Writing {} <- {}", path_to_string(path), entry.after);
    // On disk before the content is, so that a restart before the offset has passed this entry
    // still knows the content as the peer's, and no check sends it back as a change of this
    // machine's (a failed flush only loses that help). The same for the entries of a merged
    // changelist (an opening one) as for single events.
    co_await note_written_for_peer(e, path, path_id, entry.after, options);
    // Where nothing was, whatever appeared since the last look stays, and the entry is decided
    // again with it; so is an entry that changed since the last look, where the write replaces
    // only what that look saw.
    const kvfs::WriteOver over = found.is_zero() || emptied || copy ? kvfs::WriteOver::Nothing
                                                                    : kvfs::WriteOver::Seen;
    std::optional<fs::ModFingerprint> seen;
    if (over == kvfs::WriteOver::Seen) seen = *now;
    Status written;
    if (!removed_dir) {
      written = co_await write_for_peer(e, path, *content, syncs, over, std::move(seen), options);
      // Also after the write: a write below that made the path for the peer meanwhile noted it.
      e.root->forget_parent_for_peer(path);
    }
    if (!written.ok() && over != kvfs::WriteOver::Anything &&
        written.error().kind() == ErrorKind::AlreadyExists) {
      DOVRANEL_INFO(kTarget, "{} {} while its new content was written, deciding again",
                    path_to_string(path), over == kvfs::WriteOver::Nothing ? "appeared" : "changed");
      DOVRANEL_DEBUG(kTarget, "{}", written.error().text());
      if (copy) {
        std::string reason = fmt::format("Conflict copy {}", path_to_string(*copy));
        co_await enqueue_path(engine, *copy, std::move(reason), EnqueueOrigin::Walk);
      }
      continue;
    }
    if (!written.ok()) co_return written;
    if (options.replaced) *options.replaced = true;
    // Without a fingerprint the next check reads the path again. The one seen before the write
    // would do only while the path never returns to that state: a file written where nothing was
    // and removed before any check read it would match its old "missing" fingerprint, and its
    // removal would never go out.
    co_await set_index_entry(e, path, path_id, IndexRecord{std::nullopt, entry.after});
    guard.release();
    if (entry.after.is_zero()) remove_parents_made_for_peer(engine, path);
    if (copy) {
      std::string reason = fmt::format("Conflict copy {}", path_to_string(*copy));
      co_await enqueue_path(engine, *copy, std::move(reason), EnqueueOrigin::Walk);
    }
    co_return Status();
  }
}

namespace {

// How far the entries of one changelist are: settled ones counted down, those among them that
// wait for other entries or later changelists (`EntryOptions::waiting`); the report of a task
// that ended abnormally. One waiter at a time for each of `wait` and `wait_calm`.
struct ListProgress {
  explicit ListProgress(size_t n) : remaining(n) {}
  void settle() {
    bool last;
    {
      std::lock_guard g(mu);
      last = --remaining == 0;
    }
    if (last) done.notify_one();
    calm.notify_one();
  }
  void faulted(std::string report) {
    {
      std::lock_guard g(mu);
      if (!fault) fault = std::move(report);
    }
    done.notify_one();
    calm.notify_one();
  }
  void waiting(bool begins) {
    {
      std::lock_guard g(mu);
      if (begins) {
        ++waiters;
      } else {
        --waiters;
      }
    }
    if (begins) calm.notify_one();
  }
  // Returns once every entry has settled or waits as above, or a task has ended abnormally:
  // true when some entry had not settled then and every one of those waited.
  awaitable<bool> wait_calm() {
    for (;;) {
      {
        std::lock_guard g(mu);
        if (fault || remaining == 0) co_return false;
        if (remaining <= waiters) co_return true;
      }
      co_await calm.notified();
    }
  }
  // Nothing once every entry has settled; the report of the first fault.
  awaitable<std::optional<std::string>> wait() {
    for (;;) {
      {
        std::lock_guard g(mu);
        if (fault) co_return fault;
        if (remaining == 0) co_return std::nullopt;
      }
      co_await done.notified();
    }
  }

  std::mutex mu;
  size_t remaining;                  // Guarded by mu.
  size_t waiters = 0;                // Guarded by mu.
  std::optional<std::string> fault;  // Guarded by mu.
  async_util::Notify done;
  async_util::Notify calm;
  // The directories the entries' writes changed, flushed once before the offset moves.
  fs::DirSyncs syncs;
  // The changelist covers exactly one event.
  bool one_event = true;
  // The journal index after its last event.
  uint64_t end = 0;
  // The changelist's number among the root's changelists (`PendingEntries::next_list`).
  uint64_t list = 0;
  // The run's first changelist.
  bool first_of_run = false;
};

using EntryPlace = async_util::LockSetPlace<Id>;
using OffsetPlace = async_util::LockSetPlace<int>;

constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::seconds kLongestRetry{300};

// Runs `attempt()` until it succeeds or fails for good (logged once); a transient failure is
// logged and tried again after a pause.
template <class F>
awaitable<async_util::task_value_t<F>> until_settled(FsSync& engine, fs::DirSyncs* held,
                                                     F attempt) {
  async_util::Backoff backoff(engine.clock, kFirstRetry, 4, kLongestRetry);
  for (;;) {
    auto r = co_await attempt();
    if (r.ok()) co_return r;
    if (r.error().is_permanent()) {
      DOVRANEL_ERROR(kTarget, "Writing change: {}", r.error().text());
      co_return r;
    }
    DOVRANEL_ERROR(kTarget, "Writing change: {}, retrying in {}s", r.error().text(),
                   async_util::seconds_text(backoff.next()));
    co_await release_held(held);
    co_await backoff.sleep();
  }
}

// The chunks of a long file that an entry fetched and keeps held across its attempts, so that
// a retry (after a full disk, say) does not fetch them again; counted against the root's share
// (`RootState::reserve_kept`), given back when the entry settles.
class KeptChunks {
 public:
  explicit KeptChunks(RootState& root) : root_(root) {}
  KeptChunks(const KeptChunks&) = delete;
  KeptChunks& operator=(const KeptChunks&) = delete;
  ~KeptChunks() {
    holds_.clear();
    root_.release_kept(bytes_);
  }

  // Holds every chunk of the long file `after` that is in the root's store now and not held
  // yet, in list order, while the root's share allows.
  awaitable<void> keep(FsSync& engine, const Id& after) {
    if (after.is_zero() || is_dir_id(after) || !engine.blob_store->drops_blobs()) co_return;
    std::optional<BlobBytes> list = co_await engine.blob_store->try_load(engine.ns, after);
    if (!list) co_return;
    Result<Blob> parsed = Blob::parse(list->bytes);
    if (!parsed.ok()) co_return;
    const auto* indirect = std::get_if<Blob::Indirect>(&parsed->value);
    if (indirect == nullptr) co_return;
    const uint64_t bound = engine.config->client_blob_cache_bytes;
    for (const Id& id : indirect->ids) {
      if (held_.count(id) != 0) continue;
      db::BlobHold hold = engine.blob_store->hold(engine.ns, id);
      std::optional<BlobBytes> chunk = co_await engine.blob_store->try_load(engine.ns, id);
      if (!chunk) continue;
      const uint64_t size = chunk->bytes.size();
      if (!root_.reserve_kept(size, bound)) co_return;
      bytes_ += size;
      held_.insert(id);
      holds_.push_back(std::move(hold));
    }
  }

 private:
  RootState& root_;
  uint64_t bytes_ = 0;
  std::set<Id> held_;
  std::vector<db::BlobHold> holds_;
};

awaitable<void> settle_entry(std::shared_ptr<FsSync> engine, EntryPlace place, Id path_id,
                             ChangelistEntry entry, PendingEntries::Ticket& ticket,
                             EntryOptions options) {
  auto resolve = [&engine, &path_id]() { return resolve_path(*engine, path_id); };
  Result<Path> path = co_await until_settled(*engine, options.syncs, resolve);
  if (!path.ok()) co_return;
  ticket.resolve(*path, entry.after);
  if (!place.free()) co_await release_held(options.syncs);
  async_util::LockSetGuard<Id> turn = co_await EntryPlace::lock(std::move(place));
  // This machine's own event coming back, or another's.
  const ledger::Origin origin =
      engine->event_slots.returning(path_id, entry.after) ||
              (engine->ledger && engine->ledger->sent_here(path_id, entry.after))
          ? ledger::Origin::Sent
          : ledger::Origin::ForPeer;
  KeptChunks kept(*engine->root);
  auto apply = [&engine, &path, &path_id, &entry, &options, &kept]() -> awaitable<Status> {
    Status done = co_await write_entry(engine, *path, path_id, entry, options);
    if (!done.ok() && !done.error().is_permanent()) co_await kept.keep(*engine, entry.after);
    co_return done;
  };
  Status applied = co_await until_settled(*engine, options.syncs, apply);
  // Whatever the entry made of the path, the source of truth holds `after` there now: a local
  // change from here on is a change from it. On disk before the offset passes the entry.
  if (applied.ok() && engine->ledger && !engine->fs->excludes(*path)) {
    engine->ledger->agree(path_id, *path, entry.after, origin, options.end);
  }
}

awaitable<void> entry_task(std::shared_ptr<FsSync> engine, EntryPlace place, Id path_id,
                           ChangelistEntry entry, PendingEntries::Ticket ticket,
                           std::shared_ptr<ListProgress> progress) {
  // The client holds back this machine's events of the path that an entry merging several
  // events may stand in for, until the entry is decided, whichever way it ends.
  struct Decided {
    const std::shared_ptr<FsSync>& engine;
    const Id& path_id;
    const ListProgress& progress;
    bool replaced = false;
    bool told = false;
    void tell() {
      if (std::exchange(told, true) || progress.one_event) return;
      engine->event_slots.entry_decided(path_id, progress.end, replaced);
    }
    ~Decided() { tell(); }
  } decided{engine, path_id, *progress};
  std::exception_ptr fault;
  try {
    EntryOptions options{&progress->syncs, progress->list, progress->one_event, progress->end};
    options.first_of_run = progress->first_of_run;
    options.replaced = &decided.replaced;
    if (progress->first_of_run) {
      options.waiting = [progress = progress.get()](bool begins) { progress->waiting(begins); };
    }
    co_await settle_entry(engine, std::move(place), path_id, entry, ticket, options);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    if (is_cancellation(fault)) std::rethrow_exception(fault);
    std::string report = async_util::fault_text(fault);
    DOVRANEL_ERROR(kTarget, "Writing change: {}", report);
    async_util::report_fault(report);
    decided.tell();
    progress->faulted(std::move(report));
    co_return;
  }
  decided.tell();
  progress->settle();
}

// What a changelist's failure is reported under: "Writing change" for one entry, else
// "Writing <n> changes".
std::string list_label(const prot::ChangelistAndRange& changes) {
  const size_t n = changes.changelist.entries.size();
  if (n == 1) return "Writing change";
  return fmt::format("Writing {} changes", n);
}

// Queues the offset update of `changes` once every earlier changelist's has been queued and
// every entry of `changes` has settled. A changelist with a failed entry task keeps its turn
// (when `hold` is set: no later offset passes it), or gives it up with the report. The failure
// of a run's first changelist (`first_of_run`) marks the run first, so that the changelists its
// loop started meanwhile settle without moving the offset.
awaitable<Status> advance_offset_task(std::shared_ptr<FsSync> engine, OffsetPlace place,
                                      prot::ChangelistAndRange changes,
                                      std::shared_ptr<ListProgress> progress, bool hold,
                                      bool first_of_run = false) {
  std::optional<std::string> fault = co_await progress->wait();
  if (!fault) {
    // What the entries moved into place is on disk only once their directories are; flushed
    // before the turn, so that a changelist waiting for it holds no directory open.
    Status synced = co_await progress->syncs.sync();
    if (!synced.ok()) {
      DOVRANEL_ERROR(kTarget, "Writing change: {}", synced.error().text());
      fault = synced.error().text();
    }
  }
  if (!fault && engine->ledger) {
    // And what the ledger says of them, before the offset passes them: a restart must not take
    // what they wrote for a change of this machine's.
    async_util::Backoff backoff(engine->clock, kFirstRetry, 4, kLongestRetry);
    for (;;) {
      Status flushed = co_await engine->ledger->flush();
      if (flushed.ok()) break;
      DOVRANEL_ERROR(kTarget, "Writing change: {}, retrying in {}s", flushed.error().text(),
                     async_util::seconds_text(backoff.next()));
      co_await backoff.sleep();
    }
  }
  async_util::LockSetGuard<int> turn = co_await OffsetPlace::lock(std::move(place));
  if (fault) {
    if (first_of_run) engine->first_failed = true;
    if (hold) {
      async_util::Notify never;
      co_await never.notified();
    }
    co_return make_error(fmt::format("{}: {}", list_label(changes), *fault));
  }
  // The next run applies this changelist again, with the first one.
  if (!first_of_run && engine->first_failed) co_return Status();
  if (!(changes.start == changes.end) && engine->persist) {
    const uint64_t end = changes.end.index;
    std::vector<Id> removed;
    for (const auto& [path_id, entry] : changes.changelist.entries) {
      if (entry.after.is_zero()) removed.push_back(path_id);
    }
    // A closed channel means the state owner is gone; the update is dropped with it.
    const bool advanced =
        engine->persist->sender().try_send(persist::advance_offset(std::move(changes))).ok();
    // The notes of removals written for the peer are needed until the saved offset has passed
    // them (one left by a crash goes at the next start).
    if (advanced && engine->ledger && !removed.empty()) {
      auto forget = [engine, persist = *engine->persist, removed = std::move(removed),
                     end]() mutable -> awaitable<void> {
        Status saved = co_await persist.flush();
        if (!saved.ok()) co_return;
        for (const Id& path_id : removed) engine->ledger->passed(path_id, end);
      };
      engine->tasks.spawn(async_util::make_strand(engine->executor), std::move(forget));
    }
  }
  co_return Status();
}

struct Started {
  std::shared_ptr<ListProgress> progress;
  OffsetPlace offset;
};

// Starts the entry tasks of `changes` and reserves its offset turn; never suspends.
Started start_entries(const std::shared_ptr<FsSync>& engine,
                      const prot::ChangelistAndRange& changes, bool first_of_run = false) {
  RootState& root = *engine->root;
  const bool one_event = changes.end.index == changes.start.index + 1;
  // A run's first changelist restates the state at the root's offset of every path the journal
  // holds. An entry that only restates what the ledger records as agreed, and as last seen at
  // the path, changes nothing there: whatever this machine changed since goes out from that
  // state, found by the walk. It gets no task (and decides nothing the client waits for).
  std::vector<const std::pair<const Id, ChangelistEntry>*> started;
  started.reserve(changes.changelist.entries.size());
  for (const auto& item : changes.changelist.entries) {
    const ChangelistEntry& entry = item.second;
    if (first_of_run && engine->ledger && entry.before == entry.after &&
        engine->ledger->settled_at(item.first, entry.after)) {
      if (!one_event) engine->event_slots.entry_decided(item.first, changes.end.index, false);
      continue;
    }
    started.push_back(&item);
  }
  auto progress = std::make_shared<ListProgress>(started.size());
  progress->first_of_run = first_of_run;
  progress->one_event = one_event;
  progress->end = changes.end.index;
  progress->list = root.pending.next_list();
  for (const auto* item : started) {
    const auto& [path_id, entry] = *item;
    EntryPlace place = root.entry_locks.reserve_place(path_id);
    // Under way from now on, not only once its task runs: an entry of this changelist that
    // waits for the others (a directory to be removed) must see every one of them.
    PendingEntries::Ticket ticket = root.pending.enter(entry.after, progress->list);
    auto task = [engine, place = std::move(place), path_id = path_id, entry = entry,
                 ticket = std::move(ticket), progress]() mutable -> awaitable<void> {
      co_await entry_task(engine, std::move(place), path_id, entry, std::move(ticket), progress);
    };
    engine->tasks.spawn(async_util::make_strand(engine->executor), std::move(task));
  }
  return Started{std::move(progress), root.offset_order.reserve_place(0)};
}

// `write_list` with `wait` false, without suspending. With `first`, `changes` is the run's first
// changelist, whose result (`advance_offset_task`) is sent there once every entry has settled.
// Returns how far its entries are.
std::shared_ptr<ListProgress> start_list(
    const std::shared_ptr<FsSync>& engine, prot::ChangelistAndRange changes,
    async_util::SemaphorePermit ahead,
    std::optional<async_util::OneshotSender<Status>> first = std::nullopt) {
  Started started = start_entries(engine, changes, first.has_value());
  std::shared_ptr<ListProgress> progress = started.progress;
  auto offset = [engine, place = std::move(started.offset), changes = std::move(changes),
                 progress = std::move(started.progress), ahead = std::move(ahead),
                 first = std::move(first)]() mutable -> awaitable<void> {
    const bool first_of_run = first.has_value();
    Status done = co_await advance_offset_task(engine, std::move(place), std::move(changes),
                                               progress, !first_of_run, first_of_run);
    if (first) (void)first->send(std::move(done));
  };
  engine->tasks.spawn(async_util::make_strand(engine->executor), std::move(offset));
  return progress;
}

}  // namespace

awaitable<Status> write_list(std::shared_ptr<FsSync> engine, prot::ChangelistAndRange changes,
                             bool wait) {
  if (!wait) {
    async_util::SemaphorePermit ahead = co_await engine->root->lists_ahead.acquire();
    (void)start_list(engine, std::move(changes), std::move(ahead));
    co_return Status();
  }
  Started started = start_entries(engine, changes);
  Status done = co_await advance_offset_task(engine, std::move(started.offset), std::move(changes),
                                             started.progress, false);
  co_return done;
}

awaitable<void> changelist_loop(std::shared_ptr<FsSync> engine, ChangelistReceiver changelists,
                                std::function<void(const prot::ChangelistAndRange&)> taken) {
  for (;;) {
    // Changelists stay in the channel while `kListsAhead` are under way.
    async_util::SemaphorePermit ahead = co_await engine->root->lists_ahead.acquire();
    auto receiver = co_await changelists->lock();
    std::optional<prot::ChangelistAndRange> next = co_await receiver->recv();
    if (!next) co_return;
    if (taken) taken(*next);
    // Nothing suspends between the receive and the start of its tasks, so a loop abandoned
    // here never loses a changelist it took.
    (void)start_list(engine, std::move(*next), std::move(ahead));
  }
}

// ---- Runs -----------------------------------------------------------------------------------

EngineStop::EngineStop() : tx_(async_util::watch<bool>(false).first) {}

void EngineStop::request() {
  if (!tx_.borrow()) tx_.send(true);
}

bool EngineStop::requested() const { return tx_.borrow(); }

awaitable<void> EngineStop::wait() const {
  async_util::WatchReceiver<bool> rx = tx_.subscribe();
  for (;;) {
    if (rx.borrow_and_update()) co_return;
    bool more = co_await rx.changed();
    if (!more) {
      async_util::Notify never;
      co_await never.notified();
    }
  }
}

namespace {

// The changelist a run took last, shared with its changelist loop.
struct LastTaken {
  std::mutex mu;
  Carried last;  // Guarded by mu.
  // While the run's first changelist is applied: the changelists the loop took meanwhile,
  // oldest first. Guarded by mu.
  std::optional<std::vector<prot::ChangelistAndRange>> meanwhile;
};

// `first` followed by `later` as one changelist: each path from its first `before` to its last
// `after`, over the whole range.
prot::ChangelistAndRange merged(prot::ChangelistAndRange first,
                                const std::vector<prot::ChangelistAndRange>& later) {
  for (const prot::ChangelistAndRange& c : later) {
    for (const auto& [path_id, entry] : c.changelist.entries) {
      auto [it, fresh] = first.changelist.entries.try_emplace(path_id, entry);
      if (!fresh) it->second.after = entry.after;
    }
    first.end = c.end;
  }
  return first;
}

// The first changelist of a run from the channel: nothing when the stop came first, an empty
// optional inside when the channel has ended.
awaitable<std::optional<std::optional<prot::ChangelistAndRange>>> receive_first(
    const ChangelistReceiver& changelists, const EngineStop& stop) {
  using Out = std::optional<std::optional<prot::ChangelistAndRange>>;
  auto locked = co_await async_util::first_to_end(changelists->lock(), stop.wait());
  if (locked.index() == 1) co_return Out();
  auto& receiver = std::get<0>(locked);
  auto next = co_await async_util::first_to_end(receiver->recv(), stop.wait());
  if (next.index() == 1) co_return Out();
  co_return Out(std::move(std::get<0>(next)));
}

// The run's first changelist's result `sent`: nothing when it was not applied (its task was
// cancelled, as the root stops).
Status first_status(std::optional<Status> sent) {
  return sent ? std::move(*sent) : make_error("the first changelist was not applied");
}

// Records what became of the run's first changelist: applied (`done` is success), and the loop's
// changelists since are the last taken; or not, and the next run takes it with them. Not
// applied: only once the loop has ended, so that it takes no more.
void first_outcome(LastTaken& last, const Carried& first, const Status& done) {
  std::lock_guard g(last.mu);
  if (done.ok()) {
    last.last = last.meanwhile->empty() ? Carried{first.changelist, true}
                                        : Carried{last.meanwhile->back(), true};
  } else {
    last.last = Carried{merged(first.changelist, *last.meanwhile), false};
  }
  last.meanwhile.reset();
}

Status task_status(Result<Status> ended) {
  if (!ended.ok()) return ended.error();
  return std::move(*ended);
}

awaitable<Status> drive_run(std::shared_ptr<FsSync> engine, FsSyncArgs& args, Carried first,
                            std::shared_ptr<LastTaken> last, const EngineStop& stop) {
  // The local events sent before this run, which the journal probe of its first changelist
  // still sees. Those its first changelist sends (a conflict copy it made) stay journaled.
  std::map<persist::JournalKey, uint32_t> earlier;
  if (engine->persist) earlier = engine->persist->snapshot().journal;
  // The first changelist's entries start before the loop's, so they come first on every path.
  std::optional<async_util::OneshotReceiver<Status>> first_result;
  std::shared_ptr<ListProgress> first_progress;
  if (!first.started) {
    auto ahead =
        co_await async_util::first_to_end(engine->root->lists_ahead.acquire(), stop.wait());
    if (ahead.index() == 1) co_return Status();
    auto [tx, rx] = async_util::oneshot<Status>();
    first_result.emplace(std::move(rx));
    {
      std::lock_guard g(last->mu);
      last->meanwhile.emplace();
    }
    first_progress =
        start_list(engine, first.changelist, std::move(std::get<0>(ahead)), std::move(tx));
  }
  auto taken = [last](const prot::ChangelistAndRange& c) {
    std::lock_guard g(last->mu);
    if (last->meanwhile) {
      last->meanwhile->push_back(c);
    } else {
      last->last = Carried{c, true};
    }
  };
  auto loop_body = [engine, rx = args.changelists, taken]() -> awaitable<void> {
    co_await changelist_loop(engine, rx, taken);
  };
  async_util::JoinHandle<void> loop = async_util::spawn(engine->executor, std::move(loop_body));

  // The watch begins once every entry of the first changelist has settled, or waits only for
  // other entries or later changelists (a directory removal waiting for the removals below it,
  // which the loop applies meanwhile): what this machine changed does not wait for those. The
  // first changelist's result then comes while the watch runs; until it has come, its failure
  // still fails the run and the loop's changelists are still kept with it.
  bool first_pending = first_result.has_value();
  if (first_pending) {
    auto calm = co_await async_util::first_to_end(first_progress->wait_calm(), stop.wait());
    bool stopped = calm.index() == 1;
    if (!stopped && !std::get<0>(calm)) {
      auto applied = co_await async_util::first_to_end(first_result->recv(), stop.wait());
      stopped = applied.index() == 1;
      if (!stopped) {
        Status done = first_status(std::move(std::get<0>(applied)));
        if (!done.ok()) {
          loop.abort();
          (void)co_await loop.join();
          first_outcome(*last, first, done);
          co_return done;
        }
        first_outcome(*last, first, done);
        first_pending = false;
      }
    }
    if (stopped) {
      loop.abort();
      (void)co_await loop.join();
      first_outcome(*last, first, first_status(std::nullopt));
      co_return Status();
    }
  }
  if (!engine->persist ||
      !engine->persist->sender().try_send(persist::forget_journal(std::move(earlier))).ok()) {
    loop.abort();
    (void)co_await loop.join();
    if (first_pending) first_outcome(*last, first, first_status(std::nullopt));
    co_return make_error("could not wipe journal");
  }

  auto intake_body = [engine]() -> awaitable<Status> {
    Status s = co_await run_watch_intake(engine);
    co_return s;
  };
  async_util::JoinHandle<Status> intake = async_util::spawn(engine->executor, std::move(intake_body));

  // Until the intake has ended and the first changelist's result has come (or the run stops,
  // or that result is a failure).
  std::optional<Status> intake_status;
  std::optional<Status> failed;
  bool stopped = false;
  while (!stopped && !failed && (first_pending || !intake_status)) {
    std::optional<std::optional<Status>> sent;
    if (first_pending && !intake_status) {
      auto next = co_await async_util::first_to_end(first_result->recv(), intake.join(), stop.wait());
      if (next.index() == 0) sent = std::move(std::get<0>(next));
      if (next.index() == 1) intake_status = task_status(std::move(std::get<1>(next)));
      stopped = next.index() == 2;
    } else if (first_pending) {
      if (!intake_status->ok()) break;
      auto next = co_await async_util::first_to_end(first_result->recv(), stop.wait());
      if (next.index() == 0) sent = std::move(std::get<0>(next));
      stopped = next.index() == 1;
    } else {
      auto next = co_await async_util::first_to_end(intake.join(), stop.wait());
      if (next.index() == 0) intake_status = task_status(std::move(std::get<0>(next)));
      stopped = next.index() == 1;
    }
    if (!sent) continue;
    Status done = first_status(std::move(*sent));
    if (!done.ok()) {
      failed = std::move(done);
      continue;
    }
    first_outcome(*last, first, done);
    first_pending = false;
  }
  // With the first changelist's result still to come, it goes to the next run with the loop's
  // changelists.
  if (stopped || failed) {
    intake.abort();
    loop.abort();
    (void)co_await intake.join();
    (void)co_await loop.join();
    Status outcome = first_status(std::nullopt);
    if (failed) outcome = *failed;
    if (first_pending) first_outcome(*last, first, outcome);
    if (failed) co_return outcome;
    co_return Status();
  }
  if (!intake_status->ok()) {
    loop.abort();
    (void)co_await loop.join();
    if (first_pending) first_outcome(*last, first, first_status(std::nullopt));
    co_return *intake_status;
  }
  auto loop_end = co_await async_util::first_to_end(loop.join(), stop.wait());
  if (loop_end.index() == 1) {
    loop.abort();
    (void)co_await loop.join();
    co_return Status();
  }
  if (!engine->rescan_sender.try_send(RescanRequest()).ok()) {
    co_return make_error("sending on a closed channel");
  }
  co_return Status();
}

}  // namespace

awaitable<Status> run_fs_sync(FsSyncArgs args, std::optional<Carried>& carried,
                              const EngineStop& stop) {
  Carried first;
  if (carried) {
    first = std::move(*carried);
    carried.reset();
  } else {
    std::optional<std::optional<prot::ChangelistAndRange>> got =
        co_await receive_first(args.changelists, stop);
    if (!got) co_return Status();
    if (!*got) co_return make_error("no changelist");
    first.changelist = std::move(**got);
  }
  async_util::Executor ex = co_await async_util::current_executor();
  auto engine = std::make_shared<FsSync>(args, first.changelist.changelist, ex);
  if (args.on_run) args.on_run(engine);
  auto last = std::make_shared<LastTaken>();
  last->last = first;

  Status result;
  {
    EngineRun run(engine);
    result = co_await drive_run(engine, args, std::move(first), last, stop);
    run.stop();
    co_await run.wait_stopped();
  }
  if (!result.ok()) {
    std::lock_guard g(last->mu);
    carried = std::move(last->last);
  }
  co_return result;
}

awaitable<void> start_fs_sync(FsSyncArgs args, std::shared_ptr<EngineStop> stop) {
  args.tasks = async_util::TaskGroup();
  std::optional<Carried> carried;
  while (!stop->requested()) {
    Status run = co_await run_fs_sync(args, carried, *stop);
    if (stop->requested()) break;
    if (run.ok()) continue;
    DOVRANEL_ERROR(kTarget, "Could not start FsSync: {}", run.error().text());
    (void)co_await async_util::first_to_end(args.clock->sleep_for(std::chrono::seconds(1)),
                                            stop->wait());
  }
  co_await args.tasks.close_and_wait();
  // The chunk pushes of its checks and the chunk loads of its writes end with it too.
  if (args.blob_sync) co_await args.blob_sync->stop();
}

}  // namespace dovranel::syncfs
