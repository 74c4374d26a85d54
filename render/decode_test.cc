#include "render/decode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "render/probe_fixture.h"
#include "testing/temp_dir.h"

namespace quillory_render::decode {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DemuxOptionsRead, DefaultsAndEnvironment) {
  const auto d = DemuxOptions::read(env_of({}), 0);
  EXPECT_EQ(d.reorder_queue_size, 64u);
  EXPECT_EQ(d.buffer_size, 4194304u);
  EXPECT_EQ(d.max_delay_us, 100000u);
  EXPECT_EQ(d.analyze_duration_us, 0u);
  EXPECT_EQ(d.probe_size, 100000u);

  const auto e = DemuxOptions::read(env_of({{"QUILLORY_REORDER", "+8"},
                                            {"QUILLORY_BUFSZ", "-1"},
                                            {"QUILLORY_ANALYZEDUR", "99999999999999999999"},
                                            {"QUILLORY_PROBESIZE", "32"}}),
                                    0);
  EXPECT_EQ(e.reorder_queue_size, 8u);
  EXPECT_EQ(e.buffer_size, 4194304u);
  EXPECT_EQ(e.analyze_duration_us, 0u);
  EXPECT_EQ(e.probe_size, 32u);
}

TEST(DemuxOptionsRead, MaxDelayEnvironmentBeatsControlLine) {
  EXPECT_EQ(open_max_delay_us(env_of({}), 0), 100000u);
  EXPECT_EQ(open_max_delay_us(env_of({}), 30000), 30000u);
  EXPECT_EQ(open_max_delay_us(env_of({{"QUILLORY_MAXDELAY", "5000"}}), 30000), 5000u);
  EXPECT_EQ(open_max_delay_us(env_of({{"QUILLORY_MAXDELAY", "x"}}), 30000), 30000u);
}

TEST(DemuxOptionsVisit, FillsDictionaryInOrderAndBindsLoopback) {
  AVDictionary* dict = nullptr;
  DemuxOptions::read(env_of({{"QUILLORY_BUFSZ", "1000"}}), 0).visit(&dict);
  std::vector<std::pair<std::string, std::string>> got;
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX));) {
    got.emplace_back(e->key, e->value);
  }
  av_dict_free(&dict);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"protocol_whitelist", "file,rtp,udp"},
      {"fflags", "nobuffer+discardcorrupt"},
      {"reorder_queue_size", "64"},
      {"buffer_size", "1000"},
      {"max_delay", "100000"},
      {"analyzeduration", "0"},
      {"probesize", "100000"},
      {"fpsprobesize", "0"},
      {"localaddr", "127.0.0.1"},
  };
  EXPECT_EQ(got, want);
}

TEST(PixelFormatChoice, PrefersZeroCopyThenWantedThenDisplayable) {
  using F = AVPixelFormat;
  struct Case {
    std::vector<F> offered;
    F want;
    F chosen;
  } cases[] = {
      {{AV_PIX_FMT_VAAPI, AV_PIX_FMT_DRM_PRIME, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_VAAPI, AV_PIX_FMT_DRM_PRIME},
      {{AV_PIX_FMT_CUDA, AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_VAAPI, AV_PIX_FMT_VAAPI},
      {{AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_NONE, AV_PIX_FMT_NV12},
      {{AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_RGB24, AV_PIX_FMT_CUDA}, AV_PIX_FMT_NONE,
       AV_PIX_FMT_RGB24},
      {{AV_PIX_FMT_CUDA, AV_PIX_FMT_VAAPI}, AV_PIX_FMT_VULKAN, AV_PIX_FMT_CUDA},
      {{}, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE},
  };
  for (auto& c : cases) {
    c.offered.push_back(AV_PIX_FMT_NONE);
    EXPECT_EQ(choose_format(c.offered.data(), c.want), c.chosen);
  }
}

TEST(DecoderCandidates, SoftwareLastAndNamedByDevice) {
  const auto list = candidates(AV_CODEC_ID_H264);
  ASSERT_FALSE(list.empty());
  const AVCodec* def = avcodec_find_decoder(AV_CODEC_ID_H264);
  EXPECT_EQ(list.back().name, def->name);
  EXPECT_EQ(list.back().tier, Tier::Software);
  std::set<std::string> names;
  int last_tier = 0;
  for (const auto& c : list) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(static_cast<int>(c.tier), last_tier) << "best first";
    last_tier = static_cast<int>(c.tier);
    if (c.tier == Tier::Hwaccel) {
      EXPECT_TRUE(c.device.has_value());
      EXPECT_TRUE(c.name.starts_with(std::string(def->name) + "+")) << c.name;
    }
  }
  EXPECT_TRUE(candidates(AV_CODEC_ID_NONE).empty());
}

TEST(DecoderSelection, SoftwareH264ValidatesWhenNothingElseDoes) {
  auto p = select_skipping(AV_CODEC_ID_H264, {});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->incompatible.empty());
  if (p->candidate.tier == Tier::Software) {
    EXPECT_EQ(p->candidate.name, avcodec_find_decoder(AV_CODEC_ID_H264)->name);
  }
}

TEST(DecoderSelection, SkipListPassesOverAValidCandidate) {
  auto first = select_skipping(AV_CODEC_ID_HEVC, {});
  ASSERT_TRUE(first);
  const std::vector<std::string> skip = {first->candidate.name};
  auto second = select_skipping(AV_CODEC_ID_HEVC, skip);
  if (second) {
    EXPECT_NE(second->candidate.name, first->candidate.name);
  }
}

TEST(DecoderSelection, Av1ClipStillSelectsForFiles) {
  // Streams cannot carry AV1 here, but the clip itself must decode.
  EXPECT_TRUE(select_skipping(AV_CODEC_ID_AV1, {}));
}

TEST(DecoderSelection, CodecWithoutSampleHasNoDecoder) {
  EXPECT_FALSE(select_skipping(AV_CODEC_ID_VP8, {}));
}

TEST(DecoderValidation, WrongBitstreamOrGarbageIsInvalid) {
  const auto h264 = candidates(AV_CODEC_ID_H264).back();
  const auto hevc = probe_fixture::samples_for(AV_CODEC_ID_HEVC)[0];
  auto file = probe_fixture::FixtureFile::create(hevc.bytes, hevc.extension);
  ASSERT_TRUE(file);
  EXPECT_FALSE(validate(h264, file->path()));

  const std::vector<std::uint8_t> junk(512, 0x5a);
  auto garbage = probe_fixture::FixtureFile::create(junk, "h264");
  ASSERT_TRUE(garbage);
  EXPECT_FALSE(validate(h264, garbage->path()));
  EXPECT_FALSE(validate(h264, "/nonexistent/clip.h264"));
}

TEST(DecoderFind, ZeroCopyNameUpToPlusElseDefault) {
  Candidate c{"h264+extra", std::nullopt, AV_PIX_FMT_DRM_PRIME, Tier::HwZerocopy, nullptr};
  EXPECT_STREQ(find_decoder(c, AV_CODEC_ID_H264)->name, "h264");
  c.name = "no-such-decoder";
  EXPECT_EQ(find_decoder(c, AV_CODEC_ID_HEVC), avcodec_find_decoder(AV_CODEC_ID_HEVC));
  c.tier = Tier::Hwaccel;
  c.name = "hevc+vaapi";
  EXPECT_EQ(find_decoder(c, AV_CODEC_ID_H264), avcodec_find_decoder(AV_CODEC_ID_H264));
}

TEST(LiveDecoderOpen, SoftwareContextIsLowDelaySliceThreaded) {
  const auto sw = candidates(AV_CODEC_ID_H264).back();
  AVCodecParameters* params = avcodec_parameters_alloc();
  params->codec_type = AVMEDIA_TYPE_VIDEO;
  params->codec_id = AV_CODEC_ID_H264;
  auto ctx = open_context(find_decoder(sw, AV_CODEC_ID_H264), params, sw);
  avcodec_parameters_free(&params);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->flags & AV_CODEC_FLAG_LOW_DELAY);
  EXPECT_EQ(ctx->thread_type, FF_THREAD_SLICE);
  EXPECT_EQ(ctx->get_format, get_format);
}

TEST(HardwareDevice, RenderNodesSortedAndFiltered) {
  const quillory_testing::TempDir tmp;
  const auto& dir = tmp.path();
  for (const char* name : {"renderD129", "card0", "renderD128", "render", "renderD"}) {
    std::ofstream(dir / name) << "";
  }
  const auto nodes = render_nodes(dir);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].filename(), "renderD");
  EXPECT_EQ(nodes[1].filename(), "renderD128");
  EXPECT_EQ(nodes[2].filename(), "renderD129");
  EXPECT_TRUE(render_nodes(dir / "missing").empty());
}

TEST(ProbeCodecs, Av1NeedsAnRtpDepacketizer) {
  EXPECT_TRUE(rtp_carries(AV_CODEC_ID_H264));
  EXPECT_TRUE(rtp_carries(AV_CODEC_ID_HEVC));
  EXPECT_EQ(rtp_carries(AV_CODEC_ID_AV1), LIBAVFORMAT_VERSION_MAJOR >= 61);
  EXPECT_FALSE(rtp_carries(AV_CODEC_ID_VP9));
}

}  // namespace
}  // namespace quillory_render::decode
