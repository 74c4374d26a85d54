#include "app/viewer/play/renderer_control.h"
#include "base/short_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillory::play::renderer_control {
namespace {

using state::Pacing;
using state::RenderSeed;
using state::ViewRect;

struct Pipe {
  proc::Fd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = proc::Fd(fds[0]);
    write = proc::Fd(fds[1]);
  }
  // Everything written so far (the write end is closed first).
  std::string drain() {
    write.reset();
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(read.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(RendererSeed, WritesEachPresentValueInOrder) {
  struct Case {
    RenderSeed seed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{.fit_mode = "stretch"}, "fit stretch\n"},
      {{.pacing = Pacing::Off}, "pace 0\n"},
      {{.fit_mode = "contain", .view_rect = ViewRect{-4, 2, 640, 360}, .pacing = Pacing::On},
       "pace 1\nfit contain\nviewrect -4 2 640 360\n"},
      {{.view_rect = ViewRect{0, 0, 0, 0}}, "viewrect 0 0 0 0\n"},
      // A line break in the fit text would start a control line of its own.
      {{.fit_mode = "cover\nreopen /tmp/x.sdp", .pacing = Pacing::On}, "pace 1\n"},
  };
  for (const auto& c : cases) {
    Pipe p;
    auto input = state::make_locked<std::optional<proc::Fd>>(std::move(p.write));
    seed(*input, c.seed);
    input->value.reset();
    EXPECT_EQ(p.drain(), c.want);
  }
}

TEST(RendererReopen, ModeLineOnlyWhenTheParkedModeDiffers) {
  struct Case {
    bool parked_game, game;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, true, "mode game\nreopen /run/q/video-00ff.sdp\nshow\n"},
      {true, false, "mode remote\nreopen /run/q/video-00ff.sdp\nshow\n"},
      {false, false, "reopen /run/q/video-00ff.sdp\nshow\n"},
      {true, true, "reopen /run/q/video-00ff.sdp\nshow\n"},
  };
  for (const auto& c : cases) {
    Pipe p;
    reopen(p.write.get(), c.parked_game, c.game, "/run/q/video-00ff.sdp");
    EXPECT_EQ(p.drain(), c.want) << c.parked_game << c.game;
  }
}

TEST(RendererControl, NoPipeOrAGoneRendererWritesNothingAndDoesNotFail) {
  auto empty = state::make_locked<std::optional<proc::Fd>>();
  seed(*empty, RenderSeed{.fit_mode = "stretch"});
  reopen(*empty, false, true, "/x.sdp");

  Pipe p;
  p.read.reset();  // the renderer is gone: every write fails with EPIPE
  auto input = state::make_locked<std::optional<proc::Fd>>(std::move(p.write));
  seed(*input, RenderSeed{.fit_mode = "stretch", .pacing = Pacing::On});
  reopen(*input, false, true, "/x.sdp");
  SUCCEED();
}

TEST(PaceEnv, UnsetIsOnAndOnlyTrueOnAndOneAreOn) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases{
      {std::nullopt, true}, {"true", true},   {"on", true},    {"1", true},  {"TRUE", false}, {"On", false},
      {"yes", false},       {"0", false},     {"", false},     {" 1", false}, {"\xff", true}};
  for (const auto& [value, want] : cases) EXPECT_EQ(pace_from_env(value), want) << value.value_or("(unset)");
}

}  // namespace
}  // namespace quillory::play::renderer_control
