#include "app/shared/process/validated.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/shared/process/encoders.h"
#include "app/shared/process/gst_encoders.h"
#include "app/shared/util/logged_lines_test_support.h"
#include "base/short_names.h"
#include "testing/env.h"

namespace quillory::process {
namespace {

namespace pipeline = quillory_core::pipeline;

// The encoder list lines a stub ffmpeg prints for `names`.
std::string listing(std::initializer_list<std::string_view> names) {
  std::string out = "Encoders:\n ------\n";
  for (auto n : names) out += " V....D " + std::string(n) + "  stub encoder\n";
  return out;
}

// A stub ffmpeg: "-encoders" prints `encoders`; a test encode exits 0 when
// its arguments match the shell pattern `passing`, else 1. Every run is
// logged to <dir>/calls, one line of arguments each.
class FakeFfmpeg {
 public:
  FakeFfmpeg(const std::string& encoders, const std::string& passing) {
    std::ofstream(tools_.dir() / "list") << encoders;
    path_ = tools_.script("ffmpeg",
                          "echo \"$*\" >> '" + (tools_.dir() / "calls").string() + "'\n"
                          "case \"$*\" in\n"
                          "  *-encoders*) cat '" + (tools_.dir() / "list").string() + "' ;;\n"
                          "  " + passing + ") exit 0 ;;\n"
                          "  *) exit 1 ;;\n"
                          "esac");
  }
  std::string path() const { return path_.string(); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(tools_.dir() / "calls");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::size_t test_encodes() const {
    auto c = calls();
    return static_cast<std::size_t>(std::count_if(c.begin(), c.end(), [](const auto& l) { return l.find("-encoders") == std::string::npos; }));
  }

 private:
  quillory_testing::FakeTools tools_;
  fs::path path_;
};

TEST(ValidatedEncoders, RealFfmpegGivesSoftwareAndASecondCallRunsNoTestEncode) {
  util::test::LoggedLines log(16, "%l|%n|%v");
  const auto first = validated_encoders("ffmpeg", "/dev/dri/renderD128");
  EXPECT_EQ(log.starting("info|quillory_app::process|validated_encoders: ").size(), 1u);  // the cold cost
  EXPECT_EQ(first, std::vector<HwEncoder>{HwEncoder::Software}) << "no hardware encoder is expected to pass here";
  const auto before = children_started();
  EXPECT_EQ(validated_encoders("ffmpeg", "/dev/dri/renderD128"), first);
  EXPECT_EQ(children_started() - before, 1u);  // only `ffmpeg -encoders`
  EXPECT_EQ(log.starting("info|quillory_app::process|validated_encoders: ").size(), 1u);  // nothing tested, nothing logged

  // Debian's FFmpeg cannot carry AV1 over RTP, so its test fails.
  EXPECT_FALSE(probe_encoder_codec("ffmpeg", HwEncoder::Software, VCodec::Av1, ""));
  EXPECT_TRUE(probe_encoder_codec("ffmpeg", HwEncoder::Software, VCodec::H264, ""));
}

TEST(ValidatedEncoders, RealGStreamerGivesX264AndASecondCallOnlyChecksTheVersion) {
  const auto first = validated_gst_encoders();
  ASSERT_FALSE(first.empty());
  const ValidatedGstEncoder x264{GstEncoder::X264, {VCodec::H264}};
  EXPECT_EQ(first.back(), x264);
  const auto before = children_started();
  EXPECT_EQ(validated_gst_encoders(), first);
  EXPECT_EQ(children_started() - before, 1u);  // `gst-launch-1.0 --version`
}

TEST(ValidatedEncoders, AFamilyWhoseTestEncodeFailsIsLeftOutAndSoftwareStaysLast) {
  // VA-API is listed for H.264 and H.265 but only its H.264 test passes;
  // NVENC is listed and fails every test.
  FakeFfmpeg ffmpeg(listing({"libx264", "h264_vaapi", "hevc_vaapi", "h264_nvenc"}), "*h264_vaapi*");
  EncoderProbeCache cache;
  EXPECT_EQ(validated_encoders(ffmpeg.path(), "/dev/dri/renderD129", cache),
            (std::vector<HwEncoder>{HwEncoder::Vaapi, HwEncoder::Software}));
  EXPECT_EQ(cache.find(HwEncoder::Nvenc, VCodec::H264), false);
  EXPECT_EQ(cache.find(HwEncoder::Vaapi, VCodec::H265), false);
  EXPECT_EQ(validated_codecs(ffmpeg.path(), HwEncoder::Vaapi, "/dev/dri/renderD129", cache),
            std::vector<VCodec>{VCodec::H264});
  EXPECT_EQ(ffmpeg.test_encodes(), 3u);  // each pair once, whatever asked for it later
  const auto calls = ffmpeg.calls();
  const bool device_given = std::any_of(calls.begin(), calls.end(), [](const std::string& l) {
    return l.find("h264_vaapi") != std::string::npos && l.find("/dev/dri/renderD129") != std::string::npos;
  });
  EXPECT_TRUE(device_given);
}

TEST(ValidatedEncoders, WithoutFfmpegOnlySoftwareRemains) {
  EncoderProbeCache cache;
  EXPECT_EQ(validated_encoders("/nonexistent/ffmpeg", "", cache), std::vector<HwEncoder>{HwEncoder::Software});
  EXPECT_EQ(resolve_encoder_validated("/nonexistent/ffmpeg", HwEncoder::Nvenc, "", "", cache), HwEncoder::Software);
  EXPECT_EQ(resolve_codec_validated("/nonexistent/ffmpeg", HwEncoder::Software, VCodec::H265, "", cache),
            VCodec::H264);
}

TEST(ValidatedEncoders, ResolveEncoderFallsBackInPreferenceOrder) {
  const std::string text = listing({"libx264", "h264_nvenc", "h264_qsv", "h264_vaapi"});
  struct Case {
    const char* passing;
    HwEncoder chosen;
    HwEncoder want;
  } cases[] = {
      {"*h264_nvenc*", HwEncoder::Nvenc, HwEncoder::Nvenc},
      {"*h264_vaapi*|*h264_qsv*", HwEncoder::Nvenc, HwEncoder::Qsv},  // QuickSync before VA-API
      {"*h264_vaapi*", HwEncoder::Nvenc, HwEncoder::Vaapi},
      {"*h264_vaapi*", HwEncoder::Amf, HwEncoder::Vaapi},             // not detected, not validated
      {"nothing", HwEncoder::Vaapi, HwEncoder::Software},
      {"nothing", HwEncoder::Software, HwEncoder::Software},
  };
  for (const auto& c : cases) {
    FakeFfmpeg ffmpeg(text, c.passing);
    EncoderProbeCache cache;
    EXPECT_EQ(resolve_encoder_validated(ffmpeg.path(), c.chosen, text, "", cache), c.want)
        << c.passing << " chosen " << pipeline::wire_id(c.chosen);
  }
  FakeFfmpeg ffmpeg(text, "*");
  EncoderProbeCache cache;
  EXPECT_EQ(resolve_encoder_validated(ffmpeg.path(), HwEncoder::Software, text, "", cache), HwEncoder::Software);
  EXPECT_EQ(ffmpeg.test_encodes(), 0u);  // Software is taken as it is
}

TEST(ValidatedEncoders, ResolveCodecPrefersTheWishThenH264ThenAnyValidated) {
  struct Case {
    std::string listed;
    const char* passing;
    VCodec wanted;
    VCodec want;
  } cases[] = {
      {listing({"h264_vaapi", "hevc_vaapi"}), "*hevc_vaapi*|*h264_vaapi*", VCodec::H265, VCodec::H265},
      {listing({"h264_vaapi", "hevc_vaapi"}), "*h264_vaapi*", VCodec::H265, VCodec::H264},
      {listing({"h264_vaapi", "hevc_vaapi", "av1_vaapi"}), "*av1_vaapi*", VCodec::H265, VCodec::Av1},
      {listing({"hevc_vaapi"}), "nothing", VCodec::Av1, VCodec::H265},  // untested guess: the first offered
      {listing({"h264_vaapi"}), "nothing", VCodec::H265, VCodec::H264},
  };
  for (const auto& c : cases) {
    FakeFfmpeg ffmpeg(c.listed, c.passing);
    EncoderProbeCache cache;
    EXPECT_EQ(resolve_codec_validated(ffmpeg.path(), HwEncoder::Vaapi, c.wanted, "", cache), c.want) << c.passing;
  }
}

TEST(PickGst, FamilyByWireIdAndCodecByPreference) {
  const std::vector<ValidatedGstEncoder> x264_only = {{GstEncoder::X264, {VCodec::H264}}};
  const std::vector<ValidatedGstEncoder> mpp_and_x264 = {{GstEncoder::Mpp, {VCodec::H264, VCodec::H265}},
                                                         {GstEncoder::X264, {VCodec::H264}}};
  const std::vector<ValidatedGstEncoder> mpp_h265 = {{GstEncoder::Mpp, {VCodec::H265}}};
  using Pick = std::optional<std::pair<GstEncoder, VCodec>>;
  struct Case {
    const std::vector<ValidatedGstEncoder>* list;
    const char* id;
    const char* codec;
    Pick want;
  } cases[] = {
      {&x264_only, "vaapi", "h264", Pick({GstEncoder::X264, VCodec::H264})},
      {&x264_only, "vaapi", "h265", Pick({GstEncoder::X264, VCodec::H264})},
      {&mpp_and_x264, "auto", "av1", Pick({GstEncoder::Mpp, VCodec::H264})},
      {&mpp_and_x264, "rkmpp", "h265", Pick({GstEncoder::Mpp, VCodec::H265})},
      {&mpp_and_x264, "software", "h265", Pick({GstEncoder::X264, VCodec::H264})},
      {&mpp_and_x264, "bogus", "H265", Pick({GstEncoder::Mpp, VCodec::H264})},  // codec names are exact
      {&mpp_h265, "rkmpp", "h264", Pick({GstEncoder::Mpp, VCodec::H265})},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_gst(*c.list, c.id, c.codec), c.want) << c.id << " " << c.codec;
  EXPECT_EQ(pick_gst({}, "vaapi", "h264"), std::nullopt);
}

}  // namespace
}  // namespace quillory::process
