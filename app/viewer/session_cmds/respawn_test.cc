// Renderer respawns with stand-in renderer programs that record their
// arguments and their input, on the manual clock.
#include "app/viewer/session_cmds/respawn.h"

#include <signal.h>

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "app/viewer/play/resident.h"
#include "app/viewer/session_cmds/control.h"
#include "app/viewer/session_cmds/test_support.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/procfs.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::session_cmds {
namespace {

using namespace std::chrono_literals;
using quillory_testing::eventually;

constexpr std::uint64_t kPlay = 3;

struct Respawn : ::testing::Test, test::Plays {
  fs::path program = fake_renderer();
  std::string old_log = (dir.path() / "old.lines").string();
  std::shared_ptr<quillory_testing::LogCapture> logs = quillory_testing::capture_logs("quillory::session_cmds");

  Respawn() { logs->take(); }
  ~Respawn() override {
    std::optional<proc::Child> left;
    {
      std::lock_guard lock(state.plays_mu);
      auto it = state.plays.find(kPlay);
      if (it != state.plays.end() && it->second.render_child.has_child()) {
        left = it->second.render_child.handoff([](proc::Child&) {});
      }
    }
    if (left) play::stop_render_child(*left);
  }

  // A stand-in renderer that has set up its SIGTERM handling: the line it
  // copied proves its copier runs.
  static proc::Child ready_fake(const std::string& log) {
    auto child = quillory_testing::spawn_fake_renderer(log);
    (void)::write(child.stdin_pipe().get(), "ready\n", 6);
    EXPECT_TRUE(eventually([&] { return slurp_or_empty(log) == "ready\n"; }));
    return child;
  }
  // This process's children that have not exited (orphaned copiers of the
  // stand-ins come to it and stay zombies).
  static std::vector<pid_t> live_children() {
    std::vector<pid_t> out;
    for (pid_t c : quillory_testing::children()) {
      const std::string stat = quillory_testing::slurp("/proc/" + std::to_string(c) + "/stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && stat.compare(close + 1, 2, " Z") != 0) out.push_back(c);
    }
    return out;
  }
  // The respawned renderers' argument lines, once `n` of them were written.
  std::vector<std::string> args_when(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return args().size() >= n; }));
    return args();
  }

  // Play kPlay with a running stand-in renderer (unless `with_child` is
  // false), recorded codec `codec` and the stand-in program for respawns.
  void play_with(bool with_child, std::string codec) {
    add_play(kPlay);
    std::optional<proc::Child> old;
    if (with_child) old = ready_fake(old_log);
    if (old) {
      edit_member(kPlay, &state::PlaySession::render_stdin,
                  [&](std::optional<proc::Fd>& in) { in = std::move(old->stdin_pipe()); });
    }
    edit_member(kPlay, &state::PlaySession::render_codec, [&](std::string& c) { c = std::move(codec); });
    edit(kPlay, [&](state::PlaySession& p) {
      if (old) p.render_child = process::OwnedChild(std::move(*old));
      p.render_program = program.string();
      p.video_port = 5004;
      p.render_wid = 0x2a;
      p.game_mode = false;
    });
  }

  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::istringstream in(slurp_or_empty(program.string() + ".args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string recorded_codec() {
    std::string out;
    edit_member(kPlay, &state::PlaySession::render_codec, [&](const std::string& c) { out = c; });
    return out;
  }
  bool has_child() {
    bool has = false;
    edit(kPlay, [&](state::PlaySession& p) { has = p.render_child.has_child(); });
    return has;
  }
  rt::Task<void> start(std::string codec) {
    return rt::spawn(runtime, respawn_render_for_codec(ctx, kPlay, std::move(codec)), "respawn");
  }
};

TEST_F(Respawn, InstallsANewRendererWithTheSeedAndShowsItASecondLater) {
  play_with(true, "h264");
  edit_member(kPlay, &state::PlaySession::render_seed, [](state::RenderSeed& s) { s.fit_mode = "contain"; });
  // Pacing changed while the play had no pipe to tell: the seed keeps it.
  edit_member(kPlay, &state::PlaySession::render_stdin, [](std::optional<proc::Fd>& in) { in.reset(); });
  set_frame_pacing(state, kPlay, false);

  auto task = start("h265");
  ASSERT_TRUE(clock.wait_for_timers(1));  // installed, waiting to show
  EXPECT_TRUE(eventually([&] { return slurp_or_empty(old_log).ends_with("term\n"); }));
  const auto a = args_when(1);
  ASSERT_EQ(a.size(), 1u);
  std::optional<fs::path> sdp;
  std::vector<fs::path> files;
  edit(kPlay, [&](state::PlaySession& p) { sdp = p.sdp_path; });
  edit_member(kPlay, &state::PlaySession::sdp_files, [&](const std::vector<fs::path>& v) { files = v; });
  ASSERT_TRUE(sdp);
  EXPECT_EQ(a[0], sdp->string() + " --wid 0x2a --mode remote --pace on");
  EXPECT_NE(quillory_testing::slurp(*sdp).find("H265/90000"), std::string::npos);
  EXPECT_EQ(files, std::vector<fs::path>{*sdp});
  EXPECT_EQ(recorded_codec(), "h265");
  EXPECT_TRUE(has_child());
  EXPECT_TRUE(eventually([&] { return slurp_or_empty(program.string() + ".lines") == "pace 0\nfit contain\n"; }));
  EXPECT_EQ(ui->calls(), std::vector<std::string>{"hide 3"});
  clock.advance(kRespawnReveal);
  task.block();
  EXPECT_EQ(ui->calls(), (std::vector<std::string>{"hide 3", "show 3"}));
  EXPECT_EQ(logs->take(), std::vector<std::string>{"renderer respawned for codec switch id=3 codec=h265 respawned=true"});
  // Control lines now reach the new renderer.
  render_toast(state, kPlay, "hello");
  EXPECT_TRUE(eventually([&] { return slurp_or_empty(program.string() + ".lines").ends_with("toast hello\n"); }));
}

TEST_F(Respawn, PacingFollowsTheEnvironment) {
  play_with(false, "h264");
  ctx.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "QUILLORY_PACE") return "TRUE";
    return std::nullopt;
  };
  auto task = start("h264");
  ASSERT_TRUE(clock.wait_for_timers(1));
  ASSERT_EQ(args_when(1).size(), 1u);
  EXPECT_TRUE(args()[0].ends_with(" --mode remote --pace off")) << args()[0];
  clock.advance(kRespawnReveal);
  task.block();
}

TEST_F(Respawn, NoRendererAndNoRecordedCodecIsLeftAlone) {
  play_with(false, "");
  runtime.block_on(respawn_render_for_codec(ctx, kPlay, "h265"));
  runtime.block_on(resync_renderer(ctx, "", kPlay));
  runtime.block_on(respawn_render_for_codec(ctx, 404, "h265"));  // no such play
  EXPECT_TRUE(args().empty());
  EXPECT_TRUE(ui->calls().empty());
  EXPECT_EQ(recorded_codec(), "");
}

TEST_F(Respawn, AFailedStartShowsTheContainerAndLeavesNoRenderer) {
  for (bool with_child : {true, false}) {
    SCOPED_TRACE(with_child ? "with an old renderer" : "without one");
    remove(kPlay);
    ui = std::make_shared<quillory_testing::RecordingUi>();
    ctx.play.ui = ui;
    play_with(with_child, "h264");
    edit(kPlay, [&](state::PlaySession& p) { p.render_program = (dir.path() / "missing-render").string(); });
    runtime.block_on(respawn_render_for_codec(ctx, kPlay, "av1"));
    EXPECT_EQ(ui->calls(), (std::vector<std::string>{"hide 3", "show 3"}));
    EXPECT_FALSE(has_child());
    EXPECT_EQ(recorded_codec(), "h264");
    EXPECT_EQ(logs->take(),
              std::vector<std::string>{"renderer respawn failed after killing old renderer id=3 codec=av1"});
    if (with_child) {
      EXPECT_TRUE(eventually([&] { return slurp_or_empty(old_log).ends_with("term\n"); }));
    }
  }
}

TEST_F(Respawn, TwoQuickChangesRespawnOneAfterTheOther) {
  std::ofstream(program) << "#!/bin/sh\necho \"$$ $*\" >> \"$0.args\"\nexec cat >> \"$0.lines\"\n";
  play_with(true, "h264");
  auto first = start("h265");
  ASSERT_TRUE(clock.wait_for_timers(1));  // the first holds the lock through its reveal wait
  auto second = start("av1");
  ASSERT_TRUE(eventually([&] {
    std::shared_ptr<rt::Semaphore> lock;
    edit(kPlay, [&](state::PlaySession& p) { lock = p.respawn_lock; });
    return lock->waiting() == 1;
  }));
  ASSERT_EQ(args_when(1).size(), 1u);  // the second waits for the first
  const pid_t first_pid = std::stoi(args()[0]);
  clock.advance(kRespawnReveal);
  first.block();
  ASSERT_TRUE(clock.wait_for_timers(1));
  ASSERT_EQ(args_when(2).size(), 2u);
  EXPECT_NE(args()[1].find(" --mode remote"), std::string::npos);
  EXPECT_EQ(recorded_codec(), "av1");
  // The second stopped the renderer the first started.
  EXPECT_TRUE(eventually([&] { return ::kill(first_pid, 0) != 0; }));
  clock.advance(kRespawnReveal);
  second.block();
  EXPECT_EQ(ui->calls(), (std::vector<std::string>{"hide 3", "show 3", "hide 3", "show 3"}));
}

// The shell of the play code with a hook on hiding the container, which a
// respawn does right before it stops the old renderer.
class HookUi final : public play::PlayUi {
 public:
  HookUi(std::shared_ptr<quillory_testing::RecordingUi> inner, std::function<void()> on_hide)
      : inner_(std::move(inner)), on_hide_(std::move(on_hide)) {}
  void destroy_native_container(std::uint64_t id) override { inner_->destroy_native_container(id); }
  void rename_native_container(std::uint64_t from, std::uint64_t to) override {
    inner_->rename_native_container(from, to);
  }
  void set_container_visible(std::uint64_t id, bool visible) override {
    inner_->set_container_visible(id, visible);
    if (!visible && on_hide_) on_hide_();
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> window_xid() override { return inner_->window_xid(); }
  boost::asio::awaitable<std::optional<std::uint64_t>> create_native_container(std::uint64_t id) override {
    return inner_->create_native_container(id);
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> container_xid(std::uint64_t id) override {
    return inner_->container_xid(id);
  }
  boost::asio::awaitable<std::expected<void, std::string>> install_single_surface(std::uint64_t id,
                                                                                 std::string sdp) override {
    return inner_->install_single_surface(id, std::move(sdp));
  }
  boost::asio::awaitable<void> teardown_single_surface(std::uint64_t id) override {
    return inner_->teardown_single_surface(id);
  }
  void emit(std::string_view name, std::string payload) override { inner_->emit(name, std::move(payload)); }
  boost::asio::awaitable<std::uint32_t> auto_fps() override { return inner_->auto_fps(); }
  std::shared_ptr<native_view::render_stats::StatusSink> status_sink() override { return inner_->status_sink(); }

 private:
  std::shared_ptr<quillory_testing::RecordingUi> inner_;
  std::function<void()> on_hide_;
};

TEST_F(Respawn, APlayThatEndsWhileTheOldRendererStopsGetsNoRendererAndKeepsNoFile) {
  play_with(true, "h264");
  std::shared_ptr<std::atomic<bool>> alive;
  edit(kPlay, [&](state::PlaySession& p) { alive = p.alive; });
  ctx.play.ui = std::make_shared<HookUi>(ui, [alive] { alive->store(false); });
  runtime.block_on(respawn_render_for_codec(ctx, kPlay, "h265"));
  EXPECT_TRUE(eventually([&] { return slurp_or_empty(old_log).ends_with("term\n"); }));
  EXPECT_TRUE(args().empty());
  EXPECT_EQ(ui->calls(), std::vector<std::string>{"hide 3"});  // stays hidden
  EXPECT_TRUE(sdp_files_on_disk().empty());
  EXPECT_FALSE(has_child());
}

TEST_F(Respawn, ARendererThatCannotGoInIsStoppedAndItsFileRemoved) {
  // Another renderer got into the play while this one started.
  play_with(false, "h264");
  pid_t injected = 0;
  ctx.play.ui = std::make_shared<HookUi>(ui, [this, &injected] {
    auto other = ready_fake(old_log);
    injected = other.pid();
    edit(kPlay, [&](state::PlaySession& p) { p.render_child = process::OwnedChild(std::move(other)); });
  });
  runtime.block_on(respawn_render_for_codec(ctx, kPlay, "h265"));
  ASSERT_NE(injected, 0);
  // The one started here is stopped and reaped: the injected one is the only child left.
  EXPECT_TRUE(eventually([&] { return live_children() == std::vector<pid_t>{injected}; }));
  EXPECT_TRUE(sdp_files_on_disk().empty());
  EXPECT_EQ(recorded_codec(), "h264");
  EXPECT_EQ(ui->calls(), std::vector<std::string>{"hide 3"});
}

}  // namespace
}  // namespace quillory::session_cmds
QUILLORY_GCC12_COROUTINE_FRAMES_END
