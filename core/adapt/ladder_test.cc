#include "core/adapt/ladder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "core/adapt/controller.h"

namespace quillory_core::adapt::ladder {

void PrintTo(const Point& p, std::ostream* os) {
  *os << "(" << p.width << ", " << p.height << ", " << p.fps << ", " << p.kbps << ")";
}

namespace {

std::vector<Point> points(const Ladder& l) { return {l.begin(), l.end()}; }

struct LadderCase {
  const char* name;
  VCodec codec;
  std::uint32_t width, height, fps;
  bool game;
  std::vector<Point> want;
};

const std::vector<Point> k1080p60{{1920, 1080, 60, 8000}, {1920, 1080, 30, 5000}, {1280, 720, 60, 4000},
                                  {1280, 720, 30, 2500},  {960, 540, 30, 1200},   {640, 360, 30, 600}};

TEST(LadderBuild, PointsFollowSourceCodecAndGameMode) {
  const std::vector<LadderCase> cases{
      {"1080p60 h264", VCodec::H264, 1920, 1080, 60, false, k1080p60},
      {"1080p60 h264 game",
       VCodec::H264,
       1920,
       1080,
       60,
       true,
       {{1920, 1080, 60, 8000},
        {1280, 720, 60, 4000},
        {1280, 720, 30, 2500},
        {960, 540, 30, 1200},
        {640, 360, 30, 600}}},
      {"unknown source", VCodec::H264, 0, 0, 0, false, k1080p60},
      {"1080p60 h265",
       VCodec::H265,
       1920,
       1080,
       60,
       false,
       {{1920, 1080, 60, 5600},
        {1920, 1080, 30, 3500},
        {1280, 720, 60, 2800},
        {1280, 720, 30, 1750},
        {960, 540, 30, 840},
        {640, 360, 30, 420}}},
      {"1440p60",
       VCodec::H264,
       2560,
       1440,
       60,
       false,
       {{2560, 1440, 60, 14156},
        {2560, 1440, 30, 9400},
        {1920, 1080, 60, 8000},
        {1920, 1080, 30, 5000},
        {1280, 720, 60, 4000},
        {1280, 720, 30, 2500},
        {960, 540, 30, 1200},
        {640, 360, 30, 600}}},
      {"720p30",
       VCodec::H264,
       1280,
       720,
       30,
       false,
       {{1280, 720, 30, 2500}, {960, 540, 30, 1200}, {640, 360, 30, 600}}},
      {"1366x768 by rate, not size",
       VCodec::H264,
       1366,
       768,
       60,
       false,
       {{1366, 768, 60, 4028},
        {1280, 720, 60, 4000},
        {1366, 768, 30, 2675},
        {1280, 720, 30, 2500},
        {960, 540, 30, 1200},
        {640, 360, 30, 600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(points(build(c.codec, c.width, c.height, c.fps, c.game)), c.want);
  }
}

TEST(LadderBuild, SinglePrecisionAv1FactorRoundsDown) {
  // 31850 × 0.65f is just below 20702.5.
  const Ladder l = build(VCodec::Av1, 3840, 2160, 60, true);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0], (Point{3840, 2160, 60, 20702}));
  for (const Point& p : l) EXPECT_FALSE(p.height == 2160 && p.fps == 30);
}

TEST(LadderBuild, NeverEmptyAndBoundedForOddSources) {
  const std::vector<std::vector<std::uint32_t>> sources{
      {1, 1, 1}, {100, 4000, 240}, {7680, 4320, 240}, {4294967295u, 4294967295u, 4294967295u}, {16, 9, 50}};
  for (const auto& s : sources) {
    for (const VCodec codec : {VCodec::H264, VCodec::H265, VCodec::Av1}) {
      const Ladder l = build(codec, s[0], s[1], s[2], false);
      ASSERT_GE(l.size(), 1u);
      ASSERT_LE(l.size(), kMaxPoints);
      for (std::size_t i = 0; i < l.size(); ++i) {
        EXPECT_GE(l[i].kbps, kMinPointKbps);
        if (l[i].height != s[1]) {  // lower sizes only
          EXPECT_GE(l[i].width, 160u);
        }
        if (i > 0) {
          EXPECT_GE(l[i - 1].kbps, l[i].kbps);
        }
      }
    }
  }
}

TEST(PointLabel, HeightAndFrameRate) {
  EXPECT_EQ((Point{1280, 720, 30, 2500}).label(), "720p30");
  EXPECT_EQ((Point{1920, 1080, 60, 8000}).label(), "1080p60");
}

TEST(CodecFromWire, TrimsAndIgnoresCase) {
  using controller::codec_from_wire;
  const std::vector<std::pair<const char*, VCodec>> cases{
      {" HEVC ", VCodec::H265},   {"AV1", VCodec::Av1},   {"vp9", VCodec::H264}, {"h265", VCodec::H265},
      {"\th265\n", VCodec::H265}, {"h264", VCodec::H264}, {"", VCodec::H264},    {"av1x", VCodec::H264},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(codec_from_wire(text), want) << '"' << text << '"';
}

}  // namespace
}  // namespace quillory_core::adapt::ladder
