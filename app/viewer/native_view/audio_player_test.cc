#include "app/viewer/native_view/audio_player.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "app/viewer/native_view/spawn.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace {

namespace spawn = quillory::native_view::spawn;
namespace player = spawn::audio_player;
using quillory_testing::ScopedEnv;

constexpr char kTarget[] = "quillory_app::native_view::spawn::audio_player";

TEST(AudioSdp, ExactBytesAndName) {
  quillory::private_tmp::PrivateTmp tmp(quillory_base::rt::system_clock());
  EXPECT_EQ(spawn::audio_sdp(40002),
            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=QuilloryAudio\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio 40002 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n");
  auto path = spawn::audio_sdp_path(tmp, 40002);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "audio-40002.sdp");
}

TEST(AudioDecoder, CommandLine) {
  const auto cmd = spawn::audio_playback::decoder_command("/opt/ff", "/tmp/a.sdp", 2);
  EXPECT_EQ(cmd.program(), "/opt/ff");
  const std::vector<std::string> want = {
      "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp", "-fflags", "nobuffer", "-flags",
      "low_delay", "-max_delay", "0", "-reorder_queue_size", "0", "-probesize", "32", "-analyzeduration", "0", "-i",
      "/tmp/a.sdp", "-ac", "2", "-ar", "48000", "-f", "f32le", "pipe:1"};
  EXPECT_EQ(cmd.arguments(), want);
}

TEST(AudioTarget, ParsedFromTheVariable) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint32_t ms;
  };
  const Case cases[] = {{std::nullopt, 30}, {"", 30},   {"-5", 30},      {"abc", 30}, {"12ms", 30}, {"+", 30},
                        {"0", 1},           {"+45", 45}, {"45", 45},      {"++4", 30}, {" 4", 30},
                        {"99999999999999999999", 2147483647u / 384}, {"5592406", 2147483647u / 384}};
  for (const auto& c : cases) EXPECT_EQ(player::target_ms_from(c.text, 2), c.ms) << c.text.value_or("(unset)");
  ScopedEnv unset(player::kTargetEnv, std::nullopt);
  const auto s = player::sizes_for(2);
  EXPECT_EQ(s.chunk, 3840u);
  EXPECT_EQ(s.target, 11520u);
  EXPECT_EQ(s.limit, 46080u);
}

TEST(AudioDrift, RatioFollowsTheQueueAndALongQueueIsCleared) {
  ScopedEnv unset(player::kTargetEnv, std::nullopt);
  const auto s = player::sizes_for(2);
  struct Case {
    std::size_t ms;
    player::Step step;
  };
  const Case cases[] = {{50, {false, 1.03f}}, {45, {false, 1.03f}}, {30, {false, 1.0f}}, {27, {false, 0.97f}},
                        {0, {false, 0.97f}},  {120, {false, 1.03f}}, {130, {true, 1.0f}}};
  for (const auto& c : cases) EXPECT_EQ(player::drift_step(c.ms * s.per_ms, s), c.step) << c.ms << " ms";
  EXPECT_FLOAT_EQ(player::drift_step(33 * s.per_ms, s).ratio, 1.03f);  // 1.05 lowered
  EXPECT_FLOAT_EQ(player::drift_step(31 * s.per_ms, s).ratio, 1.0f + 0.5f * (1.0f / 30.0f));
}

TEST(AudioResampler, SpeedChangesTheFrameCount) {
  player::Resampler r(2);
  ASSERT_TRUE(r.ok());
  std::vector<float> pcm(480 * 2 * 100);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<float>((i / 2) % 96) / 96.0f - 0.5f;
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size() * sizeof(float));
  std::size_t out_fast = 0, out_slow = 0;
  for (int i = 0; i < 100; ++i) out_fast += r.process(bytes.subspan(i * 3840, 3840), 1.03f).size();
  player::Resampler r2(2);
  for (int i = 0; i < 100; ++i) out_slow += r2.process(bytes.subspan(i * 3840, 3840), 0.97f).size();
  // One second in: about 0.971 s and 1.031 s out, less the filter's delay.
  EXPECT_LT(out_fast, 384000u * 100 / 102);
  EXPECT_GT(out_slow, 384000u * 100 / 100 - 8000);
  EXPECT_GT(out_slow, out_fast + 384000u * 5 / 100);
}

// SDL's disk driver plays into a file, so no sound card is needed.
class DiskAudio : public ::testing::Test {
 protected:
  quillory_testing::TempDir dir_;
  ScopedEnv driver_{"SDL_AUDIODRIVER", "disk"};
  ScopedEnv file_{"SDL_DISKAUDIOFILE", (dir_.path() / "out.raw").string()};
  ScopedEnv delay_{"SDL_DISKAUDIODELAY", "10"};  // about real time: silence is written too
  ScopedEnv target_{player::kTargetEnv, std::nullopt};
  quillory::private_tmp::PrivateTmp tmp_{quillory_base::rt::system_clock()};
  // Last: joins the players, whose decoders the tests have ended.
  quillory_base::rt::ThreadSet players_;
};

TEST_F(DiskAudio, APartialLastChunkEndsQuietly) {
  auto logs = quillory_testing::capture_logs(kTarget);
  (void)logs->take();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<std::uint8_t> pcm(3840 * 5 + 1000, 0);
  ASSERT_EQ(::write(fds[1], pcm.data(), pcm.size()), static_cast<ssize_t>(pcm.size()));
  ::close(fds[1]);
  player::run_player(fds[0], 2);
  const auto lines = logs->take();
  ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines.front());
  EXPECT_EQ(lines[0], "audio: SDL2 player up (drift-resampled, click-free) channels=2 target_ms=30");
  EXPECT_EQ(lines[1], "audio: SDL2 player stopped");
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
}

TEST_F(DiskAudio, NoDriverNamesTheFailingStep) {
  auto logs = quillory_testing::capture_logs(kTarget);
  (void)logs->take();
  ScopedEnv none("SDL_AUDIODRIVER", "no-such-driver");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  player::run_player(fds[0], 2);
  const auto lines = logs->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "audio: playback backend failed stage=SDL_InitSubSystem");
}

// A stub decoder that notes its start and prints silence until killed.
class PlayerSpawn : public DiskAudio {
 protected:
  void SetUp() override {
    tools_.script("ffmpeg", "echo \"$@\" > '" + (dir_.path() / "started").string() + "'\nexec cat /dev/zero");
  }
  quillory_testing::FakeTools tools_;
};

TEST_F(PlayerSpawn, FallsBackToTheSearchPathAndDroppingRemovesTheSdp) {
  auto logs = quillory_testing::capture_logs(kTarget);
  (void)logs->take();
  auto launch = player::spawn(tmp_, (dir_.path() / "missing-ffmpeg").string(), 40010, 2, players_);
  ASSERT_TRUE(launch);
  ASSERT_TRUE(launch->sdp);
  EXPECT_EQ(launch->sdp->filename(), "audio-40010.sdp");
  EXPECT_EQ(quillory_testing::slurp(*launch->sdp), spawn::audio_sdp(40010));
  EXPECT_TRUE(quillory_testing::eventually([&] { return std::filesystem::exists(dir_.path() / "started"); }));
  EXPECT_TRUE(quillory_testing::eventually([&] { return logs->lines().size() >= 1; }));
  const auto sdp = *launch->sdp;
  launch.reset();
  EXPECT_FALSE(std::filesystem::exists(sdp));
  EXPECT_TRUE(quillory_testing::eventually([&] {
    const auto l = logs->lines();
    return !l.empty() && l.back() == "audio: SDL2 player stopped";
  }));
}

TEST_F(PlayerSpawn, AMissingPlainFfmpegIsNotTriedTwice) {
  ScopedEnv path("PATH", (dir_.path() / "empty").string());
  EXPECT_FALSE(player::spawn(tmp_, "ffmpeg", 40012, 2, players_));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "started"));
  auto sdp = spawn::audio_sdp_path(tmp_, 40012);
  ASSERT_TRUE(sdp);
  EXPECT_FALSE(std::filesystem::exists(*sdp));  // undone
}

TEST_F(DiskAudio, HostOpusOverRtpIsDecodedAndPlayed) {
  QUILLORY_REQUIRE(::access("/usr/bin/ffmpeg", X_OK) == 0, "no ffmpeg");
  const auto port = spawn::free_udp_port();
  ASSERT_TRUE(port);
  auto launch = player::spawn(tmp_, "/usr/bin/ffmpeg", *port, 2, players_);
  ASSERT_TRUE(launch);
  // The host's side: a tone as Opus RTP, payload type 97, to the decoder's port.
  auto sender = quillory_testing::Child::spawn(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
       "-ac", "2", "-c:a", "libopus", "-b:a", "128000", "-application", "lowdelay", "-frame_duration", "10", "-f",
       "rtp", "-payload_type", "97", "rtp://127.0.0.1:" + std::to_string(*port)});
  ASSERT_TRUE(sender) << sender.error();
  const auto out = dir_.path() / "out.raw";
  // The device writes silence while nothing is queued: only the tone counts.
  const auto tone_played = [&] {
    const auto bytes = quillory_testing::slurp(out);
    std::size_t loud = 0;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      float v = 0;
      std::memcpy(&v, bytes.data() + i, 4);
      loud += std::fabs(v) > 0.01f;
    }
    return loud > 48000u * 2 / 10;  // 100 ms of both channels
  };
  EXPECT_TRUE(quillory_testing::eventually(tone_played, std::chrono::seconds(20))) << "the tone was not played";
}

}  // namespace
