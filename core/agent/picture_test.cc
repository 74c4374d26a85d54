#include "core/agent/picture.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/agent/actions.h"

namespace quillory_core::agent::picture {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// A frame header of `marker` for a w × h picture.
Bytes sof(std::uint8_t marker, std::uint16_t w, std::uint16_t h) {
  return {0xFF, marker, 0x00, 0x11, 0x08, std::uint8_t(h >> 8), std::uint8_t(h), std::uint8_t(w >> 8), std::uint8_t(w),
          0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSoi{0xFF, 0xD8};
const Bytes kApp0{0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'};
const Bytes kDht{0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00};

TEST(JpegSize, FrameHeadersAndRefusals) {
  struct Case {
    const char* name;
    Bytes data;
    Size want;
  };
  const std::vector<Case> cases{
      {"baseline", cat({kSoi, kApp0, sof(0xC0, 1280, 720)}), Size{{1280, 720}}},
      {"progressive", cat({kSoi, sof(0xC2, 640, 480)}), Size{{640, 480}}},
      {"fill bytes before a marker", cat({kSoi, {0xFF, 0xFF, 0xFF}, sof(0xC0, 320, 200)}), Size{{320, 200}}},
      {"huffman table is no frame header", cat({kSoi, kDht, sof(0xC1, 17, 33)}), Size{{17, 33}}},
      {"no start marker", cat({{0xFF, 0xD9}, sof(0xC0, 1, 1)}), std::nullopt},
      {"junk where a marker belongs", cat({kSoi, {0x00}, sof(0xC0, 1, 1)}), std::nullopt},
      {"segment runs past the end", cat({kSoi, {0xFF, 0xE0, 0x01, 0x00, 0, 0, 0, 0}}), std::nullopt},
      {"frame header cut short", cat({kSoi, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x02}}), std::nullopt},
      {"under six bytes", Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0}, std::nullopt},
      {"no frame header at all", cat({kSoi, kApp0, kDht, {0xFF, 0xD9, 0, 0}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jpeg_size(c.data), c.want) << c.name;
}

TEST(ThumbnailChange, CountsPositionsBeyondTheTolerance) {
  const Bytes still(2304, 100);
  auto with = [&](std::size_t n, std::uint8_t v) {
    Bytes b = still;
    for (std::size_t i = 0; i < n; ++i) b[i * 4] = v;
    return b;
  };
  EXPECT_TRUE(changed({}, still));
  EXPECT_TRUE(changed(Bytes(10, 100), still));
  EXPECT_FALSE(changed(still, still));
  EXPECT_FALSE(changed(still, with(11, 200)));  // 11 of 2304 is not more than 2304 / 200
  EXPECT_TRUE(changed(still, with(12, 200)));
  EXPECT_FALSE(changed(still, with(500, 120)));  // within the tolerance
  EXPECT_TRUE(changed(still, with(12, 121)));
}

}  // namespace
}  // namespace quillory_core::agent::picture

namespace quillory_core::agent::actions {
namespace {

TEST(FrameSub, CutsAtTheEdgesAndRefusesSlivers) {
  const Frame shot{.image_width = 1000, .image_height = 500};
  EXPECT_EQ(shot.sub(10, 0, 10, 400).error(), "the region must be at least 16x16 pixels inside the 1000x500 screenshot");
  EXPECT_EQ(shot.sub(0, 0, 400, 10).error(), "the region must be at least 16x16 pixels inside the 1000x500 screenshot");
  EXPECT_EQ(shot.sub(990, 0, 100, 100).error(),
            "the region must be at least 16x16 pixels inside the 1000x500 screenshot");
  EXPECT_EQ(*shot.sub(-100, -50, 600, 300), (Frame{.x = 0, .y = 0, .width = 0.5, .height = 0.5}));
  EXPECT_EQ(*shot.sub(750, 250, 1000, 1000), (Frame{.x = 0.75, .y = 0.5, .width = 0.25, .height = 0.5}));
  EXPECT_FALSE(Frame{}.sub(0, 0, 100, 100).has_value());
}

TEST(FrameSub, RegionsOfRegions) {
  Frame half = *Frame{.image_width = 1000, .image_height = 1000}.sub(500, 0, 500, 1000);
  half.image_width = 400;
  half.image_height = 800;
  // The right half of the right half.
  EXPECT_EQ(*half.sub(200, 400, 200, 400), (Frame{.x = 0.75, .y = 0.5, .width = 0.25, .height = 0.5}));
}

}  // namespace
}  // namespace quillory_core::agent::actions
