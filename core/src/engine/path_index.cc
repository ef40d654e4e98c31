#include "engine/path_index.h"

#include <utility>

namespace dovranel::syncfs {

std::vector<Path> components(const Path& p) {
  std::vector<Path> out;
  for (const Path& c : p) {
    const auto& s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(c);
  }
  return out;
}

bool is_default(const IndexRecord& r) { return !r.fingerprint && r.content_id.is_zero(); }

bool is_dir_id(const Id& id) { return id == Id::directory(); }

PathTrie::PathTrie() = default;
PathTrie::PathTrie(Path rel_path) { entry_.rel_path = std::move(rel_path); }
PathTrie::~PathTrie() = default;

bool PathTrie::set(const Path& path, IndexRecord record) {
  std::vector<Path> comps = components(path);
  std::vector<PathTrie*> chain{this};
  PathTrie* node = this;
  for (const Path& c : comps) {
    std::unique_ptr<PathTrie>& child = node->children_[c];
    if (!child) child.reset(new PathTrie(node->entry_.rel_path / c));
    node = child.get();
    chain.push_back(node);
  }
  bool changed = !(node->entry_.record == record);
  node->entry_.record = std::move(record);
  // Only the nodes on this path can have become empty: every earlier `set` pruned its own path.
  for (size_t i = chain.size() - 1; i > 0; --i) {
    PathTrie* n = chain[i];
    if (!n->children_.empty() || !is_default(n->entry_.record)) break;
    chain[i - 1]->children_.erase(comps[i - 1]);
  }
  return changed;
}

const PathTrie* PathTrie::find(const Path& path) const {
  const PathTrie* node = this;
  for (const Path& c : path) {
    const auto& s = c.native();
    if (s.empty() || s == ".") continue;
    auto it = node->children_.find(c);
    if (it == node->children_.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

IndexRecord PathTrie::get(const Path& path) const {
  const PathTrie* node = find(path);
  return node ? node->entry_.record : IndexRecord{};
}

std::vector<const IndexEntry*> PathTrie::get_children(const Path& path, size_t depth) const {
  std::vector<const IndexEntry*> out;
  if (const PathTrie* node = find(path)) write_all(*node, out, depth);
  return out;
}

void PathTrie::write_all(const PathTrie& node, std::vector<const IndexEntry*>& list,
                         size_t depth) {
  list.push_back(&node.entry_);
  if (depth == 0) return;
  for (const auto& [name, child] : node.children_) write_all(*child, list, depth - 1);
}

size_t PathTrie::node_count() const {
  size_t n = 1;
  for (const auto& [name, child] : children_) n += child->node_count();
  return n;
}

BlobBytes path_blob(const fs::Fs& fs, const Path& path) {
  Bytes b = fs.path_to_bytes(path);
  b.push_back('b');
  Id id = Id::hash(ByteView(b));
  return BlobBytes{SharedBytes(std::move(b)), id};
}

bool unchanged_since_indexed(const IndexRecord& indexed, const fs::ModFingerprint& now) {
  return indexed.fingerprint &&
         !std::holds_alternative<fs::ModFingerprint::Dir>(indexed.fingerprint->value) &&
         *indexed.fingerprint == now;
}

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
