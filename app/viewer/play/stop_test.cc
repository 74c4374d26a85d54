// stop_stream on records built as the play start builds them, with
// stand-in renderers and players.
#include "app/viewer/play/stop.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/viewer/controllers/pads.h"
#include "app/viewer/play/resident.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/play_ui.h"
#include "testing/temp_dir.h"

namespace quillory::play {
namespace {

namespace wire = quillory_core::service::wire;
using quillory_testing::eventually;
using quillory_testing::RecordingUi;

struct Stop : ::testing::Test {
  quillory_testing::TempDir dir;
  controllers::Locks locks;  // before the runtime, whose stops drop bindings in it
  rt::Runtime runtime{{.worker_threads = 1, .name = "stop"}};
  state::AppState state;
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
  PlayContext ctx{.state = &state, .executor = runtime.executor(), .ui = ui, .locks = &locks};
  rt::Receiver<wire::InputEvent> input_rx;

  fs::path file(const std::string& name) {
    const auto p = dir.path() / name;
    std::ofstream(p) << "v=0\n";
    return p;
  }
  // A record with its input queue (receiver kept here) and, when asked, a renderer.
  state::PlaySession& insert(std::uint64_t id, bool with_renderer) {
    auto [tx, rx] = rt::Channel<wire::InputEvent>::bounded(256);
    state::PlaySession play{.input_tx = std::move(tx),
                            .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}};
    input_rx = std::move(rx);
    if (with_renderer) {
      const auto log = (dir.path() / "r.log").string();
      auto child = quillory_testing::spawn_fake_renderer(log);
      play.render_stdin->value = std::move(child.stdin_pipe());
      play.render_child = process::OwnedChild(std::move(child));
      play.reader_id = std::make_shared<std::atomic<std::uint64_t>>(id);
    }
    play.sdp_path = file("video.sdp");
    play.sdp_files->value.push_back(file("audio-4000.sdp"));
    std::lock_guard lock(state.plays_mu);
    return state.plays.emplace(id, std::move(play)).first->second;
  }
  void stop(std::uint64_t id) { runtime.block_on(stop_stream(ctx, id)); }
};

TEST_F(Stop, ParksTheRendererClosesTheQueuesAndRemovesTheFiles) {
  auto& play = insert(3, true);
  auto alive = play.alive;
  state.active_play = 3;
  stop(3);
  EXPECT_FALSE(alive->load());
  EXPECT_EQ(state.active_play.load(), 0u);
  EXPECT_TRUE(state.plays.empty());
  EXPECT_EQ(input_rx.try_recv().error(), rt::TryRecvError::Closed);
  EXPECT_FALSE(fs::exists(dir.path() / "video.sdp"));
  EXPECT_FALSE(fs::exists(dir.path() / "audio-4000.sdp"));
  {
    std::lock_guard lock(state.resident_mu);
    ASSERT_EQ(state.resident.size(), 1u);
    EXPECT_EQ(state.resident[0].container_id, 3u);
  }
  // the container stays with the renderer, hidden
  EXPECT_EQ(ui->calls(), (std::vector<std::string>{"hide 3", "teardown 3"}));
  EXPECT_TRUE(eventually([&] { return quillory_testing::slurp(dir.path() / "r.log") == "hide\n"; }));

  // Again: no record, so only the surface and the container of that id.
  stop(3);
  EXPECT_EQ(ui->calls(), (std::vector<std::string>{"hide 3", "teardown 3", "teardown 3", "destroy 3"}));
  while (auto e = take_resident(state)) stop_render_child(e->child);
}

TEST_F(Stop, WithoutARendererTheContainerGoesAndAnotherActivePlayStays) {
  insert(4, false);
  state.active_play = 9;
  stop(4);
  EXPECT_EQ(state.active_play.load(), 9u);
  EXPECT_EQ(ui->calls(), (std::vector<std::string>{"teardown 4", "destroy 4"}));
}

TEST_F(Stop, ThePlaysControllerAndDeviceLocksGoAndOtherPlaysKeepTheirs) {
  insert(6, false);
  locks.set_controller("pad-a", 6);
  locks.set_controller("pad-b", 8);
  locks.set_kbm("Keyboard", 6);
  stop(6);
  EXPECT_EQ(locks.controller_owner("pad-a"), std::nullopt);
  EXPECT_EQ(locks.controller_owner("pad-b"), 8u);
  EXPECT_EQ(locks.kbm_owner("Keyboard"), std::nullopt);
}

TEST_F(Stop, TheAudioDecoderIsKilledAndReapedBeforeTheAnswer) {
  auto& play = insert(5, false);
  proc::Command cmd("sleep");
  cmd.arg("30");
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  play.audio_child = process::OwnedChild(std::move(*child));
  stop(5);
  EXPECT_NE(::kill(pid, 0), 0);  // neither running nor a zombie
}

}  // namespace
}  // namespace quillory::play
