#include "base/text/text.h"

#include <gtest/gtest.h>

namespace quillory_base::text {
namespace {

TEST(Text, TrimRemovesEveryWhiteSpaceCharacter) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"\t a b \n", "a b"},
      {"\u3000name\u00A0", "name"},       // ideographic space, no-break space
      {"\u2028x\u2029", "x"},             // line and paragraph separators
      {"\u200Bx", "\u200Bx"},             // zero-width space is not White_Space
      {"\u0085x\u000B", "x"},             // NEL and vertical tab
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_EQ(trim_start(" a "), "a ");
  EXPECT_EQ(trim_end(" a "), " a");
}

TEST(Text, ToLowerIsFullCaseMapping) {
  EXPECT_EQ(to_lower("ABC"), "abc");
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");  // İ becomes two scalars
  EXPECT_EQ(to_lower("ΣΑΣ"), "σας");  // final sigma
  EXPECT_EQ(to_lower("ÄÖÜ"), "äöü");
}

TEST(Text, CountsScalarsNotBytes) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("héllo"), 5u);
  EXPECT_EQ(count_scalars("\U0001F600x"), 2u);
  EXPECT_EQ(truncate_scalars("h\u00E9llo", 2), "h\u00E9");
  EXPECT_EQ(truncate_scalars("ab", 5), "ab");
}

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xFF", "\uFFFD"},
      {"a\xC3", "a\uFFFD"},                          // truncated two-byte sequence
      {"\xE2\x82", "\uFFFD"},                        // truncated three-byte: one replacement
      {"\xE2\x82\xAC", "\u20AC"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                  // overlong: each byte invalid
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},        // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xF0\x9F\x98\x80!", "\U0001F600!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace quillory_base::text
