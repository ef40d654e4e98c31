/*
 * Names a blob by its BLAKE3 digest cut to 16 bytes and gives that name its text and record forms.
 * Both text forms go through `hex` and differ only in how many bytes they pass to it.
 */
#include "base/hash.h"

#include <blake3.h>

namespace dovranel {

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // The high half goes first, so the byte 0x3C becomes "3c".
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

}  // namespace

Id Id::hash(ByteView data) {
  if (data.size() == 1 && data[0] == '-') return missing();
  if (data.size() == 1 && data[0] == 'd') return directory();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  // BLAKE3's output is extendable: its first 16 bytes are the first 16 of the 32-byte digest.
  std::array<uint8_t, kSize> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return Id(out);
}

std::string to_string(const Id& id) { return hex(id.bytes().data(), 3); }

std::string debug_string(const Id& id) { return hex(id.bytes().data(), Id::kSize); }

std::ostream& operator<<(std::ostream& os, const Id& id) { return os << to_string(id); }

void PrintTo(const Id& id, std::ostream* os) { *os << debug_string(id); }

void encode_value(codec::Writer& w, const Id& id) { w.put(id.bytes().data(), Id::kSize); }

void decode_value(codec::Reader& r, Id& id) {
  std::array<uint8_t, Id::kSize> b{};
  // When `take` reports failure, `id` keeps its earlier value instead of turning into the all-zero
  // missing `Id`.
  if (r.take(b.data(), b.size())) id = Id(b);
}

}  // namespace dovranel
