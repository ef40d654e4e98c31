#include "protocol/crypt.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/wpath.h"

namespace dovranel::crypt {
namespace {

// Incremental SHA-256 over OpenSSL's EVP interface. EVP fails only on allocation failure or a
// broken library, which no caller can handle: those are faults.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw Fault("SHA-256 initialisation failed");
    }
  }
  void update(ByteView data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      throw Fault("SHA-256 update failed");
    }
  }
  Sha256Digest finish() {
    Sha256Digest d{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), d.data(), &n) != 1 || n != d.size()) {
      throw Fault("SHA-256 finalisation failed");
    }
    return d;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

Nonce first_24(const Sha256Digest& d) {
  Nonce n{};
  std::memcpy(n.data(), d.data(), n.size());
  return n;
}

}  // namespace

Status init_sodium() {
  static const bool started = sodium_init() >= 0;  // 1 means another user already started it
  if (!started) return Error("initialising libsodium: sodium_init failed");
  return ok_status();
}

Sha256Digest sha256(ByteView data) {
  Sha256Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr) != 1 ||
      n != d.size()) {
    throw Fault("SHA-256 failed");
  }
  return d;
}

Nonce nonce_from_hash(ByteView a, ByteView b) {
  Sha256 h;
  h.update(a);
  h.update(b);
  return first_24(h.finish());
}

// XSalsa20-Poly1305 as secretbox defines it: the subkey comes from the key and the nonce's first
// 16 bytes; the keystream (nonce bytes 16..23) starts with the Poly1305 key of the ciphertext
// (32 bytes), and byte i of the message is encrypted with keystream byte 32 + i.
class SecretboxStream {
 public:
  static_assert(crypto_stream_salsa20_KEYBYTES == 32 && crypto_onetimeauth_poly1305_KEYBYTES == 32);
  static constexpr size_t kBlock = 64;
  static constexpr size_t kSkip = 32;

  SecretboxStream(const Nonce& nonce, const Key& key) : iv_(nonce.data() + 16) {
    crypto_core_hsalsa20(subkey_, nonce.data(), key.data(), nullptr);
    crypto_stream_salsa20(block0_, sizeof block0_, iv_, subkey_);
  }
  ~SecretboxStream() {
    sodium_memzero(block0_, sizeof block0_);
    sodium_memzero(block_, sizeof block_);
    sodium_memzero(subkey_, sizeof subkey_);
  }
  SecretboxStream(const SecretboxStream&) = delete;
  SecretboxStream& operator=(const SecretboxStream&) = delete;

  const uint8_t* auth_key() const { return block0_; }

  // Writes `in` XOR the keystream of message bytes [at, at + n) to `out` (`out` == `in`, or the
  // two apart).
  void xor_at(uint8_t* out, const uint8_t* in, size_t n, size_t at) {
    // The bytes up to the next block boundary come from the block that holds them.
    const size_t within = (kSkip + at) % kBlock;
    if (within != 0 && n > 0) {
      const uint8_t* ks = block((kSkip + at) / kBlock);
      const size_t head = std::min(n, kBlock - within);
      for (size_t i = 0; i < head; ++i) out[i] = in[i] ^ ks[within + i];
      out += head;
      in += head;
      at += head;
      n -= head;
    }
    if (n > 0) crypto_stream_salsa20_xor_ic(out, in, n, iv_, (kSkip + at) / kBlock, subkey_);
  }

 private:
  // Keystream block `index`.
  const uint8_t* block(uint64_t index) {
    if (index == 0) return block0_;
    if (index != block_index_) {
      std::memset(block_, 0, sizeof block_);
      crypto_stream_salsa20_xor_ic(block_, block_, sizeof block_, iv_, index, subkey_);
      block_index_ = index;
    }
    return block_;
  }

  const uint8_t* iv_;
  uint8_t subkey_[crypto_stream_salsa20_KEYBYTES];
  uint8_t block0_[kBlock];
  uint8_t block_[kBlock];
  uint64_t block_index_ = 0;  // of `block_`; 0 while it holds nothing
};

void seal_gathered(std::span<uint8_t> box, uint8_t* tag, std::span<const ByteView> pieces,
                   const Nonce& nonce, const Key& key) {
  SecretboxStream stream(nonce, key);
  size_t at = 0;
  for (ByteView piece : pieces) {
    if (piece.size() > box.size() - at) throw Fault("seal_gathered: pieces too long");
    stream.xor_at(box.data() + at, piece.data(), piece.size(), at);
    at += piece.size();
  }
  if (at != box.size()) throw Fault("seal_gathered: pieces too short");
  crypto_onetimeauth_poly1305(tag, box.data(), box.size(), stream.auth_key());
}

bool open_in_place(std::span<uint8_t> box, const uint8_t* tag, const Nonce& nonce,
                   const Key& key) {
  SecretboxStream stream(nonce, key);
  const bool verified =
      crypto_onetimeauth_poly1305_verify(tag, box.data(), box.size(), stream.auth_key()) == 0;
  if (verified) stream.xor_at(box.data(), box.data(), box.size(), 0);
  return verified;
}

CryptFs::CryptFs(const Key& key) : key_(key) {
  Status s = init_sodium();
  if (!s.ok()) throw Fault(s.error().text());
}

CryptFs::~CryptFs() { sodium_memzero(key_.data(), key_.size()); }

void CryptFs::decorate_chunk(Bytes& chunk, const std::filesystem::path& path,
                             uint64_t index) const {
  const Bytes path_bytes = wpath::path_to_bytes(path);
  const auto index_le = codec::le_bytes(static_cast<uint32_t>(index));

  Sha256 h;
  h.update(key_);
  h.update(path_bytes);
  h.update(index_le);
  h.update(chunk);
  const Nonce nonce = first_24(h.finish());

  const size_t n = chunk.size();
  chunk.resize(n + kSealOverhead);
  uint8_t* tag = chunk.data() + n + kNonceBytes;
  // libsodium allows the ciphertext to overwrite the plaintext.
  crypto_secretbox_detached(chunk.data(), tag, chunk.data(), n, nonce.data(), key_.data());
  std::memcpy(chunk.data() + n, nonce.data(), kNonceBytes);
}

Status CryptFs::undecorate_chunk(Bytes& chunk) const {
  if (chunk.size() < kSealOverhead) return permanent_error("not enough bytes for nonce");
  const size_t n = chunk.size() - kSealOverhead;
  Nonce nonce;
  std::memcpy(nonce.data(), chunk.data() + n, kNonceBytes);
  const uint8_t* tag = chunk.data() + n + kNonceBytes;
  // The tag is verified before anything is decrypted, so on failure no plaintext appears.
  if (!open_in_place(std::span<uint8_t>(chunk.data(), n), tag, nonce, key_)) {
    chunk.clear();
    return permanent_error("integrity check failed, is the password correct?");
  }
  chunk.resize(n);
  return ok_status();
}

namespace {

// Opens the sealed chunk `in` into `out` (a `Bytes` or a `ChunkBuffer`) under `key`.
template <class Buffer>
Status open_into(ByteView in, Buffer& out, const Key& key) {
  if (in.size() < kSealOverhead) {
    out.clear();
    return permanent_error("not enough bytes for nonce");
  }
  const size_t n = in.size() - kSealOverhead;
  const uint8_t* nonce = in.data() + n;
  const uint8_t* tag = nonce + kNonceBytes;
  // Every byte is written: a `ChunkBuffer` that grows is not zero-filled first.
  out.resize(n);
  // The tag is verified before anything is decrypted, so on failure no plaintext appears.
  if (crypto_secretbox_open_detached(out.data(), in.data(), tag, n, nonce, key.data()) != 0) {
    out.clear();
    return permanent_error("integrity check failed, is the password correct?");
  }
  return ok_status();
}

}  // namespace

Status CryptFs::undecorate_into(ByteView in, Bytes& out) const { return open_into(in, out, key_); }

Status CryptFs::undecorate_into(ByteView in, compress::ChunkBuffer& out) const {
  return open_into(in, out, key_);
}

}  // namespace dovranel::crypt
