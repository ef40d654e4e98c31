// The synchronised tree of one root seen as blobs: reading whatever is at a path (nothing, a
// directory, a symbolic link, a file) into one blob and its `Id`, and writing a blob back to a
// path.
//
// Blob kinds (common.h): a path reads as "-" (nothing there), "d" (a directory, whatever it
// holds), an "h" blob (a symbolic link, or a file of at most one chunk), or an "i" blob listing
// the "b" chunk blobs of a longer file. Everything goes through the root's file-system stack
// (fs.h), so contents and link targets are in their decorated form (compressed, and sealed when
// the stack encrypts): a blob holds what travels, not the plain file.
//
// The chunk blobs of a long file are not returned: each is handed to the peer through
// `BlobSyncOps::spawn_push` while the file is read, and the file is read no faster than those
// pushes drain. Writing an "i" blob fetches its chunks through `BlobSyncOps::load_ids`, a few
// ahead of the one being written, however long the list. The root's blob-sync supervisor
// provides these operations (`syncblob::overlord_ops`, in the layer above); tests put a double
// over a blob store in its place.
//
// Reads and writes of one path are serialised by a per-path lock, held across every attempt and
// every pause between attempts; different paths proceed in parallel, at most `fs_permits` / 2
// read attempts and as many write attempts at once.
//
// Retry or give up, decided by the error's kind (shared.h), never by its text:
//  - a transient failure (any kind but `Permanent`: the disk full or failing, a permission, a
//    directory not yet empty, a load that ended abnormally, ...) is logged at ERROR under
//    "dovranel::async_util" as "<Read|Write> <path>: <error>, retrying in <s>s" and tried again
//    without end (0.1 s, then four times longer after each pause, at most 300 s), the path's
//    lock held throughout;
//  - a permanent failure (kind `Permanent`, `Error::is_permanent`) ends the read or write at
//    once with the error "<Read|Write> <path>: <error>", still of kind `Permanent`, and is not
//    logged here: the caller reports it once and skips the path. Permanent are: a path that
//    can never be used (absolute, with "..", a NUL byte, a name longer than the file system
//    allows, an excluded path); for reads, an entry that is neither directory, link nor
//    regular file (a FIFO, a socket, a device: "not a regular file"); for writes, a blob of the
//    wrong kind for its place, a blob or link target that does not decode, an empty link
//    target, a chunk list naming something that is not a chunk, and content the stack cannot
//    undo (a chunk sealed under another passphrase, a corrupt compressed chunk).
// A write whose parent directory is missing creates the missing directories before moving its
// entry into place, so children written before their parent never wait for it (unless its
// caller makes them itself, `Parents::Made`). A write that
// must remove a directory that is not yet empty retries at once whenever a write removes one of
// the directory's entries.
//
// Thread rules: a `Kvfs` is shared by reference among the engine's tasks and may be used from
// any task at once. It must outlive every read and write started on it.
//
// Cancellation: a cancelled read or write releases its lock and permits; what an attempt has
// already done on disk stands (a write's entry is either moved into place or not: a cancelled
// write never leaves a partly written file at the path). Chunk pushes already started run on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/async_util.h"
#include "base/common.h"
#include "storage/fs.h"
#include "base/hash.h"
#include "shared.h"

namespace dovranel::kvfs {

using async_util::awaitable;
using Path = std::filesystem::path;

inline constexpr std::string_view kTarget = "dovranel::kvfs";

// A chunk blob fetched for writing, with the load permit that bounds how far fetching runs ahead
// of writing; dropping the value gives the permit back.
struct LoadedBlob {
  BlobBytes blob;
  async_util::SemaphorePermit permit;
};

// The chunk blobs of one list being fetched, taken one by one in list order. Used by one task at
// a time. Destroying it stops nothing: loads already started run to their end on their own and
// their blobs are dropped.
class ChunkLoads {
 public:
  virtual ~ChunkLoads() = default;
  // The next blob of the list with its load permit, nothing after the last, or an error when
  // its load ended abnormally (cancelled, or a fault). Cancelled: that blob is lost to this
  // stream; destroy it.
  virtual awaitable<Result<std::optional<LoadedBlob>>> next() = 0;
};

// The blob-exchange operations that reading and writing long files need. The engine's blob-sync
// supervisor implements them; tests use a double over a blob store. Shared by reference.
class BlobSyncOps {
 public:
  virtual ~BlobSyncOps() = default;
  // Waits for a push permit, then starts a task that holds it while it delivers `blob` to the
  // peer (on later connections too, until it succeeds); the task ends with `blob.id`.
  // Cancelled before the task starts: no permit is taken and nothing is pushed.
  virtual awaitable<async_util::JoinHandle<Id>> spawn_push(BlobBytes blob) = 0;
  // The blobs `ids` fetched in list order. Loads take permits in list order, and only a
  // bounded window of them (started and not yet taken) exists at any time, whatever the length
  // of the list: a forged list of a million `Id`s costs no more than a short one.
  virtual std::unique_ptr<ChunkLoads> load_ids(std::vector<Id> ids) = 0;
};

// An optional bool given to a read: when present it is recorded as a file's `is_executable`
// instead of the file's own permission bit.
using ExecHint = std::optional<bool>;

// What a read delivers: the blob, its `Id`, and the path's fingerprint measured after the
// content was read (`Missing` when nothing is at the path).
struct ReadOutcome {
  SharedBytes bytes;
  Id id;
  fs::ModFingerprint fingerprint;
};

struct PathHash {
  size_t operator()(const Path& p) const noexcept { return std::filesystem::hash_value(p); }
};

class Kvfs;

// The construction arguments of a `Kvfs`.
struct KvfsArgs {
  // The root's file-system stack.
  fs::FsPtr fs;
  // Only `fs_permits` is read; the record is not kept.
  std::shared_ptr<const Config> config;
  // The blob-exchange operations for long files.
  std::shared_ptr<BlobSyncOps> blob_sync;
  // Times the pauses between attempts; must outlive the `Kvfs`.
  async_util::Clock* clock = &async_util::real_clock();

  // A `Kvfs` with an empty lock set and `fs_permits` / 2 read and as many write permits.
  // Preconditions: `fs`, `config` and `blob_sync` are set.
  std::shared_ptr<Kvfs> create() const;
};

// What a write may find at its path: the moves of `fs::MoveOver`, with the same names.
//  - `Anything`: whatever stands there is replaced (a directory only once it is empty).
//  - `Nothing`: the path was missing at the caller's last look: whatever stands there now is
//    left as it is, and the write fails (not retried) with kind `AlreadyExists` when its move
//    into place finds it (the path is not looked at before).
//  - `Seen`: only the file or link the caller last looked at, as the write's `seen` fingerprint
//    describes it (see `fs::Fs::replace_seen` and `remove_seen`): anything else there, changed
//    since or missing, is left as it is, and the write fails at once (not retried) with kind
//    `AlreadyExists`; a removal finds nothing to do where the entry is gone.
using WriteOver = fs::MoveOver;

// Who makes the missing directories above a write's entry.
enum class Parents {
  // The write makes them, so an entry written before its directory never waits for it.
  Make,
  // The caller has made them: a write that finds one missing leaves the path as it is and fails
  // at once (not retried) with kind `NotFound`, for the caller to make it again.
  Made,
};

class Kvfs {
 public:
  using LockGuard = async_util::LockSetGuard<Path, PathHash>;

  explicit Kvfs(const KvfsArgs& args);
  Kvfs(const Kvfs&) = delete;
  Kvfs& operator=(const Kvfs&) = delete;

  // Waits for and returns the lock of `path`; waiters are served in arrival order. Released when
  // the guard is destroyed.
  awaitable<LockGuard> lock_path(Path path);

  // The blob of what is at `path` now. A transient failure is logged at ERROR under
  // "dovranel::async_util" as "Read <path>: <error>, retrying in <s>s" and tried again; a
  // permanent one (see the file comment) fails with "Read <path>: <error>" of kind `Permanent`.
  // Fails in no other way.
  awaitable<Result<ReadOutcome>> read(Path path, ExecHint exec_hint);
  // One read attempt (without the path's lock). A file that changes while it is read is read
  // again within the attempt (logged at INFO), until a read sees no change; so is an entry that
  // failed permanently but was replaced meanwhile. `looked`, the status of the path that the
  // caller took just before, stands for the attempt's first look: a change since it shows as
  // one made during the read.
  awaitable<Result<ReadOutcome>> attempt_read(Path path, ExecHint exec_hint,
                                              std::optional<fs::Metadata> looked = std::nullopt);
  // The blob of the entry that `metadata` describes (for a file of more than one chunk, the list
  // of its chunks, each handed to the peer as it is read), or the error of the stack.
  awaitable<Result<BlobBytes>> read_entry(Path path, fs::Metadata metadata, ExecHint exec_hint);

  // Makes `path` hold what the blob `blob` describes, through a staging file moved into place for
  // files. Completes once that is done. A transient failure is logged at ERROR under
  // "dovranel::async_util" as "Write <path>: <error>, retrying in <s>s" and tried again; a
  // permanent one (see the file comment) is not retried and fails with "Write <path>: <error>"
  // of kind `Permanent`, leaving the path as it was. With `syncs`, the directories whose entries
  // the write changed are left in `syncs` for the caller to flush (see fs.h, "Durability"):
  // the write is durable only once `syncs` has been synced.
  // `over` says what the write may replace, `parents` who makes the directories above it;
  // `seen` is set for `WriteOver::Seen` only.
  awaitable<Status> write(Path path, SharedBytes blob, fs::DirSyncs* syncs = nullptr,
                          WriteOver over = WriteOver::Anything, Parents parents = Parents::Make,
                          std::optional<fs::ModFingerprint> seen = std::nullopt);
  // One write attempt (without the path's lock); the error's kind tells whether another attempt
  // may succeed.
  awaitable<Status> attempt_write(Path path, SharedBytes blob, fs::DirSyncs* syncs = nullptr,
                                  WriteOver over = WriteOver::Anything,
                                  Parents parents = Parents::Make,
                                  std::optional<fs::ModFingerprint> seen = std::nullopt);
  // Wakes the retrying write of `path`'s parent directory, if there is one.
  void recheck_parent(const Path& path);

 private:
  awaitable<Status> write_file(const Path& path, const Blob& blob, fs::DirSyncs* syncs,
                               WriteOver over, Parents parents,
                               const std::optional<fs::ModFingerprint>& seen);
  awaitable<Result<std::vector<Id>>> read_chunked(fs::ChunkRead& source,
                                                  std::vector<Bytes> read_so_far);
  // `first_run`: the outcome of a run of `op` made already.
  awaitable<Status> with_parent(const Path& path, async_util::UniqueFunction<awaitable<Status>()> op,
                                fs::DirSyncs* syncs, Parents parents,
                                std::optional<Status> first_run = std::nullopt);

  fs::FsPtr fs_;
  async_util::LockSet<Path, PathHash> locks_;
  async_util::Semaphore read_permits_;
  async_util::Semaphore write_permits_;
  std::shared_ptr<BlobSyncOps> blob_sync_;
  async_util::WeakMap<Path, async_util::Notify, PathHash> parent_waiters_;
  async_util::Clock* clock_;
};

}  // namespace dovranel::kvfs
