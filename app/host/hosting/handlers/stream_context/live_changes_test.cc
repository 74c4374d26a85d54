// Live stream changes, the host rate note, the host audio rules (with a stub
// ffmpeg that records its arguments) and the microphone player.
#include "app/host/hosting/handlers/stream_context/live_changes.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/host/hosting/handlers/audio_redirect/audio_redirect.h"
#include "base/proc/proc.h"
#include "base/short_names.h"
#include "core/config.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace quillory::host::handlers {
namespace {

using quillory_core::audio::settings::ChannelLayout;
using quillory_core::config::Config;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

// ---- request_change ---------------------------------------------------------------

wire::StreamReq base_request() {
  wire::StreamReq r;
  r.port = 5000;
  r.codec = "h264";
  r.encoder = "auto";
  r.width = 1920;
  r.height = 1080;
  r.fps = 60;
  r.bitrate_kbps = 8000;
  r.decode_codecs = {"h264", "h265"};
  r.media_over_session = true;
  return r;
}

TEST(RequestChange, Table) {
  struct Case {
    const char* name;
    void (*change)(wire::StreamReq&);
    RequestChange want;
  };
  const Case cases[] = {
      {"nothing", [](wire::StreamReq&) {}, {8000, 8000, false, false, true}},
      {"bitrate only", [](wire::StreamReq& r) { r.bitrate_kbps = 150; }, {8000, 150, false, false, true}},
      {"display only", [](wire::StreamReq& r) { r.display_idx = 1; }, {8000, 8000, true, false, true}},
      {"recovery only", [](wire::StreamReq& r) { r.loss_recovery = wire::LossRecovery::IntraRefresh; },
       {8000, 8000, false, true, true}},
      {"fec_rs", [](wire::StreamReq& r) { r.fec_rs = true; }, {8000, 8000, false, false, false}},
      {"fec", [](wire::StreamReq& r) { r.fec = true; }, {8000, 8000, false, false, false}},
      {"decode_codecs order", [](wire::StreamReq& r) { r.decode_codecs = {"h265", "h264"}; },
       {8000, 8000, false, false, false}},
      {"a window", [](wire::StreamReq& r) { r.window_hwnd = 42; }, {8000, 8000, false, false, false}},
      {"adapt size", [](wire::StreamReq& r) { r.adapt = std::pair{1280u, 720u}; }, {8000, 8000, false, false, false}},
      {"audio layout", [](wire::StreamReq& r) { r.audio_layout = ChannelLayout::Surround51; },
       {8000, 8000, false, false, false}},
      {"game mode", [](wire::StreamReq& r) { r.game_mode = true; }, {8000, 8000, false, false, false}},
      {"quality", [](wire::StreamReq& r) { r.quality = wire::QualityPref::Latency; }, {8000, 8000, false, false, false}},
  };
  for (const auto& c : cases) {
    auto next = base_request();
    c.change(next);
    EXPECT_EQ(request_change(base_request(), next), c.want) << c.name;
  }
  auto with_window = base_request();
  with_window.window_hwnd = 42;
  EXPECT_TRUE(request_change(with_window, with_window).rest_equal);
  auto display = base_request();
  display.display_idx = 2;
  EXPECT_FALSE(request_change(base_request(), display).live_applicable());
  auto bitrate = base_request();
  bitrate.bitrate_kbps = 150;
  EXPECT_TRUE(request_change(base_request(), bitrate).live_applicable());
}

// ---- HostRateNote -------------------------------------------------------------------

TEST(HostRateNote, TellsTheBitrateWhenItGoes) {
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(4);
  { HostRateNote note(tx, 0); }
  EXPECT_FALSE(rx.try_recv().has_value());  // 0 kbps: nothing
  { HostRateNote note(tx, 150); }
  {
    HostRateNote note(tx, 8000);
    note.set_restart();
  }
  auto first = rx.try_recv();
  auto second = rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, wire::DataMsg(wire::data::HostRate{.kbps = 150, .restart = false}));
  EXPECT_EQ(*second, wire::DataMsg(wire::data::HostRate{.kbps = 8000, .restart = true}));
  // A full channel drops the note without waiting.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(wire::DataMsg(wire::data::AudioEnd{})));
  { HostRateNote note(tx, 500); }
  EXPECT_EQ(rx.size(), 4u);
}

// ---- host audio ---------------------------------------------------------------------

TEST(HostAudio, LayoutAndUrl) {
  EXPECT_EQ(audio_layout_for(ChannelLayout::Surround71, ChannelLayout::Stereo), ChannelLayout::Stereo);
  EXPECT_EQ(audio_layout_for(ChannelLayout::Stereo, ChannelLayout::Surround51), ChannelLayout::Stereo);
  EXPECT_EQ(audio_layout_for(ChannelLayout::Surround71, ChannelLayout::Surround51), ChannelLayout::Surround51);
  EXPECT_EQ(rtp_url(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 40000)), "rtp://127.0.0.1:40000");
  EXPECT_EQ(rtp_url(udp::endpoint(boost::asio::ip::make_address("fd00::5"), 9)), "rtp://[fd00::5]:9");
}

// A configuration directory, a stub ffmpeg that writes its arguments beside
// itself and then waits, and the stream's child list.
class HostAudioRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    fs::create_directories(dir_.path() / "dev.quillory.app");
    ffmpeg_ = dir_.path() / "ffmpeg";
    std::ofstream(ffmpeg_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.$$.tmp\"\nmv \"$0.args.$$.tmp\" \"$0.args.$$\"\n"
                              "exec sleep 600\n";
    fs::permissions(ffmpeg_, fs::perms::owner_all);
    // No sound server is ever touched: pactl fails, so silencing falls back
    // to a mute that fails too, and its marker stays in the test's directory.
    tools_.script("pactl", "exit 1");
  }
  void TearDown() override {
    silence_.reset();
    process::drain_procs(children_);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Writes config.json: the defaults changed by `edit`.
  void config(const std::function<void(Config&)>& edit) {
    auto c = Config::defaults();
    edit(c);
    ASSERT_TRUE(c.save(dir_.path() / "dev.quillory.app" / "config.json"));
  }

  // The arguments of the one audio child, or nothing when none was started.
  std::optional<std::vector<std::string>> started_args() {
    pid_t pid = -1;
    {
      std::lock_guard lock(children_.mu);
      if (children_.children.empty()) return std::nullopt;
      EXPECT_EQ(children_.children.size(), 1u);
      pid = children_.children.front().pid();
    }
    const fs::path file = ffmpeg_.string() + ".args." + std::to_string(pid);
    EXPECT_TRUE(quillory_testing::eventually([&] { return fs::exists(file); }));
    std::ifstream in(file);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  quillory_testing::TempDir dir_;
  quillory_testing::FakeTools tools_;
  quillory_testing::ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  quillory_testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path().string()};
  fs::path ffmpeg_;
  audio_redirect::Silence silence_;
  process::StreamChildren children_;
  const udp::endpoint intake_{boost::asio::ip::make_address("127.0.0.1"), 40000};
};

TEST_F(HostAudioRules, TheCaptureUsesTheSmallerLayout) {
  config([](Config& c) { c.audio_layout = ChannelLayout::Stereo; });
  auto req = base_request();
  req.audio_layout = ChannelLayout::Surround71;
  start_audio_and_mute(silence_, children_, ffmpeg_.string(), intake_, req, 1);
  const auto args = started_args();
  ASSERT_TRUE(args);
  const std::vector<std::string> want = {"-hide_banner", "-loglevel", "error", "-f", "pulse", "-i", "@DEFAULT_MONITOR@",
                                         "-ac", "2", "-ar", "48000", "-c:a", "libopus", "-b:a", "128000",
                                         "-application", "lowdelay", "-frame_duration", "10", "-flush_packets", "1",
                                         "-max_delay", "0", "-f", "rtp", "-payload_type", "97",
                                         "rtp://127.0.0.1:40000"};
  EXPECT_EQ(*args, want);
}

TEST_F(HostAudioRules, SurroundAddsItsMapping) {
  config([](Config& c) {
    c.audio_layout = ChannelLayout::Surround71;
    c.audio_input = "  mic.monitor ";
  });
  auto req = base_request();
  req.audio_layout = ChannelLayout::Surround71;
  start_audio_and_mute(silence_, children_, ffmpeg_.string(), intake_, req, 1);
  const auto args = started_args();
  ASSERT_TRUE(args);
  const std::string joined = [&] {
    std::string s;
    for (const auto& a : *args) s += a + " ";
    return s;
  }();
  EXPECT_NE(joined.find("-i mic.monitor -ac 8 -mapping_family 1 -channel_layout 7.1 -ar 48000"), std::string::npos)
      << joined;
  EXPECT_NE(joined.find("-b:a 450000"), std::string::npos) << joined;
}

TEST_F(HostAudioRules, TransmitRules) {
  struct Case {
    const char* name;
    std::optional<bool> transmit;  // none: no configuration file
    bool req_transmit;
    bool game;
    std::uint16_t port;
    bool captured;
  };
  const Case cases[] = {
      {"settings and request", true, true, false, 40000, true},
      {"settings off, game mode", false, true, true, 40000, true},
      {"settings off, no game mode", false, true, false, 40000, false},
      {"request off", true, false, true, 40000, false},
      {"no audio port", true, true, false, 0, false},
      {"no configuration file", std::nullopt, true, false, 40000, true},
  };
  for (const auto& c : cases) {
    fs::remove(dir_.path() / "dev.quillory.app" / "config.json");
    if (c.transmit) config([&](Config& cfg) { cfg.transmit_audio = *c.transmit; });
    auto req = base_request();
    req.transmit_audio = c.req_transmit;
    req.game_mode = c.game;
    start_audio_and_mute(silence_, children_, ffmpeg_.string(), udp::endpoint(intake_.address(), c.port), req,
                         1);
    EXPECT_EQ(started_args().has_value(), c.captured) << c.name;
    process::drain_procs(children_);
  }
}

TEST_F(HostAudioRules, SilencingIsAskedForEvenWithoutAnAudioPort) {
  config([](Config& c) { c.mute_host_audio = false; });
  auto req = base_request();
  req.mute_host = true;
  start_audio_and_mute(silence_, children_, ffmpeg_.string(), udp::endpoint(intake_.address(), 0), req, 77);
  EXPECT_FALSE(started_args());
  EXPECT_TRUE(silence_.owners().contains(77));
  req.mute_host = false;
  start_audio_and_mute(silence_, children_, ffmpeg_.string(), udp::endpoint(intake_.address(), 0), req, 77);
  EXPECT_FALSE(silence_.owners().contains(77));
  config([](Config& c) { c.mute_host_audio = true; });
  start_audio_and_mute(silence_, children_, ffmpeg_.string(), udp::endpoint(intake_.address(), 0), req, 77);
  EXPECT_TRUE(silence_.owners().contains(77));
}

TEST_F(HostAudioRules, AStartFailureIsIgnored) {
  start_audio_and_mute(silence_, children_, (dir_.path() / "missing-ffmpeg").string(), intake_, base_request(),
                       1);
  EXPECT_FALSE(started_args());
}

// ---- the microphone player ------------------------------------------------------------

// Players that never read their input, counted.
struct Players {
  int started = 0;
  std::vector<pid_t> pids;
  const char* program = "sleep";
  std::vector<std::string> args = {"600"};

  AudioHandler::Spawn spawner() {
    return [this]() -> std::optional<audio_io::AudioPlayer> {
      quillory_base::proc::Command cmd(program);
      cmd.args(args).stdin_from(quillory_base::proc::Stdio::Pipe).die_with_parent();
      auto child = process::OwnedChild::spawn(cmd);
      if (!child) return std::nullopt;
      ++started;
      pids.push_back(child->get().pid());
      return audio_io::AudioPlayer{std::move(*child)};
    };
  }
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

wire::DataMsg audio_chunk(std::size_t bytes = 3840) {
  return wire::DataMsg(wire::data::Audio{.data = std::vector<std::uint8_t>(bytes, 0x11)});
}

TEST(MicPlayer, AudioEndAudioGivesTwoPlayersInTurn) {
  Players players;
  auto on_audio = make_on_audio(players.spawner());
  on_audio(audio_chunk());
  ASSERT_EQ(players.started, 1);
  const pid_t first = on_audio.player_pid();
  on_audio(wire::DataMsg(wire::data::AudioEnd{}));
  EXPECT_FALSE(on_audio.playing());
  EXPECT_FALSE(alive(first));  // killed and reaped
  on_audio(audio_chunk());
  EXPECT_EQ(players.started, 2);
  EXPECT_NE(on_audio.player_pid(), first);
  EXPECT_TRUE(alive(on_audio.player_pid()));
  on_audio(wire::DataMsg(wire::data::Chat{.text = "hi"}));  // ignored
  EXPECT_TRUE(on_audio.playing());
}

TEST(MicPlayer, APlayerThatNeverReadsNeverBlocksTheLoop) {
  Players players;
  auto on_audio = make_on_audio(players.spawner());
  // 20 s of microphone audio into a player that reads nothing: each call
  // returns, the pipe holds what fits and the rest is dropped.
  for (int i = 0; i < 500; ++i) on_audio(audio_chunk());
  EXPECT_EQ(players.started, 1);
  EXPECT_TRUE(on_audio.playing());
  EXPECT_GE(on_audio.dropped_bytes(), 500u * 3840 - 1024 * 1024);
  EXPECT_EQ(on_audio.dropped_bytes() % 2, 0u);  // whole samples only
  on_audio(audio_chunk(10000));                 // larger than one atomic piece
  EXPECT_TRUE(on_audio.playing());
}

TEST(MicPlayer, APlayerThatEndsIsReplacedByTheNextAudio) {
  Players players;
  players.program = "true";
  players.args = {};
  auto on_audio = make_on_audio(players.spawner());
  on_audio(audio_chunk());
  const pid_t first = players.pids.at(0);
  ASSERT_TRUE(quillory_testing::eventually([&] {
    // The write that finds the player gone drops it.
    on_audio(audio_chunk());
    return !on_audio.playing() || on_audio.player_pid() != first;
  }));
  on_audio(audio_chunk());
  EXPECT_GE(players.started, 2);
}

TEST(MicPlayer, NoPlayerDropsTheBytesAndTriesAgain) {
  int tries = 0;
  auto on_audio = make_on_audio([&]() -> std::optional<audio_io::AudioPlayer> {
    ++tries;
    return std::nullopt;
  });
  on_audio(audio_chunk(100));
  on_audio(audio_chunk(100));
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(on_audio.dropped_bytes(), 200u);
  EXPECT_FALSE(on_audio.playing());
}

}  // namespace
}  // namespace quillory::host::handlers
