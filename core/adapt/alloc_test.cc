// The controller and the simulator driving it allocate nothing once built:
// this program counts every operator new (testing/alloc_peak).
#include <gtest/gtest.h>

#include <array>

#include "base/rt/clock.h"
#include "core/adapt/link_sim.h"
#include "testing/alloc_peak.h"

namespace quillory_core::adapt::link_sim {
namespace {

TEST(AdaptAllocations, NoneAfterConstruction) {
  quillory_base::rt::ManualClock clock;
  const std::array<Step, 3> steps{Step{40, 3000}, Step{120, 15000}, Step{200, 6000}};
  const Link link{.capacity_kbps = 20000,
                  .steps = steps,
                  .random_loss = 0.01,
                  .burst_start = 0.001,
                  .burst_end = 0.3,
                  .seed = 11};
  const controller::ControllerParams params{.width = 2560,
                                            .height = 1440,
                                            .fps = 60,
                                            .max_kbps = 30000,
                                            .start_kbps = 0,
                                            .startup_ticks = 12,
                                            .codec = controller::VCodec::H265,
                                            .recovery_base = 1,
                                            .auto_ladder = true,
                                            .game = true};
  Simulator sim(clock, link, {}, params);
  std::uint32_t decisions = 0;
  std::uint32_t points = 0;
  quillory_testing::AllocPeak peak;
  for (int i = 0; i < 150; ++i) {
    const WindowReport& w = sim.run_window();
    decisions += w.tick.rate ? 1 : 0;
    points += w.tick.point ? 1 : 0;
  }
  const std::size_t held = peak.bytes();
  EXPECT_EQ(held, 0u);
  EXPECT_GT(decisions, 5u);  // the run exercised the rules
  EXPECT_GT(points, 0u);
}

}  // namespace
}  // namespace quillory_core::adapt::link_sim
