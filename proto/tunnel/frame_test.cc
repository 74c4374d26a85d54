#include "proto/tunnel/frame.h"

#include <gtest/gtest.h>

namespace quillory_proto::tunnel {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(TunnelFrameEncode, ByteExamples) {
  EXPECT_EQ((Frame{frame::Credit{7, 65536}}.encode()), Bytes({0x04, 0, 0, 0, 7, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ((Frame{frame::Reset{7, 5}}.encode()), Bytes({0x06, 0, 0, 0, 7, 5}));
  EXPECT_EQ((Frame{frame::Accept{0x01020304}}.encode()), Bytes({0x02, 1, 2, 3, 4}));
  EXPECT_EQ((Frame{frame::Close{9}}.encode()), Bytes({0x05, 0, 0, 0, 9}));
  const Bytes payload = {0xAA, 0xBB};
  EXPECT_EQ((Frame{frame::Data{9, payload}}.encode()), Bytes({0x03, 0, 0, 0, 9, 0xAA, 0xBB}));
  TargetId t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i);
  Bytes open = {0x01, 0, 0, 1, 0};
  open.insert(open.end(), t.begin(), t.end());
  EXPECT_EQ((Frame{frame::Open{256, t}}.encode()), open);
  EXPECT_EQ(open.size(), 21u);
}

TEST(TunnelFrameHeader, ReservesRoomForThePayload) {
  auto h = header(FrameType::Data, 7, 100);
  EXPECT_EQ(h, Bytes({0x03, 0, 0, 0, 7}));
  EXPECT_GE(h.capacity(), 105u);
}

TEST(TunnelFrameDecode, RoundTripsEveryType) {
  const Bytes payload(kMaxPayload, 0x5A);
  const Frame frames[] = {
      {frame::Open{1, TargetId{}}}, {frame::Accept{2}},           {frame::Data{3, payload}},
      {frame::Credit{4, 70000}},    {frame::Close{5}},            {frame::Reset{6, 3}},
  };
  for (const auto& f : frames) {
    auto bytes = f.encode();
    auto back = Frame::decode(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->v.index(), f.v.index());
    EXPECT_EQ(back->encode(), bytes);
  }
}

TEST(TunnelFrameDecode, MalformedFramesAreNone) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes too_long = {0x03, 0, 0, 0, 1};
  too_long.resize(16390, 0x11);
  Bytes longest = too_long;
  longest.pop_back();
  const Case cases[] = {
      {"4 bytes", {0x02, 0, 0, 0}},
      {"16390 bytes", too_long},
      {"type 0", {0x00, 0, 0, 0, 1}},
      {"type 7", {0x07, 0, 0, 0, 1}},
      {"Accept with payload", {0x02, 0, 0, 0, 1, 0}},
      {"Credit of 3 bytes", {0x04, 0, 0, 0, 1, 0, 1, 0}},
      {"Credit of 5 bytes", {0x04, 0, 0, 0, 1, 0, 1, 0, 0, 0}},
      {"Reset without code", {0x06, 0, 0, 0, 1}},
      {"Reset with two bytes", {0x06, 0, 0, 0, 1, 3, 3}},
      {"Close with payload", {0x05, 0, 0, 0, 1, 9}},
      {"empty Data", {0x03, 0, 0, 0, 1}},
      {"Open of 15", Bytes({0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"Open of 17", Bytes({0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(Frame::decode(c.bytes).has_value()) << c.name;
  EXPECT_TRUE(Frame::decode(longest).has_value());  // 16389 bytes: the largest Data
}

}  // namespace
}  // namespace quillory_proto::tunnel
