#include "syncfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace dovranel::syncfs {
namespace {

namespace stdfs = std::filesystem;
using fs::ModFingerprint;
using ::testing::UnorderedElementsAreArray;

// ---- Path index -----------------------------------------------------------------------------

Id id_of(uint8_t b) {
  std::array<uint8_t, Id::kSize> bytes{};
  bytes.fill(b);
  return Id(bytes);
}
IndexRecord file_record(int64_t mtime, uint64_t size, uint32_t mode, uint8_t content) {
  ModFingerprint::File f{fs::Timespec{mtime, 0}, size, mode, fs::Timespec{mtime, 0}};
  return IndexRecord{ModFingerprint{f}, id_of(content)};
}
const IndexRecord kDefault{};
const IndexRecord kDeleted{ModFingerprint{ModFingerprint::Missing{}}, Id()};
const IndexRecord kDir{ModFingerprint{ModFingerprint::Dir{}}, Id::directory()};

std::set<stdfs::path> entry_paths(const std::vector<const IndexEntry*>& entries) {
  std::set<stdfs::path> out;
  for (const IndexEntry* e : entries) out.insert(e->rel_path);
  return out;
}

TEST(PathTrie, SetReportsChangesAndPrunes) {
  IndexRecord base = file_record(10, 5, 0644, 1);
  struct Set {
    const char* path;
    IndexRecord record;
    bool changed;
  };
  struct Case {
    const char* name;
    std::vector<Set> sets;  // applied in order; each expects its `changed`
    size_t nodes;           // node count afterwards, the root included
  };
  const std::vector<Case> cases = {
      {"default record on an empty index makes and prunes both nodes", {{"a/b", kDefault, false}}, 1},
      {"same record twice", {{"a", base, true}, {"a", base, false}}, 2},
      {"modification time only", {{"a", base, true}, {"a", file_record(11, 5, 0644, 1), true}}, 2},
      {"size only", {{"a", base, true}, {"a", file_record(10, 6, 0644, 1), true}}, 2},
      {"mode only", {{"a", base, true}, {"a", file_record(10, 5, 0755, 1), true}}, 2},
      {"content only", {{"a", base, true}, {"a", file_record(10, 5, 0644, 2), true}}, 2},
      {"fingerprint kind", {{"a", kDir, true}, {"a", kDeleted, true}}, 2},
      {"default at the only path, three deep, leaves the root",
       {{"a/b/c", base, true}, {"a/b/c", kDefault, true}},
       1},
      {"a deleted path is not the default and stays", {{"a/b/c", base, true}, {"a/b/c", kDeleted, true}}, 4},
      {"pruning stops at a node with other children",
       {{"a/b/c", base, true}, {"a/x", base, true}, {"a/b/c", kDefault, true}},
       3},
      {"pruning stops at a node with its own record",
       {{"a", kDir, true}, {"a/b/c", base, true}, {"a/b/c", kDefault, true}},
       2},
      {"the root itself", {{"", kDir, true}, {"", kDir, false}, {"", kDefault, true}}, 1},
      {"dot components are skipped", {{"./a/./b", base, true}, {"a/b", base, false}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathTrie trie;
    for (const Set& s : c.sets) EXPECT_EQ(trie.set(s.path, s.record), s.changed) << s.path;
    EXPECT_EQ(trie.node_count(), c.nodes);
  }
}

TEST(PathTrie, GetAndChildren) {
  PathTrie trie;
  IndexRecord f1 = file_record(1, 1, 0644, 1);
  IndexRecord f2 = file_record(2, 2, 0644, 2);
  ASSERT_TRUE(trie.set("", kDir));
  ASSERT_TRUE(trie.set("d", kDir));
  ASSERT_TRUE(trie.set("d/f", f1));
  ASSERT_TRUE(trie.set("d/e/g/h", f2));  // d/e and d/e/g are nodes on the way only
  ASSERT_TRUE(trie.set("top", f1));

  EXPECT_EQ(trie.get(""), kDir);
  EXPECT_EQ(trie.get("d/f"), f1);
  EXPECT_EQ(trie.get("d/e"), kDefault);
  EXPECT_EQ(trie.get("nothing/here"), kDefault);
  EXPECT_EQ(trie.get("d/f/below-a-file"), kDefault);

  constexpr size_t kAll = std::numeric_limits<size_t>::max();
  struct Case {
    const char* path;
    size_t depth;
    std::set<stdfs::path> expected;
  };
  const std::vector<Case> cases = {
      {"missing", 1, {}},
      {"d", 0, {"d"}},
      {"d", 1, {"d", "d/f", "d/e"}},
      {"d", kAll, {"d", "d/f", "d/e", "d/e/g", "d/e/g/h"}},
      {"", 1, {"", "d", "top"}},
      {"", kAll, {"", "d", "d/f", "d/e", "d/e/g", "d/e/g/h", "top"}},
      {"d/e/g/h", kAll, {"d/e/g/h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " depth " + std::to_string(c.depth));
    std::vector<const IndexEntry*> got = trie.get_children(c.path, c.depth);
    EXPECT_EQ(entry_paths(got), c.expected);
    EXPECT_EQ(got.size(), c.expected.size());
    if (!got.empty()) EXPECT_EQ(got.front()->rel_path, stdfs::path(c.path));  // pre-order
  }
  // A child is listed right after its parent, before the parent's next sibling's subtree.
  std::vector<const IndexEntry*> all = trie.get_children("", kAll);
  for (size_t i = 1; i < all.size(); ++i) {
    const stdfs::path& p = all[i]->rel_path;
    bool parent_before = false;
    for (size_t j = 0; j < i; ++j) parent_before |= all[j]->rel_path == p.parent_path();
    EXPECT_TRUE(parent_before) << p;
  }
}

// Random sets compared with a plain map; the node count checks the pruning rule: exactly the
// prefixes of paths with a record other than the default have nodes.
TEST(PathTrie, RandomisedAgainstAMap) {
  std::mt19937 rng(12345);
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::vector<IndexRecord> records = {kDefault, kDefault, kDeleted, kDir,
                                            file_record(1, 1, 0644, 1), file_record(1, 2, 0644, 1),
                                            file_record(3, 1, 0755, 9)};
  PathTrie trie;
  std::map<stdfs::path, IndexRecord> model;
  auto random_path = [&] {
    stdfs::path p;
    int depth = static_cast<int>(rng() % 4);
    for (int i = 0; i < depth; ++i) p /= names[rng() % names.size()];
    return p;
  };
  for (int step = 0; step < 20000; ++step) {
    stdfs::path p = random_path();
    const IndexRecord& r = records[rng() % records.size()];
    IndexRecord before = model.count(p) ? model[p] : kDefault;
    ASSERT_EQ(trie.set(p, r), !(before == r)) << "step " << step << " " << p;
    if (r == kDefault) {
      model.erase(p);
    } else {
      model[p] = r;
    }

    stdfs::path q = random_path();
    IndexRecord want = model.count(q) ? model[q] : kDefault;
    ASSERT_EQ(trie.get(q), want) << q;

    std::set<stdfs::path> nodes{""};
    for (const auto& [path, rec] : model) {
      stdfs::path prefix;
      for (const auto& c : path) nodes.insert(prefix /= c);
    }
    ASSERT_EQ(trie.node_count(), nodes.size()) << "step " << step;
    std::set<stdfs::path> listed = entry_paths(trie.get_children("", 100));
    ASSERT_EQ(listed, nodes);
  }
}

}  // namespace
}  // namespace dovranel::syncfs
