#pragma once

// The video codec of an RTP stream, and telling it from the packets that open
// a key frame.
//
//   if (auto c = stream::sniff_codec_payload(payload); c && *c != current) switch_to(*c);
//   log->info("recorder: the stream codec changed codec={}", stream::to_string(codec));
//
// The receive side of recordings (render/stream/rtp.h) is built on these.
// Plain functions of their arguments; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillory_render::stream {

enum class Codec : std::uint8_t { H264 = 0, H265 = 1, Av1 = 2 };

// "H264", "H265" or "Av1".
std::string_view to_string(Codec codec);

// The codec of the stream whose RTP payload this is, when the payload opens a
// key frame: an HEVC VPS (alone or first in an aggregation packet) gives
// H265, an H.264 SPS (alone or first in a STAP-A) gives H264. Nothing for
// every other payload, so only key frames switch a receiver's codec; AV1 is
// never reported.
std::optional<Codec> sniff_codec_payload(std::span<const std::uint8_t> payload);

}  // namespace quillory_render::stream
