/*
 * Checks the 16-byte Id: hashing bytes into one, its short and full text forms, its exec bit, its
 * raw encoding, and its use in ordering and hash sets. Some expected digests come from running the
 * b3sum program, so that program must be installed. The other expected values are written out as
 * hex, two digits a byte, first byte first.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <unordered_set>

#include "testutil.h"

namespace dovranel {
namespace {

using testutil::hex_bytes;
using testutil::TempDir;
using testutil::to_hex;

// The first 32 hex digits of what the b3sum tool says about `data`.
std::string b3sum_prefix(const Bytes& data) {
  TempDir dir;
  const auto file = dir.path() / "data";
  {
    // The inner scope closes the stream before b3sum opens the file; otherwise buffered bytes
    // could be missing and the digest would cover a shorter input.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  std::string digest = testutil::run_command("b3sum --no-names '" + file.string() + "'");
  // 32 hex digits are the 16 bytes an Id holds. If the command printed nothing, this gives an
  // empty string and the caller's comparison fails.
  return digest.substr(0, 32);
}

using testutil::random_bytes;

TEST(IdHash, AgreesWithB3sum) {
  // A chunk is 1024 bytes, so the 5000-byte input spans five, the last holding 904.
  const Bytes inputs[] = {
      {},
      Bytes{'h', 'e', 'l', 'l', 'o'},
      Bytes{'-', '-'},  // only the single bytes "-" and "d" are special
      Bytes{'d', 'd'},
      Bytes{'x'},
      random_bytes(5000, 1),
      random_bytes(1025, 2),  // just past one BLAKE3 chunk
  };
  for (const Bytes& in : inputs) {
    EXPECT_EQ(debug_string(Id::hash(in)), b3sum_prefix(in)) << in.size() << " bytes";
  }
}

TEST(IdHash, EmptyInputIsThePublishedDigestPrefix) {
  // BLAKE3 of the empty string, from the BLAKE3 test vectors.
  EXPECT_EQ(debug_string(Id::hash({})), "af1349b9f5f9a1a6a0404dea36dcc949");
}

TEST(IdHash, DashAndDAreTheReservedIds) {
  const Id dash = Id::hash(as_bytes("-"));
  const Id d = Id::hash(as_bytes("d"));
  // Comparing the text as well as the constants catches a change that moves hash() and the
  // constants together.
  EXPECT_EQ(debug_string(dash), std::string(32, '0'));
  EXPECT_EQ(debug_string(d), std::string(32, 'f'));
  EXPECT_EQ(dash, Id::missing());
  EXPECT_EQ(d, Id::directory());
  // The real digests differ, so the special case is what produced them.
  EXPECT_NE(debug_string(dash), b3sum_prefix(Bytes{'-'}));
  EXPECT_NE(debug_string(d), b3sum_prefix(Bytes{'d'}));
}

TEST(Id, TextForms) {
  Id id(std::array<uint8_t, 16>{0xab, 0x01, 0xf0, 0x44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                0xff});
  // Formatting keeps only the first three bytes, ab 01 f0; debug_string below shows all sixteen.
  EXPECT_EQ(fmt::format("{}", id), "ab01f0");
  EXPECT_EQ(fmt::format("{}", Id::missing()), "000000");
  EXPECT_EQ(fmt::format("{}", Id::directory()), "ffffff");
  const Id& ref = id;
  EXPECT_EQ(fmt::format("[{}]", ref), "[ab01f0]");
  EXPECT_EQ(debug_string(id), "ab01f04405060708090a0b0c0d0e0fff");
  std::ostringstream os;
  os << id;
  EXPECT_EQ(os.str(), "ab01f0");
}

TEST(Id, ExecBitTouchesOnlyBitZeroOfByteZero) {
  Id id = Id::directory();
  id.set_exec_bit(false);
  // Clearing bit zero turns the first byte from ff into fe.
  EXPECT_EQ(debug_string(id), "fe" + std::string(30, 'f'));
  EXPECT_FALSE(id.exec_bit());
  id.set_exec_bit(true);
  EXPECT_EQ(id, Id::directory());
  Id zero;
  zero.set_exec_bit(true);
  EXPECT_EQ(debug_string(zero), "01" + std::string(30, '0'));
  EXPECT_TRUE(zero.exec_bit());
}

TEST(Id, EncodesAsSixteenRawBytes) {
  const Bytes raw = hex_bytes("000102030405060708090a0b0c0d0e0f");
  const Id id(std::array<uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  EXPECT_EQ(encode(id), raw);
  auto back = decode<Id>(raw);
  ASSERT_OK(back);
  EXPECT_EQ(*back, id);
  // One byte short must give an error, not an id padded out.
  auto short_input = decode<Id>(ByteView(raw).first(15));
  ASSERT_FALSE(short_input.ok());
  EXPECT_EQ(short_input.error().text(), "io error: failed to fill whole buffer");
}

TEST(Id, OrdersBytewiseAndHashes) {
  const Id a = Id::hash(as_bytes("a"));
  const Id b = Id::hash(as_bytes("b"));
  // Holds whichever digest is smaller, so no digest values are needed here.
  EXPECT_EQ(a < b, a.bytes() < b.bytes());
  EXPECT_LT(Id::missing(), Id::directory());
  std::unordered_set<Id> set{a, b, a, Id::missing()};
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace dovranel
