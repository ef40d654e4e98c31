/*
 * Supplies the non-template half of the binary codec: bounds-checked reads from a byte view, UTF-8
 * checking, and the encodings of strings and UUIDs. Decoders pull a length or index from the
 * Reader, check it against what remains or what is allowed, and only then touch the target. The
 * Reader's stored error is the shared state: once it is set, later reads do nothing, so callers
 * can test it after a run of reads.
 */
#include "base/codec.h"

#include <sodium.h>

namespace dovranel {
namespace codec {

bool Reader::take(void* out, size_t n) {
  if (!ok()) return false;
  // Subtracting keeps a huge n from wrapping, as pos_ + n could; pos_ never exceeds the size,
  // because it only advances after this check.
  if (data_.size() - pos_ < n) {
    fail("io error: failed to fill whole buffer");
    return false;
  }
  if (n > 0) std::memcpy(out, data_.data() + pos_, n);
  pos_ += n;
  return true;
}

// The view points into the reader's input, so it must not outlive that storage.
std::optional<ByteView> Reader::take_view(size_t n) {
  if (!ok()) return std::nullopt;
  if (data_.size() - pos_ < n) {
    fail("io error: failed to fill whole buffer");
    return std::nullopt;
  }
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

std::string invalid_variant_text(uint32_t index, size_t count) {
  return "invalid value: " + std::to_string(index) + ", expected variant index 0 <= i < " +
         std::to_string(count);
}

uint32_t decode_variant_index(Reader& r, size_t count) {
  uint32_t index = r.get_int<uint32_t>();
  // count is one past the last valid index, so a failed read cannot pass for a real variant.
  if (!r.ok()) return static_cast<uint32_t>(count);
  if (index >= count) {
    r.fail(invalid_variant_text(index, count));
    return static_cast<uint32_t>(count);
  }
  return index;
}

std::optional<std::string> utf8_error(ByteView b) {
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // The narrowed second byte rules out overlong forms (E0, F0), surrogates (ED) and values
      // above U+10FFFF (F4). ED A0 80, which would be U+D800, fails at A0.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    // Count how many bytes of the sequence are valid, to tell a cut-off sequence at the end of
    // the input from a broken one.
    size_t good = 1;
    for (size_t k = 1; k <= need; ++k) {
      // E2 82 at the end of input is incomplete, while E2 82 41 is an invalid sequence of 2 bytes.
      if (i + k >= n) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      uint8_t d = b[i + k];
      uint8_t l = k == 1 ? lo : 0x80;
      uint8_t h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) {
        return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
               std::to_string(i);
      }
      ++good;
    }
    i += need + 1;
  }
  return std::nullopt;
}

void encode_value(Writer& w, const std::string& s) {
  encode_len(w, s.size());
  w.put(s.data(), s.size());
}

void decode_value(Reader& r, std::string& s) {
  uint64_t n = r.get_int<uint64_t>();
  if (!r.ok()) return;
  // Compared as 64 bits, before the cast to size_t could drop high bits.
  if (n > r.remaining()) {
    r.fail("io error: failed to fill whole buffer");
    return;
  }
  auto view = r.take_view(static_cast<size_t>(n));
  if (!view) return;
  // Checked before assigning, so s keeps its old value on failure.
  if (auto e = utf8_error(*view)) {
    r.fail("string is not valid utf8: " + *e);
    return;
  }
  s.assign(reinterpret_cast<const char*>(view->data()), view->size());
}

}  // namespace codec

Uuid Uuid::new_v4() {
  static const int init = sodium_init();
  (void)init;
  Uuid u;
  randombytes_buf(u.bytes.data(), u.bytes.size());
  // The high nibble becomes version 4 and byte 8's top two bits become 10: 0xFF turns into 0x4F
  // and 0xBF.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects both a missing and a misplaced hyphen, so exactly 32 digits are left for the loop
      // below.
      if (dash_pos != (text[i] == '-')) return std::nullopt;
      if (!dash_pos) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  Uuid u;
  for (size_t i = 0; i < 16; ++i) {
    int a = hex_value(digits[2 * i]);
    int b = hex_value(digits[2 * i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    u.bytes[i] = static_cast<uint8_t>(a * 16 + b);
  }
  return u;
}

std::string Uuid::to_string() const {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[bytes[i] >> 4]);
    s.push_back(hex[bytes[i] & 15]);
  }
  return s;
}

bool Uuid::is_nil() const {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

void encode_value(codec::Writer& w, const Uuid& u) {
  codec::encode_len(w, 16);
  w.put(u.bytes.data(), 16);
}

void decode_value(codec::Reader& r, Uuid& u) {
  uint64_t n = r.get_int<uint64_t>();
  if (!r.ok()) return;
  if (n != 16) {
    // The bytes are consumed first, as a byte string is read whole before it is checked.
    if (n > r.remaining()) {
      r.fail("io error: failed to fill whole buffer");
      return;
    }
    r.fail("invalid bytes length: expected 16, found " + std::to_string(n));
    return;
  }
  r.take(u.bytes.data(), 16);
}

}  // namespace dovranel
