/*
 * Turns JSON text into a document while watching for repeated keys, and words the errors for
 * values of an unwanted kind. The parser reports its progress to a callback, which records a
 * refused repeat instead of stopping, so the result is settled once the whole text is read. Parser
 * exceptions end here and become returned errors.
 */
#include "jsonrec.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <vector>

namespace dovranel::jsonrec {

Result<Json> parse(std::string_view text, const DuplicateRule& refuse_duplicate) {
  // The keys seen so far in each open object, innermost last.
  std::vector<std::set<std::string, std::less<>>> open;
  // The first refused key. Malformed text further on throws before this is looked at, so the
  // syntax error is reported instead.
  std::optional<std::string> duplicate;
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (open.empty() || duplicate) break;
        const auto& key = parsed.get_ref<const std::string&>();
        // With {"a":{"a":1},"a":2} the inner "a" enters its own set, popped at its closing brace;
        // the last "a" meets the outer set and is the repeat, at depth 1. The rule is asked only
        // about repeats.
        if (!open.back().insert(key).second &&
            (!refuse_duplicate || refuse_duplicate(depth, key)))
          duplicate = key;
        break;
      }
      default:
        break;
    }
    // True keeps the parsed value; false would drop it from the document.
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), check);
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

std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", j.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", j.dump());
    case Json::value_t::number_float:
      // dump() keeps the fraction of a whole number, as in `1.0`, so it doesn't read like an
      // integer.
      return fmt::format("floating point `{}`", j.dump());
    case Json::value_t::string:
      return "string " + debug_quote(j.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Binary and discarded values end up here.
    default:
      return "value";
  }
}

Error invalid_type(const Json& j, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(j), expected));
}

Result<Json> text_value(std::string_view text, std::string_view what) {
  if (!valid_utf8(text)) return Error(fmt::format("{} contains invalid UTF-8 characters", what));
  // The text is wrapped, not parsed: 12 becomes the string "12".
  return Json(std::string(text));
}

}  // namespace dovranel::jsonrec
