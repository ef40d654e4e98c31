#include "crypt.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "wpath.h"

namespace dovranel::crypt {
namespace {

// Incremental SHA-256 over OpenSSL's EVP interface. EVP fails only on allocation failure or a
// broken library, which no caller can handle: those are faults.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 initialisation failed");
    }
  }
  void update(ByteView data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      throw std::runtime_error("SHA-256 update failed");
    }
  }
  Sha256Digest finish() {
    Sha256Digest d{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), d.data(), &n) != 1 || n != d.size()) {
      throw std::runtime_error("SHA-256 finalisation failed");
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
    throw std::runtime_error("SHA-256 failed");
  }
  return d;
}

Nonce nonce_from_hash(ByteView a, ByteView b) {
  Sha256 h;
  h.update(a);
  h.update(b);
  return first_24(h.finish());
}

bool open_in_place(std::span<uint8_t> box, const uint8_t* tag, const Nonce& nonce,
                   const Key& key) {
  // XSalsa20-Poly1305 as secretbox defines it: the subkey from the key and the nonce's first 16
  // bytes; the first 32 bytes of the keystream (nonce bytes 16..23, block 0) are the Poly1305
  // key of the ciphertext, the next 32 encrypt the first 32 bytes, and blocks 1.. the rest.
  static_assert(crypto_stream_salsa20_KEYBYTES == 32 && crypto_onetimeauth_poly1305_KEYBYTES == 32);
  uint8_t subkey[crypto_stream_salsa20_KEYBYTES];
  uint8_t block0[64];
  crypto_core_hsalsa20(subkey, nonce.data(), key.data(), nullptr);
  crypto_stream_salsa20(block0, sizeof block0, nonce.data() + 16, subkey);
  const bool verified =
      crypto_onetimeauth_poly1305_verify(tag, box.data(), box.size(), block0) == 0;
  if (verified) {
    const size_t head = std::min<size_t>(box.size(), 32);
    for (size_t i = 0; i < head; ++i) box[i] ^= block0[32 + i];
    if (box.size() > head) {
      crypto_stream_salsa20_xor_ic(box.data() + head, box.data() + head, box.size() - head,
                                   nonce.data() + 16, 1, subkey);
    }
  }
  sodium_memzero(block0, sizeof block0);
  sodium_memzero(subkey, sizeof subkey);
  return verified;
}

CryptFs::CryptFs(const Key& key) : key_(key) {
  Status s = init_sodium();
  if (!s.ok()) throw std::runtime_error(s.error().text());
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

Status CryptFs::undecorate_into(ByteView in, Bytes& out) const {
  if (in.size() < kSealOverhead) {
    out.clear();
    return permanent_error("not enough bytes for nonce");
  }
  const size_t n = in.size() - kSealOverhead;
  const uint8_t* nonce = in.data() + n;
  const uint8_t* tag = nonce + kNonceBytes;
  out.resize(n);
  // The tag is verified before anything is decrypted, so on failure no plaintext appears.
  if (crypto_secretbox_open_detached(out.data(), in.data(), tag, n, nonce, key_.data()) != 0) {
    out.clear();
    return permanent_error("integrity check failed, is the password correct?");
  }
  return ok_status();
}

}  // namespace dovranel::crypt
