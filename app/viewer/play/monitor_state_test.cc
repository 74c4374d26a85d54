// The debounce table's decisions, step by step, with times given in ms.
#include "app/viewer/play/monitor_state.h"

#include <gtest/gtest.h>

#include "base/rt/clock.h"

namespace quillory::play {
namespace {

using namespace std::chrono_literals;

TEST(MonitorDebounce, QuickChoicesWaitForTheQuietEndAndOnlyTheNewestSwitches) {
  constexpr std::uint64_t kPlay = 900;
  const MonStep first = mon_arrive(kPlay, 1, 0);
  EXPECT_FALSE(first.wait);  // no earlier switch: at once
  const MonStep second = mon_arrive(kPlay, 2, 100);
  const MonStep third = mon_arrive(kPlay, 3, 200);
  EXPECT_EQ(second.wait, 300ms);
  EXPECT_EQ(third.wait, 200ms);
  EXPECT_NE(second.ticket, third.ticket);
  // Both wake at 400: the second lost to the third.
  EXPECT_EQ(mon_wake(kPlay, second.ticket, 400), std::nullopt);
  EXPECT_EQ(mon_wake(kPlay, third.ticket, 400), 3u);
  // 50 ms after that switch: 350 ms to go.
  const MonStep fourth = mon_arrive(kPlay, 4, 450);
  EXPECT_EQ(fourth.wait, 350ms);
  EXPECT_EQ(mon_wake(kPlay, fourth.ticket, 800), 4u);
  // A quiet period of 400 ms or more switches at once again.
  EXPECT_FALSE(mon_arrive(kPlay, 5, 1200).wait);
  forget_monitor_debounce(kPlay);
}

TEST(MonitorDebounce, AForgottenPlayWakesToNothing) {
  constexpr std::uint64_t kPlay = 901;
  EXPECT_FALSE(mon_arrive(kPlay, 1, 0).wait);
  const MonStep waiting = mon_arrive(kPlay, 2, 10);
  ASSERT_TRUE(waiting.wait);
  forget_monitor_debounce(kPlay);
  EXPECT_EQ(mon_wake(kPlay, waiting.ticket, 400), std::nullopt);
  // Forgetting an unknown play is harmless, and a new entry starts afresh.
  forget_monitor_debounce(kPlay);
  EXPECT_FALSE(mon_arrive(kPlay, 3, 20).wait);
  forget_monitor_debounce(kPlay);
}

TEST(MonitorDebounce, TheClockIsReadInWholeMillisecondsFromTheFirstReading) {
  quillory_base::rt::ManualClock clock;
  const std::uint64_t start = mon_now_ms(clock);
  clock.advance(1500us);
  EXPECT_EQ(mon_now_ms(clock), start + 1);
  clock.advance(2s);
  EXPECT_EQ(mon_now_ms(clock), start + 2001);
}

}  // namespace
}  // namespace quillory::play
