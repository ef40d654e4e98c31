#include "storage/db_server.h"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <list>
#include <memory>
#include <span>
#include <map>
#include <stdexcept>
#include <system_error>

#include "base/file.h"
#include "storage/fs.h"
#include "base/log.h"

namespace dovranel::db_server {
namespace {

using async_util::Duration;
using async_util::Executor;
using async_util::JoinHandle;
using async_util::OneshotReceiver;
using async_util::OneshotSender;
using async_util::TimePoint;
using async_util::Unit;
using namespace std::chrono_literals;

[[noreturn]] void broken_invariant(const char* message,
                                   std::source_location where = std::source_location::current()) {
  throw Fault(message, where);
}

// The pause rule of retried work: 1 s, then twice as long each time, at most 300 s.
async_util::Backoff retry_pauses(async_util::Clock& clock) {
  return async_util::Backoff(clock, std::chrono::seconds(1), 2, std::chrono::seconds(300));
}

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 15]; }

void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += hex_digit(c >> 4);
  out += hex_digit(c);
}

bool kept_in_key(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

Status write_all_at(int fd, ByteView bytes, uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// The bytes of the value file at `path` (blocking), read into a buffer of the file's size that
// is not zero-filled first: the values are mostly chunks of 1 MiB, read for every blob served,
// and zero-filling each was a pass over it as long as the read's copy. A file longer than its
// size said is read again whole.
Result<SharedBytes> read_value_blocking(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::from_errno(errno);
  file::File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte more than the size, so that a file that grew is seen in the same read.
    const size_t room = static_cast<size_t>(st.st_size) + 1;
    std::shared_ptr<uint8_t[]> buffer(new uint8_t[room]);
    Result<size_t> n = file.read_fill_blocking(std::span<uint8_t>(buffer.get(), room));
    if (!n.ok()) return n.error();
    if (*n < room) {
      const ByteView bytes(buffer.get(), *n);
      return SharedBytes::borrowing(std::move(buffer), bytes);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) return Error::from_errno(errno);
  }
  Result<Bytes> whole = file.read_to_end_blocking();
  if (!whole.ok()) return whole.error();
  return SharedBytes(std::move(whole).value());
}

}  // namespace

// The files whose directory entries a `DiskKvStore` has flushed by an append in this process.
struct DiskKvStore::Durable {
  std::mutex mu;
  // Per directory, the file whose entry was flushed last (pages are appended one after another).
  std::unordered_map<std::string, std::string> appended;  // Guarded by mu.

  // One attempt of `append`. `permanent` is set for a failure a retry cannot mend.
  Status append(const std::filesystem::path& target, uint64_t keep, const SharedBytes& tail,
                bool& permanent) {
    const std::filesystem::path parent = target.parent_path();
    Status made = fs::create_dirs_blocking(parent, 0700);
    if (!made.ok()) return ann_err(made.error(), fmt::format("creating directory {}", path_to_string(parent)));
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ann_err(Error::from_errno(errno), "opening for append");
    fs::File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ann_err(Error::from_errno(errno), "opening for append");
    if (!S_ISREG(st.st_mode)) return Error("opening for append: not a regular file");
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < keep) {
      permanent = true;
      return Error(fmt::format("{} holds {} bytes where {} were stored", path_to_string(target),
                               size, keep));
    }
    // What lies beyond `keep` was never reported stored: an append a crash cut short.
    if (size > keep && ::ftruncate(fd, static_cast<off_t>(keep)) != 0)
      return ann_err(Error::from_errno(errno), "cutting off a torn tail");
    Status written = write_all_at(fd, tail.view(), keep);
    if (!written.ok()) return ann_err(written.error(), "appending");
    Status flushed = file.sync_data_blocking();
    if (!flushed.ok()) return ann_err(flushed.error(), "flushing");
    int closing = file.release();
    if (::close(closing) != 0 && errno != EINTR) return ann_err(Error::from_errno(errno), "closing");
    // The file's own entry: flushed once per file and process (a file made by an earlier
    // process that was killed may not have its entry on the disk yet).
    const std::string name = target.filename().native();
    {
      std::lock_guard g(mu);
      auto it = appended.find(parent.native());
      if (it != appended.end() && it->second == name) return {};
    }
    Status synced = fs::sync_dir_blocking(parent);
    if (!synced.ok()) return ann_err(synced.error(), "flushing directory");
    std::lock_guard g(mu);
    appended[parent.native()] = name;
    return {};
  }
};

namespace {

std::string chunk_key(const Namespace& ns, const Id& id, uint64_t chunk) {
  return fmt::format("blob/{}/{:02x}/{}-{:02}", namespace_key(ns), id.bytes()[0],
                     debug_string(id), chunk);
}

std::string log_key(const Namespace& ns, std::string_view name) {
  return fmt::format("log/{}/{}", namespace_key(ns), name);
}

std::string page_name(uint64_t page) { return std::to_string(page); }

void put_u32(Bytes& out, uint32_t v) {
  const auto b = codec::le_bytes(v);
  out.insert(out.end(), b.begin(), b.end());
}

uint32_t get_u32(ByteView b) { return codec::from_le_bytes<uint32_t>(b.first<4>()); }

}  // namespace

// ---- Key-value stores ------------------------------------------------------------------------

awaitable<Status> KvStore::append(std::string key, uint64_t keep, SharedBytes tail) {
  std::optional<SharedBytes> stored = co_await get(key);
  const size_t have = stored ? stored->size() : 0;
  if (have < keep) {
    co_return Error(fmt::format("{} holds {} bytes where {} were stored", key, have, keep));
  }
  std::vector<SharedBytes> parts;
  if (keep > 0) parts.push_back(stored->slice(0, static_cast<size_t>(keep)));
  parts.push_back(std::move(tail));
  co_await set(std::move(key), concat_bytes(std::move(parts)));
  co_return ok_status();
}

namespace {
// A component of an escaped key, or its digest form when it is too long for a file name.
void append_component(std::string& out, std::string_view escaped) {
  if (escaped.size() <= kMaxNameBytes) {
    out += escaped;
    return;
  }
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, escaped.data(), escaped.size());
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  // Plain escaping writes "%" only before two hex digits, so "%h" marks a digest.
  out += "%h";
  for (uint8_t b : digest) {
    out += hex_digit(b >> 4);
    out += hex_digit(b);
  }
}
}  // namespace

std::string escape_key(std::string_view key) {
  if (key.empty()) return "%";
  std::string out;
  out.reserve(key.size());
  std::string component;
  for (size_t i = 0; i < key.size(); ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c == '/') {
      // A separator that would leave an empty component is escaped instead, so "a//b" and "a/b"
      // stay apart and nothing becomes absolute.
      bool empty_side = i == 0 || i + 1 == key.size() || key[i - 1] == '/';
      if (empty_side) {
        append_escaped(component, c);
      } else {
        append_component(out, component);
        component.clear();
        out += '/';
      }
    } else if (kept_in_key(c)) {
      component += static_cast<char>(c);
    } else {
      append_escaped(component, c);
    }
  }
  append_component(out, component);
  return out;
}

// The group commit of `set`: the sets waiting for the next group, and whether a committer task
// runs. The committer holds this state, not the store, so the store may go while a group runs.
struct DiskKvStore::Groups {
  struct Set {
    std::filesystem::path path;
    SharedBytes value;
    OneshotSender<Status> answer;  // Dropped unanswered when the waiting `set` is cancelled.
  };
  // A group under way, shared by the tasks of its slices.
  struct Group {
    std::vector<Set> sets;
    std::vector<Status> done;  // One per set, each written by the slice of its set.
                               // Starts as a failure: only the set's own flushes clear it.
  };

  explicit Groups(DirFlush f) : dir_flush(std::move(f)) {}

  const DirFlush dir_flush;
  std::mutex mu;            // Held for one update, never across file work.
  std::vector<Set> queue;   // For the next group; guarded by mu.
  bool running = false;     // A committer task runs; guarded by mu.
  size_t unanswered = 0;    // Sets queued or in the group under way; guarded by mu.

  static awaitable<void> run(std::shared_ptr<Groups> self);
  // One group's file work, in parallel slices on the pool: fills `group->done`.
  static awaitable<void> commit(std::shared_ptr<Groups> self, std::shared_ptr<Group> group);
  static awaitable<void> place_slice(std::shared_ptr<Group> group, size_t begin);
};

namespace {

// The sets of a group one pool job writes and flushes. One: flushes in a row on one thread add
// their waits up (on a disk whose flushes share no journal commit the group then took up to 20 %
// longer), while jobs at once overlap them.
constexpr size_t kSetsPerJob = 1;

// Writes `bytes` to a new temporary sibling of `path`, flushes it and renames it over `path`;
// on failure the temporary file is removed. The directory is not flushed here.
Status place_file_blocking(const std::filesystem::path& path, ByteView bytes) {
  const std::filesystem::path parent = path.parent_path();
  // The store's files and directories are its user's alone (see `DiskKvStore`).
  Status made = fs::create_dirs_blocking(parent, 0700);
  if (!made.ok()) return ann_err(made.error(), fmt::format("creating directory {}", path_to_string(parent)));
  // Named by this process, so that a later owner of the store knows it for a leftover.
  const std::filesystem::path tmp = parent / file::temporary_sibling_name();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ann_err(Error::from_errno(errno), "creating temporary file");
  fs::File file(fd);
  struct RemoveUnlessPlaced {
    const std::filesystem::path& tmp;
    bool placed = false;
    ~RemoveUnlessPlaced() {
      if (!placed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp};
  Status written = file.write_all_blocking(bytes);
  if (!written.ok()) return ann_err(written.error(), "writing temporary file");
  Status flushed = file.sync_data_blocking();
  if (!flushed.ok()) return ann_err(flushed.error(), "flushing temporary file");
  int closing = file.release();
  if (::close(closing) != 0) return ann_err(Error::from_errno(errno), "writing temporary file");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return ann_err(Error::from_errno(errno), "renaming into place");
  cleanup.placed = true;
  return {};
}

}  // namespace

awaitable<void> DiskKvStore::Groups::place_slice(std::shared_ptr<Group> group, size_t begin) {
  // A set whose job does not run (or ends in a fault) keeps the failure it starts with.
  auto job = [&group, begin] {
    const size_t end = std::min(group->sets.size(), begin + kSetsPerJob);
    for (size_t i = begin; i < end; ++i) {
      group->done[i] = place_file_blocking(group->sets[i].path, group->sets[i].value.view());
    }
    return Status();
  };
  (void)co_await async_util::spawn_blocking_result(std::move(job));
}

awaitable<void> DiskKvStore::Groups::commit(std::shared_ptr<Groups> self, std::shared_ptr<Group> group) {
  // The files: written, flushed and renamed, a slice per pool job, the slices at once (their
  // flushes overlap on the disk).
  Executor ex = co_await async_util::current_executor();
  std::vector<JoinHandle<void>> slices;
  for (size_t begin = kSetsPerJob; begin < group->sets.size(); begin += kSetsPerJob) {
    slices.push_back(async_util::spawn(ex, [group, begin] { return place_slice(group, begin); }));
  }
  co_await place_slice(group, 0);
  for (JoinHandle<void>& h : slices) {
    Result<void> joined = co_await h.join();
    if (joined.ok()) continue;
    // A slice task that did not end by itself (cancelled with its runtime) may not have placed
    // its files: none of the group is reported stored.
    for (Status& st : group->done) st = joined.error();
    co_return;
  }
  // The directories of the files placed: each flushed once, after every rename into it.
  auto dirs_job = [&self, &group] {
    std::map<std::filesystem::path, std::vector<size_t>> dirs;
    for (size_t i = 0; i < group->sets.size(); ++i) {
      if (group->done[i].ok()) dirs[group->sets[i].path.parent_path()].push_back(i);
    }
    for (auto& [dir, sets] : dirs) {
      Status flushed;
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        flushed = Error::from_errno(errno);
      } else {
        fs::File file(fd);
        flushed = self->dir_flush ? self->dir_flush(file) : file.sync_blocking();
      }
      if (flushed.ok()) continue;
      Error failed = ann_err(flushed.error(), "flushing directory");
      for (size_t i : sets) group->done[i] = failed;
    }
    return Status();
  };
  Status flushed = co_await async_util::spawn_blocking_result(std::move(dirs_job));
  if (!flushed.ok()) {
    for (Status& st : group->done) st = flushed;
  }
}

awaitable<void> DiskKvStore::Groups::run(std::shared_ptr<Groups> self) {
  // A committer destroyed before it ran out of work (its runtime stopping) drops the answers it
  // owes and lets the next `set` start another, so that nobody waits for it for ever.
  struct Turn {
    Groups& g;
    bool finished = false;
    ~Turn() {
      if (finished) return;
      std::lock_guard lock(g.mu);
      g.running = false;
      g.queue.clear();
      g.unanswered = 0;
    }
  } turn{*self};
  for (;;) {
    auto group = std::make_shared<Group>();
    {
      std::lock_guard lock(self->mu);
      if (self->queue.empty()) {
        self->running = false;
        turn.finished = true;
        co_return;
      }
      if (self->queue.size() <= kMaxGroup) {
        group->sets.swap(self->queue);
      } else {
        auto end = self->queue.begin() + static_cast<std::ptrdiff_t>(kMaxGroup);
        group->sets.assign(std::make_move_iterator(self->queue.begin()), std::make_move_iterator(end));
        self->queue.erase(self->queue.begin(), end);
      }
    }
    group->done.assign(group->sets.size(), Status(Error("the group was not written")));
    co_await commit(self, group);
    {
      std::lock_guard lock(self->mu);
      self->unanswered -= group->sets.size();
    }
    for (size_t i = 0; i < group->sets.size(); ++i) (void)group->sets[i].answer.send(std::move(group->done[i]));
  }
}

DiskKvStore::DiskKvStore(std::filesystem::path root, async_util::Clock& clock, DirFlush dir_flush)
    : root_(std::move(root)),
      clock_(clock),
      durable_(std::make_shared<Durable>()),
      groups_(std::make_shared<Groups>(std::move(dir_flush))) {}

Result<size_t> DiskKvStore::remove_leftovers_blocking(const std::filesystem::path& root) {
  return file::remove_left_by_other_processes_blocking(root);
}

awaitable<void> DiskKvStore::remove_leftovers(std::filesystem::path root) {
  auto job = [&root] { return remove_leftovers_blocking(root); };
  Result<size_t> removed = co_await async_util::spawn_blocking_result(std::move(job));
  if (!removed.ok()) {
    DOVRANEL_WARN(kTarget, "Could not remove the temporary files left in {}: {}",
                  path_to_string(root), removed.error().text());
  } else if (*removed > 0) {
    DOVRANEL_INFO(kTarget, "Removed {} temporary files that ended processes left in {}", *removed,
                  path_to_string(root));
  }
}

std::filesystem::path DiskKvStore::key_path(std::string_view key) const {
  return root_ / escape_key(key);
}

size_t DiskKvStore::waiting() const {
  std::lock_guard g(groups_->mu);
  return groups_->unanswered;
}

awaitable<std::optional<SharedBytes>> DiskKvStore::get(std::string key) {
  const std::filesystem::path path = key_path(key);
  async_util::Backoff pause = retry_pauses(clock_);
  for (;;) {
    auto job = [&path]() -> Result<SharedBytes> { return read_value_blocking(path); };
    Result<SharedBytes> read = co_await async_util::spawn_blocking_result(std::move(job));
    if (read.ok()) co_return std::move(read).value();
    // A missing file, or a parent that is a file, means nothing is stored under the key.
    if (read.error().is_not_found()) co_return std::nullopt;
    DOVRANEL_ERROR(kTarget, "Unexpected IO error: {}", read.error().text());
    co_await pause.sleep();
  }
}

awaitable<void> DiskKvStore::set(std::string key, SharedBytes value) {
  const std::filesystem::path path = key_path(key);
  async_util::Backoff pause = retry_pauses(clock_);
  for (;;) {
    auto [answer, answered] = async_util::oneshot<Status>();
    bool start = false;
    {
      std::lock_guard g(groups_->mu);
      groups_->queue.push_back(Groups::Set{path, value, std::move(answer)});
      ++groups_->unanswered;
      start = !std::exchange(groups_->running, true);
    }
    if (start) {
      Executor ex = co_await async_util::current_executor();
      auto committer = [groups = groups_]() { return Groups::run(groups); };
      // Detached, owned by nobody: it ends by itself once it finds the queue empty (the next set
      // then starts another), and with its runtime, when its `Turn` drops the answers it owes.
      async_util::spawn(ex, std::move(committer)).detach();
    }
    std::optional<Status> got = co_await answered.recv();
    Status done = got ? std::move(*got) : Status(Error("the group commit ended before it answered"));
    if (done.ok()) co_return;
    DOVRANEL_ERROR(kTarget, "Error setting blob: {}", done.error().text());
    co_await pause.sleep();
  }
}

awaitable<Status> DiskKvStore::append(std::string key, uint64_t keep, SharedBytes tail) {
  const std::filesystem::path path = key_path(key);
  async_util::Backoff pause = retry_pauses(clock_);
  for (;;) {
    bool permanent = false;
    auto job = [this, &path, keep, &tail, &permanent]() -> Status {
      return durable_->append(path, keep, tail, permanent);
    };
    Status done = co_await async_util::spawn_blocking_result(std::move(job));
    if (done.ok() || permanent) co_return done;
    DOVRANEL_ERROR(kTarget, "Error setting blob: {}", done.error().text());
    co_await pause.sleep();
  }
}

awaitable<std::optional<SharedBytes>> InMemoryKvStore::get(std::string key) {
  std::optional<SharedBytes> found;
  {
    std::lock_guard g(mutex_);
    auto it = map_.find(key);
    if (it != map_.end()) found = it->second;
  }
  co_return found;
}

awaitable<Status> InMemoryKvStore::append(std::string key, uint64_t keep, SharedBytes tail) {
  SharedBytes replaced;
  size_t have = 0;
  bool short_value = false;
  {
    std::lock_guard g(mutex_);
    SharedBytes& slot = map_[key];
    have = slot.size();
    short_value = have < keep;
    if (!short_value) {
      Bytes joined(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(keep));
      joined.insert(joined.end(), tail.begin(), tail.end());
      replaced = std::exchange(slot, SharedBytes(std::move(joined)));
    }
  }
  if (short_value) co_return Error(fmt::format("{} holds {} bytes where {} were stored", key, have, keep));
  co_return ok_status();
}

awaitable<void> InMemoryKvStore::set(std::string key, SharedBytes value) {
  SharedBytes replaced;
  {
    std::lock_guard g(mutex_);
    SharedBytes& slot = map_[std::move(key)];
    replaced = std::exchange(slot, std::move(value));
  }
  co_return;
}

// ---- Chunked blobs ---------------------------------------------------------------------------

namespace {
void append_key_component(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '/' || c == '%') {
      append_escaped(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
}
}  // namespace

std::string namespace_key(const Namespace& ns) {
  std::string out;
  append_key_component(out, ns.user_id);
  out += '/';
  append_key_component(out, ns.folder);
  return out;
}

SharedBytes concat_bytes(std::vector<SharedBytes> chunks) {
  if (chunks.empty()) return SharedBytes();
  if (chunks.size() == 1) return std::move(chunks[0]);
  size_t total = 0;
  for (const auto& c : chunks) total += c.size();
  Bytes out;
  out.reserve(total);
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return SharedBytes(std::move(out));
}

awaitable<Id> KvToBlob::save(NamespaceRef ns, BlobBytes blob) {
  const uint64_t max = kv_->max_size();
  if (max == 0) broken_invariant("key-value store with max_size 0");
  std::vector<SharedBytes> chunks;
  const size_t size = blob.bytes.size();
  if (size > max) {
    for (size_t offset = 0; offset < size; offset += max) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(max, size - offset));
      chunks.push_back(blob.bytes.slice(offset, n));
    }
  } else {
    chunks.push_back(blob.bytes);
  }
  // Chunk 0 goes last: until it is there the blob reads as absent, and then it is whole.
  for (size_t i = chunks.size(); i-- > 0;) {
    co_await kv_->set(chunk_key(*ns, blob.id, i), std::move(chunks[i]));
  }
  co_return blob.id;
}

awaitable<std::optional<BlobBytes>> KvToBlob::try_load(NamespaceRef ns, Id id) {
  if (id.is_zero()) co_return Blob::missing_bytes();
  const uint64_t max = kv_->max_size();
  std::vector<SharedBytes> chunks;
  for (uint64_t n = 0;; ++n) {
    std::optional<SharedBytes> chunk = co_await kv_->get(chunk_key(*ns, id, n));
    if (!chunk) {
      if (n == 0) co_return std::nullopt;
      break;
    }
    const bool full = chunk->size() >= max;
    chunks.push_back(std::move(*chunk));
    if (!full) break;
  }
  SharedBytes joined = concat_bytes(std::move(chunks));
  Id hashed = Id::hash(joined.view());
  hashed.set_exec_bit(id.exec_bit());
  if (hashed != id) {
    DOVRANEL_ERROR(kTarget, "ID mismatch: {}", "id did not match");
    co_return std::nullopt;
  }
  co_return BlobBytes{std::move(joined), id};
}

// ---- Paged journals --------------------------------------------------------------------------

namespace {
// One record at the start of a page's remaining bytes.
//
// A record is a u32 length N and N bytes: the encoded event, then (as this store writes them)
// the CRC-32K of the encoded event, u32 little-endian. The check tells a record that a crash
// left half written (its length on disk, its bytes not yet, so zeros or a mixture) from a whole
// one; readers that ignore what follows an event read these records too. Records written before
// the check existed have nothing after the event and are taken as they are, but not after a
// checked record of the same page.
struct ParsedRecord {
  enum Kind { Whole, CutShort, Damaged };
  Kind kind = CutShort;
  size_t size = 0;  // The length field and what follows it.
  bool checked = false;
  Event event;
  Error error;
};

ParsedRecord parse_record(ByteView rest, bool after_checked) {
  ParsedRecord out;
  if (rest.size() < 4) return out;
  const uint32_t length = get_u32(rest);
  if (rest.size() - 4 < length) return out;
  out.size = 4 + static_cast<size_t>(length);
  const ByteView body = rest.subspan(4, length);
  using codec::decode_value;
  codec::Reader r(body);
  decode_value(r, out.event);
  if (!r.ok()) {
    out.kind = ParsedRecord::Damaged;
    out.error = Error(r.error());
    return out;
  }
  const size_t used = r.position();
  const size_t extra = body.size() - used;
  if (extra == 4 && get_u32(body.subspan(used)) == crc32k(0, body.first(used))) {
    out.checked = true;
  } else if (extra != 0 || after_checked) {
    out.kind = ParsedRecord::Damaged;
    out.error = Error("record checksum mismatch");
    return out;
  }
  out.kind = ParsedRecord::Whole;
  return out;
}

void put_record(Bytes& out, ByteView encoded) {
  put_u32(out, static_cast<uint32_t>(encoded.size() + 4));
  out.insert(out.end(), encoded.begin(), encoded.end());
  put_u32(out, crc32k(0, encoded));
}

// The length of the run of whole records at the start of `page`: what lies beyond is a record
// a crash left half written.
size_t whole_records(ByteView page) {
  size_t pos = 0;
  bool checked = false;
  for (;;) {
    ParsedRecord rec = parse_record(page.subspan(pos), checked);
    if (rec.kind != ParsedRecord::Whole) return pos;
    pos += rec.size;
    checked = checked || rec.checked;
  }
}
}  // namespace

std::shared_ptr<KvToLog::Entry> KvToLog::entry(const Namespace& ns) {
  std::lock_guard g(mutex_);
  std::shared_ptr<Entry>& slot = pages_[ns];
  if (!slot) slot = std::make_shared<Entry>(PageState{Unloaded{}});
  return slot;
}

awaitable<Result<KvToLog::Loaded>> KvToLog::load(const NamespaceRef& ns) {
  Loaded loaded;
  std::optional<SharedBytes> stored = co_await kv_->get(log_key(*ns, "page_offset"));
  if (stored) {
    Result<uint64_t> decoded = decode<uint64_t>(stored->view());
    if (decoded.ok()) {
      loaded.page = *decoded;
      loaded.stored_offset = *decoded;
    } else {
      DOVRANEL_ERROR(kTarget, "Failed to deserialize {}/{}: {}", *ns, "page_offset",
               decoded.error().text());
    }
  }
  // The stored number may lag behind: the last existing page is the current one.
  for (;;) {
    std::optional<SharedBytes> following =
        co_await kv_->get(log_key(*ns, page_name(loaded.page + 1)));
    if (!following) break;
    ++loaded.page;
  }
  std::optional<SharedBytes> current = co_await kv_->get(log_key(*ns, page_name(loaded.page)));
  if (current) {
    loaded.size = whole_records(current->view());
    if (loaded.size < current->size()) {
      DOVRANEL_WARN(kTarget, "{}: dropping {} bytes of a record cut short at the end of page {}",
                    *ns, current->size() - loaded.size, loaded.page);
    }
  } else if (loaded.page > 0) {
    co_return Error("page read logic error");
  }
  co_return loaded;
}

awaitable<Status> KvToLog::batch_write(NamespaceRef ns, std::vector<Event> events) {
  std::shared_ptr<Entry> entry = this->entry(*ns);
  auto guard = co_await entry->lock();
  PageState& state = *guard;

  if (auto* unloaded = std::get_if<Unloaded>(&state)) {
    // A retry of a batch that failed part-way: what the failed call stored is not stored again.
    const std::vector<Event>& stored = unloaded->stored_by_failed_call;
    if (!stored.empty() && stored.size() <= events.size() &&
        std::equal(stored.begin(), stored.end(), events.begin())) {
      events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(stored.size()));
    }
    unloaded->stored_by_failed_call.clear();
    Result<Loaded> loaded = co_await load(ns);
    if (!loaded.ok()) co_return std::move(loaded).error();
    state = std::move(loaded).value();
  }
  // Until the call has stored everything the state says nothing: a failed or cancelled call
  // leaves `Unloaded`, and the next call reads where the journal really ends.
  Loaded at = std::get<Loaded>(std::exchange(state, PageState{Unloaded{}}));

  const uint64_t page_size = kv_->page_size();
  Bytes pending;
  size_t stored = 0;   // events of this call on pages already appended
  size_t waiting = 0;  // events in `pending`
  for (const Event& event : events) {
    Bytes encoded = encode(event);
    const uint64_t used = at.size + pending.size();
    const bool fits = used == 0 || used + 8 + encoded.size() <= page_size;
    if (!fits) {
      Status appended = co_await kv_->append(log_key(*ns, page_name(at.page)), at.size,
                                             SharedBytes(std::move(pending)));
      if (!appended.ok()) {
        std::get<Unloaded>(state).stored_by_failed_call.assign(
            events.begin(), events.begin() + static_cast<std::ptrdiff_t>(stored));
        co_return appended;
      }
      stored += waiting;
      waiting = 0;
      pending.clear();
      ++at.page;
      at.size = 0;
    }
    put_record(pending, encoded);
    ++waiting;
  }
  // Also for an empty batch: it cuts off a torn tail, or makes page 0 of a new journal.
  const uint64_t added = pending.size();
  Status appended = co_await kv_->append(log_key(*ns, page_name(at.page)), at.size,
                                         SharedBytes(std::move(pending)));
  if (!appended.ok()) {
    std::get<Unloaded>(state).stored_by_failed_call.assign(
        events.begin(), events.begin() + static_cast<std::ptrdiff_t>(stored));
    co_return appended;
  }
  at.size += added;
  // Named only once the page it names is stored.
  if (at.stored_offset != at.page) {
    co_await kv_->set(log_key(*ns, "page_offset"), SharedBytes(encode(at.page)));
    at.stored_offset = at.page;
  }
  state = at;
  co_return ok_status();
}

awaitable<Result<std::unique_ptr<db::LogReader>>> KvToLog::read(NamespaceRef ns) {
  std::unique_ptr<db::LogReader> reader = std::make_unique<KvToLogReader>(kv_, std::move(ns));
  co_return reader;
}

awaitable<Result<std::optional<Event>>> KvToLogReader::next(Block block) {
  if (block == Block::Yes) co_return Error("not implemented");
  if (pos_ == copy_.size()) {
    std::optional<SharedBytes> again = co_await kv_->get(log_key(*ns_, page_name(page_)));
    if (again && again->size() > copy_.size()) {
      // Pages only grow: the longer page starts with the bytes read so far.
      copy_ = std::move(*again);
    } else {
      std::optional<SharedBytes> following =
          co_await kv_->get(log_key(*ns_, page_name(page_ + 1)));
      if (!following) co_return std::optional<Event>();
      // The writer completes a page before it starts the next, so this page is final now; it
      // may have grown since the look above, and that tail must be read before moving on.
      std::optional<SharedBytes> last = co_await kv_->get(log_key(*ns_, page_name(page_)));
      if (last && last->size() > copy_.size()) {
        copy_ = std::move(*last);
      } else {
        copy_ = std::move(*following);
        pos_ = 0;
        checked_ = false;
        ++page_;
        DOVRANEL_DEBUG(kTarget, "{}: opened page {}", *ns_, page_);
      }
    }
  }
  ByteView rest = copy_.view().subspan(pos_);
  if (rest.empty()) co_return std::optional<Event>();
  ParsedRecord rec = parse_record(rest, checked_);
  if (rec.kind != ParsedRecord::Whole) {
    // A record cut off at the end of the copy may be complete in the page as it is now.
    std::optional<SharedBytes> now = co_await kv_->get(log_key(*ns_, page_name(page_)));
    if (now && now->size() > copy_.size()) {
      copy_ = std::move(*now);
      rest = copy_.view().subspan(pos_);
      rec = parse_record(rest, checked_);
    }
  }
  if (rec.kind != ParsedRecord::Whole) {
    std::optional<SharedBytes> following = co_await kv_->get(log_key(*ns_, page_name(page_ + 1)));
    if (!following) {
      // The end of the last page: an append under way, or one a crash left half written (the
      // writer cuts that off before it appends again). Forget those bytes, so that whatever the
      // page holds next is read afresh.
      copy_ = copy_.slice(0, pos_);
      co_return std::optional<Event>();
    }
    // A later page exists, so this one is final: read it once more, it may have been completed.
    std::optional<SharedBytes> last = co_await kv_->get(log_key(*ns_, page_name(page_)));
    if (last && last->size() > copy_.size()) {
      copy_ = std::move(*last);
      rest = copy_.view().subspan(pos_);
      rec = parse_record(rest, checked_);
    }
  }
  if (rec.kind == ParsedRecord::CutShort) {
    if (rest.size() < 4) co_return Error("buffer too short");
    co_return Error("length too long");
  }
  if (rec.kind == ParsedRecord::Damaged) co_return rec.error;
  pos_ += rec.size;
  checked_ = checked_ || rec.checked;
  co_return std::optional<Event>(std::move(rec.event));
}

// ---- Buffered chain --------------------------------------------------------------------------

LogCell::~LogCell() {
  // Freeing a long chain cell by cell through nested destructors would exhaust the stack. The
  // outermost destructor on a thread frees the rest in a loop; nested ones hand it their
  // successor. A successor someone else still holds merely loses this reference.
  thread_local std::vector<std::shared_ptr<LogCell>>* pending = nullptr;
  if (!next_) return;
  if (pending != nullptr) {
    pending->push_back(std::move(next_));
    return;
  }
  std::vector<std::shared_ptr<LogCell>> list;
  pending = &list;
  list.push_back(std::move(next_));
  while (!list.empty()) {
    std::shared_ptr<LogCell> cell = std::move(list.back());
    list.pop_back();
    cell.reset();
  }
  pending = nullptr;
}

std::shared_ptr<LogCell> LogCell::next() const {
  if (!has_next_.load(std::memory_order_acquire)) return nullptr;
  return next_;
}

bool LogCell::set_next(std::shared_ptr<LogCell> cell) {
  if (has_next_.load(std::memory_order_relaxed)) return false;
  next_ = std::move(cell);
  has_next_.store(true, std::memory_order_release);
  return true;
}

std::shared_ptr<LogCell> ReaderState::next() const {
  if (!consumed_) return current_;
  return current_->next();
}

std::shared_ptr<LogCell> ReaderState::take_next() {
  std::shared_ptr<LogCell> cell = next();
  if (!cell) return nullptr;
  current_ = cell;
  consumed_ = true;
  return cell;
}

awaitable<void> ReaderState::wait_available() const {
  // Subscribing before the look means a push between the look and the wait still ends the wait.
  async_util::WatchReceiver<Unit> changes = notify_->subscribe();
  while (!next()) {
    co_await changes.changed();
  }
}

awaitable<std::shared_ptr<LogCell>> ReaderState::wait_next(Block block) {
  if (block == Block::No) co_return take_next();
  co_await wait_available();
  std::shared_ptr<LogCell> cell = take_next();
  if (!cell) broken_invariant("can't return None with Block::Yes");
  co_return cell;
}

std::pair<std::shared_ptr<LogBuffer>, ReaderState> LogBuffer::create() {
  std::shared_ptr<LogBuffer> buffer(new LogBuffer());
  std::shared_ptr<LogCell> first(new LogCell(std::nullopt));
  buffer->weaklist_.push_back(first);
  ReaderState state(true, std::move(first), buffer->notify_);
  return {std::move(buffer), std::move(state)};
}

std::shared_ptr<LogCell> LogBuffer::front_live() {
  // Cells are freed oldest first (each holds the next), so dead entries form a prefix.
  while (!weaklist_.empty()) {
    if (std::shared_ptr<LogCell> cell = weaklist_.front().lock()) return cell;
    weaklist_.pop_front();
  }
  broken_invariant("weaklist should never be empty, did the writer die?");
}

void LogBuffer::push(Event event) {
  // Allocated apart from its control block, so that the event is freed with the cell even while
  // a weak entry still names it.
  std::shared_ptr<LogCell> cell(new LogCell(std::move(event)));
  {
    std::lock_guard g(mutex_);
    front_live();
    std::shared_ptr<LogCell> back = weaklist_.back().lock();
    if (!back) broken_invariant("weaklist should never be empty, did the writer die?");
    if (!back->set_next(cell)) broken_invariant("assertion failed: old.is_none()");
    weaklist_.push_back(cell);
  }
  notify_->send(Unit{});
}

ReaderState LogBuffer::reader_state() {
  std::lock_guard g(mutex_);
  std::shared_ptr<LogCell> front = front_live();
  const bool consumed = !front->event().has_value();
  return ReaderState(consumed, std::move(front), notify_);
}

// ---- Buffered blobs --------------------------------------------------------------------------

struct BufferedBlobStore::Pending {
  struct Save {
    Namespace ns;
    Id id;
    async_util::WatchReceiver<bool> stored;
  };
  std::mutex mutex;
  uint64_t next_serial = 0;
  std::unordered_map<uint64_t, Save> saves;  // Guarded by mutex.
};

// The small blobs stored last, newest first, bounded by their bytes and the memory each entry
// takes beside them (`kRecentEntryOverhead`).
struct BufferedBlobStore::Recent {
  struct Entry {
    NamespaceRef ns;
    BlobBytes blob;
  };
  explicit Recent(size_t bound) : bound(bound) {}

  static size_t charge(const BlobBytes& b) { return b.bytes.size() + kRecentEntryOverhead; }

  const size_t bound;
  std::mutex mutex;  // Held for one lookup or update.
  std::list<Entry> order;                                         // Guarded by mutex.
  std::unordered_map<Id, std::list<Entry>::iterator> by_id;       // Guarded by mutex.
  size_t bytes = 0;  // The entries' charges. Guarded by mutex.

  void keep(const NamespaceRef& ns, const BlobBytes& blob) {
    if (blob.bytes.size() > kRecentBlobBytes) return;
    std::lock_guard g(mutex);
    auto found = by_id.find(blob.id);
    if (found != by_id.end()) {
      bytes -= charge(found->second->blob);
      order.erase(found->second);
      by_id.erase(found);
    }
    order.push_front(Entry{ns, blob});
    by_id[blob.id] = order.begin();
    bytes += charge(blob);
    while (bytes > bound) {
      bytes -= charge(order.back().blob);
      by_id.erase(order.back().blob.id);
      order.pop_back();
    }
  }

  std::optional<BlobBytes> find(const Namespace& ns, const Id& id) {
    std::lock_guard g(mutex);
    auto found = by_id.find(id);
    if (found == by_id.end() || *found->second->ns != ns) return std::nullopt;
    return found->second->blob;
  }
};

BufferedBlobStore::BufferedBlobStore(std::shared_ptr<db::BlobStore> slower, size_t recent_bytes)
    : cache_(std::make_shared<db::InMemoryBlobStore>()),
      slower_(std::move(slower)),
      pending_(std::make_shared<Pending>()),
      recent_(std::make_shared<Recent>(recent_bytes)) {}

BufferedBlobStore::~BufferedBlobStore() = default;

awaitable<Id> BufferedBlobStore::save(NamespaceRef ns, BlobBytes blob) {
  const Id id = blob.id;
  // Listed as pending before it shows in the cache: whoever finds it there and waits for it to
  // be stored must find its save.
  auto done = async_util::watch<bool>(false);
  uint64_t serial = 0;
  {
    std::lock_guard g(pending_->mutex);
    serial = pending_->next_serial++;
    pending_->saves.emplace(serial, Pending::Save{*ns, id, done.first.subscribe()});
  }
  co_await cache_->save(ns, blob);
  Executor ex = co_await async_util::current_executor();
  // Removes the save from the pending list when its task ends, however it ends.
  struct Unregister {
    std::shared_ptr<Pending> pending;
    uint64_t serial;
    ~Unregister() {
      std::lock_guard g(pending->mutex);
      pending->saves.erase(serial);
    }
  };
  auto background = [slower = slower_, cache = cache_, pending = pending_, recent = recent_,
                     ns = std::move(ns), blob = std::move(blob), serial,
                     stored = std::move(done.first)]() mutable -> awaitable<void> {
    Unregister unregister{pending, serial};
    const Id saved = blob.id;
    co_await slower->save(ns, blob);
    recent->keep(ns, blob);
    co_await cache->remove(ns, saved);
    stored.send(true);
  };
  // Ends with its save; `flush` waits for it.
  async_util::spawn(ex, std::move(background)).detach();
  co_return id;
}

awaitable<std::optional<BlobBytes>> BufferedBlobStore::try_load(NamespaceRef ns, Id id) {
  std::optional<BlobBytes> cached = co_await cache_->try_load(ns, id);
  if (cached) co_return cached;
  std::optional<BlobBytes> recent = recent_->find(*ns, id);
  if (recent) co_return recent;
  std::optional<BlobBytes> stored = co_await slower_->try_load(std::move(ns), id);
  co_return stored;
}

awaitable<bool> BufferedBlobStore::in_cache(NamespaceRef ns, Id id) {
  bool cached = co_await cache_->in_cache(std::move(ns), id);
  co_return cached;
}

awaitable<Status> BufferedBlobStore::wait_stored(NamespaceRef ns, std::vector<Id> ids) {
  std::vector<std::pair<Id, async_util::WatchReceiver<bool>>> saves;
  {
    std::lock_guard g(pending_->mutex);
    for (auto& [serial, save] : pending_->saves) {
      if (save.ns == *ns && std::find(ids.begin(), ids.end(), save.id) != ids.end())
        saves.emplace_back(save.id, save.stored);
    }
  }
  Status s = co_await wait_for(std::move(saves));
  co_return s;
}

awaitable<Status> BufferedBlobStore::flush() {
  std::vector<std::pair<Id, async_util::WatchReceiver<bool>>> saves;
  {
    std::lock_guard g(pending_->mutex);
    for (auto& [serial, save] : pending_->saves) saves.emplace_back(save.id, save.stored);
  }
  Status s = co_await wait_for(std::move(saves));
  co_return s;
}

awaitable<Status> BufferedBlobStore::wait_for(
    std::vector<std::pair<Id, async_util::WatchReceiver<bool>>> saves) {
  for (auto& [id, stored] : saves) {
    while (!stored.borrow()) {
      const bool alive = co_await stored.changed();
      // The sender goes with the save's task; gone without a `true`, the blob was not stored.
      if (!alive && !stored.borrow()) co_return Error(fmt::format("saving blob {} did not finish", id));
    }
  }
  co_return ok_status();
}

// ---- Buffered journals -----------------------------------------------------------------------

using FlushReply = OneshotSender<Status>;

struct BufferedLogStore::Entry {
  NamespaceRef ns;
  std::shared_ptr<LogBuffer> buffer;
  // Absent once `close` has let the writer go. Only touched under the store's mutex.
  std::optional<async_util::Sender<FlushReply>> flush_tx;
  std::optional<JoinHandle<void>> writer;
};

namespace {
std::string stopped_text(const Namespace& ns) {
  return fmt::format("journal writer of {} has stopped", ns);
}
}  // namespace

// The task that stores one namespace's buffered events. Only touched by that task.
struct BufferedLogStore::Writer {
  Writer(NamespaceRef ns, ReaderState state, std::shared_ptr<db::LogStore> slower,
         async_util::Receiver<FlushReply> flush_rx, async_util::Clock& clock)
      : ns(std::move(ns)), state(std::move(state)), slower(std::move(slower)),
        flush_rx(std::move(flush_rx)), clock(clock) {}

  NamespaceRef ns;
  ReaderState state;
  std::shared_ptr<db::LogStore> slower;
  async_util::Receiver<FlushReply> flush_rx;
  async_util::Clock& clock;
  // The batch: its first cell (which keeps it alive) and its length.
  std::shared_ptr<LogCell> first;
  size_t count = 0;
  // Flush requests answered once the batch is stored.
  std::vector<FlushReply> held;
  // Every sender of flush requests is gone: the store was destroyed.
  bool ended = false;

  void take_request(std::optional<FlushReply>& request) {
    if (request) {
      held.push_back(std::move(*request));
    } else {
      ended = true;
    }
  }

  void take_queued_requests() {
    while (std::optional<FlushReply> request = flush_rx.try_recv()) held.push_back(std::move(*request));
  }

  // Adds every cell linked so far to the batch. A flush is sent only after the writes it covers
  // have linked their cells, so taking them all before storing covers the flush.
  void take_available() {
    while (std::shared_ptr<LogCell> cell = state.take_next()) {
      if (!cell->event()) broken_invariant("reader is only supposed to return cells that have events");
      if (!first) first = cell;
      ++count;
    }
  }

  std::vector<Event> batch_events() const {
    std::vector<Event> events;
    events.reserve(count);
    std::shared_ptr<LogCell> cell = first;
    for (size_t i = 0; i < count; ++i) {
      if (!cell) broken_invariant("next logic error");
      events.push_back(*cell->event());
      cell = cell->next();
    }
    return events;
  }

  void reply_all(const Status& status) {
    for (FlushReply& r : held) (void)r.send(status);
    held.clear();
  }

  awaitable<void> gather() {
    const TimePoint deadline = clock.now() + kGatherWindow;
    while (clock.now() < deadline) {
      auto more = state.wait_available();
      auto sleep = clock.sleep_until(deadline);
      auto request = flush_rx.recv();
      auto won = co_await async_util::first_to_end(std::move(more), std::move(sleep),
                                                   std::move(request));
      if (won.index() == 0) {
        take_available();
        continue;
      }
      if (won.index() == 2) take_request(std::get<2>(won));
      co_return;
    }
  }

  // Waits until `until`, answering flush requests with `failure` meanwhile.
  awaitable<void> pause_answering(TimePoint until, const Error& failure) {
    while (!ended) {
      auto sleep = clock.sleep_until(until);
      auto request = flush_rx.recv();
      auto won = co_await async_util::first_to_end(std::move(sleep), std::move(request));
      if (won.index() == 0) co_return;
      auto& r = std::get<1>(won);
      if (!r) {
        ended = true;
        break;
      }
      (void)r->send(Status(failure));
    }
    co_await clock.sleep_until(until);
  }

  awaitable<void> store() {
    async_util::Backoff pause = retry_pauses(clock);
    for (;;) {
      Status s = co_await slower->batch_write(ns, batch_events());
      if (s.ok()) co_return;
      DOVRANEL_ERROR(kTarget, "Writing {} events to store failed with {}, retrying", count,
               s.error().text());
      const Error failure = ann_err(s.error(), fmt::format("storing the journal of {}", *ns));
      reply_all(Status(failure));
      const TimePoint until = clock.now() + pause.take();
      co_await pause_answering(until, failure);
    }
  }

  awaitable<void> run() {
    for (;;) {
      {
        auto cell = state.wait_available();
        auto request = flush_rx.recv();
        auto won = co_await async_util::first_to_end(std::move(cell), std::move(request));
        if (won.index() == 1) take_request(std::get<1>(won));
      }
      take_available();
      if (count == 0) {
        if (ended) co_return;
        reply_all(ok_status());
        DOVRANEL_DEBUG(kTarget, "Got flush request with no events");
        continue;
      }
      if (held.empty() && !ended) co_await gather();
      // Group commit: every flush already asked for is answered by this batch. Requests are
      // taken before the cells, which their writes linked before sending them.
      take_queued_requests();
      take_available();
      co_await store();
      if (!held.empty()) {
        reply_all(ok_status());
        DOVRANEL_DEBUG(kTarget, "Got flush request with {} events", count);
      }
      // The state now stands at the batch's last cell; earlier cells may go.
      first.reset();
      count = 0;
    }
  }
};

BufferedLogStore::BufferedLogStore(std::shared_ptr<db::LogStore> slower, async_util::Clock& clock)
    : slower_(std::move(slower)), clock_(clock) {}

BufferedLogStore::~BufferedLogStore() = default;

awaitable<std::shared_ptr<BufferedLogStore::Entry>> BufferedLogStore::get_buffer(NamespaceRef ns) {
  Executor ex = co_await async_util::current_executor();
  std::lock_guard g(mutex_);
  auto it = buffers_.find(*ns);
  if (it != buffers_.end()) co_return it->second;
  auto made = LogBuffer::create();
  auto channel = async_util::unbounded_channel<FlushReply>();
  auto entry = std::make_shared<Entry>(Entry{ns, made.first, std::move(channel.first), std::nullopt});
  buffers_.emplace(*ns, entry);
  auto writer =
      std::make_shared<Writer>(ns, std::move(made.second), slower_, std::move(channel.second), clock_);
  auto body = [writer]() -> awaitable<void> { co_await writer->run(); };
  entry->writer.emplace(async_util::spawn(ex, std::move(body)));
  co_return entry;
}

awaitable<Status> BufferedLogStore::write(NamespaceRef ns, Event event) {
  std::shared_ptr<Entry> entry = co_await get_buffer(ns);
  // Accepting an event that no writer will ever store would report a loss as success.
  bool stopped = false;
  {
    std::lock_guard g(mutex_);
    stopped = !entry->flush_tx || entry->flush_tx->is_closed();
  }
  if (stopped) co_return Error(stopped_text(*ns));
  entry->buffer->push(std::move(event));
  co_return ok_status();
}

awaitable<Result<std::unique_ptr<db::LogReader>>> BufferedLogStore::read(NamespaceRef ns) {
  std::shared_ptr<Entry> entry = co_await get_buffer(ns);
  // Placed before the slower reader opens: every event not stored by then is in a live cell at
  // or after this position.
  ReaderState state = entry->buffer->reader_state();
  Result<std::unique_ptr<db::LogReader>> stored = co_await slower_->read(ns);
  if (!stored.ok()) co_return std::move(stored).error();
  std::unique_ptr<db::LogReader> reader =
      std::make_unique<BatchLogReader>(std::move(state), std::move(stored).value());
  co_return reader;
}

namespace {
struct SentFlush {
  NamespaceRef ns;
  std::optional<OneshotReceiver<Status>> reply;  // Absent when the writer has gone.
};

SentFlush send_flush(const NamespaceRef& ns, std::optional<async_util::Sender<FlushReply>>& tx) {
  auto pair = async_util::oneshot<Status>();
  if (!tx || !tx->try_send(std::move(pair.first)).ok()) return SentFlush{ns, std::nullopt};
  return SentFlush{ns, std::move(pair.second)};
}

// The writer's answer, or nothing when the writer has gone (also when it ended holding the
// request).
awaitable<std::optional<Status>> await_flush(SentFlush sent) {
  if (!sent.reply) co_return std::nullopt;
  std::optional<Status> reply = co_await sent.reply->recv();
  co_return reply;
}
}  // namespace

Status BufferedLogStore::writer_stopped(const NamespaceRef& ns) {
  // The writer may still be unwinding with its flush channel open; close our side now, so that
  // no later `write` is accepted once a flush has reported the writer gone.
  {
    std::lock_guard g(mutex_);
    auto it = buffers_.find(*ns);
    if (it != buffers_.end()) it->second->flush_tx.reset();
  }
  return Error(stopped_text(*ns));
}

awaitable<Status> BufferedLogStore::flush() {
  std::vector<SentFlush> sent;
  {
    std::lock_guard g(mutex_);
    for (auto& [ns, entry] : buffers_) sent.push_back(send_flush(entry->ns, entry->flush_tx));
  }
  Status first_failure;
  for (SentFlush& s : sent) {
    NamespaceRef ns = s.ns;
    std::optional<Status> reply = co_await await_flush(std::move(s));
    Status r;
    if (reply) {
      r = std::move(*reply);
    } else {
      r = writer_stopped(ns);
    }
    if (!r.ok() && first_failure.ok()) first_failure = std::move(r);
  }
  co_return first_failure;
}

awaitable<Status> BufferedLogStore::flush(NamespaceRef ns) {
  std::optional<SentFlush> sent;
  {
    std::lock_guard g(mutex_);
    auto it = buffers_.find(*ns);
    if (it != buffers_.end()) sent = send_flush(it->second->ns, it->second->flush_tx);
  }
  if (!sent) co_return ok_status();
  std::optional<Status> reply = co_await await_flush(std::move(*sent));
  if (!reply) co_return writer_stopped(ns);
  co_return std::move(*reply);
}

awaitable<Status> BufferedLogStore::close() {
  std::unordered_map<Namespace, std::shared_ptr<Entry>> entries;
  {
    std::lock_guard g(mutex_);
    entries.swap(buffers_);
    // Each writer sees the end of its flush channel once its only sender is gone.
    for (auto& [ns, entry] : entries) entry->flush_tx.reset();
  }
  Status first_failure;
  for (auto& [ns, entry] : entries) {
    if (!entry->writer) continue;
    Status ended = co_await entry->writer->join();
    if (!ended.ok() && first_failure.ok()) first_failure = Error(stopped_text(ns));
  }
  co_return first_failure;
}

awaitable<Result<std::optional<Event>>> BatchLogReader::next(Block block) {
  while (slower_) {
    Result<std::optional<Event>> stored = co_await slower_->next(Block::No);
    if (!stored.ok()) co_return stored;
    if (!stored->has_value()) {
      slower_.reset();
      break;
    }
    std::shared_ptr<LogCell> peek = state_.next();
    if (peek) {
      if (!peek->event()) broken_invariant("peek logic error");
      // Only the first cell not yet returned can match: the chain and the stored journal share
      // one order.
      if (*peek->event() == **stored && !state_.take_next()) broken_invariant("should never fail");
    }
    co_return stored;
  }
  std::shared_ptr<LogCell> cell = co_await state_.wait_next(block);
  if (!cell) co_return std::optional<Event>();
  if (!cell->event()) broken_invariant("impossible!");
  co_return std::optional<Event>(*cell->event());
}

}  // namespace dovranel::db_server
