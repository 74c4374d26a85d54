#include "core/adapt/fec_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quillory_core::adapt::fec_policy {
namespace {

struct Case {
  std::uint32_t clean;
  float loss;
  float share;
  float want;
};

TEST(ParityRatio, FollowsLossWithHysteresisAndStopsAfterCleanReports) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases{
      {0, 0.002f, 0.2f, 0.2f},  // clean but not yet long enough: keep
      {5, 0.002f, 0.2f, 0.0f},  // five clean reports: stop
      {4, 0.002f, 0.2f, 0.2f},  {0, 0.002f, 0.0f, 0.0f}, {0, 0.04f, 0.0f, 0.15f},  // 0.04 × 2.5 + 0.05
      {0, 0.04f, 0.12f, 0.12f},                         // within 0.05 of the current share
      {0, 0.04f, 0.25f, 0.15f}, {0, 0.2f, 0.0f, 0.3f},  // capped
      {0, 0.01f, 0.0f, 0.1f},                           // raised to the floor
      {0, 1.0f, 0.0f, 0.3f},    {0, nan, 0.2f, 0.2f},   // no measurement: unchanged
      {0, nan, 0.0f, 0.0f},     {0, 0.04f, nan, 0.15f},  {9, 0.002f, nan, 0.0f},
  };
  for (const auto& c : cases) {
    const float got = parity_ratio(c.clean, c.loss, c.share);
    EXPECT_NEAR(got, c.want, 1e-6) << c.clean << " " << c.loss << " " << c.share;
    EXPECT_FALSE(std::isnan(got));
  }
}

}  // namespace
}  // namespace quillory_core::adapt::fec_policy
