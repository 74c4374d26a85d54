#pragma once

// The host cursor image carried by a `cursorimg` control line: size, hotspot
// and the base64 text of an 8-bit RGBA PNG.
//
//   if (auto img = parse_cursor_img(rest_of_line)) cursor.replace(*img);
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillory_render {

struct CursorImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float hot_x = 0;
  float hot_y = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top down
};

// Reads the rest of a `cursorimg` line. Returns nothing for any payload this
// renderer cannot show.
//
// The PNG decoding step is not part of this build yet, so every payload is
// refused for now and the cursor keeps its previous image.
std::optional<CursorImage> parse_cursor_img(std::string_view payload);

}  // namespace quillory_render
