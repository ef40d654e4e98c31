// The shared model records of dovranel: blobs, the records that travel with them, the journal's
// records and positions, the shared settings record, and two small process helpers.
//
// What is here:
//  - `SharedBytes`, an immutable reference-counted byte buffer (or a slice of one); blob bytes
//    and blob pieces travel in it, so copies are cheap and a parsed blob points into the bytes
//    it was parsed from;
//  - `Header`, `Blob` (its five kinds, the "h" and "i" builders and the parser), `BlobPart`,
//    `RwMode`, `Namespace`;
//  - `Timestamp` (UTC, nanoseconds, written as RFC 3339 text), `Event`, `EventKind`,
//    `ChangelistEntry`, `Changelist`, `LogOffset` and the CRC-32K it carries;
//  - `Config`, the immutable settings record shared through `std::shared_ptr<const Config>`;
//  - `log_unit_err` and `get_bin_path`.
// Content identifiers (`Id`) live in hash.h; the wire messages that carry these records live in
// prot.h.
//
// Every record has the binary record encoding of codec.h (fields in declaration order). Display
// forms are `fmt::formatter` specialisations (also reachable through `operator<<`); debug forms
// are `debug_string(x)`, in the structure style `Name { field: value, ... }`.
//
// Thread rules: none; everything here is a plain value, except `Config`, which is immutable
// once shared and so may be read from any thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "base/hash.h"
#include "base/metrics.h"
#include "shared.h"

namespace dovranel {

// ---- Shared byte buffers -------------------------------------------------------------------

// An immutable view of bytes owned by a reference-counted buffer. Copies share the buffer;
// `slice` shares it too. Compared by content. The empty value owns nothing.
class SharedBytes {
 public:
  SharedBytes() = default;
  // Freezes `bytes` into a new shared buffer (no copy of the contents).
  explicit SharedBytes(Bytes bytes);
  // A new buffer holding a copy of `bytes`.
  static SharedBytes copy_of(ByteView bytes);
  // A view of `bytes`, which `owner` keeps alive and unchanged for as long as any view of it
  // lives (no copy).
  static SharedBytes borrowing(std::shared_ptr<const void> owner, ByteView bytes);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  ByteView view() const { return {data(), size_}; }
  operator ByteView() const { return view(); }  // NOLINT: a view of the same bytes
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  // The bytes [offset, offset + n) of this view, sharing the buffer. Precondition:
  // offset + n <= size().
  SharedBytes slice(size_t offset, size_t n) const;
  // A copy of the bytes.
  Bytes to_vec() const { return Bytes(begin(), end()); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Encoded as a byte string: u64 length, then the bytes, which a lending writer
// (`codec::Writer::lending`) may leave where they lie. Decoding copies into a new buffer, or,
// when the reader's input has an owner (`codec::Reader::owner`), borrows the bytes from it.
void encode_value(codec::Writer& w, const SharedBytes& b);
void decode_value(codec::Reader& r, SharedBytes& b);

// ---- Blobs ---------------------------------------------------------------------------------

// What a file or link blob says about its content; encoded as 3 bytes, each 0 or 1.
struct Header {
  bool is_executable = false;
  // The content is the encoded target of a symbolic link, not file data.
  bool is_symlink = false;
  // The content passed through the encryption layer of the file-system stack.
  bool is_encrypted = false;
  DOVRANEL_FIELDS(is_executable, is_symlink, is_encrypted)
  friend bool operator==(const Header&, const Header&) = default;
};

// A finished blob: its bytes and its `Id`.
struct BlobBytes {
  SharedBytes bytes;
  Id id;
};

// The parsed form of a blob. Its kind is its last byte:
//   "h" content || 3 header bytes || "h"   a file that fits one chunk, or a symbolic link
//   "b" content || "b"                     one chunk of a longer file; also a path blob
//   "d"                                    a directory (`Id` all 0xFF)
//   "-"                                    nothing at the path (`Id` all 0x00)
//   "i" (Header, list of Id) || "i"        a longer file as the list of its chunk blobs
// "h" and "i" blobs are named by their hash with bit 0 of byte 0 set to `is_executable`.
struct Blob {
  struct WithHeader {
    Header header;
    SharedBytes content;  // Points into the parsed bytes.
    friend bool operator==(const WithHeader&, const WithHeader&) = default;
  };
  struct Bytes {
    SharedBytes content;  // Points into the parsed bytes.
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };
  struct Dir {
    friend bool operator==(const Dir&, const Dir&) = default;
  };
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Indirect {
    Header header;
    std::vector<Id> ids;
    friend bool operator==(const Indirect&, const Indirect&) = default;
  };

  std::variant<WithHeader, Bytes, Dir, Missing, Indirect> value;

  // The "h" blob of `content` (consumed): content, the 3 header bytes, "h"; named by its hash
  // with bit 0 of byte 0 set to `header.is_executable`. Never fails.
  static BlobBytes header_bytes(const Header& header, ::dovranel::Bytes content);
  // The "i" blob of the chunk `Id`s: the encoded (header, ids) pair, then "i"; named as above.
  static BlobBytes indirect_bytes(const Header& header, const std::vector<Id>& ids);

  // The blob "-" (nothing at the path) with the all-zero `Id`; every call shares one buffer.
  static BlobBytes missing_bytes();

  // Parses a blob by its last byte. The content of "h" and "b" blobs shares `bytes`' buffer.
  // Bytes before "d" or "-" are ignored, as are bytes after an "i" blob's list. Fails with
  // "invalid blob kind" (empty input or an unknown last byte), "too short for header" (an "h"
  // blob of fewer than 4 bytes), or the decoder's text for a bad header or "i" body; every
  // failure is of kind `Permanent`.
  static Result<Blob> parse(const SharedBytes& bytes);

  friend bool operator==(const Blob&, const Blob&) = default;
};

// One piece of a blob in transit.
struct BlobPart {
  uint64_t offset = 0;        // where the piece starts within the blob
  SharedBytes data;           // the piece's bytes
  uint64_t total_length = 0;  // the whole blob's length
  DOVRANEL_FIELDS(offset, data, total_length)
  friend bool operator==(const BlobPart&, const BlobPart&) = default;
};

// The directions a client announces.
struct RwMode {
  bool push = false;
  bool pull = false;
  DOVRANEL_FIELDS(push, pull)
  friend bool operator==(const RwMode&, const RwMode&) = default;
};

// The scope of one synchronised folder's blobs and journal; usually held as
// `std::shared_ptr<const Namespace>` (which encodes and displays as the record itself).
struct Namespace {
  std::string user_id;
  std::string folder;
  DOVRANEL_FIELDS(user_id, folder)
  friend auto operator<=>(const Namespace&, const Namespace&) = default;
  friend bool operator==(const Namespace&, const Namespace&) = default;
};

// ---- Journal records -----------------------------------------------------------------------

// A moment in UTC with nanosecond resolution, between 0000-01-01T00:00:00Z and
// 9999-12-31T23:59:59.999999999Z (the years a four-digit RFC 3339 year can hold). The default
// value is 1970-01-01T00:00:00Z.
//
// Encoded as its RFC 3339 text (u64 length, then the ASCII text).
class Timestamp {
 public:
  Timestamp() = default;
  // Any instant `sys_time` can hold (years 1677 to 2262) is in range.
  static Timestamp from_sys_time(std::chrono::sys_time<std::chrono::nanoseconds> t);
  // Seconds since 1970-01-01T00:00:00Z (negative before) and nanoseconds within the second;
  // fails with "input is out of range" outside the range above or when nanos >= 10^9.
  static Result<Timestamp> from_unix(int64_t seconds, uint32_t nanos);
  // The system clock's current time. Code that stamps records takes its time from the injected
  // clock instead; this is for that clock's real implementation.
  static Timestamp now_utc();

  // "YYYY-MM-DDTHH:MM:SS", then "" when the nanoseconds are 0, "." and 3 digits for whole
  // milliseconds, "." and 6 digits for whole microseconds, else "." and 9 digits; then "Z".
  std::string to_rfc3339() const;
  // Parses an RFC 3339 date-time ("T", "t" or a space between date and time; any number of
  // fraction digits, those after the ninth ignored; "Z", "z" or a numeric offset) and converts
  // it to UTC. Fails with "input contains invalid characters", "premature end of input",
  // "trailing input" or "input is out of range" (a field outside its range, an impossible day,
  // a leap second, or an instant outside the range above once converted to UTC).
  static Result<Timestamp> parse_rfc3339(std::string_view text);

  int64_t unix_seconds() const { return seconds_; }
  uint32_t nanos() const { return nanos_; }

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  Timestamp(int64_t seconds, uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;
};

void encode_value(codec::Writer& w, const Timestamp& t);
// Fails the decoding with the parser's message when the text is not a valid date-time.
void decode_value(codec::Reader& r, Timestamp& t);

// A change of one path's content.
struct Write {
  Id path;    // the `Id` of the path blob
  Id before;  // the content the producer had indexed before the change
  Id after;   // the new content
  DOVRANEL_FIELDS(path, before, after)
  friend bool operator==(const Write&, const Write&) = default;
};

// The payload of an event: a tagged variant whose only variant is `Write` (index 0).
struct EventKind {
  std::variant<Write> value;
  DOVRANEL_FIELDS(value)
  friend bool operator==(const EventKind&, const EventKind&) = default;
};

// One journal record. Encodes as 108 bytes plus the length of the timestamp text.
struct Event {
  Timestamp timestamp;  // when the producing client made the record
  Uuid uuid;            // random, chosen by the producer; acknowledgements name it
  EventKind data;
  Uuid source;  // `unique_id` of the producing machine
  DOVRANEL_FIELDS(timestamp, uuid, data, source)
  friend bool operator==(const Event&, const Event&) = default;
};

// The content of a path before the first and after the last event of a range.
struct ChangelistEntry {
  Id before;
  Id after;
  DOVRANEL_FIELDS(before, after)
  friend bool operator==(const ChangelistEntry&, const ChangelistEntry&) = default;
};

// The net effect of a range of events: path `Id` to entry. Encodes in the map's iteration
// order, which is unspecified; decoding accepts any order (a repeated key keeps its last entry).
struct Changelist {
  std::unordered_map<Id, ChangelistEntry> entries;
  DOVRANEL_FIELDS(entries)
  friend bool operator==(const Changelist&, const Changelist&) = default;
};

// Continues a CRC-32K checksum (Koopman's polynomial 0x741B8CD7, reflected, start and end
// inverted) from `crc` over `data`. Continuing from 0 over A and then B equals one pass over A
// followed by B; the CRC of "123456789" from 0 is 0x2D3DD0AE.
uint32_t crc32k(uint32_t crc, ByteView data);

// A position in one namespace's journal: the number of events before it and the CRC-32K of
// their concatenated encodings. The empty journal is {0, 0}.
struct LogOffset {
  uint64_t index = 0;
  uint32_t checksum = 0;
  DOVRANEL_FIELDS(index, checksum)

  // Advances over `event`: index + 1, checksum continued over the event's encoding.
  void inc(const Event& event);

  friend bool operator==(const LogOffset&, const LogOffset&) = default;
};

// ---- Settings ------------------------------------------------------------------------------

// The immutable settings record built once by the daemon control routine and shared as
// `std::shared_ptr<const Config>`. The member initialisers are the values the daemon uses;
// the daemon also sets `metrics` and `data_dir` (the main directory).
struct Config {
  // A file of at most this many bytes is read as one chunk; longer files are cut into chunks of
  // this size.
  uint64_t file_chunk_size = 1048576;
  // Split evenly (rounded down) into the read and the write permits of the tree-as-blobs layer.
  uint64_t fs_permits = 200;
  // Split evenly (rounded down) into the two permit pools of the blob-sync operations.
  uint64_t blob_permits = 50;
  // A client root keeps the blobs nobody holds any more (an acknowledged event's, a written
  // entry's) only within this many bytes, the latest first; see `db::HoldingBlobStore`. What
  // is still needed is held, not cached: the cache only spares fetching again a blob asked for
  // soon after it was let go (an entry written again, a long file's chunks across the attempts
  // of its write), so it holds a few chunks' worth, as the serving side's blobs stored last do.
  uint64_t client_blob_cache_bytes = 8ull << 20;
  // Where encrypted connections count their bytes; null means no counting.
  std::shared_ptr<::dovranel::metrics::MetricsAggregator> metrics;
  // Heartbeat pair, used crosswise: a client-role writer sends a heartbeat after half of
  // `heartbeat_first` without sending and a server-role watchdog closes after all of it without
  // receiving; `heartbeat_second` is the server-role writer's period and the client-role
  // watchdog's time-out.
  std::chrono::nanoseconds heartbeat_first = std::chrono::seconds(8);
  std::chrono::nanoseconds heartbeat_second = std::chrono::seconds(8);
  // Capacity of each of a connection's two bounded message queues; at least 1.
  uint64_t outgoing_queue_size = 2;
  // How long a client waits for its connection to its source of truth.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  // How long the rescan thread gathers paths after the first before rescanning.
  std::chrono::nanoseconds rescan_window = std::chrono::seconds(12);
  // Base of the per-root state files; absent means a fresh temporary directory.
  std::optional<std::filesystem::path> data_dir;
  // When present, each encrypted connection sets its TCP send and receive buffers to this size.
  std::optional<uint64_t> socket_buffer_size;
  // When true, a read of a regular file takes `is_executable` from bit 0 of byte 0 of the
  // content `Id` already known for the path (unless that `Id` is all zero) instead of the
  // file's permission bit.
  bool executable_from_index = false;
  // How long a new encrypted connection waits for the peer's 24 nonce bytes. Listeners accept
  // unauthenticated sockets, so a peer that never sends them must not hold a connection open.
  std::chrono::nanoseconds nonce_exchange_timeout = std::chrono::seconds(10);

  // The settings of the local control channel's connections: a copy of `config` without
  // `metrics` and with both heartbeat durations 1,000,000 s. Releases `config`. Precondition:
  // `config` is not null.
  static std::shared_ptr<const Config> for_daemon(std::shared_ptr<const Config> config);
};

// ---- Process helpers -----------------------------------------------------------------------

// The last step of background work nobody awaits: on failure logs "<label>: <error>" at ERROR
// (target "dovranel::common") and drops the error; a success is silent.
void log_unit_err(std::string_view label, const Status& result);

// Raises this process's soft limit on open files to its hard limit, and returns the soft limit
// then in force (as it was, when it cannot be raised or read: 1024 when unknown).
uint64_t raise_open_file_limit();

// The path of the running program's executable. When that file no longer exists (removed or
// replaced since the program started), `dir` / "dovranel" if that exists. Fails with "cannot get
// executable path" or "cannot find executable (own path no longer exists)".
Result<std::filesystem::path> get_bin_path(const std::filesystem::path& dir);

// The choice `get_bin_path` makes, given what the system reported as the executable's path
// (the text of /proc/self/exe, possibly ending in " (deleted)") or the failure to read it.
Result<std::filesystem::path> choose_bin_path(const Result<std::filesystem::path>& own,
                                              const std::filesystem::path& dir);

// ---- Text forms ----------------------------------------------------------------------------

// Display forms:
//   Namespace    "<user_id>/<folder>"
//   EventKind    "<path>: <before> -> <after>" (short `Id` forms)
//   Event        as its `data`
//   LogOffset    "<index>-<checksum as 8 lower-case hex digits>", e.g. "17-0000001f"
//   Timestamp    its RFC 3339 text
std::string to_string(const Namespace& ns);
std::string to_string(const EventKind& kind);
std::string to_string(const Event& event);
std::string to_string(const LogOffset& offset);

// Debug forms, e.g. `LogOffset { index: 17, checksum: 31 }`, `Namespace { user_id: "u1",
// folder: "docs" }`, `Changelist({<id>: ChangelistEntry { before: <id>, after: <id> }})`, with
// `Id`s in their 32-digit form and byte buffers as lists of numbers.
std::string debug_string(const BlobPart& part);
std::string debug_string(const RwMode& mode);
std::string debug_string(const Namespace& ns);
std::string debug_string(const Write& write);
std::string debug_string(const EventKind& kind);
std::string debug_string(const Event& event);
std::string debug_string(const ChangelistEntry& entry);
std::string debug_string(const Changelist& changelist);
std::string debug_string(const LogOffset& offset);

std::ostream& operator<<(std::ostream& os, const Namespace& ns);
std::ostream& operator<<(std::ostream& os, const EventKind& kind);
std::ostream& operator<<(std::ostream& os, const Event& event);
std::ostream& operator<<(std::ostream& os, const LogOffset& offset);
std::ostream& operator<<(std::ostream& os, const Timestamp& t);
// GoogleTest output of records without a display form.
void PrintTo(const BlobPart& part, std::ostream* os);
void PrintTo(const RwMode& mode, std::ostream* os);
void PrintTo(const ChangelistEntry& entry, std::ostream* os);
void PrintTo(const Changelist& changelist, std::ostream* os);
void PrintTo(const Blob& blob, std::ostream* os);

}  // namespace dovranel

template <>
struct std::hash<dovranel::Namespace> {
  size_t operator()(const dovranel::Namespace& ns) const noexcept {
    size_t a = std::hash<std::string>()(ns.user_id);
    size_t b = std::hash<std::string>()(ns.folder);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

#define DOVRANEL_COMMON_FORMATTER(Type)                                               \
  template <>                                                                         \
  struct fmt::formatter<Type> : fmt::formatter<std::string_view> {                    \
    template <class Ctx>                                                              \
    auto format(const Type& v, Ctx& ctx) const {                                      \
      return fmt::formatter<std::string_view>::format(::dovranel::to_string(v), ctx); \
    }                                                                                 \
  };

DOVRANEL_COMMON_FORMATTER(dovranel::Namespace)
DOVRANEL_COMMON_FORMATTER(dovranel::EventKind)
DOVRANEL_COMMON_FORMATTER(dovranel::Event)
DOVRANEL_COMMON_FORMATTER(dovranel::LogOffset)
#undef DOVRANEL_COMMON_FORMATTER

template <>
struct fmt::formatter<dovranel::Timestamp> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dovranel::Timestamp& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.to_rfc3339(), ctx);
  }
};

// A namespace behind a shared pointer displays as the namespace.
template <class NS>
  requires std::is_same_v<std::remove_const_t<NS>, dovranel::Namespace>
struct fmt::formatter<std::shared_ptr<NS>> : fmt::formatter<dovranel::Namespace> {
  template <class Ctx>
  auto format(const std::shared_ptr<NS>& ns, Ctx& ctx) const {
    return fmt::formatter<dovranel::Namespace>::format(*ns, ctx);
  }
};
