#include "core/audio/command.h"

#include <variant>

#include "base/overload.h"

namespace quillory_core::audio::command {

using settings::ChannelLayout;

int opus_bitrate(ChannelLayout layout) {
  switch (layout) {
    case ChannelLayout::Surround51:
      return 256000;
    case ChannelLayout::Surround71:
      return 450000;
    case ChannelLayout::Stereo:
      break;
  }
  return 128000;
}

void option(std::vector<std::string>& args, std::string_view flag, std::string_view value) {
  args.emplace_back(flag);
  args.emplace_back(value);
}
void option(std::vector<std::string>& args, std::string_view flag, std::int32_t value) {
  option(args, flag, std::to_string(value));
}
void option(std::vector<std::string>& args, std::string_view flag, std::uint32_t value) {
  option(args, flag, std::to_string(value));
}

void append_opus_rtp(std::vector<std::string>& args, const std::string& url, ChannelLayout layout) {
  option(args, "-c:a", "libopus");
  option(args, "-b:a", std::int32_t{opus_bitrate(layout)});
  option(args, "-application", "lowdelay");
  option(args, "-frame_duration", std::int32_t{10});
  option(args, "-flush_packets", std::int32_t{1});
  option(args, "-max_delay", std::int32_t{0});
  option(args, "-f", "rtp");
  option(args, "-payload_type", std::int32_t{97});
  args.push_back(url);
}

AudioCommand audio_command_layout(const settings::AudioInput& input, const std::string& url, ChannelLayout layout) {
  AudioCommand cmd{"ffmpeg", {"-hide_banner", "-loglevel", "error"}};
  auto& a = cmd.args;
  std::visit(quillory_base::Overload{
                 [&](const settings::PulseSource& p) { option(a, "-f", "pulse"), option(a, "-i", p.name); },
                 [&](const settings::DshowDevice& d) { option(a, "-f", "dshow"), option(a, "-i", "audio=" + d.name); },
                 [&](const settings::AvFoundationDevice& d) {
                   option(a, "-f", "avfoundation"), option(a, "-i", ":" + std::to_string(d.index));
                 },
             },
             input);
  const int channels = settings::channel_count(layout);
  option(a, "-ac", std::int32_t{channels});
  if (channels == 6 || channels == 8) {
    option(a, "-mapping_family", std::int32_t{1});
    option(a, "-channel_layout", channels == 6 ? "5.1" : "7.1");
  }
  option(a, "-ar", std::int32_t{48000});
  append_opus_rtp(a, url, layout);
  return cmd;
}

}  // namespace quillory_core::audio::command
