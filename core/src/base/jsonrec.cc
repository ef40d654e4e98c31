/*
 * Turns JSON text into typed records in stages: `parse` builds the document and checks for
 * repeated keys, `to_node` copies it into a `Node` tree of bounded depth, and the `read` overloads
 * and `read_record` take values out of that tree. An empty `Fault` means success; a filled one is
 * passed up unchanged, so the first failure ends the reading. `child` extends the key path on the
 * way down, and `fail_text` joins cause, key and position into one message. A single-value reader
 * writes `out` only after its checks pass, but a failed record may be left partly filled.
 */
#include "base/jsonrec.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace dovranel::jsonrec {

Result<Json> parse(std::string_view text, const DuplicateRule& refuse_duplicate) {
  // The keys seen so far in each open object, innermost last.
  std::vector<std::set<std::string, std::less<>>> open;
  std::optional<std::string> duplicate;
  // The callback only observes: it returns true for each event, since false would make the library
  // drop the value.
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        // Once a duplicate is found, later keys are not looked at, so the error names the first
        // one refused.
        if (open.empty() || duplicate) break;
        const auto& key = parsed.get_ref<const std::string&>();
        // Only the innermost open object is searched. In {"a":1,"b":{"a":2},"a":3} the inner "a"
        // goes into its own set, and the last "a" is the repeat, at depth 1.
        if (!open.back().insert(key).second &&
            (!refuse_duplicate || refuse_duplicate(depth, key)))
          duplicate = key;
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), check);
    // Reached only when the whole text parsed, so text that is malformed further on gives the
    // parser's message even if a key was repeated before.
    if (duplicate) return Error(fmt::format("duplicate field `{}`", *duplicate));
    return j;
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." without the bracketed id.
    std::string what = e.what();
    if (!what.empty() && what[0] == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return Error(what);
  }
}

Result<Json> text_value(std::string_view text, std::string_view what) {
  if (!valid_utf8(text)) return Error(fmt::format("{} contains invalid UTF-8 characters", what));
  return Json(std::string(text));
}

// ---- The document tree -----------------------------------------------------------------------

Node::Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

namespace {

void fill(const Json& j, Node& n, int depth) {
  // The document itself is at depth 0, so of 129 nested arrays the innermost, at depth 128, is
  // still read, and an element inside it becomes `TooDeep`. Stopping here also bounds the
  // recursion of `fill`.
  if (depth > kMaxNesting) {
    n.kind = Node::Kind::TooDeep;
    return;
  }
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      n.kind = Node::Kind::Null;
      break;
    case Json::value_t::boolean:
      n.kind = Node::Kind::Bool, n.b = j.get<bool>();
      break;
    // The parser gives this type to negative integers and the unsigned one to the rest, so -7
    // arrives as `Int` and 7 as `UInt`. An integer too large for 64 bits arrives as a float.
    case Json::value_t::number_integer:
      n.kind = Node::Kind::Int, n.i = j.get<int64_t>();
      break;
    case Json::value_t::number_unsigned:
      n.kind = Node::Kind::UInt, n.u = j.get<uint64_t>();
      break;
    case Json::value_t::number_float:
      n.kind = Node::Kind::Float, n.f = j.get<double>();
      break;
    case Json::value_t::string:
      n.kind = Node::Kind::String, n.s = j.get<std::string>();
      break;
    case Json::value_t::array:
      n.kind = Node::Kind::Array;
      n.items.reserve(j.size());
      for (const auto& item : j) {
        // The element is added first and filled in place, which saves copying a finished subtree.
        n.items.emplace_back();
        fill(item, n.items.back(), depth + 1);
      }
      break;
    case Json::value_t::object:
      n.kind = Node::Kind::Table;
      n.entries.reserve(j.size());
      // `Json` is an ordered_json, so `entries` gets the document's order, which `read_record`
      // relies on to report the first wrong value.
      for (const auto& [k, item] : j.items()) {
        n.entries.emplace_back(k, Node{});
        fill(item, n.entries.back().second, depth + 1);
      }
      break;
    // JSON text cannot produce this type; a document built in memory with one reads as an empty
    // sequence.
    case Json::value_t::binary:
      n.kind = Node::Kind::Array;
      break;
  }
}

}  // namespace

Node to_node(const Json& j) {
  Node n;
  fill(j, n, 0);
  return n;
}

// ---- Failures --------------------------------------------------------------------------------

Key child(const Key& key, std::string_view name) {
  // A place that is not told stays untold for everything below it.
  if (!key) return std::nullopt;
  // The document's own path is "", so its member `a` is "a" without a leading dot, and that
  // member's `b` is "a.b".
  if (key->empty()) return std::string(name);
  return *key + "." + std::string(name);
}

Fail fail_at(const Node& n, const Key& key, std::string cause) {
  // Without a key the position is dropped too, even if the node has one.
  if (!key) return Fail{std::move(cause), {}, std::nullopt};
  return Fail{std::move(cause), *key, n.pos};
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return fmt::format("boolean `{}`", n.b);
    case Node::Kind::Int:
      return fmt::format("integer `{}`", n.i);
    case Node::Kind::UInt:
      return fmt::format("integer `{}`", n.u);
    case Node::Kind::Float:
      return fmt::format("floating point `{}`", n.f);
    case Node::Kind::String:
      return "string " + debug_quote(n.s);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Table:
      return "map";
    case Node::Kind::Datetime:
      return "datetime";
    case Node::Kind::TooDeep:
      // `invalid_type` handles this kind before it asks for a description.
      break;
  }
  return "value";
}

Fail invalid_type(const Node& n, const Key& key, std::string_view expected) {
  // A cut-off value matches none of the kinds the readers accept, so they end up here and the
  // depth is reported instead of a misleading type.
  if (n.kind == Node::Kind::TooDeep) return fail_at(n, key, "recursion limit exceeded");
  return fail_at(n, key, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

std::string uuid_error(std::string_view text) {
  // Meant for text that `Uuid::parse` has refused: a wrong length is named as such, and at 32 or
  // 36 bytes the fault must lie in the digits or the grouping.
  if (text.size() != 36 && text.size() != 32)
    return fmt::format(
        "invalid UUID length: expected 36 characters (or 32 without hyphens), found {}",
        text.size());
  return fmt::format("invalid UUID {}: expected hexadecimal digits grouped 8-4-4-4-12",
                     debug_quote(text));
}

std::string fail_text(const Fail& f, const std::optional<Pos>& doc_pos) {
  std::string s = f.cause;
  if (!f.key.empty()) s += fmt::format(" for key `{}`", f.key);
  std::optional<Pos> p = f.pos ? f.pos : doc_pos;
  if (p) s += fmt::format(" at line {} column {}", p->line, p->column);
  return s;
}

// ---- Value readers ---------------------------------------------------------------------------

Fault read(const Node& n, const Key& key, std::string& out) {
  if (n.kind != Node::Kind::String) return invalid_type(n, key, "a string");
  out = n.s;
  return {};
}

Fault read(const Node& n, const Key& key, bool& out) {
  if (n.kind != Node::Kind::Bool) return invalid_type(n, key, "a boolean");
  out = n.b;
  return {};
}

namespace {

// An unsigned integer of the width of `Int`, named `name` in errors ("u16", "u32").
template <class Int>
Fault read_unsigned(const Node& n, const Key& key, Int& out, std::string_view name) {
  constexpr uint64_t kMax = std::numeric_limits<Int>::max();
  // The value may sit in either integer kind, depending on its sign and on where the tree came
  // from, so both are tried against the same limit.
  if (n.kind == Node::Kind::Int && n.i >= 0 && static_cast<uint64_t>(n.i) <= kMax) {
    out = static_cast<Int>(n.i);
    return {};
  }
  if (n.kind == Node::Kind::UInt && n.u <= kMax) {
    out = static_cast<Int>(n.u);
    return {};
  }
  // The kind is right but the number does not fit: 70000 read as u16 gives "invalid value: integer
  // `70000`, expected u16". A float goes to the type error below, even a whole one such as 80.0.
  if (n.kind == Node::Kind::Int || n.kind == Node::Kind::UInt)
    return fail_at(n, key, fmt::format("invalid value: {}, expected {}", describe(n), name));
  return invalid_type(n, key, name);
}

}  // namespace

Fault read(const Node& n, const Key& key, uint16_t& out) {
  return read_unsigned(n, key, out, "u16");
}

Fault read(const Node& n, const Key& key, uint32_t& out) {
  return read_unsigned(n, key, out, "u32");
}

Fault read(const Node& n, const Key& key, std::filesystem::path& out) {
  if (n.kind != Node::Kind::String) return invalid_type(n, key, "a path string");
  // Any string is taken, an empty one too; the file system is not consulted.
  out = n.s;
  return {};
}

Fault read(const Node& n, const Key& key, Uuid& out) {
  if (n.kind != Node::Kind::String) return invalid_type(n, key, "a UUID string");
  auto u = Uuid::parse(n.s);
  if (!u) return fail_at(n, key, uuid_error(n.s));
  out = *u;
  return {};
}

Fault read_record(const Node& n, const Key& key, std::string_view name,
                  std::initializer_list<Field> fields, RecordForm form) {
  if (n.kind == Node::Kind::Array && form == RecordForm::MapOrSequence) {
    // Optional members count as well, since position alone tells which member a value belongs to.
    if (n.items.size() != fields.size()) {
      return fail_at(n, key,
                     fmt::format("invalid length {}, expected struct {} with {} elements",
                                 n.items.size(), name, fields.size()));
    }
    size_t idx = 0;
    for (const Field& f : fields) {
      if (auto fault = f.read(n.items[idx++], child(key, f.name))) return fault;
    }
    return {};
  }
  if (n.kind != Node::Kind::Table) return invalid_type(n, key, fmt::format("struct {}", name));
  // Runs parallel to `fields`: `seen[i]` belongs to the i-th member.
  std::vector<bool> seen(fields.size());
  for (const auto& [k, v] : n.entries) {
    size_t idx = 0;
    for (const Field& f : fields) {
      if (f.name == k) break;
      ++idx;
    }
    // An unknown key is skipped without looking at its value, so even a `TooDeep` value there does
    // no harm.
    if (idx == fields.size()) continue;
    // A member given as null counts as present; whether null is acceptable is left to the reader
    // of its type.
    seen[idx] = true;
    if (auto f = std::data(fields)[idx].read(v, child(key, k))) return f;
  }
  size_t idx = 0;
  for (const Field& f : fields) {
    // The failure is placed at the record itself, since an absent member has no node or position
    // of its own.
    if (f.required && !seen[idx]) return fail_at(n, key, fmt::format("missing field `{}`", f.name));
    ++idx;
  }
  return {};
}

}  // namespace dovranel::jsonrec
