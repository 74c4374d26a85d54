#pragma once

// Float-to-integer conversions of the injection back-ends.

#include <cmath>
#include <cstdint>
#include <limits>

namespace quillory_core::input::internal {

// `v` truncated towards zero into the i32 range, saturating at its ends; NaN
// gives 0.
inline std::int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMin = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  if (v <= kMin) return std::numeric_limits<std::int32_t>::min();
  if (v >= kMax) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// `v` limited to 0..1; NaN stays NaN (and so becomes 0 in saturating_i32).
inline double unit_clamp(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

}  // namespace quillory_core::input::internal
