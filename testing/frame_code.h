#pragma once

// Frame numbers a glass-to-glass benchmark paints into its pictures and
// reads back from a screen: 12 bits of number and a 4-bit check (their
// popcount), painted as a row of kBits blocks, so a torn or half-updated
// read-back is recognised and dropped.
//
//   const auto code = quillory_testing::frame_code::code_for(n);     // bit b → block b lit
//   if (auto n = quillory_testing::frame_code::number_of(read)) seen(*n);
//
// Pure functions; any thread.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillory_testing::frame_code {

inline constexpr int kBits = 16;

inline std::uint32_t code_for(std::uint32_t n) {
  n &= 0xfff;
  return n | (static_cast<std::uint32_t>(std::popcount(n)) << 12);
}

// The number a read-back code carries; none when its check does not match.
inline std::optional<std::uint32_t> number_of(std::uint32_t code) {
  const std::uint32_t n = code & 0xfff;
  if ((code >> 12) != static_cast<std::uint32_t>(std::popcount(n))) return std::nullopt;
  return n;
}

// The p-quantile (0..1) of `v` by rank; 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace quillory_testing::frame_code
