#include "syncfs.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <utility>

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

EventSlots::EventSlots(const Changelist& first, ClientOverlord client) : client_(std::move(client)) {
  for (const auto& [path_id, entry] : first.entries) {
    slots_[path_id] = std::make_shared<PathSlot>(entry.after);
  }
}

std::optional<Id> EventSlots::newest(const Id& path_id) const {
  std::shared_ptr<PathSlot> slot;
  {
    std::lock_guard g(mu_);
    auto it = slots_.find(path_id);
    if (it == slots_.end()) return std::nullopt;
    slot = it->second;
  }
  std::lock_guard g(slot->mu);
  return slot->newest;
}

awaitable<void> EventSlots::run_most_recent_for(Id path_id, Id new_id, bool deliver) {
  std::shared_ptr<PathSlot> slot;
  {
    std::lock_guard g(mu_);
    std::shared_ptr<PathSlot>& s = slots_[path_id];
    if (!s) s = std::make_shared<PathSlot>(Id());
    slot = s;
  }
  {
    std::lock_guard g(slot->mu);
    if (slot->newest == new_id) co_return;
    slot->newest = new_id;
  }
  auto job = [slot, client = client_, new_id, deliver, path_id]() -> awaitable<void> {
    co_await hand_on_job(slot, client, new_id, deliver, path_id);
  };
  co_await slot->runner.run(std::move(job));
}

awaitable<void> hand_on_job(std::shared_ptr<PathSlot> slot, ClientOverlord client, Id new_id,
                            bool deliver, Id path_id) {
  Id old;
  {
    std::lock_guard g(slot->mu);
    old = std::exchange(slot->handed_on, new_id);
  }
  if (old == new_id || !deliver) co_return;
  // One uuid per hand-off, kept across the overlord's retries.
  const Uuid uuid = Uuid::new_v4();
  auto op = [path_id, old, new_id, uuid](ClientRef c) -> awaitable<Status> {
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

bool RootState::note_unreadable(const Path& path) {
  std::lock_guard g(mu_);
  return unreadable_.insert(path).second;
}

void RootState::forget_unreadable(const Path& path) {
  std::lock_guard g(mu_);
  unreadable_.erase(path);
}

FsSync::FsSync(const FsSyncArgs& args, const Changelist& first, async_util::Executor ex)
    : FsSync(args, first, std::move(ex), async_util::unbounded_channel<RescanRequest>()) {}

FsSync::FsSync(const FsSyncArgs& args, const Changelist& first, async_util::Executor ex,
               std::pair<async_util::Sender<RescanRequest>, async_util::Receiver<RescanRequest>>
                   rescans)
    : ns(args.ns),
      fs(args.fs),
      blob_store(args.blob_store),
      config(args.config),
      kvfs(args.kvfs),
      root(args.root),
      blob_sync(args.blob_sync),
      persist(args.persist),
      push(args.push),
      clock(*args.clock),
      executor(std::move(ex)),
      event_slots(first, args.client),
      rescan_sender(std::move(rescans.first)),
      check_permits(args.check_permits == 0 ? 1 : args.check_permits),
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
        co_await check_path(engine, path, why);
        std::optional<std::string> again = engine->end_check(path);
        if (!again) break;
        why = std::move(*again);
      }
    };
    async_util::spawn(engine->executor, std::move(task)).detach();
  }
}

awaitable<async_util::LockSetGuard<Path, PathHash>> lock_sync_path(FsSync& engine, Path path) {
  return engine.root->path_locks.lock(std::move(path));
}

awaitable<void> check_path(std::shared_ptr<FsSync> engine, Path path, std::string reason) {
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
    if (now.ok() && indexed.fingerprint && *indexed.fingerprint == *now) {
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

  std::optional<kvfs::ReadOutcome> out = co_await read_for_check(*engine, path, hint);
  if (!out) co_return;
  BlobBytes blob{out->bytes, out->id};
  co_await engine->blob_store->save(engine->ns, std::move(blob));

  if (!path.empty()) {
    BlobBytes pblob = path_blob(*engine->fs, path);
    Id path_id = pblob.id;
    co_await engine->blob_store->save(engine->ns, std::move(pblob));
    Id previous = engine->event_slots.newest(path_id).value_or(Id());
    if (previous != out->id) {
      DOVRANEL_INFO(kTarget, "{} [{} -> {}]", reason, previous, out->id);
    } else {
      DOVRANEL_DEBUG(kTarget, "{} [{} -> {}]", reason, previous, out->id);
    }
    co_await engine->event_slots.run_most_recent_for(path_id, out->id, true);
  }

  {
    IndexRecord record{out->fingerprint, out->id};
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
      co_await enqueue_path(engine, std::move(c), "Event for deleted parent",
                            EnqueueOrigin::DeletedParent);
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
    co_await enqueue_path(engine, p, "Event for child", EnqueueOrigin::DirectoryChild);
  }
}

// ---- Intake, walks, rescans -----------------------------------------------------------------

awaitable<Status> run_watch_intake(std::shared_ptr<FsSync> engine) {
  if (!engine->push) co_return Status();
  Result<async_util::Receiver<fs::WatchEvent>> events = co_await engine->fs->watch();
  if (!events.ok()) co_return events.error();
  auto whole = [engine]() -> awaitable<void> { co_await walk(engine, Path()); };
  engine->walks.spawn(async_util::make_strand(engine->executor), std::move(whole));
  for (;;) {
    std::optional<fs::WatchEvent> event = co_await events->recv();
    if (!event) co_return Status();
    co_await enqueue_path(engine, std::move(event->path), std::move(event->reason),
                          EnqueueOrigin::Watcher);
  }
}

awaitable<void> walk(std::shared_ptr<FsSync> engine, Path subtree) {
  // What the index knows comes first: paths gone from disk are reached only this way.
  std::vector<std::pair<Path, std::string>> known;
  {
    auto index = co_await engine->path_index.read();
    for (const IndexEntry* e : index->get_children(subtree, std::numeric_limits<size_t>::max())) {
      known.emplace_back(e->rel_path, fmt::format("Index rescan of {}", path_to_string(e->rel_path)));
    }
  }
  co_await insert_batches(*engine, std::move(known));

  std::unique_ptr<fs::Walk> entries = engine->fs->walk(subtree);
  const fs::Fs& tree = *engine->fs;
  bool ended = false;
  std::vector<std::pair<Path, std::string>> batch;
  auto fill = [&] {
    while (batch.size() < kWalkBatch) {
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
      std::string reason = fmt::format("Walk event for {}", path_to_string(p));
      batch.emplace_back(std::move(p), std::move(reason));
    }
  };
  while (!ended) {
    co_await async_util::spawn_blocking(fill);
    if (!batch.empty()) co_await engine->queue.insert(std::exchange(batch, {}));
  }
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
      DOVRANEL_INFO(kTarget, "Rescanning {}", path_to_string(p));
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
}

}  // namespace dovranel::syncfs
