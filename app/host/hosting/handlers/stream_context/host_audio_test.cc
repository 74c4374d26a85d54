// The host's audio capture with its silencing, against a private sound
// server and the real ffmpeg: a stream that asks for the host's silence
// captures the null sink's monitor, whose Opus RTP reaches the audio intake,
// while the host's own output is redirected; the session's end undoes it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/ip/udp.hpp>

#include "app/host/hosting/handlers/audio_redirect/audio_redirect.h"
#include "app/host/hosting/handlers/stream_context/live_changes.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/config.h"
#include "core/service/media/intake.h"
#include "testing/env.h"
#include "testing/pulse_server.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace quillory::host::handlers {
namespace {

namespace intake = quillory_core::service::media::intake;
using asio::ip::udp;
using quillory_core::audio::settings::ChannelLayout;

// The first packet of `rx`, or nothing when none comes within `limit`.
asio::awaitable<std::optional<intake::Packet>> first_packet(rt::Receiver<intake::Packet>* rx,
                                                            std::chrono::seconds limit) {
  auto got = co_await rt::timeout(limit, rx->recv());
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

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

  // The audio intake as the host's media forwarders open it.
  auto bound = intake::bind_packet_intake(intake::kForwarderSocketBuffer, intake::kForwarderSocketBuffer);
  ASSERT_TRUE(bound) << bound.error().message();
  const udp::endpoint intake_at(asio::ip::make_address("127.0.0.1"), bound->port);
  intake::IntakeThreads threads;
  auto rx = threads.spawn(std::move(bound->socket), 64, "test-audio-in");
  ASSERT_TRUE(rx) << rx.error().message();
  rt::Runtime runtime({.worker_threads = 1});

  wire::StreamReq req;
  req.transmit_audio = true;
  req.mute_host = true;
  req.audio_layout = ChannelLayout::Stereo;
  process::StreamChildren children;
  audio_redirect::Silence silence;
  start_audio_and_mute(silence, children, "ffmpeg", intake_at, req, 501);
  EXPECT_EQ(pulse.default_sink(), "quillory_silent");

  const auto packet = runtime.block_on(first_packet(&*rx, std::chrono::seconds(20)));
  ASSERT_TRUE(packet) << "no packet at the intake";
  ASSERT_GE(packet->size(), 12u);
  EXPECT_EQ((*packet)[0] >> 6, 2);     // RTP
  EXPECT_EQ((*packet)[1] & 0x7f, 97);  // Opus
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
  (void)silence.request(501, false, ChannelLayout::Stereo);  // the session's clean-up
  EXPECT_EQ(pulse.default_sink(), "null");
  EXPECT_EQ(pulse.list("modules").find("sink_name=quillory_silent"), std::string::npos);
}

}  // namespace
}  // namespace quillory::host::handlers
