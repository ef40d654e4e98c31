/*
 * Reads and writes the installer's records as TOML and JSON, and works out the main directory,
 * path overlaps and locations. TOML text passes a UTF-8 check and a nesting check before the
 * library parses it; `to_node` turns the result into `Node` trees, from which the `read` overloads
 * fill the records. TOML is written by hand, key by key, so that Config.toml carries its comment
 * blocks, while JSON is built by the `to_json_value` overloads. `InitInfo::create` joins the
 * pieces: it loads the file from a directory and parses it. Printed forms of records mask the
 * token and the passphrase.
 */
#include "config.h"

#include <fcntl.h>
#include <tsl/ordered_map.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <toml.hpp>

#include "base/file.h"
#include "base/jsonrec.h"

namespace dovranel::config {

namespace {

using Json = nlohmann::ordered_json;

// ---- Text helpers --------------------------------------------------------------------------

// A TOML basic string of valid UTF-8 text.
std::string toml_quote(std::string_view s) {
  std::string out = "\"";
  escape_text(out, s, EscapeStyle{.nul_as_zero = false, .braced = false, .unicode = false});
  out += '"';
  return out;
}

Status check_utf8(std::string_view text, std::string_view what) {
  if (valid_utf8(text)) return ok_status();
  return Error(fmt::format("{} contains invalid UTF-8 characters", what));
}

Result<std::string> path_text(const std::filesystem::path& p) {
  // A POSIX path may hold any bytes but zero, while TOML and JSON strings hold Unicode text, so
  // other names are refused instead of altered.
  DOVRANEL_TRY(check_utf8(p.native(), "path"));
  return p.native();
}

// The text form of a source of truth: "server" or the hyphenated lower-case UUID.
std::string source_of_truth_text(const SourceOfTruth& s) { return s.to_string(); }

}  // namespace

// ---- Value readers -------------------------------------------------------------------------

// The readers of this module's records (declared in the header). They live in the records'
// namespace, not a file-local one: the record reader's templates find them there by type.

using jsonrec::Fault;
using jsonrec::Key;
using jsonrec::Node;
using jsonrec::RecordForm;
using jsonrec::child;
using jsonrec::fail_at;
using jsonrec::invalid_type;
using jsonrec::optional;
using jsonrec::read;
using jsonrec::read_record;
using jsonrec::required;

namespace {

std::string unknown_mode(std::string_view text) {
  return fmt::format("unknown variant `{}`, expected one of `push`, `pull`, `push/pull`", text);
}

// Exact match, case included: `Push` and `pull/push` give no mode.
std::optional<Mode> mode_of(std::string_view text) {
  if (text == "push") return Mode::Push;
  if (text == "pull") return Mode::Pull;
  if (text == "push/pull") return Mode::PushPull;
  return std::nullopt;
}

// Reads into a fresh record, which replaces `out` only once all of it has read: no partial
// record, and no member left over from what `out` held.
template <class T, class ReadMembers>
Fault read_fresh(T& out, ReadMembers read_members) {
  // Value-initialised, so an optional key that is absent leaves the default the record type
  // declares.
  T r{};
  if (auto f = read_members(r)) return f;
  out = std::move(r);
  return {};
}

}  // namespace

Fault read(const Node& n, const Key& key, Mode& out) {
  if (n.kind != Node::Kind::String) return invalid_type(n, key, "enum Mode");
  auto m = mode_of(n.s);
  if (!m) return fail_at(n, key, unknown_mode(n.s));
  out = *m;
  return {};
}

Fault read(const Node& n, const Key& key, Credentials& out) {
  // The list binds each key to a member of the fresh record `c`. Binding to `out` instead would
  // let a fault in a later key leave it half changed; the record readers below follow the same
  // pattern.
  return read_fresh(out, [&](Credentials& c) {
    return read_record(
        n, key, "Credentials",
        {required("user_id", c.user_id), required("authentication_token", c.authentication_token),
         optional("e2e_encryption_password", c.e2e_encryption_password)});
  });
}

Fault read(const Node& n, const Key& key, PropagatedConfig& out) {
  return read_fresh(out, [&](PropagatedConfig& c) {
    return read_record(
        n, key, "PropagatedConfig",
        {optional("host", c.host), optional("port", c.port), required("daemon", c.daemon),
         required("log_level", c.log_level), required("source_of_truth", c.source_of_truth),
         required("require_direct_connection", c.require_direct_connection),
         required("expose_port", c.expose_port), required("expose", c.expose)});
  });
}

Fault read(const Node& n, const Key& key, Sync& out) {
  return read_fresh(out, [&](Sync& s) {
    return read_record(n, key, "Sync",
                       {required("path", s.path), required("mode", s.mode),
                        optional("folder", s.folder), required("exclude", s.exclude)});
  });
}

Fault read(const Node& n, const Key& key, Route& out) {
  return read_fresh(out, [&](Route& r) {
    return read_record(n, key, "Route",
                       {required("host", r.host), required("port", r.port),
                        optional("disable_tls", r.disable_tls)});
  });
}

Fault read(const Node& n, const Key& key, SetupDetail& out) {
  return read_fresh(out, [&](SetupDetail& d) {
    return read_record(
        n, key, "SetupDetail",
        {required("start_on_login", d.start_on_login), required("add_to_path", d.add_to_path),
         optional("e2e_encryption_password", d.e2e_encryption_password)});
  });
}

Fault read(const Node& n, const Key& key, RemoteConfig& out) {
  return read_fresh(out, [&](RemoteConfig& c) {
    return read_record(n, key, "RemoteConfig", {required("source_of_truth", c.source_of_truth)});
  });
}

Fault read(const Node& n, const Key& key, AuthResponse& out) {
  return read_fresh(out, [&](AuthResponse& a) {
    return read_record(n, key, "AuthResponse",
                       {required("user_id", a.user_id), optional("config", a.config)});
  });
}

namespace {

Fault read_routes(const Node& n, const Key& key, std::unordered_map<Uuid, Route>& out) {
  if (n.kind != Node::Kind::Table) return invalid_type(n, key, "a map");
  std::unordered_map<Uuid, Route> routes;
  for (const auto& [k, v] : n.entries) {
    auto id = Uuid::parse(k);
    // A key that is not a UUID is reported at the position of its value, since the entry carries
    // no position for the key itself.
    if (!id) return fail_at(v, key, jsonrec::uuid_error(k));
    Route r;
    if (auto f = read(v, child(key, k), r)) return f;
    // Two spellings that parse to the same UUID share one entry; the later one wins.
    routes.insert_or_assign(*id, std::move(r));
  }
  out = std::move(routes);
  return {};
}

}  // namespace

// The configuration's own members are read as their keys come; every other key waits until the
// table is done and is then typed by the flattened record that takes it.
Fault read(const Node& n, const Key& key, UserConfig& out) {
  UserConfig c;
  bool have_id = false, have_routes = false;
  Node aside;
  aside.kind = Node::Kind::Table;
  for (const auto& [k, v] : n.entries) {
    if (k == "unique_id") {
      if (auto f = read(v, child(key, k), c.unique_id)) return f;
      have_id = true;
    } else if (k == "sync") {
      // No flag is kept for `sync`: without the key the list keeps its default, whereas
      // `unique_id` and `routes` are demanded below.
      if (auto f = read(v, child(key, k), c.sync)) return f;
    } else if (k == "routes") {
      if (auto f = read_routes(v, child(key, k), c.routes)) return f;
      have_routes = true;
    } else {
      aside.entries.emplace_back(k, v);
    }
  }
  if (!have_id) return fail_at(n, key, "missing field `unique_id`");
  if (!have_routes) return fail_at(n, key, "missing field `routes`");
  // Both records read the same leftover table, so each meets the other's keys and has to pass over
  // names it does not list. `aside` has no position and no key path of its own, so `read_toml`
  // supplies a place for such faults through `doc_pos`. A fault in the credentials hides one in
  // the settings, as they are read first.
  if (auto f = read(aside, std::nullopt, c.credentials)) return f;
  if (auto f = read(aside, std::nullopt, c.prop)) return f;
  out = std::move(c);
  return {};
}

Fault read(const Node& n, const Key& key, LockfileData& out) {
  return read_fresh(out, [&](LockfileData& d) {
    return read_record(
        n, key, "LockfileData",
        {required("pid", d.pid), required("port", d.port), required("secret", d.secret)});
  });
}

namespace {

using jsonrec::Pos;
using jsonrec::fail_text;
using jsonrec::kMaxNesting;

// ---- TOML ----------------------------------------------------------------------------------

using TomlValue = toml::basic_value<toml::discard_comments, tsl::ordered_map, std::vector>;

Pos pos_of(const TomlValue& v) {
  auto loc = v.location();
  return Pos{static_cast<uint32_t>(loc.line()), static_cast<uint32_t>(loc.column())};
}

// Whether the table was opened by a "[...]" or "[[...]]" header (its location is the header).
bool is_header_table(const TomlValue& v) {
  if (!v.is_table()) return false;
  auto loc = v.location();
  const std::string& line = loc.line_str();
  size_t col = loc.column();
  // Columns count from 1, so a header at column 1 is looked up as line[0]. The bounds guard a
  // location without a usable column, such as on an empty line. An inline table starts with `{`
  // and gives false.
  return col >= 1 && col <= line.size() && line[col - 1] == '[';
}

// Whether an integer literal as written fits in 64 bits. The TOML library does not check: it
// saturates decimal and hexadecimal literals and wraps binary ones, which would turn
// `port = 0b1` followed by 64 zeros and `10110` into port 22.
bool integer_literal_fits(std::string_view lit) {
  bool negative = false;
  if (!lit.empty() && (lit[0] == '+' || lit[0] == '-')) {
    negative = lit[0] == '-';
    lit.remove_prefix(1);
  }
  unsigned base = 10;
  if (lit.size() > 2 && lit[0] == '0' && (lit[1] == 'x' || lit[1] == 'o' || lit[1] == 'b')) {
    base = lit[1] == 'x' ? 16 : lit[1] == 'o' ? 8 : 2;
    lit.remove_prefix(2);
  }
  // The largest magnitude allowed: 2^63 for a negative number, 2^63 - 1 otherwise. So
  // -9223372036854775808 passes and 9223372036854775808 does not.
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (negative ? 0 : 1);
  unsigned __int128 value = 0;
  for (char c : lit) {
    if (c == '_') continue;
    // Letters stand for hexadecimal digits: `f` gives 'f' - 'a' + 10 = 15. The parser has already
    // accepted the literal, so no other characters turn up.
    unsigned d = std::isdigit(static_cast<unsigned char>(c))
                     ? static_cast<unsigned>(c - '0')
                     : static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    value = value * base + d;
    // Leaving at the first excess keeps `value` at 2^63 or less before the next step; that times
    // 16 plus 15 is far below the 128-bit range.
    if (value > limit) return false;
  }
  return true;
}

Result<Node> to_node(const TomlValue& v, std::optional<Pos>& last_header) {
  Node n;
  n.pos = pos_of(v);
  // Children are visited in the order the library's map holds them, which need not follow the
  // text, so the header with the greatest line is kept and not the last one met. With `[a]`, `[b]`
  // and `[a.c]` in that order, `[a.c]` is met before `[b]`.
  if (is_header_table(v) && (!last_header || n.pos->line > last_header->line)) {
    last_header = n.pos;
  }
  switch (v.type()) {
    case toml::value_t::boolean:
      n.kind = Node::Kind::Bool, n.b = v.as_boolean();
      break;
    case toml::value_t::integer: {
      n.kind = Node::Kind::Int, n.i = v.as_integer();
      auto loc = v.location();
      // `region` is the length of the literal. The literal is checked when it lies within its
      // line; `lit` points into the text held by `loc`, which therefore stays in scope until the
      // message is built.
      if (loc.column() >= 1 && loc.column() - 1 + loc.region() <= loc.line_str().size()) {
        std::string_view lit =
            std::string_view(loc.line_str()).substr(loc.column() - 1, loc.region());
        if (!integer_literal_fits(lit)) {
          return Error(fmt::format("integer `{}` does not fit in 64 bits at line {} column {}", lit,
                                   loc.line(), loc.column()));
        }
      }
      break;
    }
    case toml::value_t::floating:
      n.kind = Node::Kind::Float, n.f = v.as_floating();
      break;
    case toml::value_t::string:
      n.kind = Node::Kind::String, n.s = v.as_string().str;
      break;
    case toml::value_t::array:
      n.kind = Node::Kind::Array;
      for (const auto& item : v.as_array()) {
        DOVRANEL_TRY_ASSIGN(Node child_node, to_node(item, last_header));
        n.items.push_back(std::move(child_node));
      }
      break;
    case toml::value_t::table:
      n.kind = Node::Kind::Table;
      for (const auto& [k, item] : v.as_table()) {
        DOVRANEL_TRY_ASSIGN(Node child_node, to_node(item, last_header));
        n.entries.emplace_back(k, std::move(child_node));
      }
      break;
    default:
      // Dates and times carry a kind but no value; a reader that wants another type can refuse
      // them by kind.
      n.kind = Node::Kind::Datetime;
      break;
  }
  return n;
}

// A position or a further clause follows this text, so its own full stop must go: `but got 'b'.`
// loses the dot.
std::string strip_period(std::string s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  return s;
}

// toml11 reports a syntax error as a multi-line picture:
//   [error] toml::parse_table: invalid line format
//    --> Config.toml
//      |
//    1 | a = 1 b
//      |       ^--- expected newline, but got 'b'.
// This becomes one line: "invalid line format: expected newline, but got 'b' at line 1 column 7"
// (the last pictured line is the one in error).
std::string syntax_error_text(const toml::syntax_error& e) {
  std::istringstream in(e.what());
  std::string first, line;
  std::getline(in, first);
  if (first.rfind("[error] ", 0) == 0) first.erase(0, 8);
  // Drops the name of the library function: `toml::parse_table: invalid line format` leaves
  // `invalid line format`.
  if (first.rfind("toml::", 0) == 0) {
    size_t colon = first.find(": ");
    if (colon != std::string::npos) first.erase(0, colon + 2);
  }
  std::string message = strip_period(first);
  std::optional<uint32_t> err_line, err_col;
  std::string comment;
  std::optional<uint32_t> pictured;
  while (std::getline(in, line)) {
    size_t bar = line.find(" | ");
    if (bar == std::string::npos) {
      // A bar at the very end of a line has no space after it; a line without a bar, such as the
      // one with the file name, is skipped.
      bar = line.find(" |");
      if (bar == std::string::npos) continue;
    }
    std::string head = line.substr(0, bar);
    head.erase(0, head.find_first_not_of(' '));
    if (!head.empty() && std::all_of(head.begin(), head.end(),
                                     [](unsigned char ch) { return std::isdigit(ch) != 0; })) {
      // A numbered bar line shows source text. Its number is kept for the marker line that
      // follows, whose own head is blank.
      pictured = static_cast<uint32_t>(std::stoul(head));
      continue;
    }
    if (!head.empty() || !pictured || bar + 3 > line.size()) continue;
    std::string rest = line.substr(bar + 3);
    // Marker and source start at the same offset, so the offset of the mark gives the column. In
    // the example the mark has six spaces before it in `rest`, hence column 7.
    size_t mark = rest.find_first_of("^~");
    if (mark == std::string::npos) continue;
    err_line = pictured;
    err_col = static_cast<uint32_t>(mark + 1);
    // `end` is the space after the marker, so the comment starts one further on; a marker with
    // nothing behind it gives an empty comment.
    size_t end = rest.find_first_not_of("^~-", mark);
    comment = end == std::string::npos ? "" : strip_period(rest.substr(end + 1));
  }
  if (!comment.empty() && comment != "here") message += ": " + comment;
  // No marker was found in the picture, so the position the exception itself carries is used.
  if (!err_line) {
    err_line = e.location().line();
    err_col = e.location().column();
  }
  return fmt::format("{} at line {} column {}", message, *err_line, *err_col);
}

// Finds the first place where a TOML document nests values deeper than `kMaxNesting` (counting
// every array, every table level and every part of a dotted key or table header), without
// recursion. Only the structure is followed: strings and comments are skipped, everything else
// is left to the parser, which reports syntax errors itself.
std::optional<Pos> too_deep_at(std::string_view text) {
  // One array or inline table whose closing bracket has not been met yet; the innermost is last on
  // the stack.
  struct Open {
    char kind;  // '[' or '{'
    int depth;  // the depth of the array or table itself
  };
  std::vector<Open> open;
  int base = 0;         // the depth of the table the last header opened
  int segments = 1;     // parts of the key being read
  bool in_key = true;   // reading a key (else a value)
  bool line_start = true;
  uint32_t line = 1;
  size_t line_begin = 0;
  // The depth a value starting here would have. In a table the key's parts count: under `[x]`, the
  // array in `a.b = [1]` is at 1 + 2 = 3. Inside an array a value is one below the array.
  auto depth_here = [&] {
    int d = open.empty() ? base : open.back().depth;
    return open.empty() || open.back().kind == '{' ? d + segments : d + 1;
  };
  auto at = [&](size_t i) { return Pos{line, static_cast<uint32_t>(i - line_begin + 1)}; };
  // Called for newlines inside strings too, so that positions after a multi-line string stay
  // right.
  auto newline = [&](size_t i) {
    ++line;
    line_begin = i + 1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      newline(i);
      // A line end finishes a key and value at the top level alone; inside an open array or inline
      // table the state goes on.
      if (open.empty()) line_start = true, in_key = true, segments = 1;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    // Strings are jumped over whole, so brackets, dots and `#` inside quotes are not taken for
    // structure. This serves quoted keys and values alike.
    if (c == '"' || c == '\'') {
      // A string, possibly multi-line ("""...""" or '''...'''); only basic strings escape.
      bool multi = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
      size_t j = i + (multi ? 3 : 1);
      for (; j < text.size(); ++j) {
        if (c == '"' && text[j] == '\\') {
          // The escaped character is skipped without a look, so an escaped line end has to be
          // counted here.
          if (j + 1 < text.size() && text[j + 1] == '\n') newline(j + 1);
          ++j;
          continue;
        }
        if (text[j] == '\n') {
          if (!multi) break;  // unfinished: the parser reports it
          newline(j);
        }
        if (text[j] == c && (!multi || text.substr(j, 3) == text.substr(i, 3))) break;
      }
      if (j < text.size() && text[j] == '\n') {
        // Steps back so that the loop meets the line end next and starts a new line there.
        i = j - 1;
      } else if (multi) {
        // Up to two more quotes right before the closing three belong to the text.
        for (int extra = 0; extra < 2 && j + 3 < text.size() && text[j + 3] == c; ++extra) ++j;
        // `j` is at the first of the three closing quotes, so `j + 2` is the last. With `"""a""""`
        // the loop above has moved `j` on by one, as the first of the four quotes is text.
        i = std::min(j + 2, text.size());
      } else {
        i = j;
      }
      line_start = false;
      continue;
    }
    // A bracket opens a header only as the first thing on a line outside any open value; elsewhere
    // it starts an array and is handled below.
    if (line_start && open.empty() && c == '[') {
      // A table header: "[a.b]" opens a table at depth 2, "[[a.b]]" one more for the array.
      bool array = i + 1 < text.size() && text[i + 1] == '[';
      int parts = 1;
      size_t j = i + (array ? 2 : 1);
      for (; j < text.size() && text[j] != ']' && text[j] != '\n'; ++j) {
        if (text[j] == '.') {
          ++parts;
        } else if (text[j] == '"' || text[j] == '\'') {
          // Dots and brackets in a quoted part do not split the header: `[a."b.c"]` has two parts.
          char q = text[j];
          for (++j; j < text.size() && text[j] != q && text[j] != '\n'; ++j)
            if (q == '"' && text[j] == '\\') ++j;
          if (j >= text.size() || text[j] == '\n') break;
        }
      }
      // The new base replaces the old one, as a header counts from the root of the document and
      // not from the header before it.
      base = parts + (array ? 1 : 0);
      if (base > kMaxNesting) return at(i);
      // `i` ends on the closing bracket, or just before a line end when the header is unfinished.
      // The second bracket of `[[a]]` reaches the `]` case below, where the empty stack is left
      // alone.
      i = (j < text.size() && text[j] == '\n') ? j - 1 : j;
      line_start = false;
      continue;
    }
    line_start = false;
    switch (c) {
      case '.':
        // Each dot in a key opens one more table: at the top level, `a.b.c` has three segments and
        // so depth 3. A dot in a value, as in 1.5, is passed over.
        if (in_key && ++segments + (open.empty() ? base : open.back().depth) > kMaxNesting)
          return at(i);
        break;
      case '=':
        in_key = false;
        break;
      case '[':
      case '{': {
        if (in_key) break;  // not a value: leave it to the parser
        int d = depth_here();
        if (d > kMaxNesting) return at(i);
        open.push_back({c, d});
        in_key = c == '{';
        segments = 1;
        break;
      }
      case ']':
      case '}':
        // A stray closing bracket must not pop an empty stack; the parser reports it.
        if (!open.empty()) open.pop_back();
        in_key = false;
        break;
      case ',':
        // In an inline table a comma leads to the next key, in an array to the next value.
        in_key = !open.empty() && open.back().kind == '{';
        segments = 1;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Parses a TOML document and reads it as a T. Errors without a position of their own (the
// flattened keys, absent keys of the top table) are placed at the start of the last table
// header, or at the document's start when it has keys but no header.
template <class T>
Result<T> read_toml(std::string_view text) {
  // The TOML library reads past the end of its buffer on some byte sequences that are not UTF-8
  // (an unfinished sequence in a literal string), so such text never reaches it.
  if (!valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  // Must come before the parse: the library and `to_node` both recurse into nested values, and
  // deep nesting could use up the stack.
  if (auto p = too_deep_at(text))
    return Error(fmt::format("recursion limit exceeded at line {} column {}", p->line, p->column));
  TomlValue doc;
  try {
    std::istringstream in{std::string(text)};
    // The name given here is for the library's messages and stays the same for the lock file and
    // the setup record; `syntax_error_text` drops it.
    doc = toml::parse<toml::discard_comments, tsl::ordered_map, std::vector>(in, "Config.toml");
  } catch (const toml::syntax_error& e) {
    return Error(syntax_error_text(e));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  std::optional<Pos> last_header;
  DOVRANEL_TRY_ASSIGN(Node root, to_node(doc, last_header));
  std::optional<Pos> doc_pos = last_header;
  if (!doc_pos && !root.entries.empty()) doc_pos = Pos{1, 1};
  root.pos = doc_pos;
  T out{};
  if (auto f = read(root, Key(std::string()), out)) return Error(fail_text(*f, doc_pos));
  return out;
}

// ---- Writing Config.toml -------------------------------------------------------------------

// The comment block above each key; lines separated by "\n".
std::string comment_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kComments[] = {
      {"host", ""},  // built below: it names the default relay
      {"port", "The port of the sync server. The default is 443"},
      {"daemon",
       "Whether to run as a daemon.\nIf this is false, your files will only be synchronized\n"
       "when you manually run dovranel in a terminal window"},
      {"log_level", "Can be \"error\", \"warn\", \"info\", \"debug\", or \"trace\""},
      {"user_id", "The user ID is usually the email associated with the account"},
      {"authentication_token", "A secret which authorizes you to access the server"},
      {"path", "Absolute path to a directory to synchronize"},
      {"e2e_encryption_password",
       "When provided, uses end-to-end encryption to prevent the server from being able to read "
       "the files.\nAll clients must have the same value for this field"},
      {"mode",
       "The mode can be:\n- \"push\" (only write to the server)\n- \"pull\" (only read from the "
       "server)\n- \"push/pull\" (both read and write to/from the server)"},
      {"folder", "The name of the remote folder to synchronize with"},
      {"exclude",
       "A list of paths to exclude. Paths are relative to the sync root.\nFor example, if path = "
       "'code/project', and you want to ignore 'code/project/target',\nyou should set exclude = "
       "[\"target\"]"},
      {"include_only",
       "Same as exclude, but indicates paths to include rather than paths to exclude.\nIf this "
       "is nonempty, only the paths on this list will be included"},
      {"unique_id",
       "The unique ID is used to avoid a client observing its own events and for brokering "
       "connections"},
      {"source_of_truth",
       "A client's unique_id.\nIt indicates where the synchronization state is stored"},
      {"require_direct_connection",
       "When this setting is enabled, Dovranel will not proxy connections through the relay "
       "service.\nIf you enable this, you need to declare a route to the source of truth in the "
       "\"routes\" table"},
      {"expose_port",
       "Allows fixing the port used by 'expose'. This can be used together with the 'routes' "
       "table to\ngive other machines a fixed route to the source of truth so that they don't "
       "have to ask the relay service for a route"},
      {"expose",
       "If this machine is the source of truth, and this setting is enabled, it will\nlisten for "
       "direct connections from peers to avoid proxying through the relay service.\nIf the "
       "source of truth is behind a NAT, you will probably need to set expose_port and add an "
       "entry to the 'routes' table in other machines,\nand probably configure your firewall too"},
  };
  if (key == "host")
    return fmt::format("The host of the sync server. The default is {}", DEFAULT_RELAY_HOST);
  for (const auto& [k, text] : kComments)
    if (k == key) return std::string(text);
  // Every key the model writes has a comment; reaching here is a bug in this file.
  throw Fault("no comment for " + std::string(key));
}

// Appends one key with its comment block and the blank line after it.
void write_plain_kv(std::string& out, std::string_view key, std::string_view value) {
  // `value` goes out as it stands, so it must already be TOML: text needs its quotes, from
  // `toml_quote`. The key needs an entry in `comment_for`.
  std::string comment = comment_for(key);
  std::string_view rest = comment;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "# ";
    out += line;
    out += '\n';
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  out += key;
  out += " = ";
  out += value;
  out += "\n\n";
}

Result<std::string> quoted(std::string_view text, std::string_view key) {
  DOVRANEL_TRY(check_utf8(text, key));
  return toml_quote(text);
}

Status write_text_kv(std::string& out, std::string_view key, std::string_view text) {
  DOVRANEL_TRY_ASSIGN(std::string v, quoted(text, key));
  write_plain_kv(out, key, v);
  return ok_status();
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

Status write_sync(std::string& out, const Sync& s) {
  // On a later failure `out` keeps this header; `to_toml` then returns the error and drops the
  // text.
  out += "[[sync]]\n";
  DOVRANEL_TRY_ASSIGN(std::string path, path_text(s.path));
  write_plain_kv(out, "path", toml_quote(path));
  write_plain_kv(out, "mode", toml_quote(s.mode.text()));
  // The folder key is optional to the reader, so the default name is left out, in JSON as well.
  if (s.folder != "default") DOVRANEL_TRY(write_text_kv(out, "folder", s.folder));
  std::string list = "[]";
  if (!s.exclude.empty()) {
    list = "[\n";
    for (const auto& e : s.exclude) {
      DOVRANEL_TRY_ASSIGN(std::string q, quoted(e, "exclude"));
      // One entry to a line, each with a comma; TOML allows the one after the last entry.
      list += "    " + q + ",\n";
    }
    list += "]";
  }
  write_plain_kv(out, "exclude", list);
  out += '\n';
  return ok_status();
}

Status write_routes(std::string& out, const std::unordered_map<Uuid, Route>& routes) {
  // The reader demands the `routes` key, so an empty map still needs its table header; without it
  // the file could not be read back.
  if (routes.empty()) {
    out += "[routes]\n";
    return ok_status();
  }
  // Sorted only so that the same configuration always gives the same file.
  std::vector<const std::pair<const Uuid, Route>*> sorted;
  for (const auto& e : routes) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  bool first = true;
  for (const auto* e : sorted) {
    if (!first) out += '\n';
    first = false;
    DOVRANEL_TRY_ASSIGN(std::string host, quoted(e->second.host, "host"));
    // The UUID stands unquoted in the header: hexadecimal digits and hyphens are allowed in a bare
    // key. The table `routes` itself comes into being with the first such header.
    out +=
        fmt::format("[routes.{}]\nhost = {}\nport = {}\ndisable_tls = {}\n", e->first.to_string(),
                    host, e->second.port, bool_text(e->second.disable_tls));
  }
  return ok_status();
}

// ---- JSON ----------------------------------------------------------------------------------

Result<Json> json_text(std::string_view text, std::string_view key) {
  return jsonrec::text_value(text, key);
}

Result<Json> json_optional_text(const std::optional<std::string>& text, std::string_view key) {
  // An absent text is written as null, so the key is still there; the TOML writers leave the whole
  // key out, as TOML has no null.
  if (!text) return Json(nullptr);
  return json_text(*text, key);
}

Result<Json> to_json_value(Mode m) { return Json(std::string(m.text())); }

Result<Json> to_json_value(const Credentials& c) {
  Json j = Json::object();
  DOVRANEL_TRY_ASSIGN(j["user_id"], json_text(c.user_id, "user_id"));
  DOVRANEL_TRY_ASSIGN(j["authentication_token"],
                json_text(c.authentication_token, "authentication_token"));
  DOVRANEL_TRY_ASSIGN(j["e2e_encryption_password"],
                json_optional_text(c.e2e_encryption_password, "e2e_encryption_password"));
  return j;
}

Result<Json> to_json_value(const PropagatedConfig& c) {
  Json j = Json::object();
  DOVRANEL_TRY_ASSIGN(j["host"], json_optional_text(c.host, "host"));
  j["port"] = c.port ? Json(*c.port) : Json(nullptr);
  j["daemon"] = c.daemon;
  DOVRANEL_TRY_ASSIGN(j["log_level"], json_text(c.log_level, "log_level"));
  j["source_of_truth"] = source_of_truth_text(c.source_of_truth);
  j["require_direct_connection"] = c.require_direct_connection;
  j["expose_port"] = c.expose_port;
  j["expose"] = c.expose;
  return j;
}

Result<Json> to_json_value(const Sync& s) {
  Json j = Json::object();
  DOVRANEL_TRY_ASSIGN(std::string path, path_text(s.path));
  j["path"] = path;
  j["mode"] = std::string(s.mode.text());
  if (s.folder != "default") {
    DOVRANEL_TRY_ASSIGN(j["folder"], json_text(s.folder, "folder"));
  }
  Json list = Json::array();
  for (const auto& e : s.exclude) {
    DOVRANEL_TRY_ASSIGN(Json item, json_text(e, "exclude"));
    list.push_back(std::move(item));
  }
  j["exclude"] = std::move(list);
  return j;
}

Result<Json> to_json_value(const SetupDetail& d) {
  Json j = Json::object();
  j["start_on_login"] = d.start_on_login;
  j["add_to_path"] = d.add_to_path;
  DOVRANEL_TRY_ASSIGN(j["e2e_encryption_password"],
                json_optional_text(d.e2e_encryption_password, "e2e_encryption_password"));
  return j;
}

// ---- Paths ---------------------------------------------------------------------------------

// The components of a path as a prefix test sees them: no empty names from repeated or
// trailing separators, no "." except a leading one.
std::vector<std::string> components(const std::filesystem::path& p) {
  // A purely textual split: `/a//b/./c/` gives `/`, `a`, `b`, `c`. `..` stays as it is and links
  // are not followed, and `./a` keeps its dot, so it differs from `a`.
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string& s = c.native();
    if (s.empty()) continue;
    if (s == "." && !out.empty()) continue;
    out.push_back(s);
  }
  return out;
}

bool starts_with(const std::vector<std::string>& a, const std::vector<std::string>& prefix) {
  // Whole names are compared, not characters; an empty prefix fits every path.
  return prefix.size() <= a.size() && std::equal(prefix.begin(), prefix.end(), a.begin());
}

Result<std::string> read_file_text(const std::filesystem::path& file) {
  DOVRANEL_TRY_ASSIGN(Bytes bytes, file::read_file_blocking(file));
  std::string text(bytes.begin(), bytes.end());
  if (!valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

// Shows whether a secret is set, not its value or length.
std::string mask(const std::optional<std::string>& secret) { return secret ? "***" : "none"; }

std::string opt_text(const std::optional<std::string>& s) { return s ? debug_quote(*s) : "none"; }

}  // namespace

// ---- Machine facts -------------------------------------------------------------------------

std::optional<std::filesystem::path> executable_path() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // `readlink` cuts a long target without saying so, and adds no terminator. A result that fills
    // the buffer may be cut, so it is read again with twice the room: 256, 512 and so on.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// $HOME, else this user's entry in /etc/passwd. The user database is read directly: in the
// static executable the C library's lookup would load other lookup modules for a user that the
// file lacks, and that crashes the process.
std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_setting("HOME")) return std::filesystem::path(std::move(*home));
  std::ifstream passwd("/etc/passwd");
  const std::string uid = std::to_string(::getuid());
  std::string line;
  while (std::getline(passwd, line)) {
    // name:password:uid:gid:gecos:home:shell
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    // Empty fields are kept, so that the indexes below hold for a line such as
    // `u:x:1000:1000::/home/u:/bin/sh`, where field 5 is the home directory.
    for (size_t colon; (colon = rest.find(':')) != std::string_view::npos;) {
      fields.push_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    fields.push_back(rest);
    if (fields.size() >= 7 && fields[2] == uid && !fields[5].empty())
      return std::filesystem::path(std::string(fields[5]));
  }
  return std::nullopt;
}

// ---- Mode ----------------------------------------------------------------------------------

Result<Mode> Mode::from_str(std::string_view text) {
  if (auto m = mode_of(text)) return *m;
  // The text is read as the content of a quoted TOML string, which may not hold control
  // characters other than tab.
  uint32_t cp;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence(text, i, cp);
    // A zero length would leave `i` where it is, so the scan ends and the text is reported as an
    // unknown variant.
    if (n == 0) break;
    // The column counts from 1 and includes the opening quote, hence `i + 2`: a control character
    // after `a` has i = 1 and column 3.
    if (cp != '\t' && (cp < 0x20 || cp == 0x7F))
      return Error(fmt::format(
          "parsing mode: invalid control character in string at line 1 column {}", i + 2));
    i += n;
  }
  return Error("parsing mode: " + unknown_mode(text));
}

std::string_view Mode::text() const {
  switch (kind_) {
    case Push:
      return "push";
    case Pull:
      return "pull";
    case PushPull:
      return "push/pull";
  }
  return "push";
}

// ---- Records -------------------------------------------------------------------------------

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto x = components(a);
  auto y = components(b);
  // True for equal paths and for one inside the other, in either order: `/home/u` overlaps
  // `/home/u/src` but not `/home/ub`.
  return starts_with(x, y) || starts_with(y, x);
}

bool Sync::conflicts(const Sync& other) const {
  // Both conditions are needed: overlapping directories may go to different remote folders, and
  // separate directories may share one.
  return folder == other.folder && paths_overlap(path, other.path);
}

Result<std::string> UserConfig::to_toml() const {
  std::string out;
  // Keys of the configuration itself have to come before the first `[[sync]]` or `[routes]`
  // header, because TOML gives a key to the table of the header above it. A key added here later
  // belongs above the loop over `sync`.
  DOVRANEL_TRY(write_text_kv(out, "user_id", credentials.user_id));
  DOVRANEL_TRY(write_text_kv(out, "authentication_token", credentials.authentication_token));
  if (credentials.e2e_encryption_password)
    DOVRANEL_TRY(
        write_text_kv(out, "e2e_encryption_password", *credentials.e2e_encryption_password));
  if (prop.host) DOVRANEL_TRY(write_text_kv(out, "host", *prop.host));
  if (prop.port) write_plain_kv(out, "port", std::to_string(*prop.port));
  write_plain_kv(out, "daemon", bool_text(prop.daemon));
  DOVRANEL_TRY(write_text_kv(out, "log_level", prop.log_level));
  write_plain_kv(out, "source_of_truth", toml_quote(source_of_truth_text(prop.source_of_truth)));
  write_plain_kv(out, "require_direct_connection", bool_text(prop.require_direct_connection));
  write_plain_kv(out, "expose_port", std::to_string(prop.expose_port));
  write_plain_kv(out, "expose", bool_text(prop.expose));
  write_plain_kv(out, "unique_id", toml_quote(unique_id.to_string()));
  for (const Sync& s : sync) DOVRANEL_TRY(write_sync(out, s));
  DOVRANEL_TRY(write_routes(out, routes));
  out += '\n';
  return out;
}

Result<UserConfig> read_user_config(std::string_view text) { return read_toml<UserConfig>(text); }

Result<LockfileData> read_lockfile_data(std::string_view text) {
  return read_toml<LockfileData>(text);
}

Result<std::string> to_toml(const LockfileData& data) {
  DOVRANEL_TRY_ASSIGN(std::string secret, quoted(data.secret, "secret"));
  // Written without `write_plain_kv`, which would throw here: `comment_for` has no entry for `pid`
  // or `secret`.
  return fmt::format("pid = {}\nport = {}\nsecret = {}\n", data.pid, data.port, secret);
}

Result<SetupDetail> read_setup_detail(std::string_view text) {
  return read_toml<SetupDetail>(text);
}

Result<std::string> to_toml(const SetupDetail& detail) {
  std::string out = fmt::format("start_on_login = {}\nadd_to_path = {}\n",
                                bool_text(detail.start_on_login), bool_text(detail.add_to_path));
  if (detail.e2e_encryption_password) {
    DOVRANEL_TRY_ASSIGN(std::string v,
                  quoted(*detail.e2e_encryption_password, "e2e_encryption_password"));
    out += "e2e_encryption_password = " + v + "\n";
  }
  return out;
}

// ---- JSON ----------------------------------------------------------------------------------

Result<Json> parse_json(std::string_view text) { return jsonrec::parse(text); }

// The bodies of these templates are in this file, so a record type can be used elsewhere once it
// is listed in the instantiations below; otherwise linking fails.
template <class T>
Result<T> read_json(const Json& json) {
  return jsonrec::read_value<T>(json);
}

template <class T>
Result<T> read_json_text(std::string_view text) {
  DOVRANEL_TRY_ASSIGN(Json j, parse_json(text));
  return read_json<T>(j);
}

template <class T>
Result<Json> write_json(const T& value) {
  return to_json_value(value);
}

template <class T>
Result<std::string> write_json_text(const T& value) {
  DOVRANEL_TRY_ASSIGN(Json j, write_json(value));
  return j.dump();
}

#define DOVRANEL_JSON_READ(T)                   \
  template Result<T> read_json<T>(const Json&); \
  template Result<T> read_json_text<T>(std::string_view);
#define DOVRANEL_JSON_WRITE(T)                   \
  template Result<Json> write_json<T>(const T&); \
  template Result<std::string> write_json_text<T>(const T&);
// `RemoteConfig` and `AuthResponse` can be read but not written: they have no `to_json_value`
// overload.
DOVRANEL_JSON_READ(Credentials)
DOVRANEL_JSON_READ(PropagatedConfig)
DOVRANEL_JSON_READ(Sync)
DOVRANEL_JSON_READ(SetupDetail)
DOVRANEL_JSON_READ(Mode)
DOVRANEL_JSON_READ(RemoteConfig)
DOVRANEL_JSON_READ(AuthResponse)
DOVRANEL_JSON_WRITE(Credentials)
DOVRANEL_JSON_WRITE(PropagatedConfig)
DOVRANEL_JSON_WRITE(Sync)
DOVRANEL_JSON_WRITE(SetupDetail)
DOVRANEL_JSON_WRITE(Mode)
#undef DOVRANEL_JSON_READ
#undef DOVRANEL_JSON_WRITE

// ---- Main directory ------------------------------------------------------------------------

std::filesystem::path maindir() {
  // The variable wins when its value is valid UTF-8; other bytes are ignored and the search goes
  // on.
  if (auto env = env_setting("DOVRANEL_DIR"); env && valid_utf8(*env))
    return std::filesystem::path(std::move(*env));
  if (auto exe = executable_path(); exe && exe->has_parent_path()) {
    std::filesystem::path dir = exe->parent_path();
    std::error_code ec;
    // The program's own directory counts if the configuration file lies there, so a copy in a
    // shared directory such as /usr/bin falls through to the home directory. An error while
    // looking counts as absent.
    if (std::filesystem::exists(dir / kConfigFileName, ec)) return dir;
  }
  if (auto home = home_dir()) return *home / kMainDirName;
  std::cerr << "Could not get home directory" << std::endl;
  // Last resort: a relative path, which depends on the working directory.
  return std::filesystem::path(kMainDirName);
}

Result<InitInfo> InitInfo::create(std::filesystem::path dir) {
  // The two steps carry different prefixes, so the message tells a file that cannot be read from
  // one that cannot be parsed. Text that is not UTF-8 fails in the reading step.
  DOVRANEL_TRY_ASSIGN(std::string text,
                ann_err(read_file_text(dir / kConfigFileName), "error reading Config.toml"));
  DOVRANEL_TRY_ASSIGN(UserConfig config,
                      ann_err(read_user_config(text), "error parsing Config.toml"));
  return InitInfo{std::move(dir), std::move(config)};
}

// ---- Paths and locations -------------------------------------------------------------------


Location Location::from_str(std::string_view text) {
  constexpr std::string_view kScheme = "dovranel://";
  if (text.substr(0, kScheme.size()) == kScheme)
    return Location{Folder{std::string(text.substr(kScheme.size()))}};
  size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return Location{PathSpec{PathSpec::Local{std::filesystem::path(std::string(text))}}};
  if (colon == 0) return Location{Folder{std::string(text.substr(1))}};
  // The first colon divides: `box:/srv/a:b` is host `box` and path `/srv/a:b`.
  return Location{
      PathSpec{PathSpec::Remote{std::string(text.substr(0, colon)),
                                std::filesystem::path(std::string(text.substr(colon + 1)))}}};
}

std::string to_string(const PathSpec& p) {
  if (const auto* local = std::get_if<PathSpec::Local>(&p.value))
    return path_to_string(local->path);
  const auto& remote = std::get<PathSpec::Remote>(p.value);
  return remote.host + ":" + path_to_string(remote.path);
}

std::string to_string(const Location& l) {
  // A folder comes out in the long form whichever way it was entered, and `from_str` reads that
  // form back to the same name.
  if (const auto* folder = std::get_if<Location::Folder>(&l.value))
    return "dovranel://" + folder->name;
  return to_string(std::get<PathSpec>(l.value));
}

// ---- Debug forms ---------------------------------------------------------------------------

std::string debug_string(const Credentials& c) {
  // Doubled braces print as single ones. The token is written as fixed text and is not passed to
  // the formatter at all.
  return fmt::format(
      "Credentials {{ user_id: {}, authentication_token: ***, e2e_encryption_password: {} }}",
      debug_quote(c.user_id), mask(c.e2e_encryption_password));
}

std::string debug_string(const SetupDetail& d) {
  return fmt::format(
      "SetupDetail {{ start_on_login: {}, add_to_path: {}, e2e_encryption_password: {} }}",
      d.start_on_login, d.add_to_path, mask(d.e2e_encryption_password));
}

std::string debug_string(const Sync& s) {
  std::string excl;
  for (const auto& e : s.exclude) excl += (excl.empty() ? "" : ", ") + debug_quote(e);
  return fmt::format("Sync {{ path: {}, mode: {}, folder: {}, exclude: [{}] }}",
                     path_to_string(s.path), s.mode.text(), debug_quote(s.folder), excl);
}

std::string debug_string(const Route& r) {
  return fmt::format("Route {{ host: {}, port: {}, disable_tls: {} }}", debug_quote(r.host), r.port,
                     r.disable_tls);
}

std::string debug_string(const UserConfig& c) {
  std::string syncs, routes;
  for (const auto& s : c.sync) syncs += (syncs.empty() ? "" : ", ") + debug_string(s);
  // The map has no fixed order, so the routes may appear in another order than in the file, where
  // `write_routes` sorts them.
  for (const auto& [id, r] : c.routes)
    routes += (routes.empty() ? "" : ", ") + id.to_string() + ": " + debug_string(r);
  const PropagatedConfig& p = c.prop;
  // The credentials enter through their own debug form and so stay masked here too.
  return fmt::format(
      "UserConfig {{ {}, host: {}, port: {}, daemon: {}, log_level: {}, source_of_truth: {}, "
      "require_direct_connection: {}, expose_port: {}, expose: {}, unique_id: {}, sync: [{}], "
      "routes: {{{}}} }}",
      debug_string(c.credentials), opt_text(p.host), p.port ? std::to_string(*p.port) : "none",
      p.daemon, debug_quote(p.log_level), source_of_truth_text(p.source_of_truth),
      p.require_direct_connection, p.expose_port, p.expose, c.unique_id.to_string(), syncs, routes);
}

// Streaming a record gives its debug form, masks included; the path and location operators give
// the form a user types instead.
std::ostream& operator<<(std::ostream& os, Mode m) { return os << m.text(); }
std::ostream& operator<<(std::ostream& os, const Credentials& c) { return os << debug_string(c); }
std::ostream& operator<<(std::ostream& os, const SetupDetail& d) { return os << debug_string(d); }
std::ostream& operator<<(std::ostream& os, const Sync& s) { return os << debug_string(s); }
std::ostream& operator<<(std::ostream& os, const Route& r) { return os << debug_string(r); }
std::ostream& operator<<(std::ostream& os, const UserConfig& c) { return os << debug_string(c); }
std::ostream& operator<<(std::ostream& os, const PathSpec& p) { return os << to_string(p); }
std::ostream& operator<<(std::ostream& os, const Location& l) { return os << to_string(l); }

}  // namespace dovranel::config
