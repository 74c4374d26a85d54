#pragma once

// The catalogue of video codecs and encoder families, and the rules that turn
// a viewer's wish into a choice without testing anything.
//
//   auto found = pipeline::detect(encoders_text);          // what ffmpeg offers
//   HwEncoder e = pipeline::resolve(HwEncoder::Nvenc, found);
//   VCodec c = pipeline::resolve_codec(e, VCodec::H265, encoders_text);
//   std::optional<std::string_view> name = pipeline::ffmpeg_name(e, c);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/wire.h"

namespace quillory_core::pipeline {

enum class VCodec : std::uint8_t { H264 = 0, H265 = 1, Av1 = 2 };

// "h264", "h265", "av1".
std::string_view codec_text(VCodec c);
// "h265" → H265, "av1" → Av1, anything else → H264.
VCodec codec_from_request(std::string_view text);
// "H.264", "H.265", "AV1".
std::string_view codec_display_name(VCodec c);

// How the stream recovers from loss: the viewer's choice in its stream request.
using service::wire::LossRecovery;

// The FFmpeg encoder families.
enum class HwEncoder : std::uint8_t {
  Auto = 0,
  Nvenc = 1,
  Amf = 2,
  Vaapi = 3,
  Qsv = 4,
  VideoToolbox = 5,
  Vulkan = 6,
  MediaFoundation = 7,
  Rkmpp = 8,
  Software = 9,
};

// The capability-list id ("nvenc") and the label shown to users ("NVIDIA NVENC").
std::string_view wire_id(HwEncoder e);
std::string_view label(HwEncoder e);
// The FFmpeg encoder name; none for Auto and for AV1 on VideoToolbox and Rkmpp.
std::optional<std::string_view> ffmpeg_name(HwEncoder e, VCodec c);
// In H.264, H.265, AV1 order, the codecs whose name occurs in `encoders_text`.
std::vector<VCodec> available_codecs(HwEncoder e, std::string_view encoders_text);

// The families whose FFmpeg names occur in the text (never Auto).
std::vector<HwEncoder> detect(std::string_view encoders_text);
// The requested family if detected, else the first detected hardware family
// in preference order, else Software.
HwEncoder resolve(HwEncoder requested, const std::vector<HwEncoder>& detected);
// `wanted` if the encoder offers it, else its first offered codec, else H.264.
VCodec resolve_codec(HwEncoder e, VCodec wanted, std::string_view encoders_text);

// The GStreamer encoder families, in order of preference.
enum class GstEncoder : std::uint8_t { Mpp = 0, Vaapi = 1, Nv = 2, X264 = 3 };

inline constexpr GstEncoder kGstPreference[] = {GstEncoder::Mpp, GstEncoder::Vaapi, GstEncoder::Nv,
                                                GstEncoder::X264};

std::string_view wire_id(GstEncoder e);
std::string_view label(GstEncoder e);
// The element for a codec; none for AV1 and for H.265 on X264.
std::optional<std::string_view> element(GstEncoder e, VCodec c);
std::vector<VCodec> codecs(GstEncoder e);

namespace gst {
// "rkmpp", "vaapi", "nvenc", "software"; anything else → none.
std::optional<GstEncoder> from_wire_id(std::string_view id);
}  // namespace gst

// How the host grabs the screen for an FFmpeg encode.
enum class CaptureMethod : std::uint8_t { X11grab = 0, Kmsgrab = 1, Gdigrab = 2, Ddagrab = 3, AvFoundation = 4 };

// One host video encode.
struct StreamPlan {
  std::string input;         // X display (+x,y), DRM device, or device index
  std::string vaapi_device;  // VA-API render device
  std::string url;           // output URL, the last argument
  std::optional<std::pair<std::uint32_t, std::uint32_t>> source_size;
  std::optional<std::pair<std::int32_t, std::int32_t>> source_offset;
  std::uint32_t width = 0, height = 0, fps = 0, bitrate_kbps = 0, output_index = 0;
  bool low_latency = false, zero_copy = false, hdr = false, yuv444 = false;
  VCodec codec = VCodec::H264;
  LossRecovery loss_recovery = LossRecovery::Normal;
  CaptureMethod capture = CaptureMethod::X11grab;
  HwEncoder encoder = HwEncoder::Software;
};

}  // namespace quillory_core::pipeline
