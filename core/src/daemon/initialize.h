// The daemon at work once this process is the daemon (the probe, the lock, the control channel
// and the daemon file come first, in module `control`): the serving side of a folder whose
// source of truth is this machine, and one supervised task per configured root, which loads or
// resets the root's state, builds its file-system stack and runs the root's engine and client
// side by side.
//
// `run_event_loops`, in order: the staging directories that killed processes left behind are
// removed (see `fs::clear_stale_staging_dirs`), the serving side (only when `source_of_truth` names this machine:
// the store under "db", the server, the local listener and advertising; the listener's route
// joins the routes table), then the roots in configuration order. A relative root is skipped; so
// is a root directory that cannot be created or canonicalised (logged with its path), and the
// other roots start all the same; a root whose path
// overlaps an accepted root's (the same path, or one inside the other, whatever the folders,
// compared both as configured and canonically) is refused, so no state file ever has two owners.
//
// A root's task (`RootTask`) builds one run (`prepare_root`: the file-system stack, the state,
// the blob store, the changelist channel and both supervisors), then runs the engine and the
// client as two tasks. When either ends, the other is stopped and awaited, the state is saved,
// the end is logged ("error creating sync engine: {}" with "FsSync panicked: ..." or "client
// panicked: ..."), and after a pause (1 s, doubling up to 60 s; back to 1 s after a run that
// lasted a minute) the root is built and started again. A root that can never start (an empty
// end-to-end passphrase) is logged once and left stopped.
//
// The engine's run loop and the root client reach this module as `RootSide`s, so that the start
// and the supervision can be tested with doubles.
//
// Stop. `Daemon::stop` (what a stop request runs before the process ends) stops every root task
// (the engine asked to stop and awaited, the client cancelled, the state saved) and, meanwhile,
// the server (its connections end, see `server::Server::stop`), then stores what the serving
// side's write-behind layers hold (blobs, then the journals), and lets `run_event_loops` return.
// Each of these waits is bounded, so that the whole stop ends within `kStopBound`: what has not
// ended by its bound is left behind, and the line about it says what (see `Daemon::stop`).
//
// Threads: every operation may be called from any task. Log target "dovranel::initialize"
// unless a line names another. Cancellation: a cancelled `run_event_loops` leaves the tasks it
// started running; `Daemon::stop` ends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
#include "storage/fs.h"
#include "net/local_server.h"
#include "storage/persist.h"
#include "protocol/prot.h"
#include "net/server.h"
#include "shared.h"
#include "engine/syncblob.h"
#include "engine/syncfs.h"

namespace dovranel::initialize {

using async_util::awaitable;
using Path = std::filesystem::path;

inline constexpr std::string_view kTarget = "dovranel::initialize";

// How long `Daemon::stop` waits for its root tasks to end, and for the serving side's stores to
// hold what their write-behind layers held.
inline constexpr std::chrono::seconds kRootsStopBound{15};
inline constexpr std::chrono::seconds kStoreStopBound{10};
// The most `Daemon::stop` takes: the roots, with the server's stop beside them (which ends
// within its grace and `server::kStopCancelBound`), then the stores.
inline constexpr std::chrono::seconds kStopBound = kRootsStopBound + kStoreStopBound;

// The routes table: a machine's `unique_id` to the direct way to reach it. Immutable once the
// roots start, shared by all of them.
using Routes = connect::Routes;
using RoutesRef = std::shared_ptr<const Routes>;

// The directions of a mode: "push" {push}, "pull" {pull}, "push/pull" {push, pull}.
RwMode directions(config::Mode mode);

// ---- One root -------------------------------------------------------------------------------

// What the start hands a root's task.
struct RootSpec {
  std::string folder;
  Path root;  // canonical (absolute, links resolved)
  std::vector<std::string> exclude;
  config::Mode mode;
  config::Credentials credentials;
  std::string relay_host;
  uint16_t relay_port = 0;
  RoutesRef routes;
  prot::SourceOfTruth source_of_truth;
  bool require_direct_connection = false;
};

// The file-system stack of `root`: the real tree (excluding `exclude`, each taken as a path
// relative to the root, unchanged; watched with the inotify watcher), under raw-Snappy
// compression, and under sealing when `passphrase` is given, keyed with the SHA-256 digest of
// its bytes. Fails with "the end-to-end passphrase is empty" (kind `Permanent`) for an empty
// passphrase: its key would be a public value.
Result<fs::FsPtr> build_root_fs(const Path& root, std::shared_ptr<const Config> config,
                                const std::vector<std::string>& exclude,
                                const std::optional<std::string>& passphrase);

// Everything one run of a root shares between its engine and its client. Made by
// `prepare_root`; immutable afterwards (the members are handles to shared objects).
struct RootRun {
  RootSpec spec;
  std::shared_ptr<const Config> config;
  db::NamespaceRef ns;
  fs::FsPtr fs;
  std::shared_ptr<db::HoldingBlobStore> blob_store;
  // The client's end of the changelist channel and the engine's (behind its mutex).
  async_util::Sender<prot::ChangelistAndRange> changelist_sender;
  syncfs::ChangelistReceiver changelists;
  syncblob::BlobSyncOverlord blob_sync;
  syncfs::ClientOverlord client;
  persist::PersistHandle persist;
  // The loaded (or new) state's offset and `dedup_id`, for the client.
  LogOffset offset;
  Uuid dedup_id;
  RwMode mode;
  // Times the engine's and the client's waits; outlives the run.
  async_util::Clock* clock = &async_util::real_clock();

  // The engine's inputs over this run (a new tree-as-blobs layer over `fs`).
  syncfs::FsSyncArgs engine_args() const;
};

// Builds one run of the root: the stack (its failure is the result, before anything is made),
// the state (loaded or reset and saved, see persist.h), the root's blob store, the changelist
// channel, the blob and client supervisors and the namespace {user_id, folder}.
awaitable<Result<std::shared_ptr<const RootRun>>> prepare_root(
    RootSpec spec, std::shared_ptr<const Config> config, async_util::Clock* clock);

// Runs the engine (resp. the client) of one run until it ends; runs for ever in normal
// operation. An exception escaping it is a fault of that side. `stop` turns true when the run
// ends: the side then ends of itself (an engine finishes what it must), or is cancelled after
// `RootParts::stop_bound`.
using RootSide = std::function<awaitable<void>(std::shared_ptr<const RootRun> run,
                                               async_util::WatchReceiver<bool> stop)>;

// The client side of a root: the root's `client::Client` over the run (relay, routes, greeting,
// blob store, changelist channel, both supervisors and the state), started from the run's offset
// and `dedup_id`, and its connection loop. `connect_settings` gives the relay fallbacks and the
// hole punches' address discovery.
RootSide client_side(connect::Settings connect_settings = {});

// The engine side of a root: `syncfs::start_fs_sync` over the run's `engine_args()`, asked to
// stop (it then finishes the changes it is applying) when the run ends.
RootSide engine_side();

// How a root's task runs its sides and times its restarts.
struct RootParts {
  RootSide run_engine;
  RootSide run_client;
  // Must outlive the task.
  async_util::Clock* clock = &async_util::real_clock();
  std::chrono::nanoseconds first_pause = std::chrono::seconds(1);
  std::chrono::nanoseconds max_pause = std::chrono::seconds(60);
  // A run that lasted this long starts the pauses from `first_pause` again.
  std::chrono::nanoseconds healthy_run = std::chrono::seconds(60);
  // How long a side may take to end once asked (within the daemon's `kRootsStopBound`).
  std::chrono::nanoseconds stop_bound = std::chrono::seconds(10);
  // Called with each pause between runs before it starts (for tests and diagnostics).
  std::function<void(std::chrono::nanoseconds)> on_pause;
};

// One run: starts the engine and the client as two tasks and waits until one of them ends or
// `stop` is published as true. Then the sides still running are asked to stop (the client is
// cancelled at once; the engine is cancelled only when it has not ended within `stop_bound`) and
// awaited, and the state is saved. The outcome: success on a stop; "FsSync panicked: <fault>" when the engine
// ended by a fault, "FsSync ended" when it ended of itself, "client panicked: <fault>" or
// "client ended" for the client.
awaitable<Status> run_sync_path(std::shared_ptr<const RootRun> run, RootParts parts,
                                async_util::WatchReceiver<bool> stop);

// The supervised task of one root (see the file comment). Copies share the task.
class RootTask {
 public:
  // Starts the task on a strand over `ex`.
  static RootTask start(const async_util::Executor& ex, RootSpec spec,
                        std::shared_ptr<const Config> config, RootParts parts);
  // Stops the current run (or the pause between runs) and waits until the task has ended and
  // the root's state is saved.
  awaitable<void> stop() const;
  // Completes once the task has ended (after `stop`, or when the root can never start).
  awaitable<void> wait() const;
  // Asks the task to stop without waiting.
  void request_stop() const;
  // Whether the task has ended.
  bool ended() const;
  // The root's directory.
  const Path& root() const;
  // Number of runs started so far.
  uint64_t runs() const;

  struct State;

 private:
  explicit RootTask(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// ---- The event loops ------------------------------------------------------------------------

// What the event loops run and how they reach the connection layer.
struct EventLoopParts {
  RootSide run_engine = engine_side();
  RootSide run_client = client_side();
  // The relay fallbacks and hole-punch discovery of the serving side's advertising.
  connect::Settings connect_settings;
  // The web API the server checks tokens with.
  std::string api_base = server::api_base();
  // Must outlive the daemon.
  async_util::Clock* clock = &async_util::real_clock();
};

// The running daemon: its root tasks and its serving side.
class Daemon {
 public:
  // `clock` times the bounds of the stop and must outlive the daemon.
  explicit Daemon(async_util::Clock& clock = async_util::real_clock());
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Closes the serving side's listener and advertising, stops every root task and, beside them,
  // the server, then stores what the serving side's write-behind layers hold; `run_event_loops`
  // then returns. Ends within `kStopBound`: root tasks that have not ended within
  // `kRootsStopBound` are left behind ("The synchronised paths {} did not stop within {}s;
  // going on without them", WARN, with their directories), and so are stores that do not hold
  // everything within `kStoreStopBound` (the outcome is then "timed out after 10 seconds"). Fails
  // as the stores' `store_all` does; a failure is logged as "Could not store what the server
  // holds: {}" (ERROR). Later calls wait for the first one's end and return its outcome.
  awaitable<Status> stop();
  bool stopping() const;

  // Used by the start.
  void add_root(RootTask task);
  // Keeps the serving side for the daemon's life; a stop stores what it holds.
  void set_serving(std::unique_ptr<local_server::RunningLocalServer> serving);
  // Completes once a stop has been asked.
  awaitable<void> stop_requested() const;
  std::vector<RootTask> roots() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The roots of `config` that the start accepts, with their canonical paths, in configuration
// order. Logs ERROR "Relative paths are not allowed: {}" (the quoted path) for a relative root,
// ERROR "Path {} conflicts with existing path {}, skipping it" (the canonical path, the accepted
// root's configured path) for an overlapping one. Creates every root directory that is missing;
// a root that cannot be made or resolved is skipped with ERROR "Path {} cannot be synchronised,
// skipping it: {}" (the configured path, then "creating sync directory: <cause>" or
// "canonicalizing path: <cause>"), and the others go on.
awaitable<std::vector<std::pair<config::Sync, Path>>> accept_roots(std::vector<config::Sync> sync);

// The daemon's work (see the file comment) for the main directory and configuration of `info`,
// recorded in `daemon`. Returns once `daemon->stop()` has finished (its outcome). With no roots
// accepted it logs "There are no paths to sync. Sleeping forever..." and waits for the stop.
awaitable<Status> run_event_loops(std::shared_ptr<const Config> config, config::InitInfo info,
                                  EventLoopParts parts, std::shared_ptr<Daemon> daemon);

}  // namespace dovranel::initialize
