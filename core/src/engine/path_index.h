// The engine's index of the paths it knows, part of the engine of one root (entry `syncfs.h`,
// namespace `syncfs`): what the engine last saw or wrote at each path (`PathTrie` of
// `IndexRecord`s), the path blob that names a path in events and changelists (`path_blob`), and
// the smallest set of subtrees that covers a set of paths (`PathLub`, which the rescans walk).
// The record that holds a run's index is `FsSync` (engine_record.h).
//
// How it is used: a run's index starts from what the root's ledger recorded; every check and
// every applied changelist entry then sets the record of its path. A check whose path shows the
// fingerprint the index holds for it ends without reading the path (`unchanged_since_indexed`),
// and so does a walk for the paths it finds that way; a walk lists what the index knows below a
// subtree to find the paths gone from disk, which it reaches only this way.
//
// Bounds: one node per recorded path and per directory on the way to one; a node left with no
// children and the default record goes (`PathTrie::set`).
//
// Threads: values only. A `PathTrie` and a `PathLub` are not thread-safe: the engine keeps its
// index behind a reader-writer lock (`FsSync::path_index`) and a rescan's `PathLub` on one task.
// Cancellation: nothing here suspends. Failures: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/common.h"
#include "storage/fs.h"
#include "base/hash.h"
#include "storage/kvfs.h"

namespace dovranel::syncfs {

using Path = std::filesystem::path;
using kvfs::PathHash;

// What the engine last saw or wrote at a path. The default record (no fingerprint, the all-zero
// `Id`) is what a path without a node reads as.
struct IndexRecord {
  std::optional<fs::ModFingerprint> fingerprint;
  Id content_id;
  friend bool operator==(const IndexRecord&, const IndexRecord&) = default;
};

// A fingerprint in the 40 bytes a path's record keeps of it (an `std::optional<ModFingerprint>`
// takes twice that), packed and unpacked without loss.
class PackedFingerprint {
 public:
  PackedFingerprint() = default;
  explicit PackedFingerprint(const std::optional<fs::ModFingerprint>& f);
  std::optional<fs::ModFingerprint> unpack() const;
  bool is_dir() const { return kind_ == kDir; }
  friend bool operator==(const PackedFingerprint&, const PackedFingerprint&) = default;

 private:
  enum : uint8_t { kNone = 0, kMissing = 1, kDir = 2, kFile = 3 };
  enum : uint8_t { kHasModified = 1, kHasMode = 2, kHasChanged = 4 };
  int64_t modified_sec_ = 0;
  int64_t changed_sec_ = 0;
  uint64_t size_ = 0;
  uint32_t modified_nsec_ = 0;
  uint32_t changed_nsec_ = 0;
  uint32_t mode_ = 0;
  uint8_t kind_ = kNone;
  uint8_t has_ = 0;
};

// A trie of path components; the whole index is its root node. Paths are relative; they are
// taken apart into their normal components ("." and empty components are skipped), and the
// empty path is the root node. Not thread-safe: the engine keeps it behind its reader-writer
// lock (`FsSync::path_index`).
//
// Memory: a node is one fixed-size slot in blocks of `kBlock` (its parent, first child and
// siblings by number, its record packed) and its own component's bytes in one shared buffer;
// one table of node numbers finds a child by (parent, name). No node holds its whole path.
class PathTrie {
 public:
  // An empty index: the root node, with the empty path and the default record.
  PathTrie();
  PathTrie(const PathTrie&) = delete;
  PathTrie& operator=(const PathTrie&) = delete;
  PathTrie(PathTrie&&) noexcept;
  PathTrie& operator=(PathTrie&&) noexcept;
  ~PathTrie();

  // Stores `record` at `path`, making the nodes on the way. True when it differs from what was
  // there before (a missing node reads as the default record). Afterwards no node on `path`
  // other than the root is left with no children and the default record.
  bool set(const Path& path, IndexRecord record);
  // A copy of the record at `path`, or the default record.
  IndexRecord get(const Path& path) const;
  // The paths of the node at `path` and of its descendants down to `depth` levels, in pre-order
  // (the node's own path first); empty when there is no node at `path`.
  std::vector<Path> get_children(const Path& path, size_t depth) const;
  // Calls `visit` with the path and record of the node at `path` and of each of its descendants
  // down to `depth` levels, in pre-order, as `get_children` lists them; nothing when there is no
  // node at `path`. `visit` must not change the index.
  void for_each(const Path& path, size_t depth,
                const std::function<void(const Path&, const IndexRecord&)>& visit) const;
  // The number of nodes, the root included.
  size_t node_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The normal components of a relative path ("." and empty components skipped).
std::vector<Path> components(const Path& p);
// True when `r` is the default record (no fingerprint, the all-zero `Id`).
bool is_default(const IndexRecord& r);
// True when `id` is the content `Id` of a directory.
bool is_dir_id(const Id& id);

// The path blob of `path` through the stack `fs` (its byte form followed by "b") and its `Id`,
// the path `Id` that events and changelists name the path by.
BlobBytes path_blob(const fs::Fs& fs, const Path& path);

// True when a check of a path indexed as `indexed` whose status is now `now` ends without
// reading it: a file or link seen at that very fingerprint.
bool unchanged_since_indexed(const IndexRecord& indexed, const fs::ModFingerprint& now);

// The smallest set of subtrees that covers a set of paths.
class PathLub {
 public:
  void insert(const Path& path);
  // The covering subtrees, in no particular order.
  std::vector<Path> paths() const;

 private:
  struct Node {
    std::optional<Path> leaf;
    std::unordered_map<Path, std::unique_ptr<Node>, PathHash> children;
  };
  static void collect(const Node& n, std::vector<Path>& out);
  Node root_;
};

}  // namespace dovranel::syncfs
