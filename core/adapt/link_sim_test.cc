#include "core/adapt/link_sim.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/rt/clock.h"
#include "base/short_names.h"

namespace quillory_core::adapt::link_sim {
namespace {

using controller::kNoRecoveryChange;

controller::ControllerParams viewer_params(std::uint32_t max, std::uint32_t start = 0) {
  return {.width = 1920,
          .height = 1080,
          .fps = 60,
          .max_kbps = max,
          .start_kbps = start,
          .startup_ticks = 12,
          .codec = controller::VCodec::H264,
          .recovery_base = 1,
          .auto_ladder = true,
          .game = false};
}

// Every decision of a run, in order, with what the link and controller did.
struct SimRun {
  std::vector<WindowReport> windows;
  // Non-empty reasons, fast cuts before the tick of their window, from windows ending after `from_s`.
  std::vector<std::string_view> reasons_after(double from_s, double until_s) const {
    std::vector<std::string_view> out;
    for (const auto& w : windows) {
      if (w.end_s <= from_s || w.end_s > until_s) continue;
      for (std::size_t i = 0; i < w.fast_count; ++i) out.push_back(w.fast[i].reason);
      if (!w.tick.reason.empty()) out.push_back(w.tick.reason);
    }
    return out;
  }
};

SimRun simulate(const Link& link, const controller::ControllerParams& params, int windows) {
  rt::ManualClock clock;
  Simulator sim(clock, link, {}, params);
  SimRun run;
  for (int i = 0; i < windows; ++i) run.windows.push_back(sim.run_window());
  return run;
}

// The bounds every decision keeps and the one-time rise of the recovery level.
void expect_sound(const SimRun& run, std::uint32_t max) {
  int recoveries = 0;
  for (const auto& w : run.windows) {
    EXPECT_GE(w.target, controller::kMinKbps) << w.end_s;
    EXPECT_LE(w.target, max) << w.end_s;
    for (std::size_t i = 0; i < w.fast_count; ++i) {
      ASSERT_TRUE(w.fast[i].rate) << w.end_s;  // a fast decision is always a cut
      EXPECT_GE(*w.fast[i].rate, controller::kMinKbps);
      EXPECT_LE(*w.fast[i].rate, max);
      EXPECT_EQ(w.fast[i].recovery, kNoRecoveryChange);
    }
    if (w.tick.rate) {
      EXPECT_GE(*w.tick.rate, controller::kMinKbps);
      EXPECT_LE(*w.tick.rate, max);
    }
    if (w.tick.recovery != kNoRecoveryChange) {
      ++recoveries;
      EXPECT_EQ(w.tick.recovery, 2);  // base 1 + 1
    }
  }
  EXPECT_LE(recoveries, 1);
}

// The first window after which the target stays within [low, high] × capacity to the end.
std::size_t settled_from(const SimRun& run, double low, double high) {
  std::size_t from = run.windows.size();
  for (std::size_t i = run.windows.size(); i-- > 0;) {
    const auto& w = run.windows[i];
    if (w.target < low * w.capacity_kbps || w.target > high * w.capacity_kbps) break;
    from = i;
  }
  return from;
}

TEST(LinkSim, CapacityStepDownGivesTheExpectedCutsAndSettles) {
  const std::array<Step, 1> steps{Step{120, 5000}};
  const SimRun run = simulate({.capacity_kbps = 20000, .steps = steps}, viewer_params(30000, 8000), 180);
  expect_sound(run, 30000);

  // Before the step: start-up climbs, one collapse, a climb to the link and a probe.
  const std::vector<std::string_view> before = run.reasons_after(0, 120);
  ASSERT_GE(before.size(), 3u);
  EXPECT_EQ(before[0], "startup probe ×1.5");
  EXPECT_EQ(run.windows[57].target, 19507u);  // just under 20000 until 118 s
  EXPECT_EQ(run.windows[58].tick.reason, "long clean stretch at ceiling → probe +10%");

  // The step: fast delay cuts while the queue fills, then the bloat halves,
  // the ladder follows and the rate climbs back under the new capacity.
  EXPECT_EQ(run.reasons_after(120, 150), (std::vector<std::string_view>{
                                             "delay overuse (fast) → ×0.85",
                                             "rtt bloat severe → halve",
                                             "rtt bloat severe → halve",
                                             "target under the point's minimum → step down",
                                             "fec share changed",
                                             "clean → climb toward ceiling",
                                             "delay overuse (fast) → ×0.85",
                                             "fec share changed",
                                             "clean far under the rate before the collapse → probe ×1.25",
                                             "delay overuse (fast) → ×0.85",
                                         }));
  const std::size_t settled = settled_from(run, 0.8, 1.0);
  ASSERT_LT(settled, run.windows.size());
  EXPECT_LE(run.windows[settled].end_s - 120, 40.0);  // within 20 windows of the step
  EXPECT_EQ(run.windows.back().data_lost, 0u);
}

TEST(LinkSim, SameSeedSameRun) {
  const std::array<Step, 2> steps{Step{60, 4000}, Step{150, 12000}};
  const Link link{
      .capacity_kbps = 10000, .steps = steps, .random_loss = 0.01, .burst_start = 0.001, .seed = 7};
  const SimRun a = simulate(link, viewer_params(20000), 120);
  const SimRun b = simulate(link, viewer_params(20000), 120);
  ASSERT_EQ(a.windows.size(), b.windows.size());
  for (std::size_t i = 0; i < a.windows.size(); ++i) {
    EXPECT_EQ(a.windows[i].target, b.windows[i].target) << i;
    EXPECT_EQ(a.windows[i].tick.reason, b.windows[i].tick.reason) << i;
    EXPECT_EQ(a.windows[i].data_lost, b.windows[i].data_lost) << i;
  }
}

TEST(LinkSim, LossyLinksStayInBoundsAndParityRepairs) {
  struct Case {
    const char* name;
    Link link;
    // Parity repairs most of the loss: scattered loss on a link with room.
    // Not bursts, which take whole blocks, nor queue drops after a step, nor
    // the tiny link, where a frame at 300 kbps is one packet and its parity
    // shard doubles the rate.
    bool repaired = false;
  };
  const std::array<Step, 2> steps{Step{80, 3000}, Step{160, 15000}};
  const std::vector<Case> cases{
      {"random 2 %", {.capacity_kbps = 10000, .steps = {}, .random_loss = 0.02, .seed = 3}, true},
      {"bursts", {.capacity_kbps = 10000, .steps = {}, .burst_start = 0.002, .burst_end = 0.4, .seed = 4}},
      {"stepped and lossy", {.capacity_kbps = 10000, .steps = steps, .random_loss = 0.01, .seed = 5}},
      {"long queue", {.capacity_kbps = 6000, .steps = {}, .one_way_ms = 60, .queue_ms = 1000, .seed = 6}},
      {"tiny link", {.capacity_kbps = 400, .steps = {}, .random_loss = 0.05, .seed = 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SimRun run = simulate(c.link, viewer_params(25000), 150);
    expect_sound(run, 25000);
    std::uint64_t lost = 0;
    std::uint64_t unrecovered = 0;
    for (const auto& w : run.windows) {
      if (w.end_s <= 30) continue;  // the start-up overshoot is queue loss, not the link's
      lost += w.data_lost;
      unrecovered += w.data_unrecovered;
    }
    EXPECT_LE(unrecovered, lost);
    if (c.repaired) {
      EXPECT_LT(unrecovered * 2, lost);  // parity repairs most of it
    }
  }
}

TEST(LinkSim, LossRaisesTheRecoveryLevelOnce) {
  const SimRun run = simulate({.capacity_kbps = 8000, .steps = {}, .random_loss = 0.03, .seed = 9},
                              viewer_params(20000), 60);
  int raised = 0;
  for (const auto& w : run.windows) raised += w.tick.recovery != kNoRecoveryChange;
  EXPECT_EQ(raised, 1);
}

}  // namespace
}  // namespace quillory_core::adapt::link_sim
