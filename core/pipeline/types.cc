#include "core/pipeline/types.h"

#include <array>

namespace quillory_core::pipeline {
namespace {

struct HwRow {
  std::string_view wire, label;
  std::array<std::string_view, 3> names;  // H.264, H.265, AV1; empty = none
};

constexpr std::array<HwRow, 10> kHw = {{
    {"auto", "Auto", {"", "", ""}},
    {"nvenc", "NVIDIA NVENC", {"h264_nvenc", "hevc_nvenc", "av1_nvenc"}},
    {"amf", "AMD AMF", {"h264_amf", "hevc_amf", "av1_amf"}},
    {"vaapi", "VA-API", {"h264_vaapi", "hevc_vaapi", "av1_vaapi"}},
    {"qsv", "Intel QuickSync", {"h264_qsv", "hevc_qsv", "av1_qsv"}},
    {"videotoolbox", "Apple VideoToolbox", {"h264_videotoolbox", "hevc_videotoolbox", ""}},
    {"vulkan", "Vulkan", {"h264_vulkan", "hevc_vulkan", "av1_vulkan"}},
    {"mediafoundation", "Media Foundation", {"h264_mf", "hevc_mf", "av1_mf"}},
    {"rkmpp", "Rockchip MPP", {"h264_rkmpp", "hevc_rkmpp", ""}},
    {"software", "Software (CPU)", {"libx264", "libx265", "libsvtav1"}},
}};

struct GstRow {
  std::string_view wire, label, h264, h265;
};

constexpr std::array<GstRow, 4> kGst = {{
    {"rkmpp", "Rockchip MPP", "mpph264enc", "mpph265enc"},
    {"vaapi", "VA-API", "vaapih264enc", "vaapih265enc"},
    {"nvenc", "NVIDIA NVENC", "nvh264enc", "nvh265enc"},
    {"software", "Software (CPU)", "x264enc", ""},
}};

constexpr VCodec kCodecs[] = {VCodec::H264, VCodec::H265, VCodec::Av1};

const HwRow& row(HwEncoder e) { return kHw[static_cast<std::size_t>(e)]; }
const GstRow& row(GstEncoder e) { return kGst[static_cast<std::size_t>(e)]; }

bool offers(HwEncoder e, VCodec c, std::string_view text) {
  auto name = ffmpeg_name(e, c);
  return name && text.find(*name) != std::string_view::npos;
}

}  // namespace

std::string_view codec_text(VCodec c) {
  switch (c) {
    case VCodec::H265: return "h265";
    case VCodec::Av1: return "av1";
    default: return "h264";
  }
}

VCodec codec_from_request(std::string_view text) {
  if (text == "h265") return VCodec::H265;
  if (text == "av1") return VCodec::Av1;
  return VCodec::H264;
}

std::string_view codec_display_name(VCodec c) {
  switch (c) {
    case VCodec::H265: return "H.265";
    case VCodec::Av1: return "AV1";
    default: return "H.264";
  }
}

std::string_view wire_id(HwEncoder e) { return row(e).wire; }
std::string_view label(HwEncoder e) { return row(e).label; }

std::optional<std::string_view> ffmpeg_name(HwEncoder e, VCodec c) {
  const std::string_view name = row(e).names[static_cast<std::size_t>(c)];
  if (name.empty()) return std::nullopt;
  return name;
}

std::vector<VCodec> available_codecs(HwEncoder e, std::string_view text) {
  std::vector<VCodec> out;
  for (VCodec c : kCodecs)
    if (offers(e, c, text)) out.push_back(c);
  return out;
}

std::vector<HwEncoder> detect(std::string_view text) {
  constexpr HwEncoder kOrder[] = {HwEncoder::Nvenc,        HwEncoder::Amf,    HwEncoder::Vaapi,
                                  HwEncoder::Qsv,          HwEncoder::Vulkan, HwEncoder::VideoToolbox,
                                  HwEncoder::MediaFoundation, HwEncoder::Rkmpp, HwEncoder::Software};
  std::vector<HwEncoder> out;
  for (HwEncoder e : kOrder)
    if (!available_codecs(e, text).empty()) out.push_back(e);
  return out;
}

HwEncoder resolve(HwEncoder requested, const std::vector<HwEncoder>& detected) {
  const auto has = [&](HwEncoder e) {
    for (HwEncoder d : detected)
      if (d == e) return true;
    return false;
  };
  if (requested != HwEncoder::Auto && has(requested)) return requested;
  // QuickSync is preferred to VA-API here, unlike the detection order.
  constexpr HwEncoder kPreference[] = {HwEncoder::Nvenc,  HwEncoder::Amf,          HwEncoder::Qsv,
                                       HwEncoder::Vaapi,  HwEncoder::Vulkan,       HwEncoder::VideoToolbox,
                                       HwEncoder::MediaFoundation, HwEncoder::Rkmpp};
  for (HwEncoder e : kPreference)
    if (has(e)) return e;
  return HwEncoder::Software;
}

VCodec resolve_codec(HwEncoder e, VCodec wanted, std::string_view text) {
  if (e == HwEncoder::Auto) return VCodec::H264;
  if (offers(e, wanted, text)) return wanted;
  auto offered = available_codecs(e, text);
  return offered.empty() ? VCodec::H264 : offered.front();
}

std::string_view wire_id(GstEncoder e) { return row(e).wire; }
std::string_view label(GstEncoder e) { return row(e).label; }

std::optional<std::string_view> element(GstEncoder e, VCodec c) {
  const std::string_view name = c == VCodec::H264 ? row(e).h264 : c == VCodec::H265 ? row(e).h265 : "";
  if (name.empty()) return std::nullopt;
  return name;
}

std::vector<VCodec> codecs(GstEncoder e) {
  if (e == GstEncoder::X264) return {VCodec::H264};
  return {VCodec::H264, VCodec::H265};
}

namespace gst {
std::optional<GstEncoder> from_wire_id(std::string_view id) {
  for (GstEncoder e : kGstPreference)
    if (wire_id(e) == id) return e;
  return std::nullopt;
}
}  // namespace gst

}  // namespace quillory_core::pipeline
