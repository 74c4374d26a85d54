#pragma once

// The audio relay's form for the pages: each Opus RTP packet of a play's
// audio, decoded here, goes to a page as one message of the same RTP header
// followed by its samples as 32-bit little-endian floats, planar (all of the
// first channel, then all of the second).
//
//   viewer::relay(tasks, token, audio_pcm::page_filter());
//   // the page: parse the header, frames = payload bytes / 4 / kChannels
//
// The page builds its Web Audio buffers from these samples directly. The web
// engine's own audio decoder output is not used: copying samples out of its
// decoded blocks keeps a copy of each block for the life of the web process
// (about 0.75 MiB per second of stereo sound), and copying them unconverted
// ends that process.
//
// Each page gets a decoder of its own, fresh when it connects. A packet that
// is not RTP, has no payload or does not decode gives the page nothing; the
// others go in arrival order. Thread-safety: a Decoder belongs to one page's
// task.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/viewer/play/viewer.h"

struct OpusDecoder;

namespace quillory::play::audio_pcm {

inline constexpr int kRate = 48000;
inline constexpr int kChannels = 2;
// The longest Opus packet: 120 ms.
inline constexpr int kMaxFrames = kRate * 120 / 1000;
// Bytes of one sample in a page's message.
inline constexpr std::size_t kSampleBytes = 4;

class Decoder {
 public:
  // Fails with libopus's text when no decoder can be made.
  static std::expected<Decoder, std::string> create();

  // The page's message for one datagram of the relay, or nothing (see above).
  std::optional<std::vector<std::uint8_t>> message(std::span<const std::uint8_t> datagram);

 private:
  struct Free {
    void operator()(OpusDecoder* d) const;
  };
  explicit Decoder(OpusDecoder* d) : decoder_(d), interleaved_(std::size_t{kMaxFrames} * kChannels) {}

  std::unique_ptr<OpusDecoder, Free> decoder_;
  std::vector<float> interleaved_;
};

// The audio relay's page filter: a Decoder per page. When none can be made
// the page gets nothing (logged once per page as a warning).
viewer::PageFilter page_filter();

}  // namespace quillory::play::audio_pcm
