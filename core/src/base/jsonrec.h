// Reading records: the one record reader of dovranel, with one error vocabulary, for every
// record that arrives as text (the pairing offer, the configuration files in TOML, the
// configuration records that travel between machines and the web API's answers in JSON), the
// one JSON parser, and the one checked way to write a text into a JSON record.
//
// A document, whatever its syntax, becomes a tree of `Node`s; the records' own readers live
// with the records and read that tree with the value readers and `read_record` below. A
// reader for a type of another module is an overload of `read` in that type's namespace, which
// the templates here find by argument-dependent lookup.
//
// Errors: malformed JSON gives the parser's own message without the library's bracketed id
// ("parse error at line 1, column 2: syntax error while parsing value - ..."); a key given twice
// in one object gives "duplicate field `<key>`" (the library itself would keep the last value
// silently); a value of the wrong kind reads "invalid type: <found>, expected <wanted>", an
// integer out of range "invalid value: integer `<n>`, expected u16", an absent member "missing
// field `<name>`", a record given as a sequence of the wrong length "invalid length <n>,
// expected struct <Name> with <k> elements", a value nested deeper than `kMaxNesting` that is
// read "recursion limit exceeded".
//
// Thread rules: none; every function is reentrant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "shared.h"

namespace dovranel::jsonrec {

using Json = nlohmann::ordered_json;

// ---- Parsing JSON --------------------------------------------------------------------------

// Whether a key seen twice in one object fails the parse; `depth` is the key's nesting in the
// document (1 for the members of a top-level object, 2 inside one of its values, ...).
using DuplicateRule = std::function<bool(int depth, std::string_view key)>;

// Parses JSON text into a document whose objects keep their members in document order. A
// repeated key fails with "duplicate field `<key>`" when `refuse_duplicate` says so, and always
// when it is empty; a repeated key it lets through keeps its last value. Other failures give the
// parser's message without its bracketed id. The parser does not recurse, so any nesting that
// fits in memory is parsed; `to_node` bounds the depth that is read.
Result<Json> parse(std::string_view text, const DuplicateRule& refuse_duplicate = {});

// The JSON string of a text, or "<what> contains invalid UTF-8 characters" when it is not UTF-8
// (the library would replace such bytes, so the record would no longer name what it held).
Result<Json> text_value(std::string_view text, std::string_view what);

// ---- The document tree -----------------------------------------------------------------------

// Values nested deeper than this are never read: the TOML reader refuses such a document before
// it is parsed, and `to_node` stops there (a record reader that reaches the cut-off value fails
// with "recursion limit exceeded"; one that skips it never sees it).
constexpr int kMaxNesting = 128;

struct Pos {
  uint32_t line = 1;
  uint32_t column = 1;
};

struct Node {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Table, Datetime, TooDeep };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> entries;  // in document order
  std::optional<Pos> pos;                             // where the document has positions

  // Defined out of line, where Node is complete: a pair holding a Node cannot be instantiated
  // inside Node itself, and some compilers instantiate the vector's members at the implicit ones.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();
};

// The tree of a JSON document; values below `kMaxNesting` levels become `TooDeep`.
Node to_node(const Json& j);

// ---- Failures --------------------------------------------------------------------------------

// A reading failure before it becomes text: the cause, the dotted key path of the value and
// its position, where known.
struct Fail {
  std::string cause;
  std::string key;
  std::optional<Pos> pos;
};
using Fault = std::optional<Fail>;

// The dotted key path of the value being read ("" for the document itself); none for values
// whose place is not told (JSON records, and keys gathered from a table before they are typed).
using Key = std::optional<std::string>;

Key child(const Key& key, std::string_view name);
Fail fail_at(const Node& n, const Key& key, std::string cause);
// What a value is, in the words of the reading errors: "null", "boolean `true`", "integer `7`",
// "floating point `1.5`", "string \"x\"" (the debug-quoted text), "sequence", "map", "datetime".
std::string describe(const Node& n);
// "invalid type: <describe(n)>, expected <expected>" ("recursion limit exceeded" for a value cut
// off by `to_node`).
Fail invalid_type(const Node& n, const Key& key, std::string_view expected);
// "invalid UUID length: ..." or "invalid UUID \"x\": expected hexadecimal digits ...".
std::string uuid_error(std::string_view text);
// The cause, then " for key `<key>`" when a key is known, then " at line L column C" at the
// failure's position, else at `doc_pos` when given.
std::string fail_text(const Fail& f, const std::optional<Pos>& doc_pos);

// ---- Value readers ---------------------------------------------------------------------------

Fault read(const Node& n, const Key& key, std::string& out);
Fault read(const Node& n, const Key& key, bool& out);
Fault read(const Node& n, const Key& key, uint16_t& out);
Fault read(const Node& n, const Key& key, uint32_t& out);
Fault read(const Node& n, const Key& key, std::filesystem::path& out);
Fault read(const Node& n, const Key& key, Uuid& out);

// Null reads as nothing, anything else as a T.
template <class T>
Fault read(const Node& n, const Key& key, std::optional<T>& out);
// A sequence of T.
template <class T>
Fault read(const Node& n, const Key& key, std::vector<T>& out);

// One member of a record: its key, whether it is required, and how to read it into the record.
struct Field {
  std::string_view name;
  bool required;
  std::function<Fault(const Node&, const Key&)> read;
};

template <class T>
Field required(std::string_view name, T& out);
template <class T>
Field optional(std::string_view name, T& out);

enum class RecordForm {
  Map,            // a table (JSON object) only
  MapOrSequence,  // also a sequence of exactly the members' values, in member order
};

// Reads the members of a record `name` from a table in document order (so the first wrong value
// in the document wins), then reports the first absent required member in member order. Keys
// that are not members are ignored.
Fault read_record(const Node& n, const Key& key, std::string_view name,
                  std::initializer_list<Field> fields, RecordForm form = RecordForm::Map);

// A JSON value read as a T (with the `read` overload for T); errors carry the cause only.
template <class T>
Result<T> read_value(const Json& j);

// ---- Implementation --------------------------------------------------------------------------

template <class T>
Fault read(const Node& n, const Key& key, std::optional<T>& out) {
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return {};
  }
  T v{};
  if (auto f = read(n, key, v)) return f;
  out = std::move(v);
  return {};
}

template <class T>
Fault read(const Node& n, const Key& key, std::vector<T>& out) {
  if (n.kind != Node::Kind::Array) return invalid_type(n, key, "a sequence");
  std::vector<T> v;
  for (const Node& item : n.items) {
    T x{};
    if (auto f = read(item, key, x)) return f;
    v.push_back(std::move(x));
  }
  out = std::move(v);
  return {};
}

template <class T>
Field required(std::string_view name, T& out) {
  return {name, true, [&out](const Node& n, const Key& k) { return read(n, k, out); }};
}

template <class T>
Field optional(std::string_view name, T& out) {
  return {name, false, [&out](const Node& n, const Key& k) { return read(n, k, out); }};
}

template <class T>
Result<T> read_value(const Json& j) {
  const Node n = to_node(j);
  T out{};
  if (auto f = read(n, Key(), out)) return Error(std::move(f->cause));
  return out;
}

}  // namespace dovranel::jsonrec
