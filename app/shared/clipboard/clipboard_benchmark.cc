// The clipboard's hot paths against their physical anchors:
//
// - hash: Content::hash of a 160 MB RGBA image (the largest the clipboard
//   takes, 40,000,000 pixels) against memcpy of the same bytes;
// - png: the fast PNG encoding of a 3840 × 2160 screenshot through
//   png_from_rgba against libpng called directly with the same settings
//   (8-bit RGBA, every filter, zlib level 1) into a growing buffer;
// - inline: text_fits_inline over 1 MiB of mixed text (letters, quotes,
//   control characters, multi-byte characters) in slices of the inline
//   limit, each counted whole, against one plain pass over the same bytes
//   (std::count of one byte value).
//
// Ends with: ratio hash_160mb <memcpy time / hash time>,
// ratio png_fast_4k <libpng time / png_from_rgba time> and
// ratio inline_1mib <plain pass time / text_fits_inline time>.

#include <png.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/model.h"
#include "app/shared/clipboard/offers.h"
#include "testing/bench/ratio.h"

namespace {

namespace model = quillory::clipboard::model;
namespace encode = quillory::clipboard::encode;
namespace offers = quillory::clipboard::offers;

constexpr std::uint32_t kBigWidth = 8000;
constexpr std::uint32_t kBigHeight = 5000;  // 40,000,000 pixels
constexpr std::uint32_t kShotWidth = 3840;
constexpr std::uint32_t kShotHeight = 2160;

const model::Content& big_image() {
  static const model::Content image = [] {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kBigWidth) * kBigHeight * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 131 >> 7);
    return model::Content(model::Image{kBigWidth, kBigHeight, std::move(rgba)});
  }();
  return image;
}

// Something like a desktop: flat panels, a gradient wallpaper and lines of
// small glyph-like marks.
const std::vector<std::uint8_t>& screenshot() {
  static const std::vector<std::uint8_t> rgba = [] {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kShotWidth) * kShotHeight * 4);
    for (std::uint32_t y = 0; y < kShotHeight; ++y) {
      for (std::uint32_t x = 0; x < kShotWidth; ++x) {
        std::uint8_t* p = &out[(static_cast<std::size_t>(y) * kShotWidth + x) * 4];
        const bool panel = x < 600 || y < 40;
        const bool glyph = !panel && (y % 24) < 14 && ((x * 7 + y * 3) % 11) < 4 && (x / 400) % 2 == 0;
        p[0] = panel ? 0x30 : glyph ? 0x10 : static_cast<std::uint8_t>(x * 255 / kShotWidth);
        p[1] = panel ? 0x34 : glyph ? 0x10 : static_cast<std::uint8_t>(y * 255 / kShotHeight);
        p[2] = panel ? 0x3a : glyph ? 0x10 : 0x90;
        p[3] = 0xff;
      }
    }
    return out;
  }();
  return rgba;
}

void BM_Memcpy160MB(benchmark::State& state) {
  const auto& src = std::get<model::Image>(big_image()).rgba;
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy160MB)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_ContentHash160MB(benchmark::State& state) {
  const auto& image = big_image();
  for (auto _ : state) benchmark::DoNotOptimize(image.hash());
}
BENCHMARK(BM_ContentHash160MB)->Unit(benchmark::kMillisecond)->Repetitions(5);

void append_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

void BM_LibpngFast4k(benchmark::State& state) {
  const auto& rgba = screenshot();
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append_bytes, nullptr);
    png_set_IHDR(png, info, kShotWidth, kShotHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_compression_level(png, encode::kFastCompression);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < kShotHeight; ++y) {
      png_write_row(png, rgba.data() + static_cast<std::size_t>(y) * kShotWidth * 4);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LibpngFast4k)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_PngFromRgbaFast4k(benchmark::State& state) {
  const auto& rgba = screenshot();
  for (auto _ : state) {
    auto png = encode::png_from_rgba(kShotWidth, kShotHeight, rgba, SIZE_MAX);
    if (!png) state.SkipWithError(png.error().c_str());
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_PngFromRgbaFast4k)->Unit(benchmark::kMillisecond)->Repetitions(3);

// 1 MiB of mixed text in slices that text_fits_inline counts to the end.
const std::vector<std::string>& mixed_slices() {
  static const std::vector<std::string> slices = [] {
    const std::string pieces[] = {"plain words ", "\"quoted\" ", "tab\tand\nline ", "\u00e9t\u00e9 ",
                                  "\u65e5\u672c ", "\x01", "back\\slash "};
    std::string all;
    for (std::size_t i = 0; all.size() < 1'048'576; ++i) all += pieces[i % std::size(pieces)];
    all.resize(1'048'576);
    std::vector<std::string> out;
    constexpr std::size_t kSlice = 5000;  // under the limit: every byte is looked at
    for (std::size_t at = 0; at < all.size(); at += kSlice) out.push_back(all.substr(at, kSlice));
    return out;
  }();
  return slices;
}

void BM_PlainPass1MiB(benchmark::State& state) {
  const auto& slices = mixed_slices();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& s : slices) n += static_cast<std::size_t>(std::count(s.begin(), s.end(), '"'));
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlainPass1MiB)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_TextFitsInline1MiB(benchmark::State& state) {
  const auto& slices = mixed_slices();
  for (auto _ : state) {
    std::size_t fits = 0;
    for (const auto& s : slices) fits += offers::text_fits_inline(s) ? 1 : 0;
    benchmark::DoNotOptimize(fits);
  }
}
BENCHMARK(BM_TextFitsInline1MiB)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"hash_160mb", "BM_Memcpy160MB", "BM_ContentHash160MB"},
       {"png_fast_4k", "BM_LibpngFast4k", "BM_PngFromRgbaFast4k"},
       {"inline_1mib", "BM_PlainPass1MiB", "BM_TextFitsInline1MiB"}});
}
