#include "core/adapt/delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillory_core::adapt::delay {
namespace {

constexpr std::uint32_t kStep = 2970;  // 33 ms at 90 kHz

TEST(Trendline, SteadyFramesKeepAFlatTrend) {
  Trendline t;
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(t.on_frame(static_cast<std::uint32_t>(i) * kStep, 1000.0 + 33.0 * i), DelayState::Normal);
  }
  EXPECT_EQ(t.trend(), 0.0);
  EXPECT_EQ(t.deltas(), 199u);
  EXPECT_FALSE(t.overuse_start());
}

TEST(Trendline, FirstRegressionAtTheTwentyFirstFrame) {
  // Every frame arrives 1 ms later than its send spacing says: a growing queue.
  Trendline t;
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(t.trend(), 0.0) << "before frame " << i + 1;
    t.on_frame(static_cast<std::uint32_t>(i) * kStep, 34.0 * i);
  }
  EXPECT_GT(t.trend(), 0.0);
}

// Feeds `n` frames whose arrival spacing exceeds the send spacing by `extra` ms.
void feed(Trendline& t, int& i, int n, double extra, double& now) {
  for (int k = 0; k < n; ++k, ++i) {
    t.on_frame(static_cast<std::uint32_t>(i) * kStep, now);
    now += 33.0 + extra;
  }
}

TEST(Trendline, GrowingQueueIsOveruseAndDrainingIsUnderuse) {
  Trendline t;
  int i = 0;
  double now = 0;
  feed(t, i, 60, 0, now);
  EXPECT_EQ(t.state(), DelayState::Normal);
  feed(t, i, 30, 3, now);
  EXPECT_EQ(t.state(), DelayState::Overuse);
  ASSERT_TRUE(t.overuse_start());
  EXPECT_LE(*t.overuse_start(), now);
  const double began = *t.overuse_start();
  feed(t, i, 5, 3, now);
  EXPECT_EQ(t.overuse_start(), began);  // the verdict began once
  feed(t, i, 40, -2, now);
  EXPECT_EQ(t.state(), DelayState::Underuse);
  EXPECT_FALSE(t.overuse_start());
  EXPECT_GE(t.threshold(), Trendline::kMinThreshold);
  EXPECT_LE(t.threshold(), Trendline::kMaxThreshold);
}

TEST(Trendline, UnmeasurableFramesAreIgnored) {
  Trendline t;
  t.on_frame(0, 100);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Frame {
    std::uint32_t ts;
    double at;
  };
  // Not finite; earlier than the previous; same timestamp; backwards; a jump beyond 5 s.
  for (const Frame f : {Frame{kStep, nan}, Frame{kStep, 50}, Frame{kStep, 200}, Frame{0, 300},
                        Frame{kStep + 90 * 5001, 400}}) {
    t.on_frame(f.ts, f.at);
  }
  EXPECT_EQ(t.deltas(), 0u);
  // Each ignored frame (except the non-finite one) became the previous frame:
  // the next one measures against the jump.
  t.on_frame(kStep + 90 * 5001 + kStep, 433);
  EXPECT_EQ(t.deltas(), 1u);
  // A wrapped RTP timestamp still steps forward.
  Trendline w;
  w.on_frame(0xffffffffu - 100, 0);
  w.on_frame(0xffffffffu - 100 + kStep, 33);
  EXPECT_EQ(w.deltas(), 1u);
}

TEST(Trendline, ResetRestoresTheInitialState) {
  Trendline t;
  int i = 0;
  double now = 0;
  feed(t, i, 60, 3, now);
  ASSERT_NE(t.trend(), 0.0);
  t.reset();
  EXPECT_EQ(t.trend(), 0.0);
  EXPECT_EQ(t.threshold(), Trendline::kInitialThreshold);
  EXPECT_EQ(t.deltas(), 0u);
  EXPECT_EQ(t.state(), DelayState::Normal);
  EXPECT_FALSE(t.overuse_start());
  t.on_frame(0, 5);  // the first frame after a reset only starts the measurement
  EXPECT_EQ(t.deltas(), 0u);
}

TEST(DelayState, TextIsTheVariantName) {
  EXPECT_EQ(state_text(DelayState::Normal), "Normal");
  EXPECT_EQ(state_text(DelayState::Overuse), "Overuse");
  EXPECT_EQ(state_text(DelayState::Underuse), "Underuse");
}

}  // namespace
}  // namespace quillory_core::adapt::delay
