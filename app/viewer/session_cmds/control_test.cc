// The control commands against play records whose queues the test reads and
// a renderer input that is a real pipe.
#include "app/viewer/session_cmds/control.h"

#include <gtest/gtest.h>

#include "app/viewer/play/play_test_support.h"
#include "app/viewer/session_cmds/test_support.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "testing/eventually.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quillory::session_cmds {
namespace {

namespace r = state::restream;
using namespace std::chrono_literals;
using test::Plays;
using quillory::play::hold::test::FakeRenderer;

struct Control : ::testing::Test, Plays {
  FakeRenderer renderer;
  void give_pipe(std::uint64_t id) {
    edit(id, [this](state::PlaySession& p) { p.render_stdin = renderer.input; });
  }
};

TEST_F(Control, RendererLinesKeepTheirTextOnOneLine) {
  struct Case {
    const char* name;
    std::function<void(state::AppState&, std::uint64_t)> call;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"banner trimmed, line feed a space",
       [](auto& s, auto id) { render_banner(s, id, "  Host\nrebooting  "); }, {"banner Host rebooting"}},
      {"toast keeps its outer spaces", [](auto& s, auto id) { render_toast(s, id, "  Host\nrebooting  "); },
       {"toast   Host rebooting  "}},
      {"blank banner clears", [](auto& s, auto id) { render_banner(s, id, " \n\t "); }, {"banner "}},
      {"hint engage", [](auto& s, auto id) { render_hint(s, id, "engage"); }, {"engaged 1", "hint engage"}},
      {"hint in other letter case", [](auto& s, auto id) { render_hint(s, id, "Engage"); },
       {"engaged 0", "hint click"}},
      {"hint of another kind", [](auto& s, auto id) { render_hint(s, id, "click"); }, {"engaged 0", "hint click"}},
      {"pacing on", [](auto& s, auto id) { set_frame_pacing(s, id, true); }, {"pace 1"}},
      {"pacing off", [](auto& s, auto id) { set_frame_pacing(s, id, false); }, {"pace 0"}},
  };
  add_play(1);
  give_pipe(1);
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(state, 1);
    const auto lines = renderer.lines();
    ASSERT_EQ(lines.size(), seen + c.want.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()), c.want);
    seen = lines.size();
  }
  // Unknown plays and plays without a pipe get nothing, and nothing fails.
  render_banner(state, 99, "x");
  add_play(2);
  render_toast(state, 2, "x");
  EXPECT_EQ(renderer.lines().size(), seen);
}

TEST_F(Control, FramePacingWithoutAPipeStillUpdatesTheSeed) {
  add_play(4);
  set_frame_pacing(state, 4, false);
  state::RenderSeed seed;
  edit_member(4, &state::PlaySession::render_seed, [&](const state::RenderSeed& v) { seed = v; });
  EXPECT_EQ(seed.pacing, state::Pacing::Off);
}

TEST_F(Control, CommandsPutTheirRequestsIntoTheRestreamQueue) {
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<Answer>(Plays&)> call;
    state::Restream want;
  };
  const std::vector<Case> cases{
      {"window 0", [](Plays& f) { return set_play_window(f.ctx, 1, 0); }, r::Window{std::nullopt}},
      {"window absent", [](Plays& f) { return set_play_window(f.ctx, 1, std::nullopt); }, r::Window{std::nullopt}},
      {"window id", [](Plays& f) { return set_play_window(f.ctx, 1, 0x1c00007); }, r::Window{0x1c00007}},
      {"adapt with a zero size is off", [](Plays& f) { return set_play_adapt(f.ctx, 1, 0, 720, true); },
       r::Adapt{.on = false, .width = 0, .height = 720}},
      {"adapt", [](Plays& f) { return set_play_adapt(f.ctx, 1, 1280, 720, true); },
       r::Adapt{.on = true, .width = 1280, .height = 720}},
      {"adapt off", [](Plays& f) { return set_play_adapt(f.ctx, 1, 1280, 720, false); },
       r::Adapt{.on = false, .width = 1280, .height = 720}},
      {"resolution", [](Plays& f) { return set_play_resolution(f.state, 1, 1920, 1080); }, r::Resolution{1920, 1080}},
      {"fps", [](Plays& f) { return set_play_fps(f.state, 1, 0); }, r::Fps{0}},
      {"bitrate", [](Plays& f) { return set_play_bitrate(f.state, 1, 8000); }, r::Bitrate{8000}},
      {"audio", [](Plays& f) { return set_play_audio(f.state, 1, true, false); }, r::Audio{true, false}},
      {"quality latency", [](Plays& f) { return set_play_quality(f.state, 1, "latency"); },
       r::Quality{wire::QualityPref::Latency}},
      {"quality quality", [](Plays& f) { return set_play_quality(f.state, 1, "quality"); },
       r::Quality{wire::QualityPref::Quality}},
      {"quality capitalised", [](Plays& f) { return set_play_quality(f.state, 1, "Latency"); },
       r::Quality{wire::QualityPref::Balanced}},
      {"quality empty", [](Plays& f) { return set_play_quality(f.state, 1, ""); },
       r::Quality{wire::QualityPref::Balanced}},
  };
  auto& q = add_play(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = run(c.call(*this));
    ASSERT_TRUE(done) << done.error();
    auto got = drain(q.restream_rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == c.want);
  }
  // A capture change without a recorded codec respawns nothing.
  EXPECT_TRUE(ui->calls().empty());
}

TEST_F(Control, UnknownPlaysAndClosedQueuesAnswerTheirTexts) {
  auto& q = add_play(5);
  EXPECT_EQ(run(set_play_fps(state, 77, 30)).error(), "session not found");
  EXPECT_EQ(run(set_play_window(ctx, 77, 3)).error(), "session not found");
  EXPECT_EQ(run(reverse_play(state, 77, "123 456 789")).error(), "session not found");
  EXPECT_EQ(run(request_play_keyframe(state, 77)).error(), "session not found");
  EXPECT_EQ(run(host_window_list(ctx, 77)).error(), "session not found");
  q.restream_rx = {};
  q.data_rx = {};
  q.window_rx = {};
  EXPECT_EQ(run(set_play_fps(state, 5, 30)).error(), "channel closed");
  EXPECT_EQ(run(set_play_adapt(ctx, 5, 1, 1, true)).error(), "session not found");
  EXPECT_EQ(run(reverse_play(state, 5, "x")).error(), "channel closed");
  EXPECT_EQ(run(request_play_keyframe(state, 5)).error(), "channel closed");
  EXPECT_EQ(run(host_window_list(ctx, 5)).error(), "session not found");
}

TEST_F(Control, SideMessagesGoThroughTheDataQueue) {
  auto& q = add_play(6);
  ASSERT_TRUE(run(request_play_keyframe(state, 6)));
  ASSERT_TRUE(run(reverse_play(state, 6, "123 456 789")));
  EXPECT_EQ(drain(q.data_rx), (std::vector<wire::DataMsg>{wire::DataMsg(wire::data::MediaNack{{0}}),
                                                         wire::DataMsg(wire::data::ReverseRequest{"123 456 789"})}));
}

TEST_F(Control, AFullQueueIsWaitedFor) {
  auto& q = add_play(7, 1);
  ASSERT_TRUE(run(set_play_fps(state, 7, 30)));
  auto second = rt::spawn(runtime, set_play_fps(state, 7, 60), "second");
  ASSERT_TRUE(quillory_testing::eventually([&] { return q.restream_rx.size() == 1; }));
  EXPECT_FALSE(second.is_finished());  // it cannot have got in: the queue holds one
  // One at a time: the waiting request may take the freed room at once.
  auto first = q.restream_rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first == state::Restream(r::Fps{30}));
  auto done = second.block();
  EXPECT_TRUE(done);
  auto next = q.restream_rx.try_recv();
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next == state::Restream(r::Fps{60}));
}

TEST_F(Control, AnEncoderChangeBlinksTheContainerUnlessThePlayEnds) {
  auto& q = add_play(8);
  add_play(9);
  ASSERT_TRUE(run(set_play_encoder(ctx, 8, "x264")));
  ASSERT_TRUE(run(set_play_encoder(ctx, 9, "nvenc")));
  EXPECT_TRUE(drain(q.restream_rx)[0] == state::Restream(r::Encoder{"x264"}));
  ASSERT_TRUE(clock.wait_for_timers(2));
  EXPECT_EQ(ui->calls(), (std::vector<std::string>{"hide 8", "hide 9"}));
  remove(9);  // play 9 ends within the 1.2 s
  clock.advance(kEncoderBlink);
  ASSERT_TRUE(quillory_testing::eventually([&] { return clock.pending_timers() == 0 && ui->calls().size() == 3; }));
  EXPECT_EQ(ui->calls(), (std::vector<std::string>{"hide 8", "hide 9", "show 8"}));
  // A failed request blinks nothing.
  EXPECT_FALSE(run(set_play_encoder(ctx, 9, "x264")));
  EXPECT_EQ(ui->calls().size(), 3u);
}

TEST_F(Control, TheWindowListIsTheHostsAnswerOrEmpty) {
  auto& q = add_play(10);
  // Answered.
  auto asking = rt::spawn(runtime, host_window_list(ctx, 10), "list");
  auto reply = runtime.block_on(q.window_rx.recv());
  ASSERT_TRUE(reply);
  const std::vector<wire::WindowInfo> windows{{.hwnd = 7, .title = "Editor"}, {.hwnd = 3, .title = "Shell"}};
  ASSERT_TRUE(reply->send(windows));
  EXPECT_EQ(asking.block(), windows);
  // The loop dropped the request.
  asking = rt::spawn(runtime, host_window_list(ctx, 10), "list");
  { auto dropped = runtime.block_on(q.window_rx.recv()); }
  EXPECT_EQ(asking.block(), std::vector<wire::WindowInfo>{});
  // Never answered: [] after 5 s.
  asking = rt::spawn(runtime, host_window_list(ctx, 10), "list");
  auto kept = runtime.block_on(q.window_rx.recv());
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(kWindowListWait - 1ms);
  EXPECT_FALSE(asking.is_finished());
  clock.advance(1ms);
  EXPECT_EQ(asking.block(), std::vector<wire::WindowInfo>{});
}

}  // namespace
}  // namespace quillory::session_cmds
QUILLORY_GCC12_COROUTINE_FRAMES_END
