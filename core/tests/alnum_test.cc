#include "base/alnum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovranel::alnum {
namespace {

TEST(Alnum, TokenTable) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"abcXYZ019", true},
      {"Ünïcödé", true},            // Latin letters with accents
      {"Жёлтый", true},             // Cyrillic
      {"文档", true},                // CJK ideographs (a range given by its first and last)
      {"한글", true},                // Hangul syllables
      {"٣٤", true},                 // Arabic-Indic digits (Nd)
      {"Ⅻ", true},                  // Roman numeral (Nl)
      {"½", true},                  // vulgar fraction (No)
      {"ǅ", true},                  // title-case letter
      {"a-b", false},
      {"a b", false},
      {"a_b", false},
      {"a/b", false},
      {"a.b", false},
      {"😀", false},
      {std::string("a\0b", 3), false},
      {"\xff", false},              // not UTF-8
      {"\xc3", false},              // truncated sequence
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(all_alphanumeric(c.text), c.want) << c.text;
  }
  // A combining mark that is not Alphabetic is refused.
  EXPECT_FALSE(is_alphanumeric(U'\u0301'));
  // Marks that carry the Alphabetic property are letters in this sense.
  EXPECT_TRUE(is_alphanumeric(U'\u0345'));
  EXPECT_FALSE(is_alphanumeric(0x110000));
}

}  // namespace
}  // namespace dovranel::alnum
