// Sealing of file chunks, the key and nonce derivations of the encrypted connection, SHA-256,
// and the once-only start of libsodium.
//
// `CryptFs` is the chunk decorator (see compress.h for the concept) that seals each chunk with
// XSalsa20-Poly1305 (libsodium's secretbox) under a 32-byte key. The nonce is derived from the
// key, the chunk's path and index and the plaintext, so the same content at the same place
// always seals to the same bytes (stable blob `Id`s across reads and machines sharing the key)
// while equal content elsewhere seals differently. A sealed chunk is
//     ciphertext (as long as the plaintext) || nonce (24 bytes) || tag (16 bytes)
// and carries everything needed to open it except the key.
//
// Where keys come from is the caller's business: the daemon makes the chunk key from the
// end-to-end setting, and the connection key comes from `key_from`. Keys are never logged or
// written anywhere by this module.
//
// Thread rules: every function is pure or guarded (the libsodium start); a `CryptFs` is
// immutable and shared by all file operations of a root.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/codec.h"
#include "protocol/compress.h"
#include "shared.h"

namespace dovranel::crypt {

// A secretbox key and nonce.
using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 24>;
using Sha256Digest = std::array<uint8_t, 32>;

inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kTagBytes = 16;
// What sealing adds to a chunk.
inline constexpr size_t kSealOverhead = kNonceBytes + kTagBytes;

// Starts libsodium once per process; later calls return the first call's outcome at once.
// Must succeed before any other use of the library (secretbox, random bytes). Fails with
// "initialising libsodium: sodium_init failed" when the library cannot start (it then cannot be
// used at all).
Status init_sodium();

// SHA-256 of `data` (OpenSSL's implementation, which uses the CPU's SHA instructions).
Sha256Digest sha256(ByteView data);

// The secretbox key made from a value with a binary record encoding: SHA-256 of `encode(value)`.
// Both ends of a data connection derive the connection key this way from the folder's
// `SourceOfTruth`, so the encoding must not change. The key is built when needed, never stored.
template <class T>
Key key_from(const T& value) {
  Bytes e = encode(value);
  return sha256(e);
}

// The first 24 bytes of SHA-256(a || b), as a secretbox nonce.
Nonce nonce_from_hash(ByteView a, ByteView b);

// Opens the secretbox ciphertext `box` where it lies, with its detached `tag`: true, with the
// plaintext in `box`, when the tag verifies; false, with `box` unchanged, when it does not. The
// same result as libsodium's `crypto_secretbox_open_detached` with `box` as both input and
// output, without the copy of the whole box onto itself that the library makes when the two
// overlap. libsodium must have started (`init_sodium`).
bool open_in_place(std::span<uint8_t> box, const uint8_t* tag, const Nonce& nonce,
                   const Key& key);

// Seals the concatenation of `pieces` into `box`, which is exactly as long, and writes its tag
// to `tag`: the ciphertext and tag libsodium's `crypto_secretbox_detached` gives for that
// plaintext, without first gathering it in one place. Each piece lies either exactly where its
// ciphertext goes (it is sealed in place) or outside `box`. libsodium must have started.
void seal_gathered(std::span<uint8_t> box, uint8_t* tag, std::span<const ByteView> pieces,
                   const Nonce& nonce, const Key& key);

// The sealing chunk decorator.
class CryptFs {
 public:
  static constexpr bool kIsEncrypted = true;

  // Starts libsodium if needed; a failure to start it is a fault (throws std::runtime_error).
  explicit CryptFs(const Key& key);
  // Wipes the key.
  ~CryptFs();
  CryptFs(const CryptFs&) = delete;
  CryptFs& operator=(const CryptFs&) = delete;

  // Seals `chunk` in place and appends the nonce and the tag (the chunk grows by 40 bytes). The
  // nonce is the first 24 bytes of SHA-256(key || path_to_bytes(path) || u32 LE index ||
  // plaintext); the index is cut to its low 32 bits. Cannot fail.
  void decorate_chunk(Bytes& chunk, const std::filesystem::path& path, uint64_t index) const;

  // Opens a sealed chunk in place, leaving the plaintext. Fails with
  //  - "not enough bytes for nonce" when `chunk` is shorter than 40 bytes;
  //  - "integrity check failed, is the password correct?" when the tag does not verify (a
  //    different key, or damaged bytes).
  // After a failure `chunk` holds no plaintext and must be discarded.
  Status undecorate_chunk(Bytes& chunk) const;
  // Opens the sealed chunk `in` into `out`; fails as `undecorate_chunk` does, and `out` then
  // holds no plaintext. A `ChunkBuffer` that grows is not zero-filled first.
  Status undecorate_into(ByteView in, Bytes& out) const;
  Status undecorate_into(ByteView in, compress::ChunkBuffer& out) const;

 private:
  Key key_;
};

static_assert(compress::ChunkDecorator<CryptFs>);
static_assert(compress::UndecoratesInto<CryptFs>);
// A compressed chunk is sealed in place and then takes a blob's kind byte without moving.
static_assert(kSealOverhead + 1 <= compress::kChunkSpare);

}  // namespace dovranel::crypt
