/*
 * Decodes UTF-8 one character at a time and looks each code point up in a table of inclusive
 * ranges, stopping at the first malformed or unlisted one.
 */
#include "base/alnum.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace dovranel::alnum {

namespace {
struct Range {
  char32_t lo, hi;
};
constexpr Range kRanges[] = {
#include "unicode_alnum.inc"
};
}  // namespace

bool is_alphanumeric(char32_t c) {
  // Needs kRanges sorted by `lo` without overlaps: only the last range starting at or below `c`
  // can then hold it.
  auto it = std::upper_bound(std::begin(kRanges), std::end(kRanges), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(kRanges)) return false;
  --it;
  return c <= it->hi;
}

bool all_alphanumeric(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    char32_t c;
    size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      n = 4;
    } else {
      return false;
    }
    // A sequence cut short by the end of the string fails here, before its missing bytes are read.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cb = static_cast<uint8_t>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Smallest code point allowed for each length `n`, to refuse overlong forms: C1 81 decodes to
    // 0x41, below 0x80.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (!is_alphanumeric(c)) return false;
    i += n;
  }
  return true;
}

}  // namespace dovranel::alnum
