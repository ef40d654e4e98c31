// The daemon's own files on disk, below the file-system seam of module `fs`: open file
// descriptors, the process-wide staging directory and its staging files, moves into place,
// whole files read at once and replaced atomically and durably, and the batched and grouped
// flushes of the directories whose entries such moves change.
//
// What is here:
//  - `File`, an owned descriptor with the blocking reads, writes and flushes everything builds on;
//  - `make_staging_file` and `move_file`: no file is written in place; content goes to a new file
//    in the process-wide private staging directory and is then moved over its target;
//  - `read_file` and `write_file_atomic`: a whole file read at once, and a whole file replaced
//    atomically and durably (the one way every module writes its own small files), with
//    `create_dirs_blocking`, `make_owner_only_dir_blocking` and `sync_dir_blocking` for the
//    directories that hold them;
//  - `DirSyncs` and `DirSyncGroup`: directories whose changed entries still have to be flushed,
//    so that many moves into place share one flush per directory;
//  - the moves into an open directory (`place_file_blocking`, `move_into_blocking`,
//    `finish_dir_blocking`, `rename_entry`) on which module `fs` builds the confined moves of a
//    root, and the names of the temporary siblings those moves use.
// Paths here are used as given, links in the directories leading to them followed: confining a
// path to a synchronised root is module `fs`'s (`TrueFs`), which resolves the directory first and
// hands its descriptor to the moves here. Chunk streams and the `Fs` seam are module `fs`.
//
// Thread rules: every function may be called from any number of threads or tasks at once; a
// `File` or `StagingFile` is used by one at a time, `DirSyncs` and `DirSyncGroup` by any number.
// Functions whose names end in `_blocking` (and the methods of `File`) make their system calls
// in the caller's thread: call them on the blocking pool or outside any runtime (the
// installer). The others run the same work on the blocking pool.
//
// Cancellation: an operation whose task is cancelled still lets its system call finish on the
// blocking pool; the cancellation is seen when the caller resumes, and the operation's effect on
// disk (if any) stands.
//
// Durability. Whatever an operation here reports as done survives a power cut:
//  - a file moved into place (`move_file`, `move_into_blocking`, `write_file_atomic`) has its
//    content flushed (`fdatasync`) before the rename, so the name never points at a file whose
//    data is not on disk; after a crash the target holds either its old or its new content;
//  - the change of a directory entry is made durable by flushing the directory that holds it
//    before the operation returns.
// The batched forms (a `DirSyncs` passed in) do the first part at once and leave the directory
// flush to that `DirSyncs`: a caller that moves many files into place runs the moves in parallel
// (each flushes its own file on the blocking pool), then flushes each touched directory once
// with `DirSyncs::sync`, and only then reports the changes done (saves the offset that covers
// them). Until `sync` has succeeded, a batched change may be lost in a crash.
//
// Log lines use target "dovranel::fs", the one users filter the file layer's lines by.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async_util.h"
#include "base/codec.h"
#include "shared.h"

namespace dovranel::file {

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
  // Starts writing back to the disk the `n` bytes just written before the file's position,
  // without waiting for it, so that the flush before a long file is moved into place finds most
  // of it written already. Only a hint: nothing fails, and the flush still waits for every byte.
  void start_writeback(size_t n);

 private:
  int fd_ = -1;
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
  // The file has been moved away: there is nothing left to remove.
  void moved() { path_.clear(); }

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
  // completes once that flush has ended: success, or the failure that an earlier flush of
  // `changed` kept (`DirSyncs::release`), else the first failure among these directories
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

// True when `result` failed because nothing is at the path: an error of kind `NotFound` (ENOENT,
// ENOTDIR), however it was annotated. "excluded" is not such an error.
template <class T>
bool is_not_found(const Result<T>& result) {
  return !result.ok() && result.error().is_not_found();
}

// ---- Moves into an open directory ----------------------------------------------------------
//
// The steps the moves above are made of, for module `fs`, which resolves a root's directory
// beneath the root first. `dir` is an open descriptor of a directory (an O_PATH one will do) and
// `name` one plain name in it; failures are the system's errors, unannotated.

// Temporary siblings. The moves here and in module `fs` make their temporary entries beside
// their target under a name that tells which process made it: "." + a random UUID + "." + the
// maker's own UUID (drawn once per process) + ".dv-tmp". Such an entry lives only while its
// operation runs, which renames or removes it before it returns, so one made by another
// process was left behind by a process that ended in the middle of that operation (a root is
// worked in by one process at a time): nothing needs it any more. An entry that an operation
// keeps for the user, because it could not be put back where it stood, is renamed to
// `kept_sibling_name`, which names no maker and so is never taken for a leftover.

// A fresh name for a temporary sibling of this process (see `is_temporary_sibling_name`).
std::string temporary_sibling_name();
// A fresh name for an entry kept beside its path for the user: "." + a random UUID + ".dv-tmp",
// the form every temporary sibling had before siblings named their maker. Neither these nor
// such older siblings are ever taken for leftovers, as they cannot be told apart.
std::string kept_sibling_name();
// True when `name` is a temporary sibling made by another process than this one (see above).
bool is_left_by_another_process(std::string_view name);
// Removes the regular files at any depth below `dir` whose names `is_left_by_another_process`
// tells: how many. Only for a directory that one process at a time works in (its owner's store
// or state, swept as it opens them); a missing `dir` holds none. Fails with "reading <dir>: ..."
// when a directory cannot be listed. Blocking.
Result<size_t> remove_left_by_other_processes_blocking(const std::filesystem::path& dir);

// Renames `from` (in `from_dir`) to `to` (in `to_dir`): 0, or the system's error number. With
// `replace` unset an entry at `to` is never replaced (EEXIST); on a file system without the
// no-replace flag it looks first, and a name taken in between is lost to the rename.
int rename_entry(int from_dir, const char* from, int to_dir, const char* to, bool replace);

// Moves the file `from` (an absolute path) to `name` in `dir` as `move_file` does, its data
// flushed before any rename, but leaves the directory unflushed. With `heir_of`, the file first
// takes over what it inherits from the regular file of that name in `dir` (its permission bits
// without execute bits unless the file itself is executable, and, when running as root, its
// owner and group). With `replace` unset an entry at `name` is never replaced (EEXIST).
Status place_file_blocking(const Path& from, int dir, const std::string& name,
                           const std::string* heir_of, bool replace);

// Makes the change of an entry in `dir` durable: flushes `dir` now (null `syncs`), or records it
// in `syncs`. A directory this process may change but not open for reading (write and search
// permission only) cannot be flushed on its own and is left to the file system's next commit.
// Fails with "flushing directory: <cause>".
Status finish_dir_blocking(int dir, DirSyncs* syncs);

// `place_file_blocking` (the heir being the file it replaces when `inherit_old` is set) followed
// by `finish_dir_blocking`.
Status move_into_blocking(const Path& from, int dir, const std::string& name, bool inherit_old,
                          DirSyncs* syncs, bool replace = true);

// ---- Running file work on the blocking pool ------------------------------------------------

// What `on_pool` makes of a fault escaping a blocking file operation: logs it (ERROR, "file
// operation failed: <fault>") and returns "background task failed".
Error pool_fault(std::exception_ptr fault);

// Runs `f` (a blocking file operation returning a `Result`) on the blocking pool: its result, or
// `pool_fault`'s error when a fault escapes it. `f` is kept until it has run.
template <class F>
auto on_pool(F f) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  R r = co_await async_util::spawn_blocking_result(std::move(f), &pool_fault);
  co_return r;
}

namespace test_hooks {
// Makes every flush (`File::sync_data_blocking`, `File::sync_blocking`) succeed without flushing.
// Process-wide; only for measuring what durability costs.
void skip_flushes(bool on);
}  // namespace test_hooks

}  // namespace dovranel::file
