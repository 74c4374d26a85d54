#include "app/host/hosting/stream_caps.h"

#include <algorithm>
#include <mutex>

#include <fmt/ranges.h>

#include "app/shared/process/encoders.h"
#include "app/shared/process/process.h"
#include "base/log/log.h"
#include "core/capture/session.h"

namespace quillory::host {
namespace {

namespace pipeline = quillory_core::pipeline;
using pipeline::GstEncoder;
using pipeline::HwEncoder;
using pipeline::VCodec;
using Names = std::vector<std::string>;

struct Choice {
  Names encoders;
  Names codecs;
};

bool contains(const Names& list, std::string_view s) { return std::find(list.begin(), list.end(), s) != list.end(); }

// "av1", "h265" as asked, then always "h264".
Names codec_list(bool av1, bool h265) {
  Names out;
  if (av1) out.emplace_back("av1");
  if (h265) out.emplace_back("h265");
  out.emplace_back("h264");
  return out;
}

bool gst_offers_h265(const std::vector<process::ValidatedGstEncoder>& gst) {
  return std::any_of(gst.begin(), gst.end(), [](const auto& v) {
    return v.family != GstEncoder::X264 && std::find(v.codecs.begin(), v.codecs.end(), VCodec::H265) != v.codecs.end();
  });
}

Choice from_local(const state::LocalCaps& local, bool wayland) {
  const auto taken = [&](const state::EncoderCap& e) { return !wayland || e.backend == "gst" || e.id == "software"; };
  const auto counts = [&](const state::EncoderCap& e, std::string_view codec) {
    return e.id != "software" && (!wayland || e.backend == "gst") && contains(e.codecs, codec);
  };
  Choice c;
  for (const auto& e : local.encoders)
    if (taken(e)) c.encoders.push_back(e.id);
  if (c.encoders.empty()) c.encoders = {"software"};
  const auto any = [&](std::string_view codec) {
    return std::any_of(local.encoders.begin(), local.encoders.end(), [&](const auto& e) { return counts(e, codec); });
  };
  c.codecs = codec_list(any("av1"), any("h265"));
  return c;
}

Choice fresh_wayland(const CapsProbes& probes) {
  const auto gst = probes.gst ? probes.gst() : std::vector<process::ValidatedGstEncoder>{};
  Choice c;
  for (const auto& v : gst) c.encoders.emplace_back(pipeline::wire_id(v.family));
  if (c.encoders.empty()) c.encoders = {"software"};
  c.codecs = codec_list(false, gst_offers_h265(gst));
  return c;
}

Choice fresh_x11(state::AppState& state, const CapsProbes& probes) {
  state::StreamCfg cfg;
  {
    std::lock_guard lock(state.stream_cfg_mu);
    cfg = state.stream_cfg;
  }
  auto& cache = *probes.ffmpeg_cache;
  Choice c;
  for (HwEncoder e : process::validated_encoders(probes.ffmpeg, cfg.vaapi_device, cache))
    c.encoders.emplace_back(pipeline::wire_id(e));  // ends with "software"
  const auto gst = probes.gst ? probes.gst() : std::vector<process::ValidatedGstEncoder>{};
  for (const auto& v : gst) {
    const auto id = pipeline::wire_id(v.family);
    if (v.family == GstEncoder::X264 || contains(c.encoders, id)) continue;
    c.encoders.emplace(c.encoders.end() - 1, id);
  }
  const std::string text = process::encoders_text(probes.ffmpeg);
  const HwEncoder choice = pipeline::resolve(process::encoder_from_str(cfg.encoder), pipeline::detect(text));
  const HwEncoder hw = process::resolve_encoder_validated(probes.ffmpeg, choice, text, cfg.vaapi_device, cache);
  const bool gst_h265 = gst_offers_h265(gst);
  if (hw != HwEncoder::Software) {
    const auto confirms = [&](VCodec codec) {
      return process::resolve_codec_validated(probes.ffmpeg, hw, codec, cfg.vaapi_device, cache) == codec;
    };
    c.codecs = codec_list(confirms(VCodec::Av1), confirms(VCodec::H265) || gst_h265);
  } else {
    c.codecs = codec_list(false, gst_h265);
  }
  quillory_base::log::get("quillory_app::host")
      ->info("stream caps reply codecs={} encoders={}", fmt::join(c.codecs, ","), fmt::join(c.encoders, ","));
  return c;
}

}  // namespace

CapsProbes CapsProbes::system() {
  CapsProbes p;
  p.ffmpeg = process::bundled_bin(std::nullopt, "ffmpeg");
  p.gst = [] { return process::validated_gst_encoders(); };
  p.displays = [] { return pipeline::linux_displays(); };
  return p;
}

wire::StreamCaps stream_caps(state::AppState& state, std::uint64_t sid, std::vector<std::string> features,
                             const CapsProbes& probes) {
  std::optional<state::LocalCaps> local;
  {
    std::lock_guard lock(state.caps_mu);
    local = state.caps;
  }
  const bool wayland = probes.wayland.value_or(quillory_core::capture::is_wayland());
  Choice choice = local ? from_local(*local, wayland) : wayland ? fresh_wayland(probes) : fresh_x11(state, probes);

  wire::StreamCaps out;
  out.codecs = std::move(choice.codecs);
  out.encoders = std::move(choice.encoders);
  bool no_files = false;
  {
    std::lock_guard lock(state.connections_mu);
    if (auto it = state.connections.find(sid); it != state.connections.end()) no_files = it->second.no_files;
  }
  if (no_files) {
    std::erase_if(features, [](const std::string& f) { return f == "drop" || f == "terminal" || f == "drag-out"; });
  }
  out.features = std::move(features);
  if (probes.displays) {
    std::uint32_t idx = 0;
    for (const auto& d : probes.displays()) {
      wire::DisplayInfo info;
      info.idx = idx++;
      info.name = d.name;
      info.width = d.width;
      info.height = d.height;
      info.primary = d.primary;
      out.displays.push_back(std::move(info));
    }
  }
  return out;
}

}  // namespace quillory::host
