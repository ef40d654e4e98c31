#include "protocol/compress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "base/log.h"
#include "testutil.h"

namespace dovranel::compress {
namespace {

using testutil::hex_bytes;
using testutil::to_hex;

using testutil::random_bytes;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string error_of(const Status& s) { return s.ok() ? "<success>" : s.error().text(); }

// Raw Snappy blocks written by hand from the block format: a varint of the uncompressed length,
// then elements. A literal tag is (len - 1) << 2; a copy with a one-byte offset is
// 0x01 | (len - 4) << 2 | (offset >> 8) << 5, followed by the offset's low byte.
struct Golden {
  const char* name;
  const char* compressed;
  std::string plain;
};

TEST(SnappyDecorator, DecompressesHandWrittenBlocks) {
  const Golden cases[] = {
      {"empty", "00", ""},
      {"literal", "03 08 61 62 63", "abc"},
      // "abc", then a copy of 6 bytes from 3 back.
      {"literal and copy", "09 08 61 62 63 09 03", "abcabcabc"},
  };
  SnappyDecorator d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes chunk = hex_bytes(c.compressed);
    ASSERT_OK(d.undecorate_chunk(chunk));
    EXPECT_EQ(chunk, text_bytes(c.plain));
  }
}

TEST(SnappyDecorator, CompressesToTheRawBlockFormat) {
  // No stream identifier or checksum in front: the block starts with the length varint.
  SnappyDecorator d;
  Bytes empty;
  d.decorate_chunk(empty, "any/path", 0);
  EXPECT_EQ(to_hex(empty), "00");
  Bytes abc = text_bytes("abc");
  d.decorate_chunk(abc, "any/path", 7);
  EXPECT_EQ(to_hex(abc), "0308616263");
}

TEST(SnappyDecorator, TracesTheLengthsBeforeAndAfter) {
  log::CaptureForTest capture(log::LevelFilter::Trace);
  SnappyDecorator d;
  Bytes abc = text_bytes("abc");
  d.decorate_chunk(abc, "f", 0);
  const std::vector<log::CaptureForTest::Line> want = {
      {log::Level::Trace, "dovranel::compress", "Compress 3 -> 5", true}};
  EXPECT_EQ(capture.lines(), want);
}

TEST(SnappyDecorator, RoundTripsChunks) {
  struct Case {
    const char* name;
    Bytes plain;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x2a}},
      {"compressible full chunk", Bytes(1 << 20, 0x61)},
      {"incompressible full chunk", random_bytes(1 << 20, 1)},
      // The largest chunk undecorate accepts.
      {"at the limit", random_bytes(kMaxUncompressedChunk, 2)},
  };
  SnappyDecorator d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes chunk = c.plain;
    d.decorate_chunk(chunk, "dir/file", 3);
    ASSERT_OK(d.undecorate_chunk(chunk));
    EXPECT_TRUE(chunk == c.plain);
  }
  // The stream forms, with one scratch and one output buffer kept across chunks as the chunk
  // streams keep them, in both orders (buffers that grow and buffers that shrink), give the
  // same bytes as the plain forms.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "longest first" : "shortest first");
    ChunkBuffer scratch;
    Bytes out;
    ChunkBuffer kept;  // grows without being zero-filled
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[reversed ? std::size(cases) - 1 - i : i];
      SCOPED_TRACE(c.name);
      Bytes plain_form = c.plain;
      d.decorate_chunk(plain_form, "dir/file", 3);
      Bytes chunk = d.decorate_view(c.plain, "dir/file", 3, scratch);
      EXPECT_TRUE(chunk == plain_form);
      EXPECT_GE(chunk.capacity(), chunk.size() + kChunkSpare);
      ASSERT_OK(d.undecorate_into(chunk, out));
      EXPECT_TRUE(out == c.plain);
      ASSERT_OK(d.undecorate_into(chunk, kept));
      EXPECT_TRUE(std::ranges::equal(kept, c.plain));
    }
  }
}

TEST(SnappyDecorator, RefusesMalformedInput) {
  const std::string corrupt = "decompressing chunk: corrupt snappy input";
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
  };
  const Case cases[] = {
      {"no bytes at all", {}, corrupt},
      {"unterminated length varint", hex_bytes("ff ff ff ff ff ff"), corrupt},
      {"literal runs past the end", hex_bytes("03 08 61 62"), corrupt},
      {"fewer bytes than declared", hex_bytes("04 08 61 62 63"), corrupt},
      {"more bytes than declared", hex_bytes("02 08 61 62 63"), corrupt},
      // A copy from 2 back when only 1 byte has been produced.
      {"copy before the start", hex_bytes("05 00 61 01 02"), corrupt},
      {"text that is not snappy", text_bytes("hello, world"), corrupt},
      // Declares 1 MiB + 64 KiB + 1 bytes: refused on the header alone.
      {"declared just above the limit", hex_bytes("81 80 44"),
       "decompressing chunk: declared length 1114113 exceeds the limit of 1114112 bytes"},
      // Declares 2^32 - 1 bytes in a 5-byte input.
      {"declared 4 GiB", hex_bytes("ff ff ff ff 0f"),
       "decompressing chunk: declared length 4294967295 exceeds the limit of 1114112 bytes"},
      // Exactly at the limit is not refused for its size, only for the missing data.
      {"declared at the limit, no data", hex_bytes("80 80 44"), corrupt},
  };
  SnappyDecorator d;
  Bytes out(64, 0x11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes chunk = c.input;
    EXPECT_EQ(error_of(d.undecorate_chunk(chunk)), c.error);
    EXPECT_EQ(error_of(d.undecorate_into(c.input, out)), c.error);
  }
}

TEST(SnappyDecorator, DetectsDamageToACompressedChunk) {
  // Truncating a real compressed chunk anywhere must fail, never return short data.
  SnappyDecorator d;
  Bytes compressed = random_bytes(4096, 3);
  d.decorate_chunk(compressed, "f", 0);
  for (size_t keep : {size_t{1}, size_t{2}, compressed.size() / 2, compressed.size() - 1}) {
    SCOPED_TRACE(keep);
    Bytes cut(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(keep));
    Bytes out;
    EXPECT_FALSE(d.undecorate_into(cut, out).ok());
    EXPECT_FALSE(d.undecorate_chunk(cut).ok());
  }
}

}  // namespace
}  // namespace dovranel::compress
