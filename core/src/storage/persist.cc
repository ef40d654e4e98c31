#include "storage/persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "storage/fs.h"
#include "base/file.h"
#include "base/log.h"

namespace dovranel::persist {

namespace {

constexpr std::string_view kTarget = "dovranel::persist";

Status create_parent(const Path& path) {
  Path parent = path.parent_path();
  if (parent.empty()) return {};
  return fs::create_dirs_blocking(parent, 0700);
}

// A temporary base directory, removed with everything below it by its last holder.
struct TempBase {
  Path path;
  ~TempBase() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Result<std::shared_ptr<TempBase>> make_temp_base() {
  std::error_code ec;
  Path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "dovranel-state-XXXXXX").native();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::from_errno(errno);
  auto base = std::make_shared<TempBase>();
  base->path = Path(tmpl);
  return base;
}

// Opens the ledger at `file`, emptied first when `anew`. One that cannot be read is kept aside
// (as a state file is) and started anew; nothing when even that fails.
awaitable<std::shared_ptr<ledger::Ledger>> open_ledger(Path file, bool anew,
                                                       async_util::Executor ex) {
  auto job = [file, anew, ex]() -> std::shared_ptr<ledger::Ledger> {
    if (anew) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
    Result<std::shared_ptr<ledger::Ledger>> opened = ledger::Ledger::open_blocking(file, ex);
    if (!opened.ok()) {
      DOVRANEL_ERROR(kTarget, "Error reading ledger: {}, starting it anew", opened.error().text());
      Path aside = file;
      aside += ".bad";
      if (::rename(file.c_str(), aside.c_str()) == 0) opened = ledger::Ledger::open_blocking(file, ex);
    }
    if (!opened.ok()) {
      DOVRANEL_ERROR(kTarget, "Could not open the ledger: {}", opened.error().text());
      return nullptr;
    }
    return std::move(opened).value();
  };
  co_return co_await async_util::spawn_blocking(std::move(job));
}

}  // namespace

JournalKey journal_key(const Id& path, const Id& content) {
  JournalKey k{};
  std::copy(path.bytes().begin(), path.bytes().end(), k.begin());
  std::copy(content.bytes().begin(), content.bytes().end(), k.begin() + Id::kSize);
  return k;
}

std::pair<Id, Id> key_ids(const JournalKey& key) {
  std::array<uint8_t, Id::kSize> path{}, content{};
  std::copy_n(key.begin(), Id::kSize, path.begin());
  std::copy_n(key.begin() + Id::kSize, Id::kSize, content.begin());
  return {Id(path), Id(content)};
}

PersistState PersistState::fresh() {
  PersistState s;
  s.dedup_id = Uuid::new_v4();
  return s;
}

Update journal_write(JournalKey key) {
  return [key](PersistState& s) { ++s.journal[key]; };
}

Update journal_ack(JournalKey key) {
  return [key](PersistState& s) {
    auto it = s.journal.find(key);
    if (it == s.journal.end()) {
      DOVRANEL_ERROR(kTarget, "Couldn't find path in journal");
      return;
    }
    if (--it->second == 0) s.journal.erase(it);
  };
}

Update acknowledged(JournalKey key) {
  return [key, ack = journal_ack(key)](PersistState& s) mutable {
    ack(s);
    s.own_acked[key] = kPlaceNotKnown;
  };
}

// A state placed behind the offset only now is forgotten: whether a change the offset passed
// meanwhile moved its path on is not known.
Update own_came_back(JournalKey key, uint64_t end) {
  return [key, end](PersistState& s) {
    auto it = s.own_acked.find(key);
    if (it == s.own_acked.end() || it->second != kPlaceNotKnown) return;
    it->second = end;
    if (end <= s.offset.index) s.own_acked.erase(it);
  };
}

Update own_covered(uint64_t end) {
  return [end](PersistState& s) {
    for (auto it = s.own_acked.begin(); it != s.own_acked.end();) {
      if (it->second <= s.offset.index) {
        ++it;
        continue;
      }
      it->second = std::min(it->second, end);
      if (it->second <= s.offset.index) {
        it = s.own_acked.erase(it);
      } else {
        ++it;
      }
    }
  };
}

Update wipe_journal() {
  return [](PersistState& s) { s.journal.clear(); };
}

Update forget_journal(std::map<JournalKey, uint32_t> earlier) {
  return [earlier = std::move(earlier)](PersistState& s) {
    for (const auto& [key, count] : earlier) {
      auto it = s.journal.find(key);
      if (it == s.journal.end()) continue;
      if (it->second <= count) {
        s.journal.erase(it);
      } else {
        it->second -= count;
      }
    }
  };
}

Update advance_offset(prot::ChangelistAndRange changelist) {
  return [c = std::move(changelist)](PersistState& s) {
    if (s.offset.index > c.start.index) {
      DOVRANEL_ERROR(kTarget, "expected offset <= {} but found {}", c.start, s.offset);
    }
    s.offset = c.end;
    auto passed = [&s](const auto& kept) { return kept.second <= s.offset.index; };
    std::erase_if(s.for_peer, passed);
    // An own state stays while it stands at its path: until the offset passes a change that
    // moves the path on from it.
    std::vector<std::pair<uint64_t, JournalKey>> standing;
    for (auto it = s.own_acked.begin(); it != s.own_acked.end();) {
      if (!passed(*it)) {
        ++it;
        continue;
      }
      const auto [path, content] = key_ids(it->first);
      auto entry = c.changelist.entries.find(path);
      if (entry != c.changelist.entries.end() && entry->second.after != content) {
        it = s.own_acked.erase(it);
        continue;
      }
      standing.emplace_back(it->second, it->first);
      ++it;
    }
    // Beyond the bound, those of the earliest events go.
    if (standing.size() > kStandingOwnKept) {
      const auto cut = standing.begin() + static_cast<ptrdiff_t>(standing.size() - kStandingOwnKept);
      std::nth_element(standing.begin(), cut, standing.end());
      for (auto it = standing.begin(); it != cut; ++it) s.own_acked.erase(it->second);
    }
  };
}

namespace {

// The components of `root` that name it: all but its root directory, "." and "..".
std::vector<std::string> root_components(const Path& root) {
  std::vector<std::string> out;
  for (const Path& c : root.relative_path()) {
    const std::string& s = c.native();
    if (s.empty() || s == "." || s == "..") continue;
    out.push_back(s);
  }
  return out;
}

// The longest part of a state file's name taken from the root's last component, in bytes.
constexpr size_t kNameLabelBytes = 64;

}  // namespace

Path construct_syncstate_path(const Path& base, const Path& root) {
  const std::vector<std::string> parts = root_components(root);
  std::string text;
  for (const std::string& p : parts) text += "/" + p;
  if (text.empty()) text = "/";
  std::string label = parts.empty() ? std::string("root") : parts.back();
  if (label.size() > kNameLabelBytes) {
    size_t cut = kNameLabelBytes;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
    label.resize(cut);
  }
  const Id id = Id::hash(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return base / "state" / (label + "-" + debug_string(id));
}

Path legacy_syncstate_path(const Path& base, const Path& root) {
  Path out = base / "state";
  for (const std::string& c : root_components(root)) out /= c;
  return out;
}

Result<bool> take_over_legacy_state_blocking(const Path& base, const Path& root) {
  const Path state_path = construct_syncstate_path(base, root);
  const Path legacy = legacy_syncstate_path(base, root);
  struct stat st;
  if (::lstat(state_path.c_str(), &st) == 0) return false;  // the state is already there
  // Only a file at the old name (not a directory of other roots' files, nor a path through
  // another root's file) is a state to take over.
  if (::lstat(legacy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::rename(legacy.c_str(), state_path.c_str()) != 0) {
    return ann_err(Error::from_errno(errno), fmt::format("moving {} to {}", path_to_string(legacy),
                                                        path_to_string(state_path)));
  }
  DOVRANEL_TRY(fs::sync_dir_blocking(state_path.parent_path()));
  // The old directories that held only this file go too (the first that holds more stays).
  // Should the file come back after a crash, the state at the new name wins.
  const Path top = base / "state";
  Path changed = legacy.parent_path();
  for (Path dir = changed; dir != top && dir.native().size() > top.native().size();
       dir = dir.parent_path()) {
    if (::rmdir(dir.c_str()) != 0) break;
    changed = dir.parent_path();
  }
  DOVRANEL_TRY(fs::sync_dir_blocking(changed));
  return true;
}

Result<std::optional<PersistState>> load_state_blocking(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    Error e = Error::from_errno(errno);
    // Only a missing file means there is no state; anything else must not let a fresh default
    // be saved over a file that may hold the real state.
    if (e.is_not_found()) return std::optional<PersistState>();
    return e;
  }
  DOVRANEL_TRY_ASSIGN(Bytes bytes, fs::read_file_blocking(path));
  DOVRANEL_TRY_ASSIGN(PersistState state, decode<PersistState>(ByteView(bytes)));
  // The file is exactly one record and, only when there are any, the states written for the
  // peer, then the own acknowledged states (the first map may be empty only when the second
  // follows): anything else after it means it is not what a save wrote.
  const size_t used = encoded_size(state);
  if (used != bytes.size()) {
    using Kept = std::map<JournalKey, uint64_t>;
    const ByteView rest = ByteView(bytes).subspan(used);
    auto refused = [&] { return Error(fmt::format("{} bytes after the state's {}", rest.size(), used)); };
    Result<Kept> for_peer = decode<Kept>(rest);
    if (!for_peer.ok()) return refused();
    const ByteView more = rest.subspan(encoded_size(*for_peer));
    if (more.empty()) {
      if (for_peer->empty()) return refused();
    } else {
      Result<Kept> own = decode<Kept>(more);
      if (!own.ok() || own->empty() || encoded_size(*own) != more.size()) return refused();
      state.own_acked = std::move(own).value();
    }
    state.for_peer = std::move(for_peer).value();
  }
  return std::optional<PersistState>(std::move(state));
}

Result<Path> set_aside_blocking(const Path& path) {
  Path aside = path;
  aside += ".bad";
  if (::rename(path.c_str(), aside.c_str()) != 0) return Error::from_errno(errno);
  Path parent = path.parent_path();
  DOVRANEL_TRY(fs::sync_dir_blocking(parent.empty() ? Path(".") : parent));
  return aside;
}

awaitable<Result<std::optional<PersistState>>> load_state(Path path) {
  auto job = [path = std::move(path)] { return load_state_blocking(path); };
  Result<std::optional<PersistState>> r = co_await async_util::spawn_blocking_result(std::move(job));
  co_return r;
}

Status save_state_blocking(const Path& path, const PersistState& state) {
  fs::WriteFileOptions options;
  options.create_parents = true;
  options.owner_only = true;
  Bytes bytes = encode(state);
  if (!state.for_peer.empty() || !state.own_acked.empty()) {
    Bytes more = encode(state.for_peer);
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  if (!state.own_acked.empty()) {
    Bytes more = encode(state.own_acked);
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  return fs::write_file_atomic_blocking(path, ByteView(bytes), options);
}

awaitable<Status> save_state(Path path, PersistState state) {
  auto job = [path = std::move(path), state = std::move(state)] {
    return save_state_blocking(path, state);
  };
  Status r = co_await async_util::spawn_blocking_result(std::move(job));
  co_return r;
}

struct PersistControl {
  std::mutex mu;
  // Told the outcome of the save of the batch being applied (guarded by mu).
  std::vector<async_util::OneshotSender<Status>> waiting;
  bool stop = false;  // The loop ends after saving the batch being applied (guarded by mu).
  std::optional<async_util::JoinHandle<void>> loop;  // Taken by the first stop (guarded by mu).
  // Told when an update that waits for its save is queued: it ends the wait for more updates
  // before a save (see `persist_loop`).
  async_util::Notify urgent;
};

namespace {

constexpr std::string_view kOwnerEnded = "the state owner has ended";
// How long a save that nobody waits for is held back for the updates that follow it.
constexpr std::chrono::milliseconds kSaveLinger{50};

// An update that, once applied, has `done` told the outcome of the save that follows; with
// `stop`, the loop then ends.
Update tracked(std::shared_ptr<PersistControl> control, Update update,
               async_util::OneshotSender<Status> done, bool stop) {
  auto f = [control = std::move(control), update = std::move(update), done = std::move(done),
            stop](PersistState& s) mutable {
    if (update) update(s);
    std::lock_guard g(control->mu);
    control->waiting.push_back(std::move(done));
    if (stop) control->stop = true;
  };
  return f;
}

awaitable<Status> queue_tracked(async_util::Sender<Update> sender,
                                std::shared_ptr<PersistControl> control, Update update,
                                bool stop) {
  auto [done, outcome] = async_util::oneshot<Status>();
  std::shared_ptr<PersistControl> told = control;
  Status queued = sender.try_send(tracked(std::move(control), std::move(update),
                                          std::move(done), stop));
  if (!queued.ok()) co_return Error(std::string(kOwnerEnded));
  told->urgent.notify_one();
  std::optional<Status> saved = co_await outcome.recv();
  if (!saved) co_return Error(std::string(kOwnerEnded));
  co_return std::move(*saved);
}

// Moves the facts that `state` holds as an earlier version saved them into `ledger`, for each
// path the ledger records: the states written for the peer (when its record holds that
// content) and the own acknowledged states. On disk in the ledger first, then gone from the
// state, which is saved. The others stay in the state until the offset passes them. A failure
// leaves them where they were (logged).
awaitable<void> move_into_ledger(PersistState& state, ledger::Ledger& ledger,
                                 const Path& state_path) {
  std::vector<JournalKey> for_peer, own;
  for (const auto& [key, end] : state.for_peer) {
    const auto [path_id, content] = key_ids(key);
    std::optional<ledger::LedgerRecord> rec = ledger.get(path_id);
    if (!rec || rec->seen != content) continue;
    ledger.write_for_peer(path_id, rec->path, content, end);
    for_peer.push_back(key);
  }
  for (const auto& [key, place] : state.own_acked) {
    const auto [path_id, content] = key_ids(key);
    std::optional<ledger::LedgerRecord> rec = ledger.get(path_id);
    if (!rec) continue;
    // Of two states of one path, the one whose event lies further on is the later one.
    if (rec->sent && rec->sent_place != ledger::kPlaceNotKnown &&
        (place != kPlaceNotKnown && place < rec->sent_place)) {
      own.push_back(key);
      continue;
    }
    rec->sent = content;
    rec->sent_acked = true;
    rec->sent_place = place;
    ledger.put(path_id, std::move(*rec));
    own.push_back(key);
  }
  if (for_peer.empty() && own.empty()) co_return;
  Status flushed = co_await ledger.flush();
  if (!flushed.ok()) {
    DOVRANEL_ERROR(kTarget, "Could not move the states of an earlier version into the ledger: {}",
                   flushed.error().text());
    co_return;
  }
  for (const JournalKey& key : for_peer) state.for_peer.erase(key);
  for (const JournalKey& key : own) state.own_acked.erase(key);
  Status saved = co_await save_state(state_path, state);
  if (!saved.ok()) {
    DOVRANEL_ERROR(kTarget, "Could not save state to {}: {}", path_to_string(state_path),
                   saved.error().text());
  }
}

}  // namespace

Status PersistHandle::update(Update update) { return sender_.try_send(std::move(update)); }

awaitable<Status> PersistHandle::update_saved(Update update) {
  return queue_tracked(sender_, control_, std::move(update), false);
}

awaitable<Status> PersistHandle::flush() {
  return queue_tracked(sender_, control_, Update(), false);
}

awaitable<Status> PersistHandle::stop() {
  Status saved = co_await queue_tracked(sender_, control_, Update(), true);
  std::optional<async_util::JoinHandle<void>> loop;
  {
    std::lock_guard g(control_->mu);
    loop.swap(control_->loop);
  }
  if (loop) {
    Status ended = co_await loop->join();
    if (!ended.ok() && saved.ok()) saved = ann_err(ended.error(), "state owner");
  }
  co_return saved;
}

awaitable<void> persist_loop(async_util::Receiver<Update> rx, PersistState state,
                             async_util::WatchSender<Snapshot> tx, Path state_path,
                             std::shared_ptr<void> keep_alive,
                             std::shared_ptr<PersistControl> control) {
  (void)keep_alive;  // A coroutine parameter: held by the frame until the loop ends.
  if (!control) control = std::make_shared<PersistControl>();
  for (;;) {
    std::optional<Update> next = co_await rx.recv();
    if (!next) co_return;
    (*next)(state);
    while (std::optional<Update> more = rx.try_recv()) (*more)(state);
    // One copy per batch, shared by the readers and the save.
    Snapshot published = std::make_shared<const PersistState>(state);
    tx.send(published);
    bool waited_for = false;
    {
      std::lock_guard g(control->mu);
      waited_for = !control->waiting.empty() || control->stop;
    }
    // Nobody waits for this save (offset updates, which only have to stay behind what is on
    // disk): the updates that come meanwhile, up to one that does wait, share it. They are
    // published once it is done, so a state published after another is one saved with it or
    // after it, as for updates queued while a save runs.
    Snapshot later_state;
    if (!state_path.empty() && !waited_for) {
      (void)co_await async_util::first_to_end(control->urgent.notified(),
                                              async_util::real_clock().sleep_for(kSaveLinger));
      bool more = false;
      while (std::optional<Update> later = rx.try_recv()) {
        (*later)(state);
        more = true;
      }
      if (more) later_state = std::make_shared<const PersistState>(state);
    }
    Status saved = Error("the state is kept in memory only");
    if (!state_path.empty()) {
      Snapshot to_save = later_state ? later_state : published;
      auto job = [path = state_path, to_save] { return save_state_blocking(path, *to_save); };
      saved = co_await async_util::spawn_blocking_result(std::move(job));
      if (!saved.ok()) {
        DOVRANEL_ERROR(kTarget, "Could not save state to {}: {}", path_to_string(state_path),
                 saved.error().text());
      }
    }
    if (later_state) tx.send(later_state);
    std::vector<async_util::OneshotSender<Status>> waiting;
    bool stop = false;
    {
      std::lock_guard g(control->mu);
      waiting.swap(control->waiting);
      stop = control->stop;
    }
    for (auto& w : waiting) (void)w.send(saved);
    if (stop) co_return;
  }
}

awaitable<PersistHandle> start_persist(std::shared_ptr<const Config> config, Path root) {
  std::shared_ptr<void> temp_owner;
  Path state_path;
  if (config->data_dir) {
    state_path = construct_syncstate_path(*config->data_dir, root);
  } else {
    Result<std::shared_ptr<TempBase>> base = make_temp_base();
    if (base.ok()) {
      state_path = construct_syncstate_path((*base)->path, root);
      temp_owner = std::move(*base);
    } else {
      DOVRANEL_ERROR(kTarget,
                     "Could not create a temporary state directory: {}, keeping state in memory",
                     base.error().text());
    }
  }

  if (config->data_dir) {
    // The states name this machine's roots and what they hold: for its user only, whatever the
    // mode of the main directory.
    auto make_private = [dir = *config->data_dir / "state"] {
      return fs::make_owner_only_dir_blocking(dir);
    };
    Status made = co_await async_util::spawn_blocking_result(make_private);
    if (!made.ok()) DOVRANEL_ERROR(kTarget, "Could not protect the state: {}", made.error().text());
    // A save cut off by a kill leaves its temporary file beside the state it was to replace;
    // the daemon works in its state directory alone, so one named by another process is such a
    // leftover (this process's own are saves under way).
    const Path dir = *config->data_dir / "state";
    auto sweep = [&dir] { return file::remove_left_by_other_processes_blocking(dir); };
    Result<size_t> removed = co_await async_util::spawn_blocking_result(sweep);
    if (!removed.ok()) {
      DOVRANEL_WARN(kTarget, "Could not remove the temporary files left in {}: {}",
                    path_to_string(dir), removed.error().text());
    } else if (*removed > 0) {
      DOVRANEL_INFO(kTarget, "Removed {} temporary files that ended processes left in {}",
                    *removed, path_to_string(dir));
    }
  }
  if (!state_path.empty()) {
    auto make_parent = [&state_path] { return create_parent(state_path); };
    Status made = co_await async_util::spawn_blocking_result(make_parent);
    if (!made.ok()) {
      DOVRANEL_ERROR(kTarget, "Could not create parent {}: {}",
                     path_to_string(state_path.parent_path()), made.error().text());
    }
  }
  if (config->data_dir) {
    auto take_over = [&config, &root] {
      return take_over_legacy_state_blocking(*config->data_dir, root);
    };
    Result<bool> taken = co_await async_util::spawn_blocking_result(take_over);
    if (!taken.ok()) {
      DOVRANEL_ERROR(kTarget, "Could not take over the state of {} saved by an earlier version: {}",
                     path_to_string(root), taken.error().text());
    } else if (*taken) {
      DOVRANEL_INFO(kTarget, "Took over the state of {} saved by an earlier version",
                    path_to_string(root));
    }
  }

  auto channel = async_util::unbounded_channel<Update>();

  PersistState state;
  bool have_state = false;
  // The state was there and read: the ledger beside it goes with it.
  bool loaded_state = false;
  if (!state_path.empty()) {
    Result<std::optional<PersistState>> loaded = co_await load_state(state_path);
    if (!loaded.ok()) {
      DOVRANEL_ERROR(kTarget, "Error reading state: {}, resetting to default",
                     loaded.error().text());
      // The unreadable file may still be worth a look: it is kept aside, not replaced. When it
      // cannot be moved, the default is not saved over it now (the first batch's save will).
      auto aside_job = [&state_path] { return set_aside_blocking(state_path); };
      Result<Path> aside = co_await async_util::spawn_blocking_result(aside_job);
      if (aside.ok()) {
        DOVRANEL_WARN(kTarget, "Kept the unreadable state file as {}", path_to_string(*aside));
      } else {
        DOVRANEL_ERROR(kTarget, "Could not keep the unreadable state file aside: {}",
                 aside.error().text());
        state = PersistState::fresh();
        have_state = true;
      }
    } else if (loaded->has_value()) {
      state = std::move(**loaded);
      have_state = true;
      loaded_state = true;
    }
  }
  if (!have_state) {
    state = PersistState::fresh();
    if (!state_path.empty()) {
      Status saved = co_await save_state(state_path, state);
      if (!saved.ok()) {
        DOVRANEL_ERROR(kTarget, "Could not save state to {}: {}", path_to_string(state_path),
                 saved.error().text());
      }
    }
  }

  async_util::Executor ex = co_await async_util::current_executor();
  std::shared_ptr<ledger::Ledger> ledger;
  if (!state_path.empty()) ledger = co_await open_ledger(ledger::ledger_path(state_path), !loaded_state, ex);

  if (ledger && (!state.for_peer.empty() || !state.own_acked.empty())) {
    co_await move_into_ledger(state, *ledger, state_path);
  }

  auto snapshots = async_util::watch<Snapshot>(std::make_shared<const PersistState>(state));
  auto control = std::make_shared<PersistControl>();
  auto loop = [rx = std::move(channel.second), state, snap_tx = std::move(snapshots.first),
               state_path, temp_owner, control]() mutable -> awaitable<void> {
    return persist_loop(std::move(rx), std::move(state), std::move(snap_tx),
                        std::move(state_path), std::move(temp_owner), std::move(control));
  };
  async_util::JoinHandle<void> owner = async_util::spawn(ex, std::move(loop));
  {
    std::lock_guard g(control->mu);
    control->loop.emplace(std::move(owner));
  }
  co_return PersistHandle(std::move(channel.first), std::move(snapshots.second), state_path,
                          std::move(temp_owner), std::move(control), std::move(ledger));
}

std::string debug_string(const PersistState& s) {
  std::string journal;
  for (const auto& [k, n] : s.journal) {
    if (!journal.empty()) journal += ", ";
    std::array<uint8_t, Id::kSize> a{}, b{};
    std::copy(k.begin(), k.begin() + Id::kSize, a.begin());
    std::copy(k.begin() + Id::kSize, k.end(), b.begin());
    journal += fmt::format("{}/{}: {}", debug_string(Id(a)), debug_string(Id(b)), n);
  }
  return fmt::format(
      "PersistState {{ offset: {}, journal: {{{}}}, dedup_id: {}, for_peer: {}, own_acked: {} }}",
      debug_string(s.offset), journal, s.dedup_id.to_string(), s.for_peer.size(),
      s.own_acked.size());
}

std::ostream& operator<<(std::ostream& os, const PersistState& s) { return os << debug_string(s); }

}  // namespace dovranel::persist
