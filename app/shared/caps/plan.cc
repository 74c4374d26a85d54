#include "app/shared/caps/plan.h"

#include <algorithm>

#include "base/text/text.h"

namespace quillory::caps::plan {
namespace {

namespace pipeline = quillory_core::pipeline;
using pipeline::HwEncoder;
using pipeline::VCodec;

bool has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::vector<EncoderCap> ffmpeg_caps(const std::string& ffmpeg, std::string_view vaapi_device,
                                    process::EncoderProbeCache& cache, const std::stop_token& stop) {
  std::vector<EncoderCap> out;
  for (HwEncoder family : process::validated_encoders(ffmpeg, vaapi_device, cache, stop)) {
    EncoderCap cap{std::string(pipeline::wire_id(family)), "ffmpeg", {}};
    if (family == HwEncoder::Software) {
      cap.codecs = {"h264", "h265"};
      if (process::probe_encoder_codec(ffmpeg, family, VCodec::Av1, vaapi_device, cache, stop))
        cap.codecs.push_back("av1");
    } else {
      for (VCodec c : process::validated_codecs(ffmpeg, family, vaapi_device, cache, stop))
        cap.codecs.emplace_back(pipeline::codec_text(c));
    }
    if (!cap.codecs.empty()) out.push_back(std::move(cap));
  }
  return out;
}

void merge_gst(std::vector<EncoderCap>& encoders, const EncoderCap& gst) {
  for (auto& e : encoders) {
    if (e.id != gst.id) continue;
    for (const auto& c : gst.codecs)
      if (!has(e.codecs, c)) e.codecs.push_back(c);
    return;
  }
  auto software = std::find_if(encoders.begin(), encoders.end(), [](const EncoderCap& e) { return e.id == "software"; });
  encoders.insert(software, gst);
}

std::vector<DecoderCap> parse_decoders(std::string_view text, std::string_view platform) {
  auto value = json::parse(quillory_base::text::trim(text));
  if (!value) return unavailable(platform);
  std::vector<DecoderCap> out;
  if (!value->is_array()) return out;
  for (const auto& el : *value) {
    if (!el.is_object()) continue;
    const auto codec = el.find("codec");
    const auto ok = el.find("ok");
    if (codec == el.end() || !codec->is_string() || ok == el.end() || !ok->is_boolean()) continue;
    DecoderCap d;
    d.codec = codec->get<std::string>();
    d.ok = ok->get<bool>();
    if (auto n = el.find("decoder"); n != el.end() && n->is_string()) d.name = n->get<std::string>();
    if (auto h = el.find("hw"); h != el.end() && h->is_boolean()) d.hw = h->get<bool>();
    if (auto t = el.find("tier"); t != el.end() && t->is_string()) d.tier = t->get<std::string>();
    if (auto inc = el.find("incompatible_with"); inc != el.end() && inc->is_array()) {
      for (const auto& s : *inc)
        if (s.is_string()) d.incompatible_with.push_back(s.get<std::string>());
    }
    out.push_back(std::move(d));
  }
  return out;
}

DecoderCap decoder(std::string codec, std::string name, bool hw, std::string tier) {
  return DecoderCap{std::move(codec), true, std::move(name), hw, std::move(tier), {}};
}

std::vector<DecoderCap> unavailable(std::string_view) { return {}; }

}  // namespace quillory::caps::plan
