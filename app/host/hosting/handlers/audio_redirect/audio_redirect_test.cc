#include "app/host/hosting/handlers/audio_redirect/audio_redirect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/rt/rt.h"
#include "core/audio/mute.h"
#include "core/audio/sink_unix.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/pulse_server.h"
#include "testing/require.h"

namespace {

namespace audio_redirect = quillory::host::handlers::audio_redirect;
namespace audio = quillory_core::audio;
using audio::settings::ChannelLayout;
using audio::settings::PulseSource;

int lines(const std::string& s) {
  int n = 0;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) n += !l.empty();
  return n;
}

// A private sound server and a pactl that logs each call before running the
// real one.
class Silence : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto err = pulse_.start();
    QUILLORY_REQUIRE(err.empty(), err);
    ASSERT_TRUE(pulse_.output({"pactl", "load-module", "module-sine", "frequency=440"}));
    calls_ = pulse_.dir() / "calls";
    tools_.script("pactl", "echo \"$*\" >> '" + calls_.string() + "'\nexec /usr/bin/pactl \"$@\"");
  }
  void TearDown() override { silence_.reset(); }

  std::string calls() {
    std::ifstream in(calls_);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(calls_, std::ios::trunc);
    return all;
  }
  std::string mute_state() { return pulse_.output({"/usr/bin/pactl", "get-sink-mute", "@DEFAULT_SINK@"}).value_or(""); }
  bool our_sink_loaded() { return pulse_.list("modules").find("sink_name=quillory_silent") != std::string::npos; }

  quillory_testing::PulseServer pulse_;
  quillory_testing::ScopedEnv tmp_{"TMPDIR", pulse_.dir().string()};
  quillory_testing::FakeTools tools_;
  std::filesystem::path calls_;
  audio_redirect::Silence silence_;
};

TEST_F(Silence, OnlyTheFirstOwnerArmsAndOnlyTheLastReleases) {
  const PulseSource configured{"@DEFAULT_MONITOR@"};
  EXPECT_FALSE(silence_.request(1, true, ChannelLayout::Stereo));
  EXPECT_EQ(pulse_.default_sink(), "quillory_silent");
  EXPECT_EQ(silence_.effective_input(configured),
            audio::settings::AudioInput(PulseSource{"quillory_silent.monitor"}));
  EXPECT_GT(lines(calls()), 0);

  EXPECT_FALSE(silence_.request(2, true, ChannelLayout::Surround71));
  EXPECT_FALSE(silence_.request(1, false, ChannelLayout::Stereo));
  EXPECT_FALSE(silence_.request(1, false, ChannelLayout::Stereo));  // stream stop, then session end
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(pulse_.default_sink(), "quillory_silent");
  EXPECT_EQ(silence_.owners(), (std::set<std::uint64_t>{2}));

  EXPECT_FALSE(silence_.request(2, false, ChannelLayout::Stereo));
  EXPECT_EQ(pulse_.default_sink(), "null");
  EXPECT_FALSE(our_sink_loaded());
  EXPECT_EQ(silence_.effective_input(configured), audio::settings::AudioInput(configured));
  EXPECT_FALSE(std::filesystem::exists(audio::sink_unix::linux::host_silent_marker_path()));
}

TEST_F(Silence, RefusedRedirectFallsBackToTheMuteUntilTheLastOwnerLeaves) {
  tools_.script("pactl", "echo \"$*\" >> '" + calls_.string() + "'\n"
                         "if [ \"$1\" = load-module ]; then echo 'not a number'; exit 0; fi\nexec /usr/bin/pactl \"$@\"");
  EXPECT_TRUE(silence_.request(5, true, ChannelLayout::Stereo));
  EXPECT_FALSE(std::filesystem::exists(audio::sink_unix::linux::host_silent_marker_path()));
  EXPECT_EQ(pulse_.default_sink(), "null");
  EXPECT_EQ(mute_state(), "Mute: no");  // not before the capture runs

  silence_.mute_after_capture();
  EXPECT_EQ(mute_state(), "Mute: yes");
  const auto marker = audio::mute::mute_fallback_marker_path();
  EXPECT_EQ(marker.parent_path(), pulse_.dir());
  struct stat st {};
  ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  (void)calls();
  silence_.mute_after_capture();  // already on
  EXPECT_EQ(calls(), "");

  EXPECT_FALSE(silence_.request(5, false, ChannelLayout::Stereo));
  EXPECT_EQ(mute_state(), "Mute: no");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A sound server that does not answer holds up the release, not the runtime:
// with one worker, other tasks still run while the release's pactl hangs.
TEST_F(Silence, AReleaseFromATaskWaitsOnTheBlockingPoolNotOnAWorker) {
  namespace rt = quillory_base::rt;
  const auto gate = pulse_.dir() / "gate", hanging = pulse_.dir() / "hanging";
  tools_.script("pactl", "echo \"$*\" >> '" + calls_.string() + "'\n"
                         "if [ \"$1\" = load-module ]; then echo 'not a number'; exit 0; fi\n"
                         "if [ \"$1\" = set-sink-mute ] && [ \"$3\" = 0 ]; then\n"
                         "  touch '" + hanging.string() + "'\n"
                         "  while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\n"
                         "fi\nexec /usr/bin/pactl \"$@\"");
  ASSERT_TRUE(silence_.request(6, true, ChannelLayout::Stereo));
  silence_.mute_after_capture();
  ASSERT_EQ(mute_state(), "Mute: yes");

  rt::Runtime runtime({.worker_threads = 1});
  auto release = rt::spawn(runtime, silence_.release(6), "release");
  ASSERT_TRUE(quillory_testing::eventually([&] { return std::filesystem::exists(hanging); }));
  std::atomic<bool> ran{false};
  auto other = [](std::atomic<bool>* flag) -> boost::asio::awaitable<void> {
    flag->store(true);
    co_return;
  };
  auto task = rt::spawn(runtime, other(&ran), "other");
  const bool worker_free = quillory_testing::eventually([&] { return ran.load(); });
  std::ofstream(gate).close();
  EXPECT_TRUE(worker_free) << "the worker waited for pactl";
  release.block();
  EXPECT_EQ(mute_state(), "Mute: no");
  EXPECT_TRUE(silence_.owners().empty());
  EXPECT_FALSE(silence_.owns(6));
}

TEST_F(Silence, GoingOnlineUndoesWhatACrashedRunLeft) {
  // A crashed run: the redirect armed, the output muted, both markers written.
  ASSERT_TRUE(pulse_.output({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=quillory_silent"}));
  ASSERT_TRUE(pulse_.output({"/usr/bin/pactl", "set-default-sink", "quillory_silent"}));
  ASSERT_TRUE(pulse_.output({"/usr/bin/pactl", "set-sink-mute", "null", "1"}));
  std::ofstream(audio::sink_unix::linux::host_silent_marker_path()) << "null\n";
  ASSERT_TRUE(audio::mute::write_mute_fallback_marker());
  // This run's own silence ends too.
  EXPECT_FALSE(silence_.request(9, true, ChannelLayout::Stereo));

  silence_.reset_and_restore_stale();
  EXPECT_TRUE(silence_.owners().empty());
  EXPECT_EQ(pulse_.default_sink(), "null");
  EXPECT_FALSE(our_sink_loaded());
  EXPECT_EQ(mute_state(), "Mute: no");
  EXPECT_FALSE(std::filesystem::exists(audio::sink_unix::linux::host_silent_marker_path()));
  EXPECT_FALSE(std::filesystem::exists(audio::mute::mute_fallback_marker_path()));
}

TEST_F(Silence, MarkersOfAnotherUserAreLeftAlone) {
  ASSERT_TRUE(pulse_.output({"/usr/bin/pactl", "set-sink-mute", "null", "1"}));
  const auto host_marker = audio::sink_unix::linux::host_silent_marker_path();
  std::ofstream(host_marker) << "elsewhere";
  ASSERT_TRUE(audio::mute::write_mute_fallback_marker());
  for (const auto& p : {host_marker, audio::mute::mute_fallback_marker_path()})
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  (void)calls();
  silence_.reset_and_restore_stale();
  EXPECT_EQ(calls(), "list short modules\n");  // nothing set, nothing unmuted
  EXPECT_EQ(mute_state(), "Mute: yes");
  EXPECT_TRUE(std::filesystem::exists(host_marker));
  EXPECT_TRUE(std::filesystem::exists(audio::mute::mute_fallback_marker_path()));
}

}  // namespace
