/*
 * Keeps one record per path `Id` in memory and mirrors the changes into a file of framed,
 * checksummed records, which opening replays in order. Changes meet in `apply_locked`, which
 * updates the map and queues the matching frame under `mu_`, so file order is change order. A
 * write round then takes the queue and, outside the lock, appends it or, once the log has outgrown
 * the map, rewrites the file from the map. `writing_` admits one round at a time, started by the
 * detached writer, a flush or the destructor. A change is durable only once a round that flushed
 * has ended well.
 */
#include "storage/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "base/log.h"

namespace dovranel::ledger {

namespace {

constexpr std::string_view kTarget = "dovranel::ledger";
// The file's first bytes. `open_blocking` takes a file shorter than this as new, and refuses one
// that begins otherwise.
constexpr std::string_view kMagic = "DVLEDGR1";
// No record body is longer (a path is far shorter); a longer length is a damaged record.
constexpr uint32_t kMaxBody = 1 << 20;
// The first byte of a record body; `decode_body` treats a body with another value as damaged.
constexpr uint8_t kPut = 1;
constexpr uint8_t kErase = 2;
// The flag of a put whose record notes content written for the peer (followed by its end).
constexpr uint8_t kWrittenForPeer = 1;
// The flag of a put whose record holds a sent state (followed by it, acknowledged, its place).
constexpr uint8_t kSent = 2;
// The flag of a put whose sent state's event is kept (followed by its uuid and `before`, after
// the sent state's fields); only with `kSent`.
constexpr uint8_t kSentEvent = 4;

void put_u8(Bytes& b, uint8_t v) { b.push_back(v); }
// Least significant byte first, whatever the host's order: 0x01020304 goes out as 04 03 02 01.
// `Reader::le` undoes it.
void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_id(Bytes& b, const Id& id) { b.insert(b.end(), id.bytes().begin(), id.bytes().end()); }
// An absent time takes the same 13 bytes as a present one (flag, 8 for seconds, 4 for
// nanoseconds), so `Reader::time` can read the three fields without branching.
void put_time(Bytes& b, const std::optional<fs::Timespec>& t) {
  put_u8(b, t ? 1 : 0);
  put_u64(b, t ? static_cast<uint64_t>(t->sec) : 0);
  put_u32(b, t ? t->nsec : 0);
}

// Reads fields off the front of a record body; every read fails once the body is used up.
struct Reader {
  // A view, not a copy: the body must outlive the reader.
  ByteView rest;
  // Once false it stays false, so a decoder may read many fields in a row and check it once at the
  // end.
  bool ok = true;
  bool take(size_t n, const uint8_t*& out) {
    // Too few bytes left: nothing is consumed, and `out` keeps the caller's value.
    if (!ok || rest.size() < n) return ok = false;
    out = rest.data();
    rest = rest.subspan(n);
    return true;
  }
  // Little-endian, for `n` up to 8; 2C 01 00 00 with `n` = 4 gives 300. A failed read gives 0,
  // which only `ok` tells from a stored 0.
  uint64_t le(size_t n) {
    const uint8_t* p = nullptr;
    if (!take(n, p)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
  }
  // A failed read gives the zero `Id`, so `ok` must be checked before the result is used.
  Id id() {
    const uint8_t* p = nullptr;
    std::array<uint8_t, Id::kSize> a{};
    if (take(Id::kSize, p)) std::copy(p, p + Id::kSize, a.begin());
    return Id(a);
  }
  std::optional<fs::Timespec> time() {
    const bool has = le(1) != 0;
    // Braces evaluate their items from left to right, so the seconds are read before the
    // nanoseconds; function-call parentheses would not promise that order.
    fs::Timespec t{static_cast<int64_t>(le(8)), static_cast<uint32_t>(le(4))};
    if (!has) return std::nullopt;
    return t;
  }
};

// One tag byte: 0 for no fingerprint, 1 missing, 2 a directory, 3 a file. A file's fields follow
// at a fixed width, 39 bytes, with the mode written as 0 behind a cleared flag when it is absent.
void put_fingerprint(Bytes& b, const std::optional<fs::ModFingerprint>& f) {
  if (!f) {
    put_u8(b, 0);
    return;
  }
  if (std::holds_alternative<fs::ModFingerprint::Missing>(f->value)) {
    put_u8(b, 1);
  } else if (std::holds_alternative<fs::ModFingerprint::Dir>(f->value)) {
    put_u8(b, 2);
  } else {
    const auto& file = std::get<fs::ModFingerprint::File>(f->value);
    put_u8(b, 3);
    put_time(b, file.modified);
    put_u64(b, file.size);
    put_u8(b, file.mode ? 1 : 0);
    put_u32(b, file.mode.value_or(0));
    put_time(b, file.changed);
  }
}

// An empty result means either a stored "none" or a bad tag; only the latter clears `r.ok`, which
// the caller must check.
std::optional<fs::ModFingerprint> read_fingerprint(Reader& r) {
  switch (r.le(1)) {
    case 0:
      return std::nullopt;
    case 1:
      return fs::ModFingerprint{fs::ModFingerprint::Missing{}};
    case 2:
      return fs::ModFingerprint{fs::ModFingerprint::Dir{}};
    case 3: {
      fs::ModFingerprint::File file;
      file.modified = r.time();
      file.size = r.le(8);
      const bool has_mode = r.le(1) != 0;
      const uint32_t mode = static_cast<uint32_t>(r.le(4));
      if (has_mode) file.mode = mode;
      file.changed = r.time();
      return fs::ModFingerprint{file};
    }
    default:
      r.ok = false;
      return std::nullopt;
  }
}

// A compaction frames and writes the records in pieces of about this many bytes.
constexpr size_t kCompactPiece = 256u << 10;

// Frames a body: its length, its CRC-32K, the body.
void frame(Bytes& out, const Bytes& body) {
  // These two fields are the 8 bytes that `open_blocking` reads before a body. The checksum covers
  // the body alone, so the length is checked there against the bytes left.
  put_u32(out, static_cast<uint32_t>(body.size()));
  put_u32(out, crc32k(0, ByteView(body)));
  out.insert(out.end(), body.begin(), body.end());
}

// One decoded record body: the path and its record, or its erasure (no record).
struct Decoded {
  Id path_id;
  std::optional<LedgerRecord> record;
};

std::optional<LedgerRecord> read_record(Reader& r);

// Gives nothing for a damaged body: an unknown operation, a field cut short, or bytes left over.
// For a put, `read_record` makes the last two checks.
std::optional<Decoded> decode_body(ByteView body) {
  Reader r{body};
  const uint64_t op = r.le(1);
  Decoded d;
  d.path_id = r.id();
  if (op == kErase) {
    if (!r.ok || !r.rest.empty()) return std::nullopt;
    return d;
  }
  if (op != kPut) return std::nullopt;
  d.record = read_record(r);
  if (!d.record) return std::nullopt;
  return d;
}

// Decodes what `put_record` wrote, field by field in the same order. It serves both the file's
// bodies and the packed values in memory, so a change of format must be made in both functions.
std::optional<LedgerRecord> read_record(Reader& r) {
  LedgerRecord rec;
  const uint64_t len = r.le(4);
  const uint8_t* p = nullptr;
  if (!r.take(len, p)) return std::nullopt;
  rec.path = Path(std::string(reinterpret_cast<const char*>(p), len));
  rec.agreed = r.id();
  rec.seen = r.id();
  const uint64_t origin = r.le(1);
  // Checked before the cast, so that a damaged byte does not become an `Origin` above `Overtaken`.
  if (origin > static_cast<uint64_t>(Origin::Overtaken)) return std::nullopt;
  rec.origin = static_cast<Origin>(origin);
  rec.fingerprint = read_fingerprint(r);
  // A body that ends after the fingerprint has no flags, and the fields they announce keep their
  // defaults.
  if (r.ok && !r.rest.empty()) {
    const uint64_t flags = r.le(1);
    // A zero flags byte is refused because `put_record` leaves the byte out instead. An unknown
    // bit is refused too, since the length of what it announces cannot be known.
    if (flags == 0 || (flags & ~uint64_t{kWrittenForPeer | kSent | kSentEvent}) != 0 ||
        ((flags & kSentEvent) && !(flags & kSent))) {
      return std::nullopt;
    }
    if (flags & kWrittenForPeer) {
      rec.written_for_peer = true;
      rec.written_end = r.le(8);
    }
    if (flags & kSent) {
      rec.sent = r.id();
      rec.sent_acked = r.le(1) != 0;
      rec.sent_place = r.le(8);
    }
    if (flags & kSentEvent) {
      LedgerRecord::SentEvent event;
      const uint8_t* u = nullptr;
      if (r.take(event.uuid.bytes.size(), u)) {
        std::copy(u, u + event.uuid.bytes.size(), event.uuid.bytes.begin());
      }
      event.before = r.id();
      rec.sent_event = event;
    }
  }
  // Failed reads above went on with zeros; this check is what keeps such a record from being
  // returned.
  if (!r.ok || !r.rest.empty()) return std::nullopt;
  return rec;
}

// Tells whether a record holds nothing worth keeping; `apply_locked` turns such a record into an
// erasure. The origin and the fingerprint do not count, so neither keeps a record by itself.
bool is_empty(const LedgerRecord& r) {
  return r.agreed.is_zero() && r.seen.is_zero() && !r.written_for_peer && !r.sent;
}

Error ledger_error(const Path& file, const Error& cause) {
  return cause.with_text(fmt::format("ledger {}: {}", path_to_string(file), cause.text()));
}

// Goes on after a short write or an interrupting signal. On an error some of the bytes may already
// be in the file, so a caller that appends must cut them off again.
Status write_all(int fd, ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    // Without this, a write that takes nothing would loop for ever.
    if (n == 0) return Error("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

// Flushes the file's content and length but not its directory entry; after a creation or a rename,
// `sync_parent` is needed as well.
Status sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return Error::from_errno(errno);
  }
  return {};
}

Status sync_parent(const Path& file) {
  Path parent = file.parent_path();
  // A bare file name has an empty parent path, which stands for the current directory.
  return fs::sync_dir_blocking(parent.empty() ? Path(".") : parent);
}

// Reads from the descriptor's current position to the end, so it yields the whole file only on a
// freshly opened one.
Result<Bytes> read_all(int fd) {
  Bytes out;
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

namespace {

// A put's body after its operation and path `Id`: what `read_record` reads.
void put_record(Bytes& b, const LedgerRecord& record) {
  const std::string& path = record.path.native();
  put_u32(b, static_cast<uint32_t>(path.size()));
  b.insert(b.end(), path.begin(), path.end());
  put_id(b, record.agreed);
  put_id(b, record.seen);
  put_u8(b, static_cast<uint8_t>(record.origin));
  put_fingerprint(b, record.fingerprint);
  // Flags, and what they announce (records written before there were any end after the
  // fingerprint).
  const bool event = record.sent && record.sent_event;
  // A sent state with its event gives 2 | 4 = 6, and 7 when the content was also written for the
  // peer. An event without a sent state is not stored, as `read_record` would refuse that pair.
  const uint8_t flags = (record.written_for_peer ? kWrittenForPeer : 0) |
                        (record.sent ? kSent : 0) | (event ? kSentEvent : 0);
  if (flags != 0) put_u8(b, flags);
  if (record.written_for_peer) put_u64(b, record.written_end);
  if (record.sent) {
    put_id(b, *record.sent);
    put_u8(b, record.sent_acked ? 1 : 0);
    put_u64(b, record.sent_place);
  }
  if (event) {
    const auto& uuid = record.sent_event->uuid.bytes;
    b.insert(b.end(), uuid.begin(), uuid.end());
    put_id(b, record.sent_event->before);
  }
}

}  // namespace

// A path's record costs about its encoded size in memory: a `LedgerRecord` takes twice that, and
// a node of a map of them more again.
class Ledger::Records {
 public:
  // The result is a decoded copy: editing it changes nothing until it is handed back through
  // `set`.
  std::optional<LedgerRecord> find(const Id& path_id) const {
    auto it = map_.find(path_id);
    if (it == map_.end()) return std::nullopt;
    return unpack(it->second);
  }
  void set(const Id& path_id, const LedgerRecord& record) {
    map_.insert_or_assign(path_id, pack(record));
  }
  bool erase(const Id& path_id) { return map_.erase(path_id) != 0; }
  size_t size() const { return map_.size(); }
  // Calls `visit(path_id, record)` for every record, in no particular order.
  template <class F>
  void each(F visit) const {
    // The map is being walked, so `visit` must not add or remove records.
    for (const auto& [id, packed] : map_) visit(id, unpack(packed));
  }
  // Every path's `Id`, in no particular order.
  std::vector<Id> ids() const {
    std::vector<Id> out;
    out.reserve(map_.size());
    for (const auto& entry : map_) out.push_back(entry.first);
    return out;
  }
  // Frames the put of `path_id`'s record onto `out`; false when there is none.
  bool frame_put(const Id& path_id, Bytes& out) const {
    // Encodes the record as it is now, which may be newer than when the caller collected the `Id`.
    auto it = map_.find(path_id);
    if (it == map_.end()) return false;
    frame(out, encode_put(path_id, unpack(it->second)));
    return true;
  }

 private:
  struct Packed {
    // The fields from `put_record` without the operation or the path `Id`, which is the map's key.
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;
  };
  static Packed pack(const LedgerRecord& record) {
    Bytes b;
    b.reserve(4 + record.path.native().size() + 2 * Id::kSize + 1 + 40);
    put_record(b, record);
    // Copied into an array of exactly the encoded size, so the spare capacity of the vector is not
    // kept for each path.
    Packed p{std::make_unique_for_overwrite<uint8_t[]>(b.size()), static_cast<uint32_t>(b.size())};
    std::copy(b.begin(), b.end(), p.bytes.get());
    return p;
  }
  static LedgerRecord unpack(const Packed& p) {
    Reader r{ByteView(p.bytes.get(), p.size)};
    // Encoded here, so it reads back whole.
    return std::move(*read_record(r));
  }
  boost::unordered_flat_map<Id, Packed, std::hash<Id>> map_;
};

Bytes encode_put(const Id& path_id, const LedgerRecord& record) {
  Bytes b;
  // An estimate that leaves out the optional fields after the flags; with those the vector may
  // grow once more.
  b.reserve(1 + 16 + 4 + record.path.native().size() + 33 + 40);
  put_u8(b, kPut);
  put_id(b, path_id);
  put_record(b, record);
  return b;
}

Bytes encode_erase(const Id& path_id) {
  Bytes b;
  put_u8(b, kErase);
  put_id(b, path_id);
  return b;
}

Path ledger_path(const Path& state_path) {
  Path p = state_path;
  // `+=` extends the name rather than adding a component: "dir/state" becomes "dir/state.ledger".
  p += ".ledger";
  return p;
}

// Takes over `fd`, which the destructor closes. The `size` bytes already in the file count as
// flushed, so a failed flush later cuts back no further than that.
Ledger::Ledger(Path file, int fd, uint64_t size, uint64_t logged,
               std::optional<async_util::Executor> ex)
    : file_(std::move(file)),
      ex_(std::move(ex)),
      records_(std::make_unique<Records>()),
      logged_(logged),
      rounds_(async_util::watch<uint64_t>(0).first),
      fd_(fd),
      file_size_(size),
      synced_size_(size) {}

Ledger::~Ledger() {
  // What was not flushed is written now, as far as that goes.
  bool queued = false;
  {
    std::lock_guard g(mu_);
    // Changes that were appended but not flushed count too, hence `durable_` and not `written_`. A
    // detached writer holds a shared pointer to the ledger, so none is still at work here.
    queued = !writing_ && durable_ < changes_;
    if (queued) writing_ = true;
  }
  if (queued) {
    Status s = write_round_blocking(true);
    if (!s.ok()) DOVRANEL_ERROR(kTarget, "Could not write the ledger {}: {}", path_to_string(file_), s.error().text());
  }
  if (fd_ >= 0) ::close(fd_);
}

// Creates the file with its header if need be, otherwise replays its records into a map and cuts
// off a damaged tail. Errors come back with the ledger's path in their text.
Result<std::shared_ptr<Ledger>> Ledger::open_blocking(const Path& file,
                                                      std::optional<async_util::Executor> ex) {
  if (Path parent = file.parent_path(); !parent.empty()) {
    Status made = fs::create_dirs_blocking(parent);
    if (!made.ok()) return ledger_error(file, made.error());
  }
  // With `O_APPEND` each write lands at the current end, so after a truncation the next one
  // continues there without a seek.
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ledger_error(file, Error::from_errno(errno));
  // Until the `Ledger` is constructed nothing else owns the descriptor, so each failure from here
  // on must close it.
  auto fail = [&](const Error& e) -> Result<std::shared_ptr<Ledger>> {
    ::close(fd);
    return ledger_error(file, e);
  };
  Result<Bytes> bytes = read_all(fd);
  if (!bytes.ok()) return fail(bytes.error());
  const ByteView all(*bytes);
  const ByteView magic(reinterpret_cast<const uint8_t*>(kMagic.data()), kMagic.size());
  const size_t head = std::min(all.size(), magic.size());
  // Compares just the bytes that are there: an empty file, or a header cut short after 3 bytes,
  // passes and is started afresh below.
  if (!std::equal(all.begin(), all.begin() + static_cast<ptrdiff_t>(head), magic.begin())) {
    return fail(Error("not a ledger (it does not begin with its header)"));
  }
  auto records = std::make_unique<Records>();
  uint64_t logged = 0;
  size_t good = all.size();
  if (all.size() < magic.size()) {
    // New, or its creation was cut short: it gets its header (durably, with its name).
    if (::ftruncate(fd, 0) != 0) return fail(Error::from_errno(errno));
    Status s = write_all(fd, magic);
    if (s.ok()) s = sync_data(fd);
    if (s.ok()) s = sync_parent(file);
    if (!s.ok()) return fail(s.error());
    good = magic.size();
  } else {
    size_t at = magic.size();
    // Later records override earlier ones for the same path. The first one that cannot be read
    // ends the replay, since where the next would begin is no longer certain.
    for (;;) {
      ByteView rest = all.subspan(at);
      if (rest.size() < 8) break;
      Reader r{rest};
      const uint64_t len = r.le(4);
      const uint32_t crc = static_cast<uint32_t>(r.le(4));
      // Must come before `first`, which requires that many bytes to be there.
      if (len > kMaxBody || r.rest.size() < len) break;
      ByteView body = r.rest.first(len);
      if (crc32k(0, body) != crc) break;
      std::optional<Decoded> d = decode_body(body);
      if (!d) break;
      if (d->record) {
        records->set(d->path_id, *d->record);
      } else {
        records->erase(d->path_id);
      }
      // Counts records, not paths: two puts and an erasure of one path count 3 and leave nothing
      // in the map. The excess over the map's size is what later triggers a compaction.
      ++logged;
      // A body of 100 bytes moves on by 108: the length, the checksum and the body.
      at += 8 + len;
    }
    if (at < all.size()) {
      // A record cut short (or damaged) by a crash while it was appended: later appends go on
      // after the last whole one.
      if (::ftruncate(fd, static_cast<off_t>(at)) != 0) return fail(Error::from_errno(errno));
      Status s = sync_data(fd);
      if (!s.ok()) return fail(s.error());
      DOVRANEL_WARN(kTarget, "Cut the ledger {} back to its last whole record ({} bytes dropped)",
                    path_to_string(file), all.size() - at);
    }
    good = at;
  }
  std::shared_ptr<Ledger> l(new Ledger(file, fd, good, logged, std::move(ex)));
  l->records_ = std::move(records);
  // `unplaced_` is not stored, so it is rebuilt with the condition that `apply_locked` uses to
  // maintain it; the two must stay alike.
  l->records_->each([&l](const Id& id, const LedgerRecord& r) {
    if (r.sent && r.sent_acked && r.sent_place == kPlaceNotKnown) l->unplaced_.insert(id);
  });
  return l;
}

std::optional<LedgerRecord> Ledger::get(const Id& path_id) const {
  std::lock_guard g(mu_);
  return records_->find(path_id);
}

std::vector<std::pair<Id, LedgerRecord>> Ledger::records() const {
  std::lock_guard g(mu_);
  // A snapshot: changes made after it is returned do not show in it.
  std::vector<std::pair<Id, LedgerRecord>> out;
  out.reserve(records_->size());
  records_->each([&out](const Id& id, LedgerRecord r) { out.emplace_back(id, std::move(r)); });
  return out;
}

void Ledger::for_each(const std::function<void(const Id&, const LedgerRecord&)>& visit) const {
  // Held for the whole walk, so `visit` should be short and must not call back into methods that
  // take `mu_`.
  std::lock_guard g(mu_);
  records_->each(visit);
}

// True when both sides are known to hold `content`. A path without a record is settled at the zero
// `Id`; one with a record also needs a fingerprint and an origin of `Sent` or `ForPeer`.
bool Ledger::settled_at(const Id& path_id, const Id& content) const {
  std::lock_guard g(mu_);
  const std::optional<LedgerRecord> found = records_->find(path_id);
  if (!found) return content.is_zero();
  const LedgerRecord& r = *found;
  return r.agreed == content && r.seen == content && r.fingerprint &&
         (r.origin == Origin::Sent || r.origin == Origin::ForPeer);
}

size_t Ledger::size() const {
  std::lock_guard g(mu_);
  return records_->size();
}

uint64_t Ledger::logged_records() const {
  std::lock_guard g(mu_);
  // Includes records still queued. Those a running round has taken are in neither count until it
  // ends, so the number can dip meanwhile.
  return logged_ + pending_count_;
}

uint64_t Ledger::compactions() const {
  std::lock_guard g(mu_);
  return compactions_;
}

uint64_t Ledger::write_rounds() const {
  std::lock_guard g(mu_);
  // Counts failed rounds as well as good ones.
  return rounds_.borrow();
}

// Makes one change in the map and in the queue; no record means erasure. The caller holds `mu_`.
// True means that `writing_` was set on the caller's behalf, who must call `start_writer` after
// releasing the lock, or no later round could start.
bool Ledger::apply_locked(const Id& path_id, std::optional<LedgerRecord> record) {
  if (record && is_empty(*record)) record.reset();
  // An acknowledged state whose place is still unknown waits in `unplaced_` for `sent_covered`;
  // any other outcome takes the path out of it.
  if (record && record->sent && record->sent_acked && record->sent_place == kPlaceNotKnown) {
    unplaced_.insert(path_id);
  } else {
    unplaced_.erase(path_id);
  }
  Bytes body;
  if (record) {
    body = encode_put(path_id, *record);
    records_->set(path_id, *record);
  } else {
    // Nothing was stored, so there is nothing to undo in the file and no erasure is queued.
    if (!records_->erase(path_id)) return false;
    body = encode_erase(path_id);
  }
  frame(pending_, body);
  ++pending_count_;
  ++changes_;
  // Without an executor, changes stay queued until a flush or the destructor writes them. With a
  // round under way, a second one must not start.
  if (!ex_ || writing_) return false;
  writing_ = true;
  return true;
}

void Ledger::put(const Id& path_id, LedgerRecord record) {
  bool wake = false;
  {
    std::lock_guard g(mu_);
    const std::optional<LedgerRecord> found = records_->find(path_id);
    // An unchanged record costs no write.
    if (found && *found == record) return;
    wake = apply_locked(path_id, std::move(record));
  }
  if (wake) start_writer();
}

// Edits the record of a path, starting from a blank one with `path` if there is none; an existing
// record keeps the path it has. `edit` runs with `mu_` held, so it must not call the ledger.
void Ledger::change(const Id& path_id, const Path& path,
                    const std::function<void(LedgerRecord&)>& edit) {
  bool wake = false;
  {
    std::lock_guard g(mu_);
    const std::optional<LedgerRecord> found = records_->find(path_id);
    LedgerRecord r;
    if (found) {
      r = *found;
    } else {
      r.path = path;
    }
    edit(r);
    // Nothing is queued for an edit without effect, nor for a new record that is still empty.
    if (found ? *found == r : is_empty(r)) return;
    wake = apply_locked(path_id, std::move(r));
  }
  if (wake) start_writer();
}

void Ledger::agree(const Id& path_id, const Path& path, const Id& content, Origin origin,
                   std::optional<uint64_t> end) {
  change(path_id, path, [&](LedgerRecord& r) {
    r.agreed = content;
    r.origin = origin;
    // Without a place for this agreement, or without a sent state, there is nothing to compare.
    if (!end || !r.sent) return;
    if (*r.sent == content) {
      // The earlier place wins: 500 known and 300 given leaves 300.
      r.sent_place = std::min(r.sent_place, *end);
    } else if (r.sent_place <= *end) {
      // Other content was agreed at or after the sent state's place, so that state is superseded.
      // With the state at 40, an agreement at 55 drops it and one at 30 leaves it.
      r.sent.reset();
      r.sent_event.reset();
      r.sent_acked = false;
      r.sent_place = kPlaceNotKnown;
    }
  });
}

void Ledger::sent(const Id& path_id, const Id& state,
                  std::optional<LedgerRecord::SentEvent> event) {
  // Replaces an earlier sent state; its acknowledgement and place are reset because they spoke of
  // that one. A path without a record is left without one.
  edit_existing(path_id, [&](LedgerRecord& r) {
    r.sent = state;
    r.sent_event = event;
    r.sent_acked = false;
    r.sent_place = kPlaceNotKnown;
  });
}

void Ledger::sent_acknowledged(const Id& path_id, const Id& state) {
  edit_existing(path_id, [&](LedgerRecord& r) {
    // An acknowledgement of a state that has been replaced since must not mark the newer one.
    if (r.sent != state) return;
    r.sent_acked = true;
    // Once acknowledged, the event need not be kept. If the place is still unknown, `apply_locked`
    // now lists the path in `unplaced_`.
    r.sent_event.reset();
  });
}

void Ledger::sent_came_back(const Id& path_id, const Id& state, uint64_t end) {
  edit_existing(path_id, [&](LedgerRecord& r) {
    if (r.sent != state) return;
    // Come back, so taken: not sent again (its acknowledgement may be behind it still).
    r.sent_event.reset();
    // The first known place stands; a second return does not move it.
    if (r.sent_place == kPlaceNotKnown) r.sent_place = end;
  });
}

void Ledger::sent_withdrawn(const Id& path_id, const Id& state) {
  edit_existing(path_id, [&](LedgerRecord& r) {
    // An acknowledged state stays, as does one that has been replaced by another.
    if (r.sent != state || r.sent_acked) return;
    r.sent.reset();
    r.sent_event.reset();
    r.sent_place = kPlaceNotKnown;
  });
}

void Ledger::sent_covered(uint64_t end) {
  bool wake = false;
  {
    std::lock_guard g(mu_);
    // Copied first, because `apply_locked` removes entries from `unplaced_` during the loop.
    const std::vector<Id> ids(unplaced_.begin(), unplaced_.end());
    for (const Id& id : ids) {
      std::optional<LedgerRecord> found = records_->find(id);
      if (!found) continue;
      LedgerRecord r = std::move(*found);
      r.sent_place = end;
      // The call stands left of `||` so that it runs for each path; the other way round, the first
      // true would skip the remaining changes.
      wake = apply_locked(id, std::move(r)) || wake;
    }
  }
  if (wake) start_writer();
}

bool Ledger::sent_here(const Id& path_id, const Id& state) const {
  std::lock_guard g(mu_);
  const std::optional<LedgerRecord> found = records_->find(path_id);
  return found && found->sent == state;
}

// Like `change`, but a path without a record is left alone instead of getting one.
void Ledger::edit_existing(const Id& path_id, const std::function<void(LedgerRecord&)>& edit) {
  bool wake = false;
  {
    std::lock_guard g(mu_);
    const std::optional<LedgerRecord> found = records_->find(path_id);
    if (!found) return;
    LedgerRecord r = *found;
    edit(r);
    if (*found == r) return;
    wake = apply_locked(path_id, std::move(r));
  }
  if (wake) start_writer();
}

void Ledger::see(const Id& path_id, const Path& path, const Id& content,
                 std::optional<fs::ModFingerprint> fingerprint) {
  change(path_id, path, [&](LedgerRecord& r) {
    // The note about the peer belongs to the content seen before; seeing the same content again
    // keeps it.
    if (r.seen != content) {
      r.written_for_peer = false;
      r.written_end = 0;
    }
    r.seen = content;
    r.fingerprint = std::move(fingerprint);
  });
}

void Ledger::write_for_peer(const Id& path_id, const Path& path, const Id& content,
                            uint64_t end) {
  change(path_id, path, [&](LedgerRecord& r) {
    // The old fingerprint described other content. Until `see` supplies a new one, `settled_at`
    // answers false for this path.
    if (r.seen != content) r.fingerprint.reset();
    r.seen = content;
    r.written_for_peer = true;
    r.written_end = end;
  });
}

bool Ledger::written_for_peer(const Id& path_id, const Id& content) const {
  std::lock_guard g(mu_);
  const std::optional<LedgerRecord> found = records_->find(path_id);
  return found && found->written_for_peer && found->seen == content;
}

void Ledger::passed(const Id& path_id, uint64_t offset) {
  bool wake = false;
  {
    std::lock_guard g(mu_);
    const std::optional<LedgerRecord> found = records_->find(path_id);
    if (!found) return;
    const LedgerRecord& r = *found;
    // The record goes once `offset` has reached the end of what was written: with `written_end`
    // 120, `passed` at 119 keeps it and at 120 erases it. A non-zero agreed or seen `Id` keeps it
    // in either case.
    if (!r.agreed.is_zero() || !r.seen.is_zero() || !r.written_for_peer || r.written_end > offset) {
      return;
    }
    wake = apply_locked(path_id, std::nullopt);
  }
  if (wake) start_writer();
}

void Ledger::erase(const Id& path_id) {
  bool wake = false;
  {
    std::lock_guard g(mu_);
    wake = apply_locked(path_id, std::nullopt);
  }
  if (wake) start_writer();
}

void Ledger::start_writer() {
  // Made by `open_blocking` only, so always held by a shared pointer; the writer holds one too.
  // Detached, owned by nobody: it ends by itself once every queued change is written or a write
  // fails (the next change then starts another), or with its runtime.
  auto task = [self = shared_from_this()]() -> awaitable<void> { co_await self->run_writer(); };
  // `ex_` is set here, since `apply_locked` asks for a writer only when there is an executor.
  async_util::spawn(*ex_, std::move(task)).detach();
}

awaitable<void> Ledger::run_writer() {
  // `writing_` is held for this task (see `apply_locked`); a round hands it back.
  for (;;) {
    // File writes and flushes can block for long, so they run off the task's own thread.
    Status s = co_await async_util::spawn_blocking([this] { return write_round_blocking(false); });
    if (!s.ok()) {
      DOVRANEL_ERROR(kTarget, "Could not write the ledger {}: {}", path_to_string(file_), s.error().text());
      co_return;
    }
    std::lock_guard g(mu_);
    // Either a flush has claimed the next round, or nothing is left to write. Checking and
    // claiming under one lock keeps two rounds from overlapping.
    if (writing_ || written_ >= changes_) co_return;
    writing_ = true;
  }
}

// One round: takes the queue, appends it or compacts the file, flushes if asked or needed, then
// publishes the outcome. The caller must have set `writing_`, which the round clears. That claim
// is why `fd_`, the file sizes and the unflushed copy are used here without `mu_`.
Status Ledger::write_round_blocking(bool sync) {
  Bytes bytes;
  Bytes kept;  // The queued records, put back when a compaction fails.
  uint64_t count = 0, kept_count = 0, target = 0;
  bool compact = false;
  std::vector<Id> ids;  // A compaction's paths.
  {
    std::lock_guard g(mu_);
    // Changes up to this count are in the file or in what this round takes; later ones belong to
    // the next round.
    target = changes_;
    // A flush waits for this round: it flushes too, rather than leaving that to a round of the
    // flush's own after it.
    if (flush_wanted_ > durable_) sync = true;
    // With 1000 paths, a log of more than 2000 records plus the slack is rewritten. The slack
    // keeps a small ledger from being compacted every few changes.
    compact = logged_ + pending_count_ > 2 * records_->size() + kCompactSlack;
    if (compact) {
      ids = records_->ids();
      // The map already reflects these records, so a compaction need not write them; they are set
      // aside in case it fails.
      kept.swap(pending_);
      kept_count = std::exchange(pending_count_, 0);
    } else {
      bytes.swap(pending_);
      count = std::exchange(pending_count_, 0);
    }
  }
  // Unflushed records are also held in memory for a possible rewrite, and this bounds that copy.
  if (unsynced_.size() + bytes.size() > kMaxUnflushed) sync = true;
  Status s;
  bool synced = false;
  bool flush_failed = false;
  uint64_t compacted_size = 0;
  if (compact) {
    // Written beside the ledger and renamed over it, so that a crash leaves either the old file or
    // the complete new one under the name.
    Path next = file_;
    next += ".new";
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      s = Error::from_errno(errno);
    } else {
      // The records are framed and written a piece at a time (the lock held for one piece), not
      // the whole file at once. A record changed once its piece is framed was queued as well
      // and follows in the next round; one changed before is framed as it is then, at least as
      // new as at `target`; one erased meanwhile is left out, its erasure queued.
      bytes.assign(kMagic.begin(), kMagic.end());
      for (size_t at = 0; s.ok() && at < ids.size();) {
        {
          std::lock_guard g(mu_);
          // The size is tested before a record is added, so a piece may exceed the limit by one
          // record.
          for (; at < ids.size() && bytes.size() < kCompactPiece; ++at) {
            if (records_->frame_put(ids[at], bytes)) ++count;
          }
        }
        s = write_all(fd, ByteView(bytes));
        compacted_size += bytes.size();
        bytes.clear();
      }
      // Without paths the loop did not run, yet the new file still needs its header.
      if (s.ok() && ids.empty()) {
        s = write_all(fd, ByteView(bytes));
        compacted_size += bytes.size();
      }
      // Must precede the rename, or a crash could leave the ledger's name on content that had not
      // reached the disk.
      if (s.ok()) s = sync_data(fd);
      ::close(fd);
      if (s.ok() && ::rename(next.c_str(), file_.c_str()) != 0) s = Error::from_errno(errno);
      if (s.ok()) s = sync_parent(file_);
      if (s.ok()) {
        // The descriptor just used was write-only and not in append mode; later rounds need one
        // that appends to the new file.
        const int again = ::open(file_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (again < 0) {
          s = Error::from_errno(errno);
        } else {
          ::close(fd_);
          fd_ = again;
          file_size_ = synced_size_ = compacted_size;
          // The new file is flushed and covers these records, so they need not be kept for a
          // rewrite.
          unsynced_.clear();
          unsynced_count_ = 0;
          synced = true;
        }
      }
      if (!s.ok()) ::unlink(next.c_str());
    }
  } else {
    if (!bytes.empty()) {
      s = write_all(fd_, ByteView(bytes));
      if (s.ok()) {
        file_size_ += bytes.size();
        // A copy is kept until the next good flush, because a failed one means writing these
        // records again.
        unsynced_.insert(unsynced_.end(), bytes.begin(), bytes.end());
        unsynced_count_ += count;
      } else {
        // Whatever part of it reached the file goes again: appends go on after whole records.
        (void)::ftruncate(fd_, static_cast<off_t>(file_size_));
      }
    }
    if (s.ok() && sync) {
      // With nothing appended since the last good flush there is nothing to flush, and the round
      // still counts as synced.
      if (file_size_ > synced_size_) s = sync_data(fd_);
      if (s.ok()) {
        synced_size_ = file_size_;
        unsynced_.clear();
        unsynced_count_ = 0;
        synced = true;
      } else {
        // After a failed flush the written pages may or may not reach the disk: everything
        // since the last good flush is written again, and flushed, by a later round.
        flush_failed = true;
        (void)::ftruncate(fd_, static_cast<off_t>(synced_size_));
        file_size_ = synced_size_;
      }
    }
  }
  if (!s.ok()) s = ledger_error(file_, s.error());
  uint64_t round = 0;
  {
    std::lock_guard g(mu_);
    if (s.ok()) {
      written_ = std::max(written_, target);
      if (synced) durable_ = std::max(durable_, target);
      // After a compaction the file holds just the records framed into it, so the count starts
      // over.
      logged_ = compact ? count : logged_ + count;
      if (compact) ++compactions_;
    } else if (flush_failed) {
      // This round's records are among those taken back; earlier rounds had counted theirs.
      logged_ -= unsynced_count_ - count;
      // Put in front: the queue may have gained newer changes during the round, and replay lets
      // the last record of a path win.
      pending_.insert(pending_.begin(), unsynced_.begin(), unsynced_.end());
      // If earlier rounds appended 7 records and this one 3, all 10 are queued again while
      // `logged_` falls by 7, as this round's 3 had not been added to it.
      pending_count_ += unsynced_count_;
      unsynced_.clear();
      unsynced_count_ = 0;
      // Records once counted as written are queued again, so the writer must see work left to do.
      written_ = durable_;
    } else {
      // A failed compaction returns the records it set aside, not the framed pieces in `bytes`;
      // the old file still needs just those.
      Bytes& back = compact ? kept : bytes;
      pending_.insert(pending_.begin(), back.begin(), back.end());
      pending_count_ += compact ? kept_count : count;
    }
    if (!s.ok()) {
      // A waiting flush compares this with its mark to learn that a round failed after it began.
      ++failures_;
      last_error_ = s.error();
    }
    writing_ = false;
    round = rounds_.borrow() + 1;
  }
  round_ended_.notify_all();
  // Wakes the flushes waiting as tasks, as `round_ended_` does for the blocking ones; both then
  // look at the state again.
  rounds_.send(round);
  return s;
}

Ledger::FlushMark Ledger::flush_mark() const {
  std::lock_guard g(mu_);
  // Both are read under one lock: the changes the flush must see durable, and the failures that
  // happened before it and are not its concern.
  return FlushMark{changes_, failures_};
}

// Decides a flush's next step: a result when it is over, otherwise nothing. `lead` set to true
// means the caller now holds `writing_` and must run a round; left false, it must wait for the
// running one.
std::optional<Status> Ledger::flush_turn(const FlushMark& mark, bool& lead) {
  std::lock_guard g(mu_);
  // Tested before the failures, so a flush whose changes are durable succeeds even if some round
  // failed meanwhile.
  if (durable_ >= mark.changes) return Status();
  if (failures_ != mark.failures) return *last_error_;
  if (!writing_) {
    writing_ = lead = true;
  } else {
    // Asks the running round to flush too. If that round has already passed the point where it
    // looks, the flush takes another turn after it.
    flush_wanted_ = std::max(flush_wanted_, mark.changes);
  }
  return std::nullopt;
}

awaitable<Status> Ledger::flush() {
  // Subscribed before the first look at the state, so a round that ends between `flush_turn` and
  // the wait still shows as a change.
  async_util::WatchReceiver<uint64_t> rounds = rounds_.subscribe();
  const FlushMark mark = flush_mark();
  for (;;) {
    bool lead = false;
    // A round's own status is not used: this call reads the outcome from `durable_` and
    // `failures_`, whoever ran the round.
    if (std::optional<Status> done = flush_turn(mark, lead)) co_return std::move(*done);
    if (lead) {
      (void)co_await async_util::spawn_blocking([this] { return write_round_blocking(true); });
    } else {
      (void)co_await rounds.changed();
    }
  }
}

// The same loop as `flush` for a caller outside a coroutine; it runs the round on its own thread
// or sleeps until one ends.
Status Ledger::flush_blocking() {
  const FlushMark mark = flush_mark();
  for (;;) {
    bool lead = false;
    if (std::optional<Status> done = flush_turn(mark, lead)) return std::move(*done);
    if (lead) {
      (void)write_round_blocking(true);
    } else {
      std::unique_lock g(mu_);
      round_ended_.wait(g, [&] {
        // Tested under `mu_`, so a round that ended before the wait is not missed. `!writing_`
        // alone suffices to wake: this flush may then lead the next round.
        return !writing_ || durable_ >= mark.changes || failures_ != mark.failures;
      });
    }
  }
}

}  // namespace dovranel::ledger
