/*
 * Keeps the configured directories synchronised: picks the usable roots, runs an engine and a
 * relay client for each one, starts a run again after it ends, and stops the whole in a fixed
 * order. Control enters at run_event_loops, which may start the local server, filters the paths
 * through accept_roots and hands a RootTask per accepted root to the Daemon. A RootTask's
 * supervisor loops over prepare_root and run_sync_path; within a run the client holds the sending
 * end of the changelist channel and the engine the receiving end, and both share one state owner.
 * Stops travel down from Daemon to RootTask to the two sides as watch values that go from false to
 * true, and the `done` values report back up. Daemon::stop lets the roots and the server finish,
 * within bounds, before it stores what the server holds.
 */
#include "daemon/initialize.h"

#include <sodium.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "net/client.h"
#include "protocol/crypt.h"
#include "storage/kvfs.h"
#include "base/log.h"
#include "engine/notify.h"

namespace dovranel::initialize {

namespace {

using async_util::Executor;
using async_util::JoinHandle;
using async_util::Unit;
using async_util::WatchReceiver;
using async_util::WatchSender;

// Completes once `stop` holds true (or every sender of it is gone, which also means stop).
awaitable<void> wait_until_true(WatchReceiver<bool> stop) {
  // The value is tested before the first wait, so a stop sent before this call completes it at
  // once instead of leaving it waiting for a further change.
  for (;;) {
    if (stop.borrow_and_update()) co_return;
    bool senders_left = co_await stop.changed();
    if (!senders_left) co_return;
  }
}

// Waits for `task` to end, whatever its outcome (which stays for a later join when cancelled).
awaitable<Unit> join_quietly(JoinHandle<void>& task) {
  (void)co_await task.join();
  // The Unit result gives with_timeout a value to carry, so that in run_sync_path a failed Result
  // means that the time ran out and not that the engine failed.
  co_return Unit{};
}

// Completes once every one of `roots` has ended.
awaitable<void> wait_all(std::vector<RootTask> roots) {
  // Waiting in sequence costs no extra time: a root that ended earlier keeps its `done` value at
  // true, so its wait returns at once and the total is that of the slowest root. An empty list
  // completes immediately.
  for (const RootTask& r : roots) co_await r.wait();
}

// The error of one side of a run, by how its task ended.
Error side_end(const Status& joined, std::string_view name) {
  // A side is meant to run until it is stopped, so even a clean end is turned into an error: an
  // engine that returns gives "FsSync ended", one that failed gives its own error annotated with
  // "FsSync panicked".
  if (joined.ok()) return make_error(fmt::format("{} ended", name));
  return ann_err(joined.error(), fmt::format("{} panicked", name));
}

}  // namespace

// PushPull satisfies both tests, so it yields push and pull together; Push yields push=true,
// pull=false, and Pull the reverse.
RwMode directions(config::Mode mode) {
  RwMode m;
  m.push = mode == config::Mode::Push || mode == config::Mode::PushPull;
  m.pull = mode == config::Mode::Pull || mode == config::Mode::PushPull;
  return m;
}

// ---- One root -------------------------------------------------------------------------------

Result<fs::FsPtr> build_root_fs(const Path& root, std::shared_ptr<const Config> config,
                                const std::vector<std::string>& exclude,
                                const std::optional<std::string>& passphrase) {
  // The key of an empty passphrase is the digest of the empty text, which anyone can compute.
  if (passphrase && passphrase->empty())
    return permanent_error("the end-to-end passphrase is empty");
  // The patterns are copied into a shared list that the stack can hold, so the caller's `exclude`
  // need not outlive this call.
  auto excludes = std::make_shared<std::vector<Path>>();
  for (const std::string& e : exclude) excludes->emplace_back(e);
  // Compression sits below sealing: sealed bytes do not compress.
  fs::FsBuilder builder{root, std::move(config), std::move(excludes), true, notify::watch};
  fs::FsPtr stack = builder.build();
  // Without a passphrase the plain stack is returned as it is; a present but empty passphrase was
  // refused above and does not fall through to this case.
  if (!passphrase) return stack;
  const auto* text = reinterpret_cast<const uint8_t*>(passphrase->data());
  crypt::Key key = crypt::sha256(ByteView(text, passphrase->size()));
  auto sealing = std::make_shared<const crypt::CryptFs>(key);
  // The local copy of the key is wiped only now, because CryptFs is constructed from it on the
  // line before.
  sodium_memzero(key.data(), key.size());
  return fs::FsPtr(std::make_shared<const fs::Decorate<crypt::CryptFs>>(std::move(stack),
                                                                        std::move(sealing)));
}

// Hands the engine the same handles that run_root_client gives the client (blob store, blob_sync,
// client overlord, state owner), which is how the two sides of a run meet. The key-value view is
// created anew on each call, over the same file system stack.
syncfs::FsSyncArgs RootRun::engine_args() const {
  syncfs::FsSyncArgs a;
  a.ns = ns;
  a.fs = fs;
  a.blob_store = blob_store;
  a.config = config;
  a.client = client;
  a.kvfs = kvfs::KvfsArgs{fs, config, syncblob::overlord_ops(blob_sync), clock}.create();
  a.changelists = changelists;
  a.blob_sync = blob_sync;
  a.persist = persist;
  a.push = mode.push;
  a.pull = mode.pull;
  a.clock = clock;
  return a;
}

namespace {

// Copies what the client needs out of the run, whose shared pointer keeps the rest alive until the
// loop ends. The changelist sender goes to the client, while engine_args gives the matching
// receiver to the engine. The offset and dedup_id are those read when the run was built, not the
// current ones of the state owner.
awaitable<void> run_root_client(std::shared_ptr<const RootRun> run,
                                connect::Settings connect_settings) {
  client::ClientSettings s;
  s.host = run->spec.relay_host;
  s.port = run->spec.relay_port;
  s.routes = run->spec.routes;
  s.require_direct_connection = run->spec.require_direct_connection;
  s.source_of_truth = run->spec.source_of_truth;
  s.credentials = run->spec.credentials;
  s.mode = run->mode;
  s.ns = run->ns;
  s.blob_store = run->blob_store;
  s.changelists = run->changelist_sender;
  s.config = run->config;
  s.blob_overlord = run->blob_sync;
  s.event_overlord = run->client;
  s.state = run->persist;
  s.connect_settings = std::move(connect_settings);
  s.clock = run->clock;
  std::shared_ptr<client::Client> c = client::Client::create(std::move(s), run->offset,
                                                             run->dedup_id);
  co_await client::run_client_loop(std::move(c));
}

// The engine listens to an EngineStop, not to a watch value, so a small relay task translates one
// into the other while start_fs_sync runs.
awaitable<void> run_root_engine(std::shared_ptr<const RootRun> run, WatchReceiver<bool> stop) {
  auto engine_stop = std::make_shared<syncfs::EngineStop>();
  auto relay = [engine_stop, stop]() -> awaitable<void> {
    co_await wait_until_true(stop);
    engine_stop->request();
  };
  Executor ex = co_await async_util::current_executor();
  JoinHandle<void> relaying = async_util::spawn(ex, std::move(relay));
  co_await syncfs::start_fs_sync(run->engine_args(), engine_stop);
  // When the engine ends by itself the relay is still waiting for a stop, so it is cancelled here.
  relaying.abort();
}

std::shared_ptr<const RootRun> make_run(RootSpec spec, std::shared_ptr<const Config> config,
                                        fs::FsPtr stack, persist::PersistHandle state,
                                        async_util::Clock* clock) {
  // Everything taken from `spec` and `state` must be read before the return statement moves them
  // into the RootRun: the namespace, the directions and the state snapshot.
  auto [sender, receiver] = async_util::unbounded_channel<prot::ChangelistAndRange>();
  auto ns = std::make_shared<const Namespace>(Namespace{spec.credentials.user_id, spec.folder});
  // prepare_root calls this for each run, so a restarted run takes its offset and dedup_id from a
  // newly started state owner and not from the values of the run before.
  persist::PersistState loaded = state.snapshot();
  RwMode mode = directions(spec.mode);
  syncblob::BlobSyncOverlord blob_sync(*config);
  // The RootRun is shared as const, so the one receiver sits behind a shared mutex through which
  // the engine can still read from it.
  auto changelists = std::make_shared<async_util::Mutex<async_util::Receiver<prot::ChangelistAndRange>>>(
      std::move(receiver));
  return std::make_shared<const RootRun>(RootRun{
      std::move(spec), config, std::move(ns), std::move(stack),
      std::make_shared<db::HoldingBlobStore>(config->client_blob_cache_bytes), std::move(sender),
      std::move(changelists),
      std::move(blob_sync), syncfs::ClientOverlord(), std::move(state), loaded.offset,
      loaded.dedup_id, mode, clock});
}

}  // namespace

RootSide engine_side() {
  return [](std::shared_ptr<const RootRun> run, WatchReceiver<bool> stop) {
    return run_root_engine(std::move(run), std::move(stop));
  };
}

RootSide client_side(connect::Settings connect_settings) {
  // The client is cancelled where it stands when its run ends; it keeps nothing that a cut
  // could damage.
  return [connect_settings](std::shared_ptr<const RootRun> run, WatchReceiver<bool>) {
    return run_root_client(std::move(run), connect_settings);
  };
}

awaitable<Result<std::shared_ptr<const RootRun>>> prepare_root(
    RootSpec spec, std::shared_ptr<const Config> config, async_util::Clock* clock) {
  // The file system stack comes first because it can fail: an error returned here, such as that of
  // an empty passphrase, leaves no state owner running that would have to be stopped.
  DOVRANEL_CO_TRY_ASSIGN(fs::FsPtr stack, build_root_fs(spec.root, config, spec.exclude,
                                                       spec.credentials.e2e_encryption_password));
  persist::PersistHandle state = co_await persist::start_persist(config, spec.root);
  // `spec` is moved only in this last step, as the two steps above still read its root, excludes
  // and passphrase.
  co_return make_run(std::move(spec), std::move(config), std::move(stack), std::move(state),
                     clock);
}

// Runs both sides until one of them ends or `stop` turns true, then ends both and saves the state.
// Returns an error when a side ended first and success when the stop came first.
// `parts.run_engine` and `parts.run_client` are supplied from outside, so the sides can be
// replaced without touching this order.
awaitable<Status> run_sync_path(std::shared_ptr<const RootRun> run, RootParts parts,
                                WatchReceiver<bool> stop) {
  Executor ex = co_await async_util::current_executor();
  // The sides get a stop of their own instead of `stop`, because they must also be ended when the
  // other side has failed, while the outer value is still false.
  auto [sides_stop, sides_stop_rx] = async_util::watch(false);
  auto engine_body = [side = parts.run_engine, run, rx = sides_stop_rx]() -> awaitable<void> {
    co_await side(run, rx);
  };
  auto client_body = [side = parts.run_client, run, rx = sides_stop_rx]() -> awaitable<void> {
    co_await side(run, rx);
  };
  JoinHandle<void> engine = async_util::spawn(ex, std::move(engine_body));
  JoinHandle<void> client = async_util::spawn(ex, std::move(client_body));

  // Stays a success when the stop wins the race below (index 2); the flags record which task has
  // already been joined, so that it is not joined a second time.
  Status outcome;
  bool engine_joined = false;
  bool client_joined = false;
  auto first = co_await async_util::first_to_end(engine.join(), client.join(),
                                                 wait_until_true(stop));
  if (first.index() == 0) {
    engine_joined = true;
    outcome = side_end(std::get<0>(first), "FsSync");
  } else if (first.index() == 1) {
    client_joined = true;
    outcome = side_end(std::get<1>(first), "client");
  }
  // Neither side may outlive the run: the next run builds a new state owner and a new client.
  // The client can be cut off anywhere; the engine is asked first, so that it ends between the
  // changes it applies.
  sides_stop.send(true);
  // Cancelling merely asks the client to end; the join that follows is what makes sure it no
  // longer uses the run.
  client.abort();
  if (!client_joined) (void)co_await client.join();
  if (!engine_joined) {
    Result<Unit> bounded =
        co_await async_util::with_timeout(*parts.clock, parts.stop_bound, join_quietly(engine));
    // A failure here means that the bound passed with the engine still running. It is then
    // cancelled, and joined without a bound, so the state below is not closed while the engine
    // still uses it.
    if (!bounded.ok()) {
      DOVRANEL_WARN(kTarget, "The engine of {} did not stop within {}s; cancelling it",
                    path_to_string(run->spec.root), async_util::seconds_text(parts.stop_bound));
      engine.abort();
      (void)co_await engine.join();
    }
  }
  // The state owner is stopped after both sides have been joined, since either could still change
  // the state until then. A failed save is logged and leaves `outcome` as it was, so the
  // supervisor sees why the run ended and not the failed save.
  persist::PersistHandle state = run->persist;
  Status saved = co_await state.stop();
  if (!saved.ok())
    DOVRANEL_ERROR(kTarget, "Could not save the state of {}: {}", path_to_string(run->spec.root),
                   saved.error().text());
  co_return outcome;
}

// Shared by the RootTask handles, the supervisor and its watcher. The first three fields are const
// because these may read them from different threads; the rest are watch values and an atomic.
// Only the sending ends are kept, and a waiter subscribes when it needs one.
struct RootTask::State {
  State(RootSpec spec, std::shared_ptr<const Config> config, RootParts parts)
      : spec(std::move(spec)), config(std::move(config)), parts(std::move(parts)),
        stop(async_util::watch(false).first), done(async_util::watch(false).first) {}
  const RootSpec spec;
  const std::shared_ptr<const Config> config;
  const RootParts parts;
  WatchSender<bool> stop;
  WatchSender<bool> done;
  std::atomic<uint64_t> runs{0};
};

namespace {

// Builds and runs the root again and again until it is stopped or can never start.
awaitable<void> supervise_root(std::shared_ptr<RootTask::State> s) {
  async_util::Clock& clock = *s->parts.clock;
  std::optional<async_util::Backoff> backoff;
  // The pause starts at first_pause, grows by the factor 2 and is capped by max_pause.
  backoff.emplace(clock, s->parts.first_pause, 2, s->parts.max_pause);
  WatchReceiver<bool> stop = s->stop.subscribe();
  while (!stop.borrow()) {
    Result<std::shared_ptr<const RootRun>> run =
        co_await prepare_root(s->spec, s->config, &clock);
    if (!run.ok()) {
      DOVRANEL_ERROR(kTarget, "error creating sync engine: {}", run.error().text());
      if (run.error().is_permanent()) co_return;
    } else {
      // Counts the runs that were built; a failed prepare_root does not add to it.
      s->runs.fetch_add(1);
      async_util::TimePoint started = clock.now();
      Status ended = co_await run_sync_path(std::move(*run), s->parts, stop);
      // A run that ended while a stop is requested is the normal end, so it is neither logged as
      // an error nor followed by a pause.
      if (stop.borrow()) co_return;
      DOVRANEL_ERROR(kTarget, "error creating sync engine: {}",
                     ended.ok() ? std::string("ended") : ended.error().text());
      // A run that lasted at least healthy_run gets a fresh backoff, so one failure after a long
      // time of working waits first_pause again. With a healthy_run of 60s, a run of 59s keeps the
      // grown pause and one of 60s resets it. A failed prepare_root does not reset it.
      if (clock.now() - started >= s->parts.healthy_run)
        backoff.emplace(clock, s->parts.first_pause, 2, s->parts.max_pause);
    }
    std::chrono::nanoseconds pause = backoff->take();
    DOVRANEL_INFO(kTarget, "Starting {} again in {}s", path_to_string(s->spec.root),
                  async_util::seconds_text(pause));
    // The observer is told before the wait starts. The wait itself races against the stop, so a
    // root in a long pause does not hold up the daemon's stop.
    if (s->parts.on_pause) s->parts.on_pause(pause);
    (void)co_await async_util::first_to_end(clock.sleep_for(pause), wait_until_true(stop));
  }
}

// Waits for the root's supervisor, reports a fault of it and marks the root ended.
awaitable<void> watch_sync_engine(JoinHandle<void> supervisor,
                                  std::shared_ptr<RootTask::State> s) {
  // Joining also returns when the supervisor failed with an exception, so `done` is sent in that
  // case too and nobody in RootTask::wait is left waiting.
  Status r = co_await supervisor.join();
  if (!r.ok()) DOVRANEL_ERROR(kTarget, "sync engine panicked: {}", r.error().text());
  s->done.send(true);
}

}  // namespace

// Starts two tasks: the supervisor, and a watcher that joins it and sets `done`. The returned
// handle holds the shared state only, so dropping it stops nothing; a root ends through
// request_stop or a permanent error.
RootTask RootTask::start(const Executor& ex, RootSpec spec, std::shared_ptr<const Config> config,
                         RootParts parts) {
  auto s = std::make_shared<State>(std::move(spec), std::move(config), std::move(parts));
  // Each root gets its own strand. run_sync_path spawns the sides on its current executor, so the
  // supervisor and the bodies of both sides take turns there, while different roots can run in
  // parallel.
  Executor strand = async_util::make_strand(ex);
  auto body = [s]() { return supervise_root(s); };
  JoinHandle<void> supervisor = async_util::spawn_on(strand, std::move(body));
  auto watcher = [s, h = std::move(supervisor)]() mutable {
    return watch_sync_engine(std::move(h), s);
  };
  // Ends when the supervisor it watches has ended, which `RootTask::stop` brings about.
  async_util::spawn(ex, std::move(watcher)).detach();
  return RootTask(std::move(s));
}

// Returns without waiting, which lets Daemon::stop ask all roots first and then wait for them
// together.
void RootTask::request_stop() const { s_->stop.send(true); }

awaitable<void> RootTask::stop() const {
  request_stop();
  co_await wait();
}

// May be called any number of times and by several waiters: each subscribes anew, and one that
// comes after the end returns at once.
awaitable<void> RootTask::wait() const {
  co_await wait_until_true(s_->done.subscribe());
}

uint64_t RootTask::runs() const { return s_->runs.load(); }

bool RootTask::ended() const { return s_->done.borrow(); }

const Path& RootTask::root() const { return s_->spec.root; }

// ---- The daemon -----------------------------------------------------------------------------

struct Daemon::State {
  // The clock is kept by reference and must outlive this state. `mu` is held for short steps and
  // released before any co_await.
  explicit State(async_util::Clock& clock)
      : clock(clock), requested(async_util::watch(false).first), done(async_util::watch(false).first) {}
  async_util::Clock& clock;
  mutable std::mutex mu;
  std::vector<RootTask> roots;          // Guarded by mu.
  std::unique_ptr<local_server::RunningLocalServer> serving;  // Guarded by mu.
  bool stopping = false;                // Guarded by mu.
  std::optional<Status> outcome;        // Guarded by mu; set when the stop has finished.
  // `stopping` answers a question asked under the lock, while these two wake coroutines:
  // `requested` when a stop begins, `done` when `outcome` can be read.
  WatchSender<bool> requested;
  WatchSender<bool> done;
};

Daemon::Daemon(async_util::Clock& clock) : s_(std::make_shared<State>(clock)) {}

// The first caller carries out the stop; a later or simultaneous one waits for it and returns the
// same outcome, so the work runs once.
awaitable<Status> Daemon::stop() {
  std::vector<RootTask> roots;
  std::optional<local_server::ServingStores> stores;
  std::optional<server::Server> server;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->stopping) {
      first = true;
      s_->stopping = true;
      // Copies of the handles, which share their state with the originals, so the stop can wait on
      // them without holding the lock.
      roots = s_->roots;
      if (s_->serving) {
        // No new connections or matches during the stop.
        s_->serving->tasks.close();
        // The stores and the server are copied out as well, because the stop uses them long after
        // the lock has been released.
        stores = s_->serving->stores;
        server = s_->serving->server;
      }
    }
  }
  if (!first) {
    co_await wait_until_true(s_->done.subscribe());
    Status earlier;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      // The outcome is present here, as the first caller writes it before it sends `done`.
      earlier = *s_->outcome;
    }
    co_return earlier;
  }
  s_->requested.send(true);
  DOVRANEL_INFO(kTarget, "Stopping {} synchronised paths", roots.size());
  for (const RootTask& r : roots) r.request_stop();
  // The server stops beside the roots: a root's client is cancelled where it stands, so no root
  // waits for the server, and the server's stop is bounded by itself.
  std::optional<JoinHandle<void>> serving;
  if (server) {
    auto stop_server = [server = *server]() { return server.stop(); };
    Executor ex = co_await async_util::current_executor();
    serving.emplace(async_util::spawn(ex, std::move(stop_server)));
  }
  Status roots_ended =
      co_await async_util::with_timeout(s_->clock, kRootsStopBound, wait_all(roots));
  // The bound covers all roots together, not each one. A root that misses it is named in the
  // warning and left behind, so that the stores are still written.
  if (!roots_ended.ok()) {
    std::string left;
    for (const RootTask& r : roots) {
      if (r.ended()) continue;
      if (!left.empty()) left += ", ";
      left += path_to_string(r.root());
    }
    DOVRANEL_WARN(kTarget, "The synchronised paths {} did not stop within {}s; going on without them",
                  left, async_util::seconds_text(kRootsStopBound));
  }
  // The connections end, and what their commits wrote is stored with the rest.
  if (serving) (void)co_await serving->join();
  // Stays a success when no local server was set, as there is then nothing to store.
  Status outcome;
  if (stores) {
    outcome = co_await async_util::with_timeout(s_->clock, kStoreStopBound, stores->store_all());
  }
  if (!outcome.ok())
    DOVRANEL_ERROR(kTarget, "Could not store what the server holds: {}", outcome.error().text());
  {
    // The outcome must be in place before `done` is sent: a waiter woken by `done` dereferences it
    // without a further test.
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->outcome = outcome;
  }
  s_->done.send(true);
  co_return outcome;
}

bool Daemon::stopping() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->stopping;
}

void Daemon::add_root(RootTask task) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // A root started while a stop runs is stopped at once (the stop does not wait for it; the
  // start does).
  if (s_->stopping) task.request_stop();
  // The root is recorded even when it was just asked to stop, so that the last wait in
  // run_event_loops finds it through roots().
  s_->roots.push_back(std::move(task));
}

void Daemon::set_serving(std::unique_ptr<local_server::RunningLocalServer> serving) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->serving = std::move(serving);
}

// Completes for a stop begun by any caller of stop(), including when it began before this call.
awaitable<void> Daemon::stop_requested() const {
  co_await wait_until_true(s_->requested.subscribe());
}

std::vector<RootTask> Daemon::roots() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->roots;
}

// ---- The start ------------------------------------------------------------------------------

awaitable<std::vector<std::pair<config::Sync, Path>>> accept_roots(std::vector<config::Sync> sync) {
  std::vector<std::pair<config::Sync, Path>> accepted;
  for (config::Sync& entry : sync) {
    if (!entry.path.is_absolute()) {
      DOVRANEL_ERROR(kTarget, "Relative paths are not allowed: {}",
                     debug_quote(entry.path.native()));
      continue;
    }
    // The work below runs on a blocking thread with its own copy of the path. The directory is
    // created first because canonical() fails on a path that does not exist.
    Path dir = entry.path;
    auto prepare = [dir]() -> Result<Path> {
      DOVRANEL_TRY(ann_err(fs::create_dirs_blocking(dir), "creating sync directory"));
      std::error_code ec;
      Path canonical = std::filesystem::canonical(dir, ec);
      if (ec) return ann_err(Error::from_errno(ec.value()), "canonicalizing path");
      return canonical;
    };
    Result<Path> canonical = co_await async_util::spawn_blocking_result(std::move(prepare));
    // One root that cannot be used stops only itself.
    if (!canonical.ok()) {
      DOVRANEL_ERROR(kTarget, "Path {} cannot be synchronised, skipping it: {}",
                     path_to_string(entry.path), canonical.error().text());
      continue;
    }
    // Overlapping roots would share state files and watch each other's trees, whatever their
    // folders; a link to an accepted root overlaps it canonically.
    const config::Sync* clash = nullptr;
    // Both spellings are compared. With /data/docs accepted and /home/docs a link to it, the
    // configured paths do not overlap but the canonical ones are equal, so the second is refused.
    for (const auto& [other, other_canonical] : accepted) {
      if (config::paths_overlap(other.path, entry.path) ||
          config::paths_overlap(other_canonical, *canonical)) {
        clash = &other;
        break;
      }
    }
    if (clash) {
      DOVRANEL_ERROR(kTarget, "Path {} conflicts with existing path {}, skipping it",
                     path_to_string(*canonical), path_to_string(clash->path));
      continue;
    }
    // `clash` points into `accepted`, so its last use has to come before this line, where the
    // vector may move its elements.
    accepted.emplace_back(std::move(entry), std::move(*canonical));
  }
  co_return accepted;
}

// Starts the parts in the order of their dependencies, then waits for a stop and returns its
// outcome. The local server comes before the roots because its routes must be in the map that the
// roots share.
awaitable<Status> run_event_loops(std::shared_ptr<const Config> config, config::InitInfo info,
                                  EventLoopParts parts, std::shared_ptr<Daemon> daemon) {
  const config::UserConfig& user = info.config;
  // Staging directories of daemons that were killed hold the pieces of their unfinished writes.
  co_await fs::clear_stale_staging_dirs();
  auto [relay_host, relay_port] = connect::relay_address(user.prop, parts.connect_settings);
  Routes routes = user.routes;
  // The local server runs only on the machine that the configuration names as its source of truth;
  // any other machine goes on with the user's routes as they are.
  if (user.prop.source_of_truth.machine_id() == user.unique_id) {
    local_server::LocalServerArgs args;
    args.config = config;
    args.relay_host = relay_host;
    args.relay_port = relay_port;
    args.credentials = user.credentials;
    args.main_dir = info.maindir;
    args.expose_port = user.prop.expose_port;
    args.unique_id = user.unique_id;
    args.expose = user.prop.expose;
    args.connect_settings = parts.connect_settings;
    args.api_base = parts.api_base;
    args.clock = parts.clock;
    std::unique_ptr<local_server::RunningLocalServer> serving =
        co_await local_server::start_local_server(std::move(args));
    // This machine's own roots reach their source of truth directly, over the local listener.
    for (const auto& [id, route] : serving->routes) routes.insert_or_assign(id, route);
    daemon->set_serving(std::move(serving));
  }
  // From here the routes no longer change, so all roots share one const map instead of holding
  // copies.
  auto shared_routes = std::make_shared<const Routes>(std::move(routes));

  std::vector<std::pair<config::Sync, Path>> roots = co_await accept_roots(user.sync);
  Executor ex = co_await async_util::current_executor();
  for (auto& [entry, canonical] : roots) {
    RootSpec spec;
    spec.folder = entry.folder;
    // The root runs on the canonical path, not on the configured spelling.
    spec.root = canonical;
    spec.exclude = entry.exclude;
    spec.mode = entry.mode;
    spec.credentials = user.credentials;
    spec.relay_host = relay_host;
    spec.relay_port = relay_port;
    spec.routes = shared_routes;
    spec.source_of_truth = user.prop.source_of_truth;
    spec.require_direct_connection = user.prop.require_direct_connection;
    RootParts rp;
    rp.run_engine = parts.run_engine;
    rp.run_client = parts.run_client;
    rp.clock = parts.clock;
    daemon->add_root(RootTask::start(ex, std::move(spec), config, std::move(rp)));
  }
  // With no roots the daemon still goes on, since it may be serving others; it waits for the stop
  // below like any other.
  if (roots.empty()) DOVRANEL_INFO(kTarget, "There are no paths to sync. Sleeping forever...");

  // When the stop was begun elsewhere, the stop() call that follows joins it and returns its
  // outcome instead of starting a second one.
  co_await daemon->stop_requested();
  Status stopped = co_await daemon->stop();
  // Roots started while the stop ran, which it asked to stop but did not wait for.
  (void)co_await async_util::with_timeout(*parts.clock, kRootsStopBound, wait_all(daemon->roots()));
  co_return stopped;
}

}  // namespace dovranel::initialize
