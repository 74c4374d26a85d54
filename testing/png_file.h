#pragma once

// PNG files written by libpng itself from raw rows, as another program would
// write them, so that a decoder under test meets layouts that our own
// encoders never make (grey, 16-bit, palette, interlaced). Header-only; the
// test program links Deps::png.
//
//   auto png = quillory_testing::png_file({.width = 2, .height = 1, .colour_type = PNG_COLOR_TYPE_GRAY,
//                                          .bit_depth = 16}, rows);

#include <png.h>

#include <cstdint>
#include <span>
#include <vector>

namespace quillory_testing {

struct PngLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
  int bit_depth = 8;
  int interlace = PNG_INTERLACE_NONE;
  std::vector<png_color> palette = {};  // the PLTE chunk, when not empty
  std::vector<png_byte> trns = {};      // the tRNS chunk of a palette image, when not empty
};

// The PNG of `rows`: `layout.height` rows of equal length, each in the
// layout's own packing (for example 2 bytes a sample at depth 16, 8 pixels a
// byte at depth 1).
inline std::vector<std::uint8_t> png_file(const PngLayout& layout, std::span<const std::uint8_t> rows) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, layout.colour_type, layout.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty()) {
    png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  }
  if (!layout.trns.empty()) png_set_tRNS(png, info, layout.trns.data(), static_cast<int>(layout.trns.size()), nullptr);
  png_write_info(png, info);
  const std::size_t stride = layout.height == 0 ? 0 : rows.size() / layout.height;
  std::vector<png_bytep> pointers(layout.height);
  for (std::uint32_t y = 0; y < layout.height; ++y) pointers[y] = const_cast<png_bytep>(rows.data() + y * stride);
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace quillory_testing
