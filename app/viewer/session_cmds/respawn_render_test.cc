// One respawn with the real renderer under a private X server, in the test's
// own network namespace: the new renderer opens the new SDP file's port.
#include <gtest/gtest.h>

#include "app/viewer/native_view/spawn.h"
#include "app/viewer/native_view/udp_sockets_test_support.h"
#include "app/viewer/play/resident.h"
#include "app/viewer/session_cmds/respawn.h"
#include "app/viewer/session_cmds/test_support.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/sanitizer.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::session_cmds {
namespace {

using namespace std::chrono_literals;

class RealRenderer : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
    // Drawing through llvmpipe leaves a leak report no suppression can name.
    ::setenv("LSAN_OPTIONS", quillory_testing::child_lsan_options_report_only().c_str(), 1);
  }
};

TEST_F(RealRenderer, ARespawnStartsTheRendererOnTheNewSdp) {
  test::Plays f;
  f.add_play(3);
  const auto port = native_view::spawn::free_udp_port();
  ASSERT_TRUE(port);
  const std::string log = (f.dir.path() / "old.lines").string();
  f.edit(3, [&](state::PlaySession& p) {
    p.render_child = process::OwnedChild(quillory_testing::spawn_fake_renderer(log));
    p.render_program = QUILLORY_RENDER_BIN;
    p.video_port = *port;
  });
  auto respawn = rt::spawn(f.runtime, respawn_render_for_codec(f.ctx, 3, "h265"), "respawn");
  ASSERT_TRUE(f.clock.wait_for_timers(1));
  const std::string rtp = "127.0.0.1:" + std::to_string(*port);
  EXPECT_TRUE(quillory_testing::eventually(
      [&] {
        auto s = native_view::test::udp_sockets();
        return std::find(s.begin(), s.end(), rtp) != s.end();
      },
      20s, 20ms));
  f.clock.advance(kRespawnReveal);
  respawn.block();
  EXPECT_EQ(f.ui->calls(), (std::vector<std::string>{"hide 3", "show 3"}));
  std::optional<proc::Child> renderer;
  f.edit(3, [&](state::PlaySession& p) { renderer = p.render_child.handoff([](proc::Child&) {}); });
  ASSERT_TRUE(renderer);
  auto running = renderer->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running) << "the renderer exited";
  play::stop_render_child(*renderer);
}

}  // namespace
}  // namespace quillory::session_cmds
QUILLORY_GCC12_COROUTINE_FRAMES_END
