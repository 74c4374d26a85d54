#include "core/service/media/rtp.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "proto/wire.h"

namespace quillory_core::service::media::rtp {
namespace {

using quillory_proto::wire::put_be16;
using Packet = std::vector<std::uint8_t>;

constexpr std::uint8_t kVideo = 96;
constexpr std::uint8_t kAudio = 97;

// `size` bytes whose first two are `b0` and `b1`, sequence number 0x1234.
Packet raw(std::uint8_t b0, std::uint8_t b1, std::size_t size) {
  Packet p(size, 0);
  p[0] = b0;
  p[1] = b1;
  p[2] = 0x12;
  p[3] = 0x34;
  return p;
}

// A version 2 packet of `pt` with `payload` bytes after the fixed header.
Packet rtp(std::size_t payload = 100, std::uint8_t pt = kVideo, bool marker = false) {
  Packet p(kHeaderSize + payload, 0xAB);
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>(pt | (marker ? 0x80 : 0));
  return p;
}

Packet with(Packet p, std::size_t at, std::uint8_t v) {
  p[at] = v;
  return p;
}

TEST(RtpHeader, TheCsrcsExtensionAndPaddingAreCheckedAndCut) {
  struct Case {
    const char* what;
    Packet packet;
    std::optional<std::pair<std::size_t, std::size_t>> payload;
  };
  auto with_ext = raw(0x90, 96, 24);  // extension of one word
  put_be16(&with_ext[14], 1);
  auto ext_too_long = raw(0x90, 96, 20);
  put_be16(&ext_too_long[14], 2);
  auto padded = raw(0xa0, 96, 20);
  padded.back() = 3;
  auto over_padded = raw(0xa0, 96, 14);
  over_padded.back() = 15;
  auto csrc = raw(0x82, 96, 20);  // two CSRCs
  const Case cases[] = {
      {"12 bytes, empty payload", raw(0x80, 96, 12), std::pair<std::size_t, std::size_t>{12, 12}},
      {"11 bytes", raw(0x80, 96, 11), std::nullopt},
      {"version 1", raw(0x40, 96, 20), std::nullopt},
      {"two CSRCs", csrc, std::pair<std::size_t, std::size_t>{20, 20}},
      {"CSRCs past the end", raw(0x84, 96, 20), std::nullopt},
      {"extension", with_ext, std::pair<std::size_t, std::size_t>{20, 24}},
      {"extension header missing", raw(0x90, 96, 15), std::nullopt},
      {"extension past the end", ext_too_long, std::nullopt},
      {"padding", padded, std::pair<std::size_t, std::size_t>{12, 17}},
      {"padding past the header", over_padded, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_header(c.packet);
    ASSERT_EQ(got.has_value(), c.payload.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->payload_begin, c.payload->first) << c.what;
    EXPECT_EQ(got->payload_end, c.payload->second) << c.what;
    EXPECT_EQ(got->fields.sequence, 0x1234) << c.what;
  }
  auto marked = raw(0x80, 0x80 | 97, 12);
  EXPECT_TRUE(read_header(marked)->fields.marker);
  EXPECT_EQ(read_header(marked)->fields.payload_type, 97);
}

TEST(RtpAccepted, Table) {
  Packet padded = with(rtp(10), 0, 0xA0);  // padding bit
  padded.back() = 4;
  Packet ext = with(rtp(20), 0, 0x90);  // extension of one word, then 4 payload bytes
  ext[14] = 0;
  ext[15] = 1;
  Packet ext_covering = with(rtp(8), 0, 0x90);  // extension of one word covers everything
  ext_covering[15] = 1;
  const struct {
    const char* name;
    Packet datagram;
    std::uint8_t pt;
    bool ok;
  } cases[] = {
      {"valid video", rtp(), kVideo, true},
      {"valid audio", rtp(100, kAudio), kAudio, true},
      {"marker bit ignored", rtp(10, kVideo, true), kVideo, true},
      {"one payload byte", rtp(1), kVideo, true},
      {"12 bytes", rtp(0), kVideo, false},
      {"version 1", with(rtp(), 0, 0x40), kVideo, false},
      {"version 3", with(rtp(), 0, 0xC0), kVideo, false},
      {"audio type on the video port", rtp(100, kAudio), kVideo, false},
      {"video type on the audio port", rtp(), kAudio, false},
      {"padding with a last byte of 0", with(with(rtp(10), 0, 0xA0), 21, 0), kVideo, false},
      {"padding longer than the datagram", with(with(rtp(10), 0, 0xA0), 21, 30), kVideo, false},
      {"valid padding", padded, kVideo, true},
      {"extension with 14 bytes", with(rtp(2), 0, 0x90), kVideo, false},
      {"valid extension", ext, kVideo, true},
      {"extension covering the datagram", ext_covering, kVideo, false},
      {"CSRC list leaving no payload", with(rtp(4), 0, 0x81), kVideo, false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.datagram, c.pt), c.ok) << c.name;
}

TEST(RtpFields, WrittenHeaderReadsBack) {
  const Fields f{.payload_type = 111, .marker = true, .sequence = 0xFEDC, .timestamp = 0x01020304, .ssrc = 0xA0B0C0D0};
  Packet p(kHeaderSize + 3, 0);
  write_header(p, f);
  EXPECT_EQ((Packet(p.begin(), p.begin() + 4)), (Packet{0x80, 0x80 | 111, 0xFE, 0xDC}));
  EXPECT_EQ(read_fixed(p), f);
  rewrite(p, 7, 9, 11);
  EXPECT_EQ(read_fixed(p), (Fields{.payload_type = 111, .marker = true, .sequence = 7, .timestamp = 9, .ssrc = 11}));
}

TEST(RtpFields, SequenceAndTimestampOfShortPackets) {
  const Packet p{0x80, 96, 0x01, 0x02, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(sequence(std::span(p).first(3)), std::nullopt);
  EXPECT_EQ(sequence(std::span(p).first(4)), 0x0102);
  EXPECT_EQ(timestamp(std::span(p).first(7)), std::nullopt);
  EXPECT_EQ(timestamp(p), 0x100u);
  EXPECT_EQ(read_fixed(p), std::nullopt);  // shorter than the fixed header
}

}  // namespace
}  // namespace quillory_core::service::media::rtp
