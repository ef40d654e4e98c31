// What a source of truth keeps: values under text keys (`KvStore`, on disk or in memory), blobs
// cut into chunks over such a store (`KvToBlob`), each namespace's journal as numbered pages
// (`KvToLog`, read by `KvToLogReader`), and the write-behind layers the serving side talks to
// (`BufferedBlobStore`, `BufferedLogStore`), whose journal readers (`BatchLogReader`) see stored
// and buffered events in one order, each once.
//
// The storage interfaces themselves and `InMemoryBlobStore` are in db.h; staging files and moves
// into place are in fs.h. The daemon builds one key-value store (a `DiskKvStore` over "db" in its
// data directory, else an `InMemoryKvStore`), a `KvToLog` over it behind a `BufferedLogStore`, and
// a `KvToBlob` over the same store behind a `BufferedBlobStore`.
//
// Durability contract of the serving side. An event is acknowledged to a client only once it is
// stored together with its content:
//   1. the blobs the event names are saved (`BufferedBlobStore::save`);
//   2. `BufferedBlobStore::wait_stored` for those blobs and for the chunks a long file's content
//      lists: they are in the slower store;
//   3. `BufferedLogStore::write`, then `BufferedLogStore::flush(ns)`; only a success allows the
//      `Ack`. A flush never reports success for events that are not stored.
// "I have it" for a blob waits for `wait_stored` too, since it ends the peer's push of it. The
// journal's readers see buffered events; they are handed to clients (as events or in an
// opening changelist) only after a flush that covers them.
// A stop of the daemon calls `BufferedBlobStore::flush()` and then `BufferedLogStore::flush()`
// before the process ends, so nothing accepted is lost. "Stored" means on the disk: a
// `DiskKvStore` value is flushed (`fdatasync`) before it is moved into place, and the directory
// is flushed after the move, before `set` returns; a journal page is appended and flushed before
// `append` returns. What a crash (or a power cut) interrupts is either whole or absent: a page
// whose last append was cut short is read up to its last whole record, and the next append
// first cuts the torn tail off.
//
// Disk layout. A key names the file at the store's root joined with `escape_key(key)`: "/"
// separates directory levels, ASCII letters, digits and "_" stay as they are, and every other
// byte is written "%" + two lower-case hex digits; a component longer than a file name may be
// once escaped is replaced by a fixed-length digest of it. Distinct keys therefore always name
// distinct files ("my-docs" and "mydocs" do not meet), and no key reaches outside the root.
//
// Thread rules: every store may be used from any number of tasks on any executors at once. A
// `LogReader` (and a `ReaderState`) is used by one task at a time.
//
// Faults: broken invariants of the journal buffer throw `std::logic_error` with a fixed message.
// That ends the task that meets them (the substrate reports the fault); the process goes on. When
// it is a namespace's journal writer that ends, later flushes of that namespace fail.
//
// Cancellation: a `KvStore` call cancelled while it waits for the blocking pool or pauses
// between attempts has either stored its value or not; a value is never half written, since a
// file changes only by a move into place. A cancelled `KvToBlob::save` may leave higher chunks
// without chunk 0, which reads as absent. A cancelled `KvToLog::batch_write` may have stored a
// prefix of its events (pages are written in order). `BufferedLogStore::write` and
// `BufferedBlobStore::save` never suspend after accepting the item. A cancelled `flush` or
// `wait_stored` leaves the writes it waited for going on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/async_util.h"
#include "base/common.h"
#include "storage/db.h"
#include "base/hash.h"
#include "shared.h"

namespace dovranel::file {
class File;
}  // namespace dovranel::file

namespace dovranel::db_server {

using async_util::awaitable;
using db::Block;
using db::NamespaceRef;

inline constexpr std::string_view kTarget = "dovranel::db_server";

// ---- Key-value stores ------------------------------------------------------------------------

// A flat map from text key to an immutable byte value, shared by the blob store and the event
// log of one daemon. Neither operation reports a failure: a read finds a value or nothing, and a
// write completes once the value is stored.
class KvStore {
 public:
  virtual ~KvStore() = default;
  // The value stored under `key`, or nothing.
  virtual awaitable<std::optional<SharedBytes>> get(std::string key) = 0;
  // Stores `value` under `key`, replacing an earlier value; completes once it is stored.
  virtual awaitable<void> set(std::string key, SharedBytes value) = 0;
  // Makes the value under `key` its first `keep` bytes followed by `tail` (a missing value
  // counts as empty), completing once that is stored: an append to a value that only grows (a
  // journal page), which also cuts off whatever an interrupted earlier append left beyond
  // `keep`. Fails, changing nothing, only when fewer than `keep` bytes are stored under the key.
  // Default: `get`, then `set` of the joined value.
  virtual awaitable<Status> append(std::string key, uint64_t keep, SharedBytes tail);
  // The largest value the store wants under one key: the chunk size of `KvToBlob`.
  virtual uint64_t max_size() const = 0;
  // The size of one journal page of `KvToLog`.
  virtual uint64_t page_size() const = 0;
};

using KvStorePtr = std::shared_ptr<KvStore>;

// The relative file path of `key` below a disk store's root (see the file comment): "/" kept as
// the separator except where it would make an empty component (at the start, at the end, or
// after another "/"), where it is written "%2f"; "A"-"Z", "a"-"z", "0"-"9" and "_" kept; every
// other byte "%xx". The empty key is "%". A component longer than `kMaxNameBytes` once escaped
// becomes "%h" + the 64 hex digits of the BLAKE3 digest of its escaped form (plain escaping
// never writes "%h", so no other key gives that name). Injective, no component is empty, "." or
// "..", and none is longer than `kMaxNameBytes`.
inline constexpr size_t kMaxNameBytes = 255;
std::string escape_key(std::string_view key);

// One file per key below `root`. `set` replaces the key's file atomically and durably: a
// temporary sibling named by this process (`file::temporary_sibling_name`: "." + UUID + "." +
// the process's UUID + ".dv-tmp"; no escaped key starts with ".") written and flushed
// (`fdatasync`), renamed over the key's file, then the directory flushed. The `set`s under way at
// once are committed in groups (group commit): while one group is written, the sets that arrive
// wait, and the next group takes them all (at most `kMaxGroup`): their files are written and
// flushed by pool jobs at once, renamed into place, and every directory they changed is
// flushed once; each `set` completes only after its own file's flush and a flush of its directory
// that followed its rename. A set whose file or directory failed in its group is retried alone
// (the others of the group are not held back by it). Waiting sets hold no descriptor.
// `append` writes into the key's file in place and flushes it; the first append to a file in this
// process also flushes its directory. Missing directories are created, each made durable in its
// parent. File work runs on the blocking pool. A failure other than a missing file (a missing
// parent, or a parent that is not a directory) is logged at ERROR and retried after a pause of
// 1 s, doubling up to 300 s, without end: "Unexpected IO error: {}" for reads, "Error setting
// blob: {}" for writes. Nothing is created when the store is made; writes create the directories
// they need. A process killed in the middle of a `set` leaves its temporary sibling behind;
// `remove_leftovers` removes those when the store's owner opens it again.
class DiskKvStore final : public KvStore {
 public:
  static constexpr uint64_t kMaxSize = 2'000'000;
  static constexpr uint64_t kPageSize = 16'384;
  // The most sets one group commits; also bounds the descriptors a group holds open.
  static constexpr size_t kMaxGroup = 128;
  // Flushes one open directory of a group, on the blocking pool; by default `fsync`.
  using DirFlush = std::function<Status(file::File&)>;

  // `clock` times the pauses and must remain live while the store is used. `dir_flush` replaces
  // the flush of a group's directories (for tests).
  explicit DiskKvStore(std::filesystem::path root,
                       async_util::Clock& clock = async_util::real_clock(),
                       DirFlush dir_flush = {});

  awaitable<std::optional<SharedBytes>> get(std::string key) override;
  awaitable<void> set(std::string key, SharedBytes value) override;
  awaitable<Status> append(std::string key, uint64_t keep, SharedBytes tail) override;
  uint64_t max_size() const override { return kMaxSize; }
  uint64_t page_size() const override { return kPageSize; }

  // Removes, below `root`, the temporary siblings of sets that another process made
  // (`file::is_left_by_another_process`): one process at a time owns a store (the daemon's lock
  // guards its data directory), so their makers ended in the middle of a set. Files named by
  // this process, other entries, and temporary files of the older form that names no process
  // stay; links are not followed. Returns how many were removed; a missing `root` has none.
  // Fails only when a directory cannot be read.
  static Result<size_t> remove_leftovers_blocking(const std::filesystem::path& root);
  // The same on the blocking pool, logging what was removed ("Removed {} temporary files that
  // ended processes left in {}", INFO) or why it could not be done ("Could not remove the
  // temporary files left in {}: {}", WARN). For the owner, when it opens the store.
  static awaitable<void> remove_leftovers(std::filesystem::path root);

  // The file that holds `key`.
  std::filesystem::path key_path(std::string_view key) const;
  // The sets waiting for a group or in the group under way.
  size_t waiting() const;

 private:
  struct Durable;
  struct Groups;
  std::filesystem::path root_;
  async_util::Clock& clock_;
  std::shared_ptr<Durable> durable_;  // Entries flushed by appends in this process.
  std::shared_ptr<Groups> groups_;    // The sets waiting for a group, and its committer.
};

// Everything in a hash map, lost when the store goes away. Keys are kept exactly as given.
class InMemoryKvStore final : public KvStore {
 public:
  // Blobs are never split.
  static constexpr uint64_t kMaxSize = UINT64_MAX;
  static constexpr uint64_t kPageSize = 512;

  InMemoryKvStore() = default;
  awaitable<std::optional<SharedBytes>> get(std::string key) override;
  awaitable<void> set(std::string key, SharedBytes value) override;
  awaitable<Status> append(std::string key, uint64_t keep, SharedBytes tail) override;
  uint64_t max_size() const override { return kMaxSize; }
  uint64_t page_size() const override { return kPageSize; }

 private:
  std::mutex mutex_;  // Held only for one map operation.
  std::unordered_map<std::string, SharedBytes> map_;
};

// ---- Chunked blobs and paged journals over a key-value store ---------------------------------

// The text of a namespace inside keys: the user id, "/", the folder. A "/" or "%" inside the
// user id or the folder is written "%2f" or "%25", so that the text is always exactly two key
// components and two namespaces never give the same text (a folder "photos/2024" does not meet
// page 2024 of the folder "photos").
std::string namespace_key(const Namespace& ns);

// Joins byte strings: a list of one is returned as it is (sharing its bytes), a longer list is
// copied into one new buffer, an empty list gives an empty value.
SharedBytes concat_bytes(std::vector<SharedBytes> chunks);

// A `BlobStore` whose blobs are cut into chunks of at most `max_size()` bytes under
// "blob/<namespace>/<first byte of the Id in hex>/<Id in hex>-<chunk number, 2 digits or more>".
// Chunks are written from the last to chunk 0, so a blob reads as absent until it is whole. A
// read checks the content against the `Id` (the executable bit aside) and logs "ID mismatch: id
// did not match" at ERROR when it differs, answering nothing.
class KvToBlob final : public db::BlobStore {
 public:
  explicit KvToBlob(KvStorePtr kv) : kv_(std::move(kv)) {}

  awaitable<Id> save(NamespaceRef ns, BlobBytes blob) override;
  // The all-zero `Id` is answered with the blob "-" without reading the store.
  awaitable<std::optional<BlobBytes>> try_load(NamespaceRef ns, Id id) override;

 private:
  KvStorePtr kv_;
};

// A `LogStore` keeping each namespace's journal as pages "log/<namespace>/<n>" (n = 0, 1, ...)
// of at most `page_size()` bytes (a single larger record takes a page of its own), each a run of
// records: u32 little-endian length N, then N bytes: the encoded `Event` and the CRC-32K of that
// encoding (u32 little-endian), which tells a whole record from one a crash left half written
// (records without it, from before it was written, are read as they are; a reader that ignores
// what follows an event reads both). "log/<namespace>/page_offset"
// holds the number of the current page as an encoded u64; it may lag behind the last page, and
// is only written once the page it names is stored. Pages only grow (by `KvStore::append`), and
// page n is complete before page n + 1 is first written.
//
// A `batch_write` appends its records to the current page with one `append` (one more for each
// page it opens), so a batch costs one flush of the disk however many events it holds. The first
// call for a namespace loads where its journal ends; later calls go on from there. A page whose
// last records a crash left cut short or half written is taken up to its last whole record
// ("{}: dropping {} bytes of a record cut short at the end of page {}" at WARN), and the next
// append cuts the rest off.
//
// Overlapping `batch_write` calls of one namespace are serialised; namespaces proceed in parallel.
// `batch_write` fails with "page read logic error" when the current page is missing although its
// number is above 0 (nothing of the call is written); a failed or cancelled call makes the next
// one load the journal again. A call whose events span pages and that fails after it stored some
// pages has stored those pages' events: when the next call of the namespace begins with exactly
// those events (the caller retries the batch), it stores only the rest, so no event is stored
// twice. `streaming_read` keeps the default, which ends at once over this
// store since its readers cannot wait.
class KvToLog final : public db::LogStore {
 public:
  explicit KvToLog(KvStorePtr kv) : kv_(std::move(kv)) {}

  awaitable<Status> batch_write(NamespaceRef ns, std::vector<Event> events) override;
  // A `KvToLogReader` before the first event. Never fails.
  awaitable<Result<std::unique_ptr<db::LogReader>>> read(NamespaceRef ns) override;

 private:
  struct Unloaded {
    // The events a failed call stored before it failed, in order.
    std::vector<Event> stored_by_failed_call;
  };
  struct Loaded {
    uint64_t page = 0;    // The current page,
    uint64_t size = 0;    // the length of its whole records,
    std::optional<uint64_t> stored_offset;  // and what "page_offset" holds, when known.
  };
  using PageState = std::variant<Unloaded, Loaded>;
  using Entry = async_util::Mutex<PageState>;

  // Where the namespace's journal ends, read from the store.
  awaitable<Result<Loaded>> load(const NamespaceRef& ns);
  std::shared_ptr<Entry> entry(const Namespace& ns);

  KvStorePtr kv_;
  std::mutex mutex_;  // Held for one lookup or insertion.
  std::unordered_map<Namespace, std::shared_ptr<Entry>> pages_;
};

// Walks one namespace's journal from its first event, page after page. Holds nothing locked.
class KvToLogReader final : public db::LogReader {
 public:
  KvToLogReader(KvStorePtr kv, NamespaceRef ns) : kv_(std::move(kv)), ns_(std::move(ns)) {}

  // `Block::Yes` fails with "not implemented". At the end of what it has read of its page the
  // reader looks at the page again and takes what was added; once the next page exists it reads
  // its own page one last time (it is final then) before it moves on, logging "{}: opened page
  // {}" at DEBUG. A record cut short or half written at the end of the last page (an append
  // under way, or one a crash interrupted) is not there yet: the reader answers nothing and
  // looks again next time. A damaged record in a page that is followed by another fails with
  // "buffer too short" (1 to 3 bytes left), "length too long" (the length runs past the page),
  // the decoder's error or "record checksum mismatch"; the position then stays where it was, so
  // a later call meets the same record again.
  awaitable<Result<std::optional<Event>>> next(Block block) override;

 private:
  KvStorePtr kv_;
  NamespaceRef ns_;
  uint64_t page_ = 0;
  SharedBytes copy_;  // Page `page_` as far as it has been read.
  size_t pos_ = 0;
  bool checked_ = false;  // A record of this page with a checksum has been read.
};

// ---- Write-behind buffering --------------------------------------------------------------------

// One link of a namespace's chain of buffered events. Every cell but the first cell of a buffer
// carries an event. `next` is set once, when the following event is pushed; holding a cell keeps
// it and every later cell alive.
class LogCell {
 public:
  explicit LogCell(std::optional<Event> event) : event_(std::move(event)) {}
  ~LogCell();
  LogCell(const LogCell&) = delete;
  LogCell& operator=(const LogCell&) = delete;

  const std::optional<Event>& event() const { return event_; }
  // The following cell, or null while there is none. Lock-free; may run beside `set_next`.
  std::shared_ptr<LogCell> next() const;
  // Links `cell` as the following cell; false (nothing changed) when one is linked already.
  // Calls are serialised by the caller (the buffer's lock).
  bool set_next(std::shared_ptr<LogCell> cell);

 private:
  const std::optional<Event> event_;
  std::shared_ptr<LogCell> next_;  // Written once, before `has_next_` is raised.
  std::atomic<bool> has_next_{false};
};

// The change notification of a buffer: raised by every push.
using ChangeNotify = async_util::WatchSender<async_util::Unit>;

// A position in a namespace's chain: the current cell and whether it has been returned.
class ReaderState {
 public:
  ReaderState(bool consumed, std::shared_ptr<LogCell> current, std::shared_ptr<ChangeNotify> notify)
      : consumed_(consumed), current_(std::move(current)), notify_(std::move(notify)) {}

  // The next cell without moving: the current one when not returned yet, else its successor
  // (null when there is none yet).
  std::shared_ptr<LogCell> next() const;
  // The next cell, moving the position to it (marked returned); with `Block::No` null when
  // there is none yet, with `Block::Yes` waits for one. Cancelled: the position stays.
  awaitable<std::shared_ptr<LogCell>> wait_next(Block block);
  // `wait_next(Block::No)` without suspending.
  std::shared_ptr<LogCell> take_next();
  // Completes once `next()` would give a cell; moves nothing, so it is safe to race.
  awaitable<void> wait_available() const;

 private:
  bool consumed_;
  std::shared_ptr<LogCell> current_;
  std::shared_ptr<ChangeNotify> notify_;
};

// The chain of buffered events of one namespace.
class LogBuffer {
 public:
  // A buffer whose chain is one cell without an event, and the writer's `ReaderState` at it.
  static std::pair<std::shared_ptr<LogBuffer>, ReaderState> create();

  // Appends a cell for `event` and raises the change notification. Concurrent pushes are
  // ordered by the buffer's lock. Throws on a broken chain ("weaklist should never be empty, did
  // the writer die?", "assertion failed: old.is_none()").
  void push(Event event);
  // A position at the oldest cell still alive (not yet returned unless it is the first cell).
  ReaderState reader_state();

 private:
  LogBuffer() : notify_(std::make_shared<ChangeNotify>(async_util::watch(async_util::Unit{}).first)) {}
  std::shared_ptr<LogCell> front_live();  // Under mutex_.

  std::mutex mutex_;  // Held for one push or one reader placement.
  std::deque<std::weak_ptr<LogCell>> weaklist_;  // Oldest first; the back is the newest cell.
  std::shared_ptr<ChangeNotify> notify_;
};

// A `BlobStore` that answers `save` once the blob is in an in-memory cache and stores it in the
// slower store in the background; reads are served from the cache until that is done. The small
// blobs stored last (each at most `kRecentBlobBytes`; their bytes plus `kRecentEntryOverhead`
// each at most `recent_bytes` together, `kRecentBytes` by default) are also kept in memory once
// stored, so that the reads that follow a store (the commit of the event that names them, their
// pushes to the other clients) do not go to the disk: `try_load` answers them from there
// (`in_cache` does not count them).
class BufferedBlobStore final : public db::BlobStore {
 public:
  static constexpr size_t kRecentBytes = 8u << 20;
  static constexpr size_t kRecentBlobBytes = 64u << 10;
  // Counted for every blob stored last on top of its bytes: the memory its entry takes (its
  // list and map nodes, its buffer's own allocation), so that a flood of tiny blobs (path
  // blobs are tens of bytes) stays within the bound too.
  static constexpr size_t kRecentEntryOverhead = 256;

  explicit BufferedBlobStore(std::shared_ptr<db::BlobStore> slower,
                             size_t recent_bytes = kRecentBytes);
  ~BufferedBlobStore() override;

  // Caches the blob, starts its background save (a detached task on the caller's executor)
  // and returns its `Id` without waiting for it.
  awaitable<Id> save(NamespaceRef ns, BlobBytes blob) override;
  // The cache first, then the blobs stored last, then the slower store.
  awaitable<std::optional<BlobBytes>> try_load(NamespaceRef ns, Id id) override;
  // True while a background save of the blob runs (and for the all-zero `Id`); the slower store
  // is not asked.
  awaitable<bool> in_cache(NamespaceRef ns, Id id) override;

  // Completes once every background save of these blobs of `ns` that started before the call
  // has stored its blob. Fails with "saving blob {} did not finish" when such a save ended
  // without storing (its task failed or was destroyed).
  awaitable<Status> wait_stored(NamespaceRef ns, std::vector<Id> ids) override;
  // The same for every background save that started before the call.
  awaitable<Status> flush();

 private:
  struct Pending;
  struct Recent;
  static awaitable<Status> wait_for(
      std::vector<std::pair<Id, async_util::WatchReceiver<bool>>> saves);

  std::shared_ptr<db::InMemoryBlobStore> cache_;
  std::shared_ptr<db::BlobStore> slower_;
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<Recent> recent_;
};

// A `LogStore` that accepts `write` at once into the namespace's `LogBuffer`; one writer task per
// namespace stores the buffered events in batches with one `batch_write` of the slower store:
// the events taken up within 5 s of the batch's first, or at once when a flush asks; every flush
// waiting when a batch goes to the store is answered by that batch (group commit). A batch that
// fails is logged ("Writing {} events to store failed with {}, retrying") and retried after a
// pause of 1 s, doubling up to 300 s; flushes of that namespace fail meanwhile, and other
// namespaces go on.
class BufferedLogStore final : public db::LogStore {
 public:
  static constexpr std::chrono::seconds kGatherWindow{5};

  // `clock` times the gathering window and the pauses and must remain live while writer tasks
  // run. Writer tasks run on the executor of the first call that touched their namespace.
  explicit BufferedLogStore(std::shared_ptr<db::LogStore> slower,
                            async_util::Clock& clock = async_util::real_clock());
  // Each writer task stores what it still holds and ends.
  ~BufferedLogStore() override;

  // Links a copy of the event into the namespace's buffer (starting its writer on first use).
  // Never fails and never waits for the slower store.
  awaitable<Status> write(NamespaceRef ns, Event event) override;
  // A `BatchLogReader` over the namespace's buffer and the slower store's reader, or the error
  // of the slower store's `read`.
  awaitable<Result<std::unique_ptr<db::LogReader>>> read(NamespaceRef ns) override;
  // Every event written before the call is stored, in every namespace: success; otherwise the
  // first error, after every namespace has answered. A namespace whose batches are failing
  // answers at once with "storing the journal of {}: {}"; one whose writer has ended with
  // "journal writer of {} has stopped".
  awaitable<Status> flush() override;
  // The same for one namespace; success at once for a namespace never written.
  awaitable<Status> flush(NamespaceRef ns) override;
  // Stores what every writer holds, ends the writers and waits for them: success, or the first
  // writer's failure ("journal writer of {} has stopped" for one that had ended by a fault).
  // Waits while a namespace's batches keep failing. A later `write` starts afresh.
  awaitable<Status> close();

 private:
  struct Entry;
  // The failure of a flush whose writer has gone; also refuses later writes of `ns`.
  Status writer_stopped(const NamespaceRef& ns);
  struct Writer;
  // The namespace's buffer, made with its writer task on first use.
  awaitable<std::shared_ptr<Entry>> get_buffer(NamespaceRef ns);

  std::shared_ptr<db::LogStore> slower_;
  async_util::Clock& clock_;
  std::mutex mutex_;  // Held for one lookup or insertion (and while `flush` sends requests).
  std::unordered_map<Namespace, std::shared_ptr<Entry>> buffers_;
};

// Reads a namespace's journal as the slower store holds it, skipping in the buffer every event it
// meets there, then the buffered events not yet stored; at the end it answers nothing
// (`Block::No`) or waits for the next write (`Block::Yes`). Errors of the slower reader are
// passed on, and a later call asks it again. Throws on broken invariants ("peek logic error",
// "should never fail", "impossible!", "can't return None with Block::Yes").
class BatchLogReader final : public db::LogReader {
 public:
  BatchLogReader(ReaderState state, std::unique_ptr<db::LogReader> slower)
      : state_(std::move(state)), slower_(std::move(slower)) {}

  awaitable<Result<std::optional<Event>>> next(Block block) override;

 private:
  ReaderState state_;
  std::unique_ptr<db::LogReader> slower_;  // Dropped once it has reported the end.
};

}  // namespace dovranel::db_server
