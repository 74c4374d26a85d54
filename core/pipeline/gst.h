#pragma once

// GStreamer pipeline descriptions in gst-launch syntax: the encoder part
// (named "venc", so live changes find it), the capture sources, the UDP output
// to the loopback intake and the two short test pipelines. Every encoded
// stream leaves as RTP with payload type 96 and an MTU of 1200 bytes.
//
//   auto enc = pipeline::gst::encoder_fragment(GstEncoder::X264, VCodec::H264, 4000, 30);
//   std::string desc = pipeline::gst::x11_pipeline(":0", 30, *enc, "127.0.0.1", port, false, std::nullopt);
//
// The launcher splits descriptions at white space: callers insert display
// names, numbers and loopback addresses only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/pipeline/types.h"

namespace quillory_core::pipeline::gst {

struct Region {
  std::int32_t x, y;
  std::uint32_t width, height;
};

// A two-frame queue that drops old frames instead of adding latency.
inline constexpr std::string_view kQueue = "queue leaky=downstream max-size-buffers=2 max-size-bytes=0 max-size-time=0";
inline constexpr std::string_view kKmsSource = "kmssrc driver-name=rockchip dma-feature=true sync-fb=false";
inline constexpr std::string_view kNv12 = "videoconvert ! video/x-raw,format=NV12";

// Encoder, parser and payloader; none when the family has no element for the codec.
std::optional<std::string> encoder_fragment_with(GstEncoder family, VCodec codec, std::uint32_t kbps,
                                                 std::uint32_t interval, LossRecovery recovery);
std::optional<std::string> encoder_fragment(GstEncoder family, VCodec codec, std::uint32_t kbps,
                                            std::uint32_t interval);

std::string udp_output(std::string_view source, std::string_view encoder, std::string_view host, std::uint16_t port);
// With `bgrx_direct` the encoder takes raw BGRx frames and converts them itself.
// QUILLORY_DAMAGE=1 turns on damage-driven capture with a rate restorer.
std::string x11_pipeline(std::string_view display, std::uint32_t fps, std::string_view encoder, std::string_view host,
                         std::uint16_t port, bool bgrx_direct, std::optional<Region> region);
std::string kms_pipeline(std::uint32_t fps, std::string_view encoder, std::string_view host, std::uint16_t port);
std::string wayland_pipeline(std::optional<std::int32_t> fd, std::uint32_t node, std::string_view encoder,
                             std::string_view host, std::uint16_t port,
                             std::optional<std::pair<std::uint32_t, std::uint32_t>> size);
std::string probe_output(std::string_view source, std::string_view encoder);
// Test pipelines that end by themselves after two frames.
std::string probe_pipeline(std::string_view encoder);
std::string kms_probe_pipeline(std::string_view encoder);

}  // namespace quillory_core::pipeline::gst
