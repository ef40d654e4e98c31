// The Unicode "alphanumeric" test: a letter (the Alphabetic property) or a numeral (general
// category Nd, Nl or No) of any script. The table is generated at build time from the Unicode
// Character Database installed by the system (package unicode-data).
#pragma once

#include <string_view>

namespace dovranel::alnum {

bool is_alphanumeric(char32_t c);

// Whether `utf8` is valid UTF-8 and every character is alphanumeric; true for "".
bool all_alphanumeric(std::string_view utf8);

}  // namespace dovranel::alnum
