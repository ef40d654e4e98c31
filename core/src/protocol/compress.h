// Chunk decorators, and the compressing one.
//
// A chunk decorator transforms one chunk of a file reversibly on its way between the real tree
// and the blobs: `decorate_chunk` on the way from the tree (reading), `undecorate_chunk` on the
// way back (writing). The decorated file system (module `fs`) takes the decorator as a type
// parameter, so the interface is the concept `ChunkDecorator` rather than a virtual class. The
// same decorators also transform the byte form of paths and link targets, which pass through as
// a chunk with index 0.
//
// This module holds the concept and `SnappyDecorator`, which compresses each chunk on its own
// with raw Snappy (the block format: no stream identifier, no checksums). The sealing decorator
// is `CryptFs` in module `crypt`.
//
// Thread rules: decorators hold no mutable state; one object is shared by every file operation
// of a root and may be used from any number of threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "shared.h"

namespace dovranel::compress {

// An allocator whose `resize` growth leaves the new elements uninitialised (default-initialised)
// instead of zero-filling them; everything else is `std::allocator`'s.
template <class T>
struct OverwriteAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = OverwriteAllocator<U>;
  };
  OverwriteAllocator() = default;
  template <class U>
  OverwriteAllocator(const OverwriteAllocator<U>&) noexcept {}  // NOLINT: as std::allocator
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A byte buffer kept from chunk to chunk whose bytes are always written before they are read:
// growing it (`resize`) does not zero-fill what is about to be overwritten. Holds the same bytes
// as `Bytes`; compare through views.
using ChunkBuffer = std::vector<uint8_t, OverwriteAllocator<uint8_t>>;

// A reversible per-chunk transformation.
//  - `decorate_chunk(chunk, path, index)` replaces `chunk` with its decorated form. `path` is the
//    file's root-relative path and `index` the chunk's position in the file counted from 0; a
//    decorator may mix both into its output. Cannot fail.
//  - `undecorate_chunk(chunk)` replaces `chunk` with its undecorated form, or fails; after a
//    failure the content of `chunk` is unspecified and the caller must discard it.
//  - `D::kIsEncrypted` says whether the decorator seals its output (a stack that holds such a
//    layer reports `is_encrypted`).
template <class D>
concept ChunkDecorator = requires(const D& d, Bytes& chunk, const std::filesystem::path& path,
                                  uint64_t index) {
  { d.decorate_chunk(chunk, path, index) } -> std::same_as<void>;
  { d.undecorate_chunk(chunk) } -> std::same_as<Status>;
  { D::kIsEncrypted } -> std::convertible_to<bool>;
};

// What a decorator may offer besides, so that a stream of chunks needs no fresh zero-filled
// buffer and no copy per chunk:
//  - `decorate_view(in, path, index, scratch)`: the decorated form of `in` as a new chunk, the
//    same bytes as the three-argument `decorate_chunk` gives, with room for `kChunkSpare` more
//    bytes; `in` may be a view of a buffer the caller reuses (nothing of it is kept), and
//    `scratch` is the caller's buffer, kept from chunk to chunk, that the decorator may use as
//    it likes;
//  - `undecorate_into(in, out)`: writes the undecorated form of `in` to `out` (resized to fit;
//    a buffer kept from chunk to chunk is reused, and a `ChunkBuffer` is not zero-filled where
//    it grows), or fails as `undecorate_chunk` does, after which `out` is unspecified.
template <class D>
concept DecoratesFromView = requires(const D& d, ByteView in, const std::filesystem::path& path,
                                     uint64_t index, ChunkBuffer& scratch) {
  { d.decorate_view(in, path, index, scratch) } -> std::same_as<Bytes>;
};

// The room a chunk made by `decorate_view` has beyond its bytes, so that what the layers above
// append in place (a seal's nonce and tag, a blob's kind byte) does not move it.
inline constexpr size_t kChunkSpare = 64;
template <class D>
concept UndecoratesInto = requires(const D& d, ByteView in, Bytes& out, ChunkBuffer& buffer) {
  { d.undecorate_into(in, out) } -> std::same_as<Status>;
  { d.undecorate_into(in, buffer) } -> std::same_as<Status>;
};

// The largest uncompressed chunk `SnappyDecorator::undecorate_chunk` accepts: a file chunk of
// 1 MiB plus room for the byte forms of paths and link targets, which are far smaller. A peer
// can declare any length up to 2^32 - 1 in a chunk's header; anything above this bound is
// refused before memory is allocated for it.
inline constexpr uint64_t kMaxUncompressedChunk = (uint64_t{1} << 20) + (uint64_t{64} << 10);

// Raw-Snappy compression of each chunk. Has no fields.
class SnappyDecorator {
 public:
  static constexpr bool kIsEncrypted = false;

  // Replaces `chunk` with its raw-Snappy compression; `path` and `index` are not used. Logs
  // the lengths before and after at TRACE. A chunk must be shorter than 2^32 bytes (the block
  // format's limit; chunks are at most a few MiB), otherwise this is a fault.
  void decorate_chunk(Bytes& chunk, const std::filesystem::path& path, uint64_t index) const;
  // The compression of `in` as a new chunk (see `DecoratesFromView`): compressed into
  // `scratch`, then copied into a buffer of the compressed length plus `kChunkSpare`.
  Bytes decorate_view(ByteView in, const std::filesystem::path& path, uint64_t index,
                      ChunkBuffer& scratch) const;

  // Replaces `chunk` with its decompression. Fails with
  //  - "decompressing chunk: corrupt snappy input" when the bytes are not a valid raw Snappy
  //    block (bad header, bad copy offset, truncated, or a length that does not match);
  //  - "decompressing chunk: declared length <n> exceeds the limit of <m> bytes" when the
  //    header declares more than `kMaxUncompressedChunk` bytes.
  Status undecorate_chunk(Bytes& chunk) const;
  // Decompresses `in` into `out`; fails as `undecorate_chunk` does, before `out` is resized.
  Status undecorate_into(ByteView in, Bytes& out) const;
  Status undecorate_into(ByteView in, ChunkBuffer& out) const;
};

static_assert(ChunkDecorator<SnappyDecorator>);
static_assert(DecoratesFromView<SnappyDecorator>);
static_assert(UndecoratesInto<SnappyDecorator>);

}  // namespace dovranel::compress
