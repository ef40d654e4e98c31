/*
 * Stores the last recorded state of a root's paths in a tree with one node per path component, and
 * reduces a set of paths to the topmost ones. Lookups start at the root node and find each next
 * child in one hash set keyed by parent number and name; walks follow the sibling links instead.
 * Storing a default record is how a path is deleted, and it prunes the nodes left empty. Nothing
 * here takes a lock: `check_path` reaches the index through its `read()` and `write()` guards.
 */
#include "engine/path_index.h"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

namespace dovranel::syncfs {

// The empty path and "." both give no components, which stands for the root. ".." is kept as an
// ordinary name and is not resolved.
std::vector<Path> components(const Path& p) {
  std::vector<Path> out;
  for (const Path& c : p) {
    const auto& s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(c);
  }
  return out;
}

// A record with a Missing fingerprint and a zero id is not default: it keeps its node, so a path
// known to be gone differs from one never recorded.
bool is_default(const IndexRecord& r) { return !r.fingerprint && r.content_id.is_zero(); }

bool is_dir_id(const Id& id) { return id == Id::directory(); }

// No fingerprint leaves `kind_` at its initial value, which `unpack` turns back into nullopt. For
// a file, the bits in `has_` tell an absent time or mode from one whose value is zero.
PackedFingerprint::PackedFingerprint(const std::optional<fs::ModFingerprint>& f) {
  if (!f) return;
  if (std::holds_alternative<fs::ModFingerprint::Missing>(f->value)) {
    kind_ = kMissing;
    return;
  }
  if (std::holds_alternative<fs::ModFingerprint::Dir>(f->value)) {
    kind_ = kDir;
    return;
  }
  const auto& file = std::get<fs::ModFingerprint::File>(f->value);
  kind_ = kFile;
  size_ = file.size;
  if (file.modified) {
    has_ |= kHasModified;
    modified_sec_ = file.modified->sec;
    modified_nsec_ = file.modified->nsec;
  }
  if (file.mode) {
    has_ |= kHasMode;
    mode_ = *file.mode;
  }
  if (file.changed) {
    has_ |= kHasChanged;
    changed_sec_ = file.changed->sec;
    changed_nsec_ = file.changed->nsec;
  }
}

std::optional<fs::ModFingerprint> PackedFingerprint::unpack() const {
  switch (kind_) {
    case kMissing:
      return fs::ModFingerprint{fs::ModFingerprint::Missing{}};
    case kDir:
      return fs::ModFingerprint{fs::ModFingerprint::Dir{}};
    case kFile: {
      fs::ModFingerprint::File file;
      file.size = size_;
      if (has_ & kHasModified) file.modified = fs::Timespec{modified_sec_, modified_nsec_};
      if (has_ & kHasMode) file.mode = mode_;
      if (has_ & kHasChanged) file.changed = fs::Timespec{changed_sec_, changed_nsec_};
      return fs::ModFingerprint{file};
    }
    default:
      return std::nullopt;
  }
}

namespace {

constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();

// Calls `each` with the normal components of `path`, as `components` takes them apart, until it
// returns false; false then.
template <class F>
bool each_component(const Path& path, F each) {
  std::string_view rest(path.native());
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view c = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (c.empty() || c == ".") continue;
    if (!each(c)) return false;
  }
  return true;
}

}  // namespace

// Nodes refer to each other by number and keep their names in one shared string. `Hash` and `Eq`
// hold a pointer to this object, so it must stay at one address for its whole life.
struct PathTrie::Impl {
  // Nodes come in blocks that never move, so a `Node&` stays valid when another block is added.
  // Node 2500 is slot 452 of block 2.
  static constexpr uint32_t kBlock = 1024;
  // The names of removed nodes may take this many bytes before the buffer is rewritten, and at
  // least as many as the live ones.
  static constexpr size_t kDeadNameSlack = 64 * 1024;

  struct Node {
    uint32_t parent = kNoNode;  // kNoNode for the root and for a free slot.
    uint32_t first_child = kNoNode;
    uint32_t next = kNoNode;  // Siblings, in no particular order.
    uint32_t prev = kNoNode;
    uint32_t name_at = 0;  // The component's bytes in `names`.
    uint32_t name_len = 0;
    Id content_id;
    PackedFingerprint fingerprint;
    bool is_default() const { return content_id.is_zero() && fingerprint == PackedFingerprint(); }
  };
  // A child looked up by its parent and name, before there is a node.
  struct ChildKey {
    uint32_t parent;
    std::string_view name;
  };
  struct Hash {
    using is_transparent = void;
    // A node's hash is computed from its current parent and name, so neither may change while its
    // number is in `children`. Both overloads must agree, or a lookup by key would miss the stored
    // node.
    const Impl* impl;
    size_t operator()(const ChildKey& k) const noexcept {
      return std::hash<std::string_view>{}(k.name) ^ (uint64_t{k.parent} * 0x9E3779B97F4A7C15ull);
    }
    size_t operator()(uint32_t n) const noexcept { return (*this)(impl->key_of(n)); }
  };
  struct Eq {
    using is_transparent = void;
    const Impl* impl;
    // Comparing numbers is enough, because `set` makes a node only after `child` has found none
    // with that parent and name.
    bool operator()(uint32_t a, uint32_t b) const noexcept { return a == b; }
    bool operator()(const ChildKey& k, uint32_t n) const noexcept {
      const Node& node = impl->at(n);
      return node.parent == k.parent && impl->name_of(node) == k.name;
    }
    bool operator()(uint32_t n, const ChildKey& k) const noexcept { return (*this)(k, n); }
  };

  Impl() : children(0, Hash{this}, Eq{this}) {
    blocks.push_back(std::make_unique<Node[]>(kBlock));
    used = 1;  // The root, node 0.
  }

  Node& at(uint32_t n) { return blocks[n / kBlock][n % kBlock]; }
  const Node& at(uint32_t n) const { return blocks[n / kBlock][n % kBlock]; }
  // The view points into `names` and must not be kept across `make` or `remove`, which may
  // reallocate or rewrite that string.
  std::string_view name_of(const Node& node) const {
    return std::string_view(names).substr(node.name_at, node.name_len);
  }
  ChildKey key_of(uint32_t n) const {
    const Node& node = at(n);
    return ChildKey{node.parent, name_of(node)};
  }

  uint32_t child(uint32_t parent, std::string_view name) const {
    auto it = children.find(ChildKey{parent, name});
    return it == children.end() ? kNoNode : *it;
  }

  // The empty path finds node 0, the root; kNoNode means that some component has no node.
  uint32_t find(const Path& path) const {
    uint32_t n = 0;
    bool found = each_component(path, [&](std::string_view c) {
      n = child(n, c);
      return n != kNoNode;
    });
    return found ? n : kNoNode;
  }

  // The caller must have checked that `parent` has no child of this name. `name` must not point
  // into `names`, which is appended to here.
  uint32_t make(uint32_t parent, std::string_view name) {
    uint32_t n;
    if (!free.empty()) {
      n = free.back();
      free.pop_back();
    } else {
      if (used == blocks.size() * kBlock) blocks.push_back(std::make_unique<Node[]>(kBlock));
      n = used++;
    }
    Node& node = at(n);
    node = Node{};
    node.parent = parent;
    node.name_at = static_cast<uint32_t>(names.size());
    node.name_len = static_cast<uint32_t>(name.size());
    names.append(name);
    Node& up = at(parent);
    node.next = up.first_child;
    if (node.next != kNoNode) at(node.next).prev = n;
    up.first_child = n;
    // Only now, with parent and name in place, can the node be hashed.
    children.insert(n);
    ++live;
    return n;
  }

  // `n` must not be the root and must have no children left, since their `parent` would go on
  // naming a freed slot.
  void remove(uint32_t n) {
    // Comes first, because finding the entry hashes the parent and name that are cleared below.
    children.erase(n);
    Node& node = at(n);
    if (node.prev != kNoNode) {
      at(node.prev).next = node.next;
    } else {
      at(node.parent).first_child = node.next;
    }
    if (node.next != kNoNode) at(node.next).prev = node.prev;
    dead_names += node.name_len;
    // Resetting `parent` marks the slot as free, so that `compact_names` passes over it.
    node = Node{};
    free.push_back(n);
    --live;
    // With 70000 dead bytes, a buffer of 130000 is rewritten (60000 live), while one of 200000
    // waits (130000 live). Requiring more dead than live bytes keeps the copying in proportion to
    // the removals.
    if (dead_names > kDeadNameSlack && dead_names > names.size() - dead_names) compact_names();
  }

  // Rewrites `names` with the live nodes' names only.
  void compact_names() {
    // The hash set needs no rebuild: hashes depend on the names' text, which stays the same, and
    // not on their offsets.
    std::string kept;
    kept.reserve(names.size() - dead_names);
    for (uint32_t n = 1; n < used; ++n) {
      Node& node = at(n);
      if (node.parent == kNoNode) continue;
      const std::string_view name = name_of(node);
      node.name_at = static_cast<uint32_t>(kept.size());
      kept.append(name);
    }
    names = std::move(kept);
    dead_names = 0;
  }

  // Reports the node before its children, and also nodes that exist only as parents, with a
  // default record. `f` must not change the trie, as the loop still reads the sibling link of the
  // child just visited.
  void visit(uint32_t n, const Path& path, size_t depth,
             const std::function<void(const Path&, const IndexRecord&)>& f) const {
    const Node& node = at(n);
    f(path, IndexRecord{node.fingerprint.unpack(), node.content_id});
    if (depth == 0) return;
    for (uint32_t c = node.first_child; c != kNoNode; c = at(c).next) {
      visit(c, path / name_of(at(c)), depth - 1, f);
    }
  }

  std::vector<std::unique_ptr<Node[]>> blocks;
  uint32_t used = 0;           // Slots handed out, free ones included.
  std::vector<uint32_t> free;  // Slots of removed nodes, to be used again.
  std::string names;
  size_t dead_names = 0;  // Bytes of `names` that no node uses.
  size_t live = 1;
  // Every node but the root, found by (parent, name).
  boost::unordered_flat_set<uint32_t, Hash, Eq> children;
};

PathTrie::PathTrie() : impl_(std::make_unique<Impl>()) {}
// Only the pointer changes hands, so the `Impl` address held by `Hash` and `Eq` stays right.
PathTrie::PathTrie(PathTrie&&) noexcept = default;
PathTrie& PathTrie::operator=(PathTrie&&) noexcept = default;
PathTrie::~PathTrie() = default;

// Returns whether the stored record differs from before. Clearing a path without a node returns
// false and creates nothing.
bool PathTrie::set(const Path& path, IndexRecord record) {
  Impl& t = *impl_;
  const PackedFingerprint packed(record.fingerprint);
  if (is_default(record)) {
    uint32_t n = t.find(path);
    if (n == kNoNode) return false;
    Impl::Node& node = t.at(n);
    const bool changed = !node.is_default();
    node.content_id = Id();
    node.fingerprint = PackedFingerprint();
    // Only the nodes on this path can have become empty: every earlier `set` pruned its own path.
    while (n != 0) {
      const Impl::Node& at = t.at(n);
      if (at.first_child != kNoNode || !at.is_default()) break;
      // Read before `remove`, which resets the node.
      const uint32_t parent = at.parent;
      t.remove(n);
      n = parent;
    }
    return changed;
  }
  uint32_t n = 0;
  each_component(path, [&](std::string_view c) {
    const uint32_t found = t.child(n, c);
    n = found != kNoNode ? found : t.make(n, c);
    return true;
  });
  Impl::Node& node = t.at(n);
  const bool changed = !(node.content_id == record.content_id && node.fingerprint == packed);
  node.content_id = record.content_id;
  node.fingerprint = packed;
  return changed;
}

IndexRecord PathTrie::get(const Path& path) const {
  const uint32_t n = impl_->find(path);
  if (n == kNoNode) return IndexRecord{};
  const Impl::Node& node = impl_->at(n);
  return IndexRecord{node.fingerprint.unpack(), node.content_id};
}

void PathTrie::for_each(const Path& path, size_t depth,
                        const std::function<void(const Path&, const IndexRecord&)>& visit) const {
  const uint32_t n = impl_->find(path);
  if (n == kNoNode) return;
  // The node's path in the normal form the index keeps ("." and empty components dropped).
  Path normal;
  each_component(path, [&](std::string_view c) {
    normal /= c;
    return true;
  });
  impl_->visit(n, normal, depth, visit);
}

// The result starts with `path` itself, in normal form, when it has a node; callers wanting only
// the entries below skip it. Depth 1 adds the direct children.
std::vector<Path> PathTrie::get_children(const Path& path, size_t depth) const {
  std::vector<Path> out;
  for_each(path, depth, [&](const Path& p, const IndexRecord&) { out.push_back(p); });
  return out;
}

size_t PathTrie::node_count() const { return impl_->live; }

// The id covers the appended byte too, and must be taken before the bytes are moved into the blob.
BlobBytes path_blob(const fs::Fs& fs, const Path& path) {
  Bytes b = fs.path_to_bytes(path);
  b.push_back('b');
  Id id = Id::hash(ByteView(b));
  return BlobBytes{SharedBytes(std::move(b)), id};
}

// False without a fingerprint, so a file indexed while its change time was too recent is read
// again. False for a directory as well, whose fingerprint carries no detail that a change could
// alter.
bool unchanged_since_indexed(const IndexRecord& indexed, const fs::ModFingerprint& now) {
  return indexed.fingerprint &&
         !std::holds_alternative<fs::ModFingerprint::Dir>(indexed.fingerprint->value) &&
         *indexed.fingerprint == now;
}

// Keeps only paths with no other inserted path above them. After a/b/c and a/d, inserting a/b
// drops a/b/c and leaves a/b and a/d; a later a/b/x is ignored. The empty path replaces
// everything.
void PathLub::insert(const Path& path) {
  Node* node = &root_;
  for (const Path& c : components(path)) {
    if (node->leaf) return;
    std::unique_ptr<Node>& child = node->children[c];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  if (node->leaf) return;
  node->leaf = path;
  node->children.clear();
}

void PathLub::collect(const Node& n, std::vector<Path>& out) {
  if (n.leaf) {
    out.push_back(*n.leaf);
    return;
  }
  for (const auto& [name, child] : n.children) collect(*child, out);
}

std::vector<Path> PathLub::paths() const {
  std::vector<Path> out;
  collect(root_, out);
  return out;
}

}  // namespace dovranel::syncfs
