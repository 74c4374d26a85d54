#include "app/host/hosting/stream_caps.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/env.h"

namespace quillory::host {
namespace {

namespace pipeline = quillory_core::pipeline;
using pipeline::GstEncoder;
using pipeline::VCodec;
using Names = std::vector<std::string>;
using Gst = std::vector<process::ValidatedGstEncoder>;

state::LocalCaps local(std::vector<state::EncoderCap> encoders) {
  state::LocalCaps c;
  c.encoders = std::move(encoders);
  return c;
}

// Probes that must not be reached when LocalCaps is there.
CapsProbes unreachable(bool wayland) {
  CapsProbes p;
  p.wayland = wayland;
  p.ffmpeg = "/nonexistent/ffmpeg";
  p.gst = []() -> Gst {
    ADD_FAILURE() << "GStreamer asked although LocalCaps exists";
    return {};
  };
  return p;
}

void expect_codec_rule(const Names& codecs) {
  ASSERT_FALSE(codecs.empty());
  EXPECT_EQ(codecs.back(), "h264");
}

TEST(StreamCaps, FromLocalCapsUnderWaylandAndX11) {
  const std::vector<state::EncoderCap> mixed = {{"vaapi", "ffmpeg", {"h264", "h265", "av1"}},
                                               {"rkmpp", "gst", {"h264"}},
                                               {"software", "ffmpeg", {"h264", "h265", "av1"}}};
  struct Case {
    const char* name;
    std::vector<state::EncoderCap> encoders;
    bool wayland;
    Names want_encoders;
    Names want_codecs;
  } cases[] = {
      {"wayland keeps gst and software", mixed, true, {"rkmpp", "software"}, {"h264"}},
      {"x11 keeps all", mixed, false, {"vaapi", "rkmpp", "software"}, {"av1", "h265", "h264"}},
      {"wayland with ffmpeg only", {{"nvenc", "ffmpeg", {"h264", "h265"}}}, true, {"software"}, {"h264"}},
      {"software's codecs never count", {{"software", "ffmpeg", {"h264", "h265", "av1"}}}, false, {"software"}, {"h264"}},
      {"gst h265 counts under wayland", {{"vaapi", "gst", {"h265"}}}, true, {"vaapi"}, {"h265", "h264"}},
      {"empty list", {}, false, {"software"}, {"h264"}},
  };
  for (const auto& c : cases) {
    state::AppState state;
    state.caps = local(c.encoders);
    const auto caps = stream_caps(state, 1, {}, unreachable(c.wayland));
    EXPECT_EQ(caps.encoders, c.want_encoders) << c.name;
    EXPECT_EQ(caps.codecs, c.want_codecs) << c.name;
    expect_codec_rule(caps.codecs);
  }
}

TEST(StreamCaps, WaylandWithoutLocalCapsAsksGStreamer) {
  struct Case {
    Gst gst;
    Names encoders;
    Names codecs;
  } cases[] = {
      {{{GstEncoder::Nv, {VCodec::H264, VCodec::H265}}, {GstEncoder::X264, {VCodec::H264}}}, {"nvenc", "software"}, {"h265", "h264"}},
      {{{GstEncoder::X264, {VCodec::H264}}}, {"software"}, {"h264"}},
      {{}, {"software"}, {"h264"}},
  };
  for (const auto& c : cases) {
    state::AppState state;
    CapsProbes p;
    p.wayland = true;
    p.ffmpeg = "/nonexistent/ffmpeg";
    p.gst = [&] { return c.gst; };
    const auto caps = stream_caps(state, 1, {}, p);
    EXPECT_EQ(caps.encoders, c.encoders);
    EXPECT_EQ(caps.codecs, c.codecs);
  }
}

// X11 without LocalCaps: a stand-in ffmpeg whose VA-API passes H.264 (and
// H.265 when asked to), and a fixed GStreamer list.
class X11Fresh : public ::testing::Test {
 protected:
  CapsProbes probes(const std::string& listed, const std::string& passing, Gst gst) {
    std::ofstream(tools_.dir() / "list") << listed;
    CapsProbes p;
    p.wayland = false;
    p.ffmpeg = tools_.script("ffmpeg", "case \"$*\" in\n"
                                       "  *-encoders*) cat '" + (tools_.dir() / "list").string() + "' ;;\n"
                                       "  " + passing + ") exit 0 ;;\n"
                                       "  *) exit 1 ;;\n"
                                       "esac").string();
    p.ffmpeg_cache = &cache_;
    p.gst = [gst] { return gst; };
    p.displays = [] {
      return std::vector<pipeline::LinuxDisplay>{{"HDMI-1", 0, 0, 1920, 1080, true}, {"DP-2", 1920, 0, 1280, 1024, false}};
    };
    return p;
  }
  quillory_testing::FakeTools tools_;
  process::EncoderProbeCache cache_;
};

TEST_F(X11Fresh, GStreamerIdsGoBetweenTheFfmpegHardwareAndSoftware) {
  state::AppState state;
  const auto caps = stream_caps(state, 1, {"mos", "nack"},
                                probes(" V..... libx264 x\n V..... h264_vaapi x\n", "*h264_vaapi*",
                                       {{GstEncoder::Vaapi, {VCodec::H264}}, {GstEncoder::Nv, {VCodec::H264}}}));
  EXPECT_EQ(caps.encoders, (Names{"vaapi", "nvenc", "software"}));
  EXPECT_EQ(caps.codecs, Names{"h264"});
  EXPECT_EQ(caps.features, (Names{"mos", "nack"}));
  ASSERT_EQ(caps.displays.size(), 2u);
  EXPECT_EQ(caps.displays[1].idx, 1u);
  EXPECT_EQ(caps.displays[1].name, "DP-2");
  EXPECT_TRUE(caps.displays[0].primary);
}

TEST_F(X11Fresh, WithoutFfmpegHardwareTheGStreamerFamilyStandsBeforeSoftware) {
  state::AppState state;
  const auto caps = stream_caps(state, 1, {}, probes(" V..... libx264 x\n", "*libx264*",
                                                     {{GstEncoder::Mpp, {VCodec::H264, VCodec::H265}},
                                                      {GstEncoder::X264, {VCodec::H264}}}));
  EXPECT_EQ(caps.encoders, (Names{"rkmpp", "software"}));
  EXPECT_EQ(caps.codecs, (Names{"h265", "h264"}));  // by the GStreamer family
}

TEST_F(X11Fresh, TheResolvedHardwareEncoderConfirmsItsCodecs) {
  state::AppState state;
  const auto caps =
      stream_caps(state, 1, {}, probes(" V..... libx264 x\n V..... h264_vaapi x\n V..... hevc_vaapi x\n V..... av1_vaapi x\n",
                                       "*h264_vaapi*|*hevc_vaapi*", {}));
  EXPECT_EQ(caps.encoders, (Names{"vaapi", "software"}));
  EXPECT_EQ(caps.codecs, (Names{"h265", "h264"}));  // AV1 is listed but its test fails
}

TEST(StreamCaps, ANoFilesSessionNeverSeesTerminalDropOrDragOut) {
  state::AppState state;
  state.caps = local({{"software", "ffmpeg", {"h264"}}});
  state.connections.emplace(7, state::ConnInfo::admitted("peer", false, true));
  state.connections.emplace(8, state::ConnInfo::admitted("peer", false, false));
  const Names features = {"mos", "terminal", "drop", "clip", "drag-out", "forward"};
  EXPECT_EQ(stream_caps(state, 7, features, unreachable(false)).features, (Names{"mos", "clip", "forward"}));
  EXPECT_EQ(stream_caps(state, 8, features, unreachable(false)).features, features);
  EXPECT_EQ(stream_caps(state, 9, features, unreachable(false)).features, features);  // no record: nothing known
}

}  // namespace
}  // namespace quillory::host
