// The debounce table's decisions, step by step, with times given in ms.
#include "app/viewer/play/monitor_state.h"

#include <gtest/gtest.h>

#include "app/shared/state/monitor_debounce.h"
#include "base/rt/clock.h"

namespace quillory::play {
namespace {

using namespace std::chrono_literals;
using state::MonStep;

TEST(MonitorDebounce, QuickChoicesWaitForTheQuietEndAndOnlyTheNewestSwitches) {
  constexpr std::uint64_t kPlay = 900;
  state::MonitorDebounce debounce;
  const MonStep first = debounce.arrive(kPlay, 1, 0);
  EXPECT_FALSE(first.wait);  // no earlier switch: at once
  const MonStep second = debounce.arrive(kPlay, 2, 100);
  const MonStep third = debounce.arrive(kPlay, 3, 200);
  EXPECT_EQ(second.wait, 300ms);
  EXPECT_EQ(third.wait, 200ms);
  EXPECT_NE(second.ticket, third.ticket);
  // Both wake at 400: the second lost to the third.
  EXPECT_EQ(debounce.wake(kPlay, second.ticket, 400), std::nullopt);
  EXPECT_EQ(debounce.wake(kPlay, third.ticket, 400), 3u);
  // 50 ms after that switch: 350 ms to go.
  const MonStep fourth = debounce.arrive(kPlay, 4, 450);
  EXPECT_EQ(fourth.wait, 350ms);
  EXPECT_EQ(debounce.wake(kPlay, fourth.ticket, 800), 4u);
  // A quiet period of 400 ms or more switches at once again.
  EXPECT_FALSE(debounce.arrive(kPlay, 5, 1200).wait);
}

TEST(MonitorDebounce, AForgottenPlayWakesToNothing) {
  constexpr std::uint64_t kPlay = 901;
  state::MonitorDebounce debounce;
  EXPECT_FALSE(debounce.arrive(kPlay, 1, 0).wait);
  const MonStep waiting = debounce.arrive(kPlay, 2, 10);
  ASSERT_TRUE(waiting.wait);
  debounce.forget(kPlay);
  EXPECT_EQ(debounce.wake(kPlay, waiting.ticket, 400), std::nullopt);
  // Forgetting an unknown play is harmless, and a new entry starts afresh.
  debounce.forget(kPlay);
  EXPECT_FALSE(debounce.arrive(kPlay, 3, 20).wait);
}

// Each app state's table is its own: a switch of a play in one does not make
// a play of the same id in another wait.
TEST(MonitorDebounce, TwoTablesKeepTheirPlaysApart) {
  constexpr std::uint64_t kPlay = 902;
  state::MonitorDebounce one;
  state::MonitorDebounce other;
  EXPECT_FALSE(one.arrive(kPlay, 1, 0).wait);
  EXPECT_FALSE(other.arrive(kPlay, 2, 100).wait);
  const MonStep waiting = one.arrive(kPlay, 3, 100);
  EXPECT_EQ(waiting.wait, 300ms);
  other.forget(kPlay);
  EXPECT_EQ(one.wake(kPlay, waiting.ticket, 400), 3u);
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
