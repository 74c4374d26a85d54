#pragma once

// Unicode helpers on ICU for text that comes from users and peers.
//
//   text::trim("\u3000 name \n")          // "name" (every White_Space character)
//   text::to_lower("STRASSE İ")           // full lower-casing, "strasse i̇"
//   text::count_scalars("héllo")          // 5
//   text::from_utf8_lossy(bytes)          // invalid sequences become U+FFFD
//
// All functions take UTF-8 and are safe on any thread. Functions other than
// from_utf8_lossy expect valid UTF-8; an invalid sequence counts as one
// U+FFFD per maximal invalid subpart.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillory_base::text {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without leading and trailing White_Space characters (a view into `s`).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full (not simple) lower-casing with the root locale, so one character may
// become several ("İ" → "i̇").
std::string to_lower(std::string_view s);

// The number of Unicode scalar values in `s`.
std::size_t count_scalars(std::string_view s);

// At most `max` scalar values from the start of `s`, never cutting one in half.
std::string_view truncate_scalars(std::string_view s, std::size_t max);

// `bytes` as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// True if `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// Decodes the scalar at `pos` and advances it; an invalid subpart gives
// U+FFFD and advances past that subpart. `pos` must be below s.size().
char32_t next_scalar(std::string_view s, std::size_t& pos);

// The length of the well-formed UTF-8 sequence that starts at `pos` (1 to 4),
// or 0 when the bytes there are not one. `pos` must be below s.size().
std::size_t sequence_length(std::string_view s, std::size_t pos);

// Appends `c` to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace quillory_base::text
