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
#include <filesystem>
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

struct IndexEntry {
  Path rel_path;  // The node's whole path relative to the root; empty for the root node.
  IndexRecord record;
};

// A trie of path components; the whole index is its root node. Paths are relative; they are
// taken apart into their normal components ("." and empty components are skipped), and the
// empty path is the root node. Not thread-safe: the engine keeps it behind its reader-writer
// lock (`FsSync::path_index`).
class PathTrie {
 public:
  // An empty index: the root node, with the empty path and the default record.
  PathTrie();
  PathTrie(const PathTrie&) = delete;
  PathTrie& operator=(const PathTrie&) = delete;
  PathTrie(PathTrie&&) noexcept = default;
  PathTrie& operator=(PathTrie&&) noexcept = default;
  ~PathTrie();

  // Stores `record` at `path`, making the nodes on the way. True when it differs from what was
  // there before (a missing node reads as the default record). Afterwards no node on `path`
  // other than the root is left with no children and the default record.
  bool set(const Path& path, IndexRecord record);
  // A copy of the record at `path`, or the default record.
  IndexRecord get(const Path& path) const;
  // The entries of the node at `path` and of its descendants down to `depth` levels, in
  // pre-order (the node's own entry first); empty when there is no node at `path`. The pointers
  // are valid until the next `set`.
  std::vector<const IndexEntry*> get_children(const Path& path, size_t depth) const;
  // Appends `node`'s entry and, recursively down to `depth` levels, its children's.
  static void write_all(const PathTrie& node, std::vector<const IndexEntry*>& list, size_t depth);
  // The number of nodes, the root included.
  size_t node_count() const;

 private:
  explicit PathTrie(Path rel_path);
  const PathTrie* find(const Path& path) const;
  void prune_children();
  std::unordered_map<Path, std::unique_ptr<PathTrie>, PathHash> children_;
  IndexEntry entry_;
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
