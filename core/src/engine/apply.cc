#include "engine/apply.h"

#include <fmt/format.h>
#include <time.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/conflict.h"
#include "storage/db.h"
#include "storage/kvfs.h"
#include "storage/ledger.h"
#include "base/log.h"
#include "engine/path_check.h"
#include "engine/path_index.h"
#include "storage/persist.h"

namespace dovranel::syncfs {

namespace {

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
// read finds now. A path the status look finds missing is missing: a read would look again and
// find the same, and the write refuses to replace whatever appears there after the look.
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
  if (std::holds_alternative<ModFingerprint::Missing>(now->value)) {
    co_return IndexRecord{std::move(*now), Id::missing()};
  }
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
awaitable<Status> check_parents(FsSync& engine, const Path& path, fs::DirSyncs* held,
                                const std::function<void()>& step_aside) {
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
      if (step_aside) step_aside();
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
    if (step_aside) step_aside();
    (void)co_await async_util::first_to_end(changes.changed(), engine.clock.sleep_until(*deadline));
  }
}

// How long a directory removal waits, with nothing below it removed meanwhile, for the
// removals of entries below it that the peer had (their changelists still to come).
constexpr std::chrono::seconds kRemovalWait{60};

// The number of entries left below `dir` when every one of them is an entry the peer holds
// (see `EventSlots::known_to_peer`): the peer removed the directory, so their removals are on
// their way. A directory made for the peer's entries below it is the peer's too: it goes once
// they are gone (`remove_parents_made_for_peer`). So is one that the write of a later entry of
// the peer's below it has made and not yet marked made (it is marked once the entry's content
// is in place): the removal of that entry may follow as well. Nothing when one of them is this
// machine's own: excluded, unknown to the peer, changed here, or a directory kept when its
// removal gave up (see `RootState::note_kept`; what it holds was waited for already, and it
// stays).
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
      if (engine.root->noted_for_peer(p)) {
        ++count;
        dirs.push_back(std::move(p));
        continue;
      }
      std::optional<Id> state = engine.event_slots.known_to_peer(path_blob(*engine.fs, p).id);
      if (!state) co_return std::nullopt;
      ++count;
      if (is_dir_id(*state)) dirs.push_back(std::move(p));
    }
  }
  co_return count;
}

// What became of a directory to be removed (`remove_directory`).
enum class DirRemoval {
  Gone,
  // It still holds entries that are not to be removed.
  Stays,
  // It holds only entries the peer had, and stays until the peer's removals of them have
  // emptied it.
  LeftForPeer,
};

// Whether every place among the changelists under way is taken: what later changelists bring
// stays in the channel until an entry under way settles or an offset passes (see
// `take_list_place`).
bool lists_full(const FsSync& engine) { return engine.root->lists_ahead.available() == 0; }

// Removes the directory at `path`. It first waits for the entries below it of changelists before
// `list`; while deletions below it are under way it waits for them; while it holds only entries
// the peer had, it waits (`kRemovalWait` from the last one removed there, or from the last
// removal of the root that ended) for their removals, which a later changelist may bring. It
// gives up only after a look at what is left during which no entry began or ended. With `may_leave` (the entry removes the directory and writes nothing in
// its place), one that holds only the peer's entries while no later changelist can be taken in
// (`lists_full`: those under way may be waiting themselves, or done but for an offset held back
// by one that is) is left for the peer instead of waiting any longer.
awaitable<Result<DirRemoval>> remove_directory(FsSync& engine, const Path& path,
                                               fs::DirSyncs* syncs, const EntryOptions& options,
                                               bool may_leave) {
  const uint64_t list = options.list;
  // Told around each wait (see `EntryOptions::waiting` and `EntryOptions::step_aside`).
  struct Waiting {
    explicit Waiting(const EntryOptions& o) : tell(o.waiting) {
      if (o.step_aside) o.step_aside();
      if (tell) tell(true);
    }
    ~Waiting() {
      if (tell) tell(false);
    }
    const std::function<void(bool)>& tell;
  };
  std::optional<size_t> left_before;
  async_util::TimePoint deadline{};
  // A removal below has been under way since the last look at what is left. Without one, the
  // next look waits for the deadline or for every place among the changelists under way to be
  // taken: each look lists everything below, and a tree's removal changes the entries under way
  // thousands of times a second for each of its directories waiting at once.
  bool removed_below = false;
  // Removals of the root ended so far, at the last look: while the peer's removals keep coming,
  // those below may be among the next ones (the source of truth may hand a directory's removal on
  // long before its entries').
  uint64_t ended_before = 0;
  for (;;) {
    async_util::WatchReceiver<uint64_t> changes = engine.root->pending.changes();
    const uint64_t seen = changes.borrow();
    if (engine.root->pending.earlier_below(path, list)) {
      co_await release_held(syncs);
      Waiting w(options);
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
      co_return DirRemoval::Gone;
    }
    int e = removed.error().os_error();
    if (e != ENOTEMPTY && e != EEXIST) co_return removed.error();
    if (engine.root->pending.deletions_below(path)) {
      if (engine.root->pending.removing_below(path)) removed_below = true;
      co_await release_held(syncs);
      Waiting w(options);
      co_await changes.changed();
      continue;
    }
    if (left_before && !removed_below && engine.clock.now() < deadline &&
        !(may_leave && lists_full(engine))) {
      co_await release_held(syncs);
      Waiting w(options);
      (void)co_await async_util::first_to_end(changes.changed(),
                                              engine.clock.sleep_until(deadline));
      continue;
    }
    removed_below = false;
    std::optional<size_t> left = co_await peer_entries_below(engine, path);
    if (!left) {
      // An entry that began during the look (a removal below, which records the path as gone
      // before it removes it) makes what it is still removing look like this machine's own:
      // look again.
      if (changes.borrow() != seen) continue;
      co_return DirRemoval::Stays;
    }
    if (may_leave && lists_full(engine)) co_return DirRemoval::LeftForPeer;
    const uint64_t ended = engine.root->pending.removals_ended();
    if (!left_before || *left < *left_before || ended != ended_before) {
      left_before = left;
      ended_before = ended;
      deadline = engine.clock.now() + kRemovalWait;
    }
    if (engine.clock.now() >= deadline) co_return DirRemoval::Stays;
    co_await release_held(syncs);
    Waiting w(options);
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
      engine.root->note_parent_for_peer(dir);
      engine.root->forget_kept(dir);
      Result<fs::Metadata> again = co_await engine.fs->metadata(dir);
      if (!fs::is_not_found(again)) {
        engine.root->end_parent_write(dir, false);
        break;
      }
      parents.push_back(dir);
    }
    std::vector<std::pair<Path, Id>> made;
    // Where each one's agreed state came from once it is made: the peer's, unless the ledger
    // records it as a directory the source of truth holds that this root had, which no entry of
    // the peer's removed (none is removing it, and no removal was written there): it was removed
    // here, a removal still to go out. Made again, it keeps its origin, so that its removal goes
    // out once it is removed again with the entries below (see `remove_parents_made_for_peer`).
    std::vector<ledger::Origin> origins;
    for (const Path& dir : parents) {
      const Id dir_id = path_blob(*engine.fs, dir).id;
      std::optional<ledger::LedgerRecord> had;
      if (engine.ledger) had = engine.ledger->get(dir_id);
      const bool removed_here = had && is_dir_id(had->agreed) &&
                                had->origin != ledger::Origin::ParentForPeer &&
                                !(had->written_for_peer && had->seen.is_zero()) &&
                                !engine.root->pending.removing(dir);
      origins.push_back(removed_here ? had->origin : ledger::Origin::ParentForPeer);
      made.emplace_back(dir, dir_id);
    }
    co_await note_written_for_peer(engine, made, Id::directory(), options);
    Status written;
    for (size_t i = parents.size(); i-- > 0 && written.ok();) {
      const Path& dir = parents[i];
      fs::NewEntry made_dir{fs::NewEntry::Kind::Dir, {}};
      written = co_await engine.fs->create_new(dir, std::move(made_dir), syncs);
      // The peer holds it (it holds the entry below): no change of this machine's, after a
      // restart too.
      if (written.ok() && engine.ledger) {
        engine.ledger->put(made[i].second,
                           ledger::LedgerRecord{dir, Id::directory(), Id::directory(),
                                                fs::ModFingerprint{fs::ModFingerprint::Dir{}},
                                                origins[i], true, options.end});
      }
    }
    if (written.ok()) {
      written =
          co_await engine.kvfs->write(path, content.bytes, syncs, over, kvfs::Parents::Made, seen);
    }
    for (const Path& dir : parents) {
      Result<fs::Metadata> m = co_await engine.fs->metadata(dir);
      engine.root->end_parent_write(dir, m.ok() && m->is_dir());
    }
    if (!written.ok() && written.error().is_not_found() && round < kRounds) continue;
    co_return written;
  }
}

// After the peer's removal at `path`: the directories above it that were made for the peer's
// entries and are noted still (the peer never had them, or removed them before an entry below
// them arrived) go, deepest first, once they are empty. Each is removed under its path's lock
// and recorded as the peer's removal, so its check sends nothing; one made again over a removal
// of this machine's own (see `write_for_peer`) is not, and its check hands that removal on.
// Runs as a task of its own:
// the removal of such a directory from the peer, holding that directory's lock, may wait for
// the very entry that called this.
// `from` is the deepest directory to look at.
void remove_made_for_peer_from(const std::shared_ptr<FsSync>& engine, const Path& from) {
  bool any = false;
  for (Path dir = from; !dir.empty() && !any; dir = dir.parent_path()) {
    any = engine->root->made_for_peer(dir);
  }
  if (!any) return;
  auto task = [engine, from]() -> awaitable<void> {
    for (Path dir = from; !dir.empty(); dir = dir.parent_path()) {
      if (!engine->root->made_for_peer(dir)) continue;
      // The writes below it under way come first (one would make it again). Removals below are
      // not waited for: each looks once it is done, and the last of them finds it empty (a
      // tree's removal would otherwise hold a waiting task for each of its entries).
      for (;;) {
        async_util::WatchReceiver<uint64_t> changes = engine->root->pending.changes();
        if (!engine->root->pending.writes_below(dir)) break;
        (void)co_await changes.changed();
      }
      async_util::LockSetGuard<Path, PathHash> guard = co_await lock_sync_path(*engine, dir);
      if (!engine->root->made_for_peer(dir)) continue;
      // A write for the peer below that begins meanwhile may make it again: its note stays.
      const uint64_t mark = engine->root->parent_notes_mark();
      Status removed = co_await engine->fs->remove_dir(dir);
      if (fs::is_not_found(removed)) {
        engine->root->parent_removed(dir, mark);
        continue;
      }
      if (!removed.ok()) break;  // not empty: nor is anything above it
      engine->root->parent_removed(dir, mark);
      const Id dir_id = path_blob(*engine->fs, dir).id;
      // One made again over a removal of this machine's own (see `write_for_peer`): that removal
      // is the one done now, and its check hands it on. (The peer's removal of the directory,
      // when it ends after the write below made it again, leaves it agreed as nothing.)
      std::optional<ledger::LedgerRecord> record;
      if (engine->ledger) record = engine->ledger->get(dir_id);
      const bool removed_here = record && is_dir_id(record->agreed) &&
                                record->origin != ledger::Origin::ParentForPeer;
      if (!removed_here) {
        engine->event_slots.assume_from_peer(dir_id, Id());
        if (engine->ledger) engine->ledger->erase(dir_id);
      }
      engine->kvfs->recheck_parent(dir);
      // A removal of a directory above it may be waiting for it to go.
      engine->root->pending.wake();
      DOVRANEL_INFO(kTarget, "Removed {}: it was made for entries of the peer that are gone",
                    path_to_string(dir));
    }
  };
  engine->tasks.spawn(async_util::make_strand(engine->executor), std::move(task));
}

void remove_parents_made_for_peer(const std::shared_ptr<FsSync>& engine, const Path& path) {
  remove_made_for_peer_from(engine, path.parent_path());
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
  std::optional<ledger::LedgerRecord> r;
  if (e.ledger) r = e.ledger->get(path_id);
  // A restart finds the states sent before it in the ledger; those of this run are known to its
  // slots first (an event not come back, acknowledged or not).
  k.after_sent_unacknowledged = r && r->sent == entry.after && !r->sent_acked &&
                                r->sent_place == ledger::kPlaceNotKnown &&
                                r->agreed != entry.after;
  if (options.first_of_run && e.ledger) {
    // A record's `agreed` starts all-zero before anything is agreed (a path made here whose
    // event has not come back): only a state that is something tells. What the path held when
    // last seen may be a local state read after the entry's write (an edit checked, and perhaps
    // sent, before the kill): a change from `after` all the same. Not an entry agreed while a
    // local state of its own stood at the path (a conflict that state follows): that is still
    // the conflict (`after_overtaken_before`).
    k.after_recorded_before =
        r && !entry.after.is_zero() && r->agreed == entry.after &&
        (r->seen == entry.after || r->origin != ledger::Origin::Overtaken);
    k.after_overtaken_before =
        r && r->origin == ledger::Origin::Overtaken && r->agreed == entry.after;
    k.found_agreed_before = r && r->agreed == found && ledger::written_for_peer(r->origin);
    k.found_own_agreed_before = r && r->agreed == found && r->origin == ledger::Origin::Sent;
  }
  k.found_from_peer = e.event_slots.from_peer(path_id, found);
  k.after_unreturned = e.event_slots.returning(path_id, entry.after);
  std::optional<uint64_t> merged_end;
  if (!options.one_event) merged_end = options.end;
  k.found_unreturned = e.event_slots.returning(path_id, found, merged_end);
  k.found_to_be_sent = e.event_slots.to_be_sent(path_id, found, entry.after);
  k.found_sent_again = e.event_slots.sent_again(path_id, found);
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
    conflict::Known known = known_states(e, path_id, found, entry, options);
    if (known.found_sent_again && options.first_of_run && !path.parent_path().empty()) {
      Result<fs::Metadata> above = co_await e.fs->metadata(path.parent_path());
      known.parent_missing = !above.ok() || !above->is_dir();
    }
    // Decide.
    conflict::Decision d = conflict::decide(mode, found, incoming, known);
    if (options.first_of_run) e.event_slots.first_decided(path_id);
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
        // The check it is queued for hands the local state on with `after` as its `before`: it
        // reads the path whatever the index says (a path seen gone before the daemon was killed
        // has its index record at the state found now).
        co_await e.event_slots.run_most_recent_for(path_id, entry.after, false);
        co_await set_index_entry(e, path, path_id, IndexRecord{std::nullopt, found});
        DOVRANEL_INFO(kTarget, "Keeping {} at {}: it follows {}, known here before this run",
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
        if (options.local_follows) *options.local_follows = true;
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
    Status parents = co_await check_parents(e, path, options.syncs, options.step_aside);
    if (!parents.ok()) co_return parents;

    // The content may have taken long to arrive: decide again when the path changed meanwhile.
    // Where nothing was, the write itself refuses to replace whatever appeared since, and the
    // entry is decided again then.
    std::optional<ModFingerprint> now = current->fingerprint;
    if (!found.is_zero()) {
      Result<fs::Metadata> meta = co_await e.fs->metadata(path);
      Result<ModFingerprint> looked = ModFingerprint::try_new(meta);
      if (!looked.ok()) co_return with_path_text(looked.error(), "error reading", path);
      if (!current->fingerprint || !(*current->fingerprint == *looked)) {
        DOVRANEL_INFO(kTarget, "{} changed while its new content was fetched, deciding again",
                      path_to_string(path));
        continue;
      }
      now = std::move(*looked);
    }

    if (known.found_written_before && found != entry.before) {
      DOVRANEL_DEBUG(kTarget, "{} holds {}, written here for the peer before a restart",
                     path_to_string(path), found);
    }
    if (d.conflict) {
      if (e.persist &&
          e.persist->view()->journal.count(persist::journal_key(path_id, entry.before)) != 0) {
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
      Result<DirRemoval> removed =
          co_await remove_directory(e, path, syncs, options, entry.after.is_zero());
      if (!removed.ok()) co_return removed.error();
      if (*removed == DirRemoval::LeftForPeer) {
        // The peer's from now on, as a directory made for its entries below: their removals
        // remove it once they have emptied it, and its check sends nothing. Its record says so
        // (see `settle_entry`), so a restart before they come still knows it as the peer's.
        e.root->note_parent_for_peer(path);
        e.root->end_parent_write(path, true);
        e.root->forget_kept(path);
        co_await e.event_slots.run_most_recent_for(path_id, entry.after, false);
        co_await set_index_entry(e, path, path_id, IndexRecord{std::nullopt, Id::directory()});
        if (options.left_for_peer) *options.left_for_peer = true;
        DOVRANEL_INFO(kTarget, "Removing {} once the removals below it have emptied it",
                      path_to_string(path));
        guard.release();
        // The last of them may have ended before the note was taken.
        remove_made_for_peer_from(engine, path);
        co_return Status();
      }
      emptied = *removed == DirRemoval::Gone;
      if (!emptied) d = conflict::when_directory_stays(d, incoming);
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
  ledger::Origin origin =
      engine->event_slots.returning(path_id, entry.after) ||
              (engine->ledger && engine->ledger->sent_here(path_id, entry.after))
          ? ledger::Origin::Sent
          : ledger::Origin::ForPeer;
  KeptChunks kept(*engine->root);
  bool local_follows = false;
  options.local_follows = &local_follows;
  bool left_for_peer = false;
  options.left_for_peer = &left_for_peer;
  auto apply = [&engine, &path, &path_id, &entry, &options, &kept]() -> awaitable<Status> {
    Status done = co_await write_entry(engine, *path, path_id, entry, options);
    if (!done.ok() && !done.error().is_permanent()) co_await kept.keep(*engine, entry.after);
    co_return done;
  };
  Status applied = co_await until_settled(*engine, options.syncs, apply);
  // Whatever the entry made of the path, the source of truth holds `after` there now: a local
  // change from here on is a change from it, unless the path's local state was left to replace
  // it (a restart before that state's event gets to the journal meets the conflict again). On
  // disk before the offset passes the entry.
  if (local_follows) origin = ledger::Origin::Overtaken;
  if (applied.ok() && engine->ledger && !engine->fs->excludes(*path)) {
    if (left_for_peer) {
      // Recorded as a directory made for the peer's entries below it (see `write_for_peer`).
      engine->ledger->agree(path_id, *path, Id::directory(), ledger::Origin::ParentForPeer,
                            options.end);
    } else {
      engine->ledger->agree(path_id, *path, entry.after, origin, options.end);
    }
  }
}

awaitable<void> entry_task(std::shared_ptr<FsSync> engine, EntryPlace place, Id path_id,
                           ChangelistEntry entry, PendingEntries::Ticket ticket,
                           std::shared_ptr<ListProgress> progress,
                           async_util::SemaphorePermit running) {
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
    options.step_aside = [&running] { running.release(); };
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
// loop started meanwhile settle without moving the offset. `ahead`, the changelist's place among
// those under way, is given up once its entries have settled and it only waits for its turn
// (for a place among those, see `RootState::turns_ahead`).
awaitable<Status> advance_offset_task(std::shared_ptr<FsSync> engine, OffsetPlace place,
                                      prot::ChangelistAndRange changes,
                                      std::shared_ptr<ListProgress> progress, bool hold,
                                      bool first_of_run = false,
                                      async_util::SemaphorePermit ahead = {}) {
  std::optional<std::string> fault = co_await progress->wait();
  if (!fault) {
    // What the entries moved into place is on disk only once their directories are; flushed
    // before the turn, so that a changelist waiting for it holds no directory open.
    Status synced = co_await engine->root->dir_flushes.sync(progress->syncs);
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
  // An earlier changelist may wait for what later ones bring (a directory removal waiting for
  // the removals below it): this one, done but for its offset, makes room for them. It never
  // waits for a place of that kind: those that hold one may wait for its turn to pass.
  std::optional<async_util::SemaphorePermit> waiting_turn;
  if (!fault && ahead.count() != 0 && !place.free()) {
    waiting_turn = engine->root->turns_ahead.try_acquire();
    if (waiting_turn) ahead.release();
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
  struct Prepared {
    EntryPlace place;
    Id path_id;
    ChangelistEntry entry;
    PendingEntries::Ticket ticket;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(started.size());
  for (const auto* item : started) {
    const auto& [path_id, entry] = *item;
    // Under way from now on, not only once its task runs: an entry of this changelist that
    // waits for the others (a directory to be removed) must see every one of them.
    prepared.push_back(Prepared{root.entry_locks.reserve_place(path_id), path_id, entry,
                                root.pending.enter(entry.after, progress->list)});
  }
  auto start = [engine, progress](Prepared& p, async_util::SemaphorePermit running) {
    auto task = [engine, place = std::move(p.place), path_id = p.path_id, entry = p.entry,
                 ticket = std::move(p.ticket), progress,
                 running = std::move(running)]() mutable -> awaitable<void> {
      co_await entry_task(engine, std::move(place), path_id, entry, std::move(ticket), progress,
                          std::move(running));
    };
    engine->tasks.spawn(async_util::make_strand(engine->executor), std::move(task));
  };
  if (prepared.size() <= engine->entry_tasks) {
    for (Prepared& p : prepared) start(p, async_util::SemaphorePermit());
  } else {
    // One task starts them as places among the running ones come free; an entry that waits for
    // others (see `EntryOptions::step_aside`) gives its place up.
    auto feed = [engine, prepared = std::move(prepared), start]() mutable -> awaitable<void> {
      async_util::Semaphore running(engine->entry_tasks);
      for (Prepared& p : prepared) {
        async_util::SemaphorePermit permit = co_await running.acquire();
        start(p, std::move(permit));
      }
    };
    engine->tasks.spawn(async_util::make_strand(engine->executor), std::move(feed));
  }
  return Started{std::move(progress), root.offset_order.reserve_place(0)};
}

// A place among the changelists under way. When none is free, a directory removal waiting for
// what later changelists bring is told, and waits no more (see `remove_directory`).
awaitable<async_util::SemaphorePermit> take_list_place(FsSync& engine) {
  std::optional<async_util::SemaphorePermit> free = engine.root->lists_ahead.try_acquire();
  if (free) co_return std::move(*free);
  engine.root->pending.wake();
  co_return co_await engine.root->lists_ahead.acquire();
}

}  // namespace

std::shared_ptr<ListProgress> start_list(
    const std::shared_ptr<FsSync>& engine, prot::ChangelistAndRange changes,
    async_util::SemaphorePermit ahead,
    std::optional<async_util::OneshotSender<Status>> first) {
  Started started = start_entries(engine, changes, first.has_value());
  std::shared_ptr<ListProgress> progress = started.progress;
  auto offset = [engine, place = std::move(started.offset), changes = std::move(changes),
                 progress = std::move(started.progress), ahead = std::move(ahead),
                 first = std::move(first)]() mutable -> awaitable<void> {
    const bool first_of_run = first.has_value();
    Status done = co_await advance_offset_task(engine, std::move(place), std::move(changes),
                                               progress, !first_of_run, first_of_run,
                                               std::move(ahead));
    if (first) (void)first->send(std::move(done));
  };
  engine->tasks.spawn(async_util::make_strand(engine->executor), std::move(offset));
  return progress;
}

awaitable<Status> write_list(std::shared_ptr<FsSync> engine, prot::ChangelistAndRange changes,
                             bool wait) {
  if (!wait) {
    async_util::SemaphorePermit ahead = co_await take_list_place(*engine);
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
    async_util::SemaphorePermit ahead = co_await take_list_place(*engine);
    auto receiver = co_await changelists->lock();
    std::optional<prot::ChangelistAndRange> next = co_await receiver->recv();
    if (!next) co_return;
    if (taken) taken(*next);
    // Nothing suspends between the receive and the start of its tasks, so a loop abandoned
    // here never loses a changelist it took.
    (void)start_list(engine, std::move(*next), std::move(ahead));
  }
}

}  // namespace dovranel::syncfs
