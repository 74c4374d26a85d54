#pragma once

// The host cursor image carried by a `cursorimg` control line: size, hotspot
// and the base64 text of an 8-bit RGBA PNG.
//
//   if (auto img = parse_cursor_img(rest_of_line)) cursor.replace(*img);
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillory_render {

// Cursor images above this edge are refused: a pointer, not a picture.
inline constexpr std::uint32_t kMaxCursorEdge = 256;
// Longest base64 text looked at; bounds the work an outside payload can ask for.
inline constexpr std::size_t kMaxCursorBase64 = 1'048'576;

struct CursorImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float hot_x = 0;
  float hot_y = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top down, not premultiplied
};

// Reads the rest of a `cursorimg` line: width, height, hotspot x, hotspot y
// and the base64 text, white-space separated; further words are ignored.
// Returns nothing when a size is outside 1..256, a hotspot is not finite, the
// text is longer than kMaxCursorBase64 or not base64 (read as
// text::base64_decode_lenient reads it), or the bytes are not an
// 8-bit RGBA PNG of exactly the announced size.
std::optional<CursorImage> parse_cursor_img(std::string_view payload);

// The pixels of an 8-bit RGBA PNG of exactly `width` × `height`, with no
// conversion applied; nothing for any other PNG or for broken data.
std::optional<std::vector<std::uint8_t>> decode_rgba_png(std::span<const std::uint8_t> png, std::uint32_t width,
                                                         std::uint32_t height);

}  // namespace quillory_render
