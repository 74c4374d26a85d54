#include "core/adapt/fec_policy.h"

#include <algorithm>
#include <cmath>

namespace quillory_core::adapt::fec_policy {

float parity_ratio(std::uint32_t clean_reports, float loss, float share) {
  const float current = share > 0 ? share : 0.0f;  // also for a share that is not a number
  if (std::isnan(loss)) return current;
  if (loss < kCleanLoss) return clean_reports > kCleanReportsToStop ? 0.0f : current;
  const float r = std::clamp(loss * 2.5f + 0.05f, kMinShare, kMaxShare);
  return current > 0 && std::abs(r - current) < kHysteresis ? current : r;
}

}  // namespace quillory_core::adapt::fec_policy
