#include "render/stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillory_render::stream {
namespace {

TEST(SniffCodecPayload, KnowsTheCodecFromThePacketsThatOpenAKeyFrame) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::optional<Codec> want;
  };
  const Case cases[] = {
      {"HEVC VPS", {0x40, 0x01, 0x0c, 0x01}, Codec::H265},
      {"HEVC VPS of two bytes", {0x40, 0x01}, Codec::H265},
      {"HEVC aggregation led by a VPS", {0x60, 0x01, 0x00, 0x18, 0x40, 0x01, 0x0c}, Codec::H265},
      {"HEVC aggregation led by an SPS", {0x60, 0x01, 0x00, 0x18, 0x42, 0x01, 0x01}, std::nullopt},
      {"HEVC aggregation too short", {0x60, 0x01, 0x00, 0x18, 0x40}, std::nullopt},
      {"HEVC IRAP slice", {0x26, 0x01, 0xaf}, std::nullopt},
      {"H.264 SPS with NRI 3", {0x67, 0x42, 0xc0, 0x1e}, Codec::H264},
      {"H.264 SPS with NRI 0", {0x07, 0x42}, Codec::H264},
      {"H.264 SPS with the forbidden bit", {0x87, 0x42}, std::nullopt},
      {"H.264 STAP-A led by an SPS", {0x78, 0x00, 0x0a, 0x67, 0x42}, Codec::H264},
      {"H.264 STAP-A led by a PPS", {0x78, 0x00, 0x04, 0x68, 0xce}, std::nullopt},
      {"H.264 STAP-A too short", {0x78, 0x00, 0x0a}, std::nullopt},
      {"H.264 IDR slice", {0x65, 0x88, 0x84}, std::nullopt},
      {"H.264 FU-A of an IDR", {0x7c, 0x85, 0x88}, std::nullopt},
      {"one byte", {0x67}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_codec_payload(c.payload), c.want) << c.name;
}

TEST(CodecText, NamesEachCodec) {
  EXPECT_EQ(to_string(Codec::H264), "H264");
  EXPECT_EQ(to_string(Codec::H265), "H265");
  EXPECT_EQ(to_string(Codec::Av1), "Av1");
}

}  // namespace
}  // namespace quillory_render::stream
