// The binary record encoding: the one compact layout of every record dovranel stores or sends.
//
// No header, no field names, no version: a reader must know the type it expects, and a type's
// layout is its field order. Integers are little-endian without padding; sizes and counts are
// u64; text and byte strings are a u64 length and the bytes; sequences and maps a u64 count and
// the elements; optionals a 0/1 tag byte; tagged variants a u32 index and the variant's content;
// records their fields in declaration order.
//
// How a type takes part:
//  - A record declares its fields with DOVRANEL_FIELDS(a, b, c) inside the struct body.
//  - std::variant, std::optional, std::vector, std::array, std::pair, std::tuple, std::map,
//    std::unordered_map, std::shared_ptr, std::string, integers and bool are built in; empty
//    structs (unit variants) encode as nothing.
//  - Any other type provides `encode_value(codec::Writer&, const T&)` and
//    `decode_value(codec::Reader&, T&)` in its own namespace (found by argument-dependent
//    lookup).
//
// Decoding keeps the first error and stops consuming input after it, so decoders of records are
// straight-line code and the caller checks `Reader::ok()` once. A declared count never reserves
// memory by itself: sequences grow as their elements are actually read.
//
// Thread rules: none; Writer and Reader are single-owner values.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "shared.h"

namespace dovranel {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

namespace codec {

// The encoding of one integer: its bytes, little-endian.
template <class Int>
  requires std::is_integral_v<Int>
std::array<uint8_t, sizeof(Int)> le_bytes(Int v) {
  using U = std::make_unsigned_t<Int>;
  const U u = static_cast<U>(v);
  std::array<uint8_t, sizeof(Int)> b;
  for (size_t i = 0; i < sizeof(Int); ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
  return b;
}

// The integer whose encoding `b` holds (exactly sizeof(Int) bytes).
template <class Int>
  requires std::is_integral_v<Int>
Int from_le_bytes(std::span<const uint8_t, sizeof(Int)> b) {
  using U = std::make_unsigned_t<Int>;
  U u = 0;
  for (size_t i = 0; i < sizeof(Int); ++i) u |= static_cast<U>(static_cast<U>(b[i]) << (8 * i));
  return static_cast<Int>(u);
}

// Output of an encoding. A counting writer only adds up sizes, so `encode` can size the buffer
// exactly before the writing pass.
class Writer {
 public:
  Writer() = default;
  // Writes into `storage`, emptied first; its capacity is kept (to reuse a buffer).
  explicit Writer(Bytes storage) : out_(std::move(storage)) { out_.clear(); }
  static Writer counting() {
    Writer w;
    w.counting_ = true;
    return w;
  }

  // A byte string that a lending writer left out of its output: where it belongs in the whole
  // encoding, and its bytes.
  struct Lent {
    size_t at;
    ByteView bytes;
  };
  // A writer into `storage` (emptied, its capacity kept) that leaves the byte strings of at
  // least `min_bytes` given to `put_lendable` where they lie instead of copying them: its output
  // lacks them, `lent()` lists them in order, and `size()` counts them. The whole encoding is
  // the output with each lent string put back at its place.
  static Writer lending(Bytes storage, size_t min_bytes) {
    Writer w(std::move(storage));
    w.lend_min_ = min_bytes;
    return w;
  }

  void put(const void* p, size_t n) {
    if (counting_) {
      size_ += n;
    } else {
      const auto* b = static_cast<const uint8_t*>(p);
      out_.insert(out_.end(), b, b + n);
    }
  }
  template <class Int>
  void put_int(Int v) {
    static_assert(std::is_integral_v<Int>);
    if (counting_) {
      size_ += sizeof(Int);
      return;
    }
    const auto b = le_bytes(v);
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // Puts bytes that stay live and unchanged for as long as the output is used (those of an
  // immutable shared buffer): a lending writer may leave them where they lie.
  void put_lendable(ByteView b) {
    if (!counting_ && b.size() >= lend_min_) {
      lent_.push_back(Lent{size(), b});
      lent_bytes_ += b.size();
    } else {
      put(b.data(), b.size());
    }
  }
  void reserve(size_t n) { out_.reserve(n); }
  // Bytes of the encoding written (or counted) so far, lent ones included.
  size_t size() const { return counting_ ? size_ : out_.size() + lent_bytes_; }
  // The output so far, which the caller may change in place.
  std::span<uint8_t> output() { return out_; }
  const std::vector<Lent>& lent() const { return lent_; }
  size_t capacity() const { return out_.capacity(); }
  // Empties the output and the list of lent strings, keeping the storage.
  void clear() {
    out_.clear();
    lent_.clear();
    lent_bytes_ = 0;
  }
  Bytes take() { return std::move(out_); }

 private:
  bool counting_ = false;
  size_t size_ = 0;
  Bytes out_;
  size_t lend_min_ = SIZE_MAX;  // nothing is lent
  std::vector<Lent> lent_;
  size_t lent_bytes_ = 0;
};

// Input of a decoding: a borrowed byte view and a cursor. The first failure is kept; after it
// every read fails without consuming input.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  // Input that `owner` keeps alive and unchanged for as long as it lives: decoders of shared
  // byte strings may then borrow from it instead of copying.
  Reader(ByteView data, std::shared_ptr<const void> owner)
      : data_(data), owner_(std::move(owner)) {}
  const std::shared_ptr<const void>& owner() const { return owner_; }

  bool ok() const { return !error_.has_value(); }
  const std::string& error() const { return *error_; }
  // Records a failure; only the first one is kept.
  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }
  // Copies the next n bytes to `out`; fails with "io error: failed to fill whole buffer" when
  // fewer remain.
  bool take(void* out, size_t n);
  // Borrows the next n bytes; same failure as `take`.
  std::optional<ByteView> take_view(size_t n);
  template <class Int>
  Int get_int() {
    std::array<uint8_t, sizeof(Int)> b{};
    if (!take(b.data(), b.size())) return Int{};
    return from_le_bytes<Int>(b);
  }
  size_t remaining() const { return ok() ? data_.size() - pos_ : 0; }
  size_t position() const { return pos_; }
  ByteView rest() const { return data_.subspan(pos_); }

 private:
  ByteView data_;
  std::shared_ptr<const void> owner_;
  size_t pos_ = 0;
  std::optional<std::string> error_;
};

// The text of a variant index that is out of range, e.g. for 10 of 10 variants
// "invalid value: 10, expected variant index 0 <= i < 10".
std::string invalid_variant_text(uint32_t index, size_t count);

// Reads a u32 variant index and checks it against `count`; returns `count` on failure.
uint32_t decode_variant_index(Reader& r, size_t count);

// Checks UTF-8; returns the cause text of the first fault ("invalid utf-8 sequence of 1 bytes
// from index 2", "incomplete utf-8 byte sequence from index 5"), or nothing when valid.
std::optional<std::string> utf8_error(ByteView bytes);

// ---- Built-in kinds ------------------------------------------------------------------------

template <class T>
concept HasFields = requires(T& t) { t.dv_visit_fields([](auto&) {}); };

template <class T>
concept EmptyRecord = std::is_empty_v<T> && std::is_class_v<T> && !HasFields<T>;

// std::map and std::unordered_map: a u64 count, then each key and its value in iteration order.
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class... Rest>
struct IsStdMap<std::map<K, V, Rest...>> : std::true_type {};
template <class K, class V, class... Rest>
struct IsStdMap<std::unordered_map<K, V, Rest...>> : std::true_type {};
template <class T>
concept StdMap = IsStdMap<T>::value;

// Declarations first, so that the templates below find each other whatever the nesting.
template <class T>
  requires std::is_integral_v<T>
void encode_value(Writer& w, T v);
template <class T>
  requires std::is_integral_v<T>
void decode_value(Reader& r, T& v);
void encode_value(Writer& w, const std::string& s);
void decode_value(Reader& r, std::string& s);
template <class T>
void encode_value(Writer& w, const std::vector<T>& v);
template <class T>
void decode_value(Reader& r, std::vector<T>& v);
template <class T, size_t N>
void encode_value(Writer& w, const std::array<T, N>& v);
template <class T, size_t N>
void decode_value(Reader& r, std::array<T, N>& v);
template <class T>
void encode_value(Writer& w, const std::optional<T>& v);
template <class T>
void decode_value(Reader& r, std::optional<T>& v);
template <class... Ts>
void encode_value(Writer& w, const std::variant<Ts...>& v);
template <class... Ts>
void decode_value(Reader& r, std::variant<Ts...>& v);
template <class A, class B>
void encode_value(Writer& w, const std::pair<A, B>& v);
template <class A, class B>
void decode_value(Reader& r, std::pair<A, B>& v);
template <class... Ts>
void encode_value(Writer& w, const std::tuple<Ts...>& v);
template <class... Ts>
void decode_value(Reader& r, std::tuple<Ts...>& v);
template <StdMap M>
void encode_value(Writer& w, const M& m);
template <StdMap M>
void decode_value(Reader& r, M& m);
template <class T>
void encode_value(Writer& w, const std::shared_ptr<T>& p);
template <class T>
void decode_value(Reader& r, std::shared_ptr<T>& p);
template <HasFields T>
void encode_value(Writer& w, const T& v);
template <HasFields T>
void decode_value(Reader& r, T& v);
template <EmptyRecord T>
void encode_value(Writer&, const T&) {}
template <EmptyRecord T>
void decode_value(Reader&, T&) {}

template <class T>
  requires std::is_integral_v<T>
void encode_value(Writer& w, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.put_int<uint8_t>(v ? 1 : 0);
  } else {
    w.put_int<T>(v);
  }
}

template <class T>
  requires std::is_integral_v<T>
void decode_value(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    uint8_t b = r.get_int<uint8_t>();
    if (!r.ok()) return;
    if (b > 1) {
      r.fail("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b));
      return;
    }
    v = b == 1;
  } else {
    v = r.get_int<T>();
  }
}

// Writes a u64 count or length.
inline void encode_len(Writer& w, size_t n) { w.put_int<uint64_t>(static_cast<uint64_t>(n)); }

template <class T>
void encode_value(Writer& w, const std::vector<T>& v) {
  encode_len(w, v.size());
  if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t>) {
    w.put(v.data(), v.size());
  } else {
    for (const auto& e : v) encode_value(w, e);
  }
}

template <class T>
void decode_value(Reader& r, std::vector<T>& v) {
  uint64_t n = r.get_int<uint64_t>();
  v.clear();
  if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t>) {
    if (!r.ok()) return;
    if (n > r.remaining()) {
      r.fail("io error: failed to fill whole buffer");
      return;
    }
    v.resize(n);
    r.take(v.data(), n);
  } else {
    for (uint64_t i = 0; i < n && r.ok(); ++i) {
      T e{};
      decode_value(r, e);
      if (!r.ok()) break;
      v.push_back(std::move(e));
    }
  }
}

template <class T, size_t N>
void encode_value(Writer& w, const std::array<T, N>& v) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    w.put(v.data(), N);
  } else {
    for (const auto& e : v) encode_value(w, e);
  }
}

template <class T, size_t N>
void decode_value(Reader& r, std::array<T, N>& v) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    r.take(v.data(), N);
  } else {
    for (auto& e : v) decode_value(r, e);
  }
}

template <class T>
void encode_value(Writer& w, const std::optional<T>& v) {
  if (v) {
    w.put_int<uint8_t>(1);
    encode_value(w, *v);
  } else {
    w.put_int<uint8_t>(0);
  }
}

template <class T>
void decode_value(Reader& r, std::optional<T>& v) {
  uint8_t tag = r.get_int<uint8_t>();
  if (!r.ok()) return;
  if (tag == 0) {
    v.reset();
  } else if (tag == 1) {
    T x{};
    decode_value(r, x);
    if (r.ok()) v = std::move(x);
  } else {
    r.fail("tag for enum is not valid, found " + std::to_string(tag));
  }
}

template <class... Ts>
void encode_value(Writer& w, const std::variant<Ts...>& v) {
  w.put_int<uint32_t>(static_cast<uint32_t>(v.index()));
  std::visit([&w](const auto& x) { encode_value(w, x); }, v);
}

namespace detail {
template <class Variant, size_t I = 0>
void decode_alternative(Reader& r, Variant& v, uint32_t index) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index == I) {
      std::variant_alternative_t<I, Variant> x{};
      decode_value(r, x);
      if (r.ok()) v.template emplace<I>(std::move(x));
      return;
    }
    decode_alternative<Variant, I + 1>(r, v, index);
  }
}
}  // namespace detail

template <class... Ts>
void decode_value(Reader& r, std::variant<Ts...>& v) {
  uint32_t index = decode_variant_index(r, sizeof...(Ts));
  if (!r.ok()) return;
  detail::decode_alternative(r, v, index);
}

template <class A, class B>
void encode_value(Writer& w, const std::pair<A, B>& v) {
  encode_value(w, v.first);
  encode_value(w, v.second);
}

template <class A, class B>
void decode_value(Reader& r, std::pair<A, B>& v) {
  decode_value(r, v.first);
  decode_value(r, v.second);
}

template <class... Ts>
void encode_value(Writer& w, const std::tuple<Ts...>& v) {
  std::apply([&w](const auto&... x) { (encode_value(w, x), ...); }, v);
}

template <class... Ts>
void decode_value(Reader& r, std::tuple<Ts...>& v) {
  std::apply([&r](auto&... x) { (decode_value(r, x), ...); }, v);
}

template <StdMap M>
void encode_value(Writer& w, const M& m) {
  encode_len(w, m.size());
  for (const auto& [k, v] : m) {
    encode_value(w, k);
    encode_value(w, v);
  }
}

template <StdMap M>
void decode_value(Reader& r, M& m) {
  uint64_t n = r.get_int<uint64_t>();
  m.clear();
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    typename M::key_type k{};
    typename M::mapped_type v{};
    decode_value(r, k);
    decode_value(r, v);
    if (r.ok()) m.insert_or_assign(std::move(k), std::move(v));
  }
}

template <class T>
void encode_value(Writer& w, const std::shared_ptr<T>& p) {
  // A shared pointer encodes as what it points to; the system never sends a null one.
  encode_value(w, *p);
}

template <class T>
void decode_value(Reader& r, std::shared_ptr<T>& p) {
  auto x = std::make_shared<std::remove_const_t<T>>();
  decode_value(r, *x);
  p = std::move(x);
}

template <HasFields T>
void encode_value(Writer& w, const T& v) {
  const_cast<T&>(v).dv_visit_fields([&w](const auto& f) { encode_value(w, f); });
}

template <HasFields T>
void decode_value(Reader& r, T& v) {
  v.dv_visit_fields([&r](auto& f) { decode_value(r, f); });
}

}  // namespace codec

// The bytes of a value: one counting pass to size the buffer, then one writing pass.
template <class T>
Bytes encode(const T& value) {
  using codec::encode_value;
  codec::Writer counter = codec::Writer::counting();
  encode_value(counter, value);
  codec::Writer w;
  w.reserve(counter.size());
  encode_value(w, value);
  return w.take();
}

// The number of bytes `encode(value)` produces, without producing them.
template <class T>
size_t encoded_size(const T& value) {
  using codec::encode_value;
  codec::Writer counter = codec::Writer::counting();
  encode_value(counter, value);
  return counter.size();
}

// Reads one value of type T from the front of `bytes`; bytes after it are ignored. Fails with
// the decoding error's text.
template <class T>
Result<T> decode(ByteView bytes) {
  using codec::decode_value;
  codec::Reader r(bytes);
  T value{};
  decode_value(r, value);
  if (!r.ok()) return Error(r.error());
  return value;
}

// The same over input that `owner` keeps alive and unchanged: shared byte strings in the value
// borrow from it (and keep it alive) instead of being copied.
template <class T>
Result<T> decode_borrowing(ByteView bytes, std::shared_ptr<const void> owner) {
  using codec::decode_value;
  codec::Reader r(bytes, std::move(owner));
  T value{};
  decode_value(r, value);
  if (!r.ok()) return Error(r.error());
  return value;
}

// A UUID: 16 bytes in RFC 4122 order. Encoded as a byte string (u64 value 16, then the bytes);
// shown as hyphenated lower-case text.
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // A random version-4 UUID.
  static Uuid new_v4();
  // Parses the hyphenated form (either letter case), or the 32 hex digits without hyphens.
  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

void encode_value(codec::Writer& w, const Uuid& u);
// Fails with "invalid bytes length: expected 16, found <n>" when the byte string's length is not
// 16.
void decode_value(codec::Reader& r, Uuid& u);

}  // namespace dovranel

template <>
struct std::hash<dovranel::Uuid> {
  size_t operator()(const dovranel::Uuid& u) const noexcept {
    uint64_t a;
    std::memcpy(&a, u.bytes.data(), 8);
    return static_cast<size_t>(a);
  }
};

// Declares the fields of a record for the binary encoding, in declaration order:
//   struct LogOffset { uint64_t index; uint32_t checksum; DOVRANEL_FIELDS(index, checksum) };
#define DOVRANEL_FIELDS(...)                                     \
  template <class DvF>                                           \
  void dv_visit_fields(DvF&& dv_f) {                             \
    ::dovranel::codec::detail::visit_all(dv_f, __VA_ARGS__);     \
  }

namespace dovranel::codec::detail {
template <class F, class... Ts>
void visit_all(F& f, Ts&... fields) {
  (f(fields), ...);
}
}  // namespace dovranel::codec::detail
