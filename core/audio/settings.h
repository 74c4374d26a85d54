#pragma once

// Audio settings shared by the settings file, the stream request and the host
// audio capture: the channel layout and the choice of capture input.
//
//   audio::settings::ChannelLayout l = audio::settings::ChannelLayout::Surround51;
//   audio::settings::channel_count(l)                       // 6
//   json::write(l)                                           // "surround51"
//   audio::settings::AudioInput in = audio::settings::PulseSource{"@DEFAULT_MONITOR@"};
//
// Plain values; any thread.

#include <string>
#include <variant>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory_core::audio::settings {

// The audio channel layout; the value of each variant is its channel count.
enum class ChannelLayout : unsigned char {
  Stereo = 2,
  Surround51 = 6,
  Surround71 = 8,
};

constexpr int channel_count(ChannelLayout layout) { return static_cast<int>(layout); }

constexpr auto json_shape(quillory_base::json::Tag<ChannelLayout>) {
  return json::names("ChannelLayout", json::name(ChannelLayout::Stereo, "stereo"),
                     json::name(ChannelLayout::Surround51, "surround51"),
                     json::name(ChannelLayout::Surround71, "surround71"));
}

// A PulseAudio source, passed as the capture device of ffmpeg's "pulse" input
// format; "@DEFAULT_MONITOR@" names the monitor of the default output.
struct PulseSource {
  std::string name;
  bool operator==(const PulseSource&) const = default;
};

// A DirectShow capture device, by name (ffmpeg input "audio=<name>").
struct DshowDevice {
  std::string name;
  bool operator==(const DshowDevice&) const = default;
};

// An AVFoundation capture device, by index (ffmpeg input ":<index>").
struct AvFoundationDevice {
  unsigned index = 0;
  bool operator==(const AvFoundationDevice&) const = default;
};

// The host audio capture input handed to the capture command builder. On
// Linux the settings always give a PulseSource.
using AudioInput = std::variant<PulseSource, DshowDevice, AvFoundationDevice>;

}  // namespace quillory_core::audio::settings
