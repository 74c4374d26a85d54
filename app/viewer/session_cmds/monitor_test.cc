// set_play_monitor on the manual clock: the debounce decides, the switch puts
// Monitor into the play's queue.
#include "app/viewer/session_cmds/monitor.h"

#include <gtest/gtest.h>

#include "app/viewer/session_cmds/test_support.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::session_cmds {
namespace {

using namespace std::chrono_literals;
using quillory_testing::eventually;

struct Monitor : ::testing::Test, test::Plays {
  std::vector<std::uint32_t> switched(std::uint64_t id) {
    std::vector<std::uint32_t> out;
    for (const auto& r : drain(queues.at(id).restream_rx)) {
      if (auto* m = std::get_if<state::restream::Monitor>(&r)) out.push_back(m->index);
    }
    return out;
  }
  rt::Task<void> call(std::uint64_t id, std::uint32_t display) {
    return rt::spawn(runtime, set_play_monitor(ctx, id, display), "monitor");
  }
};

TEST_F(Monitor, QuickChoicesSwitchAtOnceThenOnceToTheNewest) {
  constexpr std::uint64_t kId = 20;
  add_play(kId);
  call(kId, 1).block();  // 0 ms: at once
  EXPECT_EQ(switched(kId), std::vector<std::uint32_t>{1});
  clock.advance(100ms);
  auto second = call(kId, 2);
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(100ms);
  auto third = call(kId, 3);
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(199ms);
  EXPECT_FALSE(second.is_finished() || third.is_finished());
  clock.advance(1ms);  // 400 ms: both wake, only the third switches
  second.block();
  third.block();
  EXPECT_EQ(switched(kId), std::vector<std::uint32_t>{3});
  clock.advance(50ms);
  auto fourth = call(kId, 4);  // 50 ms after that switch: 350 ms to wait
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(349ms);
  EXPECT_FALSE(fourth.is_finished());
  EXPECT_TRUE(switched(kId).empty());
  clock.advance(1ms);
  fourth.block();
  EXPECT_EQ(switched(kId), std::vector<std::uint32_t>{4});
}

TEST_F(Monitor, APlayForgottenWhileItsCallSleptIsNotSwitched) {
  constexpr std::uint64_t kId = 21;
  add_play(kId);
  call(kId, 1).block();
  EXPECT_EQ(switched(kId), std::vector<std::uint32_t>{1});
  clock.advance(10ms);
  auto waiting = call(kId, 2);
  ASSERT_TRUE(clock.wait_for_timers(1));
  state.monitor_debounce.forget(kId);
  clock.advance(390ms);
  waiting.block();
  EXPECT_TRUE(switched(kId).empty());
}

TEST_F(Monitor, AnUnknownPlayIsLoggedAndAClosedQueueEndsTheSwitch) {
  auto logs = quillory_testing::capture_logs("quillory::session_cmds");
  logs->take();
  runtime.block_on(do_monitor_switch(ctx, 404, 1));
  EXPECT_EQ(logs->take(), std::vector<std::string>{"set_play_monitor: no play session for id id=404"});
  constexpr std::uint64_t kId = 22;
  add_play(kId).restream_rx = {};
  edit_member(kId, &state::PlaySession::render_codec, [](std::string& c) { c = "h264"; });
  runtime.block_on(do_monitor_switch(ctx, kId, 1));
  EXPECT_TRUE(logs->take().empty());
  EXPECT_TRUE(ui->calls().empty());  // no respawn
}

}  // namespace
}  // namespace quillory::session_cmds
QUILLORY_GCC12_COROUTINE_FRAMES_END
