// Content identifiers: the 16-byte name of every blob dovranel stores or sends.
//
// An `Id` is the first 16 bytes of the BLAKE3 digest of a blob's bytes, with two reserved
// values: the one-byte blob "-" (nothing at a path) is named by sixteen 0x00 bytes and the
// one-byte blob "d" (a directory) by sixteen 0xFF bytes, so readers of a tree can name those two
// without hashing. For file and link blobs the builder in common.h overwrites bit 0 of byte 0
// with the executable flag after hashing; this module only offers the bit.
//
// Text forms: the display form (fmt, `operator<<`) is the hex of the first 3 bytes ("ffffff");
// `debug_string` is the hex of all 16 bytes. Binary record encoding: the 16 raw bytes.
//
// Blob kinds, headers and the records that carry `Id`s live in common.h.
//
// Thread rules: none; `Id` is a plain value.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "base/codec.h"

namespace dovranel {

class Id {
 public:
  static constexpr size_t kSize = 16;

  // The all-zero `Id`.
  constexpr Id() = default;
  constexpr explicit Id(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // The `Id` of `data`: all 0x00 for the single byte "-", all 0xFF for the single byte "d",
  // otherwise the first 16 bytes of BLAKE3(data). Never fails.
  static Id hash(ByteView data);

  // The two reserved values: the missing blob "-" and the directory blob "d".
  static constexpr Id missing() { return Id(); }
  static constexpr Id directory() {
    std::array<uint8_t, kSize> b{};
    for (auto& x : b) x = 0xFF;
    return Id(b);
  }

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  // Bit 0 of byte 0: the executable flag of "h" and "i" blobs.
  bool exec_bit() const { return (bytes_[0] & 1) != 0; }
  void set_exec_bit(bool on) {
    bytes_[0] = static_cast<uint8_t>(on ? (bytes_[0] | 1) : (bytes_[0] & ~1));
  }
  bool is_zero() const { return *this == missing(); }

  friend constexpr auto operator<=>(const Id&, const Id&) = default;
  friend constexpr bool operator==(const Id&, const Id&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// The display form: hex of the first 3 bytes, e.g. "000000".
std::string to_string(const Id& id);
// The debug form: hex of all 16 bytes (32 characters).
std::string debug_string(const Id& id);

std::ostream& operator<<(std::ostream& os, const Id& id);
// GoogleTest prints the full form, so that failing comparisons of nearly equal `Id`s are told
// apart.
void PrintTo(const Id& id, std::ostream* os);

// Binary record encoding: the 16 raw bytes, no length.
void encode_value(codec::Writer& w, const Id& id);
void decode_value(codec::Reader& r, Id& id);

}  // namespace dovranel

template <>
struct std::hash<dovranel::Id> {
  // The bytes are a cryptographic digest (or one of two constants), so any 8 of them will do.
  size_t operator()(const dovranel::Id& id) const noexcept {
    uint64_t v;
    std::memcpy(&v, id.bytes().data(), sizeof v);
    return static_cast<size_t>(v);
  }
};

template <>
struct fmt::formatter<dovranel::Id> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dovranel::Id& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(dovranel::to_string(id), ctx);
  }
};
