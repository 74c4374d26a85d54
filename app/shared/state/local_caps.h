#pragma once

// What this machine can encode and decode, as the start-up probe found it
// (app/shared/caps/caps.h runs the probe): the usable encoder families and the
// decoders the native renderer reports. Plain values with their JSON shapes
// (keys in the declared order); AppState::caps keeps the latest.
//
//   state::LocalCaps c{.encoders = {{.id = "software", .backend = "ffmpeg", .codecs = {"h264"}}}};
//   auto text = quillory_base::json::write(c);   // {"platform":"linux","encoders":[…],"decoders":[]}

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::state {

// One usable encoder family.
struct EncoderCap {
  std::string id;       // "nvenc", "vaapi", "rkmpp", "software", …
  std::string backend;  // "ffmpeg", or "gst" for a family only GStreamer offers
  std::vector<std::string> codecs;  // of "h264", "h265", "av1", FFmpeg's first
  bool operator==(const EncoderCap&) const = default;
};
constexpr auto json_shape(json::Tag<EncoderCap>) {
  return json::record("EncoderCap", json::req("id", &EncoderCap::id), json::req("backend", &EncoderCap::backend),
                      json::req("codecs", &EncoderCap::codecs));
}

// One decoder as the renderer reported it.
struct DecoderCap {
  std::string codec;  // "h264", "h265", "av1"
  bool ok = false;    // a working decoder exists
  std::string name;   // the renderer's "decoder"
  bool hw = false;
  std::string tier;   // "hw-zerocopy", "hwaccel", "software"
  std::vector<std::string> incompatible_with;  // encoder families it cannot play
  bool operator==(const DecoderCap&) const = default;
};
constexpr auto json_shape(json::Tag<DecoderCap>) {
  return json::record("DecoderCap", json::req("codec", &DecoderCap::codec), json::req("ok", &DecoderCap::ok),
                      json::req("name", &DecoderCap::name), json::req("hw", &DecoderCap::hw),
                      json::req("tier", &DecoderCap::tier),
                      json::req("incompatible_with", &DecoderCap::incompatible_with));
}

struct LocalCaps {
  std::string platform = "linux";
  std::vector<EncoderCap> encoders;
  std::vector<DecoderCap> decoders;
  bool operator==(const LocalCaps&) const = default;
};
constexpr auto json_shape(json::Tag<LocalCaps>) {
  return json::record("LocalCaps", json::req("platform", &LocalCaps::platform),
                      json::req("encoders", &LocalCaps::encoders), json::req("decoders", &LocalCaps::decoders));
}

}  // namespace quillory::state
