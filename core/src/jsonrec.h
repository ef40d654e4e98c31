// Reading JSON records: the one JSON parser of dovranel's records (the pairing offer, the
// configuration records that travel between machines, the web API's answers), with one error
// vocabulary, and the one checked way to write a text into a record. The records' own readers live with the records; this module gives them the parsed
// document and the words for what was found.
//
// Errors: malformed JSON gives the parser's own message without the library's bracketed id
// ("parse error at line 1, column 2: syntax error while parsing value - ..."); a key given twice
// in one object gives "duplicate field `<key>`" (the library itself would keep the last value
// silently); a value of the wrong kind reads "invalid type: <found>, expected <wanted>".
//
// Thread rules: none; every function is reentrant.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "shared.h"

namespace dovranel::jsonrec {

using Json = nlohmann::ordered_json;

// Whether a key seen twice in one object fails the parse; `depth` is the key's nesting in the
// document (1 for the members of a top-level object, 2 inside one of its values, ...).
using DuplicateRule = std::function<bool(int depth, std::string_view key)>;

// Parses JSON text into a document whose objects keep their members in document order. A
// repeated key fails with "duplicate field `<key>`" when `refuse_duplicate` says so, and always
// when it is empty; a repeated key it lets through keeps its last value. Other failures give the
// parser's message without its bracketed id. The parser does not recurse, so any nesting that
// fits in memory is parsed; readers that walk the document bound their own depth.
Result<Json> parse(std::string_view text, const DuplicateRule& refuse_duplicate = {});

// What a value is, in the words of the reading errors: "null", "boolean `true`", "integer `7`",
// "floating point `1.5`", "string \"x\"" (the debug-quoted text), "sequence", "map".
std::string describe(const Json& j);

// "invalid type: <describe(j)>, expected <expected>".
Error invalid_type(const Json& j, std::string_view expected);

// The JSON string of a text, or "<what> contains invalid UTF-8 characters" when it is not UTF-8
// (the library would replace such bytes, so the record would no longer name what it held).
Result<Json> text_value(std::string_view text, std::string_view what);

}  // namespace dovranel::jsonrec
