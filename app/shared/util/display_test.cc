#include "app/shared/util/display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/shared/process/probe.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/require.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace quillory::util {
namespace {

using quillory_testing::ScopedEnv;

// A stand-in xrandr first on PATH. Each run appends its DISPLAY to runs.log
// and prints `answer`.
class FakeXrandr : public ::testing::Test {
 protected:
  void install(const std::string& answer) {
    tools_.script("xrandr", "printf '%s\\n' \"${DISPLAY-<unset>}\" >> '" + runs_log().string() +
                                "'\ncat <<'EOF'\n" + answer + "\nEOF");
  }
  // DISPLAY of every run so far, one a line.
  std::string runs() const { return quillory_testing::slurp(runs_log()); }
  std::filesystem::path runs_log() const { return tools_.dir() / "runs.log"; }

  quillory_testing::FakeTools tools_;
};

constexpr char kAnswer[] =
    "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
    "eDP-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 344mm x 194mm\n"
    "   1920x1080     75.00*+  59.96\n";

TEST_F(FakeXrandr, DisplaySizeRunsXrandrOnTheNamedDisplayOrOnColonZero) {
  install(kAnswer);
  ScopedEnv display("DISPLAY", ":42");  // never the caller's own
  EXPECT_EQ(display_size(""), (DisplaySize{1920, 1080}));
  EXPECT_EQ(display_size(":7"), (DisplaySize{1920, 1080}));
  EXPECT_EQ(runs(), ":0\n:7\n");
}

TEST_F(FakeXrandr, DisplaySizeIsNothingForAnswersWithoutAUsableSize) {
  for (const char* answer : {"Screen 0: minimum 8 x 8, maximum 32767 x 32767", "current 0 x 1080", ""}) {
    install(answer);
    EXPECT_EQ(display_size(":1"), std::nullopt) << answer;
  }
}

TEST_F(FakeXrandr, HostHzOverrideSkipsXrandrOnlyForAPositiveNumber) {
  install(kAnswer);
  const struct {
    std::optional<std::string> env;
    std::optional<std::uint32_t> want;
    bool ran;
  } cases[] = {
      {"144", 144, false}, {"+30", 30, false},
      {"0", 75, true},     {"word", 75, true}, {"-1", 75, true}, {"", 75, true}, {std::nullopt, 75, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(runs_log());
    ScopedEnv hz(kHostHzEnv, c.env);
    ScopedEnv display("DISPLAY", ":5");
    EXPECT_EQ(host_panel_hz(), c.want) << c.env.value_or("<unset>");
    // Without an override xrandr runs in this process's environment.
    EXPECT_EQ(runs(), c.ran ? ":5\n" : "") << c.env.value_or("<unset>");
  }
}

TEST(DisplayProbes, WithoutXrandrThereIsNothing) {
  quillory_testing::TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  ScopedEnv hz(kHostHzEnv, std::nullopt);
  EXPECT_EQ(display_size(""), std::nullopt);
  EXPECT_EQ(host_panel_hz(), std::nullopt);
}

TEST(DisplayRotation, ReadsQuilloryHostRotate) {
  const struct {
    std::optional<std::string> env;
    std::uint32_t want;
  } cases[] = {{std::nullopt, 0}, {"+30", 30}, {"450", 90}, {"-90", 0}, {"270", 270}, {"sideways", 0}};
  for (const auto& c : cases) {
    ScopedEnv rotate(kHostRotateEnv, c.env);
    EXPECT_EQ(display_rotation(), c.want) << c.env.value_or("<unset>");
  }
}

// The real xrandr against a virtual X server, whose one mode reports 0.00 Hz.
TEST(DisplayProbes, RealXrandrOnXvfb) {
  QUILLORY_REQUIRE(std::system("command -v xrandr >/dev/null 2>&1") == 0, "no xrandr on PATH");
  auto x = quillory_testing::Xvfb::start("1024x768x24");
  ASSERT_TRUE(x) << x.error();
  const std::string out = process::run_for_output(
      process::Command("xrandr").env("DISPLAY", x->display()), kXrandrLimit);
  ASSERT_NE(out.find("current 1024 x 768"), std::string::npos) << out;
  EXPECT_NE(out.find("0.00*"), std::string::npos) << out;
  EXPECT_EQ(current_screen_size(out), (DisplaySize{1024, 768})) << out;
  EXPECT_EQ(current_refresh_hz(out), std::nullopt) << out;

  EXPECT_EQ(display_size(x->display()), (DisplaySize{1024, 768}));
  ScopedEnv display("DISPLAY", x->display());
  ScopedEnv hz(kHostHzEnv, std::nullopt);
  EXPECT_EQ(host_panel_hz(), std::nullopt);
}

}  // namespace
}  // namespace quillory::util
