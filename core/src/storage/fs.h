// Access to a synchronised root on disk: chunk streams, the file-system seam `Fs` with the real
// tree `TrueFs` and the chunk-decorating layers over it, and the change fingerprint by which the
// engine decides whether a path must be read again.
//
// What is here:
//  - chunk sources and sinks (`ChunkRead`, `ChunkWrite`): a file's contents as a stream of
//    chunks of at most `Config::file_chunk_size` bytes;
//  - `Fs`, the interface through which everything touches one root, `TrueFs` (the real tree),
//    `Decorate<D>` (a chunk decorator stacked over another `Fs`) and `FsBuilder`;
//  - `Metadata`, `ModFingerprint`.
// Open files, staging files, moves into place, whole-file reads and atomic writes and the
// directory flushes (`DirSyncs`) are module `file`, below this one; the names the modules above
// use through this one are declared here too (`fs::File`, `fs::make_staging_file`, ...). Turning
// paths into blobs and back is module `kvfs`; the inotify watcher is module `notify`, which
// `TrueFs::watch` reaches through the `WatchFn` given at construction.
//
// Confinement. Every path given to a `TrueFs` is relative to its root, and no operation reads,
// writes, creates, removes or follows anything outside the root, whatever the path's bytes. A
// path is refused (error kind `Permanent`) when it is absolute or holds a ".." component or a
// NUL byte; "." and empty components are ignored. The directories leading to the final name are
// resolved beneath the root without following a symbolic link in any of them; a path that runs
// through a symbolic link (or a file) fails as not found ("Not a directory (os error 20)"), the
// same as in the tree as it is synchronised, where that link is a leaf. The final name is never
// followed either: `metadata` describes a link itself, `open` refuses it, and links are read and
// made with `read_link` and `create_link`, their targets being data.
//
// Thread rules: every object here is immutable once made (chunk sources and sinks excepted:
// each is used by one task at a time) and may be used from any number of tasks at once. Blocking
// system calls run on the runtime's blocking pool, except in the functions whose names end in
// `_blocking` and in `Walk::next`, which callers run there themselves; a file's chunk stream reads
// what the page cache holds in the caller's thread, with reads that never wait for the disk, and
// `TrueFs::metadata` answers in the caller's thread when the kernel's lookup caches hold the root
// and every name of the path (a look that never waits for the disk either), and on the pool
// otherwise; so does `TrueFs::open` of a file of one chunk whose bytes the page cache holds.
//
// Cancellation: an operation whose task is cancelled still lets its system call finish on the
// blocking pool; the cancellation is seen when the caller resumes, and the operation's effect on
// disk (if any) stands.
//
// Durability. Whatever an operation here reports as done survives a power cut, as module
// `file` says for its moves:
//  - a file moved into place (`Fs::rename_or_delete`) has its content flushed (`fdatasync`)
//    before the rename, so the name never points at a file whose data is not on disk; after a
//    crash the target holds either its old or its new content;
//  - the change of a directory entry (a rename, a directory or link made, an entry removed) is
//    made durable by flushing the directory that holds it before the operation returns.
// The batched forms of `Fs` (`*_batched`) do the first part at once and leave the directory
// flush to a `DirSyncs` the caller passes: a caller that moves many files into place runs the
// moves in parallel (each flushes its own file on the blocking pool), then flushes each touched
// directory once with `DirSyncs::sync`, and only then reports the changes done (saves the offset
// that covers them). Until `sync` has succeeded, a batched change may be lost in a crash.
// Chunk sinks (`ChunkWrite::flush`) only hand their bytes to the operating system: the move that
// follows does the flushing.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/async_util.h"
#include "base/codec.h"
#include "base/common.h"
#include "protocol/compress.h"
#include "protocol/crypt.h"
#include "base/file.h"
#include "shared.h"
#include "base/wpath.h"

namespace dovranel::fs {

using async_util::awaitable;
using Path = std::filesystem::path;

// Module `file`'s names, as the modules above this one use them.
using file::clear_stale_staging_dirs;
using file::clear_stale_staging_dirs_blocking;
using file::create_dirs_blocking;
using file::DirSyncGroup;
using file::DirSyncs;
using file::File;
using file::HeldStagingDir;
using file::is_not_found;
using file::is_temporary_sibling_name;
using file::make_owner_only_dir_blocking;
using file::make_staging_dir_blocking;
using file::make_staging_file;
using file::make_staging_file_blocking;
using file::move_file;
using file::move_file_blocking;
using file::read_file;
using file::read_file_blocking;
using file::staging_dir;
using file::StagingFile;
using file::sync_dir_blocking;
using file::write_file_atomic;
using file::write_file_atomic_blocking;
using file::WriteFileOptions;

// ---- Chunk streams -------------------------------------------------------------------------

// The chunks of one file, in order. Used by one task at a time.
class ChunkRead {
 public:
  virtual ~ChunkRead() = default;
  // The next chunk, nothing at the end of the stream, or the error of the read.
  virtual awaitable<Result<std::optional<Bytes>>> next_chunk() = 0;
  // The same chunk lent: its bytes stay valid until the next call on this stream (of either
  // kind) or its destruction. A stream that reads into a buffer of its own lends that buffer,
  // so a caller that transforms the chunk anyway saves the copy `next_chunk` makes; by default
  // the chunk `next_chunk` gives is kept and lent.
  virtual awaitable<Result<std::optional<ByteView>>> lend_chunk();

 private:
  Bytes lent_;  // the default `lend_chunk`'s
};

// Takes the chunks of one file, in order. Used by one task at a time. Nothing is forced to
// stable storage.
class ChunkWrite {
 public:
  virtual ~ChunkWrite() = default;
  // Writes `chunk` (which must remain live until this completes), or fails.
  virtual awaitable<Status> write_chunk(ByteView chunk) = 0;
  // Hands everything written so far to the operating system, or fails.
  virtual awaitable<Status> flush() = 0;
};

// A whole file held in one vector: yields it once (even when empty), then the end.
class OneChunk final : public ChunkRead {
 public:
  explicit OneChunk(std::optional<Bytes> chunk) : chunk_(std::move(chunk)) {}
  awaitable<Result<std::optional<Bytes>>> next_chunk() override;

 private:
  std::optional<Bytes> chunk_;
};

// Reads an open file in chunks of exactly `chunk_size` bytes (the last one shorter): what the
// page cache holds is read at once, without waiting for the disk, and the rest of a chunk on the
// blocking pool. A file whose length is a multiple of the chunk size ends after its last
// full chunk. Precondition: `chunk_size` > 0 (a construction fault otherwise).
class AsyncReadToChunkRead final : public ChunkRead {
 public:
  AsyncReadToChunkRead(File file, uint64_t chunk_size);
  awaitable<Result<std::optional<Bytes>>> next_chunk() override;
  // Lends the stream's read buffer.
  awaitable<Result<std::optional<ByteView>>> lend_chunk() override;

 private:
  // Reads the next chunk into `buffer_`: the number of bytes read, 0 at the end.
  awaitable<Result<size_t>> fill();

  File file_;
  compress::ChunkBuffer buffer_;  // Reused for every chunk, never zero-filled.
};

// Writes chunks to an open file through a buffer of `kBufferSize` bytes; writes run on the
// blocking pool.
class FileChunkWrite final : public ChunkWrite {
 public:
  static constexpr size_t kBufferSize = 8192;
  explicit FileChunkWrite(File file);
  awaitable<Status> write_chunk(ByteView chunk) override;
  awaitable<Status> flush() override;

 private:
  File file_;
  Bytes buffer_;
};

// Decorates each chunk of `inner` with `decorator`, passing `path` and the chunk's index
// (counted from 0 for this source). Errors and the end of `inner` pass through unchanged.
template <compress::ChunkDecorator D>
class ChunkDecoratorRead final : public ChunkRead {
 public:
  ChunkDecoratorRead(std::unique_ptr<ChunkRead> inner, std::shared_ptr<const D> decorator,
                     Path path)
      : inner_(std::move(inner)), decorator_(std::move(decorator)), path_(std::move(path)) {}

  awaitable<Result<std::optional<Bytes>>> next_chunk() override {
    if constexpr (compress::DecoratesFromView<D>) {
      // The decorated chunk is new bytes anyway: the inner stream's chunk is only looked at.
      Result<std::optional<ByteView>> r = co_await inner_->lend_chunk();
      if (!r.ok()) co_return r.error();
      if (!r->has_value()) co_return std::optional<Bytes>();
      Bytes chunk = decorator_->decorate_view(**r, path_, index_, scratch_);
      ++index_;
      co_return std::optional<Bytes>(std::move(chunk));
    } else {
      Result<std::optional<Bytes>> r = co_await inner_->next_chunk();
      if (!r.ok() || !r->has_value()) co_return r;
      Bytes chunk = std::move(**r);
      decorator_->decorate_chunk(chunk, path_, index_);
      ++index_;
      co_return std::optional<Bytes>(std::move(chunk));
    }
  }

 private:
  std::unique_ptr<ChunkRead> inner_;
  std::shared_ptr<const D> decorator_;
  Path path_;
  uint64_t index_ = 0;
  compress::ChunkBuffer scratch_;  // the decorator's, kept from chunk to chunk
};

// Where `undecorate_chunk` leaves an undecorated chunk; what `undecorate_into` writes over is not
// zero-filled first, so one kept from chunk to chunk costs no clearing.
template <compress::ChunkDecorator D>
using UndecoratedBuffer =
    std::conditional_t<compress::UndecoratesInto<D>, compress::ChunkBuffer, Bytes>;

// `chunk` undecorated by `decorator` into `buffer`, or the decorator's error.
template <compress::ChunkDecorator D>
Status undecorate_chunk(const D& decorator, ByteView chunk, UndecoratedBuffer<D>& buffer) {
  if constexpr (compress::UndecoratesInto<D>) {
    return decorator.undecorate_into(chunk, buffer);
  } else {
    buffer.assign(chunk.begin(), chunk.end());
    return decorator.undecorate_chunk(buffer);
  }
}

// Undecorates each chunk with `decorator` before handing it to `inner`. A chunk that fails to
// undecorate fails `write_chunk` with the decorator's error and nothing of it reaches `inner`.
template <compress::ChunkDecorator D>
class ChunkDecoratorWrite final : public ChunkWrite {
 public:
  ChunkDecoratorWrite(std::shared_ptr<const D> decorator, std::unique_ptr<ChunkWrite> inner)
      : decorator_(std::move(decorator)), inner_(std::move(inner)) {}

  awaitable<Status> write_chunk(ByteView chunk) override {
    Status undone = undecorate_chunk(*decorator_, chunk, buffer_);
    if (!undone.ok()) co_return undone;
    co_return co_await inner_->write_chunk(ByteView(buffer_));
  }
  awaitable<Status> flush() override { return inner_->flush(); }

 private:
  std::shared_ptr<const D> decorator_;
  std::unique_ptr<ChunkWrite> inner_;
  UndecoratedBuffer<D> buffer_;  // reused for every chunk
};

// ---- Status records and fingerprints -------------------------------------------------------

// Seconds and nanoseconds since the epoch.
struct Timespec {
  int64_t sec = 0;
  uint32_t nsec = 0;
  friend auto operator<=>(const Timespec&, const Timespec&) = default;
};

// The status of an entry (as lstat reports it).
struct Metadata {
  uint32_t mode = 0;  // type and permission bits
  uint64_t size = 0;
  std::optional<Timespec> modified;
  std::optional<Timespec> changed;  // inode change time

  static Metadata from_stat(const struct stat& st);
  bool is_dir() const { return S_ISDIR(mode); }
  bool is_symlink() const { return S_ISLNK(mode); }
  bool is_file() const { return S_ISREG(mode); }
  uint32_t permissions() const { return mode & 07777; }
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// A path's change fingerprint. Two fingerprints are equal when they are the same variant and,
// for files, every field is equal (absent equals absent). Besides the modification time, size
// and mode, a file's fingerprint carries the inode change time, so a replacement that keeps size
// and modification time (a copy that preserves times) still changes it.
struct ModFingerprint {
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Dir {
    friend bool operator==(const Dir&, const Dir&) = default;
  };
  struct File {
    std::optional<Timespec> modified;
    uint64_t size = 0;
    std::optional<uint32_t> mode;
    std::optional<Timespec> changed;
    friend bool operator==(const File&, const File&) = default;
  };
  std::variant<Missing, Dir, File> value;

  // `Dir` for a directory, `File` for anything else (symbolic links included).
  static ModFingerprint from_metadata(const Metadata& m);
  // `Missing` when `is_not_found(result)`; another error fails with "getting fingerprint: <the
  // error's text>"; otherwise `from_metadata`.
  static Result<ModFingerprint> try_new(const Result<Metadata>& result);

  friend bool operator==(const ModFingerprint&, const ModFingerprint&) = default;
};

std::string debug_string(const ModFingerprint& f);
std::ostream& operator<<(std::ostream& os, const ModFingerprint& f);
// ---- The file-system seam ------------------------------------------------------------------

// One event of the change watcher: a root-relative path (empty for the root) and the reason
// text that travels with it for logging. `unwatched`: the path is a directory the watcher could
// not watch (out of watches), so changes at or below it raise no events. `listed`: there is
// nothing below the path that its watcher leaves unreported: it was no directory when the kernel
// named it, or it is a directory whose watch the watcher has just put in place and whose entries
// it reports in notices of their own, after this one. `rescan`: notices of paths at or below it
// were lost or held back (a queue overflowed), so what is there is to be walked.
struct WatchEvent {
  Path path;
  std::string reason;
  bool unwatched = false;
  bool listed = false;
  bool rescan = false;
  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

using Excludes = std::shared_ptr<const std::vector<Path>>;
// Starts watching `root` (module `notify` provides it): the receiver of its events, or an error.
using WatchFn = std::function<Result<async_util::Receiver<WatchEvent>>(const Path& root,
                                                                        const Excludes& excludes)>;

// The entries below a path, depth first in pre-order, one at a time. `next` does blocking work:
// run the iteration on the blocking pool.
class Walk {
 public:
  virtual ~Walk() = default;
  // The next root-relative path, an error item (the walk then goes on), or nothing at the end.
  // A directory below the root that is gone, or is no longer a directory, when the walk comes
  // to list it has nothing below it and is no error; one that cannot be listed otherwise
  // (unreadable), or a root that went, is an error item.
  virtual std::optional<Result<Path>> next() = 0;
  // Leaves out everything below the path `next` returned last (when it is a directory).
  virtual void skip_children() {}
  // The status (links not followed) of the path `next` returned last, as the walk found it
  // while listing its directory; null when the walk did not take it (the entry went meanwhile,
  // or the walk does not look). Valid until the next call of `next`.
  virtual const Metadata* metadata() const { return nullptr; }
};

// What `Fs::create_new` or `Fs::replace_seen` puts at a path.
struct NewEntry {
  enum class Kind { File, Link, Dir };
  Kind kind = Kind::File;
  // The file moved into place (an absolute path, as for `Fs::rename_or_delete`), or the link's
  // target; unused for a directory.
  Path source;
};

// What a staging file moved into place may find at its path: nothing (the move is
// `Fs::create_new`), only the file or link the caller last looked at, as a fingerprint of that
// look describes it (`Fs::replace_seen`), or any file or link (`Fs::rename_or_delete`).
enum class MoveOver { Nothing, Seen, Anything };

// Everything done to one root's files. Paths are relative to the root; the empty path is the
// root itself. Held through shared ownership and used from many tasks at once.
class Fs {
 public:
  virtual ~Fs() = default;

  // The entry's status without following a final link; "excluded" (kind `Permanent`) for an
  // excluded path; the system's error otherwise (not found: `is_not_found`).
  virtual awaitable<Result<Metadata>> metadata(Path path) const = 0;
  // The file's chunks (one chunk when it has at most `file_chunk_size` bytes). Exclusions are
  // not consulted. A link or any other entry that is not a regular file is refused with "not a
  // regular file" (kind `Permanent`) or the system's error; a file is opened without following a link and without
  // blocking, so a FIFO or device put there meanwhile never hangs the read.
  virtual awaitable<Result<std::unique_ptr<ChunkRead>>> open(Path path) const = 0;
  // A chunk sink writing into `file` (a staging file); `path` is the file's destination, which
  // decorating layers may use. Moves nothing into place.
  virtual awaitable<std::unique_ptr<ChunkWrite>> write(Path path, File file) const = 0;
  // Moves the file at the absolute path `from` over `path`; "error renaming <from> -> <path>:
  // <cause>". The file replacing another one takes that file's permission bits without its
  // execute bits unless `from` itself is executable (mode 0o755 from `make_staging_file`), and,
  // when the daemon runs as root, that file's owner and group.
  virtual awaitable<Status> rename_or_delete(Path from, Path path) const = 0;
  // The receiver of the root's change events, or an error.
  virtual awaitable<Result<async_util::Receiver<WatchEvent>>> watch() const = 0;
  // Creates one directory (its parent must exist). An existing directory is success; an
  // existing file or link there is replaced by the directory. "error creating directory
  // <path>: <cause>".
  virtual awaitable<Status> create_dir(Path path) const = 0;
  // Creates the directory and its missing ancestors; "error creating <path>: <cause>".
  virtual awaitable<Status> create_dir_all(Path path) const = 0;
  // Removes an empty directory; "error removing <path>: <cause>". Temporary siblings that
  // another process left in it (`file::is_left_by_another_process`: a process ended in the
  // middle of a move) do not keep it: they are removed first. An entry kept for the user does.
  virtual awaitable<Status> remove_dir(Path path) const = 0;
  // Removes a file or a link; "error removing <path>: <cause>".
  virtual awaitable<Status> remove_file(Path path) const = 0;
  // The root-relative paths of the directory's entries in listing order, temporary siblings
  // left out; "error reading <path>: <cause>".
  virtual awaitable<Result<std::vector<Path>>> read_dir(Path path) const = 0;
  // The link's target exactly as stored; "error reading symlink <path>: <cause>".
  virtual awaitable<Result<Path>> read_link(Path path) const = 0;
  // Makes `path` a link to `target` (exactly as given; an empty target or one holding a NUL byte
  // is refused with kind `Permanent`), replacing a file or link there in one
  // step (the link is made at a temporary sibling and renamed over it); "error creating symlink
  // at <path>: <cause>".
  virtual awaitable<Status> create_link(Path path, Path target) const = 0;

  // The batched forms of the six operations above that change directory entries: the same
  // effect and errors, but the flush of the changed directory is left to `syncs` (see
  // "Durability" above); `syncs` must outlive the call. A layer that does not override them
  // performs the plain, fully durable operation, which is always correct, only slower.
  virtual awaitable<Status> rename_or_delete_batched(Path from, Path path, DirSyncs& syncs) const;
  virtual awaitable<Status> create_dir_batched(Path path, DirSyncs& syncs) const;
  virtual awaitable<Status> create_dir_all_batched(Path path, DirSyncs& syncs) const;
  virtual awaitable<Status> remove_dir_batched(Path path, DirSyncs& syncs) const;
  virtual awaitable<Status> remove_file_batched(Path path, DirSyncs& syncs) const;
  virtual awaitable<Status> create_link_batched(Path path, Path target, DirSyncs& syncs) const;
  // Renames the entry at `path` (a file, link or directory, not the root) to `name` in the same
  // directory, never replacing an entry there, and flushes the directory. `name` must be one
  // plain name (else kind `Permanent`). A taken name fails with kind `AlreadyExists`; "error
  // renaming <path> -> <name>: <cause>". A layer that does not override it refuses with "renaming
  // is not available".
  virtual awaitable<Status> rename_beside(Path path, Path name) const;
  // Puts `entry` at `path`, where nothing stood at the caller's last look, never replacing what
  // stands there now: a file moved into place (as `rename_or_delete`), a link, or a directory
  // (an existing directory is success). An entry there fails with kind `AlreadyExists`; other
  // failures as the plain operations, "error creating <path>: <cause>" from the real tree.
  // `syncs` as for the batched forms, or null for the fully durable form. A layer that does not
  // override it looks first and then does the plain operation (a name taken in between is
  // replaced).
  virtual awaitable<Status> create_new(Path path, NewEntry entry, DirSyncs* syncs) const;
  // Puts `entry` at `path` (as `create_new` does) in place of the file or link that `seen`, a
  // fingerprint of the caller's last look, describes, only while that entry is still there
  // unchanged. The new entry swaps places with the old one in one step, and the old one is
  // removed once it is found to be the very entry seen (the same inode, unchanged but for the
  // change time that the swap moves on); otherwise it is swapped back and kept. Anything else at
  // the path (a changed, replaced or removed entry, a directory) fails with kind `AlreadyExists`
  // and is left as it is. A user's write into an entry still open after the swap can still land
  // in the removed one. "error replacing <path>: <cause>" from the real tree; `syncs` as for
  // `create_new`. A layer that does not override it looks first and then does the plain
  // operation (a change in between is replaced).
  virtual awaitable<Status> replace_seen(Path path, NewEntry entry, ModFingerprint seen,
                                         DirSyncs* syncs) const;
  // Removes the file or link at `path` that `seen` describes (as for `replace_seen`), only while
  // it is still there unchanged: it is moved aside first, and removed once found to be the very
  // entry seen; otherwise it is moved back and kept. Anything else at the path fails with kind
  // `AlreadyExists` and is left as it is. "error removing <path>: <cause>" from the real tree;
  // `syncs` as for `create_new`. A layer that does not override it looks first and then removes.
  virtual awaitable<Status> remove_seen(Path path, ModFingerprint seen, DirSyncs* syncs) const;
  // Puts a file holding `content` (one chunk as `write` takes it, live until this completes) at
  // `path`: a staging file (`make_staging_file`, executable when `executable`) written through
  // `write`, flushed and moved over `path` by `move_staged` (`over`, `seen` and `syncs` as
  // there), with the same effect and errors; a failure leaves nothing in the staging directory.
  // By default those steps one after another; the real tree runs them all in one job on the
  // blocking pool, so that a small file costs one hand-off rather than one per step.
  virtual awaitable<Status> write_whole(Path path, ByteView content, bool executable,
                                        MoveOver over, std::optional<ModFingerprint> seen,
                                        DirSyncs* syncs) const;

  // The byte form of a path (of a link target too) through this stack. Never fails.
  virtual Bytes path_to_bytes(const Path& path) const = 0;
  // The inverse of `path_to_bytes`, or the decoder's or a decorator's error.
  virtual Result<Path> bytes_to_path(ByteView bytes) const = 0;
  // The walk of `path`: nothing when nothing is there, else `path` itself and, for a
  // directory, everything below it. Links are reported, not followed; temporary siblings are
  // left out, and those that another process left (see `remove_dir`) are removed as their
  // directory is listed, each logged (INFO, "Removed <path>: left behind by an operation that
  // was cut short"); exclusions are not applied.
  virtual std::unique_ptr<Walk> walk(const Path& path) const = 0;
  // True when a layer of the stack seals contents.
  virtual bool is_encrypted() const = 0;
  // True when `path` begins, component by component, with an entry of the exclusion list.
  virtual bool excludes(const Path& path) const = 0;
};

using FsPtr = std::shared_ptr<const Fs>;

// Moves the staging file at `from` (an absolute path) over `path` through `fs`: `create_new`,
// `replace_seen` with `*seen` or `rename_or_delete` as `over` says (`seen` is read for
// `MoveOver::Seen` only), the flush of the directory left to `syncs` when one is given (see
// "Durability" above). The errors of that operation.
awaitable<Status> move_staged(const Fs& fs, Path from, Path path, MoveOver over,
                              std::optional<ModFingerprint> seen, DirSyncs* syncs);

// True when `path` begins, component by component, with one of `excludes` (an empty entry
// excludes everything).
bool path_excluded(const std::vector<Path>& excludes, const Path& path);

// The real tree under `root` (an absolute path; the root itself may be reached through links,
// nothing below it is). Only `config->file_chunk_size` is read.
class TrueFs final : public Fs {
 public:
  // `watcher` serves `watch`; without one `watch` fails with "watching is not available".
  TrueFs(Path root, std::shared_ptr<const Config> config, Excludes excludes,
         WatchFn watcher = {});

  const Path& root() const { return root_; }

  awaitable<Result<Metadata>> metadata(Path path) const override;
  awaitable<Result<std::unique_ptr<ChunkRead>>> open(Path path) const override;
  awaitable<std::unique_ptr<ChunkWrite>> write(Path path, File file) const override;
  awaitable<Status> rename_or_delete(Path from, Path path) const override;
  awaitable<Result<async_util::Receiver<WatchEvent>>> watch() const override;
  awaitable<Status> create_dir(Path path) const override;
  awaitable<Status> create_dir_all(Path path) const override;
  awaitable<Status> remove_dir(Path path) const override;
  awaitable<Status> remove_file(Path path) const override;
  awaitable<Result<std::vector<Path>>> read_dir(Path path) const override;
  awaitable<Result<Path>> read_link(Path path) const override;
  awaitable<Status> create_link(Path path, Path target) const override;
  Bytes path_to_bytes(const Path& path) const override;
  Result<Path> bytes_to_path(ByteView bytes) const override;
  std::unique_ptr<Walk> walk(const Path& path) const override;
  bool is_encrypted() const override { return false; }
  bool excludes(const Path& path) const override;
  awaitable<Status> rename_or_delete_batched(Path from, Path path, DirSyncs& syncs) const override;
  awaitable<Status> create_dir_batched(Path path, DirSyncs& syncs) const override;
  awaitable<Status> create_dir_all_batched(Path path, DirSyncs& syncs) const override;
  awaitable<Status> remove_dir_batched(Path path, DirSyncs& syncs) const override;
  awaitable<Status> remove_file_batched(Path path, DirSyncs& syncs) const override;
  awaitable<Status> create_link_batched(Path path, Path target, DirSyncs& syncs) const override;
  awaitable<Status> rename_beside(Path path, Path name) const override;
  awaitable<Status> create_new(Path path, NewEntry entry, DirSyncs* syncs) const override;
  awaitable<Status> replace_seen(Path path, NewEntry entry, ModFingerprint seen,
                                 DirSyncs* syncs) const override;
  awaitable<Status> remove_seen(Path path, ModFingerprint seen, DirSyncs* syncs) const override;
  awaitable<Status> write_whole(Path path, ByteView content, bool executable, MoveOver over,
                                std::optional<ModFingerprint> seen,
                                DirSyncs* syncs) const override;

  // The blocking forms of the operations above, for callers already on the blocking pool. Those
  // that change directory entries flush the directory at once when `syncs` is null, else leave
  // it to `syncs`.
  Result<Metadata> metadata_blocking(const Path& path) const;
  Result<std::unique_ptr<ChunkRead>> open_blocking(const Path& path) const;
  Status rename_or_delete_blocking(const Path& from, const Path& path,
                                   DirSyncs* syncs = nullptr) const;
  Status create_dir_blocking(const Path& path, DirSyncs* syncs = nullptr) const;
  Status create_dir_all_blocking(const Path& path, DirSyncs* syncs = nullptr) const;
  Status remove_dir_blocking(const Path& path, DirSyncs* syncs = nullptr) const;
  Status remove_file_blocking(const Path& path, DirSyncs* syncs = nullptr) const;
  Result<std::vector<Path>> read_dir_blocking(const Path& path) const;
  Result<Path> read_link_blocking(const Path& path) const;
  Status create_link_blocking(const Path& path, const Path& target,
                              DirSyncs* syncs = nullptr) const;
  Status rename_beside_blocking(const Path& path, const Path& name) const;
  Status create_new_blocking(const Path& path, const NewEntry& entry, DirSyncs* syncs) const;
  Status replace_seen_blocking(const Path& path, const NewEntry& entry, const ModFingerprint& seen,
                               DirSyncs* syncs) const;
  Status remove_seen_blocking(const Path& path, const ModFingerprint& seen, DirSyncs* syncs) const;
  Status write_whole_blocking(const Path& path, ByteView content, bool executable, MoveOver over,
                              const std::optional<ModFingerprint>& seen, DirSyncs* syncs) const;

 private:
  Path root_;
  std::shared_ptr<const Config> config_;
  Excludes excludes_;
  WatchFn watcher_;
};

// `inner` with every chunk read passed through `decorate_chunk` and every chunk written through
// `undecorate_chunk`; path bytes are decorated as a chunk of index 0 whose path is the path
// itself. Names, listings and link targets pass unchanged. Errors of `inner` pass unchanged.
template <compress::ChunkDecorator D>
class Decorate final : public Fs {
 public:
  Decorate(FsPtr inner, std::shared_ptr<const D> decorator)
      : inner_(std::move(inner)), decorator_(std::move(decorator)) {}

  awaitable<Result<Metadata>> metadata(Path path) const override {
    return inner_->metadata(std::move(path));
  }
  awaitable<Result<std::unique_ptr<ChunkRead>>> open(Path path) const override {
    Result<std::unique_ptr<ChunkRead>> r = co_await inner_->open(path);
    if (!r.ok()) co_return r;
    std::unique_ptr<ChunkRead> wrapped =
        std::make_unique<ChunkDecoratorRead<D>>(std::move(*r), decorator_, std::move(path));
    co_return wrapped;
  }
  awaitable<std::unique_ptr<ChunkWrite>> write(Path path, File file) const override {
    std::unique_ptr<ChunkWrite> sink = co_await inner_->write(std::move(path), std::move(file));
    std::unique_ptr<ChunkWrite> wrapped =
        std::make_unique<ChunkDecoratorWrite<D>>(decorator_, std::move(sink));
    co_return wrapped;
  }
  awaitable<Status> rename_or_delete(Path from, Path path) const override {
    return inner_->rename_or_delete(std::move(from), std::move(path));
  }
  awaitable<Result<async_util::Receiver<WatchEvent>>> watch() const override {
    return inner_->watch();
  }
  awaitable<Status> create_dir(Path path) const override {
    return inner_->create_dir(std::move(path));
  }
  awaitable<Status> create_dir_all(Path path) const override {
    return inner_->create_dir_all(std::move(path));
  }
  awaitable<Status> remove_dir(Path path) const override {
    return inner_->remove_dir(std::move(path));
  }
  awaitable<Status> remove_file(Path path) const override {
    return inner_->remove_file(std::move(path));
  }
  awaitable<Result<std::vector<Path>>> read_dir(Path path) const override {
    return inner_->read_dir(std::move(path));
  }
  awaitable<Result<Path>> read_link(Path path) const override {
    return inner_->read_link(std::move(path));
  }
  awaitable<Status> create_link(Path path, Path target) const override {
    return inner_->create_link(std::move(path), std::move(target));
  }
  awaitable<Status> rename_or_delete_batched(Path from, Path path, DirSyncs& syncs) const override {
    return inner_->rename_or_delete_batched(std::move(from), std::move(path), syncs);
  }
  awaitable<Status> create_dir_batched(Path path, DirSyncs& syncs) const override {
    return inner_->create_dir_batched(std::move(path), syncs);
  }
  awaitable<Status> create_dir_all_batched(Path path, DirSyncs& syncs) const override {
    return inner_->create_dir_all_batched(std::move(path), syncs);
  }
  awaitable<Status> remove_dir_batched(Path path, DirSyncs& syncs) const override {
    return inner_->remove_dir_batched(std::move(path), syncs);
  }
  awaitable<Status> remove_file_batched(Path path, DirSyncs& syncs) const override {
    return inner_->remove_file_batched(std::move(path), syncs);
  }
  awaitable<Status> create_link_batched(Path path, Path target, DirSyncs& syncs) const override {
    return inner_->create_link_batched(std::move(path), std::move(target), syncs);
  }
  awaitable<Status> rename_beside(Path path, Path name) const override {
    return inner_->rename_beside(std::move(path), std::move(name));
  }
  awaitable<Status> create_new(Path path, NewEntry entry, DirSyncs* syncs) const override {
    return inner_->create_new(std::move(path), std::move(entry), syncs);
  }
  awaitable<Status> replace_seen(Path path, NewEntry entry, ModFingerprint seen,
                                 DirSyncs* syncs) const override {
    return inner_->replace_seen(std::move(path), std::move(entry), std::move(seen), syncs);
  }
  awaitable<Status> remove_seen(Path path, ModFingerprint seen, DirSyncs* syncs) const override {
    return inner_->remove_seen(std::move(path), std::move(seen), syncs);
  }
  // The content undecorated here, then written whole by the stack below.
  awaitable<Status> write_whole(Path path, ByteView content, bool executable, MoveOver over,
                                std::optional<ModFingerprint> seen,
                                DirSyncs* syncs) const override {
    UndecoratedBuffer<D> undecorated;
    Status undone = undecorate_chunk(*decorator_, content, undecorated);
    if (!undone.ok()) co_return undone;
    co_return co_await inner_->write_whole(std::move(path), ByteView(undecorated), executable,
                                           over, std::move(seen), syncs);
  }
  Bytes path_to_bytes(const Path& path) const override {
    Bytes b = inner_->path_to_bytes(path);
    decorator_->decorate_chunk(b, path, 0);
    return b;
  }
  Result<Path> bytes_to_path(ByteView bytes) const override {
    Bytes b(bytes.begin(), bytes.end());
    DOVRANEL_TRY(decorator_->undecorate_chunk(b));
    return inner_->bytes_to_path(ByteView(b));
  }
  std::unique_ptr<Walk> walk(const Path& path) const override { return inner_->walk(path); }
  bool is_encrypted() const override {
    bool inner = inner_->is_encrypted();
    return D::kIsEncrypted || inner;
  }
  bool excludes(const Path& path) const override { return inner_->excludes(path); }

 private:
  FsPtr inner_;
  std::shared_ptr<const D> decorator_;
};

// The stack of one root: the real tree, under compression when `compress` is set. The daemon
// puts a `Decorate<crypt::CryptFs>` over the result when an end-to-end passphrase is set.
struct FsBuilder {
  Path root;
  std::shared_ptr<const Config> config;
  Excludes excludes;
  bool compress = true;
  // Serves `Fs::watch` (see `TrueFs`).
  WatchFn watcher;

  FsPtr build() const;
};

namespace test_hooks {
// Makes path resolution walk component by component with O_NOFOLLOW instead of using openat2,
// as on kernels without it. Process-wide; for tests of that path.
void force_component_walk(bool on);
// Runs `hook` (when set) in `TrueFs::replace_seen` and `TrueFs::remove_seen` after their last
// look and just before the swap or the move aside.
// Process-wide; for tests of what happens in between.
void before_replace_swap(std::function<void()> hook);
// The same just after the swap or the move aside, before what came out is looked at.
void after_replace_swap(std::function<void()> hook);
}  // namespace test_hooks

}  // namespace dovranel::fs
