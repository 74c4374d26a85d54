#pragma once

// Unicode helpers on ICU for text that comes from users and peers.
//
//   text::trim("\u3000 name \n")          // "name" (every White_Space character)
//   text::to_lower("STRASSE İ")           // full lower-casing, "strasse i̇"
//   text::count_scalars("héllo")          // 5
//   text::from_utf8_lossy(bytes)          // invalid sequences become U+FFFD
//   text::ascii_lower("Transfer-Encoding") // "transfer-encoding", other bytes kept
//   text::hex_encode(digest)              // "9f86d0…", lower case
//   text::hex_decode_into("0aFF", out)    // true, out = {0x0a, 0xff}
//
// All functions are safe on any thread. The Unicode functions take UTF-8;
// those other than from_utf8_lossy expect it valid, and an invalid sequence
// counts as one U+FFFD per maximal invalid subpart. The ASCII and hex
// functions are for protocol text (HTTP heads, URL schemes, level names,
// keys on disk) and work on bytes: nothing outside ASCII is changed or
// matched, whatever the locale.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory_base::text {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// True for the control characters, general category Cc: U+0000-U+001F and
// U+007F-U+009F. Nothing else (no format characters, no separators).
bool is_control(char32_t c);

// True for the characters with the Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// True for the characters of the Unicode number categories (Nd, Nl, No).
bool is_numeric(char32_t c);

// `s` without leading and trailing White_Space characters (a view into `s`).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full (not simple) lower-casing with the root locale, so one character may
// become several ("İ" → "i̇").
std::string to_lower(std::string_view s);
// Full upper-casing with the root locale: "ß" becomes "SS".
std::string to_upper(std::string_view s);

// The number of Unicode scalar values in `s`.
std::size_t count_scalars(std::string_view s);

// At most `max` scalar values from the start of `s`, never cutting one in half.
std::string_view truncate_scalars(std::string_view s, std::size_t max);

// The first `max` scalar values of `s` that are not control characters
// (is_control), the controls left out wherever they stand. Each maximal
// invalid subpart counts as one scalar and is written as U+FFFD; every
// well-formed sequence is kept byte for byte. So "a\tb\xFFc" with `max` 3
// gives "ab\uFFFD".
std::string without_controls(std::string_view s, std::size_t max);

// At most `max` bytes from the start of `s` (a view into `s`), cut before a
// lead byte so no sequence is split: from byte `max` the cut steps back over
// continuation bytes (10xxxxxx). Takes any bytes.
std::string_view truncate_bytes(std::string_view s, std::size_t max);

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

// `s` as a quoted literal for error texts: in double quotes, a backslash
// before `"` and `\`, NUL, LF, CR and TAB as \0, \n, \r and \t, and every
// other character that does not print (controls, format characters, line
// and paragraph separators, spaces other than U+0020, private-use,
// surrogate and unassigned code points) as \u{hex}, lower case. U+FFFD and
// an invalid sequence show as \u{fffd}. So a, TAB, b, `"` gives the eight
// characters "a\tb\"" with the quotes.
std::string quoted(std::string_view s);

// --- ASCII ---

// True for the six ASCII white-space bytes of the C locale: space, \t, \n,
// \v, \f and \r. Nothing else (no NUL, no byte above 0x7F).
bool is_ascii_space(char c);

// `s` without leading and/or trailing ASCII white space (a view into `s`).
// Unlike trim() this never looks at Unicode spaces and takes any bytes.
std::string_view trim_ascii(std::string_view s);
std::string_view trim_ascii_start(std::string_view s);
std::string_view trim_ascii_end(std::string_view s);

// The lines of `s`: split at line feeds, a carriage return right before a
// line feed dropped with it, the last line counted without a line feed
// after it ("a\r\nb" and "a\nb\n" are both {"a", "b"}; "" is none).
std::vector<std::string_view> split_lines(std::string_view s);

// 'A'-'Z' become 'a'-'z'; every other byte is kept as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);

// True when `s` begins with `prefix`, ASCII letters compared without case.
bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix);

// True for 36 bytes with "-" at the 0-based positions 8, 13, 18 and 23 and a
// hex digit (either case) everywhere else: the text form of a UUID, of any
// version or variant.
bool is_uuid(std::string_view s);

// --- Hexadecimal digits ---

// The value of one hex digit ('0'-'9', 'a'-'f', 'A'-'F'), or nothing.
std::optional<std::uint8_t> hex_value(char c);
inline bool is_hex_digit(char c) { return hex_value(c).has_value(); }

// `bytes` as lower-case hex digits, two per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Appends the same to `out`.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

// Fills `out` from exactly 2 * out.size() hex digits of either case. False
// (and `out` unspecified) for another length or any other character.
bool hex_decode_into(std::string_view hex, std::span<std::uint8_t> out);
// The bytes of an even number of hex digits of either case; nothing for an
// odd count or any other character (white space included).
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex);

// --- Base64 ---

// `bytes` in the URL-safe alphabet of RFC 4648 section 5 ("-" and "_" for
// 62 and 63), without "=" padding: 4 characters per 3 bytes, the last group
// shortened to 2 or 3.
std::string base64url(std::span<const std::uint8_t> bytes);
// `bytes` in the standard alphabet of RFC 4648 section 4 ("+" and "/" for 62
// and 63), padded with "=" to a multiple of 4 characters: the form of data
// URLs and of the renderer's cursor lines.
std::string base64(std::span<const std::uint8_t> bytes);

// The bytes of standard, padded, canonical base64 (what base64() writes, and
// nothing else): "" gives none. Fails with a text beginning "invalid base64:"
// for a length that is not a multiple of 4, a character outside the alphabet
// (white space and "=" other than the final padding included), or a last
// character whose unused bits are not zero.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// The bytes of standard-alphabet base64 read forgivingly, for text from
// outside that base64() did not write: "=" and ASCII white space are skipped
// wherever they stand, and bits left over at the end are dropped. Nothing for
// any other character.
std::optional<std::vector<std::uint8_t>> base64_decode_lenient(std::string_view text);

}  // namespace quillory_base::text
