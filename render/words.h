#pragma once

// The small word grammar shared by the command line, the control lines and the
// environment switches of the renderer.
//
//   words::parse_unsigned("+250")       // 250
//   words::is_true_word("on")           // true
//   for (auto w : words::split(line)) …  // whitespace-separated words
//
// All functions are pure and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillory_render::words {

// True for exactly "1", "true" and "on".
bool is_true_word(std::string_view word);

// An unsigned number in `base` (10 or 16): an optional leading "+", then at
// least one digit and nothing else. Refuses "-", spaces, an empty text and
// values that do not fit 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base = 10);

// A decimal number in the usual floating-point syntax ("1.5", "-2", "1e3",
// "+.5", "inf"), nothing else around it. Refuses hexadecimal forms.
std::optional<double> parse_decimal(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Splits valid UTF-8 at runs of Unicode white space (the White_Space
// property: ASCII space, tab, line feed, vertical tab, form feed, carriage
// return, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Empty words are never returned.
std::vector<std::string_view> split(std::string_view text);

// `text` without leading and trailing Unicode white space (as above).
std::string_view trim(std::string_view text);

}  // namespace quillory_render::words
