#include "render/words.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory_render::words {
namespace {

TEST(WordsUnsigned, AcceptsPlusAndDigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0}, {"+250", 250}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"++1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1.5", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.want) << c.text;
}

TEST(WordsDecimal, UsualFloatSyntax) {
  EXPECT_EQ(parse_decimal("1.5"), 1.5);
  EXPECT_EQ(parse_decimal("-2"), -2.0);
  EXPECT_EQ(parse_decimal("+.5"), 0.5);
  EXPECT_EQ(parse_decimal("1e3"), 1000.0);
  EXPECT_TRUE(parse_decimal("inf").has_value());
  EXPECT_EQ(parse_decimal("1e999"), HUGE_VAL);
  for (std::string_view bad : {"", "+", "+-1", "abc", "1,5", "0x1p3", " 1"}) {
    EXPECT_FALSE(parse_decimal(bad).has_value()) << bad;
  }
}

// The renderer trims overlay texts and checks control lines with base/text;
// these cases pin the answers it relies on.

TEST(WordsSplit, UnicodeWhiteSpaceSeparates) {
  const auto w = split(" a\tb\xC2\xA0" "c\xE3\x80\x80" "d  ");
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], "a");
  EXPECT_EQ(w[3], "d");
  EXPECT_EQ(text::trim("\xE2\x80\x83 hi there\r\n"), "hi there");
  EXPECT_EQ(text::trim(" \t "), "");
}

TEST(WordsSplit, InvalidSequenceStaysInsideItsWord) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> want;
  } cases[] = {
      {"a\xC2 b", {"a\xC2", "b"}},          // a cut-off lead byte never swallows the space after it
      {"\xC0\xA0x", {"\xC0\xA0x"}},         // an overlong space is not white space
      {"\x80 \xFF", {"\x80", "\xFF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.want) << c.text;
}

TEST(WordsUtf8, RefusesMalformed) {
  EXPECT_TRUE(text::is_valid_utf8("plain \xC2\xB7 text \xF0\x9F\x98\x80"));
  for (std::string_view bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC2", "\x80"}) {
    EXPECT_FALSE(text::is_valid_utf8(bad));
  }
}

}  // namespace
}  // namespace quillory_render::words
