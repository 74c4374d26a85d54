#include "app/shared/caps/caps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "app/shared/caps/plan.h"
#include "app/shared/state/state.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/procfs.h"

namespace quillory::caps {
namespace {

using namespace std::chrono_literals;
namespace pipeline = quillory_core::pipeline;
using pipeline::GstEncoder;
using pipeline::VCodec;

TEST(LocalCaps, JsonKeysInTheirOrder) {
  LocalCaps caps;
  caps.encoders = {{"vaapi", "ffmpeg", {"h264", "h265"}}};
  caps.decoders = {plan::decoder("h264", "h264_vaapi", true, "hwaccel"), DecoderCap{"av1", false, "", false, "", {}}};
  EXPECT_EQ(json::write(caps),
            R"({"platform":"linux","encoders":[{"id":"vaapi","backend":"ffmpeg","codecs":["h264","h265"]}],)"
            R"("decoders":[{"codec":"h264","ok":true,"name":"h264_vaapi","hw":true,"tier":"hwaccel","incompatible_with":[]},)"
            R"({"codec":"av1","ok":false,"name":"","hw":false,"tier":"","incompatible_with":[]}]})");
}

TEST(CapsPlan, MergingGStreamerEntries) {
  using List = std::vector<EncoderCap>;
  struct Case {
    const char* name;
    List before;
    List gst;
    List want;
  } cases[] = {
      {"same id keeps the ffmpeg backend and gains codecs",
       {{"vaapi", "ffmpeg", {"h264"}}, {"software", "ffmpeg", {"h264", "h265"}}},
       {{"vaapi", "gst", {"h264", "h265"}}},
       {{"vaapi", "ffmpeg", {"h264", "h265"}}, {"software", "ffmpeg", {"h264", "h265"}}}},
      {"a new id goes before software",
       {{"nvenc", "ffmpeg", {"h264"}}, {"software", "ffmpeg", {"h264"}}},
       {{"rkmpp", "gst", {"h264"}}},
       {{"nvenc", "ffmpeg", {"h264"}}, {"rkmpp", "gst", {"h264"}}, {"software", "ffmpeg", {"h264"}}}},
      {"several new ids keep their order",
       {{"software", "ffmpeg", {"h264"}}},
       {{"rkmpp", "gst", {"h265"}}, {"nvenc", "gst", {"h264"}}, {"software", "gst", {"h264"}}},
       {{"rkmpp", "gst", {"h265"}}, {"nvenc", "gst", {"h264"}}, {"software", "ffmpeg", {"h264"}}}},
      {"without software at the end", {}, {{"vaapi", "gst", {"h264"}}}, {{"vaapi", "gst", {"h264"}}}},
  };
  for (auto& c : cases) {
    List list = c.before;
    for (const auto& g : c.gst) plan::merge_gst(list, g);
    EXPECT_EQ(list, c.want) << c.name;
  }
}

TEST(CapsPlan, ParsingTheRenderersDecoders) {
  using List = std::vector<DecoderCap>;
  struct Case {
    const char* text;
    List want;
  } cases[] = {
      {R"([{"codec":"h264","ok":false}])", {DecoderCap{"h264", false, "", false, "", {}}}},
      {R"( [{"codec":"h264","ok":true,"decoder":"h264_vaapi","tier":"hwaccel","hw":true,"incompatible_with":["rkmpp",7,"nvenc"]}]
)",
       {DecoderCap{"h264", true, "h264_vaapi", true, "hwaccel", {"rkmpp", "nvenc"}}}},
      {R"([{"codec":"h264"},{"codec":5,"ok":true},"x",{"codec":"av1","ok":true,"decoder":"libdav1d","hw":"yes"}])",
       {DecoderCap{"av1", true, "libdav1d", false, "", {}}}},
      {R"({"codec":"h264","ok":true})", {}},
      {"", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan::parse_decoders(c.text, "linux"), c.want) << c.text;
  EXPECT_TRUE(plan::unavailable("linux").empty());
}

// Stand-ins for ffmpeg (VA-API passes for H.264 only, AV1 never) and the renderer.
class StubPrograms : public ::testing::Test {
 protected:
  StubPrograms() {
    std::ofstream(tools_.dir() / "list") << " V....D libx264 x\n V....D libx265 x\n V....D libsvtav1 x\n"
                                            " V....D h264_vaapi x\n V....D hevc_vaapi x\n";
    sources_.ffmpeg = tools_.script("ffmpeg", "case \"$*\" in\n"
                                              "  *-encoders*) cat '" + (tools_.dir() / "list").string() + "' ;;\n"
                                              "  *h264_vaapi*) exit 0 ;;\n"
                                              "  *) exit 1 ;;\n"
                                              "esac").string();
    sources_.gst = [](std::stop_token) {
      return std::vector<process::ValidatedGstEncoder>{{GstEncoder::Vaapi, {VCodec::H264, VCodec::H265}},
                                                      {GstEncoder::Mpp, {VCodec::H264}},
                                                      {GstEncoder::X264, {VCodec::H264}}};
    };
    sources_.ffmpeg_cache = &cache_;
  }
  quillory_testing::FakeTools tools_;
  process::EncoderProbeCache cache_;
  Sources sources_;
};

TEST_F(StubPrograms, ProbeAllMergesEncodersAndReadsTheRenderer) {
  sources_.renderer = tools_.script("quillory-render",
                                    "[ \"$1\" = --probe ] || exit 2\n"
                                    "echo '[{\"codec\":\"h264\",\"ok\":true,\"decoder\":\"h264\",\"tier\":\"software\","
                                    "\"hw\":false,\"incompatible_with\":[]},{\"codec\":\"av1\",\"ok\":false}]'")
                          .string();
  const LocalCaps caps = probe_all(sources_, "/dev/dri/renderD128");
  const std::vector<EncoderCap> encoders = {{"vaapi", "ffmpeg", {"h264", "h265"}},
                                            {"rkmpp", "gst", {"h264"}},
                                            {"software", "ffmpeg", {"h264", "h265"}}};
  EXPECT_EQ(caps.platform, "linux");
  EXPECT_EQ(caps.encoders, encoders);  // software lists no av1: its test (through RTP) failed
  EXPECT_EQ(caps.decoders, (std::vector<DecoderCap>{plan::decoder("h264", "h264", false, "software"),
                                                    DecoderCap{"av1", false, "", false, "", {}}}));
}

TEST_F(StubPrograms, AMissingSilentOrHangingRendererGivesNoDecoders) {
  sources_.renderer = (tools_.dir() / "no-such-renderer").string();
  EXPECT_TRUE(probe_all(sources_, "").decoders.empty());
  EXPECT_TRUE(probe_decoders(tools_.script("quiet", "exit 0").string(), 5000ms).empty());

  const auto pid_file = tools_.dir() / "pid";
  const auto hang = tools_.script("hang", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30");
  EXPECT_TRUE(probe_decoders(hang.string(), 300ms).empty());
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  const auto ours = quillory_testing::children();  // zombies included
  EXPECT_EQ(std::find(ours.begin(), ours.end(), pid), ours.end());  // killed and reaped before the call returned
}

TEST(RendererProbe, TheRealRendererReportsAv1AsNotUsableOnThisFfmpeg) {
  const auto decoders = probe_decoders(QUILLORY_RENDER_EXE, kRendererProbeLimit);
  ASSERT_EQ(decoders.size(), 3u);
  EXPECT_EQ(decoders[0].codec, "h264");
  EXPECT_TRUE(decoders[0].ok);
  EXPECT_FALSE(decoders[0].name.empty());
  EXPECT_EQ(decoders[1].codec, "h265");
  EXPECT_EQ(decoders[2], (DecoderCap{"av1", false, "", false, "", {}}));
}

TEST(StartupProbe, TheStoredResultIsEmptyUntilTheProbeEndsThenEqualsTheEvent) {
  state::AppState state;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::string> event;
  LocalCaps result;
  result.encoders = {{"software", "ffmpeg", {"h264"}}};
  auto probe = spawn_probe_thread(
      [released, result](std::stop_token) {
        released.wait();
        return result;
      },
      [&](LocalCaps caps) {
        store(state, caps);
        event.set_value(json::write(caps));
      });
  EXPECT_EQ(local_caps(state), std::nullopt);
  release.set_value();
  const std::string payload = event.get_future().get();
  const auto stored = local_caps(state);
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::write(*stored), payload);
  EXPECT_EQ(*stored, result);
}

}  // namespace
}  // namespace quillory::caps
