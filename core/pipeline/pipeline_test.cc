#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/sys/sys.h"
#include "core/pipeline/command.h"
#include "core/pipeline/types.h"

namespace quillory_core::pipeline {
namespace {

std::string joined(const Args& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(Catalogue, DetectResolveAndCodecChoice) {
  EXPECT_EQ(detect(" V..... h264_vaapi  H.264/AVC (VAAPI)"), std::vector<HwEncoder>{HwEncoder::Vaapi});
  EXPECT_EQ(resolve(HwEncoder::Nvenc, {HwEncoder::Vaapi}), HwEncoder::Vaapi);
  EXPECT_EQ(resolve(HwEncoder::Auto, {}), HwEncoder::Software);
  EXPECT_EQ(resolve(HwEncoder::Auto, {HwEncoder::Vaapi, HwEncoder::Qsv}), HwEncoder::Qsv);  // QuickSync first
  EXPECT_EQ(resolve(HwEncoder::Vaapi, {HwEncoder::Vaapi, HwEncoder::Qsv}), HwEncoder::Vaapi);
  EXPECT_EQ(resolve_codec(HwEncoder::Rkmpp, VCodec::Av1, "h264_rkmpp"), VCodec::H264);
  EXPECT_EQ(resolve_codec(HwEncoder::Software, VCodec::Av1, "libx265 libsvtav1"), VCodec::Av1);
  EXPECT_EQ(resolve_codec(HwEncoder::Software, VCodec::H264, "libx265"), VCodec::H265);
  EXPECT_EQ(resolve_codec(HwEncoder::Auto, VCodec::H265, "libx265"), VCodec::H264);
  const std::string all = "libx264 libsvtav1 hevc_nvenc h264_videotoolbox h264_rkmpp";
  EXPECT_EQ(detect(all), (std::vector<HwEncoder>{HwEncoder::Nvenc, HwEncoder::VideoToolbox, HwEncoder::Rkmpp,
                                                 HwEncoder::Software}));
  EXPECT_EQ(available_codecs(HwEncoder::Software, all), (std::vector<VCodec>{VCodec::H264, VCodec::Av1}));
  EXPECT_TRUE(available_codecs(HwEncoder::Auto, all).empty());
  EXPECT_FALSE(ffmpeg_name(HwEncoder::VideoToolbox, VCodec::Av1));
  EXPECT_EQ(*ffmpeg_name(HwEncoder::MediaFoundation, VCodec::H265), "hevc_mf");
  EXPECT_EQ(label(HwEncoder::Qsv), "Intel QuickSync");
  EXPECT_EQ(wire_id(GstEncoder::Nv), "nvenc");
  EXPECT_EQ(gst::from_wire_id("software"), GstEncoder::X264);
  EXPECT_FALSE(gst::from_wire_id("x264"));
  EXPECT_EQ(codecs(GstEncoder::X264), std::vector<VCodec>{VCodec::H264});
  EXPECT_EQ(codec_from_request("h265"), VCodec::H265);
  EXPECT_EQ(codec_from_request("H265"), VCodec::H264);
  EXPECT_EQ(codec_display_name(VCodec::Av1), "AV1");
}

StreamPlan x11_vaapi() {
  StreamPlan p;
  p.input = ":0";
  p.vaapi_device = "/dev/dri/renderD128";
  p.url = "rtp://127.0.0.1:5004";
  p.width = 1920, p.height = 1080, p.fps = 60, p.bitrate_kbps = 20000;
  p.low_latency = true;
  p.codec = VCodec::H265;
  p.capture = CaptureMethod::X11grab;
  p.encoder = HwEncoder::Vaapi;
  return p;
}

TEST(EncodeCommand, GoldenArgumentLists) {
  struct Case {
    const char* name;
    StreamPlan plan;
    std::string args;
  };
  std::vector<Case> cases;
  cases.push_back({"vaapi low latency", x11_vaapi(),
                   "-hide_banner -loglevel error -vaapi_device /dev/dri/renderD128 -f x11grab -framerate 60 "
                   "-video_size 1920x1080 -i :0 -vf format=nv12,hwupload -c:v hevc_vaapi -b:v 20000k -g 60 "
                   "-rc_mode CBR -bf 0 -async_depth 1 -bsf:v dump_extra -f rtp -payload_type 96 rtp://127.0.0.1:5004"});
  {
    StreamPlan p = x11_vaapi();
    p.low_latency = false;
    cases.push_back({"vaapi quality", p,
                     "-hide_banner -loglevel error -vaapi_device /dev/dri/renderD128 -f x11grab -framerate 60 "
                     "-video_size 1920x1080 -i :0 -vf format=nv12,hwupload -c:v hevc_vaapi -b:v 20000k -g 120 "
                     "-rc_mode VBR -bf 0 -bsf:v dump_extra -f rtp -payload_type 96 rtp://127.0.0.1:5004"});
  }
  {
    StreamPlan p = x11_vaapi();
    p.encoder = HwEncoder::Software, p.codec = VCodec::H264, p.fps = 30, p.low_latency = false;
    p.loss_recovery = LossRecovery::IntraRefresh;
    p.source_size = {{3840, 2160}};
    cases.push_back({"software intra refresh, scaled", p,
                     "-hide_banner -loglevel error -f x11grab -framerate 30 -video_size 3840x2160 -i :0 "
                     "-vf scale=1920:1080 -c:v libx264 -b:v 20000k -g 15 -intra-refresh 1 -preset veryfast "
                     "-tune zerolatency -pix_fmt yuv420p -bsf:v dump_extra -f rtp -payload_type 96 rtp://127.0.0.1:5004"});
  }
  {
    StreamPlan p = x11_vaapi();
    p.encoder = HwEncoder::Amf, p.codec = VCodec::H264, p.width = 1280, p.height = 720, p.low_latency = false;
    p.loss_recovery = LossRecovery::IntraRefresh;
    cases.push_back({"amf intra refresh", p,
                     "-hide_banner -loglevel error -f x11grab -framerate 60 -video_size 1280x720 -i :0 -c:v h264_amf "
                     "-b:v 20000k -g 120 -intra_refresh_mb 120 -usage transcoding -bsf:v dump_extra -f rtp "
                     "-payload_type 96 rtp://127.0.0.1:5004"});
  }
  {
    StreamPlan p = x11_vaapi();
    p.capture = CaptureMethod::Kmsgrab, p.input = "/dev/dri/card1", p.codec = VCodec::H264;
    cases.push_back({"kmsgrab vaapi", p,
                     "-hide_banner -loglevel error -device /dev/dri/card1 -f kmsgrab -framerate 60 -i - "
                     "-vf hwmap=derive_device=vaapi,scale_vaapi=w=1920:h=1080:format=nv12 -c:v h264_vaapi -b:v 20000k "
                     "-g 60 -rc_mode CBR -bf 0 -async_depth 1 -bsf:v dump_extra -f rtp -payload_type 96 "
                     "rtp://127.0.0.1:5004"});
  }
  {
    StreamPlan p = x11_vaapi();
    p.encoder = HwEncoder::Rkmpp, p.codec = VCodec::Av1;
    cases.push_back({"rkmpp av1 has no name", p,
                     "-hide_banner -loglevel error -f x11grab -framerate 60 -video_size 1920x1080 -i :0 -c:v libx264 "
                     "-b:v 20000k -g 60 -bsf:v dump_extra -f rtp -payload_type 96 rtp://127.0.0.1:5004"});
  }
  {
    StreamPlan p = x11_vaapi();
    p.encoder = HwEncoder::Nvenc, p.codec = VCodec::H264, p.hdr = true;
    cases.push_back({"nvenc hdr", p,
                     "-hide_banner -loglevel error -f x11grab -framerate 60 -video_size 1920x1080 -i :0 -c:v h264_nvenc "
                     "-b:v 20000k -g 60 -preset p1 -tune ull -delay 0 -rc cbr -rc-lookahead 0 -profile:v high10 "
                     "-pix_fmt p010le -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -bsf:v "
                     "dump_extra -f rtp -payload_type 96 rtp://127.0.0.1:5004"});
  }
  {
    StreamPlan p = x11_vaapi();
    p.capture = CaptureMethod::Ddagrab, p.encoder = HwEncoder::Qsv, p.codec = VCodec::H264, p.hdr = true;
    p.output_index = 1, p.low_latency = false;
    cases.push_back({"ddagrab qsv ignores hdr in the encoder part", p,
                     "-hide_banner -loglevel error -init_hw_device d3d11va=dx -init_hw_device qsv=qs@dx "
                     "-filter_hw_device dx -filter_complex ddagrab=output_idx=1:framerate=60:draw_mouse=1,"
                     "hwmap=derive_device=qsv,format=qsv,scale_qsv=w=1920:h=1080:format=nv12 -c:v h264_qsv -b:v 20000k "
                     "-g 120 -preset medium -bsf:v dump_extra -f rtp -payload_type 96 rtp://127.0.0.1:5004"});
  }
  {
    StreamPlan p = x11_vaapi();
    p.capture = CaptureMethod::Gdigrab, p.encoder = HwEncoder::Software, p.codec = VCodec::Av1, p.yuv444 = true;
    p.source_size = {{1920, 1080}}, p.source_offset = {{-1920, 0}};
    cases.push_back({"gdigrab av1 444", p,
                     "-hide_banner -loglevel error -f gdigrab -framerate 60 -offset_x -1920 -offset_y 0 -video_size "
                     "1920x1080 -i desktop -c:v libsvtav1 -b:v 20000k -g 60 -preset 8 -svtav1-params "
                     "lp=0:fast-decode=1 -pix_fmt yuv444p -bsf:v dump_extra -f rtp -payload_type 96 "
                     "rtp://127.0.0.1:5004"});
  }
  for (const auto& c : cases) EXPECT_EQ(joined(encode_command(c.plan).args), c.args) << c.name;
}

TEST(EncodeCommand, KeyFrameIntervalsAtLowRates) {
  struct Case {
    std::uint32_t fps;
    bool low_latency;
    LossRecovery recovery;
    const char* g;
  } cases[] = {{1, false, LossRecovery::Normal, "2"},   {1, true, LossRecovery::Normal, "1"},
               {1, false, LossRecovery::ShortGop, "1"}, {0, false, LossRecovery::Normal, "1"},
               {0, true, LossRecovery::ShortGop, "1"},  {25, false, LossRecovery::ShortGop, "12"}};
  for (const auto& c : cases) {
    StreamPlan p = x11_vaapi();
    p.fps = c.fps, p.low_latency = c.low_latency, p.loss_recovery = c.recovery;
    const Args a = encode_command(p).args;
    auto g = std::find(a.begin(), a.end(), "-g");
    ASSERT_NE(g, a.end());
    EXPECT_EQ(*(g + 1), c.g) << c.fps;
  }
}

TEST(EncodeCommand, AvFoundationGetsInputFormatRateAndScale) {
  StreamPlan p = x11_vaapi();
  p.capture = CaptureMethod::AvFoundation, p.encoder = HwEncoder::VideoToolbox, p.input = "1", p.width = 0;
  EXPECT_EQ(joined(encode_args(p)),
            "-hide_banner -loglevel error -f avfoundation -framerate 60 -capture_cursor 1 -pixel_format nv12 -i "
            "1:none -r 60 -vf scale=trunc(iw/2)*2:trunc(ih/2)*2 -c:v hevc_videotoolbox -b:v 20000k -g 60 -realtime 1 "
            "-prio_speed 1 -bsf:v dump_extra -f rtp -payload_type 96 rtp://127.0.0.1:5004");
  p.capture = CaptureMethod::X11grab;
  EXPECT_EQ(encode_args(p), encode_command(p).args);
}

TEST(ProbeCommand, OneFrameTestEncodes) {
  EXPECT_FALSE(probe_command(HwEncoder::Auto, VCodec::H264, ""));
  EXPECT_FALSE(probe_command(HwEncoder::Rkmpp, VCodec::Av1, ""));
  EXPECT_EQ(joined(probe_command(HwEncoder::Qsv, VCodec::H264, "")->args),
            "-hide_banner -loglevel error -init_hw_device qsv=qs -filter_hw_device qs -f lavfi -i "
            "testsrc=size=320x240:rate=30 -frames:v 1 -vf format=nv12,hwupload=extra_hw_frames=4 -c:v h264_qsv -f null -");
  EXPECT_EQ(joined(probe_command(HwEncoder::Software, VCodec::Av1, "")->args),
            "-hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 1 -c:v libsvtav1 "
            "-preset 8 -svtav1-params lp=0:fast-decode=1 -f rtp rtp://127.0.0.1:9 -frames:v 1 -f null -");
  EXPECT_EQ(probe_command(HwEncoder::Software, VCodec::H264, "")->program, "ffmpeg");
}

TEST(ProbeCommand, SoftwareTestEncodeRunsInTheRealFfmpeg) {
  auto cmd = probe_command(HwEncoder::Software, VCodec::H264, "");
  std::string line = "ffmpeg";
  for (const auto& a : cmd->args) line += " '" + a + "'";
  EXPECT_EQ(std::system((line + " >/dev/null 2>&1").c_str()), 0) << line;
}

TEST(GrabFilters, CropOnlyForAPartOfTheFrame) {
  EXPECT_EQ(grab_filters(0, 0, 1, 1, "scale=640:-2"), "scale=640:-2");
  EXPECT_EQ(grab_filters(0.5, 0, 0.5, 1, "scale=640:-2"), "crop=iw*0.500000:ih*1.000000:iw*0.500000:ih*0.000000,scale=640:-2");
}

TEST(LinuxDisplays, ParsesConnectedOutputsPrimaryFirst) {
  const char* text =
      "Screen 0: minimum 8 x 8, current 3840 x 1080, maximum 32767 x 32767\r\n"
      "DP-1 connected 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
      "HDMI-1 connected primary 1920x1080+1920+0 (normal left inverted right x axis y axis) 0mm x 0mm\n"
      "   1920x1080     60.00*+\n"
      "DP-2 disconnected (normal left inverted right x axis y axis)\n"
      "DP-3 connected (normal left inverted right x axis y axis)\n"
      "VGA-1 connected 800x600+-800+0\n";
  const auto d = parse_xrandr(text);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], (LinuxDisplay{"HDMI-1", 1920, 0, 1920, 1080, true}));
  EXPECT_EQ(d[1], (LinuxDisplay{"DP-1", 0, 0, 1920, 1080, false}));
  EXPECT_EQ(d[2], (LinuxDisplay{"VGA-1", -800, 0, 800, 600, false}));
}

TEST(LinuxDisplays, LinesPastTheMaximumAreReadAndDropped) {
  // A stand-in xrandr on PATH: one output, `filler` mode lines, then another output.
  const std::string dir = ::testing::TempDir() + "fake_xrandr_" + std::to_string(getpid());
  ASSERT_TRUE(std::filesystem::create_directories(dir) || std::filesystem::is_directory(dir));
  const std::string old_path(quillory_base::sys::env("PATH").value_or(""));
  setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  setenv("XDG_SESSION_TYPE", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  struct Case {
    std::size_t filler;
    std::size_t want;
  } cases[] = {
      {kMaxXrandrLines - 2, 2},       // the last output is the last line kept
      {kMaxXrandrLines - 1, 1},       // it is the first line dropped
      {100 * kMaxXrandrLines, 1},     // far more than a pipe holds: read to the end
  };
  for (const auto& c : cases) {
    {
      std::ofstream f(dir + "/xrandr");
      f << "#!/bin/sh\necho 'DP-1 connected 800x600+0+0'\nyes '   800x600 60.00' | head -n " << c.filler
        << "\necho 'DP-2 connected 800x600+800+0'\n";
    }
    std::filesystem::permissions(dir + "/xrandr", std::filesystem::perms::owner_all);
    EXPECT_EQ(linux_displays().size(), c.want) << c.filler;
  }
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("XDG_SESSION_TYPE");
  std::filesystem::remove_all(dir);
}

TEST(LinuxDisplays, EmptyUnderWayland) {
  setenv("XDG_SESSION_TYPE", "x11", 1);
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(linux_displays().empty());
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
}

}  // namespace
}  // namespace quillory_core::pipeline
