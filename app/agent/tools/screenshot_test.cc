// The screenshot tool on a real X server (Xvfb) grabbed by the real ffmpeg
// with x11grab, its JPEGs decoded back by libjpeg. xrandr is a stand-in that
// describes the outputs; the tool's waits run on a manual clock that the
// test moves to each next sleep's end, so the times in the answers are exact.

#include "app/agent/tools/screenshot.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "app/agent/tools/agent.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/jpeg_file.h"
#include "testing/require.h"
#include "testing/xvfb_test.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

#include "testing/x11.h"

namespace quillory::agent::screenshot {
namespace {

using namespace std::chrono_literals;
using quillory_testing::ScopedEnv;

class ScreenshotTest : public quillory_testing::XvfbTest {
 protected:
  void SetUp() override { QUILLORY_REQUIRE(::access("/usr/bin/ffmpeg", X_OK) == 0, "no ffmpeg"); }
  void start(const std::string& geometry, const std::string& xrandr) {
    ASSERT_NO_FATAL_FAILURE(start_xvfb(geometry));
    tools.script("xrandr", xrandr);
    painter = XOpenDisplay(xvfb->display().c_str());
    ASSERT_NE(painter, nullptr);
    quillory_testing::fill_screen(painter, 0x202020);
    app.allow_agent = [this] { return agent_on.load(); };
    app.clock = &clock;
    app.runtime = &runtime;
    app.private_tmp = &private_tmp;
  }
  void TearDown() override {
    if (painter != nullptr) XCloseDisplay(painter);
  }

  // The tool, with the manual clock moved to each next timer (see
  // drive_clock_until_done).
  Outcome shoot(json::Value args, const std::function<void(rt::Clock::duration)>& tick = {},
                rt::Clock::duration step = {}) {
    Outcome out;
    quillory_testing::drive_clock_until_done(clock, [&] { out = runtime.block_on(take(app, view, args)); }, tick, step);
    return out;
  }
  std::string error(json::Value args) {
    auto out = shoot(std::move(args));
    return out ? std::string("<ok>") : out.error();
  }
  static quillory_testing::Jpeg picture(const json::Value& out) {
    auto bytes = text::base64_decode(out["jpeg_base64"].get<std::string>());
    EXPECT_TRUE(bytes) << bytes.error();
    auto jpeg = quillory_testing::decode_jpeg(bytes.value_or(std::vector<std::uint8_t>{}));
    EXPECT_TRUE(jpeg);
    return jpeg.value_or(quillory_testing::Jpeg{});
  }

  static constexpr const char* kOne = "echo 'screen connected primary 1280x720+0+0 0mm x 0mm'";
  static constexpr const char* kTwo =
      "echo 'L connected primary 640x720+0+0 0mm x 0mm'\necho 'R connected 640x720+640+0 0mm x 0mm'";

  ScopedEnv session{"XDG_SESSION_TYPE", "x11"};
  quillory_testing::FakeTools tools;
  ::Display* painter = nullptr;
  std::atomic<bool> agent_on{true};
  rt::ManualClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2, .name = "test"}};
  private_tmp::PrivateTmp private_tmp{rt::system_clock()};
  App app;
  View view;
};

TEST_F(ScreenshotTest, WidthLimitsAndTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(start("4000x400x24", "echo 'screen connected primary 4000x400+0+0 0mm x 0mm'"));
  struct Case {
    json::Value max_width;
    int width;
  };
  const std::vector<Case> cases{{100, 320}, {5000, 3840}, {"800", 1280}, {nullptr, 1280}, {1000, 1000}};
  std::string last_id;
  for (const auto& c : cases) {
    auto out = shoot({{"max_width", c.max_width}});
    ASSERT_TRUE(out) << out.error();
    const auto jpeg = picture(*out);
    EXPECT_EQ(jpeg.width, c.width) << c.max_width;
    EXPECT_EQ((*out)["width"], c.width);
    EXPECT_EQ((*out)["height"], jpeg.height);
    EXPECT_EQ((*out)["display"], 1);
    EXPECT_EQ((*out)["displays"], (json::Value::parse(
                                      R"([{"number":1,"name":"screen","width":4000,"height":400,"main":true}])")));
    EXPECT_FALSE(out->contains("region"));
    EXPECT_FALSE(out->contains("changed"));
    const std::string id = (*out)["screenshot_id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(id, last_id);
    EXPECT_EQ(view.screenshot_id, id);
    EXPECT_EQ(view.frame, (input::Frame{.image_width = static_cast<std::uint32_t>(jpeg.width),
                                        .image_height = static_cast<std::uint32_t>(jpeg.height)}));
    last_id = id;
  }
}

TEST_F(ScreenshotTest, DisplayNumbers) {
  ASSERT_NO_FATAL_FAILURE(start("1280x720x24", kOne));
  const std::string bad = std::string(kBadDisplayText);
  for (const json::Value& d : {json::Value(0), json::Value(-1), json::Value(1.5), json::Value("1"), json::Value("2")})
    EXPECT_EQ(error({{"display", d}}), bad) << d;
  EXPECT_EQ(error({{"display", 2}}), "This machine has one display. Use display 1, not 2.");
  EXPECT_EQ(error({{"display", nullptr}}), "<ok>");
  view.display = 3;  // a display that has gone: the first is used
  auto out = shoot(json::Value::object());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["display"], 1);
}

TEST_F(ScreenshotTest, RegionsArePartsOfTheLastScreenshotOfTheDisplay) {
  ASSERT_NO_FATAL_FAILURE(start("1280x720x24", kTwo));
  EXPECT_EQ(error({{"region", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}}}), kRegionFirstText);
  auto whole = shoot({{"display", 2}, {"max_width", 640}});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ((*whole)["width"], 640);
  EXPECT_EQ(view.display_rect, (input::Display{.left = 0.5, .top = 0, .width = 0.5, .height = 1}));
  EXPECT_EQ(error({{"region", {{"x", 0}, {"y", 0}, {"width", 100}}}}), "`region` needs the number `height`");
  EXPECT_EQ(error({{"display", 1}, {"region", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}}}),
            kRegionFirstText);
  EXPECT_EQ(error({{"display", 2}, {"region", {{"x", 10}, {"y", 0}, {"width", 10}, {"height", 400}}}}),
            "the region must be at least 16x16 pixels inside the 640x720 screenshot");
  auto part = shoot({{"display", 2}, {"max_width", 640}, {"region", {{"x", 320}, {"y", -50}, {"width", 1000}, {"height", 410}}}});
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ((*part)["region"], (json::Value{{"x", 0.5}, {"y", 0.0}, {"width", 0.5}, {"height", 0.5}}));
  EXPECT_EQ(picture(*part).width, 320);
  EXPECT_EQ((*part)["height"], 360);
}

TEST_F(ScreenshotTest, WaitForChangeAgainstTheLastScreenshotOrTheFirstGrab) {
  ASSERT_NO_FATAL_FAILURE(start("1280x720x24", kOne));
  ASSERT_TRUE(shoot(json::Value::object()));
  // The window repaints once half a second has passed.
  bool painted = false;
  auto changed = shoot({{"wait_change_ms", 20000}}, [&](rt::Clock::duration since) {
    if (!painted && since >= 500ms) {
      quillory_testing::fill_screen(painter, 0xe0e0e0);
      painted = true;
    }
  });
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)["comparison_baseline"], "last_screenshot");
  EXPECT_EQ((*changed)["changed"], true);
  EXPECT_GE((*changed)["waited_ms"].get<int>(), 500);
  EXPECT_GT(picture(*changed).at(10, 10), 200);

  // A new region has no baseline of its own yet; the screen stays still.
  auto still =
      shoot({{"wait_change_ms", 20000}, {"region", {{"x", 0}, {"y", 0}, {"width", 640}, {"height", 360}}}}, {}, 2500ms);
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ((*still)["comparison_baseline"], "first_grab");
  EXPECT_EQ((*still)["changed"], false);
  EXPECT_EQ((*still)["waited_ms"], 10000);  // at most 10 s, whatever was asked
}

TEST_F(ScreenshotTest, WaitForRoundsUntilAMatchOrTheLimit) {
  ASSERT_NO_FATAL_FAILURE(start("1280x720x24", kOne));
  int rounds = 0;
  int match_at = 3;
  input::Frame seen;
  app.ready_round = [&](const json::Value& wait_for, const input::Frame& frame, const std::optional<screens::Placement>&,
                         const std::optional<json::Value>&)
      -> boost::asio::awaitable<std::expected<std::optional<json::Value>, std::string>> {
    seen = frame;
    if (++rounds == match_at) co_return std::optional(wait_for);
    co_return std::optional<json::Value>();
  };
  const json::Value cond{{"text", "Saved"}};
  auto out = shoot({{"wait_for", cond}, {"wait_change_ms", 5000}, {"max_width", 640}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["ready"], true);
  EXPECT_EQ((*out)["matched_condition"], cond);
  EXPECT_EQ((*out)["readiness_ms"], 240);
  EXPECT_FALSE(out->contains("changed"));  // a wait for change does not go with wait_for
  EXPECT_EQ(seen, (input::Frame{.image_width = 640, .image_height = 360}));

  rounds = 0;
  match_at = -1;
  out = shoot({{"wait_for", {{"text", "Never"}, {"timeout_ms", 1000}}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["ready"], false);
  EXPECT_TRUE((*out)["matched_condition"].is_null());
  EXPECT_GE((*out)["readiness_ms"].get<int>(), 1000);
  EXPECT_TRUE(picture(*out).width > 0);

  rounds = 0;
  app.ready_round = [&](const json::Value&, const input::Frame&, const std::optional<screens::Placement>&,
                         const std::optional<json::Value>&)
      -> boost::asio::awaitable<std::expected<std::optional<json::Value>, std::string>> {
    if (++rounds == 2) agent_on = false;  // withdrawn while waiting
    co_return std::optional<json::Value>();
  };
  EXPECT_EQ(error({{"wait_for", cond}}), kConsentOffText);
  EXPECT_EQ(rounds, 2);
}

TEST_F(ScreenshotTest, AFailingGrabChangesNothingButTheElementsBefore) {
  ASSERT_NO_FATAL_FAILURE(start("1280x720x24", kOne));
  auto first = shoot({{"max_width", 640}});
  ASSERT_TRUE(first) << first.error();
  const View kept = view;
  tools.script("ffmpeg", "echo 'x11grab: cannot open display' >&2; exit 1");
  view.elements_before = json::Value::array({{{"id", "e1"}}});
  const auto failed = error({{"after_action", true}});
  EXPECT_NE(failed, "<ok>");
  EXPECT_FALSE(view.elements_before);
  EXPECT_EQ(view.screenshot_id, kept.screenshot_id);
  EXPECT_EQ(view.frame, kept.frame);
  EXPECT_EQ(view.baseline, kept.baseline);
  EXPECT_EQ(view.width_limit, 640u);
  tools.script("ffmpeg", "for a; do last=$a; done; printf 'not a jpeg' > \"$last\"");
  EXPECT_EQ(error(json::Value::object()), "the screen grab is not a JPEG");
}

TEST_F(ScreenshotTest, AfterAnInputTheRegionAndWidthLimitStay) {
  ASSERT_NO_FATAL_FAILURE(start("1280x720x24", kOne));
  ASSERT_TRUE(shoot({{"max_width", 640}}));
  auto part = shoot({{"max_width", 800}, {"region", {{"x", 0}, {"y", 0}, {"width", 320}, {"height", 180}}}});
  ASSERT_TRUE(part) << part.error();
  auto after = shoot({{"after_action", true}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["region"], (*part)["region"]);
  EXPECT_EQ((*after)["width"], 640);  // the region is 640 pixels of the screen, under the 800 limit
  auto plain = shoot(json::Value::object());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("region"));
  EXPECT_EQ((*plain)["width"], 1280);
}

}  // namespace
}  // namespace quillory::agent::screenshot
