#include "render/stream.h"

namespace quillory_render::stream {
namespace {

// HEVC NAL unit header of a VPS (type 32, layer 0, temporal id 1).
constexpr std::uint8_t kHevcVps0 = 0x40;
constexpr std::uint8_t kHevcVps1 = 0x01;
// HEVC aggregation packet header (type 48), layer 0.
constexpr std::uint8_t kHevcAggregation = 0x60;
// H.264 NAL types by (first byte AND 0x9F): forbidden bit and type, NRI ignored.
constexpr std::uint8_t kH264TypeMask = 0x9F;
constexpr std::uint8_t kH264Sps = 7;
constexpr std::uint8_t kH264StapA = 24;

}  // namespace

std::string_view to_string(Codec codec) {
  switch (codec) {
    case Codec::H264:
      return "H264";
    case Codec::H265:
      return "H265";
    case Codec::Av1:
      return "Av1";
  }
  return "H264";
}

std::optional<Codec> sniff_codec_payload(std::span<const std::uint8_t> p) {
  if (p.size() < 2) return std::nullopt;
  if (p[0] == kHevcVps0 && p[1] == kHevcVps1) return Codec::H265;
  // An aggregation packet whose first unit (after the header and its size) is a VPS.
  if (p[0] == kHevcAggregation && p.size() >= 6 && p[1] == 0x01 && p[4] == kHevcVps0 && p[5] == kHevcVps1) {
    return Codec::H265;
  }
  if ((p[0] & kH264TypeMask) == kH264Sps) return Codec::H264;
  // A STAP-A whose first unit (after the header and its size) is an SPS.
  if ((p[0] & kH264TypeMask) == kH264StapA && p.size() >= 4 && (p[3] & kH264TypeMask) == kH264Sps) {
    return Codec::H264;
  }
  return std::nullopt;
}

}  // namespace quillory_render::stream
