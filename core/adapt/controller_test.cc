#include "core/adapt/controller.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quillory_core::adapt::controller {
namespace {

constexpr std::uint32_t kFrameStep = 2970;  // 33 ms at 90 kHz

ControllerParams params(std::uint32_t start, std::uint32_t max, std::uint32_t startup = 0) {
  return ControllerParams{.width = 1920,
                          .height = 1080,
                          .fps = 60,
                          .max_kbps = max,
                          .start_kbps = start,
                          .startup_ticks = startup,
                          .codec = VCodec::H264,
                          .recovery_base = 1,
                          .auto_ladder = true,
                          .game = false};
}

// Flat round trips of 40 ms.
constexpr std::array<float, 4> kFlatRtt{40, 40, 40, 40};

// A window that filled `kbps` over its 2 seconds, with `lost` of 1000 packets missing.
WindowStats window(std::uint32_t kbps, std::uint32_t lost = 0, std::span<const float> rtt = kFlatRtt) {
  return WindowStats{
      .rtt_ms = rtt, .bytes = std::uint64_t{kbps} * 250, .received = 1000 - lost, .lost = lost};
}

// Frames whose arrivals spread 3 ms more than their send times: a growing
// queue that the trendline calls Overuse. Returns the last arrival time.
double drive_overuse(Controller& c, double now = 0) {
  static std::uint32_t ts = 0;
  for (int i = 0; i < 100 && c.trendline().state() != DelayState::Overuse; ++i) {
    c.on_frame(ts, now);
    ts += kFrameStep;
    now += 36;
  }
  EXPECT_EQ(c.trendline().state(), DelayState::Overuse);
  return now;
}

TEST(ControllerNew, StartAndMaxAreClamped) {
  struct Case {
    std::uint32_t start, max, want_target, want_max;
  };
  for (const Case c : {Case{0, 20000, 20000, 20000}, Case{100, 20000, 300, 20000}, Case{0, 200, 300, 300},
                       Case{50000, 20000, 20000, 20000}}) {
    const Controller ctl(params(c.start, c.max));
    EXPECT_EQ(ctl.target(), c.want_target) << c.start << " " << c.max;
    EXPECT_EQ(ctl.encoder_rate(), c.want_target);
    EXPECT_EQ(ctl.ceiling(), std::max(c.max, 300u));
    EXPECT_EQ(ctl.max(), std::max(c.max, 300u));
    EXPECT_EQ(ctl.probe_wait(), 30u);
  }
}

TEST(ControllerNew, StartPointFollowsTheStartRate) {
  const Controller low(params(3000, 20000));
  EXPECT_EQ(low.index(), 3u);  // the first point with kbps ≤ 2550
  EXPECT_EQ(low.point(), (Point{1280, 720, 30, 2500}));
  const Controller high(params(4000, 20000));
  EXPECT_EQ(high.index(), 0u);
  ControllerParams manual = params(3000, 20000);
  manual.auto_ladder = false;
  EXPECT_EQ(Controller(manual).index(), 0u);
  EXPECT_TRUE(Controller(manual).manual());
}

TEST(ControllerRate, FecShareComesOffTheEncoderRate) {
  struct Case {
    float share;
    std::uint32_t target, want;
  };
  for (const Case c : {Case{0.25f, 5000, 4000}, Case{0.3f, 5000, 3846}, Case{0.0f, 5000, 5000},
                       Case{-1.0f, 5000, 5000}, Case{0.3f, 300, 300}, Case{0.3f, 350, 300}}) {
    Controller ctl(params(5000, 20000));
    ctl.set_fec_share(c.share);
    ctl.set_target(c.target);
    EXPECT_EQ(ctl.encoder_rate(), c.want) << c.share << " " << c.target;
  }
}

TEST(ControllerRate, ChangedFecShareIsReportedAtTheNextTick) {
  Controller ctl(params(5000, 20000));
  ctl.set_manual_point(true);
  ctl.set_fec_share(0.25f);
  EXPECT_EQ(ctl.encoder_rate(), 5000u);        // not before the next decision
  const Decision d = ctl.tick(WindowStats{});  // an empty window changes nothing else
  EXPECT_EQ(d.rate, 4000u);
  EXPECT_EQ(d.reason, "fec share changed");
  ctl.set_fec_share(0.2505f);  // within 0.001: ignored
  EXPECT_EQ(ctl.fec_share(), 0.25f);
  EXPECT_FALSE(ctl.tick(WindowStats{}).rate);
}

TEST(ControllerClimb, UnderFilledWindowNeitherClimbsNorCounts) {
  Controller ctl(params(4000, 20000, 12));
  const Decision under = ctl.tick(WindowStats{.rtt_ms = kFlatRtt, .bytes = 400000, .received = 1000});
  EXPECT_FALSE(under.rate);
  EXPECT_EQ(ctl.target(), 4000u);
  EXPECT_EQ(ctl.startup_count(), 12u);
  const Decision filled = ctl.tick(window(4000));
  EXPECT_EQ(filled.reason, "startup probe ×1.5");
  EXPECT_EQ(filled.rate, 6000u);
  EXPECT_EQ(ctl.startup_count(), 11u);
}

TEST(ControllerClimb, SteadyClimbAfterTenCleanWindows) {
  Controller ctl(params(1000, 20000));
  ctl.set_manual_point(true);
  for (int i = 0; i < 9; ++i) {
    const Decision d = ctl.tick(window(ctl.target()));
    EXPECT_FALSE(d.rate) << i;
    // An under-filled window between does not break the run.
    EXPECT_FALSE(ctl.tick(WindowStats{.rtt_ms = kFlatRtt, .bytes = 1000, .received = 10}).rate);
  }
  const Decision d = ctl.tick(window(ctl.target()));
  EXPECT_EQ(d.reason, "clean → climb toward ceiling");
  EXPECT_EQ(d.rate, 1250u);
}

TEST(ControllerClimb, ProvenAfterFifteenFilledCleanWindowsAtOneTarget) {
  Controller ctl(params(0, 6000));  // at the ceiling, which is the maximum: no probes
  for (int i = 0; i < 14; ++i) ctl.tick(window(6000));
  EXPECT_EQ(ctl.proven_rate(), 0u);
  ctl.tick(window(6000));
  EXPECT_EQ(ctl.proven_rate(), 6000u);
  EXPECT_EQ(ctl.target(), 6000u);
}

TEST(ControllerDelay, OveruseCutsOnlyAbove300) {
  struct Case {
    std::uint32_t start;
    std::optional<std::uint32_t> want_rate;
  };
  for (const Case c : {Case{300, std::nullopt}, Case{301, 300u}}) {
    Controller ctl(params(c.start, 20000));
    drive_overuse(ctl);
    const Decision d = ctl.tick(window(c.start));
    EXPECT_EQ(d.rate, c.want_rate) << c.start;
    EXPECT_EQ(ctl.target(), 300u);
    EXPECT_EQ(d.reason, c.want_rate ? "delay overuse → ×0.85" : "");
  }
}

TEST(ControllerDelay, QuietAlarmsAreLearnedAsNoiseAndTheCutIsRestored) {
  Controller ctl(params(0, 8000));
  const Point top = ctl.point();
  double now = drive_overuse(ctl);
  const auto fast = ctl.poll_fast(now + 500);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->reason, "delay overuse (fast) → ×0.85");
  EXPECT_EQ(ctl.target(), 6800u);
  EXPECT_EQ(ctl.ceiling(), 6800u);
  EXPECT_TRUE(fast->point);  // forced step down
  EXPECT_NE(ctl.point(), top);

  // The verdict stays Overuse while RTT is flat and nothing is lost.
  for (int i = 0; i < 2; ++i) {
    const Decision d = ctl.tick(window(ctl.target()));
    EXPECT_NE(d.reason, "delay alarms with a flat RTT and no loss — learned as noise, restored") << i;
    EXPECT_FALSE(ctl.delay_learned_as_noise());
  }
  EXPECT_LT(ctl.target(), 6800u);
  const Decision d = ctl.tick(window(ctl.target()));
  EXPECT_EQ(d.reason, "delay alarms with a flat RTT and no loss — learned as noise, restored");
  EXPECT_EQ(d.rate, 8000u);
  EXPECT_EQ(d.point, top);
  EXPECT_EQ(ctl.target(), 8000u);
  EXPECT_EQ(ctl.ceiling(), 8000u);
  EXPECT_EQ(ctl.point(), top);
  EXPECT_TRUE(ctl.delay_learned_as_noise());
  EXPECT_EQ(ctl.snapshot().delay, DelayState::Normal);
  // Learned: the fast path is off and Overuse no longer cuts.
  EXPECT_FALSE(ctl.poll_fast(now + 60000));
  EXPECT_FALSE(ctl.tick(window(8000)).rate);

  // Bloat ends the learning.
  const std::array<float, 2> bloated{120, 120};
  ctl.tick(window(8000, 0, bloated));
  EXPECT_FALSE(ctl.delay_learned_as_noise());
}

TEST(ControllerDelay, LossyAlarmsAreNotLearned) {
  Controller ctl(params(0, 8000));
  const double now = drive_overuse(ctl);
  ASSERT_TRUE(ctl.poll_fast(now + 500));
  for (int i = 0; i < 5; ++i) ctl.tick(window(ctl.target(), 10));  // 1 % loss
  EXPECT_FALSE(ctl.delay_learned_as_noise());
}

TEST(ControllerFast, CutsAfterHalfASecondAndAtMostEvery1500Ms) {
  Controller ctl(params(0, 20000));
  const double now = drive_overuse(ctl);
  const double start = *ctl.trendline().overuse_start();
  EXPECT_FALSE(ctl.poll_fast(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(ctl.poll_fast(start + 499));
  const auto first = ctl.poll_fast(start + 500);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rate, 17000u);
  EXPECT_EQ(first->recovery, kNoRecoveryChange);
  EXPECT_FALSE(ctl.poll_fast(start + 500 + 1499));
  const auto second = ctl.poll_fast(start + 2000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rate, 14450u);
  EXPECT_GE(now, start);
}

TEST(ControllerFast, WaitsForTheHostToFollow) {
  Controller ctl(params(0, 20000));
  const double now = drive_overuse(ctl);
  ctl.set_target(10000);  // the host still reports the old rate
  ctl.set_host_rate(20000);
  EXPECT_FALSE(ctl.poll_fast(now + 1000));
  ctl.set_host_rate(10000);
  EXPECT_TRUE(ctl.poll_fast(now + 1000));
}

TEST(ControllerRtt, BloatCutsUnlessTheQueueDrains) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::string_view reason;
    std::uint32_t want;
  };
  const std::vector<Case> cases{
      {"bloat", {100, 100}, "rtt bloat → ×0.7", 2800},
      {"severe", {200, 200}, "rtt bloat severe → halve", 2000},
      {"queued but below bloat", {70, 70}, "", 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Controller ctl(params(4000, 20000));
    ctl.set_manual_point(true);
    ctl.tick(window(4000));  // learns the 40 ms baseline
    const Decision d = ctl.tick(window(4000, 0, c.samples));
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(ctl.target(), c.want);
  }
  // One low sample after a bloated window: the queue drains, no cut.
  Controller ctl(params(4000, 20000));
  ctl.set_manual_point(true);
  ctl.tick(window(4000));
  const std::array<float, 1> high{300};
  ctl.tick(window(4000, 0, high));  // cut once
  const std::uint32_t after = ctl.target();
  const std::array<float, 1> low{41};
  const Decision d = ctl.tick(window(after, 0, low));
  EXPECT_GE(ctl.snapshot().excess_rtt, 35.0f);
  EXPECT_EQ(d.reason, "");
  EXPECT_EQ(ctl.target(), after);
}

TEST(ControllerLoss, SevereLossHalvesAndRaisesRecoveryOnce) {
  Controller ctl(params(4000, 20000));
  const Decision d = ctl.tick(window(4000, 200));
  EXPECT_EQ(d.reason, "severe loss → halve");
  EXPECT_EQ(d.rate, 2000u);
  EXPECT_EQ(d.recovery, 2);
  EXPECT_EQ(ctl.ceiling(), 3400u);
  EXPECT_EQ(ctl.tick(window(2000, 200)).recovery, kNoRecoveryChange);
  EXPECT_EQ(ctl.recovery(), 2);
}

TEST(ControllerLoss, ProbeDownOutcomes) {
  struct Case {
    const char* name;
    float later_loss;  // loss of the two windows after the probe
    bool fec_changes;  // the host changes its parity share meanwhile
    std::string_view reason;
    std::uint32_t want;
  };
  const std::vector<Case> cases{
      {"loss stays: noise", 0.05f, false,
       "sustained loss did not follow the rate — learned as noise, restored", 4000},
      {"loss follows the rate", 0.01f, false, "sustained loss followed the rate — kept the lower rate", 3200},
      {"fec changed", 0.05f, true, "probe down inconclusive (fec changed) — restored", 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Controller ctl(params(4000, 20000));
    ctl.set_manual_point(true);
    EXPECT_EQ(ctl.tick(window(4000, 50)).reason, "loss → recovery mode");
    const Decision probe = ctl.tick(window(4000, 50));
    EXPECT_EQ(probe.reason, "sustained loss, flat link → probe down");
    EXPECT_EQ(ctl.target(), 3200u);
    if (c.fec_changes) ctl.set_fec_share(0.2f);
    const auto lost = static_cast<std::uint32_t>(c.later_loss * 1000);
    EXPECT_EQ(ctl.tick(window(3200, lost)).reason, c.fec_changes ? "fec share changed" : "");
    const Decision d = ctl.tick(window(3200, lost));
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(ctl.target(), c.want);
    if (c.reason.find("noise") != std::string_view::npos) {
      EXPECT_FLOAT_EQ(ctl.noise_floor(), 0.05f);
    }
  }
}

TEST(ControllerLoss, SustainedLossOnAQueuedLinkCuts) {
  Controller ctl(params(4000, 20000));
  ctl.set_manual_point(true);
  ctl.tick(window(4000));
  const std::array<float, 2> queued{70, 70};  // 30 ms above the baseline, last sample too
  ctl.tick(window(4000, 50, queued));
  const Decision d = ctl.tick(window(4000, 50, queued));
  EXPECT_EQ(d.reason, "sustained loss with a queued link → ×0.7");
  EXPECT_EQ(ctl.target(), 2800u);
}

TEST(ControllerLoss, SteadyMildLossIsLearnedAsNoise) {
  Controller ctl(params(4000, 20000));
  ctl.set_manual_point(true);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(ctl.tick(window(4000, 10)).reason, "steady mild loss on a flat link — learned as noise");
  }
  EXPECT_EQ(ctl.tick(window(4000, 10)).reason, "steady mild loss on a flat link — learned as noise");
  EXPECT_FLOAT_EQ(ctl.noise_floor(), 0.01f);
  ctl.tick(window(4000, 10));
  EXPECT_FLOAT_EQ(ctl.snapshot().effective_loss, 0.0f);
  // Less loss lowers the floor again.
  ctl.tick(window(4000, 2));
  EXPECT_FLOAT_EQ(ctl.noise_floor(), 0.002f);
}

TEST(ControllerLadder, ManualPinHoldsThePoint) {
  Controller ctl(params(0, 20000));
  ctl.set_manual_point(true);
  const double now = drive_overuse(ctl);
  const auto d = ctl.poll_fast(now + 500);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->point);
  EXPECT_EQ(ctl.index(), 0u);
  ctl.set_target(3000);
  ctl.set_manual_point(false);
  EXPECT_EQ(ctl.index(), 3u);  // re-selected from the target
}

TEST(ControllerLadder, StartupStepsUpWithHeadroom) {
  Controller ctl(params(3000, 20000, 12));
  ASSERT_EQ(ctl.index(), 3u);
  std::vector<std::string_view> reasons;
  for (int i = 0; i < 4; ++i) reasons.push_back(ctl.tick(window(ctl.target())).reason);
  EXPECT_EQ(reasons, (std::vector<std::string_view>{"startup probe ×1.5", "startup probe ×1.5",
                                                    "startup probe ×1.5", "startup probe ×1.5"}));
  EXPECT_LT(ctl.index(), 3u);
}

TEST(ControllerRtt, UnmeasurableSamplesAreSkipped) {
  Controller ctl(params(4000, 20000));
  const float inf = std::numeric_limits<float>::infinity();
  const std::array<float, 5> junk{std::numeric_limits<float>::quiet_NaN(), inf, -5, 0, 40};
  ctl.tick(window(4000, 0, junk));
  EXPECT_FLOAT_EQ(ctl.snapshot().smoothed_rtt, 40.0f);
  EXPECT_FLOAT_EQ(ctl.snapshot().rtt_jitter, 0.0f);
}

}  // namespace
}  // namespace quillory_core::adapt::controller
