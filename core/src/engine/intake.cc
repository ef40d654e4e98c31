#include "engine/intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/fs.h"
#include "base/log.h"
#include "engine/path_check.h"
#include "engine/path_index.h"

namespace dovranel::syncfs {

namespace {

awaitable<void> insert_batches(FsSync& engine, std::vector<std::pair<Path, std::string>> items) {
  for (size_t i = 0; i < items.size(); i += kWalkBatch) {
    size_t end = std::min(items.size(), i + kWalkBatch);
    std::vector<std::pair<std::string, std::string>> batch;
    batch.reserve(end - i);
    for (size_t j = i; j < end; ++j) {
      batch.emplace_back(items[j].first.native(), std::move(items[j].second));
    }
    co_await engine.queue.insert_within(std::move(batch), engine.walk_queued);
  }
}

}  // namespace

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
    for (Path& dir : dirs->paths()) engine->rescans.request(dir);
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
  // Whether a walk for the watcher's rescan runs (one at a time).
  auto rescanning = std::make_shared<std::atomic<bool>>(false);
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
    // Notices were lost or held back below the path: walked at once, as the notices would have
    // been queued; one that comes while such a walk runs waits for the delayed rescan, which its
    // notice asks for below as every notice does.
    if (event->rescan && !rescanning->exchange(true)) {
      // Cancelled only when the run ends.
      auto now = [engine, rescanning, p = event->path]() -> awaitable<void> {
        co_await walk(engine, p);
        rescanning->store(false);
      };
      engine->walks.spawn(async_util::make_strand(engine->executor), std::move(now));
    }
    const EnqueueOrigin origin = event->listed && !event->unwatched ? EnqueueOrigin::WatcherListed
                                                                    : EnqueueOrigin::Watcher;
    co_await enqueue_path(engine, std::move(event->path), std::move(event->reason), origin);
  }
}

awaitable<void> walk(std::shared_ptr<FsSync> engine, Path subtree) {
  // What the index knows there, to tell what the walk does not find: paths gone from disk are
  // reached only this way. Sorted texts, each marked once found.
  std::vector<std::string> known;
  {
    auto index = co_await engine->path_index.read();
    index->for_each(subtree, std::numeric_limits<size_t>::max(),
                    [&](const Path& p, const IndexRecord&) { known.push_back(p.native()); });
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
    std::vector<std::pair<std::string, std::string>> batch;
    {
      auto index = co_await engine->path_index.read();
      for (auto& [p, now] : walked) {
        auto at = std::lower_bound(known.begin(), known.end(), p.native());
        if (at != known.end() && *at == p.native()) {
          found[static_cast<size_t>(at - known.begin())] = true;
        }
        if (now && unchanged_since_indexed(index->get(p), *now)) continue;
        std::string reason = fmt::format("Walk event for {}", path_to_string(p));
        batch.emplace_back(p.native(), std::move(reason));
      }
    }
    walked.clear();
    if (!batch.empty()) co_await engine->queue.insert_within(std::move(batch), engine->walk_queued);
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

awaitable<void> rescan_loop(std::shared_ptr<FsSync> engine) {
  PendingRescans& pending = engine->rescans;
  for (;;) {
    co_await pending.requested();
    if (pending.stopped()) co_return;
    // The window starts with the first request; later ones do not extend it.
    async_util::TimePoint deadline = engine->clock.now() + engine->config->rescan_window;
    auto window = co_await async_util::first_to_end(engine->clock.sleep_until(deadline),
                                                    pending.stop_asked());
    if (window.index() == 1) co_return;
    for (const Path& p : pending.take()) {
      // Routine: every change is followed by one, a window later.
      DOVRANEL_DEBUG(kTarget, "Rescanning {}", path_to_string(p));
      co_await walk(engine, p);
    }
  }
}

EngineRun::EngineRun(std::shared_ptr<FsSync> engine) : engine_(std::move(engine)) {
  auto worker = [e = engine_]() -> awaitable<void> { co_await queue_worker(e); };
  worker_.emplace(async_util::spawn(engine_->executor, std::move(worker)));
  auto loop = [e = engine_]() -> awaitable<void> { co_await rescan_loop(e); };
  rescans_.emplace(async_util::spawn(engine_->executor, std::move(loop)));
}

EngineRun::~EngineRun() { stop(); }

void EngineRun::stop() {
  if (std::exchange(stopped_, true)) return;
  DOVRANEL_TRACE(kTarget, "SyncFs dropped, sending shutdown signal");
  engine_->rescans.stop();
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
