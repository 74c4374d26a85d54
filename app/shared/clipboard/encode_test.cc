#include "app/shared/clipboard/encode.h"

#include <png.h>
// libjpeg's header wants size_t and FILE declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <random>

#include <gtest/gtest.h>

#include "base/short_names.h"
#include "testing/png_file.h"

namespace quillory::clipboard::encode {
namespace {

std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = static_cast<std::uint8_t>(255 - x);
    }
  }
  return out;
}

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_chunk(std::vector<std::uint8_t>& out, std::string_view type, const std::vector<std::uint8_t>& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, crc32(out.data() + start, out.size() - start));
}

// The signature and a correct header of the given size, followed by an empty
// IDAT: what the decoder sees before it would allocate the picture.
std::vector<std::uint8_t> header_only(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, PNG_COLOR_TYPE_RGB_ALPHA, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", {});
  put_chunk(out, "IEND", {});
  return out;
}

std::vector<std::uint8_t> jpeg_file() {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = 8;
  c.image_height = 8;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(8 * 3, 200);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

// --- png_from_rgba ---

TEST(PngFromRgba, SizeAndLengthChecks) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    std::string_view error;
  } cases[] = {
      {0, 10, 0, "the image has a bad size (0\u00d710)"},
      {10, 0, 0, "the image has a bad size (10\u00d70)"},
      {10001, 4000, 10001ull * 4000 * 4, "the image has a bad size (10001\u00d74000)"},
      {4294967295u, 4294967295u, 0, "the image has a bad size (4294967295\u00d74294967295)"},
      // Past the size check: only the length is wrong.
      {10000, 4000, 0, "the image data has a bad length"},
      {40'000'000, 1, 0, "the image data has a bad length"},
      {3, 2, 3 * 2 * 4 - 1, "the image data has a bad length"},
      {3, 2, 3 * 2 * 4 + 1, "the image data has a bad length"},
  };
  const std::vector<std::uint8_t> zeros(10001ull * 4000 * 4);
  for (const auto& c : cases) {
    auto got = png_from_rgba(c.w, c.h, std::span(zeros).first(c.bytes), kOfferPngMax);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(PngFromRgba, LargestImagePassesAndRoundTrips) {
  const std::vector<std::uint8_t> rgba(10000ull * 4000 * 4, 0x40);
  auto png = png_from_rgba(10000, 4000, rgba, kOfferPngMax);
  ASSERT_TRUE(png) << png.error();
  auto back = rgba_from_png(*png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 10000u);
  EXPECT_EQ(back->height, 4000u);
  EXPECT_TRUE(back->rgba == rgba);
}

TEST(PngFromRgba, RoundTripsExactPixels) {
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1, 1}, {3, 7}, {256, 64}}) {
    const auto rgba = gradient(w, h);
    auto png = png_from_rgba(w, h, rgba, kOfferPngMax);
    ASSERT_TRUE(png) << png.error();
    auto back = rgba_from_png(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, (Rgba{w, h, rgba}));
  }
}

TEST(PngFromRgba, TooLargeEvenAtDefaultCompression) {
  // Noise does not compress: 2100 × 2100 of it is about 17 MiB as PNG.
  const auto rgba = noise(2100ull * 2100 * 4, 1);
  auto got = png_from_rgba(2100, 2100, rgba, kOfferPngMax);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the image is larger than 16 MB as PNG");
  EXPECT_EQ(png_from_rgba(64, 64, noise(64 * 64 * 4, 3), 100).error(), "the image is larger than 0 MB as PNG");
}

TEST(PngFromRgba, FallsBackToTheStrongerCompression) {
  const auto rgba = gradient(512, 512);
  auto fast = png_from_rgba(512, 512, rgba, SIZE_MAX);
  ASSERT_TRUE(fast) << fast.error();
  // A limit just below the fast result: the default compression makes it fit.
  auto fitted = png_from_rgba(512, 512, rgba, fast->size() - 1);
  ASSERT_TRUE(fitted) << fitted.error();
  EXPECT_LT(fitted->size(), fast->size());
  EXPECT_EQ(rgba_from_png(*fitted)->rgba, rgba);
}

// --- rgba_from_png ---

TEST(RgbaFromPng, EveryColourTypeAndDepthBecomesEightBitRgba) {
  struct Case {
    std::string_view name;
    int colour, depth;
    std::vector<std::uint8_t> row;       // one row of 2 pixels
    std::vector<std::uint8_t> want;      // those 2 pixels as RGBA
    int interlace = PNG_INTERLACE_NONE;
  } cases[] = {
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8, {0x10, 0xf0}, {0x10, 0x10, 0x10, 255, 0xf0, 0xf0, 0xf0, 255}},
      {"grey 16", PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34, 0xab, 0xcd},
       {0x12, 0x12, 0x12, 255, 0xab, 0xab, 0xab, 255}},
      {"grey 1", PNG_COLOR_TYPE_GRAY, 1, {0b10000000}, {255, 255, 255, 255, 0, 0, 0, 255}},
      {"grey alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0x20, 0x80, 0x30, 0x00},
       {0x20, 0x20, 0x20, 0x80, 0x30, 0x30, 0x30, 0x00}},
      {"rgb 8", PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"rgb 16", PNG_COLOR_TYPE_RGB, 16, {1, 0, 2, 0, 3, 0, 4, 9, 5, 9, 6, 9}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"rgba 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"rgba 8 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8},
       PNG_INTERLACE_ADAM7},
  };
  constexpr std::uint32_t kHeight = 9;  // enough rows for every interlace pass
  for (const auto& c : cases) {
    std::vector<std::uint8_t> rows, want;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      rows.insert(rows.end(), c.row.begin(), c.row.end());
      want.insert(want.end(), c.want.begin(), c.want.end());
    }
    auto got = rgba_from_png(quillory_testing::png_file(
        {.width = 2, .height = kHeight, .colour_type = c.colour, .bit_depth = c.depth, .interlace = c.interlace},
        rows));
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, (Rgba{2, kHeight, want})) << c.name;
  }
}

TEST(RgbaFromPng, PaletteWithTransparency) {
  const std::vector<std::uint8_t> row = {0, 1};
  auto got = rgba_from_png(quillory_testing::png_file({.width = 2,
                                                       .height = 1,
                                                       .colour_type = PNG_COLOR_TYPE_PALETTE,
                                                       .palette = {{255, 0, 0}, {0, 0, 255}},
                                                       .trns = {0x7f}},  // entry 0 half transparent
                                                      row));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->rgba, (std::vector<std::uint8_t>{255, 0, 0, 0x7f, 0, 0, 255, 255}));
}

TEST(RgbaFromPng, RefusesOtherFormatsAndDamage) {
  auto jpeg = rgba_from_png(jpeg_file());
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error(), "Not a PNG file");
  EXPECT_FALSE(rgba_from_png({}));

  auto png = png_from_rgba(16, 16, gradient(16, 16), kOfferPngMax).value();
  for (std::size_t cut : {std::size_t{8}, std::size_t{40}, png.size() - 20}) {
    auto got = rgba_from_png(std::span(png).first(cut));
    ASSERT_FALSE(got) << cut;
    EXPECT_FALSE(got.error().empty());
  }
  auto flipped = png;
  flipped[png.size() / 2] ^= 0x55;
  EXPECT_FALSE(rgba_from_png(flipped));
}

TEST(RgbaFromPng, PixelLimitsBeforeThePictureIsAllocated) {
  auto many = rgba_from_png(header_only(40'000'000, 2));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), "the image has too many pixels (40000000\u00d72)");
  auto wide = rgba_from_png(header_only(40'000'001, 1));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), "Invalid IHDR data");
  auto tall = rgba_from_png(header_only(1, 40'000'001));
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error(), "Invalid IHDR data");
  // One row of the widest picture needs more than the decoder may allocate.
  auto row = rgba_from_png(header_only(40'000'000, 1));
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), "Out of memory");
  // Within every limit, but the pixels are missing.
  auto empty = rgba_from_png(header_only(10000, 4000));
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().starts_with("the image"));
}

// --- URI lists ---

TEST(UriList, ParsesLocalFileUris) {
  struct Case {
    std::string_view text;
    std::vector<fs::path> paths;
  } cases[] = {
      {"file:///tmp/a%20b\r\nfile://localhost/tmp/c\r\nfile://server/share/d\r\n", {"/tmp/a b", "/tmp/c"}},
      {"file:///x%2\n", {}},
      {"file:///x%41\n", {"/xA"}},
      {"file:///x%4g", {}},
      {"file:///%e2%82%AC%ff", {fs::path("/\xe2\x82\xac\xff")}},
      {"copy\nfile:///home/u/x.txt", {"/home/u/x.txt"}},
      {"cut\nfile:///a\nfile:///b", {"/a", "/b"}},
      {"# a comment\n\n  file:///a  \r\n\thttp://example/x\nfile:relative\nfile:///a", {"/a", "/a"}},
      {"file://localhost", {}},
      {"file://localhost/", {"/"}},
      {"file://", {}},
      {"FILE:///upper", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uri_list(c.text), c.paths) << c.text;
}

TEST(UriList, WritesFileUris) {
  EXPECT_EQ(file_uri("/home/u/My File#1.txt"), "file:///home/u/My%20File%231.txt");
  EXPECT_EQ(file_uri("a/b"), "file:///a/b");
  EXPECT_EQ(file_uri(""), "file:///");
  EXPECT_EQ(file_uri("/a-b.c_d~e/100%"), "file:///a-b.c_d~e/100%25");
  EXPECT_EQ(file_uri(fs::path("/\xe2\x82\xac\n")), "file:///%E2%82%AC%0A");
  const std::vector<fs::path> two = {"/a b", "/c"};
  EXPECT_EQ(uri_list(two), "file:///a%20b\r\nfile:///c\r\n");
  EXPECT_EQ(gnome_copied_files(two), "copy\nfile:///a%20b\nfile:///c");
  EXPECT_EQ(uri_list({}), "");
  EXPECT_EQ(gnome_copied_files({}), "copy");
}

// Any list of absolute paths, whatever their bytes, comes back from both
// texts as it went in.
TEST(UriList, RoundTripsArbitraryAbsolutePaths) {
  std::mt19937 rng(17);
  for (int round = 0; round < 500; ++round) {
    std::vector<fs::path> paths(rng() % 5);
    for (auto& p : paths) {
      std::string bytes = "/";
      const std::size_t n = rng() % 24;
      for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(rng() % 256);
      p = fs::path(bytes);
    }
    EXPECT_EQ(parse_uri_list(uri_list(paths)), paths);
    EXPECT_EQ(parse_uri_list(gnome_copied_files(paths)), paths);
  }
}

}  // namespace
}  // namespace quillory::clipboard::encode
