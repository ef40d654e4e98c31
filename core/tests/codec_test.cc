/*
 * Pins the codec's binary format by comparing encoded values with literal bytes, then checks that
 * decoding reverses it and that bad input gives a fixed error text. Integers and counts are
 * little-endian; strings, vectors, maps and Uuid start with an 8-byte length, optionals with a
 * one-byte tag and variants with a 4-byte index. Struct fields follow one another in
 * DOVRANEL_FIELDS order with nothing between them. The text form of Uuid is tested at the end.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace dovranel {
namespace {

using testutil::hex_bytes;

struct Inner {
  uint16_t port = 0;
  std::optional<uint16_t> maybe;
  DOVRANEL_FIELDS(port, maybe)
};
struct Unit {};
struct Pair {
  std::string a;
  bool b = false;
  DOVRANEL_FIELDS(a, b)
};
using Var = std::variant<Unit, Pair, Unit, Unit, Unit, Unit>;

TEST(Codec, GoldenBytes) {
  EXPECT_EQ(encode(std::string("abc")), hex_bytes("0300000000000000 616263"));
  EXPECT_EQ(encode(std::string()), hex_bytes("0000000000000000"));
  EXPECT_EQ(encode(std::optional<uint16_t>()), hex_bytes("00"));
  // 8080 is 0x1F90, so after the tag 01 the low byte 90 comes first.
  EXPECT_EQ(encode(std::optional<uint16_t>(8080)), hex_bytes("01 901F"));
  // Var holds Unit five times, so the alternative has to be picked by index and not by type. Unit
  // has no fields, which leaves the index as the whole encoding.
  EXPECT_EQ(encode(Var(std::in_place_index<5>)), hex_bytes("05000000"));
  Uuid u = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(encode(u), hex_bytes("1000000000000000 00112233445566778899aabbccddeeff"));
  EXPECT_EQ(encode(Inner{0x0102, 7}), hex_bytes("0201 01 0700"));
  EXPECT_EQ(encode(std::vector<uint32_t>{1, 2}), hex_bytes("0200000000000000 01000000 02000000"));
  EXPECT_EQ(encode(uint64_t{1}), hex_bytes("0100000000000000"));
  EXPECT_EQ(encode(true), hex_bytes("01"));
  EXPECT_EQ(encode(std::unordered_map<uint8_t, uint16_t>{{1, 2}}),
            hex_bytes("0100000000000000 01 0200"));
}

TEST(Codec, RoundTripsEveryKind) {
  using Everything = std::tuple<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                                int64_t, bool, std::string, Bytes, std::vector<Pair>,
                                std::map<std::string, uint32_t>, std::array<uint8_t, 4>,
                                std::optional<Inner>, Var, std::shared_ptr<Pair>, Uuid,
                                std::unordered_map<uint32_t, std::string>>;
  Everything v{200, -5, 65000, -300, 4000000000u, -7, 1ull << 60, -(1ll << 60), true,
               "héllo", Bytes{1, 2, 3}, {Pair{"x", true}, Pair{"", false}},
               {{"a", 1}, {"b", 2}}, {9, 8, 7, 6}, Inner{5, std::nullopt}, Pair{"v", true},
               std::make_shared<Pair>(Pair{"p", false}), Uuid::new_v4(), {{7, "seven"}}};
  Bytes b = encode(v);
  EXPECT_EQ(b.size(), encoded_size(v));
  auto back = decode<Everything>(b);
  ASSERT_OK(back);
  // The tuple holds a shared_ptr, which compares by address, so comparing the tuples would fail;
  // encoding again compares the contents instead.
  EXPECT_EQ(encode(*back), b);
  EXPECT_EQ(std::get<9>(*back), "héllo");
  EXPECT_EQ(std::get<17>(*back), std::get<17>(v));
  EXPECT_EQ(std::get<18>(*back), std::get<18>(v));
}

TEST(Codec, TrailingBytesAreIgnored) {
  Bytes b = hex_bytes("0300000000000000 616263 ffff");
  auto s = decode<std::string>(b);
  ASSERT_OK(s);
  EXPECT_EQ(*s, "abc");
}

TEST(Codec, DecodingErrors) {
  EXPECT_EQ(decode<bool>(hex_bytes("02")).error().text(),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
  EXPECT_EQ(decode<std::optional<uint8_t>>(hex_bytes("02 00")).error().text(),
            "tag for enum is not valid, found 2");
  EXPECT_EQ(decode<uint32_t>(hex_bytes("010203")).error().text(),
            "io error: failed to fill whole buffer");
  EXPECT_EQ(decode<std::string>(hex_bytes("0500000000000000 6162")).error().text(),
            "io error: failed to fill whole buffer");
  // 0xff cannot occur in UTF-8 at all, whereas e2 in the next check opens a three-byte sequence
  // that the end of the string cuts off, hence the different text.
  EXPECT_EQ(decode<std::string>(hex_bytes("0300000000000000 61ff62")).error().text(),
            "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(decode<std::string>(hex_bytes("0200000000000000 61e2")).error().text(),
            "string is not valid utf8: incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(decode<Var>(hex_bytes("06000000")).error().text(),
            "invalid value: 6, expected variant index 0 <= i < 6");
  // The four announced bytes are present, so the length check fails here and not the end of input.
  EXPECT_EQ(decode<Uuid>(hex_bytes("0400000000000000 01020304")).error().text(),
            "invalid bytes length: expected 16, found 4");
}

TEST(Codec, HugeDeclaredCountFailsWithoutAllocating) {
  // 10 bytes that announce 2^60 elements: must fail quickly when the input runs out.
  Bytes b = hex_bytes("0000000000000010 0102");
  // The count is little-endian: 0x10 in the eighth byte means 0x10 << 56, which is 2^60. Two bytes
  // follow, too few for one uint64_t.
  EXPECT_EQ(decode<std::vector<uint64_t>>(b).error().text(),
            "io error: failed to fill whole buffer");
  EXPECT_EQ(decode<std::vector<Pair>>(b).error().text(), "io error: failed to fill whole buffer");
  EXPECT_EQ(decode<Bytes>(b).error().text(), "io error: failed to fill whole buffer");
  EXPECT_EQ(decode<std::string>(b).error().text(), "io error: failed to fill whole buffer");
  // One entry, 1 to 2, can be read before the input runs out, so the failure comes on the second.
  EXPECT_EQ((decode<std::map<uint8_t, uint8_t>>(b).error().text()),
            "io error: failed to fill whole buffer");
  // Elements of size zero cannot be bounded by the input; a count of 2^60 units must still end.
  // (No record of the system is a sequence of empty values, so none is tested here.)
}

TEST(Uuid, TextForms) {
  auto u = Uuid::parse("67E55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_FALSE(Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c").has_value());
  EXPECT_FALSE(Uuid::parse("67e55044x10b1-426f-9247-bb680e5fe0c8").has_value());
  Uuid v = Uuid::new_v4();
  // A version 4 UUID carries 4 in the high half of byte 6 and the bits 10 at the top of byte 8.
  EXPECT_EQ(v.bytes[6] >> 4, 4);
  EXPECT_EQ(v.bytes[8] & 0xC0, 0x80);
  EXPECT_NE(Uuid::new_v4(), v);
}

}  // namespace
}  // namespace dovranel
