#include "engine/path_check.h"

#include <fmt/format.h>
#include <time.h>

#include <set>
#include <utility>
#include <vector>

#include "storage/db.h"
#include "storage/kvfs.h"
#include "base/log.h"

namespace dovranel::syncfs {

fs::Timespec settled_before() {
  struct timespec now {}, tick {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
  int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec -
               (static_cast<int64_t>(tick.tv_sec) * 1000000000 + tick.tv_nsec);
  return fs::Timespec{ns / 1000000000, static_cast<uint32_t>(ns % 1000000000)};
}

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

namespace {

// A read failure that ends the check: nothing a retry can cure, or a file there that may not be
// read (left out until a change of it, a chmod for instance, raises a new notice).
bool skips_path(const Error& e) {
  return e.is_permanent() || e.kind() == ErrorKind::PermissionDenied;
}

// Reads `path` for a check, holding the tree layer's lock of the path across attempts. Nothing
// when the path may not be read (reported once per path); other failures are retried. `looked`,
// the check's status look of the path, stands for the first attempt's first look.
awaitable<std::optional<kvfs::ReadOutcome>> read_for_check(FsSync& engine, const Path& path,
                                                           kvfs::ExecHint hint,
                                                           std::optional<fs::Metadata> looked) {
  kvfs::Kvfs::LockGuard guard = co_await engine.kvfs->lock_path(path);
  auto attempt = [&]() -> awaitable<Result<std::optional<kvfs::ReadOutcome>>> {
    std::optional<fs::Metadata> first = std::exchange(looked, std::nullopt);
    Result<kvfs::ReadOutcome> r = co_await engine.kvfs->attempt_read(path, hint, std::move(first));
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

// True when the run's first changelist is to bring the path (`path_id`) on from `found`, its
// entry not decided yet, and `found` is the state the root's ledger agreed before this run
// through an event (sent from here and come back, or written here for the peer): what the
// journal held, not a change of this machine's. (A kill that cut off the write of the path's
// next entry after its note leaves that state without a fingerprint to trust.)
bool agreed_before_first(const FsSync& engine, const Id& path_id, const Id& found) {
  if (!engine.ledger || !engine.event_slots.awaits_first(path_id)) return false;
  const std::optional<ledger::LedgerRecord> r = engine.ledger->get(path_id);
  return r && r->agreed == found &&
         (r->origin == ledger::Origin::Sent || ledger::written_for_peer(r->origin));
}

}  // namespace

awaitable<void> enqueue_path(std::shared_ptr<FsSync> engine, Path path, std::string reason,
                             EnqueueOrigin origin) {
  std::vector<std::pair<std::string, std::string>> one;
  one.emplace_back(path.native(), std::move(reason));
  if (origin == EnqueueOrigin::Walk || origin == EnqueueOrigin::DeletedParent) {
    co_await engine->queue.insert(std::move(one));
    co_return;
  }
  // A notice waits for room as a walk does: a tree moved in whole then waits in the watcher's
  // channel and in the listings of the directories being descended, both bounded, rather
  // than here path by path.
  co_await engine->queue.insert_within(std::move(one), engine->walk_queued);
  if (origin == EnqueueOrigin::WatcherListed) {
    // The watcher reports whatever is below it: a listing here would only queue those paths a
    // second time, and each would be checked twice.
    engine->rescans.request(path);
    co_return;
  }
  co_await handle_directory_event(engine, std::move(path));
}

awaitable<void> queue_worker(std::shared_ptr<FsSync> engine) {
  for (;;) {
    // The permit comes first: while none is free the backlog stays in the queue, where repeated
    // notices of one path merge.
    async_util::SemaphorePermit permit = co_await engine->check_permits.acquire();
    std::pair<std::string, std::string> item = co_await engine->queue.pop();
    Path path(std::move(item.first));
    if (!engine->begin_check(path, item.second)) continue;
    auto task = [engine, path = std::move(path), reason = std::move(item.second),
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
  std::optional<fs::Metadata> looked;
  if (!indexed_dir) {
    Result<fs::Metadata> meta = co_await engine->fs->metadata(path);
    Result<fs::ModFingerprint> now = fs::ModFingerprint::try_new(meta);
    if (now.ok() && unchanged_since_indexed(indexed, *now)) {
      DOVRANEL_TRACE(kTarget, "[Skipped] {}", reason);
      co_return;
    }
    if (meta.ok()) looked = std::move(*meta);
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
  std::optional<kvfs::ReadOutcome> out =
      co_await read_for_check(*engine, path, hint, std::move(looked));
  if (!out) co_return;
  BlobBytes blob{out->bytes, out->id};
  // The source of truth fetches both blobs of the event from here: they are held until the
  // event is acknowledged (or a newer state of the path overtakes it), and so is the check's
  // place among the states handed on.
  std::vector<db::BlobHold> holds;
  holds.push_back(engine->blob_store->hold(engine->ns, out->id));
  holds.emplace_back(std::make_shared<async_util::SemaphorePermit>(std::move(hand_off)));
  co_await engine->blob_store->save(engine->ns, std::move(blob));

  // Left to the entry of the run's first changelist that is to move the path on from the state
  // agreed before this run, which the path still holds (`agreed_before_first`): it decides the
  // path as it does when no check comes first, so nothing is handed on, seen or indexed.
  bool agreed_before = false;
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
    agreed_before = previous != out->id && agreed_before_first(*engine, path_id, out->id);
    if (agreed_before) {
      DOVRANEL_DEBUG(kTarget, "{} [{} -> {}]: agreed before this run, and the run's first "
                     "changelist moves it on", reason, previous, out->id);
    } else if (note == RootState::ParentNote::Directory) {
      DOVRANEL_DEBUG(kTarget, "{} [{} -> {}]: made for the peer's entry below it", reason,
                     previous, out->id);
    } else if (previous != out->id) {
      DOVRANEL_INFO(kTarget, "{} [{} -> {}]", reason, previous, out->id);
    } else {
      DOVRANEL_DEBUG(kTarget, "{} [{} -> {}]", reason, previous, out->id);
    }
    if (!agreed_before) {
      // Seen before it is handed on: the hand-off records it as sent in the path's record.
      if (engine->ledger) {
        engine->ledger->see(path_id, path, out->id, trusted(out->fingerprint, read_start));
      }
      co_await engine->event_slots.run_most_recent_for(path_id, out->id,
                                                       note != RootState::ParentNote::Directory,
                                                       std::move(holds));
    }
  }

  if (!agreed_before) {
    IndexRecord record{trusted(out->fingerprint, read_start), out->id};
    auto index = co_await engine->path_index.write();
    (void)index->set(path, std::move(record));
  }

  if (out->id.is_zero()) {
    std::vector<Path> children;
    {
      auto index = co_await engine->path_index.read();
      for (Path& c : index->get_children(path, 1)) {
        if (c != path) children.push_back(std::move(c));
      }
    }
    for (Path& c : children) {
      std::string reason = fmt::format("Event for deleted parent {}", path_to_string(c));
      co_await enqueue_path(engine, std::move(c), std::move(reason), EnqueueOrigin::DeletedParent);
    }
  }
}

awaitable<void> send_again_unacknowledged(std::shared_ptr<FsSync> engine) {
  for (const FsSync::SendAgain& again : engine->send_again) {
    std::vector<db::BlobHold> holds;
    holds.push_back(engine->blob_store->hold(engine->ns, again.path_id));
    co_await engine->blob_store->save(engine->ns, path_blob(*engine->fs, again.path));
    DOVRANEL_INFO(kTarget,
                  "Sending the removal of {} again: its acknowledgement had not come before the "
                  "restart",
                  path_to_string(again.path));
    co_await engine->event_slots.send_again(again.path_id, again.before, Id(), again.uuid,
                                            std::move(holds));
  }
}

awaitable<void> handle_directory_event(std::shared_ptr<FsSync> engine, Path path) {
  engine->rescans.request(path);
  // Most notices are of files (every file written or moved in raises one): a status look, in
  // this thread when the kernel's caches hold the path, spares them a listing on the pool that
  // can only fail. A directory made there after the look raises a notice of its own.
  Result<fs::Metadata> meta = co_await engine->fs->metadata(path);
  if (fs::is_not_found(meta) || (meta.ok() && !meta->is_dir())) co_return;
  Result<std::vector<Path>> entries = co_await engine->fs->read_dir(path);
  if (!entries.ok()) co_return;
  std::set<Path> unknown(entries->begin(), entries->end());
  {
    auto index = co_await engine->path_index.read();
    for (const Path& c : index->get_children(path, 1)) {
      if (c != path) unknown.erase(c);
    }
  }
  for (const Path& p : unknown) {
    if (engine->fs->excludes(p)) continue;
    std::string reason = fmt::format("Event for child {}", path_to_string(p));
    co_await enqueue_path(engine, p, std::move(reason), EnqueueOrigin::DirectoryChild);
  }
}

}  // namespace dovranel::syncfs
