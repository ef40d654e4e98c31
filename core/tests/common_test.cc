/*
 * Checks the shared data types of the program against literal bytes and texts: blobs and their
 * ids, byte buffers that borrow instead of copying, timestamps, journal events with their running
 * checksum, changelists, settings and the search for the executable. Most tests build a value,
 * compare its encoding with hex written by hand, decode it again and then feed in damaged input.
 * The journal tests build on one golden event, whose bytes also feed the checksum tests, so a
 * change to the event encoding shows up in both. Table-driven tests keep the expected error text
 * beside the expected value.
 */
#include "base/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/log.h"
#include "base/metrics.h"
#include "testutil.h"

namespace dovranel {
namespace {

using testutil::hex_bytes;
using testutil::TempDir;

// The error text of a failed result, or "<ok>".
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().text();
}

SharedBytes shared_hex(std::string_view hex) { return SharedBytes(hex_bytes(hex)); }

// Fills the sixteen bytes directly, without hashing, so equal fills give equal ids and id_of(0x11)
// appears in encodings and debug text as 11 sixteen times.
Id id_of(uint8_t fill) {
  std::array<uint8_t, 16> b;
  b.fill(fill);
  return Id(b);
}

// The `Id` of an "h" or "i" blob worked out from its bytes: the plain hash (checked against b3sum
// in the hash tests) with bit 0 of byte 0 set to `exec`.
std::string expected_id(const Bytes& blob, bool exec) {
  Id id = Id::hash(blob);
  id.set_exec_bit(exec);
  return debug_string(id);
}

// ---- Blobs ---------------------------------------------------------------------------------

TEST(BlobBuild, HeaderBlobOfEmptyFile) {
  for (bool exec : {false, true}) {
    BlobBytes blob = Blob::header_bytes(Header{exec, false, false}, {});
    // With no content the blob is just the three header flags, one byte each, and the kind byte
    // 68, which is ASCII "h".
    const Bytes want = hex_bytes(exec ? "01 00 00 68" : "00 00 00 68");
    EXPECT_EQ(blob.bytes.to_vec(), want);
    EXPECT_EQ(debug_string(blob.id), expected_id(want, exec)) << exec;
    EXPECT_EQ(blob.id.exec_bit(), exec);
  }
  // Two empty files that differ in the exec flag must not share an id, or one would stand in for
  // the other.
  EXPECT_NE(Blob::header_bytes(Header{true, false, false}, {}).id,
            Blob::header_bytes(Header{false, false, false}, {}).id);
}

TEST(BlobBuild, HeaderBlobKeepsContentAndFlags) {
  BlobBytes blob = Blob::header_bytes(Header{false, true, true}, Bytes{'a', 'b', 'c'});
  // The content comes first and the flags and kind byte follow it, so a blob is read from its end
  // and the content starts at offset 0.
  const Bytes want = hex_bytes("616263 00 01 01 68");
  EXPECT_EQ(blob.bytes.to_vec(), want);
  EXPECT_EQ(debug_string(blob.id), expected_id(want, false));
}

TEST(BlobBuild, IndirectBlobIsEncodedPairAndKindByte) {
  BlobBytes blob = Blob::indirect_bytes(Header{true, false, false}, {id_of(0x11), id_of(0x22)});
  // Three flag bytes, an 8-byte count of 2, two ids of 16 bytes without a length of their own, and
  // 69 for "i": 3 + 8 + 32 + 1 = 44 bytes.
  const Bytes want = hex_bytes(
      "01 00 00"
      "02 00 00 00 00 00 00 00"
      "11111111111111111111111111111111"
      "22222222222222222222222222222222"
      "69");
  EXPECT_EQ(blob.bytes.to_vec(), want);
  EXPECT_EQ(debug_string(blob.id), expected_id(want, true));
}

TEST(BlobParse, ByKindByte) {
  struct Case {
    const char* hex;
    std::optional<Blob> want;  // none: fails with `error`
    const char* error = "";
  };
  auto content = [](std::string_view hex) { return shared_hex(hex); };
  // The last byte selects the kind. For 68 the three bytes before it are the flags and what
  // precedes them is content: in 6162 01 00 01 68 the content is 6162. In 61626368 the bytes 61 62
  // 63 are therefore taken as flags, and 0x61, which is 97, is refused as a bool. For 69 the
  // fields are read from the front instead, which is why spare bytes before the kind byte do no
  // harm there.
  const Case cases[] = {
      {"", std::nullopt, "invalid blob kind"},
      {"63", std::nullopt, "invalid blob kind"},
      {"71", std::nullopt, "invalid blob kind"},
      {"616271", std::nullopt, "invalid blob kind"},
      {"62", Blob{Blob::Bytes{}}},
      {"616262", Blob{Blob::Bytes{content("6162")}}},
      {"64", Blob{Blob::Dir{}}},
      {"01020364", Blob{Blob::Dir{}}},  // bytes before "d" are ignored
      {"2d", Blob{Blob::Missing{}}},
      {"ff2d", Blob{Blob::Missing{}}},
      {"68", std::nullopt, "too short for header"},
      {"0068", std::nullopt, "too short for header"},
      {"000068", std::nullopt, "too short for header"},
      {"00000068", Blob{Blob::WithHeader{Header{}, {}}}},
      {"6162 01 00 01 68", Blob{Blob::WithHeader{Header{true, false, true}, content("6162")}}},
      {"61626368", std::nullopt, "invalid u8 while decoding bool, expected 0 or 1, found 97"},
      {"00 02 00 68", std::nullopt, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"00 00 01 0000000000000000 69", Blob{Blob::Indirect{Header{false, false, true}, {}}}},
      {"01 00 00 0100000000000000 33333333333333333333333333333333 69",
       Blob{Blob::Indirect{Header{true, false, false}, {id_of(0x33)}}}},
      // Bytes left after the list are ignored.
      {"00 00 00 0100000000000000 33333333333333333333333333333333 abcd 69",
       Blob{Blob::Indirect{Header{}, {id_of(0x33)}}}},
      // The count announces two `Id`s; only one is there.
      {"00 00 00 0200000000000000 33333333333333333333333333333333 69", std::nullopt,
       "io error: failed to fill whole buffer"},
      // A count far beyond the input fails without reserving for it.
      {"00 00 00 ffffffffffffff0f 69", std::nullopt, "io error: failed to fill whole buffer"},
      {"00 00 69", std::nullopt, "io error: failed to fill whole buffer"},
      {"00 05 00 0000000000000000 69", std::nullopt,
       "invalid u8 while decoding bool, expected 0 or 1, found 5"},
  };
  for (const Case& c : cases) {
    Result<Blob> got = Blob::parse(shared_hex(c.hex));
    if (c.want) {
      // The assertion leaves the test on failure, so the dereference below is reached only with a
      // parsed blob.
      ASSERT_TRUE(got.ok()) << c.hex << ": " << error_of(got);
      EXPECT_EQ(*got, *c.want) << c.hex;
    } else {
      EXPECT_EQ(error_of(got), c.error) << c.hex;
    }
  }
}

TEST(BlobParse, ContentSharesTheParsedBuffer) {
  BlobBytes built = Blob::header_bytes(Header{true, false, false}, Bytes{'x', 'y'});
  ASSERT_OK(Blob::parse(built.bytes));
  // The blob needs a name of its own because wh below is a reference into it.
  Blob blob = *Blob::parse(built.bytes);
  const auto& wh = std::get<Blob::WithHeader>(blob.value);
  EXPECT_EQ(wh.header, (Header{true, false, false}));
  // Equal addresses prove that the content is a view of the blob's buffer and not a copy; it works
  // without an offset because the content lies at the start.
  EXPECT_EQ(wh.content.data(), built.bytes.data());
  EXPECT_EQ(wh.content.size(), 2u);

  BlobBytes indirect = Blob::indirect_bytes(Header{}, {id_of(1), id_of(2), id_of(3)});
  Blob back = *Blob::parse(indirect.bytes);
  // The order of the ids is part of the value and has to survive the round trip.
  EXPECT_EQ(std::get<Blob::Indirect>(back.value).ids,
            (std::vector<Id>{id_of(1), id_of(2), id_of(3)}));
}

TEST(SharedBytesDecode, BorrowsFromAnOwnedInputAndCopiesOtherwise) {
  const BlobPart part{3, shared_hex("0a0b0c0d"), 9};
  auto input = std::make_shared<Bytes>(encode(part));
  // These two pointers mark the input buffer, so that an address inside or outside it tells a
  // borrowed view from a copy.
  const uint8_t* begin = input->data();
  const uint8_t* end = begin + input->size();

  Result<BlobPart> copied = decode<BlobPart>(*input);
  ASSERT_OK(copied);
  EXPECT_EQ(*copied, part);
  // Plain decode gets only a view of bytes it does not own, so the data must lie outside the input
  // buffer.
  EXPECT_TRUE(copied->data.data() < begin || copied->data.data() >= end);

  // The second argument is the owner that the decoded view shares, which is what allows it to
  // point into the input.
  Result<BlobPart> borrowed = decode_borrowing<BlobPart>(*input, input);
  ASSERT_OK(borrowed);
  EXPECT_EQ(*borrowed, part);
  EXPECT_TRUE(borrowed->data.data() >= begin && borrowed->data.data() + 4 <= end);
  // The view keeps the input alive after every other holder let go of it.
  std::weak_ptr<Bytes> watch = input;
  // This drops the test's own reference. The buffer now lives only through the borrowed view,
  // since the copied part has its own bytes.
  input.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(borrowed->data, shared_hex("0a0b0c0d"));
  // The arguments of slice are an offset and a length: (1, 2) on 0a0b0c0d gives 0b0c.
  EXPECT_EQ(borrowed->data.slice(1, 2), shared_hex("0b0c"));
  // Replacing the view gives up the last reference, so the buffer is freed here and begin and end
  // must not be used any more.
  borrowed->data = SharedBytes();
  EXPECT_TRUE(watch.expired());

  // A byte string's declared length beyond the input fails the same way either way.
  Bytes truncated = encode(part);
  // Keeps the 8-byte offset, the 8-byte data length and three of the four data bytes that the
  // length announces.
  truncated.resize(8 + 8 + 3);
  auto owner = std::make_shared<Bytes>(truncated);
  EXPECT_EQ(error_of(decode_borrowing<BlobPart>(*owner, owner)),
            "io error: failed to fill whole buffer");
  EXPECT_EQ(error_of(decode<BlobPart>(truncated)), "io error: failed to fill whole buffer");
}

TEST(SharedBytesEncode, ALendingWriterLeavesLongStringsWhereTheyLie) {
  // Strings of at least 16 bytes are lent, shorter ones copied; one lent string is a slice of a
  // larger buffer, and two lent strings follow each other with only their lengths between them.
  const SharedBytes whole(testutil::random_bytes(100, 1));
  using Value = std::tuple<SharedBytes, uint32_t, SharedBytes, SharedBytes, SharedBytes,
                           std::string, SharedBytes>;
  // The lengths sit around the limit of 16: 15 bytes are copied, 16 and 40 are lent, and the empty
  // string leaves only its length. The full encoding takes 23 + 4 + 24 + 48 + 8 + 13 + 23 = 143
  // bytes.
  const Value value{SharedBytes(testutil::random_bytes(15, 2)),
                    7,
                    SharedBytes(testutil::random_bytes(16, 3)),
                    whole.slice(3, 40),
                    SharedBytes(),
                    "after",
                    SharedBytes(testutil::random_bytes(15, 4))};
  // The buffer handed over holds three stale bytes. They must not show up in the output, which the
  // size check below would notice.
  codec::Writer w = codec::Writer::lending(Bytes(3, 0xff), 16);
  codec::encode_value(w, value);
  const Bytes want = encode(value);
  // The size counts lent bytes too: 87 bytes in the writer's own output and 56 lent make 143.
  EXPECT_EQ(w.size(), want.size());
  ASSERT_EQ(w.lent().size(), 2u);
  EXPECT_EQ(w.lent()[0].bytes.data(), std::get<2>(value).data());
  // The lent view points at the slice inside the larger buffer, three bytes in, so nothing was
  // copied on the way.
  EXPECT_EQ(w.lent()[1].bytes.data(), whole.data() + 3);
  EXPECT_EQ(w.lent()[1].bytes.size(), 40u);

  // The output with each lent string put back at its place is the encoding.
  Bytes joined;
  size_t from = 0;
  const std::span<uint8_t> out = w.output();
  for (const codec::Writer::Lent& l : w.lent()) {
    // A lent string's position is counted in the full encoding, lent bytes included, so the bytes
    // to copy first are the distance from what is already joined. Here the positions are 35 and
    // 59: 35 bytes are copied, 16 lent ones bring the total to 51, and then the 8 bytes of the
    // next length are copied.
    const size_t n = l.at - joined.size();
    joined.insert(joined.end(), out.begin() + from, out.begin() + from + n);
    from += n;
    joined.insert(joined.end(), l.bytes.begin(), l.bytes.end());
  }
  // What follows the last lent string is still in the output and would be lost without this step.
  joined.insert(joined.end(), out.begin() + from, out.end());
  EXPECT_EQ(joined, want);

  // Cleared, it lends afresh; a writer that is not lending copies everything.
  w.clear();
  EXPECT_EQ(w.size(), 0u);
  EXPECT_TRUE(w.lent().empty());
  // After clear the positions and the size start again from zero: 8 bytes of length and 16 lent
  // ones.
  encode_value(w, std::get<2>(value));
  EXPECT_EQ(w.lent().size(), 1u);
  EXPECT_EQ(w.size(), 8u + 16u);
  codec::Writer plain;
  codec::encode_value(plain, value);
  EXPECT_TRUE(plain.lent().empty());
  EXPECT_EQ(plain.take(), want);
}

// ---- Small shared records ------------------------------------------------------------------

TEST(SharedRecords, GoldenBytesAndRoundTrip) {
  const BlobPart part{5, shared_hex("010203"), 10};
  const Bytes part_bytes = hex_bytes(
      "0500000000000000 0300000000000000 010203 0a00000000000000");
  EXPECT_EQ(encode(part), part_bytes);
  ASSERT_OK(decode<BlobPart>(part_bytes));
  EXPECT_EQ(*decode<BlobPart>(part_bytes), part);
  // Cutting one byte hits the last field, total_length, after the data was already read in full.
  EXPECT_EQ(error_of(decode<BlobPart>(ByteView(part_bytes).first(part_bytes.size() - 1))),
            "io error: failed to fill whole buffer");
  // A declared data length beyond the input.
  EXPECT_EQ(error_of(decode<BlobPart>(hex_bytes("0000000000000000 ffffffffffffff7f 00"))),
            "io error: failed to fill whole buffer");

  EXPECT_EQ(encode(RwMode{true, false}), hex_bytes("01 00"));
  EXPECT_EQ(*decode<RwMode>(hex_bytes("00 01")), (RwMode{false, true}));
  // The first flag, 01, is valid, so the error shows that the second one is checked as well.
  EXPECT_EQ(error_of(decode<RwMode>(hex_bytes("01 02"))),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");

  const Namespace ns{"u1", "docs"};
  const Bytes ns_bytes = hex_bytes("0200000000000000 7531 0400000000000000 646f6373");
  EXPECT_EQ(encode(ns), ns_bytes);
  // A shared_ptr is encoded as the value it points to, with no tag in front, so the same bytes
  // serve for both forms.
  auto shared = decode<std::shared_ptr<const Namespace>>(ns_bytes);
  ASSERT_OK(shared);
  EXPECT_EQ(**shared, ns);
  EXPECT_EQ(encode(*shared), ns_bytes);

  EXPECT_EQ(encode(Header{true, false, true}), hex_bytes("01 00 01"));
}

TEST(SharedRecords, TextForms) {
  const Namespace ns{"u1", "docs"};
  EXPECT_EQ(fmt::format("{}", ns), "u1/docs");
  EXPECT_EQ(fmt::format("{}", std::make_shared<const Namespace>(ns)), "u1/docs");
  EXPECT_EQ(fmt::format("{}", std::make_shared<Namespace>(ns)), "u1/docs");
  EXPECT_EQ(debug_string(ns), R"(Namespace { user_id: "u1", folder: "docs" })");
  // The debug form escapes quotes, backslashes and line breaks, so the real newline in the folder
  // comes out as the two characters \n and the text stays on one line.
  EXPECT_EQ(debug_string(Namespace{"a\"b", "c\\d\n"}),
            R"(Namespace { user_id: "a\"b", folder: "c\\d\n" })");
  EXPECT_EQ(debug_string(RwMode{true, false}), "RwMode { push: true, pull: false }");
  EXPECT_EQ(debug_string(BlobPart{7, shared_hex("00 ff 10"), 9}),
            "BlobPart { offset: 7, data: [0, 255, 16], total_length: 9 }");
}

// ---- Timestamps ----------------------------------------------------------------------------

TEST(Timestamp, WritesRfc3339WithShortestFraction) {
  struct Case {
    int64_t seconds;  // checked against `date -u -d @<seconds>`
    uint32_t nanos;
    const char* text;
  };
  // The fraction is left out or written with 3, 6 or 9 digits, whichever is the shortest that
  // loses nothing: 1'000 ns gives .000001 and 120'000 ns gives .000120. Nanoseconds count forwards
  // from the second even before 1970, so -1 s and 500'000'000 ns is half a second before the
  // epoch.
  const Case cases[] = {
      {1591706096, 0, "2020-06-09T12:34:56Z"},
      {1591706096, 250'000'000, "2020-06-09T12:34:56.250Z"},
      {1591706096, 1'000, "2020-06-09T12:34:56.000001Z"},
      {1591706096, 123'456'789, "2020-06-09T12:34:56.123456789Z"},
      {1591706096, 1, "2020-06-09T12:34:56.000000001Z"},
      {1591706096, 120'000, "2020-06-09T12:34:56.000120Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 500'000'000, "1969-12-31T23:59:59.500Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {253402300799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    auto t = Timestamp::from_unix(c.seconds, c.nanos);
    ASSERT_OK(t);
    EXPECT_EQ(t->to_rfc3339(), c.text);
    auto back = Timestamp::parse_rfc3339(c.text);
    ASSERT_OK(back);
    EXPECT_EQ(*back, *t) << c.text;
  }
  // These are one second past either end of the years 0000 to 9999, followed by a full second
  // given as nanoseconds, which is refused and not carried over.
  EXPECT_EQ(error_of(Timestamp::from_unix(253402300800, 0)), "input is out of range");
  EXPECT_EQ(error_of(Timestamp::from_unix(-62167219201, 0)), "input is out of range");
  EXPECT_EQ(error_of(Timestamp::from_unix(0, 1'000'000'000)), "input is out of range");
}

TEST(Timestamp, ParsesAnyOffsetToUtc) {
  struct Case {
    const char* text;
    const char* utc;  // or the error text
  };
  // The offset is subtracted to reach UTC: 14:34:56+02:00 becomes 12:34:56, and 00:04:56-12:30
  // becomes the same time by adding 12:30. Text that stops too early, a wrong character, an
  // impossible value and spare text at the end each have their own error. A tenth fraction digit
  // is accepted, though only nine are kept.
  const Case cases[] = {
      {"2020-06-09T14:34:56+02:00", "2020-06-09T12:34:56Z"},
      {"2020-06-09T00:04:56-12:30", "2020-06-09T12:34:56Z"},
      {"2020-12-31T23:30:00-01:00", "2021-01-01T00:30:00Z"},  // across a year
      {"2020-06-09t12:34:56z", "2020-06-09T12:34:56Z"},
      {"2020-06-09 12:34:56Z", "2020-06-09T12:34:56Z"},
      {"2020-06-09T12:34:56.5Z", "2020-06-09T12:34:56.500Z"},
      {"2020-06-09T12:34:56.1234567891Z", "2020-06-09T12:34:56.123456789Z"},
      {"2020-06-09T12:34:56.000Z", "2020-06-09T12:34:56Z"},
      {"2020-02-29T00:00:00Z", "2020-02-29T00:00:00Z"},
      {"", "premature end of input"},
      {"2020-06-09", "premature end of input"},
      {"2020-06-09T12:34:56", "premature end of input"},
      {"2020-06-09T12:34:56.", "premature end of input"},
      {"2020-06-09T12:34:56+02", "premature end of input"},
      {"2020-06-09X12:34:56Z", "input contains invalid characters"},
      {"2020-06-09T12:34:56.Z", "input contains invalid characters"},
      {"2020/06/09T12:34:56Z", "input contains invalid characters"},
      {"20a0-06-09T12:34:56Z", "input contains invalid characters"},
      {"2020-06-09T12:34:56+0200", "input contains invalid characters"},
      {"2020-06-09T12:34:56Zx", "trailing input"},
      {"2020-06-09T12:34:56+02:00 ", "trailing input"},
      {"2020-13-09T12:34:56Z", "input is out of range"},
      {"2020-00-09T12:34:56Z", "input is out of range"},
      {"2019-02-29T12:34:56Z", "input is out of range"},
      {"2020-04-31T12:34:56Z", "input is out of range"},
      {"2020-06-09T24:00:00Z", "input is out of range"},
      {"2020-06-09T12:60:00Z", "input is out of range"},
      {"2016-12-31T23:59:60Z", "input is out of range"},  // leap second
      {"2020-06-09T12:34:56+24:00", "input is out of range"},
      // Valid text whose UTC instant falls outside four-digit years.
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
  };
  for (const Case& c : cases) {
    auto t = Timestamp::parse_rfc3339(c.text);
    EXPECT_EQ(t.ok() ? t->to_rfc3339() : t.error().text(), c.utc) << '"' << c.text << '"';
  }
}

TEST(Timestamp, FromSysTimeHandlesInstantsBeforeTheEpoch) {
  using namespace std::chrono;
  // One nanosecond before the epoch must round down to second -1 with 999'999'999 ns. Rounding
  // towards zero would give second 0 and a negative rest, which the unsigned nanoseconds cannot
  // hold.
  const auto t = Timestamp::from_sys_time(sys_time<nanoseconds>(nanoseconds(-1)));
  EXPECT_EQ(t.to_rfc3339(), "1969-12-31T23:59:59.999999999Z");
  const auto now = Timestamp::now_utc();
  EXPECT_GT(now.unix_seconds(), 1591706096);  // later than a date in the past
}

// ---- Journal records -----------------------------------------------------------------------

// A plain bitwise CRC-32K, written independently of the table code.
uint32_t bitwise_crc32k(const Bytes& data) {
  // The register starts with all bits set and is inverted at the end, so empty data gives 0, the
  // same as crc32k(0, {}).
  uint32_t v = 0xFFFFFFFF;
  for (uint8_t b : data) {
    v ^= b;
    // Bits leave at the low end, eight per byte, and the polynomial is mixed in when the bit
    // shifted out was 1. The constant is therefore in bit-reversed form.
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0xEB31D82Eu : v >> 1;
  }
  return ~v;
}

Uuid uuid_from(uint8_t first) {
  Uuid u;
  // Counts up from the first byte, so a swapped or shifted byte is visible. With 0xf0 the last
  // byte is exactly 0xff; a larger start would wrap round to 0.
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(first + i);
  return u;
}

// Only the nanoseconds vary, and they change nothing but the timestamp text and its length. With
// the default of 0 the encoding is kGoldenEventHex.
Event golden_event(uint32_t nanos = 0) {
  Event e;
  e.timestamp = *Timestamp::from_unix(1591706096, nanos);  // 2020-06-09T12:34:56Z
  e.uuid = uuid_from(0x00);
  e.data = EventKind{Write{id_of(0x11), id_of(0x22), id_of(0x33)}};
  e.source = uuid_from(0xf0);
  return e;
}

// The golden event, byte by byte.
const char* const kGoldenEventHex =
    "1400000000000000"                          // timestamp text length 20
    "323032302d30362d30395431323a33343a35365a"  // "2020-06-09T12:34:56Z"
    "1000000000000000 000102030405060708090a0b0c0d0e0f"  // uuid
    "00000000"                                           // variant Write
    "11111111111111111111111111111111"
    "22222222222222222222222222222222"
    "33333333333333333333333333333333"
    "1000000000000000 f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";  // source

TEST(Crc32k, CheckValueAndContinuation) {
  EXPECT_EQ(crc32k(0, as_bytes("123456789")), 0x2D3DD0AEu);
  EXPECT_EQ(crc32k(0, {}), 0u);
  // A finished checksum can be passed back in to continue over more data, with the same result as
  // one pass over the whole. LogOffset relies on this.
  EXPECT_EQ(crc32k(crc32k(0, as_bytes("1234")), as_bytes("56789")), 0x2D3DD0AEu);
  const Bytes golden = hex_bytes(kGoldenEventHex);
  EXPECT_EQ(crc32k(0, golden), bitwise_crc32k(golden));
}

TEST(Event, GoldenBytesRoundTrip) {
  const Bytes golden = hex_bytes(kGoldenEventHex);
  // 28 bytes of timestamp, 24 of uuid, 4 of variant index, 48 for three ids and 24 of source add
  // up to 128.
  ASSERT_EQ(golden.size(), 128u);
  EXPECT_EQ(encode(golden_event()), golden);
  auto back = decode<Event>(golden);
  ASSERT_OK(back);
  EXPECT_EQ(*back, golden_event());
  EXPECT_EQ(encode(*back), golden);

  // An event written with another offset reads as the same instant and re-encodes with "Z".
  Bytes offset_form = hex_bytes(
      "1900000000000000"
      "323032302d30362d30395431343a33343a35362b30323a3030");  // "2020-06-09T14:34:56+02:00"
  // The first 28 golden bytes are the length and text of the timestamp, which the longer
  // 25-character text replaces; the rest is the same event.
  offset_form.insert(offset_form.end(), golden.begin() + 28, golden.end());
  auto shifted = decode<Event>(offset_form);
  ASSERT_OK(shifted);
  EXPECT_EQ(encode(*shifted), golden);
}

TEST(Event, SizeFollowsTheFraction) {
  struct Case {
    uint32_t nanos;
    size_t size;
  };
  // The fraction sets the size: none gives 128, .250 adds 4 characters, .000005 adds 7 and
  // .000000001 adds 10.
  const Case cases[] = {{0, 128}, {250'000'000, 132}, {5'000, 135}, {1, 138}};
  for (const Case& c : cases) {
    EXPECT_EQ(encode(golden_event(c.nanos)).size(), c.size) << c.nanos;
    EXPECT_EQ(encoded_size(golden_event(c.nanos)), c.size) << c.nanos;
  }
}

TEST(Event, DecodingErrors) {
  Bytes golden = hex_bytes(kGoldenEventHex);
  Bytes bad_time = golden;
  // The text starts after its 8-byte length, and index 5 in it is the first digit of the month,
  // turning 06 into 16.
  bad_time[8 + 5] = '1';  // month "16"
  EXPECT_EQ(error_of(decode<Event>(bad_time)), "input is out of range");
  Bytes bad_char = golden;
  bad_char[8 + 10] = 'x';  // the "T"
  EXPECT_EQ(error_of(decode<Event>(bad_char)), "input contains invalid characters");
  Bytes bad_variant = golden;
  // Byte 52 is the low byte of the variant index, after 28 bytes of timestamp and 24 of uuid.
  // Write is the only alternative, so 1 is already out of range.
  bad_variant[52] = 1;
  EXPECT_EQ(error_of(decode<Event>(bad_variant)),
            "invalid value: 1, expected variant index 0 <= i < 1");
  EXPECT_EQ(error_of(decode<Event>(ByteView(golden).first(127))),
            "io error: failed to fill whole buffer");
}

TEST(Event, TextForms) {
  Event e = golden_event();
  e.data = EventKind{Write{Id(std::array<uint8_t, 16>{0xab, 0xcd, 0xef, 1}), Id::missing(),
                           Id::directory()}};
  // The display form shortens an id to its first three bytes, so the 01 after abcdef is not shown.
  // An Event prints just its data, without time or uuids.
  EXPECT_EQ(fmt::format("{}", e.data), "abcdef: 000000 -> ffffff");
  EXPECT_EQ(fmt::format("{}", e), "abcdef: 000000 -> ffffff");
  EXPECT_EQ(debug_string(golden_event(250'000'000)),
            "Event { timestamp: 2020-06-09T12:34:56.250Z, "
            "uuid: 00010203-0405-0607-0809-0a0b0c0d0e0f, "
            "data: Write { path: 11111111111111111111111111111111, "
            "before: 22222222222222222222222222222222, "
            "after: 33333333333333333333333333333333 }, "
            "source: f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff }");
}

TEST(LogOffset, IncContinuesTheChecksumOverEachEvent) {
  const Bytes golden = hex_bytes(kGoldenEventHex);
  LogOffset o;
  // Adds one to the index and runs the checksum on over the encoded event. A change to the event
  // encoding would therefore change the checksum of every journal position after it.
  o.inc(golden_event());
  EXPECT_EQ(o.index, 1u);
  EXPECT_EQ(o.checksum, bitwise_crc32k(golden));
  // The same value worked out once outside this code base.
  EXPECT_EQ(fmt::format("{}", o), "1-2adb54c9");
  o.inc(golden_event());
  Bytes twice = golden;
  twice.insert(twice.end(), golden.begin(), golden.end());
  // Two steps must equal one checksum over both encodings laid end to end, which shows that the
  // second continues from the first and does not start afresh.
  EXPECT_EQ(o, (LogOffset{2, bitwise_crc32k(twice)}));
  EXPECT_EQ(fmt::format("{}", o), "2-5522595f");
}

TEST(LogOffset, EncodingAndTextForms) {
  // The index takes 8 bytes and the checksum 4, both little-endian: 17 is 0x11 and 31 is 0x1f.
  EXPECT_EQ(encode(LogOffset{17, 31}), hex_bytes("1100000000000000 1f000000"));
  EXPECT_EQ(*decode<LogOffset>(hex_bytes("1100000000000000 1f000000")), (LogOffset{17, 31}));
  struct Case {
    LogOffset offset;
    const char* display;
    const char* debug;
  };
  // The display form pads the checksum to eight hex digits, while the debug form writes both
  // numbers in decimal: 31 appears as 0000001f and as 31.
  const Case cases[] = {
      {{0, 0}, "0-00000000", "LogOffset { index: 0, checksum: 0 }"},
      {{17, 31}, "17-0000001f", "LogOffset { index: 17, checksum: 31 }"},
      {{18446744073709551615u, 0xFFFFFFFF}, "18446744073709551615-ffffffff",
       "LogOffset { index: 18446744073709551615, checksum: 4294967295 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.offset), c.display);
    EXPECT_EQ(debug_string(c.offset), c.debug);
  }
}

TEST(Changelist, EncodesAndDecodesInAnyOrder) {
  EXPECT_EQ(encode(Changelist{}), hex_bytes("0000000000000000"));
  Changelist want;
  want.entries[id_of(0xaa)] = {id_of(0x01), id_of(0x02)};
  want.entries[id_of(0xbb)] = {id_of(0x03), id_of(0x04)};
  const std::string a =
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      "01010101010101010101010101010101 02020202020202020202020202020202";
  const std::string b =
      "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
      "03030303030303030303030303030303 04040404040404040404040404040404";
  // The entries are keyed by their first id, so either order of the same two must decode to an
  // equal value.
  for (const std::string& body : {a + b, b + a}) {
    auto got = decode<Changelist>(hex_bytes("0200000000000000" + body));
    ASSERT_OK(got);
    EXPECT_EQ(*got, want);
  }
  const Bytes bytes = encode(want);
  // The count takes 8 bytes and an entry 48, a key and two ids of 16 bytes, which makes 104. Only
  // the size and the round trip are checked here, so no order of the written entries is promised.
  EXPECT_EQ(bytes.size(), 8u + 48u * 2);
  EXPECT_EQ(*decode<Changelist>(bytes), want);
  // The count says three but two entries follow, so decoding fails instead of returning the two it
  // has read.
  EXPECT_EQ(error_of(decode<Changelist>(hex_bytes("0300000000000000" + a + b))),
            "io error: failed to fill whole buffer");
}

TEST(Changelist, DebugForm) {
  Changelist one;
  one.entries[id_of(0xaa)] = {Id::missing(), Id::directory()};
  // Ids are written here with their full 32 digits, unlike the six of the display form.
  EXPECT_EQ(debug_string(one),
            "Changelist({aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa: ChangelistEntry { "
            "before: 00000000000000000000000000000000, "
            "after: ffffffffffffffffffffffffffffffff }})");
  EXPECT_EQ(debug_string(Changelist{}), "Changelist({})");
}

// ---- Settings ------------------------------------------------------------------------------

TEST(Config, ForDaemonKeepsAllButMetricsAndHeartbeats) {
  using namespace std::chrono_literals;
  auto metrics = std::make_shared<metrics::MetricsAggregator>();
  Config c;
  // The numbers differ from field to field and from the defaults, so a field that is forgotten or
  // copied from its neighbour fails a check below. A new setting needs a line here and one among
  // the checks.
  c.file_chunk_size = 11;
  c.fs_permits = 12;
  c.blob_permits = 13;
  c.metrics = metrics;
  c.heartbeat_first = 14s;
  c.heartbeat_second = 15s;
  c.outgoing_queue_size = 16;
  c.connect_timeout = 17s;
  c.rescan_window = 18s;
  c.data_dir = "/some/dir";
  c.socket_buffer_size = 19;
  c.executable_from_index = true;
  auto shared = std::make_shared<const Config>(c);

  auto d = Config::for_daemon(shared);
  EXPECT_EQ(d->file_chunk_size, 11u);
  EXPECT_EQ(d->fs_permits, 12u);
  EXPECT_EQ(d->blob_permits, 13u);
  // The metrics are dropped and both heartbeat times become 1'000'000 s, over eleven days, in
  // place of the 14 s and 15 s set above.
  EXPECT_EQ(d->metrics, nullptr);
  EXPECT_EQ(d->heartbeat_first, 1'000'000s);
  EXPECT_EQ(d->heartbeat_second, 1'000'000s);
  EXPECT_EQ(d->outgoing_queue_size, 16u);
  EXPECT_EQ(d->connect_timeout, 17s);
  EXPECT_EQ(d->rescan_window, 18s);
  EXPECT_EQ(d->data_dir, std::filesystem::path("/some/dir"));
  EXPECT_EQ(d->socket_buffer_size, 19u);
  EXPECT_TRUE(d->executable_from_index);
  // The daemon's own record is untouched.
  EXPECT_EQ(shared->metrics, metrics);
  EXPECT_EQ(shared->heartbeat_first, 14s);
}

TEST(Config, DefaultsAreTheDaemonsValues) {
  using namespace std::chrono_literals;
  const Config c;
  // 1048576 is 1024 * 1024.
  EXPECT_EQ(c.file_chunk_size, 1048576u);
  EXPECT_EQ(c.fs_permits, 200u);
  EXPECT_EQ(c.blob_permits, 50u);
  EXPECT_EQ(c.heartbeat_first, 8s);
  EXPECT_EQ(c.heartbeat_second, 8s);
  EXPECT_EQ(c.outgoing_queue_size, 2u);
  EXPECT_EQ(c.connect_timeout, 5s);
  EXPECT_EQ(c.rescan_window, 12s);
  EXPECT_EQ(c.socket_buffer_size, std::nullopt);
  EXPECT_FALSE(c.executable_from_index);
}

// ---- Process helpers -----------------------------------------------------------------------

TEST(LogUnitErr, LogsOneErrorLineOnFailureOnly) {
  // The capture has to exist before the calls. At Trace level it also keeps minor lines, so a
  // message logged for the successful status would make the list too long and fail the test.
  log::CaptureForTest capture(log::LevelFilter::Trace);
  log_unit_err("Commit event", Status(Error("disk full")));
  log_unit_err("Commit event", ok_status());
  EXPECT_THAT(capture.lines(),
              ::testing::ElementsAre(log::CaptureForTest::Line{
                  log::Level::Error, "dovranel::common", "Commit event: disk full", true}));
}

TEST(GetBinPath, ChoosesOwnPathThenInstalledCopy) {
  TempDir tmp;
  const auto own = tmp.path() / "prog";
  const auto main_dir = tmp.path() / "main";
  const auto empty_dir = tmp.path() / "empty";
  std::filesystem::create_directories(main_dir);
  std::filesystem::create_directories(empty_dir);
  // The temporary stream closes at the end of the statement, so the file is on disk before any
  // case looks for it. The path called removed is deliberately not created.
  std::ofstream(own) << "x";
  std::ofstream(main_dir / "dovranel") << "x";
  const auto removed = tmp.path() / "gone";
  // The kernel's text for a removed file whose old path now holds another file.
  const std::filesystem::path replaced = own.string() + " (deleted)";

  struct Case {
    const char* name;
    // A Result, because asking the system for the own path can itself fail.
    Result<std::filesystem::path> own;
    std::filesystem::path dir;
    std::string want;  // a path, or the error text
  };
  // An existing own path wins over the installed copy, which is used only when the own path is
  // gone. The last case shows that a failed lookup is an error even though main_dir holds a copy.
  const Case cases[] = {
      {"own path exists", own, main_dir, own.string()},
      {"own path removed", removed, main_dir, (main_dir / "dovranel").string()},
      {"replaced since start", replaced, main_dir, (main_dir / "dovranel").string()},
      {"nothing left", removed, empty_dir, "cannot find executable (own path no longer exists)"},
      {"replaced, nothing installed", replaced, empty_dir,
       "cannot find executable (own path no longer exists)"},
      {"no own path", Error("No such file or directory (os error 2)"), main_dir,
       "cannot get executable path"},
  };
  for (const Case& c : cases) {
    auto got = choose_bin_path(c.own, c.dir);
    EXPECT_EQ(got.ok() ? got->string() : got.error().text(), c.want) << c.name;
  }
}

TEST(GetBinPath, FindsTheRunningTest) {
  TempDir tmp;
  // The directory is empty, so there is no installed copy to fall back on and the answer has to
  // come from the running process.
  auto got = get_bin_path(tmp.path());
  ASSERT_OK(got);
  // This is the file name of the test program itself, so renaming the build target means changing
  // it here too.
  EXPECT_EQ(got->filename(), "core_common_test");
  EXPECT_TRUE(std::filesystem::exists(*got));
}

}  // namespace
}  // namespace dovranel
