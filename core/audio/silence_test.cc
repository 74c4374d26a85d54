#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/proc/proc.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/audio/command.h"
#include "core/audio/marker.h"
#include "core/audio/mute.h"
#include "core/audio/sink_unix.h"
#include "core/service/media/intake.h"
#include "testing/child.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/pulse_server.h"
#include "testing/require.h"

namespace {

using namespace quillory_core::audio;
using namespace quillory_base::short_names;
using quillory_testing::PulseServer;
namespace media_intake = quillory_core::service::media::intake;

constexpr uid_t kOtherUser = 65534;

int our_sinks_loaded(const PulseServer& pulse) {
  int n = 0;
  for (const auto& r : pulse.rows("modules"))
    if (r.size() >= 3 && r[1] == "module-null-sink" && r[2].find("sink_name=quillory_silent") != std::string::npos) ++n;
  return n;
}

std::string sink_index(const PulseServer& pulse, const std::string& name) {
  for (const auto& r : pulse.rows("sinks"))
    if (r.size() >= 2 && r[1] == name) return r[0];
  return "";
}

std::vector<std::string> sink_of_inputs(const PulseServer& pulse) {
  std::vector<std::string> sinks;
  for (const auto& r : pulse.rows("sink-inputs"))
    if (r.size() >= 2) sinks.push_back(r[1]);
  return sinks;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HostSilence : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto err = pulse_.start();
    QUILLORY_REQUIRE(err.empty(), err);
    ASSERT_TRUE(pulse_.output({"pactl", "load-module", "module-sine", "frequency=440"}));
    ASSERT_EQ(pulse_.default_sink(), "null");
  }
  PulseServer pulse_;
};

// The first packet of `rx`, or nothing within `limit`.
boost::asio::awaitable<std::optional<media_intake::Packet>> first_packet(
    quillory_base::rt::Receiver<media_intake::Packet>* rx, std::chrono::seconds limit) {
  auto got = co_await quillory_base::rt::timeout(limit, rx->recv());
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// The monitor of the armed null sink, captured as the host does, reaches the
// host's loopback media intake as Opus RTP with payload type 97.
void expect_opus_rtp_from(const std::string& source) {
  auto bound = media_intake::bind_packet_intake(media_intake::kForwarderSocketBuffer);
  ASSERT_TRUE(bound) << bound.error().message();
  const auto port = bound->port;
  media_intake::IntakeThreads threads;
  auto rx = threads.spawn(std::move(bound->socket), 16, "test-audio-in");
  ASSERT_TRUE(rx) << rx.error().message();
  const auto cmd = command::audio_command_layout(settings::PulseSource{source},
                                                 "rtp://127.0.0.1:" + std::to_string(port),
                                                 settings::ChannelLayout::Stereo);
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  auto ffmpeg = quillory_testing::Child::spawn(argv);
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  quillory_base::rt::Runtime runtime({.worker_threads = 1});
  const auto packet = runtime.block_on(first_packet(&*rx, std::chrono::seconds(20)));
  ASSERT_TRUE(packet) << "no RTP from the monitor capture";
  ASSERT_GE(packet->size(), 12u);
  EXPECT_EQ((*packet)[0] >> 6, 2);     // RTP version
  EXPECT_EQ((*packet)[1] & 0x7f, 97);  // the Opus payload type
}

TEST_F(HostSilence, ArmRedirectsEveryStreamAndReleaseRestores) {
  auto armed = sink_unix::arm(settings::ChannelLayout::Stereo);
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->source, "quillory_silent.monitor");
  EXPECT_EQ(pulse_.default_sink(), "quillory_silent");
  const auto silent = sink_index(pulse_, "quillory_silent");
  ASSERT_FALSE(silent.empty());
  const auto inputs = sink_of_inputs(pulse_);
  ASSERT_FALSE(inputs.empty());
  for (const auto& s : inputs) EXPECT_EQ(s, silent);
  const auto marker = sink_unix::linux::host_silent_marker_path();
  EXPECT_EQ(marker.parent_path(), pulse_.dir());
  EXPECT_EQ(read_file(marker), "null");
  struct stat st {};
  ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  expect_opus_rtp_from(armed->source);

  armed->guard.release();
  EXPECT_EQ(pulse_.default_sink(), "null");
  EXPECT_EQ(our_sinks_loaded(pulse_), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  armed->guard.release();  // once only
  EXPECT_EQ(pulse_.default_sink(), "null");
}

TEST_F(HostSilence, StaleNullSinkIsUnloadedBeforeANewOne) {
  ASSERT_TRUE(pulse_.output({"pactl", "load-module", "module-null-sink", "sink_name=quillory_silent"}));
  ASSERT_TRUE(pulse_.output({"pactl", "load-module", "module-null-sink", "sink_name=quillory_silent_not"}));
  ASSERT_EQ(our_sinks_loaded(pulse_), 2);  // the second only looks alike
  auto armed = sink_unix::arm(settings::ChannelLayout::Surround51);
  ASSERT_TRUE(armed);
  int exact = 0;
  for (const auto& r : pulse_.rows("modules")) {
    if (r.size() >= 3 && r[2].find("sink_name=quillory_silent ") != std::string::npos) ++exact;
    if (r.size() >= 3 && r[2].find("channels=6") != std::string::npos) EXPECT_NE(r[2].find("lfe,rear-left"), std::string::npos);
  }
  EXPECT_EQ(exact, 1);
  EXPECT_TRUE(sink_index(pulse_, "quillory_silent_not") != "");
}

TEST_F(HostSilence, GarbageFromLoadModuleArmsNothingAndDeletesTheMarker) {
  quillory_testing::FakeTools tools;
  tools.script("pactl", "if [ \"$1\" = load-module ]; then echo 'Module loaded?'; exit 0; fi\nexec /usr/bin/pactl \"$@\"");
  EXPECT_FALSE(sink_unix::arm(settings::ChannelLayout::Stereo));
  EXPECT_FALSE(std::filesystem::exists(sink_unix::linux::host_silent_marker_path()));
  EXPECT_EQ(pulse_.default_sink(), "null");
}

TEST_F(HostSilence, KilledWhileArmedIsUndoneByTheCrashRestore) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  auto child = quillory_testing::Child::spawn(
      {"/bin/sh", "-c", "exec \"$0\" >&" + std::to_string(out[1]), QUILLORY_ARM_HELPER}, {out[1]});
  ::close(out[1]);
  ASSERT_TRUE(child) << child.error();
  const auto said = quillory_testing::read_line(out[0], std::chrono::seconds(20));
  ::close(out[0]);
  ASSERT_EQ(said, "armed");
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  (void)child->wait_for(std::chrono::seconds(10));
  ASSERT_EQ(pulse_.default_sink(), "quillory_silent");
  ASSERT_TRUE(std::filesystem::exists(sink_unix::linux::host_silent_marker_path()));

  sink_unix::restore_stale_host_silent();
  EXPECT_EQ(pulse_.default_sink(), "null");
  EXPECT_EQ(our_sinks_loaded(pulse_), 0);
  EXPECT_FALSE(std::filesystem::exists(sink_unix::linux::host_silent_marker_path()));
}

TEST(HostSilentMarker, TakeTrimsDeletesAndIgnoresForeignFiles) {
  quillory_testing::TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> taken;
    bool foreign = false;
    bool deleted = true;
  };
  const Case cases[] = {
      {"alsa_output.pci\n", "alsa_output.pci"},
      {"  \n\t", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"sink", std::nullopt, /*foreign=*/true, /*deleted=*/false},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "m.marker";
    std::ofstream(path) << c.content;
    if (c.foreign) ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(marker::take(path), c.taken) << c.content;
    EXPECT_EQ(!std::filesystem::exists(path), c.deleted) << c.content;
    std::filesystem::remove(path);
  }
  // A link at the place is not followed.
  const auto target = dir.path() / "elsewhere";
  std::ofstream(target) << "sink";
  std::filesystem::create_symlink(target, dir.path() / "l.marker");
  EXPECT_EQ(marker::take(dir.path() / "l.marker"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(marker::take(dir.path() / "missing"), std::nullopt);
}

TEST(HostSilentMarker, PathsFollowTheirDirectoryVariables) {
  const auto uid = std::to_string(::getuid());
  {
    quillory_testing::ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(sink_unix::linux::host_silent_marker_path(), "/tmp/quillory-host-silent-" + uid + ".marker");
  }
  {
    quillory_testing::ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(sink_unix::linux::host_silent_marker_path(), "/run/user/7/quillory-host-silent-" + uid + ".marker");
  }
  quillory_testing::ScopedEnv tmp("TMPDIR", "/var/tmp");
  EXPECT_EQ(mute::mute_fallback_marker_path(), "/var/tmp/quillory-mute-fallback-" + uid + ".active");
}

TEST(HostSilentMarker, ParseIndexTakesAPlusAndNothingElse) {
  using sink_unix::linux::parse_index;
  EXPECT_EQ(parse_index("17"), 17u);
  EXPECT_EQ(parse_index("+4"), 4u);
  EXPECT_EQ(parse_index("4294967295"), 4294967295u);
  for (auto bad : {"", "+", "-1", "4294967296", "12a", " 3", "Module loaded?"}) EXPECT_EQ(parse_index(bad), std::nullopt) << bad;
}

TEST_F(HostSilence, MuteFallbackMarkerIsWrittenOverALinkAndRestoredOnlyWhenOwn) {
  quillory_testing::ScopedEnv tmp("TMPDIR", pulse_.dir().string());
  const auto path = mute::mute_fallback_marker_path();
  const auto victim = pulse_.dir() / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(mute::write_mute_fallback_marker());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_file(path), "1");

  ASSERT_TRUE(mute::set_host_muted(true));
  EXPECT_EQ(pulse_.output({"pactl", "get-sink-mute", "@DEFAULT_SINK@"}), "Mute: yes");
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
  mute::restore_stale_mute_fallback();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(pulse_.output({"pactl", "get-sink-mute", "@DEFAULT_SINK@"}), "Mute: yes");

  ASSERT_EQ(::chown(path.c_str(), ::getuid(), ::getgid()), 0);
  mute::restore_stale_mute_fallback();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(pulse_.output({"pactl", "get-sink-mute", "@DEFAULT_SINK@"}), "Mute: no");
}

}  // namespace
