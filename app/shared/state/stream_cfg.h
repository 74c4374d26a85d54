#pragma once

// The host's stream settings: what the host captures and encodes for a viewer
// unless the viewer asks otherwise. Replaced whole by the settings page after
// validate() accepted them.
//
//   auto cfg = json::from_value<state::StreamCfg>(arg);   // absent keys keep their defaults
//   if (auto bad = cfg->validate()) return fail(*bad);
//
// Pure values; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::state {

// $DISPLAY, or ":0.0" when it is unset or not UTF-8.
std::string default_display();

struct StreamCfg {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_kbps = 30000;
  std::string encoder = "auto";
  std::string capture = "auto";
  std::string display = default_display();
  std::string vaapi_device = "/dev/dri/renderD128";
  bool hdr = false;

  // None when the settings can be used, else the reason, checked in this
  // order: dimensions, frame rate and bitrate, encoder, capture backend.
  std::optional<std::string> validate() const;

  bool operator==(const StreamCfg&) const = default;
};

constexpr auto json_shape(json::Tag<StreamCfg>) {
  return json::record("StreamCfg", json::def("width", &StreamCfg::width), json::def("height", &StreamCfg::height),
                      json::def("fps", &StreamCfg::fps), json::def("bitrate_kbps", &StreamCfg::bitrate_kbps),
                      json::def("encoder", &StreamCfg::encoder), json::def("capture", &StreamCfg::capture),
                      json::def("display", &StreamCfg::display),
                      json::def("vaapi_device", &StreamCfg::vaapi_device), json::def("hdr", &StreamCfg::hdr));
}

}  // namespace quillory::state
