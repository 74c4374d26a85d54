// StreamSettings::apply: each live change against a real bitrate controller.
#include "app/viewer/play/stream_settings.h"

#include <gtest/gtest.h>

namespace quillory::play::stream_settings {
namespace {

namespace rs = state::restream;
namespace wire = quillory_core::service::wire;
using quillory_core::adapt::controller::Controller;
using quillory_core::adapt::controller::ControllerParams;

Controller controller() {
  return Controller(ControllerParams{.width = 1920, .height = 1080, .fps = 60, .max_kbps = 30000,
                                     .start_kbps = 8000, .startup_ticks = 12, .recovery_base = 1});
}

StreamSettings settings(std::uint32_t cap = 0) {
  wire::StreamReq req;
  req.width = 1920;
  req.height = 1080;
  req.fps = 60;
  req.bitrate_kbps = 8000;
  req.window_hwnd = 77;
  return StreamSettings(req, cap);
}

TEST(StreamSettingsApply, ResolutionLocksOnlyWithBothSidesAndOtherwiseTakesTheCurrentPoint) {
  struct Case {
    std::uint32_t w, h;
    bool fps_locked_before;
    bool locked;
  };
  for (const Case& c : std::vector<Case>{{1280, 720, false, true}, {0, 0, false, false}, {1280, 0, false, false},
                                          {0, 0, true, false}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto ctl = controller();
    auto s = settings();
    if (c.fps_locked_before) s.apply(state::Restream(rs::Fps{25}), ctl);
    s.apply(state::Restream(rs::Resolution{1280, 720}), ctl);  // a manual size first
    s.apply(state::Restream(rs::Resolution{c.w, c.h}), ctl);
    EXPECT_EQ(s.resolution_lock, c.locked);
    EXPECT_EQ(ctl.manual(), c.locked || c.fps_locked_before);
    if (c.locked) {
      EXPECT_EQ(s.request.width, c.w);
      EXPECT_EQ(s.request.height, c.h);
    } else {
      EXPECT_EQ(s.request.width, ctl.point().width);
      EXPECT_EQ(s.request.height, ctl.point().height);
      EXPECT_EQ(s.request.fps, c.fps_locked_before ? 25u : ctl.point().fps);
    }
  }
}

TEST(StreamSettingsApply, AutomaticAfterAManualSizeReturnsToTheStartRequestAtTheFirstPoint) {
  // A play of a 1280 x 800 host that started at the controller's first point
  // asked for the host's own size (0 x 0); the point's size is the ladder's.
  Controller ctl(ControllerParams{.width = 1280, .height = 800, .fps = 60, .max_kbps = 30000, .start_kbps = 0,
                                  .startup_ticks = 12, .recovery_base = 1});
  ASSERT_EQ(ctl.index(), 0u);
  wire::StreamReq req;
  req.fps = 60;
  req.bitrate_kbps = 30000;
  StreamSettings s(req, 0, ctl);
  struct Case {
    const char* what;
    state::Restream manual;
    state::Restream automatic;
  } cases[] = {
      {"resolution", state::Restream(rs::Resolution{1152, 720}), state::Restream(rs::Resolution{0, 0})},
      {"frame rate", state::Restream(rs::Fps{30}), state::Restream(rs::Fps{0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.apply(c.manual, ctl);
    s.apply(c.automatic, ctl);
    EXPECT_EQ(s.request.width, 0u);
    EXPECT_EQ(s.request.height, 0u);
    EXPECT_EQ(s.request.fps, 60u);
    EXPECT_FALSE(s.resolution_lock || s.fps_lock);
  }
}

TEST(StreamSettingsApply, FpsZeroTakesThePointsRate) {
  auto ctl = controller();
  auto s = settings();
  s.apply(state::Restream(rs::Fps{30}), ctl);
  EXPECT_TRUE(s.fps_lock);
  EXPECT_EQ(s.request.fps, 30u);
  EXPECT_TRUE(ctl.manual());
  s.apply(state::Restream(rs::Fps{0}), ctl);
  EXPECT_FALSE(s.fps_lock);
  EXPECT_FALSE(ctl.manual());
  EXPECT_EQ(s.request.fps, ctl.point().fps);
}

TEST(StreamSettingsApply, BitrateLocksCapsAndRestoresTheRateBeforeTheFirstManualOne) {
  struct Case {
    std::uint32_t cap;
    std::vector<std::uint32_t> rates;  // applied in order
    std::uint32_t want;
    std::uint32_t base;
    bool locked;
  };
  const std::vector<Case> cases{
      {8000, {20000}, 8000, 8000, true},
      {0, {20000}, 20000, 8000, true},
      {0, {12000, 15000}, 15000, 8000, true},  // the second keeps the first's base
      {0, {12000, 15000, 0}, 8000, 8000, false},
  };
  for (const auto& c : cases) {
    auto ctl = controller();
    auto s = settings(c.cap);
    for (auto k : c.rates) s.apply(state::Restream(rs::Bitrate{k}), ctl);
    EXPECT_EQ(s.request.bitrate_kbps, c.want);
    EXPECT_EQ(s.base_rate, c.base);
    EXPECT_EQ(s.rate_lock, c.locked);
    EXPECT_EQ(ctl.target(), c.want);
  }
  // Restoring after the adaptive rate moved: the rate in force before the
  // first manual one, not the start rate.
  auto ctl = controller();
  auto s = settings();
  s.request.bitrate_kbps = 6000;
  s.apply(state::Restream(rs::Bitrate{10000}), ctl);
  s.apply(state::Restream(rs::Bitrate{0}), ctl);
  EXPECT_EQ(s.request.bitrate_kbps, 6000u);
}

TEST(StreamSettingsApply, PlainFieldsAndTheMonitorClearingTheWindowTarget) {
  auto ctl = controller();
  auto s = settings();
  s.apply(state::Restream(rs::Encoder{"nvenc"}), ctl);
  s.apply(state::Restream(rs::Codec{"h265"}), ctl);
  s.apply(state::Restream(rs::Quality{wire::QualityPref::Quality}), ctl);
  s.apply(state::Restream(rs::Audio{false, true}), ctl);
  s.apply(state::Restream(rs::Adapt{true, 1280, 800}), ctl);
  EXPECT_EQ(s.request.encoder, "nvenc");
  EXPECT_EQ(s.request.codec, "h265");
  EXPECT_EQ(s.request.quality, wire::QualityPref::Quality);
  EXPECT_FALSE(s.request.transmit_audio);
  EXPECT_TRUE(s.request.mute_host);
  EXPECT_EQ(s.request.adapt, (std::pair<std::uint32_t, std::uint32_t>{1280, 800}));
  s.apply(state::Restream(rs::Adapt{false, 0, 0}), ctl);
  EXPECT_FALSE(s.request.adapt);
  s.apply(state::Restream(rs::Window{42}), ctl);
  EXPECT_EQ(s.request.window_hwnd, 42);
  s.apply(state::Restream(rs::Monitor{2}), ctl);
  EXPECT_EQ(s.request.display_idx, 2u);
  EXPECT_FALSE(s.request.window_hwnd);
}

}  // namespace
}  // namespace quillory::play::stream_settings
