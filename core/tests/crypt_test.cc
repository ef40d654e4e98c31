#include "protocol/crypt.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocol/prot.h"
#include "testutil.h"

namespace dovranel::crypt {
namespace {

using testutil::hex_bytes;
using testutil::to_hex;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string error_of(const Status& s) { return s.ok() ? "<success>" : s.error().text(); }

Key key_of(uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

using testutil::random_bytes;

const std::string kIntegrity = "integrity check failed, is the password correct?";

// The sealed form built independently with libsodium alone: nonce from libsodium's SHA-256
// over key || path bytes || u32 LE index || plaintext, then the combined secretbox
// (tag || ciphertext) rearranged to ciphertext || nonce || tag.
Bytes seal_with_libsodium(const Key& key, const Bytes& path_bytes, uint32_t index,
                          const Bytes& plain) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, key.data(), key.size());
  crypto_hash_sha256_update(&st, path_bytes.data(), path_bytes.size());
  const uint8_t idx[4] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                          static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 24)};
  crypto_hash_sha256_update(&st, idx, 4);
  crypto_hash_sha256_update(&st, plain.data(), plain.size());
  uint8_t digest[32];
  crypto_hash_sha256_final(&st, digest);

  Bytes combined(crypto_secretbox_MACBYTES + plain.size());
  crypto_secretbox_easy(combined.data(), plain.data(), plain.size(), digest, key.data());
  Bytes out(combined.begin() + crypto_secretbox_MACBYTES, combined.end());
  out.insert(out.end(), digest, digest + crypto_secretbox_NONCEBYTES);
  out.insert(out.end(), combined.begin(), combined.begin() + crypto_secretbox_MACBYTES);
  return out;
}

class CryptFsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(CryptFsTest, SealsAsLibsodiumDoesWithTheDerivedNonce) {
  // The byte form of the relative path a/bc, worked out by hand: 2 components; "a" as one u16
  // unit; "bc" as two.
  const Bytes a_bc = hex_bytes(
      "02 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00 61 00  02 00 00 00 00 00 00 00 62 00 63 00");
  // The empty path: no components.
  const Bytes empty_path = hex_bytes("00 00 00 00 00 00 00 00");
  struct Case {
    const char* name;
    std::filesystem::path path;
    Bytes path_bytes;
    uint64_t index;
    uint32_t index_in_nonce;
    Bytes plain;
  };
  const Case cases[] = {
      {"empty chunk", "a/bc", a_bc, 0, 0, {}},
      {"short chunk", "a/bc", a_bc, 1, 1, text_bytes("hello")},
      {"full chunk", "a/bc", a_bc, 2, 2, random_bytes(1 << 20, 7)},
      {"empty path", "", empty_path, 0, 0, text_bytes("x")},
      // Only the low 32 bits of the index enter the nonce.
      {"index above 32 bits", "a/bc", a_bc, (uint64_t{1} << 32) + 5, 5, text_bytes("y")},
  };
  const Key key = key_of(0x42);
  CryptFs fs(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes chunk = c.plain;
    fs.decorate_chunk(chunk, c.path, c.index);
    ASSERT_EQ(chunk.size(), c.plain.size() + 40);
    EXPECT_TRUE(chunk == seal_with_libsodium(key, c.path_bytes, c.index_in_nonce, c.plain));
    ASSERT_OK(fs.undecorate_chunk(chunk));
    EXPECT_TRUE(chunk == c.plain);
  }
}

TEST_F(CryptFsTest, OpensWhatLibsodiumSealed) {
  // A chunk sealed elsewhere opens whatever nonce it carries: the nonce travels with it.
  const Key key = key_of(0x07);
  const Bytes plain = text_bytes("from another machine");
  Bytes nonce(24, 0x99);
  Bytes combined(16 + plain.size());
  crypto_secretbox_easy(combined.data(), plain.data(), plain.size(), nonce.data(), key.data());
  Bytes sealed(combined.begin() + 16, combined.end());
  sealed.insert(sealed.end(), nonce.begin(), nonce.end());
  sealed.insert(sealed.end(), combined.begin(), combined.begin() + 16);

  CryptFs fs(key);
  ASSERT_OK(fs.undecorate_chunk(sealed));
  EXPECT_EQ(sealed, plain);
}

TEST_F(CryptFsTest, OpenInPlaceOpensWhatLibsodiumSealedAndRefusesDamage) {
  // Lengths around the first 32 bytes (opened with the first keystream block) and the 64-byte
  // blocks after them.
  const size_t lengths[] = {0, 1, 31, 32, 33, 63, 64, 65, 95, 96, 97, 1000, (1u << 20) + 5};
  const Key key = key_of(0x3c);
  Nonce nonce;
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const Bytes plain = random_bytes(n, static_cast<uint32_t>(n) + 1);
    Bytes box(n);
    uint8_t tag[crypto_secretbox_MACBYTES];
    // The output must not be null, even for no bytes (an empty vector's data may be).
    crypto_secretbox_detached(n > 0 ? box.data() : tag, tag, plain.data(), n, nonce.data(),
                              key.data());
    // Damage anywhere (the tag, the first and the last byte) is refused and changes nothing.
    std::vector<size_t> spots = {0};
    if (n > 0) spots.push_back(crypto_secretbox_MACBYTES);
    if (n > 1) spots.push_back(crypto_secretbox_MACBYTES + n - 1);
    for (size_t spot : spots) {
      SCOPED_TRACE(spot);
      Bytes damaged = box;
      uint8_t damaged_tag[crypto_secretbox_MACBYTES];
      std::memcpy(damaged_tag, tag, sizeof tag);
      if (spot < crypto_secretbox_MACBYTES) {
        damaged_tag[spot] ^= 1;
      } else {
        damaged[spot - crypto_secretbox_MACBYTES] ^= 0x80;
      }
      const Bytes before = damaged;
      EXPECT_FALSE(open_in_place(damaged, damaged_tag, nonce, key));
      EXPECT_EQ(damaged, before);
    }
    for (size_t at : {size_t{0}, size_t{23}}) {  // the subkey's part and the stream's part
      Nonce other = nonce;
      other[at] ^= 1;
      Bytes copy = box;
      EXPECT_FALSE(open_in_place(copy, tag, other, key));
    }
    ASSERT_TRUE(open_in_place(box, tag, nonce, key));
    EXPECT_TRUE(box == plain);
  }
}

TEST_F(CryptFsTest, SealGatheredSealsAsLibsodiumDoesWhereverThePiecesLie) {
  // Each case cuts the plaintext at these places; pieces alternate between lying where their
  // ciphertext goes and lying elsewhere. Cuts fall on and around the ends of the first 32 bytes
  // (sealed with the first keystream block) and of the 64-byte blocks after them; some pieces
  // are empty.
  struct Case {
    size_t length;
    std::vector<size_t> cuts;
  };
  const Case cases[] = {
      {0, {}},
      {0, {0}},
      {1, {}},
      {100, {1}},
      {100, {31, 32, 33}},
      {200, {63, 64, 65, 95, 96, 97}},
      {200, {32, 32, 96, 160}},
      {5000, {40, 4136}},
      {(64u << 10) + 13, {7, 100, 100 + 4096, 100 + 4096 + 1, 65000}},
      {(1u << 20) + 5, {29, 29 + (1u << 19)}},
  };
  const Key key = key_of(0x5e);
  Nonce nonce;
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i * 11 + 3);
  for (const Case& c : cases) {
    for (bool first_in_place : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.length << " bytes, " << c.cuts.size() << " cuts, first "
                                      << (first_in_place ? "in place" : "elsewhere"));
      const Bytes plain = random_bytes(c.length, static_cast<uint32_t>(c.length + c.cuts.size()));
      uint8_t want_tag[crypto_secretbox_MACBYTES];
      Bytes want(c.length);
      crypto_secretbox_detached(c.length > 0 ? want.data() : want_tag, want_tag, plain.data(),
                                c.length, nonce.data(), key.data());

      Bytes box(c.length, 0xee);
      std::vector<ByteView> pieces;
      size_t from = 0;
      bool in_place = first_in_place;
      std::vector<size_t> ends = c.cuts;
      ends.push_back(c.length);
      for (size_t end : ends) {
        if (in_place) {
          if (end > from) std::memcpy(box.data() + from, plain.data() + from, end - from);
          pieces.emplace_back(box.data() + from, end - from);
        } else {
          pieces.emplace_back(plain.data() + from, end - from);
        }
        from = end;
        in_place = !in_place;
      }
      uint8_t tag[crypto_secretbox_MACBYTES];
      seal_gathered(box, tag, pieces, nonce, key);
      EXPECT_TRUE(box == want);
      EXPECT_EQ(to_hex(tag, sizeof tag), to_hex(want_tag, sizeof want_tag));
    }
  }
}

TEST_F(CryptFsTest, SealingIsDeterministicPerPathIndexAndContent) {
  CryptFs fs(key_of(1));
  auto seal = [&](const std::filesystem::path& p, uint64_t index, std::string_view content) {
    Bytes chunk = text_bytes(content);
    fs.decorate_chunk(chunk, p, index);
    return chunk;
  };
  auto nonce_of = [](const Bytes& sealed) {
    return Bytes(sealed.end() - 40, sealed.end() - 16);
  };
  const Bytes base = seal("dir/file", 3, "content");
  EXPECT_EQ(seal("dir/file", 3, "content"), base);
  EXPECT_NE(nonce_of(seal("dir/filf", 3, "content")), nonce_of(base));
  EXPECT_NE(nonce_of(seal("dir/file", 4, "content")), nonce_of(base));
  EXPECT_NE(nonce_of(seal("dir/file", 3, "contenu")), nonce_of(base));

  CryptFs other(key_of(2));
  Bytes under_other = text_bytes("content");
  other.decorate_chunk(under_other, "dir/file", 3);
  EXPECT_NE(nonce_of(under_other), nonce_of(base));
}

TEST_F(CryptFsTest, ErrorPaths) {
  CryptFs fs(key_of(0x42));
  Bytes sealed_hello = text_bytes("hello");
  fs.decorate_chunk(sealed_hello, "a", 0);
  Bytes sealed_by_other = text_bytes("hello");
  CryptFs(key_of(0x43)).decorate_chunk(sealed_by_other, "a", 0);
  Bytes with_byte_added = sealed_hello;
  with_byte_added.insert(with_byte_added.begin(), 0);

  struct Case {
    const char* name;
    Bytes input;
    std::string error;
  };
  const Case cases[] = {
      {"no bytes", {}, "not enough bytes for nonce"},
      {"39 bytes", Bytes(39, 0), "not enough bytes for nonce"},
      {"40 bytes with a wrong tag", Bytes(40, 0), kIntegrity},
      {"sealed under another key", sealed_by_other, kIntegrity},
      {"last byte cut off", Bytes(sealed_hello.begin(), sealed_hello.end() - 1), kIntegrity},
      {"a byte added in front", with_byte_added, kIntegrity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes chunk = c.input;
    EXPECT_EQ(error_of(fs.undecorate_chunk(chunk)), c.error);
    EXPECT_TRUE(chunk.empty() || chunk.size() < 40) << "no plaintext may be left behind";
    // Into a buffer that held the previous chunk's plaintext: none of it is left either.
    Bytes out = text_bytes("previous plaintext");
    EXPECT_EQ(error_of(fs.undecorate_into(c.input, out)), c.error);
    EXPECT_TRUE(out.empty()) << "no plaintext may be left behind";
  }
  // Opened into one buffer kept across chunks of other lengths, each chunk comes back whole;
  // also into a buffer that grows without being zero-filled.
  Bytes out;
  compress::ChunkBuffer kept;
  for (const Bytes& plain : {text_bytes("a longer chunk of plaintext"), text_bytes("short"),
                             Bytes(), Bytes(70000, 0x33), random_bytes(50000, 9),
                             random_bytes(90000, 10)}) {
    Bytes sealed = plain;
    fs.decorate_chunk(sealed, "a", 7);
    ASSERT_OK(fs.undecorate_into(sealed, out));
    EXPECT_TRUE(out == plain);
    ASSERT_OK(fs.undecorate_into(sealed, kept));
    EXPECT_TRUE(std::ranges::equal(kept, plain));
  }
}

TEST_F(CryptFsTest, EveryFlippedBitIsDetected) {
  CryptFs fs(key_of(0x42));
  Bytes sealed = text_bytes("hello");
  fs.decorate_chunk(sealed, "a", 0);
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes damaged = sealed;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_EQ(error_of(fs.undecorate_chunk(damaged)), kIntegrity) << "bit " << bit;
  }
}

// Expected digests computed with sha256sum, e.g. `printf 'abcdef' | sha256sum`.
TEST(Sha256, MatchesPublishedAndHandComputedDigests) {
  // "abc": the FIPS 180-2 example; "": the well-known empty digest.
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256(as_bytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A long input against libsodium's implementation.
  const Bytes big = random_bytes((1 << 20) + 3, 9);
  uint8_t want[32];
  crypto_hash_sha256(want, big.data(), big.size());
  EXPECT_EQ(to_hex(sha256(big)), to_hex(want, 32));
}

TEST(NonceFromHash, IsTheFirst24BytesOfTheJoinedDigest) {
  struct Case {
    std::string a, b, nonce_hex;
  };
  // printf 'abcdef' | sha256sum -> bef57ec7...; printf '' | sha256sum -> e3b0c442...
  const Case cases[] = {
      {"abc", "def", "bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1f"},
      {"", "abcdef", "bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1f"},
      {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(to_hex(nonce_from_hash(as_bytes(c.a), as_bytes(c.b))), c.nonce_hex);
  }
  EXPECT_NE(nonce_from_hash(as_bytes("ab"), as_bytes("c")),
            nonce_from_hash(as_bytes("c"), as_bytes("ab")));
}

// The connection key of both ends. Expected digests from sha256sum over the encodings written
// out by hand: `printf '\x00\x00\x00\x00' | sha256sum` for the server form (u32 variant 0),
// and the u64 length 16 followed by the UUID's bytes for the machine form.
TEST(KeyFrom, IsSha256OfTheSourceOfTruthEncoding) {
  struct Case {
    const char* name;
    prot::SourceOfTruth sot;
    const char* key_hex;
  };
  const Case cases[] = {
      {"server", prot::SourceOfTruth::server(),
       "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119"},
      {"machine", prot::SourceOfTruth::machine(*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")),
       "e7a5159d14084e2bb710873c2fc28ef911a95d4cfbbecc72f2a4fa52fdbb9589"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(key_from(c.sot)), c.key_hex);
  }
}

TEST(InitSodium, SucceedsAndCanBeRepeated) {
  ASSERT_OK(init_sodium());
  ASSERT_OK(init_sodium());
}

}  // namespace
}  // namespace dovranel::crypt
