// The host's audio capture with its silencing, against a private sound
// server and the real ffmpeg: a stream that asks for the host's silence
// captures the null sink's monitor, whose Opus RTP reaches the audio intake,
// while the host's own output is redirected; the session's end undoes it.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "app/host/handlers/audio_redirect/audio_redirect.h"
#include "app/host/handlers/stream_context/live_changes.h"
#include "core/config.h"
#include "testing/env.h"
#include "testing/pulse_server.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace quillory::host::handlers {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using quillory_core::audio::settings::ChannelLayout;

TEST(HostAudio, SilencedStreamCapturesTheMonitorAndTheSessionEndRestores) {
  quillory_testing::PulseServer pulse;
  const auto err = pulse.start();
  QUILLORY_REQUIRE(err.empty(), err);
  QUILLORY_REQUIRE(::access("/usr/bin/ffmpeg", X_OK) == 0, "no ffmpeg");
  ASSERT_TRUE(pulse.output({"pactl", "load-module", "module-sine", "frequency=440"}));
  quillory_testing::TempDir config_dir;
  quillory_testing::ScopedEnv config_home("XDG_CONFIG_HOME", config_dir.path().string());
  quillory_testing::ScopedEnv tmp("TMPDIR", pulse.dir().string());
  std::filesystem::create_directories(config_dir.path() / "dev.quillory.app");
  ASSERT_TRUE(quillory_core::config::Config::defaults().save(config_dir.path() / "dev.quillory.app" / "config.json"));

  asio::io_context io;
  udp::socket intake(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(intake.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  wire::StreamReq req;
  req.transmit_audio = true;
  req.mute_host = true;
  req.audio_layout = ChannelLayout::Stereo;
  process::StreamChildren children;
  start_audio_and_mute(children, "ffmpeg", intake.local_endpoint(), req, 501);
  EXPECT_EQ(pulse.default_sink(), "quillory_silent");

  std::array<std::uint8_t, 2048> buf{};
  boost::system::error_code ec;
  const std::size_t n = intake.receive(asio::buffer(buf), 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_GE(n, 12u);
  EXPECT_EQ(buf[0] >> 6, 2);     // RTP
  EXPECT_EQ(buf[1] & 0x7f, 97);  // Opus
  // The capture reads the null sink's monitor: ffmpeg records from it.
  const auto field = [](const std::string& line, int i) {
    std::istringstream in(line);
    std::string f;
    for (int k = 0; k <= i; ++k) std::getline(in, f, '\t');
    return f;
  };
  std::string monitor;
  {
    std::istringstream in(pulse.list("sources"));
    for (std::string l; std::getline(in, l);)
      if (field(l, 1) == "quillory_silent.monitor") monitor = field(l, 0);
  }
  ASSERT_FALSE(monitor.empty());
  std::vector<std::string> recorded_from;
  {
    std::istringstream in(pulse.list("source-outputs"));
    for (std::string l; std::getline(in, l);) recorded_from.push_back(field(l, 1));
  }
  EXPECT_EQ(recorded_from, std::vector<std::string>{monitor});

  process::drain_procs(children);
  (void)audio_redirect::request(501, false, ChannelLayout::Stereo);  // the session's clean-up
  EXPECT_EQ(pulse.default_sink(), "null");
  EXPECT_EQ(pulse.list("modules").find("sink_name=quillory_silent"), std::string::npos);
}

}  // namespace
}  // namespace quillory::host::handlers
