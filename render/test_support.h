#pragma once

// Cursor images for tests: an 8-bit PNG of chosen pixels, and the base64 text
// `cursorimg` carries it in.
//
//   auto png = test_support::encode_png(16, 16, PNG_COLOR_TYPE_RGBA, 4);
//   r->send("cursorimg 16 16 0 0 " + test_support::base64(png));

#include "base/text/text.h"
#include "testing/png_file.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace quillory_render::test_support {

// Fills the `channels` × width bytes of row `y`.
using RowFill = std::function<void(std::uint32_t y, std::span<std::uint8_t> row)>;

// A w × h PNG of `colour_type` with `channels` bytes a pixel. Without `fill`
// every byte differs from its neighbours along a row and between rows.
inline std::vector<std::uint8_t> encode_png(std::uint32_t w, std::uint32_t h, int colour_type, int channels,
                                            const RowFill& fill = {}) {
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(w) * channels * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::span<std::uint8_t> row(rows.data() + static_cast<std::size_t>(y) * w * channels,
                                static_cast<std::size_t>(w) * channels);
    if (fill) {
      fill(y, row);
    } else {
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i + y);
    }
  }
  return quillory_testing::png_file({.width = w, .height = h, .colour_type = colour_type}, rows);
}

// Standard-alphabet base64 with "=" padding, as base/text writes it.
using quillory_base::text::base64;

}  // namespace quillory_render::test_support
