// The start-up guard with stand-in renderers and players: what a failed or
// abandoned start leaves behind, in which order it is undone, and that a
// disarmed guard undoes nothing.
#include "app/viewer/play/startup.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/play_ui.h"
#include "testing/temp_dir.h"

namespace quillory::play::startup {
namespace {

using quillory_testing::eventually;
using quillory_testing::OnTerm;
using quillory_testing::RecordingUi;

struct Guard : ::testing::Test {
  quillory_testing::TempDir dir;
  rt::Runtime runtime{{.worker_threads = 1, .name = "guard"}};
  state::AppState state;
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
  PlayContext ctx{&state, runtime.executor(), ui};

  // A stand-in that has set up its SIGTERM handling.
  proc::Child ready(const std::string& name, OnTerm on_term = OnTerm::Exit) {
    const auto log = (dir.path() / name).string();
    auto child = quillory_testing::spawn_fake_renderer(log, on_term);
    EXPECT_EQ(::write(child.stdin_pipe().get(), "x\n", 2), 2);
    EXPECT_TRUE(eventually([&] { return quillory_testing::slurp(log) == "x\n"; }));
    return child;
  }
  fs::path file(const std::string& name) {
    const auto p = dir.path() / name;
    std::ofstream(p) << "v=0\n";
    return p;
  }
  std::unique_ptr<Startup> guard(std::uint64_t id) {
    return std::make_unique<Startup>(ctx, id, false, std::make_unique<viewer::Viewer>(runtime.executor()));
  }
  std::vector<std::uint64_t> parked() {
    std::lock_guard lock(state.resident_mu);
    std::vector<std::uint64_t> out;
    for (auto& e : state.resident) out.push_back(e.container_id);
    return out;
  }
  void end_parked() {
    while (auto e = take_resident(state)) stop_render_child(e->child);
  }
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }
};

TEST_F(Guard, AFailedStartParksItsRendererAndKeepsItsContainer) {
  auto g = guard(5);
  auto child = ready("r.log");
  g->stdin_holder->value = std::move(child.stdin_pipe());
  g->renderer = std::move(child);
  const auto sdp = file("video.sdp");
  g->sdp_files->value.push_back(sdp);
  auto task = g->begin_cleanup();
  ASSERT_TRUE(task);
  EXPECT_FALSE(g->begin_cleanup());  // one clean-up only
  ASSERT_TRUE(runtime.block_on(task->join()));
  EXPECT_EQ(parked(), (std::vector<std::uint64_t>{5}));
  EXPECT_FALSE(fs::exists(sdp));
  EXPECT_EQ(ui->calls(), (std::vector<std::string>{"hide 5"}));  // no surface asked for, container kept hidden
  EXPECT_TRUE(eventually([&] { return quillory_testing::slurp(dir.path() / "r.log") == "x\nhide\n"; }));
  end_parked();
}

TEST_F(Guard, ARendererThatExitedIsNotParkedAndItsContainerGoes) {
  auto g = guard(6);
  proc::Command cmd("true");
  cmd.stdin_from(proc::Stdio::Pipe);
  auto child = proc::spawn(cmd);
  ASSERT_TRUE(child);
  g->stdin_holder->value = std::move(child->stdin_pipe());
  ASSERT_TRUE(child->wait());
  g->renderer = std::move(*child);
  g->surface_requested = true;
  auto task = g->begin_cleanup();
  ASSERT_TRUE(task);
  ASSERT_TRUE(runtime.block_on(task->join()));
  EXPECT_TRUE(parked().empty());
  EXPECT_EQ(ui->calls(), (std::vector<std::string>{"teardown 6", "destroy 6"}));
}

TEST_F(Guard, PlayerThenDecoderAreStoppedBeforeTheFilesGo) {
  auto g = guard(7);
  auto player = ready("mpv.log", OnTerm::Ignore);  // holds the clean-up for its whole grace
  auto decoder = ready("audio.log");
  const pid_t player_pid = player.pid(), decoder_pid = decoder.pid();
  g->mpv = std::move(player);
  g->audio = std::move(decoder);
  const auto sdp = file("video.sdp"), audio_sdp = file("audio-5000.sdp"), sock = file("quillory-mpv-7.sock");
  g->sdp_files->value = {sdp, audio_sdp};
  g->mpv_socket = sock;
  auto task = g->begin_cleanup();
  ASSERT_TRUE(task);
  // The player ignores SIGTERM for 60 × 10 ms: its files are still there.
  EXPECT_TRUE(fs::exists(sdp) && fs::exists(audio_sdp) && fs::exists(sock));
  ASSERT_TRUE(runtime.block_on(task->join()));
  EXPECT_TRUE(gone(player_pid));
  EXPECT_TRUE(gone(decoder_pid));
  EXPECT_FALSE(fs::exists(sdp) || fs::exists(audio_sdp) || fs::exists(sock));
  EXPECT_EQ(ui->calls(), (std::vector<std::string>{"destroy 7"}));
}

TEST_F(Guard, AnAbandonedStartReturnsItsCandidateAsTheNewestAndKeepsTheContainer) {
  state.pane_count = 1;
  ASSERT_TRUE(park_resident_renderer(ctx, 1, ready("old.log"), state::make_locked<std::optional<proc::Fd>>(),
                                     nullptr, false));
  auto candidate = take_resident(state);
  ASSERT_TRUE(candidate);
  ASSERT_TRUE(park_resident_renderer(ctx, 2, ready("other.log"), state::make_locked<std::optional<proc::Fd>>(),
                                     nullptr, false));
  {
    auto g = guard(8);
    g->resident = std::move(candidate);
  }  // dropped armed: the clean-up runs detached
  // Back as the newest; the pane count of 1 reaped the other one.
  EXPECT_EQ(parked(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(eventually([&] { return ui->calls() == std::vector<std::string>{"hide 1", "hide 2", "destroy 2"}; }));
  end_parked();
}

TEST_F(Guard, ADisarmedGuardUndoesNothing) {
  const auto sdp = file("video.sdp");
  {
    auto g = guard(9);
    g->sdp_files->value.push_back(sdp);
    g->cell = std::make_shared<std::atomic<std::uint64_t>>(9);
    g->disarm();
    EXPECT_FALSE(g->begin_cleanup());
  }
  EXPECT_TRUE(fs::exists(sdp));
  EXPECT_TRUE(ui->calls().empty());
  EXPECT_TRUE(parked().empty());
}

}  // namespace
}  // namespace quillory::play::startup
