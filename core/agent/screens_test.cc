#include "core/agent/screens.h"

#include <gtest/gtest.h>

#include "testing/env.h"

namespace quillory_core::agent::screens {
namespace {

using quillory_testing::FakeTools;
using quillory_testing::ScopedEnv;

TEST(ScreensList, OneOutputIsTheWholeDesktop) {
  ScopedEnv x11("XDG_SESSION_TYPE", "x11");
  FakeTools tools;
  tools.script("xrandr", "echo 'Screen 0: minimum 8 x 8, current 1024 x 768'\n"
                         "echo 'screen connected primary 1024x768+0+0 0mm x 0mm'");
  EXPECT_EQ(list(), (std::vector<Screen>{{.name = "screen", .width = 1024, .height = 768, .primary = true}}));
}

TEST(ScreensList, PrimaryComesFirstWithPlacements) {
  ScopedEnv x11("XDG_SESSION_TYPE", "x11");
  FakeTools tools;
  tools.script("xrandr", "echo 'DP-1 connected 1000x500+0+0 0mm x 0mm'\n"
                         "echo 'HDMI-1 connected primary 3000x1000+1000+0 0mm x 0mm'");
  const auto got = list();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Screen{.placement = Placement{0.25, 0.0, 0.75, 1.0},
                            .name = "HDMI-1",
                            .pixels = Pixels{1000, 0, 3000, 1000},
                            .width = 3000,
                            .height = 1000,
                            .primary = true}));
  EXPECT_EQ(got[1], (Screen{.placement = Placement{0.0, 0.0, 0.25, 0.5},
                            .name = "DP-1",
                            .pixels = Pixels{0, 0, 1000, 500},
                            .width = 1000,
                            .height = 500}));
}

TEST(ScreensList, FailingXrandrAndWaylandGiveOneUnknownScreen) {
  const std::vector<Screen> unknown{{.name = "Screen", .primary = true}};
  {
    ScopedEnv x11("XDG_SESSION_TYPE", "x11");
    FakeTools tools;
    tools.script("xrandr", "echo 'cannot open display' >&2; exit 1");
    EXPECT_EQ(list(), unknown);
  }
  {
    ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
    EXPECT_EQ(list(), unknown);
  }
  // Outputs that span nothing.
  EXPECT_EQ(from_outputs({{.name = "a"}, {.name = "b"}}), unknown);
}

TEST(ScreensPick, NumbersFromOneAndTheTextsOutside) {
  const std::vector<Screen> one{{.name = "a"}};
  const std::vector<Screen> three{{.name = "a"}, {.name = "b"}, {.name = "c"}};
  EXPECT_EQ(pick(three, 2)->name, "b");
  EXPECT_EQ(pick(one, 1)->name, "a");
  EXPECT_EQ(pick(one, 2).error(), "This machine has one display. Use display 1, not 2.");
  EXPECT_EQ(pick(one, 0).error(), "This machine has one display. Use display 1, not 0.");
  EXPECT_EQ(pick(three, 5).error(), "This machine has 3 displays (1 to 3); there is no display 5.");
}

TEST(ScreensDescribe, NumberedWithTheFirstAsMain) {
  const std::vector<Screen> two{{.name = "HDMI-1", .width = 300, .height = 100}, {.name = "DP-1"}};
  EXPECT_EQ(json::write(describe(two)),
            R"([{"height":100,"main":true,"name":"HDMI-1","number":1,"width":300},)"
            R"({"height":0,"main":false,"name":"DP-1","number":2,"width":0}])");
}

}  // namespace
}  // namespace quillory_core::agent::screens
