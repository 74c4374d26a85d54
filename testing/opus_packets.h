#pragma once

// Opus packets of a 440 Hz stereo tone, 20 ms each at 48 kHz, from libopus,
// for tests that carry Opus as an RTP sender would.
//
//   auto packets = quillory_testing::opus_packets(50);   // one second
//
// Empty when the encoder cannot be made. Link Deps::opus. Thread: any.

#include <cmath>
#include <cstdint>
#include <vector>

#include <opus/opus.h>

namespace quillory_testing {

inline std::vector<std::vector<std::uint8_t>> opus_packets(int count) {
  constexpr int kRate = 48000, kChannels = 2, kFrame = 960;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || enc == nullptr) return {};
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<opus_int16> pcm(kFrame * kChannels);
  std::vector<std::uint8_t> buf(4000);
  for (int f = 0; f < count; ++f) {
    for (int i = 0; i < kFrame; ++i) {
      const double t = static_cast<double>(f * kFrame + i) / kRate;
      const auto v = static_cast<opus_int16>(8000 * std::sin(2 * 3.14159265358979 * 440 * t));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    const int n = opus_encode(enc, pcm.data(), kFrame, buf.data(), static_cast<opus_int32>(buf.size()));
    if (n <= 0) break;
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
  opus_encoder_destroy(enc);
  return out;
}

}  // namespace quillory_testing
