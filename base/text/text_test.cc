#include "base/text/text.h"

#include <gtest/gtest.h>

namespace quillory_base::text {
namespace {

// An input and what the function under test makes of it.
struct Mapping {
  std::string_view in, out;
};
// f(in) is out for each case; a failure names the input.
template <class Out>
void expect_mappings(Out (*f)(std::string_view), std::initializer_list<Mapping> cases) {
  for (const auto& c : cases) EXPECT_EQ(f(c.in), c.out) << c.in;
}

// An input, a limit and what the cut under test keeps of it.
struct Cut {
  std::string_view in;
  std::size_t max;
  std::string_view out;
};

TEST(Text, TrimRemovesEveryWhiteSpaceCharacter) {
  expect_mappings(trim, {
      {"", ""},
      {"  ", ""},
      {"\t a b \n", "a b"},
      {"\u3000name\u00A0", "name"},       // ideographic space, no-break space
      {"\u2028x\u2029", "x"},             // line and paragraph separators
      {"\u200Bx", "\u200Bx"},             // zero-width space is not White_Space
      {"\u0085x\u000B", "x"},             // NEL and vertical tab
  });
  EXPECT_EQ(trim_start(" a "), "a ");
  EXPECT_EQ(trim_end(" a "), " a");
}

TEST(Text, SplitLinesAtLineFeeds) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a\r\nb"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("\n\n"), (V{"", ""}));
  EXPECT_EQ(split_lines("a\rb\r"), (V{"a\rb\r"}));  // only before a line feed
}

TEST(Text, ToLowerIsFullCaseMapping) {
  EXPECT_EQ(to_lower("ABC"), "abc");
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");  // İ becomes two scalars
  EXPECT_EQ(to_lower("ΣΑΣ"), "σας");  // final sigma
  EXPECT_EQ(to_lower("ÄÖÜ"), "äöü");
}

TEST(Text, ToUpperIsFullCaseMapping) {
  EXPECT_EQ(to_upper("abc"), "ABC");
  EXPECT_EQ(to_upper("straße"), "STRASSE");  // ß becomes two letters
  EXPECT_EQ(to_upper("ﬁ"), "FI");
  EXPECT_EQ(to_upper("äöü σας"), "ÄÖÜ ΣΑΣ");
  EXPECT_EQ(to_upper(""), "");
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

TEST(Text, ControlsAreCategoryCcOnly) {
  struct Case {
    char32_t c;
    bool control;
  } cases[] = {
      {0x00, true},   {0x09, true},   {0x1F, true},   {0x20, false},   {0x7E, false},
      {0x7F, true},   {0x85, true},   {0x9F, true},   {0xA0, false},   // no-break space
      {0xAD, false},                                                   // soft hyphen, a format character
      {0x200E, false}, {0x2028, false}, {0xFEFF, false}, {0xFFFD, false}, {0xE0001, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_control(c.c), c.control) << std::hex << std::uint32_t{c.c};
}

TEST(Text, WithoutControlsCountsTheScalarsKept) {
  using namespace std::literals;
  const Cut cases[] = {
      {"", 5, ""},
      {"abc", 0, ""},
      {"a\tb\nc\r"sv, 10, "abc"},
      {"\0\x01\x1F\x7F"sv, 5, ""},
      {"a\u0085b\u009Fc", 10, "abc"},                        // C1 controls
      {"a\u00A0b\u200E\u2028", 10, "a\u00A0b\u200E\u2028"},  // spaces, format characters, separators stay
      {"h\u00E9llo", 2, "h\u00E9"},                          // scalars, not bytes
      {"\t\ta\tb", 1, "a"},                                  // a control left out does not count
      {"ab\t", 2, "ab"},
      {"\xF0\x9F\x98\x80!", 1, "\U0001F600"},
      {"a\xFF" "b", 3, "a\uFFFDb"},
      {"\xE2\x82x", 2, "\uFFFDx"},                           // one maximal invalid subpart, one scalar
      {"\xC0\xAF", 1, "\uFFFD"},                             // overlong: each byte counts
      {"\xC0\x80", 5, "\uFFFD\uFFFD"},                       // an overlong NUL is no control
      {"\xEF\xBF\xBD", 1, "\uFFFD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_controls(c.in, c.max), c.out) << testing::PrintToString(c.in) << " " << c.max;
}

TEST(Text, TruncateBytesNeverSplitsASequence) {
  const Cut cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},                  // é would be split
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"ab\xC3\xA9\xC3\xA9", 4, "ab\xC3\xA9"},  // the cut falls on a lead byte
      {"\xF0\x9F\x98\x80!", 3, ""},
      {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80"},
      {"\xE2\x82\xACx", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_bytes(c.in, c.max), c.out) << testing::PrintToString(c.in) << c.max;
}

TEST(Text, QuotedEscapesWhatDoesNotPrint) {
  expect_mappings(quoted, {
      {"", R"("")"},
      {"a b/c.txt", R"("a b/c.txt")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                  // a C1 control
      {"Peers.x", R"("Peers.x")"},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"x\u202Ey", R"("x\u{202e}y")"},               // a direction override
      {"\u00A0\u2028\u3000", R"("\u{a0}\u{2028}\u{3000}")"},
      {"\uE000", R"("\u{e000}")"},                    // private use
      {"\xff", R"("\u{fffd}")"},                      // not UTF-8
  });
}

TEST(Text, AsciiTrimTakesOnlyTheSixCSpaces) {
  expect_mappings(trim_ascii, {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\r\n quillory://x \t", "quillory://x"},
      {"\u00A0x\u3000", "\u00A0x\u3000"},  // Unicode spaces are kept
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
      {"\xFF a \xFE", "\xFF a \xFE"},     // any bytes are fine
  });
  EXPECT_EQ(trim_ascii_start(" a "), "a ");
  EXPECT_EQ(trim_ascii_end(" a "), " a");
}

TEST(Text, AsciiLowerChangesOnlyAsciiLetters) {
  expect_mappings(ascii_lower, {
      {"", ""},
      {"Transfer-Encoding: CHUNKED", "transfer-encoding: chunked"},
      {"@[`{", "@[`{"},                     // the neighbours of A-Z and a-z
      {"\u00C4\u0130", "\u00C4\u0130"},   // Ä and İ stay
      {"\xC3\x84Z", "\xC3\x84z"},
  });
  struct Prefix {
    std::string_view s, prefix;
    bool want;
  } prefixes[] = {
      {"QuILLory://j/x", "quillory://", true}, {"HTTPS://a", "https://", true}, {"mailto:", "MAILTO:", true},
      {"quillory:", "quillory://", false},     {"quillorx://", "quillory://", false}, {"", "", true},
  };
  for (const auto& p : prefixes) EXPECT_EQ(starts_with_ascii_nocase(p.s, p.prefix), p.want) << p.s;
}

TEST(Text, HexDigitsBothWays) {
  struct Case {
    std::string_view hex;
    std::optional<std::vector<std::uint8_t>> bytes;
  } cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"00ff10", std::vector<std::uint8_t>{0x00, 0xff, 0x10}},
      {"0AfF", std::vector<std::uint8_t>{0x0a, 0xff}},  // either case is read
      {"abc", std::nullopt},                           // odd count
      {"0g", std::nullopt},
      {"0 ", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.hex), c.bytes) << c.hex;

  const std::vector<std::uint8_t> all = [] {
    std::vector<std::uint8_t> v(256);
    for (int i = 0; i < 256; ++i) v[i] = static_cast<std::uint8_t>(i);
    return v;
  }();
  const std::string encoded = hex_encode(all);
  ASSERT_EQ(encoded.size(), 512u);
  EXPECT_EQ(encoded.substr(0, 6), "000102");
  EXPECT_EQ(encoded.substr(508), "feff");  // written in lower case
  EXPECT_EQ(hex_decode(encoded), all);
  EXPECT_EQ(hex_decode(ascii_lower(encoded)), all);

  std::uint8_t two[2];
  EXPECT_TRUE(hex_decode_into("beEF", two));
  EXPECT_EQ(two[0], 0xbe);
  EXPECT_EQ(two[1], 0xef);
  EXPECT_FALSE(hex_decode_into("beef00", two));  // the length must match exactly

  std::string out = "x";
  append_hex(out, std::vector<std::uint8_t>{0x1f});
  EXPECT_EQ(out, "x1f");
  for (char c : std::string_view("/:@G`g")) EXPECT_FALSE(is_hex_digit(c)) << c;
  EXPECT_EQ(hex_value('7'), 7);
  EXPECT_EQ(hex_value('C'), 12);
}

TEST(Text, UuidIsTheHyphenatedHexForm) {
  struct Case {
    std::string_view s;
    bool uuid;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-42661417400a", true},   // either case
      {"00000000-0000-0000-0000-000000000000", true},   // any version
      {"", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},   // 35 bytes
      {"123e4567-e89b-12d3-a456-4266141740000", false}, // 37 bytes
      {"123e4567e89b12d3a456426614174000", false},      // no hyphens
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {"123e456-7e89b-12d3-a456-426614174000", false},  // a hyphen out of place
      {"123e4567_e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400-", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e4567-e89b-12d3-a456-42661417400 ", false},
      {"123e4567-e89b-12d3-a456-4266141740\u00E9", false},  // 36 bytes, not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid(c.s), c.uuid) << c.s;
}

TEST(Text, Base64UrlWithoutPadding) {
  // The vectors of RFC 4648 section 10, padding removed, and the two
  // characters where the URL-safe alphabet differs.
  const auto of = [](std::string_view s) {
    return base64url(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}, {"\xff\xff\xff", "____"}, {"\x3e\x3f", "Pj8"},
  };
  for (const auto& c : cases) EXPECT_EQ(of(c.in), c.out) << c.out;
  EXPECT_EQ(base64url(std::vector<std::uint8_t>(32, 0)).size(), 43u);
}

TEST(Text, Base64StandardRoundTripsTheRfcVectors) {
  // RFC 4648 section 10, and the two characters of the standard alphabet.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
      {"\xff\xff\xff", "////"},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(base64(bytes), c.out);
    EXPECT_EQ(base64_decode(c.out), bytes) << c.out;
  }
}

TEST(Text, Base64DecodingTakesOnlyPaddedCanonicalText) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"Zg", "invalid base64: the length is not a multiple of 4"},
      {"Zm8", "invalid base64: the length is not a multiple of 4"},
      {"Zm9v=", "invalid base64: the length is not a multiple of 4"},
      {"Zm9-", "invalid base64: an invalid character at offset 3"},
      {"Zm_v", "invalid base64: an invalid character at offset 2"},
      {"Zm 9", "invalid base64: an invalid character at offset 2"},
      {"Zm9v\nZg==", "invalid base64: the length is not a multiple of 4"},
      {"Z===", "invalid base64: an invalid character at offset 1"},
      {"====", "invalid base64: an invalid character at offset 0"},
      {"Zg=a", "invalid base64: an invalid character at offset 2"},
      {"Zh==", "invalid base64: the last character is not canonical"},
      {"Zm9=", "invalid base64: the last character is not canonical"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in), std::unexpected(std::string(c.error))) << c.in;
}

TEST(Text, Base64LenientSkipsPaddingAndWhiteSpaceAnywhere) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    std::string_view in;
    std::optional<Bytes> out;
  } cases[] = {
      {"TWFu", Bytes{'M', 'a', 'n'}},
      {"TW=F\tu\n", Bytes{'M', 'a', 'n'}},
      {"TWE=", Bytes{'M', 'a'}},
      {"TQ", Bytes{'M'}},  // left-over bits dropped
      {"TW-u", std::nullopt},
      {"TW\xc3\xa9u", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode_lenient(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillory_base::text
