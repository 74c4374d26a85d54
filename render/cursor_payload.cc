#include "render/cursor_payload.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>

#include "base/text/text.h"
#include "render/words.h"

namespace quillory_render {
namespace {

std::optional<float> finite_number(std::string_view word) {
  auto v = words::parse_decimal(word);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const auto f = static_cast<float>(*v);
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

std::optional<std::uint32_t> edge(std::string_view word) {
  auto v = words::parse_unsigned(word);
  if (!v || *v < 1 || *v > kMaxCursorEdge) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

struct PngReader {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
};

void read_from_span(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (n > r->data.size() - r->pos) png_error(png, "short");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}

void png_quiet(png_structp, png_const_charp) {}

// libpng reports errors by longjmp; this frame holds no C++ objects with
// destructors between setjmp and the calls that may jump.
bool read_png_rows(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height, std::uint8_t* pixels,
                   png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  if (w != width || h != height || depth != 8 || colour != PNG_COLOR_TYPE_RGBA) return false;
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4) return false;
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels + static_cast<std::size_t>(y) * width * 4;
  png_read_image(png, rows);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_rgba_png(std::span<const std::uint8_t> data, std::uint32_t width,
                                                         std::uint32_t height) {
  if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet, png_quiet);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  PngReader reader{data, 0};
  png_set_read_fn(png, &reader, read_from_span);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  std::vector<png_bytep> rows(height);
  const bool ok = read_png_rows(png, info, width, height, pixels.data(), rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::nullopt;
  return pixels;
}

std::optional<CursorImage> parse_cursor_img(std::string_view payload) {
  const auto parts = words::split(payload);
  if (parts.size() < 4) return std::nullopt;
  const auto w = edge(parts[0]);
  const auto h = edge(parts[1]);
  const auto hx = finite_number(parts[2]);
  const auto hy = finite_number(parts[3]);
  if (!w || !h || !hx || !hy) return std::nullopt;
  const std::string_view text = parts.size() > 4 ? parts[4] : std::string_view{};
  if (text.size() > kMaxCursorBase64) return std::nullopt;
  auto bytes = quillory_base::text::base64_decode_lenient(text);
  if (!bytes) return std::nullopt;
  auto pixels = decode_rgba_png(*bytes, *w, *h);
  if (!pixels) return std::nullopt;
  return CursorImage{*w, *h, *hx, *hy, std::move(*pixels)};
}

}  // namespace quillory_render
