#include "base/jsonrec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace dovranel::jsonrec_test {
namespace {

using jsonrec::Fault;
using jsonrec::Key;
using jsonrec::Node;

// A record of this test's own, read as the modules read theirs: a `read` overload in the
// record's namespace, found by the reader's templates.
struct Entry {
  std::string name;
  std::optional<uint16_t> port;
  std::vector<std::string> tags;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Pair {
  Entry first;
  Entry second;
  friend bool operator==(const Pair&, const Pair&) = default;
};

Fault read(const Node& n, const Key& key, Entry& out) {
  Entry e;
  if (auto f = jsonrec::read_record(n, key, "Entry",
                                    {jsonrec::required("name", e.name),
                                     jsonrec::optional("port", e.port),
                                     jsonrec::required("tags", e.tags)},
                                    jsonrec::RecordForm::MapOrSequence))
    return f;
  out = std::move(e);
  return {};
}

Fault read(const Node& n, const Key& key, Pair& out) {
  Pair p;
  if (auto f = jsonrec::read_record(n, key, "Pair",
                                    {jsonrec::required("first", p.first),
                                     jsonrec::required("second", p.second)}))
    return f;
  out = std::move(p);
  return {};
}

template <class T>
Result<T> read_text(const std::string& text) {
  DOVRANEL_TRY_ASSIGN(jsonrec::Json j, jsonrec::parse(text));
  return jsonrec::read_value<T>(j);
}

std::string nested(int depth) {
  const auto n = static_cast<size_t>(depth);
  return std::string(n, '[') + std::string(n, ']');
}

// One reader, one vocabulary: a record's members in either form, values of the wrong kind, and
// values nested past the limit, which fail where they are read and are skipped where they are
// not.
TEST(RecordReader, ReadsRecordsAndNamesWhatIsWrong) {
  const Entry a{"a", std::nullopt, {"x"}};
  struct Case {
    std::string json;
    std::optional<Entry> expected;
    std::string error;
  } cases[] = {
      {R"({"tags":["x"],"name":"a","other":{"deep":1}})", a, ""},
      {R"({"name":"a","port":null,"tags":["x"]})", a, ""},
      {R"({"name":"a","port":443,"tags":[]})", Entry{"a", 443, {}}, ""},
      {R"(["a",null,["x"]])", a, ""},
      {R"(["a",["x"]])", std::nullopt, "invalid length 2, expected struct Entry with 3 elements"},
      {R"({"name":"a"})", std::nullopt, "missing field `tags`"},
      // The first wrong value in the document wins over an absent member.
      {R"({"port":"p"})", std::nullopt, "invalid type: string \"p\", expected u16"},
      {R"({"name":"a","port":65536,"tags":[]})", std::nullopt,
       "invalid value: integer `65536`, expected u16"},
      {R"({"name":"a","port":1.5,"tags":[]})", std::nullopt,
       "invalid type: floating point `1.5`, expected u16"},
      {R"({"name":"a","tags":[true]})", std::nullopt,
       "invalid type: boolean `true`, expected a string"},
      {R"({"name":"a","tags":{}})", std::nullopt, "invalid type: map, expected a sequence"},
      {R"("a")", std::nullopt, "invalid type: string \"a\", expected struct Entry"},
      {R"({"name":"a","name":"b","tags":[]})", std::nullopt, "duplicate field `name`"},
      {R"({"name":"a",)", std::nullopt, "parse error at line 1, column 13"},
      // Nested past the limit, but skipped: never read, never refused.
      {R"({"name":"a","tags":["x"],"later":)" + nested(200) + "}", a, ""},
      // Nested past the limit where a value is read.
      {R"({"name":"a","tags":)" + nested(200) + "}", std::nullopt,
       "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_text<Entry>(c.json);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error) << r.error().text();
    }
  }
}

// The cut-off value itself, reached by a reader, is refused by name; a record whose members sit
// inside other records reads them with the members' own readers.
TEST(RecordReader, ValuesPastTheNestingLimitAreRefusedWhereRead) {
  jsonrec::Json deep = jsonrec::Json::array();
  jsonrec::Json* at = &deep;
  for (int i = 0; i < jsonrec::kMaxNesting; ++i) {
    at->push_back(jsonrec::Json::array());
    at = &(*at)[0];
  }
  at->push_back("leaf");
  Node n = jsonrec::to_node(deep);
  const Node* walk = &n;
  for (int i = 0; i <= jsonrec::kMaxNesting; ++i) {
    ASSERT_EQ(walk->kind, Node::Kind::Array);
    ASSERT_EQ(walk->items.size(), 1u);
    walk = &walk->items[0];
  }
  ASSERT_EQ(walk->kind, Node::Kind::TooDeep);
  std::string leaf;
  auto f = jsonrec::read(*walk, Key(), leaf);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->cause, "recursion limit exceeded");

  auto pair = read_text<Pair>(R"({"second":["b",7,[]],"first":{"name":"a","tags":["x"]}})");
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  EXPECT_EQ(*pair, (Pair{{"a", std::nullopt, {"x"}}, {"b", 7, {}}}));
  EXPECT_EQ(read_text<Pair>(R"({"first":{"name":"a","tags":[]},"second":[]})").error().text(),
            "invalid length 0, expected struct Entry with 3 elements");
  EXPECT_EQ(read_text<Pair>(R"([])").error().text(),
            "invalid type: sequence, expected struct Pair");
}

}  // namespace
}  // namespace dovranel::jsonrec_test
