#include "core/pipeline/gst.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace quillory_core::pipeline::gst {
namespace {

TEST(EncoderFragment, ElementTextsPerFamily) {
  EXPECT_EQ(*encoder_fragment(GstEncoder::Vaapi, VCodec::H265, 8000, 60),
            "vaapih265enc name=venc rate-control=cbr bitrate=8000 keyframe-period=60 ! h265parse ! rtph265pay "
            "config-interval=1 pt=96 mtu=1200");
  EXPECT_NE(encoder_fragment_with(GstEncoder::Vaapi, VCodec::H265, 8000, 60, LossRecovery::ShortGop)->find("keyframe-period=30 "),
            std::string::npos);
  EXPECT_NE(encoder_fragment_with(GstEncoder::Vaapi, VCodec::H264, 8000, 1, LossRecovery::ShortGop)->find("keyframe-period=1 "),
            std::string::npos);
  EXPECT_EQ(*encoder_fragment(GstEncoder::Mpp, VCodec::H264, 0, 30),
            "mpph264enc name=venc bps=1000 gop=30 header-mode=each-idr ! h264parse ! rtph264pay config-interval=1 pt=96 "
            "mtu=1200");
  EXPECT_NE(encoder_fragment(GstEncoder::Mpp, VCodec::H264, 4'294'967, 30)->find("bps=4294967000 "), std::string::npos);
  EXPECT_NE(encoder_fragment(GstEncoder::Mpp, VCodec::H264, 5'000'000, 30)->find("bps=4294967295 "), std::string::npos);
  EXPECT_FALSE(encoder_fragment(GstEncoder::X264, VCodec::H265, 4000, 30));
  EXPECT_FALSE(encoder_fragment(GstEncoder::Nv, VCodec::Av1, 4000, 30));
  EXPECT_EQ(*encoder_fragment_with(GstEncoder::X264, VCodec::H264, 4000, 30, LossRecovery::IntraRefresh),
            "x264enc name=venc tune=zerolatency speed-preset=ultrafast bitrate=4000 key-int-max=15 bframes=0 "
            "intra-refresh=true ! h264parse ! rtph264pay config-interval=1 pt=96 mtu=1200");
  EXPECT_EQ(*encoder_fragment(GstEncoder::Nv, VCodec::H264, 4000, 30),
            "nvh264enc name=venc preset=low-latency-hq rc-mode=cbr bitrate=4000 gop-size=30 zerolatency=true ! "
            "h264parse ! rtph264pay config-interval=1 pt=96 mtu=1200");
}

TEST(Pipelines, CaptureSourcesAndOutputs) {
  unsetenv("QUILLORY_DAMAGE");
  EXPECT_EQ(x11_pipeline(":0", 0, "ENC", "127.0.0.1", 5004, false, Region{1920, 0, 1920, 1080}),
            "ximagesrc display-name=:0 startx=1920 starty=0 endx=3839 endy=1079 use-damage=0 show-pointer=true "
            "! video/x-raw,framerate=1/1 ! " + std::string(kQueue) +
                " ! videoconvert ! video/x-raw,format=I420 ! ENC ! udpsink host=127.0.0.1 port=5004 sync=false");
  EXPECT_EQ(x11_pipeline(":1", 30, "ENC", "127.0.0.1", 9, true, Region{0, 0, 0, 1080}),
            "ximagesrc display-name=:1 use-damage=0 show-pointer=true ! video/x-raw,format=BGRx,framerate=30/1 ! " +
                std::string(kQueue) + " ! ENC ! udpsink host=127.0.0.1 port=9 sync=false");
  EXPECT_NE(x11_pipeline(":0", 30, "E", "h", 1, false, Region{2'147'483'000, 0, 4000, 10}).find(" endx=2147483647 "),
            std::string::npos);
  for (const char* v : {"true", "yes", "2"}) {
    setenv("QUILLORY_DAMAGE", v, 1);
    EXPECT_NE(x11_pipeline(":0", 30, "E", "h", 1, false, std::nullopt).find("use-damage=0 "), std::string::npos) << v;
  }
  setenv("QUILLORY_DAMAGE", "1", 1);
  EXPECT_NE(x11_pipeline(":0", 30, "E", "h", 1, false, std::nullopt).find("use-damage=1 show-pointer=true ! videorate ! "),
            std::string::npos);
  unsetenv("QUILLORY_DAMAGE");
  EXPECT_EQ(wayland_pipeline(std::nullopt, 42, "E", "127.0.0.1", 5, std::nullopt),
            "pipewiresrc path=42 do-timestamp=true keepalive-time=1000 ! " + std::string(kQueue) + " ! " +
                std::string(kNv12) + " ! E ! udpsink host=127.0.0.1 port=5 sync=false");
  EXPECT_TRUE(wayland_pipeline(7, 42, "E", "h", 5, std::pair{1280u, 720u})
                  .starts_with("pipewiresrc fd=7 path=42 do-timestamp=true keepalive-time=1000 ! "
                               "video/x-raw,width=1280,height=720 ! "));
  EXPECT_EQ(kms_pipeline(60, "E", "h", 5),
            std::string(kKmsSource) + " ! video/x-raw(memory:DMABuf),format=BGRx,framerate=60/1 ! " +
                std::string(kQueue) + " ! E ! udpsink host=h port=5 sync=false");
  EXPECT_EQ(kms_probe_pipeline("E"),
            std::string(kKmsSource) + " num-buffers=2 ! video/x-raw(memory:DMABuf),format=BGRx ! E ! fakesink sync=false");
}

bool has_element(const std::string& name) {
  return std::system(("gst-inspect-1.0 " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Each encoder part that this machine's GStreamer can build runs once through
// the real launcher, so a wrong element or property fails here.
TEST(Pipelines, TestPipelinesRunInTheRealLauncher) {
  int ran = 0;
  for (GstEncoder family : kGstPreference) {
    for (VCodec codec : codecs(family)) {
      for (LossRecovery r : {LossRecovery::Normal, LossRecovery::IntraRefresh}) {
        const auto part = encoder_fragment_with(family, codec, 4000, 30, r);
        ASSERT_TRUE(part);
        std::istringstream words(*part);
        std::string w, missing;
        for (std::string prev = "!"; words >> w; prev = w)
          if (prev == "!" && !has_element(w)) missing = w;
        if (!missing.empty()) {
          std::printf("skipped %s: element %s is not installed\n", std::string(label(family)).c_str(), missing.c_str());
          continue;
        }
        const std::string cmd = "timeout 20 gst-launch-1.0 -q " + probe_pipeline(*part) + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        ++ran;
      }
    }
  }
  EXPECT_GT(ran, 0) << "no GStreamer encoder is installed";
}

}  // namespace
}  // namespace quillory_core::pipeline::gst
