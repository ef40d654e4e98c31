// Access to a synchronised root on disk: chunk streams, staging files and moves into place, the
// file-system seam `Fs` with the real tree `TrueFs` and the chunk-decorating layers over it, and
// the change fingerprint by which the engine decides whether a path must be read again.
//
// What is here:
//  - chunk sources and sinks (`ChunkRead`, `ChunkWrite`): a file's contents as a stream of
//    chunks of at most `Config::file_chunk_size` bytes;
//  - `make_staging_file` and `move_file`: no file is written in place; content goes to a new file
//    in the process-wide private staging directory and is then moved over its target;
//  - `read_file` and `write_file_atomic`: a whole file read at once, and a whole file replaced
//    atomically and durably (the one way every module writes its own small files);
//  - `DirSyncs`: directories whose changed entries still have to be flushed, so that many moves
//    into place share one flush per directory;
//  - `Fs`, the interface through which everything touches one root, `TrueFs` (the real tree),
//    `Decorate<D>` (a chunk decorator stacked over another `Fs`) and `FsBuilder`;
//  - `Metadata`, `ModFingerprint`, `is_not_found`.
// Turning paths into blobs and back is module `kvfs`; the inotify watcher is module `notify`,
// which `TrueFs::watch` reaches through the `WatchFn` given at construction.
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
// what the page cache holds in the caller's thread, with reads that never wait for the disk.
//
// Cancellation: an operation whose task is cancelled still lets its system call finish on the
// blocking pool; the cancellation is seen when the caller resumes, and the operation's effect on
// disk (if any) stands.
//
// Durability. Whatever an operation here reports as done survives a power cut:
//  - a file moved into place (`move_file`, `Fs::rename_or_delete`, `write_file_atomic`) has its
//    content flushed (`fdatasync`) before the rename, so the name never points at a file whose
//    data is not on disk; after a crash the target holds either its old or its new content;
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

#include "async_util.h"
#include "codec.h"
#include "common.h"
#include "compress.h"
#include "crypt.h"
#include "shared.h"
#include "wpath.h"

namespace dovranel::fs {

using async_util::awaitable;
using Path = std::filesystem::path;

// ---- Open files ----------------------------------------------------------------------------

// An owned file descriptor; closed when destroyed. Move-only.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

  // The most bytes one write(2) call of `write_all_blocking` is given. The kernel fills the page
  // cache of one large write with large folios, and on the virtual machines measured (see
  // bench/README.md) filling those cost about ten times as much per byte as the small folios
  // of writes of this size or less: into a new file, 1 MiB or 256 KiB per call ran at about
  // 350 MiB/s, 128 KiB or less per call at 2 to 6 GiB/s.
  static constexpr size_t kWritePiece = 128 * 1024;
  // Writes all of `bytes` (blocking), at most `kWritePiece` bytes per system call. A write that
  // accepts no bytes fails with "failed to write whole buffer"; other failures are the system's
  // errors.
  Status write_all_blocking(ByteView bytes);
  // Reads into `buf` until it is full or the file ends (blocking): the number of bytes read.
  Result<size_t> read_fill_blocking(std::span<uint8_t> buf);
  // Everything read from the current position to the end of the file (blocking).
  Result<Bytes> read_to_end_blocking();
  // Forces the file's data (and the size) to stable storage: `fdatasync` (blocking).
  Status sync_data_blocking();
  // Forces the file and all its metadata to stable storage: `fsync` (blocking); for directories.
  Status sync_blocking();

 private:
  int fd_ = -1;
};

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

// Undecorates each chunk with `decorator` before handing it to `inner`. A chunk that fails to
// undecorate fails `write_chunk` with the decorator's error and nothing of it reaches `inner`.
template <compress::ChunkDecorator D>
class ChunkDecoratorWrite final : public ChunkWrite {
 public:
  ChunkDecoratorWrite(std::shared_ptr<const D> decorator, std::unique_ptr<ChunkWrite> inner)
      : decorator_(std::move(decorator)), inner_(std::move(inner)) {}

  awaitable<Status> write_chunk(ByteView chunk) override {
    Status undone;
    if constexpr (compress::UndecoratesInto<D>) {
      undone = decorator_->undecorate_into(chunk, buffer_);
    } else {
      buffer_.assign(chunk.begin(), chunk.end());
      undone = decorator_->undecorate_chunk(buffer_);
    }
    if (!undone.ok()) co_return undone;
    co_return co_await inner_->write_chunk(ByteView(buffer_));
  }
  awaitable<Status> flush() override { return inner_->flush(); }

 private:
  std::shared_ptr<const D> decorator_;
  std::unique_ptr<ChunkWrite> inner_;
  // Reused for every chunk; what `undecorate_into` writes over is not zero-filled first.
  std::conditional_t<compress::UndecoratesInto<D>, compress::ChunkBuffer, Bytes> buffer_;
};

// ---- Staging files and moves into place ----------------------------------------------------

// A new file in the process-wide staging directory, open for writing. Destroying it removes the
// file from the staging directory unless it has been moved away, so an abandoned write leaves
// nothing behind (the removal is one unlink on the destroying thread).
class StagingFile {
 public:
  StagingFile(Path path, File file) : path_(std::move(path)), file_(std::move(file)) {}
  StagingFile(StagingFile&& o) noexcept
      : path_(std::exchange(o.path_, Path())), file_(std::move(o.file_)) {}
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile();

  // Absolute path of the file (its name is the decimal value of a process-wide counter).
  const Path& path() const { return path_; }
  // The open file; taken by `Fs::write`, after which `file()` is closed.
  File& file() { return file_; }
  File take_file() { return std::move(file_); }

 private:
  Path path_;
  File file_;
};

// A staging directory of this process: a fresh directory "dovranel-staging-XXXXXX" (mode 0700)
// holding the file "lock", which `lock` keeps locked (flock) until it is closed or the process
// ends. A process that is killed therefore leaves a directory whose lock anyone can take.
struct HeldStagingDir {
  Path path;
  File lock;
};
// Makes and locks a staging directory under `under`. Fails with the system's error.
Result<HeldStagingDir> make_staging_dir_blocking(const Path& under);
// Removes the staging directories under `under` (and the files in them) that belong to this user
// and whose lock is free, i.e. whose process has ended, and the empty ones without a lock file
// (a process killed while making one leaves it so); other directories without a lock file, links
// and other users' entries are left alone. Returns how many were removed; fails only when
// `under` cannot be read.
Result<size_t> clear_stale_staging_dirs_blocking(const Path& under);
// The same under the system's temporary directory, on the blocking pool; logs what it removed
// (INFO) or why it could not (WARN). The daemon calls it once at its start.
awaitable<void> clear_stale_staging_dirs();

// Creates a new, empty staging file. On the first call in the process this creates the private
// staging directory (mode 0700, a fresh name under the system's temporary directory); when that
// fails, this and every later call fail with "could not create staging directory". An
// executable file gets exactly mode 0o755, any other the process default (0666 less the umask).
// Fails with the system's error when the file cannot be created or its mode set.
Result<StagingFile> make_staging_file_blocking(bool is_executable);
// The same on the blocking pool.
awaitable<Result<StagingFile>> make_staging_file(bool is_executable);

// The staging directory, once created (for tests and diagnostics).
std::optional<Path> staging_dir();

// Makes the file at `from` appear at `to`, replacing a file (or link) there in one step. A plain
// rename is tried first; only when it cannot work because the two lie on different file systems
// is the file copied (contents and permission bits) to a sibling of `to` named "." + a random
// UUID + ".dv-tmp" and that sibling renamed over `to`, after which `from` is removed. A failed
// copy or second rename removes the sibling again. Fails with "no parent" when `to` has no
// parent directory, otherwise with the system's error of the failing step (a missing target
// directory: "No such file or directory (os error 2)"; a directory at `to`: "Is a directory
// (os error 21)"). `to`'s parent directory is reached as given (links followed): this is for
// files of the daemon's own directories; `TrueFs::rename_or_delete` keeps moves into a root
// confined.
Status move_file_blocking(const Path& from, const Path& to);
// The same on the blocking pool.
awaitable<Status> move_file(Path from, Path to);

// True for names that moves into place use for their temporary siblings ("x.dv-tmp"); listings
// and walks leave them out.
bool is_temporary_sibling_name(std::string_view name);

// ---- Whole files and durable writes --------------------------------------------------------
//
// For the daemon's own small files (state, configuration, keys of the disk store): paths are
// used as given, links in the directories leading to them followed. Synchronous forms for
// callers on the blocking pool or outside any runtime (the installer); the others run there.

// The whole content of the file at `path`, or the system's error (not found: `is_not_found`).
Result<Bytes> read_file_blocking(const Path& path);
awaitable<Result<Bytes>> read_file(Path path);

class DirSyncs;

struct WriteFileOptions {
  // The file is made readable and writable by its owner only (mode 0600), whatever mode a file
  // it replaces had, and parents it creates are owner-only (0700): for secrets and stores.
  // Otherwise a replaced file's permission bits are kept, and a new file gets the process
  // default (0666 less the umask).
  bool owner_only = false;
  // Missing parent directories are created (each made durable in its own parent).
  bool create_parents = false;
  // A fixed name for the temporary sibling instead of a random one. An entry of that name left
  // behind by an earlier write that did not finish is removed first (never followed).
  std::optional<std::string> temp_name;
  // The flush of the directory after the rename is left to `syncs` (see "Durability" above):
  // the new content is durable only once `syncs` has been synced.
  DirSyncs* syncs = nullptr;
};

// Replaces the file at `path` with `bytes`, atomically and durably: the bytes go to a new
// temporary sibling ("." + a random UUID + ".dv-tmp", or `temp_name`, opened exclusively
// without following links), which is flushed (`fdatasync`), renamed over `path`, after which the
// directory is flushed. After a crash `path` holds the old content or the new one, never a mixture or an
// empty file; once this returns, the new content survives a power cut. A link at `path` is
// replaced, not written through. When running as root, a replaced file's owner and group are
// kept. Fails with the failing step ("creating temporary file: <cause>", "writing temporary
// file: <cause>", "flushing temporary file: <cause>", "renaming into place: <cause>",
// "flushing directory: <cause>", "creating directory <dir>: <cause>", "no parent" when `path`
// names no file); on failure the temporary sibling is removed and `path` is untouched (unless
// only the last flush failed: the new content is then in place but may not survive a crash).
// With `options.syncs`, the directory is recorded there instead of flushed.
Status write_file_atomic_blocking(const Path& path, ByteView bytes, WriteFileOptions options = {});
awaitable<Status> write_file_atomic(Path path, Bytes bytes, WriteFileOptions options = {});

// Flushes the directory at `path` (`fsync`), making the entries changed in it durable.
Status sync_dir_blocking(const Path& path);

// Creates the directory `dir` and its missing ancestors with `mode` (less the umask), each made
// durable in its parent. An existing directory is success (its mode is left as it is); a file in
// the way fails with "Not a directory (os error 20)".
Status create_dirs_blocking(const Path& dir, mode_t mode = 0777);

// Makes `dir` a directory that only its owner can enter, whatever the mode of the directories
// above it: created with mode 0700 when missing (missing ancestors with the default mode), its
// group and other bits cleared when present. A link or a file at `dir` fails. Errors read
// "creating directory <dir>: <cause>" or "making <dir> private: <cause>".
Status make_owner_only_dir_blocking(const Path& dir);

// Directories whose entries were changed by batched moves (see "Durability" above) and still
// have to be flushed. Thread-safe: the moves of a batch add to one set from many pool threads.
// Each directory is held open (once, however many changes it saw) until `sync`; a set holding
// `kMaxHeld` directories flushes them at once to bound the open descriptors.
class DirSyncs {
 public:
  static constexpr size_t kMaxHeld = 64;
  DirSyncs() = default;
  DirSyncs(const DirSyncs&) = delete;
  DirSyncs& operator=(const DirSyncs&) = delete;

  // Records the open directory `dir` (any open descriptor of it). Blocking only when the set is
  // full; the error is then that of the early flush.
  Status add_blocking(File dir);
  // Flushes every recorded directory once and empties the set; the first failure ("flushing
  // directory: <cause>") after trying them all. A failed directory is dropped all the same: its
  // changes must be redone, not flushed again.
  Status sync_blocking();
  // The same on the blocking pool.
  awaitable<Status> sync();
  // Flushes every recorded directory now and closes it, so that nothing stays open while the
  // owner waits; a failure is kept and returned by the next `sync`, which covers these
  // directories too. On the blocking pool.
  awaitable<void> release();
  // Directories recorded and not yet flushed.
  size_t pending() const;

 private:
  friend class DirSyncGroup;
  Status flush_held_blocking();
  mutable std::mutex mu_;
  std::map<std::pair<uint64_t, uint64_t>, File> dirs_;  // By device and inode.
  Status kept_;  // The failure of a `release`, for the next `sync`; guarded by mu_.
};

// Group commit of directory flushes, for writers that each change a few entries and must not
// report their change done before its directory is flushed (the blob files of a store). A writer
// hands the directories it changed to `sync` and waits; one flusher flushes every directory
// handed in so far (at once, each once however many writers changed it), and then answers all those
// writers. Writers that arrive while a flush runs are answered by the next one, which starts as
// soon as the running one ends. So a burst of writers costs about two rounds of flushes rather
// than one flush each, and every writer is answered only after a flush that began after its
// change was made.
//
// Thread rules: may be used from any task at once. The flusher is a task of its own (on the
// executor of the `sync` call that found no flusher running); it holds the group's state, not
// the group, so the group may go while a flush runs.
//
// Cancellation: a cancelled `sync` still has its directories flushed with the others; only its
// answer is dropped.
class DirSyncGroup {
 public:
  // Flushes one open directory; by default `File::sync_blocking`. Runs on the blocking pool.
  using FlushFn = std::function<Status(File&)>;

  explicit DirSyncGroup(FlushFn flush = {});
  DirSyncGroup(const DirSyncGroup&) = delete;
  DirSyncGroup& operator=(const DirSyncGroup&) = delete;

  // Takes every directory recorded in `changed` (which is left empty) into the next flush and
  // completes once that flush has ended: success, or the first failure among these directories
  // ("flushing directory: <cause>"; a failed directory is dropped, as by `DirSyncs::sync`).
  // Fails with "flushing directory: the flush did not finish" when the flusher was destroyed
  // before it answered (its runtime stopped). With nothing recorded, succeeds at once.
  awaitable<Status> sync(DirSyncs& changed);
  // The number of `sync` calls not answered yet.
  size_t waiting() const;

 private:
  struct State;
  static awaitable<void> run_flushes(std::shared_ptr<State> state);
  static awaitable<Status> flush_one(std::shared_ptr<State> state, File dir);
  std::shared_ptr<State> state_;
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

// True when `result` failed because nothing is at the path: an error of kind `NotFound` (ENOENT,
// ENOTDIR), however it was annotated. "excluded" is not such an error.
template <class T>
bool is_not_found(const Result<T>& result) {
  return !result.ok() && result.error().is_not_found();
}

// ---- The file-system seam ------------------------------------------------------------------

// One event of the change watcher: a root-relative path (empty for the root) and the reason
// text that travels with it for logging. `unwatched`: the path is a directory the watcher could
// not watch (out of watches), so changes at or below it raise no events.
struct WatchEvent {
  Path path;
  std::string reason;
  bool unwatched = false;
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
  virtual std::optional<Result<Path>> next() = 0;
  // Leaves out everything below the path `next` returned last (when it is a directory).
  virtual void skip_children() {}
};

// What `Fs::create_new` or `Fs::replace_seen` puts at a path.
struct NewEntry {
  enum class Kind { File, Link, Dir };
  Kind kind = Kind::File;
  // The file moved into place (an absolute path, as for `Fs::rename_or_delete`), or the link's
  // target; unused for a directory.
  Path source;
};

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
  // Removes an empty directory; "error removing <path>: <cause>".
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

  // The byte form of a path (of a link target too) through this stack. Never fails.
  virtual Bytes path_to_bytes(const Path& path) const = 0;
  // The inverse of `path_to_bytes`, or the decoder's or a decorator's error.
  virtual Result<Path> bytes_to_path(ByteView bytes) const = 0;
  // The walk of `path`: nothing when nothing is there, else `path` itself and, for a
  // directory, everything below it. Links are reported, not followed; temporary siblings are
  // left out; exclusions are not applied.
  virtual std::unique_ptr<Walk> walk(const Path& path) const = 0;
  // True when a layer of the stack seals contents.
  virtual bool is_encrypted() const = 0;
  // True when `path` begins, component by component, with an entry of the exclusion list.
  virtual bool excludes(const Path& path) const = 0;
};

using FsPtr = std::shared_ptr<const Fs>;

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
// Makes every flush (`File::sync_data_blocking`, `File::sync_blocking`) succeed without flushing.
// Process-wide; only for measuring what durability costs.
void skip_flushes(bool on);
// Runs `hook` (when set) in `TrueFs::replace_seen` and `TrueFs::remove_seen` after their last
// look and just before the swap or the move aside.
// Process-wide; for tests of what happens in between.
void before_replace_swap(std::function<void()> hook);
}  // namespace test_hooks

}  // namespace dovranel::fs
