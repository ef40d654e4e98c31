#include "protocol/compress.h"

#include <snappy.h>

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "base/log.h"

namespace dovranel::compress {

void SnappyDecorator::decorate_chunk(Bytes& chunk, const std::filesystem::path& /*path*/,
                                     uint64_t /*index*/) const {
  if (chunk.size() > std::numeric_limits<uint32_t>::max()) {
    throw Fault("chunk too large for the snappy block format");
  }
  Bytes out(snappy::MaxCompressedLength(chunk.size()));
  size_t out_len = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(chunk.data()), chunk.size(),
                      reinterpret_cast<char*>(out.data()), &out_len);
  out.resize(out_len);
  DOVRANEL_TRACE("dovranel::compress", "Compress {} -> {}", chunk.size(), out.size());
  chunk = std::move(out);
}

Bytes SnappyDecorator::decorate_view(ByteView in, const std::filesystem::path& /*path*/,
                                     uint64_t /*index*/, ChunkBuffer& scratch) const {
  if (in.size() > std::numeric_limits<uint32_t>::max()) {
    throw Fault("chunk too large for the snappy block format");
  }
  // Grown only when a longer chunk than before comes (without zero-filling), reused otherwise.
  const size_t most = snappy::MaxCompressedLength(in.size());
  if (scratch.size() < most) scratch.resize(most);
  size_t out_len = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(in.data()), in.size(),
                      reinterpret_cast<char*>(scratch.data()), &out_len);
  DOVRANEL_TRACE("dovranel::compress", "Compress {} -> {}", in.size(), out_len);
  Bytes out;
  out.reserve(out_len + kChunkSpare);
  out.assign(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(out_len));
  return out;
}

namespace {
// The uncompressed length that the block `in` declares, checked against the limit.
Result<size_t> checked_uncompressed_length(ByteView in) {
  const char* p = reinterpret_cast<const char*>(in.data());
  size_t declared = 0;
  // The header is read first so that a peer's declared length never sizes an allocation that
  // the largest legitimate chunk would not need.
  if (!snappy::GetUncompressedLength(p, in.size(), &declared)) {
    return permanent_error("decompressing chunk: corrupt snappy input");
  }
  if (declared > kMaxUncompressedChunk) {
    return permanent_error(
        fmt::format("decompressing chunk: declared length {} exceeds the limit of {} bytes",
                    declared, kMaxUncompressedChunk));
  }
  return declared;
}

// Decompresses `in` into `out`, a `Bytes` or a `ChunkBuffer`.
template <class Buffer>
Status uncompress_into(ByteView in, Buffer& out) {
  DOVRANEL_TRY_ASSIGN(size_t declared, checked_uncompressed_length(in));
  // Every byte is written: a `ChunkBuffer` that grows is not zero-filled first.
  out.resize(declared);
  // RawUncompress also checks that exactly `declared` bytes come out.
  if (!snappy::RawUncompress(reinterpret_cast<const char*>(in.data()), in.size(),
                             reinterpret_cast<char*>(out.data()))) {
    return permanent_error("decompressing chunk: corrupt snappy input");
  }
  return ok_status();
}

}  // namespace

Status SnappyDecorator::undecorate_chunk(Bytes& chunk) const {
  Bytes out;
  DOVRANEL_TRY(undecorate_into(chunk, out));
  chunk = std::move(out);
  return ok_status();
}

Status SnappyDecorator::undecorate_into(ByteView in, Bytes& out) const {
  return uncompress_into(in, out);
}

Status SnappyDecorator::undecorate_into(ByteView in, ChunkBuffer& out) const {
  return uncompress_into(in, out);
}

}  // namespace dovranel::compress
