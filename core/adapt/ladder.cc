#include "core/adapt/ladder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillory_core::adapt::ladder {
namespace {

// Heights offered below the source, from high to low.
constexpr std::array<std::uint32_t, 4> kLowerHeights{1080, 720, 540, 360};
// Frame rates at or above this also get a 30-fps variant.
constexpr std::uint32_t kHighFps = 50;
constexpr std::uint32_t kLowFps = 30;
// Sizes at or below this height run at the low frame rate only.
constexpr std::uint32_t kSmallHeight = 540;
// Bits per pixel and frame of the formula below and at or above 50 fps.
constexpr double kBitsPerPixelLowFps = 0.085;
constexpr double kBitsPerPixelHighFps = 0.064;
// Widths of lower sizes are multiples of 16, at least this.
constexpr std::uint32_t kMinWidth = 160;
// Cap of the width in 16-pixel units, so that 16 × it fits in u32.
constexpr double kMaxWidthUnits = 268435455.0;
constexpr double kU32Max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

// The measured H.264 bitrates of the common points; 0 where none is known.
std::uint32_t anchor_kbps(std::uint32_t height, std::uint32_t fps) {
  if (height == 1080 && fps == 60) return 8000;
  if (height == 1080 && fps == 30) return 5000;
  if (height == 720 && fps == 60) return 4000;
  if (height == 720 && fps == 30) return 2500;
  if (height == 540 && fps == 30) return 1200;
  if (height == 360 && fps == 30) return 600;
  return 0;
}

// Rounded half away from zero, clamped to u32 and at least kMinPointKbps.
std::uint32_t to_kbps(double v) {
  const double r = std::clamp(std::round(v), 0.0, kU32Max);
  return std::max(static_cast<std::uint32_t>(r), kMinPointKbps);
}

std::uint32_t formula_kbps(std::uint32_t fps, std::uint32_t w, std::uint32_t h) {
  const double b = fps < kHighFps ? kBitsPerPixelLowFps : kBitsPerPixelHighFps;
  return to_kbps(static_cast<double>(fps) * w * h * b / 1000.0);
}

// The factor is a single-precision constant widened to double: 0.7 is
// 0.699999988…, which decides some roundings.
double codec_factor(VCodec codec) {
  switch (codec) {
    case VCodec::H265:
      return static_cast<double>(0.7f);
    case VCodec::Av1:
      return static_cast<double>(0.65f);
    default:
      return static_cast<double>(1.0f);
  }
}

std::uint32_t width_for(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t h) {
  const double units = std::min(std::round(static_cast<double>(src_w) / src_h * h / 16.0), kMaxWidthUnits);
  return std::max(static_cast<std::uint32_t>(units) * 16, kMinWidth);
}

__extension__ typedef unsigned __int128 u128;

u128 pixel_rate(const Point& p) { return static_cast<u128>(std::uint64_t{p.width} * p.height) * p.fps; }

// Strict order of the ladder: higher kbps first, then the larger pixel rate.
bool before(const Point& a, const Point& b) {
  if (a.kbps != b.kbps) return a.kbps > b.kbps;
  return pixel_rate(a) > pixel_rate(b);
}

}  // namespace

std::string Point::label() const { return std::to_string(height) + "p" + std::to_string(fps); }

std::size_t Ladder::first_at_most(float kbps) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (static_cast<float>(points_[i].kbps) <= kbps) return i;
  }
  return size_ == 0 ? 0 : size_ - 1;
}

bool Ladder::operator==(const Ladder& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

Ladder build(VCodec codec, std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool game) {
  const std::uint32_t w = width == 0 ? kDefaultWidth : width;
  const std::uint32_t h = height == 0 ? kDefaultHeight : height;
  const std::uint32_t f = fps == 0 ? kDefaultFps : fps;
  const bool high = f >= kHighFps;
  const std::uint32_t low = high ? kLowFps : f;
  const double factor = codec_factor(codec);

  std::array<std::uint32_t, 2> rates{f, kLowFps};
  const std::size_t n_rates = high ? 2 : 1;

  std::array<std::pair<std::uint32_t, std::uint32_t>, 1 + kLowerHeights.size()> sizes{};
  std::size_t n_sizes = 0;
  sizes[n_sizes++] = {w, h};
  for (const std::uint32_t lh : kLowerHeights) {
    if (lh < h) sizes[n_sizes++] = {width_for(w, h, lh), lh};
  }

  std::array<Point, kMaxPoints> made{};
  std::size_t n = 0;
  for (std::size_t s = 0; s < n_sizes; ++s) {
    const auto [pw, ph] = sizes[s];
    for (std::size_t r = 0; r < n_rates; ++r) {
      const std::uint32_t pf = rates[r];
      std::uint32_t base = 0;
      if (ph <= kSmallHeight) {
        if (pf != low) continue;
        if ((ph == 360 || ph == 540) && low == kLowFps) base = anchor_kbps(ph, pf);
      } else {
        if (game && high && ph >= 721 && r == 1) continue;
        if ((ph == 720 || ph == 1080) && (pf == 30 || pf == 60)) base = anchor_kbps(ph, pf);
      }
      if (base == 0) base = formula_kbps(pf, pw, ph);
      if (n < made.size()) made[n++] = Point{pw, ph, pf, to_kbps(base * factor)};
    }
  }

  // Insertion sort: stable, and at most 8 points.
  for (std::size_t i = 1; i < n; ++i) {
    const Point p = made[i];
    std::size_t j = i;
    for (; j > 0 && before(p, made[j - 1]); --j) made[j] = made[j - 1];
    made[j] = p;
  }

  Ladder out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && made[i] == made[i - 1]) continue;
    out.push_back(made[i]);
  }
  return out;
}

}  // namespace quillory_core::adapt::ladder
