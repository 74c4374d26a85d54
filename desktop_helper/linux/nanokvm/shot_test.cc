// Screenshots from one H.264 key frame: a real clip from ffmpeg decoded by
// OpenH264, the area scaler's spans and rounding, and JPEGs read back by libjpeg.
#include "desktop_helper/linux/nanokvm/shot.h"

#include <gtest/gtest.h>

#include "testing/h264_clip.h"
#include "testing/jpeg_file.h"
#include "testing/temp_dir.h"

namespace {

namespace shot = quillory_desktop_helper::linux::nanokvm::shot;
using Spans = std::vector<shot::Span>;

// A flat picture: every luma byte `y`, every chroma byte 128.
shot::Picture flat(std::size_t width, std::size_t height, std::uint8_t y = 100) {
  shot::Picture p;
  p.width = width;
  p.height = height;
  p.y_stride = width + 16;
  p.uv_stride = (width + 1) / 2 + 8;
  p.y.assign(p.y_stride * height, y);
  p.u.assign(p.uv_stride * ((height + 1) / 2), 128);
  p.v = p.u;
  return p;
}

TEST(ShotSpans, CellsCoverWholeSourcePixels) {
  EXPECT_EQ(shot::spans(0, 10, 4, 10), (Spans{{0, 3}, {2, 5}, {5, 8}, {7, 10}}));
  EXPECT_EQ(shot::spans(0, 2, 4, 2), (Spans{{0, 1}, {0, 1}, {1, 2}, {1, 2}}));
  EXPECT_EQ(shot::spans(2, 4, 2, 10), (Spans{{2, 4}, {4, 6}}));
  // Outside the picture: clamped into it, each cell at least one index.
  EXPECT_EQ(shot::spans(-5, 3, 1, 4), (Spans{{0, 1}}));
  EXPECT_EQ(shot::spans(8, 4, 2, 10), (Spans{{8, 10}, {9, 10}}));
}

TEST(ShotAreaScale, AveragesRoundHalvesUp) {
  const std::vector<std::uint8_t> two{1, 2};
  EXPECT_EQ(shot::area_scale(two, 2, Spans{{0, 2}}, Spans{{0, 1}}), (std::vector<std::uint8_t>{2}));
  const std::vector<std::uint8_t> three{1, 1, 2};
  EXPECT_EQ(shot::area_scale(three, 3, Spans{{0, 3}}, Spans{{0, 1}}), (std::vector<std::uint8_t>{1}));
  // Two rows, stride wider than the row: the padding is never read.
  const std::vector<std::uint8_t> grid{10, 20, 99, 30, 40, 99};
  EXPECT_EQ(shot::area_scale(grid, 3, Spans{{0, 1}, {1, 2}}, Spans{{0, 2}}), (std::vector<std::uint8_t>{20, 30}));
  EXPECT_TRUE(shot::area_scale(grid, 3, Spans{{0, 1}}, Spans{}).empty());
}

TEST(ShotScale, OutputSizes) {
  struct Case {
    std::size_t width, height;
    shot::Region region;
    std::uint32_t max_width;
    std::size_t out_width, out_height;
  };
  const Case cases[] = {
      {1920, 1080, {0, 0, 1, 1}, 1280, 1280, 720},
      {1280, 1024, {0, 0, 1, 1}, 1280, 1280, 1024},
      {1024, 768, {0, 0, 1, 1}, 1280, 1024, 768},
      {1000, 1000, {0, 0, 0.01, 0.01}, 1280, 10, 10},
      {1000, 1000, {0, 0, 0.003, 0.003}, 1280, 2, 2},
      {1000, 1000, {0.5, 0.5, 0.0001, 0.0001}, 1280, 2, 2},
      {1920, 1080, {0, 0, 1, 1}, 0, 2, 2},
      {641, 481, {0, 0, 1, 1}, 1280, 640, 480},
  };
  for (const auto& c : cases) {
    const auto scaled = shot::scale(flat(c.width, c.height), c.region, c.max_width);
    EXPECT_EQ(scaled.width, c.out_width) << c.width << "x" << c.height;
    EXPECT_EQ(scaled.height, c.out_height) << c.width << "x" << c.height;
    EXPECT_EQ(scaled.pixels.size(), scaled.width * scaled.height * 3);
    EXPECT_EQ(scaled.sample.size(), 2304u);
    EXPECT_EQ(scaled.pixels[0], 100);
    EXPECT_EQ(scaled.pixels[1], 128);
  }
}

TEST(ShotScale, RegionSelectsItsPixels) {
  auto p = flat(8, 8, 0);
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t c = 4; c < 8; ++c) p.y[r * p.y_stride + c] = 200;
  const auto right = shot::scale(p, {0.5, 0, 0.5, 1}, 1280);
  EXPECT_EQ(right.width, 4u);
  EXPECT_EQ(right.height, 8u);
  for (std::size_t i = 0; i < right.width * right.height; ++i) EXPECT_EQ(right.pixels[i * 3], 200) << i;
  const auto whole = shot::scale(p, {0, 0, 1, 1}, 2);
  EXPECT_EQ(whole.pixels[0], 0);
  EXPECT_EQ(whole.pixels[3], 200);
}

class ShotClip : public ::testing::Test {
 protected:
  void SetUp() override {
    units = quillory_testing::h264_access_units(dir.path() / "clip.h264", "testsrc2=size=320x240:rate=30", 2,
                                                "-pix_fmt yuv420p -profile:v baseline");
    ASSERT_FALSE(units.empty()) << "ffmpeg made no clip";
  }
  quillory_testing::TempDir dir;
  std::vector<std::vector<std::uint8_t>> units;
};

TEST_F(ShotClip, KeyFrameDecodesScalesAndEncodes) {
  auto picture = shot::decode(units[0]);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, 320u);
  EXPECT_EQ(picture->height, 240u);
  EXPECT_GE(picture->y_stride, 320u);
  auto scaled = shot::scale(*picture, {0, 0, 1, 1}, 160);
  EXPECT_EQ(scaled.width, 160u);
  EXPECT_EQ(scaled.height, 120u);
  auto encoded = shot::encode(std::move(scaled));
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(encoded->width, 160u);
  EXPECT_EQ(encoded->height, 120u);
  EXPECT_EQ(encoded->sample.size(), 2304u);
  const auto jpeg = quillory_testing::decode_jpeg(encoded->jpeg);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width, 160);
  EXPECT_EQ(jpeg->height, 120);
}

TEST_F(ShotClip, ParameterSetsAloneGiveNoPicture) {
  // The key frame's units up to its first slice: delimiter, SPS, PPS (and SEI).
  std::vector<std::uint8_t> sets;
  const auto nals = quillory_capture::rtp::split_nals(units[0]);
  for (std::size_t i = 0; i < nals.size(); ++i) {
    const auto nal = nals[i];
    const int type = nal[0] & 0x1F;
    if (type == 5 || type == 1) continue;
    sets.insert(sets.end(), {0, 0, 0, 1});
    sets.insert(sets.end(), nal.begin(), nal.end());
  }
  const auto picture = shot::decode(sets);
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error(), "the keyframe gave no picture");
}

}  // namespace
