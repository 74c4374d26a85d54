#include "app/viewer/play/audio_pcm.h"

#include <opus/opus.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/service/media/rtp.h"
#include "proto/wire.h"
#include "testing/opus_packets.h"

namespace {

namespace audio_pcm = quillory::play::audio_pcm;
namespace rtp = quillory_core::service::media::rtp;
using Bytes = std::vector<std::uint8_t>;

constexpr rtp::Fields kFields{.payload_type = 111, .marker = true, .sequence = 65535, .timestamp = 0xfffffc40, .ssrc = 0x01020304};

// An RTP packet of `payload`, with `csrcs` CSRCs and an extension of `ext_words` words when asked.
Bytes packet(const Bytes& payload, const rtp::Fields& f = kFields, int csrcs = 0, int ext_words = -1) {
  Bytes out(rtp::kHeaderSize);
  rtp::write_header(out, f);
  out[0] = static_cast<std::uint8_t>(out[0] | csrcs);
  out.insert(out.end(), static_cast<std::size_t>(4 * csrcs), 0xcc);
  if (ext_words >= 0) {
    out[0] |= 0x10;
    out.insert(out.end(), {0xbe, 0xde, 0, static_cast<std::uint8_t>(ext_words)});
    out.insert(out.end(), static_cast<std::size_t>(4 * ext_words), 0xee);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Channel `c`, frame `i` of a page's message.
float sample(const Bytes& m, std::size_t frames, int c, std::size_t i) {
  const std::size_t at = rtp::kHeaderSize + (static_cast<std::size_t>(c) * frames + i) * audio_pcm::kSampleBytes;
  return std::bit_cast<float>(quillory_proto::wire::get_le32(m.data() + at));
}

// A stereo tone whose right channel is the left one inverted, so that a mixed-up channel order shows.
std::vector<Bytes> split_tone(int count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(audio_pcm::kRate, audio_pcm::kChannels, OPUS_APPLICATION_AUDIO, &err);
  std::vector<Bytes> out;
  if (!enc) return out;
  std::vector<float> pcm(960 * 2);
  Bytes buf(4000);
  for (int f = 0; f < count; ++f) {
    for (int i = 0; i < 960; ++i) {
      const float v = 0.4f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440 * (f * 960 + i) / 48000.0));
      pcm[2 * i] = v;
      pcm[2 * i + 1] = -v;
    }
    const int n = opus_encode_float(enc, pcm.data(), 960, buf.data(), static_cast<opus_int32>(buf.size()));
    if (n <= 0) break;
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
  opus_encoder_destroy(enc);
  return out;
}

TEST(AudioPcm, EachPacketBecomesItsHeaderAndThePlanarSamplesThatLibopusDecodes) {
  const auto packets = split_tone(25);
  ASSERT_EQ(packets.size(), 25u);
  auto decoder = audio_pcm::Decoder::create();
  ASSERT_TRUE(decoder) << decoder.error();
  int err = 0;
  OpusDecoder* reference = opus_decoder_create(48000, 2, &err);
  ASSERT_NE(reference, nullptr);
  std::vector<float> want(960 * 2);
  float peak_left = 0, peak_right = 0;
  for (const auto& p : packets) {
    auto m = decoder->message(packet(p));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), rtp::kHeaderSize + 960 * 2 * audio_pcm::kSampleBytes);
    const auto h = rtp::read_header(*m);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->fields, kFields);
    EXPECT_EQ(h->payload_begin, rtp::kHeaderSize);
    ASSERT_EQ(opus_decode_float(reference, p.data(), static_cast<opus_int32>(p.size()), want.data(), 960, 0), 960);
    for (std::size_t i = 0; i < 960; ++i) {
      ASSERT_EQ(sample(*m, 960, 0, i), want[2 * i]) << i;
      ASSERT_EQ(sample(*m, 960, 1, i), want[2 * i + 1]) << i;
      peak_left = std::max(peak_left, sample(*m, 960, 0, i));
      peak_right = std::max(peak_right, -sample(*m, 960, 1, i));
    }
  }
  opus_decoder_destroy(reference);
  // The tone itself, left up where right is down.
  EXPECT_GT(peak_left, 0.3f);
  EXPECT_GT(peak_right, 0.3f);
}

TEST(AudioPcm, CsrcsAndExtensionsAreLeftOutOfThePagesHeader) {
  const auto tone = quillory_testing::opus_packets(1);
  ASSERT_EQ(tone.size(), 1u);
  auto decoder = audio_pcm::Decoder::create();
  ASSERT_TRUE(decoder);
  auto m = decoder->message(packet(tone[0], kFields, 2, 1));
  ASSERT_TRUE(m);
  const auto h = rtp::read_header(*m);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->fields, kFields);
  EXPECT_EQ(h->payload_begin, rtp::kHeaderSize);
  EXPECT_EQ(m->size(), rtp::kHeaderSize + 960 * 2 * audio_pcm::kSampleBytes);
}

TEST(AudioPcm, WhatIsNotAnOpusPacketGivesNothingAndTheNextPacketStillDecodes) {
  const auto tone = quillory_testing::opus_packets(1);
  ASSERT_EQ(tone.size(), 1u);
  Bytes version_one = packet(tone[0]);
  version_one[0] = static_cast<std::uint8_t>((version_one[0] & 0x3f) | 0x40);
  Bytes padded_past_payload = packet({0x01});
  padded_past_payload[0] |= 0x20;
  padded_past_payload.back() = 200;
  const struct {
    const char* name;
    Bytes datagram;
  } cases[] = {
      {"empty", {}},
      {"shorter than the header", Bytes(11, 0x80)},
      {"header alone", packet({})},
      {"not version 2", version_one},
      {"CSRCs past the end", Bytes{0x8f, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xcc}},
      {"padding past the payload", padded_past_payload},
      // Code 3 (a count of frames) with a count of 0 frames.
      {"no frames", packet({0x03, 0x00})},
      // Code 3 asking for 63 frames of 20 ms: more than 120 ms.
      {"longer than 120 ms", packet({0x0b, 0x3f})},
  };
  auto decoder = audio_pcm::Decoder::create();
  ASSERT_TRUE(decoder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoder->message(c.datagram), std::nullopt);
  }
  EXPECT_TRUE(decoder->message(packet(tone[0])));
}

TEST(AudioPcm, EveryPageGetsADecoderOfItsOwn) {
  const auto tone = split_tone(5);
  ASSERT_EQ(tone.size(), 5u);
  auto filter = audio_pcm::page_filter();
  auto first = filter();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(first(packet(tone[i])));
  // A page that joins late starts from a fresh decoder: its first packet decodes as the very
  // first packet of a stream would, where the first page's decoder carries what it heard.
  auto late = filter();
  auto fresh = audio_pcm::Decoder::create();
  ASSERT_TRUE(fresh);
  const auto from_fresh = fresh->message(packet(tone[4]));
  ASSERT_TRUE(from_fresh);
  EXPECT_EQ(late(packet(tone[4])), from_fresh);
  EXPECT_NE(first(packet(tone[4])), from_fresh);
}

}  // namespace
