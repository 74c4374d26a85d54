#include "core/audio/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace quillory_core::audio;
using settings::ChannelLayout;

std::string joined(const command::AudioCommand& cmd) {
  std::ostringstream s;
  s << cmd.program;
  for (const auto& a : cmd.args) s << ' ' << a;
  return s.str();
}

TEST(AudioCommand, ArgumentListsPerLayoutAndInput) {
  struct Case {
    settings::AudioInput input;
    ChannelLayout layout;
    std::string expected;
  };
  const std::string tail = " -ar 48000 -c:a libopus";
  const std::string opts = " -application lowdelay -frame_duration 10 -flush_packets 1 -max_delay 0 -f rtp "
                           "-payload_type 97 rtp://127.0.0.1:40000";
  const Case cases[] = {
      {settings::PulseSource{"@DEFAULT_MONITOR@"}, ChannelLayout::Stereo,
       "ffmpeg -hide_banner -loglevel error -f pulse -i @DEFAULT_MONITOR@ -ac 2 -ar 48000 -c:a libopus -b:a 128000 "
       "-application lowdelay -frame_duration 10 -flush_packets 1 -max_delay 0 -f rtp -payload_type 97 "
       "rtp://127.0.0.1:40000"},
      {settings::PulseSource{"quillory_silent.monitor"}, ChannelLayout::Surround71,
       "ffmpeg -hide_banner -loglevel error -f pulse -i quillory_silent.monitor -ac 8 -mapping_family 1 "
       "-channel_layout 7.1" + tail + " -b:a 450000" + opts},
      {settings::PulseSource{"src"}, ChannelLayout::Surround51,
       "ffmpeg -hide_banner -loglevel error -f pulse -i src -ac 6 -mapping_family 1 -channel_layout 5.1" + tail +
           " -b:a 256000" + opts},
      {settings::AvFoundationDevice{0}, ChannelLayout::Stereo,
       "ffmpeg -hide_banner -loglevel error -f avfoundation -i :0 -ac 2" + tail + " -b:a 128000" + opts},
      {settings::DshowDevice{"Mic"}, ChannelLayout::Stereo,
       "ffmpeg -hide_banner -loglevel error -f dshow -i audio=Mic -ac 2" + tail + " -b:a 128000" + opts},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(command::audio_command_layout(c.input, "rtp://127.0.0.1:40000", c.layout)), c.expected);
  }
}

TEST(AudioCommand, OptionWritesNumbersInDecimal) {
  std::vector<std::string> args;
  command::option(args, "-a", std::int32_t{-5});
  command::option(args, "-b", std::uint32_t{4000000000u});
  command::option(args, "-c", "x");
  EXPECT_EQ(args, (std::vector<std::string>{"-a", "-5", "-b", "4000000000", "-c", "x"}));
}

}  // namespace
