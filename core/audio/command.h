#pragma once

// The host audio capture command: ffmpeg reading the capture input and
// sending Opus as RTP (payload type 97) to a local intake.
//
//   auto cmd = audio::command::audio_command_layout(audio::settings::PulseSource{"@DEFAULT_MONITOR@"},
//                                                   "rtp://127.0.0.1:40000", ChannelLayout::Stereo);
//   // cmd.program == "ffmpeg", cmd.args == {"-hide_banner", "-loglevel", "error", "-f", "pulse", …}
//
// Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/settings.h"

namespace quillory_core::audio::command {

struct AudioCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const AudioCommand&) const = default;
};

// The Opus bitrate of a layout in bit/s: 128000, 256000 or 450000.
int opus_bitrate(settings::ChannelLayout layout);

// The full capture command: "ffmpeg" and its arguments in order.
AudioCommand audio_command_layout(const settings::AudioInput& input, const std::string& url,
                                  settings::ChannelLayout layout);

// Appends the Opus encoder and RTP output options, ending with `url`.
void append_opus_rtp(std::vector<std::string>& args, const std::string& url, settings::ChannelLayout layout);

// Appends `flag` and the value's text (decimal for numbers).
void option(std::vector<std::string>& args, std::string_view flag, std::string_view value);
void option(std::vector<std::string>& args, std::string_view flag, std::int32_t value);
void option(std::vector<std::string>& args, std::string_view flag, std::uint32_t value);

}  // namespace quillory_core::audio::command
