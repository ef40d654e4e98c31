/*
 * Implements the shared byte buffers, blob format, UTC timestamps, journal checksum and text forms
 * that the program's records are built from. The blob builders end each blob with a kind byte, and
 * the parser switches on that last byte and hands out slices of the same buffer, so content is not
 * copied. Timestamps hold floored seconds plus non-negative nanoseconds, and their record encoding
 * is their RFC 3339 text, read back through a cursor that keeps its first error. Journal positions
 * chain a CRC over encoded events, so they depend on the exact bytes of those encodings, timestamp
 * text included.
 */
#include "base/common.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/log.h"

namespace dovranel {

// ---- Shared byte buffers -------------------------------------------------------------------

SharedBytes::SharedBytes(Bytes bytes) : size_(bytes.size()) {
  // The initialiser list has already read the size, before this move empties the argument. The
  // data pointer must likewise be taken before buf is moved into owner_, which leaves buf null.
  auto buf = std::make_shared<const Bytes>(std::move(bytes));
  data_ = buf->data();
  owner_ = std::move(buf);
}

// The owner's type is erased, so something other than a byte vector can keep a view alive, such as
// the owner of a reader's input in decode_value.
SharedBytes SharedBytes::borrowing(std::shared_ptr<const void> owner, ByteView bytes) {
  SharedBytes s;
  s.owner_ = std::move(owner);
  s.data_ = bytes.data();
  s.size_ = bytes.size();
  return s;
}

SharedBytes SharedBytes::copy_of(ByteView bytes) {
  return SharedBytes(Bytes(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::slice(size_t offset, size_t n) const {
  // Written as a subtraction so that it cannot wrap. With size 10 and offset 4, a huge n fails n >
  // 6, whereas offset + n could overflow to a small number and pass. The first test keeps size_ -
  // offset from going below zero. Offset 10 with n 0 is allowed and gives an empty slice.
  if (offset > size_ || n > size_ - offset) throw Fault("SharedBytes::slice");
  SharedBytes s;
  s.owner_ = owner_;
  s.data_ = data_ + offset;
  s.size_ = n;
  return s;
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
  // Empty values are settled before memcmp, since a default-constructed one has a null data
  // pointer, which memcmp must not be given even for length 0.
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

void encode_value(codec::Writer& w, const SharedBytes& b) {
  codec::encode_len(w, b.size());
  w.put_lendable(b.view());
}

void decode_value(codec::Reader& r, SharedBytes& b) {
  uint64_t n = r.get_int<uint64_t>();
  if (!r.ok()) return;
  // The declared length is trusted only as far as the input goes.
  if (n > r.remaining()) {
    r.fail("io error: failed to fill whole buffer");
    return;
  }
  std::optional<ByteView> v = r.take_view(static_cast<size_t>(n));
  if (!v) return;
  // A borrowed view keeps the owner alive, so a small decoded value can hold on to the whole input
  // it came from. Without an owner nothing guarantees that the input outlives this call, hence the
  // copy.
  if (r.owner() != nullptr) {
    b = SharedBytes::borrowing(r.owner(), *v);
  } else {
    b = SharedBytes::copy_of(*v);
  }
}

// ---- Blobs ---------------------------------------------------------------------------------

namespace {

// One byte for each of the three flags in Header. The parser finds the header by counting this
// many bytes back from the kind byte.
constexpr size_t kHeaderSize = 3;

// The hash covers the whole blob, kind byte included, and the executable bit is written over it
// afterwards. Code that checks bytes against such an Id must allow for that one bit.
Id executable_id(ByteView blob, bool is_executable) {
  Id id = Id::hash(blob);
  id.set_exec_bit(is_executable);
  return id;
}

}  // namespace

// The header goes after the content, so the caller's buffer is extended in place and the parser
// can return the content as a slice from offset 0. For example, the content "hi" with only
// is_executable set becomes 'h' 'i' 1 0 0 'h', six bytes in all.
BlobBytes Blob::header_bytes(const Header& header, ::dovranel::Bytes content) {
  codec::Writer w;
  codec::encode_value(w, header);
  ::dovranel::Bytes h = w.take();
  // The parser locates the header by position alone, so any other width would yield blobs that
  // cannot be read back.
  if (h.size() != kHeaderSize) throw Fault("header must encode to 3 bytes");
  content.reserve(content.size() + kHeaderSize + 1);
  content.insert(content.end(), h.begin(), h.end());
  content.push_back('h');
  SharedBytes bytes(std::move(content));
  // The Id needs its own statement: braced initialisers run left to right, so hashing inside the
  // return would read bytes after it had been moved from.
  Id id = executable_id(bytes, header.is_executable);
  return {std::move(bytes), id};
}

BlobBytes Blob::indirect_bytes(const Header& header, const std::vector<Id>& ids) {
  using codec::encode_value;
  // The first pass only measures, so that the second can reserve its buffer at once, with one more
  // byte for the trailing 'i'. Both passes must encode the same values, or the measured size is
  // wrong.
  codec::Writer counter = codec::Writer::counting();
  encode_value(counter, header);
  encode_value(counter, ids);
  codec::Writer w;
  w.reserve(counter.size() + 1);
  encode_value(w, header);
  encode_value(w, ids);
  ::dovranel::Bytes out = w.take();
  out.push_back('i');
  SharedBytes bytes(std::move(out));
  Id id = executable_id(bytes, header.is_executable);
  return {std::move(bytes), id};
}

BlobBytes Blob::missing_bytes() {
  // Built on the first call; the language runs this initialisation once even when several threads
  // arrive together.
  static const SharedBytes bytes(::dovranel::Bytes{'-'});
  return BlobBytes{bytes, Id::missing()};
}

Result<Blob> Blob::parse(const SharedBytes& bytes) {
  // Bytes that do not decode never will: every failure here is permanent.
  const size_t n = bytes.size();
  // Also protects the n - 1 index below from wrapping.
  if (n == 0) return permanent_error("invalid blob kind");
  switch (bytes[n - 1]) {
    case 'b':
      return Blob{Bytes{bytes.slice(0, n - 1)}};
    case 'd':
      return Blob{Dir{}};
    case '-':
      return Blob{Missing{}};
    case 'h': {
      // Keeps n - 1 - kHeaderSize from wrapping. With n = 6 the header is bytes 2 to 4 and the
      // content bytes 0 and 1; with n = 4 the content is empty, which is valid.
      if (n < kHeaderSize + 1) return permanent_error("too short for header");
      Result<Header> header = decode<Header>(bytes.view().subspan(n - 1 - kHeaderSize, kHeaderSize));
      if (!header.ok()) return header.error().with_kind(ErrorKind::Permanent);
      return Blob{WithHeader{*header, bytes.slice(0, n - 1 - kHeaderSize)}};
    }
    case 'i': {
      codec::Reader r(bytes.view().first(n - 1));
      Indirect ind;
      codec::decode_value(r, ind.header);
      codec::decode_value(r, ind.ids);
      if (!r.ok()) return permanent_error(r.error());
      return Blob{std::move(ind)};
    }
    default:
      return permanent_error("invalid blob kind");
  }
}

// ---- Timestamps ----------------------------------------------------------------------------

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the era-based algorithms of
// the civil calendar, exact for every year the type holds).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: y = -1 gives -400
  // / 400 = -1, and yoe becomes 399 instead of -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. The 153 / 5 step reproduces the run of 31- and 30-day
  // months: 1 April has month index 1, and (153 + 2) / 5 + 1 - 1 = 31, the days of March.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves the origin from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil. Day 0 becomes 719468, giving era 4, doe 135080, yoe 369, doy 306
// and month index 10, which is 1 January; the year then goes up by one to 1970 because January
// belongs to the previous March-based year.
constexpr Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out so that a division by 365 gives the year. The last term matters only
  // on the era's final day: for doe 146096 the sum is 145999 and the year 399, where 146000 would
  // give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr int64_t kMinSeconds = days_from_civil(0, 1, 1) * kSecondsPerDay;
constexpr int64_t kMaxSeconds = days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;
// Checks the calendar arithmetic at compile time, so a slip in days_from_civil stops the build.
static_assert(kMinSeconds == -62167219200);
static_assert(kMaxSeconds == 253402300799);

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, because it indexes the table directly.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

// A cursor over the text; the first failure is kept.
class DateTimeParser {
 public:
  explicit DateTimeParser(std::string_view s) : s_(s) {}

  bool failed() const { return error_ != nullptr; }
  const char* error() const { return error_; }
  bool at_end() const { return i_ >= s_.size(); }
  // Once this has been called the reading methods consume nothing more, so parse_rfc3339 can run
  // straight through its fields and test for failure only where a bad value would do harm.
  void fail(const char* e) {
    if (!error_) error_ = e;
  }

  // Exactly `n` decimal digits.
  int64_t digits(int n) {
    // After a failure the result is 0 or a partial number, so callers must look at failed() before
    // relying on it.
    int64_t v = 0;
    for (int k = 0; k < n && !failed(); ++k) {
      if (at_end()) {
        fail(kTooShort);
      } else if (!is_digit(s_[i_])) {
        fail(kInvalid);
      } else {
        v = v * 10 + (s_[i_++] - '0');
      }
    }
    return v;
  }
  // Digits `n` wide, then a check against [lo, hi].
  int64_t field(int n, int64_t lo, int64_t hi) {
    int64_t v = digits(n);
    if (!failed() && (v < lo || v > hi)) fail(kOutOfRange);
    return v;
  }
  // One of the characters in `options`; returns it, or 0 after a failure.
  char one_of(std::string_view options) {
    if (failed()) return 0;
    if (at_end()) {
      fail(kTooShort);
      return 0;
    }
    char c = s_[i_];
    if (options.find(c) == std::string_view::npos) {
      fail(kInvalid);
      return 0;
    }
    ++i_;
    return c;
  }
  // "." and at least one digit, when the next character is "."; the first nine digits give the
  // nanoseconds and the rest are ignored.
  uint32_t fraction() {
    // A missing dot is no failure, since the fraction is optional.
    if (failed() || at_end() || s_[i_] != '.') return 0;
    ++i_;
    if (at_end()) {
      fail(kTooShort);
      return 0;
    }
    if (!is_digit(s_[i_])) {
      fail(kInvalid);
      return 0;
    }
    uint32_t v = 0;
    int used = 0;
    while (!at_end() && is_digit(s_[i_])) {
      // Later digits are consumed but cut off, not rounded, so the value stays at or below
      // 999999999 and never carries into the seconds.
      if (used < 9) {
        v = v * 10 + static_cast<uint32_t>(s_[i_] - '0');
        ++used;
      }
      ++i_;
    }
    // Scales a short fraction up to nanoseconds: ".5" leaves v = 5 after one digit, and eight more
    // factors of ten make 500000000.
    for (; used < 9; ++used) v *= 10;
    return v;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view s_;
  size_t i_ = 0;
  // Null until something fails. Only the pointer is kept, so a message passed to fail must outlive
  // the parser.
  const char* error_ = nullptr;
};

}  // namespace

Timestamp Timestamp::from_sys_time(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  // Rounds down for instants before 1970, keeping the nanoseconds non-negative: -1 ns becomes
  // second -1 with 999999999 ns.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  return Timestamp(secs, static_cast<uint32_t>(rem));
}

Result<Timestamp> Timestamp::from_unix(int64_t seconds, uint32_t nanos) {
  // The private constructor checks nothing. This test keeps the year within the four digits that
  // to_rfc3339 writes and parse_rfc3339 reads.
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos >= kNanosPerSecond) {
    return Error(kOutOfRange);
  }
  return Timestamp(seconds, nanos);
}

Timestamp Timestamp::now_utc() {
  return from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string Timestamp::to_rfc3339() const {
  int64_t days = seconds_ / kSecondsPerDay;
  int64_t sod = seconds_ % kSecondsPerDay;
  // Rounds down as well: second -1 becomes day -1 with 86399 seconds, which prints as
  // 1969-12-31T23:59:59Z.
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  }
  const Civil c = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                sod / 3600, sod / 60 % 60, sod % 60);
  // Picks the shortest of the fixed widths that loses nothing: 500000000 prints as .500, 1000 as
  // .000001 and 1500 as .000001500. A given value has exactly one text, which the event checksum
  // depends on.
  if (nanos_ == 0) {
  } else if (nanos_ % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos_ / 1'000'000);
  } else if (nanos_ % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos_ / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos_);
  }
  out += 'Z';
  return out;
}

Result<Timestamp> Timestamp::parse_rfc3339(std::string_view text) {
  DateTimeParser p(text);
  const int64_t year = p.digits(4);
  p.one_of("-");
  const int64_t month = p.field(2, 1, 12);
  p.one_of("-");
  const int64_t day = p.digits(2);
  // The failure test must come first: a month that was refused, such as 13, would index past the
  // table in days_in_month.
  if (!p.failed() && (day < 1 || day > days_in_month(year, static_cast<unsigned>(month)))) {
    p.fail(kOutOfRange);
  }
  p.one_of("Tt ");
  const int64_t hour = p.field(2, 0, 23);
  p.one_of(":");
  const int64_t minute = p.field(2, 0, 59);
  p.one_of(":");
  // A leap second (60) has no instant of its own in this type, so it is refused.
  const int64_t second = p.field(2, 0, 59);
  const uint32_t nanos = p.fraction();
  int64_t offset = 0;
  const char sign = p.one_of("Zz+-");
  if (sign == '+' || sign == '-') {
    const int64_t oh = p.field(2, 0, 23);
    p.one_of(":");
    const int64_t om = p.field(2, 0, 59);
    offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  if (!p.failed() && !p.at_end()) p.fail(kTrailing);
  if (p.failed()) return Error(p.error());
  const int64_t local = days_from_civil(year, static_cast<unsigned>(month),
                                        static_cast<unsigned>(day)) *
                            kSecondsPerDay +
                        hour * 3600 + minute * 60 + second;
  // A positive offset means local time is ahead of UTC, so it is subtracted: 01:30+02:00 is 23:30
  // on the day before. That shift can leave the supported years, as 0000-01-01T00:00:00+00:01 does
  // by 60 seconds, so from_unix checks the final instant.
  return from_unix(local - offset, nanos);
}

void encode_value(codec::Writer& w, const Timestamp& t) {
  codec::encode_value(w, t.to_rfc3339());
}

void decode_value(codec::Reader& r, Timestamp& t) {
  std::string text;
  codec::decode_value(r, text);
  if (!r.ok()) return;
  auto parsed = Timestamp::parse_rfc3339(text);
  if (!parsed.ok()) {
    r.fail(parsed.error().text());
    return;
  }
  // Assigned only after a complete parse, so a failed decoding leaves t as it was.
  t = *parsed;
}

// ---- Journal positions ---------------------------------------------------------------------

namespace {

// The polynomial 0x741B8CD7 with its 32 bits in reverse order, to suit a register that shifts
// towards its low bit.
constexpr uint32_t kCrc32kReflected = 0xEB31D82E;

// Entry i is the effect of pushing byte i through eight single-bit steps, which lets crc32k take a
// whole byte per lookup. Entry 128, for example, shifts down to 1 in seven steps, and the eighth
// turns it into the polynomial itself.
constexpr std::array<uint32_t, 256> make_crc32k_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ kCrc32kReflected : v >> 1;
    t[i] = v;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kCrc32kTable = make_crc32k_table();

}  // namespace

uint32_t crc32k(uint32_t crc, ByteView data) {
  // Undoes the inversion that ended the previous call, which is what makes continuing possible.
  // Empty data therefore returns crc unchanged.
  uint32_t v = ~crc;
  for (uint8_t b : data) v = kCrc32kTable[(v ^ b) & 0xFF] ^ (v >> 8);
  return ~v;
}

void LogOffset::inc(const Event& event) {
  index += 1;
  // Events must be applied in journal order, and their encoding must stay the same byte for byte;
  // otherwise the same history yields a different checksum.
  checksum = crc32k(checksum, encode(event));
}

// ---- Settings ------------------------------------------------------------------------------

std::shared_ptr<const Config> Config::for_daemon(std::shared_ptr<const Config> config) {
  // The shared record must not change, so the edits go to a private copy that becomes const on
  // return.
  auto c = std::make_shared<Config>(*config);
  config.reset();
  c->metrics = nullptr;
  // About eleven and a half days, which in practice keeps heartbeats and their time-outs from
  // firing on these connections.
  c->heartbeat_first = std::chrono::seconds(1'000'000);
  c->heartbeat_second = std::chrono::seconds(1'000'000);
  return c;
}

// ---- Process helpers -----------------------------------------------------------------------

void log_unit_err(std::string_view label, const Status& result) {
  if (!result.ok()) DOVRANEL_ERROR("dovranel::common", "{}: {}", label, result.error().text());
}

uint64_t raise_open_file_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // Replaced only when the kernel accepts the change, so the function reports the limit in
    // force, not the one requested.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // "Unlimited" is a special marker value, not a count, so it is mapped to the largest number the
  // caller can receive.
  if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(lim.rlim_cur);
}

Result<std::filesystem::path> choose_bin_path(const Result<std::filesystem::path>& own,
                                              const std::filesystem::path& dir) {
  if (!own.ok()) return Error("cannot get executable path");
  // Once the running file is removed, the kernel reports its old path with " (deleted)"
  // appended, which names nothing, so the text is tested as it stands. Trimming the suffix
  // would find whatever now lives at the old path (for example an update's replacement) and
  // take it for the running program.
  std::error_code ec;
  // The error-code overload does not throw; a path that cannot be examined counts as absent and
  // the search moves on.
  if (std::filesystem::exists(*own, ec)) return *own;
  std::filesystem::path installed = dir / "dovranel";
  if (std::filesystem::exists(installed, ec)) return installed;
  return Error("cannot find executable (own path no longer exists)");
}

namespace {

Result<std::filesystem::path> read_own_path() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::from_errno(errno);
    // readlink cuts a long path short without reporting it, so only a count below the buffer size
    // proves the path complete. A path of exactly 256 bytes is read again with 512. No terminating
    // zero is written, hence the resize to n.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);  // possibly truncated: try again with more room
  }
}

}  // namespace

Result<std::filesystem::path> get_bin_path(const std::filesystem::path& dir) {
  return choose_bin_path(read_own_path(), dir);
}

// ---- Text forms ----------------------------------------------------------------------------

namespace {


// The text forms of events all pass through here. If EventKind gained a second variant, std::get
// would throw for it, so those forms would need their own dispatch.
const Write& write_of(const EventKind& kind) { return std::get<Write>(kind.value); }

}  // namespace

std::string to_string(const Namespace& ns) { return ns.user_id + "/" + ns.folder; }

std::string to_string(const EventKind& kind) {
  const Write& w = write_of(kind);
  return fmt::format("{}: {} -> {}", w.path, w.before, w.after);
}

std::string to_string(const Event& event) { return to_string(event.data); }

std::string to_string(const LogOffset& offset) {
  return fmt::format("{}-{:08x}", offset.index, offset.checksum);
}

// Lists each byte in decimal, so the text grows with the piece: bytes 1, 2 and 255 print as [1, 2,
// 255]. Doubled braces are fmt's escape for a single one.
std::string debug_string(const BlobPart& part) {
  return fmt::format("BlobPart {{ offset: {}, data: [{}], total_length: {} }}", part.offset,
                     fmt::join(part.data.begin(), part.data.end(), ", "), part.total_length);
}

std::string debug_string(const RwMode& mode) {
  return fmt::format("RwMode {{ push: {}, pull: {} }}", mode.push, mode.pull);
}

std::string debug_string(const Namespace& ns) {
  return fmt::format("Namespace {{ user_id: {}, folder: {} }}", debug_quote(ns.user_id),
                     debug_quote(ns.folder));
}

std::string debug_string(const Write& w) {
  return fmt::format("Write {{ path: {}, before: {}, after: {} }}", debug_string(w.path),
                     debug_string(w.before), debug_string(w.after));
}

std::string debug_string(const EventKind& kind) { return debug_string(write_of(kind)); }

std::string debug_string(const Event& e) {
  return fmt::format("Event {{ timestamp: {}, uuid: {}, data: {}, source: {} }}",
                     e.timestamp.to_rfc3339(), e.uuid.to_string(), debug_string(e.data),
                     e.source.to_string());
}

std::string debug_string(const ChangelistEntry& entry) {
  return fmt::format("ChangelistEntry {{ before: {}, after: {} }}", debug_string(entry.before),
                     debug_string(entry.after));
}

std::string debug_string(const Changelist& changelist) {
  std::string out = "Changelist({";
  bool first = true;
  // The map's order is unspecified, so two equal changelists can print differently; compare the
  // records, not this text.
  for (const auto& [id, entry] : changelist.entries) {
    if (!first) out += ", ";
    first = false;
    out += debug_string(id) + ": " + debug_string(entry);
  }
  out += "})";
  return out;
}

std::string debug_string(const LogOffset& offset) {
  return fmt::format("LogOffset {{ index: {}, checksum: {} }}", offset.index, offset.checksum);
}

std::ostream& operator<<(std::ostream& os, const Namespace& ns) { return os << to_string(ns); }
std::ostream& operator<<(std::ostream& os, const EventKind& k) { return os << to_string(k); }
std::ostream& operator<<(std::ostream& os, const Event& e) { return os << to_string(e); }
std::ostream& operator<<(std::ostream& os, const LogOffset& o) { return os << to_string(o); }
std::ostream& operator<<(std::ostream& os, const Timestamp& t) { return os << t.to_rfc3339(); }

void PrintTo(const BlobPart& part, std::ostream* os) { *os << debug_string(part); }
void PrintTo(const RwMode& mode, std::ostream* os) { *os << debug_string(mode); }
void PrintTo(const ChangelistEntry& entry, std::ostream* os) { *os << debug_string(entry); }
void PrintTo(const Changelist& changelist, std::ostream* os) { *os << debug_string(changelist); }

void PrintTo(const Blob& blob, std::ostream* os) {
  // Needs an overload for each kind of blob, so a new kind does not compile until it is handled
  // here. Contents appear only as sizes, and the flags print as digits by default: an executable,
  // unencrypted regular file of 5 bytes shows as WithHeader(100, 5 bytes).
  struct Visitor {
    std::ostream& os;
    void operator()(const Blob::WithHeader& b) const {
      os << "WithHeader(" << b.header.is_executable << b.header.is_symlink
         << b.header.is_encrypted << ", " << b.content.size() << " bytes)";
    }
    void operator()(const Blob::Bytes& b) const { os << "Bytes(" << b.content.size() << " bytes)"; }
    void operator()(const Blob::Dir&) const { os << "Dir"; }
    void operator()(const Blob::Missing&) const { os << "Missing"; }
    void operator()(const Blob::Indirect& b) const {
      os << "Indirect(" << b.header.is_executable << b.header.is_symlink << b.header.is_encrypted
         << ", " << b.ids.size() << " ids)";
    }
  };
  std::visit(Visitor{*os}, blob.value);
}

}  // namespace dovranel
