#pragma once

// The small word grammar shared by the command line, the control lines and the
// environment switches of the renderer.
//
//   words::parse_unsigned("+250")       // 250
//   words::is_true_word("on")           // true
//   for (auto w : words::split(line)) …  // whitespace-separated words
//
// UTF-8 checks and trimming come from base/text (quillory_base::text).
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

// Splits valid UTF-8 at runs of Unicode white space (text::is_white_space
// of base/text/text.h, the White_Space property). Empty words are never
// returned. An invalid sequence counts as one U+FFFD per maximal invalid
// subpart, so it is part of a word, never a separator.
std::vector<std::string_view> split(std::string_view text);

}  // namespace quillory_render::words
