#include "app/host/hosting/handlers/x11_start.h"

#include <gtest/gtest.h>

namespace quillory::host::handlers::x11_start {
namespace {

using pipeline::CaptureMethod;
using pipeline::HwEncoder;
using pipeline::VCodec;

TEST(X11StartRules, FrameRate) {
  struct Case {
    std::uint32_t req, cfg;
    std::optional<std::uint32_t> panel;
    std::optional<std::string_view> max;
    std::uint32_t eff;
  };
  const Case cases[] = {
      {60, 60, 144, "30", 30}, {60, 60, 50, std::nullopt, 50}, {0, 0, std::nullopt, std::nullopt, 60},
      {10, 60, std::nullopt, std::nullopt, 15}, {60, 60, std::nullopt, "+30", 30}, {60, 60, std::nullopt, "abc", 60},
      {60, 60, std::nullopt, "0", 60}, {0, 45, std::nullopt, std::nullopt, 45}, {120, 60, 144, std::nullopt, 120},
      {60, 60, std::nullopt, "-5", 60},
  };
  for (const auto& c : cases) {
    const std::uint32_t wanted = c.req != 0 ? c.req : c.cfg;
    EXPECT_EQ(effective_fps(wanted, c.panel, max_fps_bound(c.max)), c.eff)
        << c.req << " " << c.cfg << " " << c.panel.value_or(0) << " " << c.max.value_or("-");
  }
}

TEST(X11StartRules, DisplayBound) {
  const util::DisplaySize fhd{1920, 1080};
  struct Case {
    Size in;
    std::optional<util::DisplaySize> display;
    Size out;
  };
  const Case cases[] = {
      {{3840, 2160}, fhd, {1920, 1080}}, {{2000, 1000}, fhd, {1920, 1080}}, {{200, 100}, fhd, {320, 320}},
      {{0, 0}, std::nullopt, {1280, 720}}, {{1281, 721}, std::nullopt, {1281, 721}}, {{0, 500}, fhd, {1280, 500}},
  };
  for (const auto& c : cases) EXPECT_EQ(display_bound(c.in, c.display), c.out) << c.in.width << "x" << c.in.height;
}

TEST(X11StartRules, OutputSize) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  struct Case {
    Size bounded;
    std::optional<P> source;
    Size out;
  };
  const Case cases[] = {
      {{1920, 1080}, P{2560, 1440}, {1920, 1080}}, {{1280, 1080}, P{2560, 1440}, {1280, 720}},
      {{1920, 1080}, P{1365, 768}, {1364, 768}},   {{1920, 1080}, std::nullopt, {1920, 1080}},
      {{1280, 720}, P{0, 1080}, {1280, 720}},      {{320, 320}, P{3, 3}, {2, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(output_size(c.bounded, c.source), c.out) << c.bounded.width;
}

TEST(X11StartRules, ViewerCodec) {
  using V = std::vector<std::string>;
  EXPECT_EQ(viewer_codec(VCodec::H265, V{"h264"}), VCodec::H264);
  EXPECT_EQ(viewer_codec(VCodec::H264, V{"av1", "h265"}), VCodec::Av1);
  EXPECT_EQ(viewer_codec(VCodec::H265, V{"av1", "h265"}), VCodec::H265);
  EXPECT_EQ(viewer_codec(VCodec::Av1, V{}), VCodec::Av1);
  EXPECT_EQ(viewer_codec(VCodec::Av1, V{"h265", "vp9"}), VCodec::H264);
}

TEST(X11StartRules, PathAndCapture) {
  EXPECT_TRUE(gst_path_wanted("rkmpp", HwEncoder::Nvenc));
  EXPECT_TRUE(gst_path_wanted("auto", HwEncoder::Software));
  EXPECT_FALSE(gst_path_wanted("software", HwEncoder::Software));
  EXPECT_FALSE(gst_path_wanted("nvenc", HwEncoder::Nvenc));
  EXPECT_EQ(capture_method("kmsgrab"), CaptureMethod::X11grab);
  EXPECT_EQ(capture_method("x11grab"), CaptureMethod::X11grab);
  EXPECT_EQ(capture_method("ddagrab"), CaptureMethod::Ddagrab);
  EXPECT_EQ(capture_method("gdigrab"), CaptureMethod::Gdigrab);
  EXPECT_EQ(capture_method("avfoundation"), CaptureMethod::AvFoundation);
  EXPECT_EQ(capture_method("auto"), CaptureMethod::X11grab);
}

TEST(X11StartRules, Candidates) {
  const std::string text =
      " V....D libx264 x\n V....D h264_vaapi x\n V....D h264_nvenc x\n V....D hevc_vaapi x\n V....D libx265 x\n";
  const auto list = candidates(HwEncoder::Vaapi, CaptureMethod::X11grab, VCodec::H264, text);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].first, HwEncoder::Vaapi);
  EXPECT_EQ(list[1].first, HwEncoder::Nvenc);
  EXPECT_EQ(list[2].first, HwEncoder::Software);
  const auto hevc = candidates(HwEncoder::Nvenc, CaptureMethod::X11grab, VCodec::H265, text);
  ASSERT_EQ(hevc.size(), 3u);  // the chosen one first even without the codec
  EXPECT_EQ(hevc[1].first, HwEncoder::Vaapi);
  EXPECT_EQ(hevc[2].first, HwEncoder::Software);
  EXPECT_EQ(candidates(HwEncoder::Software, CaptureMethod::X11grab, VCodec::Av1, text).size(), 1u);
}

TEST(X11StartRules, KmsWishAndMeter) {
  wire::StreamReq plain, game;
  game.game_mode = true;
  EXPECT_TRUE(kms_wish("1", plain));
  EXPECT_FALSE(kms_wish("0", game));
  EXPECT_TRUE(kms_wish("yes", game));
  EXPECT_FALSE(kms_wish(std::nullopt, plain));
  EXPECT_EQ(with_meter_element("mpph264enc name=venc ! h264parse ! rtph264pay"),
            "mpph264enc name=venc ! identity name=encpace silent=false ! h264parse ! rtph264pay");
}

}  // namespace
}  // namespace quillory::host::handlers::x11_start
