#include "compress.h"

#include <snappy.h>

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "log.h"

namespace dovranel::compress {

void SnappyDecorator::decorate_chunk(Bytes& chunk, const std::filesystem::path& /*path*/,
                                     uint64_t /*index*/) const {
  if (chunk.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("chunk too large for the snappy block format");
  }
  Bytes out(snappy::MaxCompressedLength(chunk.size()));
  size_t out_len = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(chunk.data()), chunk.size(),
                      reinterpret_cast<char*>(out.data()), &out_len);
  out.resize(out_len);
  DOVRANEL_TRACE("dovranel::compress", "Compress {} -> {}", chunk.size(), out.size());
  chunk = std::move(out);
}

Status SnappyDecorator::undecorate_chunk(Bytes& chunk) const {
  const char* in = reinterpret_cast<const char*>(chunk.data());
  size_t declared = 0;
  // The header is read first so that a peer's declared length never sizes an allocation that
  // the largest legitimate chunk would not need.
  if (!snappy::GetUncompressedLength(in, chunk.size(), &declared)) {
    return permanent_error("decompressing chunk: corrupt snappy input");
  }
  if (declared > kMaxUncompressedChunk) {
    return permanent_error(
        fmt::format("decompressing chunk: declared length {} exceeds the limit of {} bytes",
                    declared, kMaxUncompressedChunk));
  }
  Bytes out(declared);
  // RawUncompress also checks that exactly `declared` bytes come out.
  if (!snappy::RawUncompress(in, chunk.size(), reinterpret_cast<char*>(out.data()))) {
    return permanent_error("decompressing chunk: corrupt snappy input");
  }
  chunk = std::move(out);
  return ok_status();
}

}  // namespace dovranel::compress
