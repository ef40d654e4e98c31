#include "storage/kvfs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <utility>

#include "base/log.h"

namespace dovranel::kvfs {

using fs::Metadata;
using fs::ModFingerprint;

namespace {

BlobBytes dir_blob() { return {SharedBytes(Bytes{'d'}), Id::directory()}; }

ReadOutcome missing_outcome() {
  BlobBytes b = Blob::missing_bytes();
  return {std::move(b.bytes), b.id, ModFingerprint{ModFingerprint::Missing{}}};
}

bool executable(const Metadata& m, ExecHint hint) {
  if (hint) return *hint;
  return (m.permissions() & 01) != 0;
}

// Repeats `attempt()` (yielding a Result) until it succeeds or fails permanently. A transient
// failure is logged at ERROR as "<description>: <error>, retrying in <s>s" and followed by a
// pause (0.1 s, four times longer after each full pause, at most 300 s; cut short, without
// growing, when `early_wake` is notified). A permanent one ends the loop at once with the error
// "<description>: <error>", its kind kept.
template <class F>
auto retry_transient(async_util::Clock& clock, const std::string& description, F attempt,
                     async_util::Notify* early_wake) -> awaitable<async_util::task_value_t<F>> {
  async_util::Backoff backoff(clock, std::chrono::milliseconds(100), 4, std::chrono::seconds(300));
  for (;;) {
    auto r = co_await attempt();
    if (r.ok()) co_return r;
    const Error& e = r.error();
    if (e.is_permanent()) co_return ann_err(e, description);
    DOVRANEL_ERROR(async_util::kTarget, "{}: {}, retrying in {}s", description, e.text(),
             async_util::seconds_text(backoff.next()));
    co_await backoff.sleep(early_wake);
  }
}

}  // namespace

std::shared_ptr<Kvfs> KvfsArgs::create() const { return std::make_shared<Kvfs>(*this); }

Kvfs::Kvfs(const KvfsArgs& args)
    : fs_(args.fs),
      read_permits_(args.config->fs_permits / 2),
      write_permits_(args.config->fs_permits / 2),
      blob_sync_(args.blob_sync),
      clock_(args.clock) {}

awaitable<Kvfs::LockGuard> Kvfs::lock_path(Path path) { return locks_.lock(std::move(path)); }

// ---- Reading -------------------------------------------------------------------------------

awaitable<Result<ReadOutcome>> Kvfs::read(Path path, ExecHint exec_hint) {
  LockGuard guard = co_await lock_path(path);
  auto attempt = [this, &path, exec_hint]() { return attempt_read(path, exec_hint); };
  Result<ReadOutcome> out =
      co_await retry_transient(*clock_, "Read " + path_to_string(path), attempt, nullptr);
  co_return out;
}

awaitable<Result<ReadOutcome>> Kvfs::attempt_read(Path path, ExecHint exec_hint,
                                                   std::optional<Metadata> looked) {
  async_util::SemaphorePermit permit = co_await read_permits_.acquire();
  Result<Metadata> first = Error::from_errno(ENOENT);
  if (looked) {
    first = std::move(*looked);
  } else {
    first = co_await fs_->metadata(path);
  }
  if (fs::is_not_found(first)) co_return missing_outcome();
  if (!first.ok()) co_return first.error();
  for (;;) {
    Result<BlobBytes> entry = co_await read_entry(path, *first, exec_hint);
    // A permanent failure ("not a regular file") stands only for the entry it was measured on:
    // one replaced meanwhile is measured and read again below.
    std::optional<Error> failed;
    BlobBytes blob;
    if (entry.ok()) {
      blob = std::move(*entry);
    } else {
      failed = entry.error();
    }
    if (failed && !failed->is_permanent()) co_return std::move(*failed);
    Result<Metadata> second = co_await fs_->metadata(path);
    if (fs::is_not_found(second)) co_return missing_outcome();
    if (!second.ok()) co_return second.error();
    ModFingerprint after = ModFingerprint::from_metadata(*second);
    if (ModFingerprint::from_metadata(*first) == after) {
      if (failed) co_return std::move(*failed);
      ReadOutcome out{std::move(blob.bytes), blob.id, std::move(after)};
      co_return out;
    }
    DOVRANEL_INFO(kTarget, "{} changed while we were reading it, trying again",
                  path_to_string(path));
    first = std::move(second);
  }
}

awaitable<Result<BlobBytes>> Kvfs::read_entry(Path path, Metadata metadata, ExecHint exec_hint) {
  using R = Result<BlobBytes>;
  if (metadata.is_dir()) co_return dir_blob();
  if (metadata.is_symlink()) {
    Result<Path> target = co_await fs_->read_link(path);
    // Removed since it was measured, like a file gone before its open.
    if (fs::is_not_found(target)) co_return Blob::missing_bytes();
    if (!target.ok()) co_return R(ann_err(target.error(), "error reading directly"));
    Header h{false, true, fs_->is_encrypted()};
    co_return Blob::header_bytes(h, fs_->path_to_bytes(*target));
  }
  Result<std::unique_ptr<fs::ChunkRead>> source = co_await fs_->open(path);
  if (fs::is_not_found(source)) co_return Blob::missing_bytes();
  if (!source.ok()) co_return R(ann_err(source.error(), "error reading directly"));
  Header h{executable(metadata, exec_hint), false, fs_->is_encrypted()};
  Result<std::optional<Bytes>> first = co_await (*source)->next_chunk();
  if (!first.ok()) co_return R(ann_err(first.error(), "error reading directly"));
  if (!first->has_value()) co_return Blob::header_bytes(h, Bytes());
  Result<std::optional<Bytes>> second = co_await (*source)->next_chunk();
  if (!second.ok()) co_return R(ann_err(second.error(), "error reading directly"));
  if (!second->has_value()) co_return Blob::header_bytes(h, std::move(**first));
  // A file of more than one chunk: its chunks become blobs of their own, the two read so far
  // first, and the file's blob lists them.
  DOVRANEL_DEBUG(kTarget, "Reading large file {}", path_to_string(path));
  std::vector<Bytes> read_so_far;
  read_so_far.push_back(std::move(**first));
  read_so_far.push_back(std::move(**second));
  Result<std::vector<Id>> ids = co_await read_chunked(**source, std::move(read_so_far));
  if (fs::is_not_found(ids)) co_return Blob::missing_bytes();
  if (!ids.ok()) co_return R(ids.error());
  co_return Blob::indirect_bytes(h, *ids);
}

namespace {
// Chunks of a long file named (hashed) at once on the blocking pool while the next ones are read.
constexpr size_t kNamingWindow = 4;

// `bytes` (a chunk, "b" appended) as a blob, named on the blocking pool.
awaitable<BlobBytes> named_chunk(SharedBytes bytes) {
  auto hash = [&bytes]() { return Id::hash(bytes.view()); };
  Id id = co_await async_util::spawn_blocking(hash);
  co_return BlobBytes{std::move(bytes), id};
}
}  // namespace

// The chunk `Id`s of the file `source` reads, in order, each chunk handed to the peer; the
// chunks in `read_so_far` are the stream's first ones, already taken from it. Each chunk is named
// on the blocking pool while the next ones are read (up to `kNamingWindow` at once), and the
// pushes start in chunk order. A failure leaves the pushes already started running; their
// results are dropped.
awaitable<Result<std::vector<Id>>> Kvfs::read_chunked(fs::ChunkRead& source,
                                                      std::vector<Bytes> read_so_far) {
  const async_util::Executor ex = co_await async_util::current_executor();
  std::deque<async_util::JoinHandle<BlobBytes>> naming;
  std::vector<async_util::JoinHandle<Id>> pushes;
  // Waits for the oldest chunk being named and starts its push.
  auto push_oldest = [&]() -> awaitable<Status> {
    Result<BlobBytes> named = co_await naming.front().join();
    naming.pop_front();
    if (!named.ok()) co_return ann_err(named.error(), "naming chunk");
    async_util::JoinHandle<Id> push = co_await blob_sync_->spawn_push(std::move(*named));
    pushes.push_back(std::move(push));
    co_return Status();
  };
  for (size_t taken = 0;; ++taken) {
    Bytes bytes;
    if (taken < read_so_far.size()) {
      bytes = std::move(read_so_far[taken]);
    } else {
      Result<std::optional<Bytes>> chunk = co_await source.next_chunk();
      if (!chunk.ok()) co_return chunk.error();
      if (!chunk->has_value()) break;
      bytes = std::move(**chunk);
    }
    bytes.push_back('b');
    auto name = [frozen = SharedBytes(std::move(bytes))]() mutable {
      return named_chunk(std::move(frozen));
    };
    naming.push_back(async_util::spawn(ex, std::move(name)));
    if (naming.size() >= kNamingWindow) {
      Status started = co_await push_oldest();
      if (!started.ok()) co_return started.error();
    }
  }
  while (!naming.empty()) {
    Status started = co_await push_oldest();
    if (!started.ok()) co_return started.error();
  }
  std::vector<Id> ids;
  ids.reserve(pushes.size());
  for (auto& push : pushes) {
    Result<Id> id = co_await push.join();
    if (!id.ok()) co_return ann_err(id.error(), "pushing chunk");
    ids.push_back(*id);
  }
  co_return ids;
}

// ---- Writing -------------------------------------------------------------------------------

awaitable<Status> Kvfs::write(Path path, SharedBytes blob, fs::DirSyncs* syncs, WriteOver over,
                              Parents parents, std::optional<fs::ModFingerprint> seen) {
  LockGuard guard = co_await lock_path(path);
  const std::string description = "Write " + path_to_string(path);
  // Registered before the first attempt, so that a child removed while an attempt runs still
  // cuts the following pause short (the notification is stored until the pause takes it).
  async_util::WeakMap<Path, async_util::Notify, PathHash>::Handle waiter =
      parent_waiters_.get_default(path);
  // An entry found where none may be, or a missing directory the caller was to make, ends the
  // write without another attempt.
  std::optional<Error> taken;
  auto attempt = [this, &path, &blob, syncs, over, parents, &seen, &taken]() -> awaitable<Status> {
    Status s = co_await attempt_write(path, blob, syncs, over, parents, seen);
    if (!s.ok() && ((over != WriteOver::Anything && s.error().kind() == ErrorKind::AlreadyExists) ||
                    (parents == Parents::Made && s.error().is_not_found()))) {
      taken = s.error();
      co_return Status();
    }
    co_return s;
  };
  Status done = co_await retry_transient(*clock_, description, attempt, &*waiter);
  if (taken) co_return ann_err(*taken, description);
  co_return done;
}

void Kvfs::recheck_parent(const Path& path) {
  if (path.empty() || !path.has_relative_path()) return;
  auto waiter = parent_waiters_.get(path.parent_path());
  if (waiter) (*waiter)->notify_one();
}

awaitable<Status> Kvfs::attempt_write(Path path, SharedBytes bytes, fs::DirSyncs* syncs,
                                      WriteOver over, Parents parents,
                                      std::optional<fs::ModFingerprint> seen) {
  const bool only_new = over == WriteOver::Nothing;
  if (over == WriteOver::Seen && !seen) co_return Error("a write over what was seen needs its fingerprint");
  // Puts `entry` in place of what was seen there.
  auto over_seen = [this, &path, &seen, syncs](fs::NewEntry entry) {
    return fs_->replace_seen(path, std::move(entry), *seen, syncs);
  };
  async_util::SemaphorePermit permit = co_await write_permits_.acquire();
  Result<Blob> parsed = Blob::parse(bytes);
  if (!parsed.ok()) co_return parsed.error();
  const Blob& blob = *parsed;

  if (std::holds_alternative<Blob::Bytes>(blob.value)) {
    co_return permanent_error("plain bytes is invalid for file");
  }
  if (std::holds_alternative<Blob::Missing>(blob.value)) {
    Result<Metadata> m = co_await fs_->metadata(path);
    if (fs::is_not_found(m)) co_return Status();
    if (!m.ok()) co_return m.error();
    Status removed;
    if (over == WriteOver::Seen && m->is_dir()) co_return Error::from_errno(EEXIST);
    if (over == WriteOver::Seen) {
      removed = co_await fs_->remove_seen(path, *seen, syncs);
    } else if (m->is_dir() && syncs) {
      removed = co_await fs_->remove_dir_batched(path, *syncs);
    } else if (m->is_dir()) {
      removed = co_await fs_->remove_dir(path);
    } else if (syncs) {
      removed = co_await fs_->remove_file_batched(path, *syncs);
    } else {
      removed = co_await fs_->remove_file(path);
    }
    if (!removed.ok()) co_return removed;
    recheck_parent(path);
    co_return Status();
  }
  if (std::holds_alternative<Blob::Dir>(blob.value)) {
    auto create = [this, &path, syncs, only_new, over, &over_seen]() {
      if (only_new) return fs_->create_new(path, fs::NewEntry{fs::NewEntry::Kind::Dir, {}}, syncs);
      if (over == WriteOver::Seen) return over_seen(fs::NewEntry{fs::NewEntry::Kind::Dir, {}});
      return syncs ? fs_->create_dir_batched(path, *syncs) : fs_->create_dir(path);
    };
    Status made = co_await with_parent(path, create, syncs, parents);
    co_return made;
  }

  // A file or a link. Refuse what no retry can cure before anything at the path is touched.
  const auto* direct = std::get_if<Blob::WithHeader>(&blob.value);
  const auto* indirect = std::get_if<Blob::Indirect>(&blob.value);
  if (indirect && indirect->header.is_symlink) {
    co_return permanent_error("symlinks should not be indirect");
  }
  std::optional<Path> link_target;
  if (direct && direct->header.is_symlink) {
    Result<Path> target = fs_->bytes_to_path(direct->content.view());
    // Decoding the same bytes again gives the same answer.
    if (!target.ok()) co_return target.error().with_kind(ErrorKind::Permanent);
    if (target->empty()) co_return permanent_error("empty link target");
    link_target = std::move(*target);
  }

  // Something new where nothing was needs no look first: its move into place refuses to replace
  // whatever stands there by then (EEXIST, as here).
  Result<Metadata> m = Error::from_errno(ENOENT);
  if (only_new) {
    if (fs_->excludes(path)) co_return permanent_error("excluded");
  } else {
    m = co_await fs_->metadata(path);
  }
  if (!m.ok() && m.error().is_permanent()) co_return m.error();
  // Gone since, or a directory where a file or link was: not what was seen.
  if (over == WriteOver::Seen && (fs::is_not_found(m) || (m.ok() && m->is_dir()))) {
    co_return Error::from_errno(EEXIST);
  }
  if (m.ok() && m->is_dir()) {
    Status removed;
    if (syncs) {
      removed = co_await fs_->remove_dir_batched(path, *syncs);
    } else {
      removed = co_await fs_->remove_dir(path);
    }
    if (!removed.ok()) co_return removed;
  }
  if (link_target) {
    auto link = [this, &path, &link_target, syncs, only_new, over, &over_seen]() {
      if (only_new) {
        return fs_->create_new(path, fs::NewEntry{fs::NewEntry::Kind::Link, *link_target}, syncs);
      }
      if (over == WriteOver::Seen) return over_seen(fs::NewEntry{fs::NewEntry::Kind::Link, *link_target});
      return syncs ? fs_->create_link_batched(path, *link_target, *syncs)
                   : fs_->create_link(path, *link_target);
    };
    Status made = co_await with_parent(path, link, syncs, parents);
    co_return made;
  }
  Status written = co_await write_file(path, blob, syncs, over, parents, seen);
  co_return written;
}

// Writes a file blob ("h" or "i") into a staging file and moves it over `path`.
awaitable<Status> Kvfs::write_file(const Path& path, const Blob& blob, fs::DirSyncs* syncs,
                                   WriteOver over, Parents parents,
                                   const std::optional<fs::ModFingerprint>& seen) {
  const auto* direct = std::get_if<Blob::WithHeader>(&blob.value);
  const auto* indirect = std::get_if<Blob::Indirect>(&blob.value);
  bool exec = direct ? direct->header.is_executable : indirect->header.is_executable;

  // A file of one chunk is written, flushed and moved into place in one step of the stack.
  if (direct) {
    auto put = [this, &path, content = direct->content.view(), exec, over, &seen, syncs]() {
      return fs_->write_whole(path, content, exec, over, seen, syncs);
    };
    Status first = co_await put();
    // Only a missing directory above it is put right at once; the write's other failures are
    // the caller's to retry, as for a long file.
    if (first.ok() || !first.error().is_not_found()) co_return first;
    Status written = co_await with_parent(path, put, syncs, parents, std::move(first));
    co_return written;
  }

  // The staging file stays alive until the move has finished: destroying it earlier would
  // remove the file being moved.
  Result<fs::StagingFile> staged = co_await fs::make_staging_file(exec);
  if (!staged.ok()) co_return staged.error();
  std::unique_ptr<fs::ChunkWrite> sink = co_await fs_->write(path, staged->take_file());

  // A chunk the stack cannot undo (sealed under another passphrase, corrupt compression) fails
  // with a permanent error; a failure of the disk is transient.
  std::unique_ptr<ChunkLoads> loads = blob_sync_->load_ids(indirect->ids);
  for (;;) {
    Result<std::optional<LoadedBlob>> loaded = co_await loads->next();
    if (!loaded.ok()) {
      // The load task ended abnormally; a later attempt loads again.
      co_return ann_err(loaded.error(), "error loading indirectly referenced blob");
    }
    if (!loaded->has_value()) break;
    Result<Blob> part = Blob::parse((*loaded)->blob.bytes);
    if (!part.ok() || !std::holds_alternative<Blob::Bytes>(part->value)) {
      co_return permanent_error("blob was not bytes");
    }
    Status w = co_await sink->write_chunk(std::get<Blob::Bytes>(part->value).content.view());
    if (!w.ok()) co_return w;
  }
  Status flushed = co_await sink->flush();
  if (!flushed.ok()) co_return flushed;
  sink.reset();
  const Path from = staged->path();
  auto move = [this, &from, &path, syncs, over, &seen]() {
    return fs::move_staged(*fs_, from, path, over, seen, syncs);
  };
  Status moved = co_await with_parent(path, move, syncs, parents);
  co_return moved;
}

// Runs `op`, which puts an entry at `path`; when it fails while `path`'s parent directory is
// missing, creates the missing directories and runs it once more. Changes arrive in any order,
// so a file may be written before the directory that holds it. A parent that another write made
// meanwhile also earns the second run. With `Parents::Made` a missing parent fails with kind
// `NotFound` instead.
awaitable<Status> Kvfs::with_parent(const Path& path,
                                    async_util::UniqueFunction<awaitable<Status>()> op,
                                    fs::DirSyncs* syncs, Parents parents,
                                    std::optional<Status> first_run) {
  Status first;
  if (first_run) {
    first = std::move(*first_run);
  } else {
    first = co_await op();
  }
  if (first.ok() || first.error().is_permanent()) co_return first;
  Path parent = path.parent_path();
  if (parent.empty()) co_return first;
  Result<Metadata> m = co_await fs_->metadata(parent);
  if (fs::is_not_found(m) && parents == Parents::Made) {
    co_return Error(fmt::format("{} is missing", path_to_string(parent)), ErrorKind::NotFound);
  }
  if (fs::is_not_found(m)) {
    Status made;
    if (syncs) {
      made = co_await fs_->create_dir_all_batched(parent, *syncs);
    } else {
      made = co_await fs_->create_dir_all(parent);
    }
    if (!made.ok()) co_return made;
  } else if (!m.ok() || !m->is_dir()) {
    co_return first;
  }
  Status second = co_await op();
  co_return second;
}

}  // namespace dovranel::kvfs
