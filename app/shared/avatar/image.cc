// The in-process picture work of the avatar: PNG and JPEG decoding and
// encoding, and the Lanczos cover-and-crop.
#include <png.h>
// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "app/shared/avatar/avatar.h"

namespace quillory::avatar {
namespace {

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The lobes of the Lanczos window on each side of the centre.
constexpr double kLobes = 3.0;

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool within_limits(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width * height <= kMaxPixels;
}

// ---- PNG --------------------------------------------------------------------

std::optional<Image> decode_png(std::span<const std::uint8_t> bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  if (!within_limits(png.width, png.height)) {
    png_image_free(&png);
    return std::nullopt;
  }
  png.format = PNG_FORMAT_RGBA;
  Image out{.width = png.width, .height = png.height, .rgba = {}};
  out.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  return out;
}

// ---- JPEG -------------------------------------------------------------------
//
// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the setjmp of the call. The functions that hold a setjmp keep
// only trivially destructible locals, so the jump skips no destructor; their
// buffers belong to the caller.

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jump_back(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}
void say_nothing(j_common_ptr) {}

void quiet_errors(JpegErrors& errors) {
  jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jump_back;
  errors.mgr.output_message = say_nothing;  // corrupt-data warnings are not ours to print
}

// Decodes into `out` (RGBA); false on any error. Each row is read as RGB
// into the back three quarters of its RGBA row and widened in place from the
// front: pixel x reads bytes from w + 3x on and writes 4x to 4x + 3, which
// lies before the bytes of every later pixel.
bool decode_jpeg_into(std::span<const std::uint8_t> bytes, Image* out) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  quiet_errors(errors);
  info.err = &errors.mgr;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_RGB;
  if (!within_limits(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_start_decompress(&info);
  const std::size_t width = info.output_width;
  out->width = info.output_width;
  out->height = info.output_height;
  out->rgba.assign(width * info.output_height * 4, 0);
  while (info.output_scanline < info.output_height) {
    std::uint8_t* row = out->rgba.data() + std::size_t{info.output_scanline} * width * 4;
    JSAMPROW rgb = row + width;
    if (jpeg_read_scanlines(&info, &rgb, 1) != 1) break;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
      row[4 * x] = r;
      row[4 * x + 1] = g;
      row[4 * x + 2] = b;
      row[4 * x + 3] = 0xFF;
    }
  }
  const bool whole = info.output_scanline == info.output_height;
  if (whole) jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return whole;
}

// Compresses `rgb` (width × height × 3) at `quality`; the result in *out
// (malloc'd by libjpeg, freed by the caller) and *size. False on any error.
bool encode_jpeg_into(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, int quality,
                      unsigned char** out, unsigned long* size) {
  jpeg_compress_struct info{};
  JpegErrors errors{};
  quiet_errors(errors);
  info.err = &errors.mgr;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  // Full-resolution colour (4:4:4): at 96 × 96 every chroma pixel shows.
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPLE*>(rgb + std::size_t{info.next_scanline} * width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// ---- Lanczos ------------------------------------------------------------------

double lanczos(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= kLobes) return 0.0;
  const double px = std::numbers::pi * x;
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// The source pixels and weights of one output pixel along one axis.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// For each of `count` output pixels from `offset` on, in an axis scaled from
// `in` to `scaled` pixels. Shrinking widens the window by the same factor, so
// every source pixel contributes.
std::vector<Taps> axis_taps(std::uint32_t in, std::uint32_t scaled, std::uint32_t offset,
                            std::uint32_t count) {
  const double scale = static_cast<double>(scaled) / in;
  const double stretch = scale < 1.0 ? 1.0 / scale : 1.0;
  const double support = kLobes * stretch;
  std::vector<Taps> out(count);
  for (std::uint32_t o = 0; o < count; ++o) {
    const double centre = (o + offset + 0.5) / scale;  // in source pixels, edges at whole numbers
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t first = std::max<std::int64_t>(lo, 0);
    const std::int64_t last = std::min<std::int64_t>(hi, std::int64_t{in} - 1);
    Taps& t = out[o];
    t.first = static_cast<std::size_t>(first);
    double sum = 0;
    for (std::int64_t i = first; i <= last; ++i) {
      const double w = lanczos((i + 0.5 - centre) / stretch);
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum != 0) {
      for (float& w : t.weights) w = static_cast<float>(w / sum);
    }
  }
  return out;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

std::optional<Image> decode_image(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, kPngSignature)) return decode_png(bytes);
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    Image out;
    if (decode_jpeg_into(bytes, &out)) return out;
  }
  return std::nullopt;
}

std::optional<Image> load_image(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxImageFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return std::nullopt;
  return decode_image(bytes);
}

Image cover_square(const Image& image, std::uint32_t side) {
  if (image.width == 0 || image.height == 0 || side == 0) return {};
  // The smallest size that covers side × side, keeping the aspect ratio.
  const double scale =
      std::max(static_cast<double>(side) / image.width, static_cast<double>(side) / image.height);
  const auto sw = std::max<std::uint32_t>(side, static_cast<std::uint32_t>(std::lround(image.width * scale)));
  const auto sh =
      std::max<std::uint32_t>(side, static_cast<std::uint32_t>(std::lround(image.height * scale)));
  const auto across = axis_taps(image.width, sw, (sw - side) / 2, side);
  const auto down = axis_taps(image.height, sh, (sh - side) / 2, side);

  // Across first, the source rows that the crop reads into its columns; then down.
  const std::size_t top = down.front().first;
  const std::size_t bottom = down.back().first + down.back().weights.size();
  std::vector<float> rows((bottom - top) * side * 4);
  for (std::size_t y = top; y < bottom; ++y) {
    const std::uint8_t* src = image.rgba.data() + y * image.width * 4;
    float* dst = rows.data() + (y - top) * side * 4;
    for (std::uint32_t x = 0; x < side; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const Taps& t = across[x];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* p = src + (t.first + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      std::memcpy(dst + std::size_t{x} * 4, acc, sizeof acc);
    }
  }
  Image out{.width = side, .height = side, .rgba = std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
  for (std::uint32_t y = 0; y < side; ++y) {
    const Taps& t = down[y];
    for (std::uint32_t x = 0; x < side; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = rows.data() + ((t.first + k - top) * side + x) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      std::uint8_t* q = out.rgba.data() + (std::size_t{y} * side + x) * 4;
      for (int c = 0; c < 4; ++c) q[c] = to_byte(acc[c]);
    }
  }
  return out;
}

std::optional<Bytes> encode_png(const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
  Bytes out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
    return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<Bytes> encode_jpeg(const Image& image, int quality) {
  if (image.width == 0 || image.height == 0) return std::nullopt;
  Bytes rgb(std::size_t{image.width} * image.height * 3);
  for (std::size_t i = 0, n = std::size_t{image.width} * image.height; i < n; ++i) {
    std::memcpy(&rgb[i * 3], &image.rgba[i * 4], 3);
  }
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool done = encode_jpeg_into(rgb.data(), image.width, image.height, quality, &buffer, &size);
  std::optional<Bytes> out;
  if (done && buffer != nullptr) out.emplace(buffer, buffer + size);
  std::free(buffer);
  return out;
}

std::optional<Bytes> encode_avatar(const Image& image) {
  const Image square = cover_square(image, kSide);
  if (square.rgba.empty()) return std::nullopt;
  if (auto png = encode_png(square); png && png->size() <= kMaxBytes) return png;
  for (int quality : kJpegQualities) {
    if (auto jpeg = encode_jpeg(square, quality); jpeg && jpeg->size() <= kMaxBytes) return jpeg;
  }
  return std::nullopt;
}

}  // namespace quillory::avatar
