// The microphone uplink with stub recorders and players on a PATH of their own.
#include "app/viewer/io_cmds/mic.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/shared/audio_io/audio_io.h"
#include "app/shared/state/play_session_test_support.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace quillory::io_cmds {
namespace {

namespace wire = quillory_core::service::wire;
using quillory_testing::ScopedEnv;

class Mic : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    rx_ = state::test::add_play(state_, kPlay, 64);
  }
  void TearDown() override {
    std::lock_guard lock(state_.plays_mu);
    state_.plays.clear();
  }

  // A stub program on the test's PATH: notes its name and arguments in
  // "started", then runs `body` (shell builtins and absolute paths only).
  void stub(const std::string& name, const std::string& body) {
    const auto path = bin_ / name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << (dir_.path() / "started").string()
                        << "'\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> started() {
    std::vector<std::string> lines;
    std::ifstream in(dir_.path() / "started");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  commands::Result start() { return runtime_.block_on(mic_start(state_, kPlay)); }
  commands::Result stop() { return runtime_.block_on(mic_stop(state_, kPlay)); }
  // The next data message, waiting for it.
  std::optional<wire::DataMsg> next() {
    auto r = runtime_.block_on(rx_.recv());
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  pid_t recorder_pid() {
    std::shared_ptr<state::Locked<std::optional<process::OwnedChild>>> slot;
    {
      std::lock_guard lock(state_.plays_mu);
      slot = state_.plays.at(kPlay).mic;
    }
    std::lock_guard lock(slot->mu);
    return slot->value ? slot->value->get().pid() : -1;
  }

  static constexpr std::uint64_t kPlay = 31;
  quillory_testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  ScopedEnv path_{"PATH", bin_.string()};
  rt::Runtime runtime_{{.worker_threads = 1, .name = "mic"}};
  state::AppState state_;
  rt::Receiver<wire::DataMsg> rx_;
};

std::string error_text(const commands::Result& r) { return r ? "" : r.error().text; }

TEST_F(Mic, ReadsAreSentAsTheyComeAndASecondStartStartsNothing) {
  stub("parecord", "printf abc\nexec /bin/sleep 600");
  ASSERT_TRUE(start());
  auto msg = next();
  ASSERT_TRUE(msg);
  const auto* audio = std::get_if<wire::data::Audio>(&*msg);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->data, (std::vector<std::uint8_t>{'a', 'b', 'c'}));  // odd, not padded
  ASSERT_TRUE(start());
  EXPECT_EQ(started(), (std::vector<std::string>{"parecord --rate=48000 --channels=1 --format=s16le --raw"}));

  const pid_t pid = recorder_pid();
  ASSERT_TRUE(stop());
  msg = next();
  ASSERT_TRUE(msg);
  EXPECT_TRUE(std::holds_alternative<wire::data::AudioEnd>(*msg));
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  EXPECT_EQ(recorder_pid(), -1);
}

TEST_F(Mic, LongReadsAreCutAtTheChunkSize) {
  stub("parecord", "exec /bin/head -c 10000 /dev/zero");
  ASSERT_TRUE(start());
  std::size_t total = 0;
  while (total < 10000) {
    auto msg = next();
    ASSERT_TRUE(msg);
    const auto* audio = std::get_if<wire::data::Audio>(&*msg);
    ASSERT_TRUE(audio);
    EXPECT_LE(audio->data.size(), kMicChunkBytes);
    total += audio->data.size();
  }
  EXPECT_EQ(total, 10000u);
}

TEST_F(Mic, NoRecorderFailsAndOnlyArecordIsUsed) {
  auto logs = quillory_testing::capture_logs("quillory::io_cmds::mic");
  (void)logs->take();
  EXPECT_EQ(error_text(start()), "\"no microphone recorder found\"");
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"mic: no recorder could start"}));

  stub("arecord", "exec /bin/sleep 600");
  ASSERT_TRUE(start());
  EXPECT_TRUE(quillory_testing::eventually([&] { return !started().empty(); }));
  EXPECT_EQ(started(), (std::vector<std::string>{"arecord -q -f S16_LE -r 48000 -c 1"}));
}

TEST_F(Mic, ARecorderKilledFromOutsideIsReplacedByTheNextStart) {
  stub("pw-record", "exec /bin/sleep 600");
  ASSERT_TRUE(start());
  ASSERT_TRUE(quillory_testing::eventually([&] { return started().size() == 1; }));  // it runs
  const pid_t first = recorder_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(quillory_testing::eventually([&] {
    EXPECT_TRUE(start());
    return recorder_pid() != first;
  }));
  EXPECT_TRUE(quillory_testing::eventually([&] { return started().size() == 2; }));
  EXPECT_EQ(started().front(), "pw-record --rate 48000 --channels 1 --format s16 -");
}

TEST_F(Mic, StopWithoutRecorderStillSendsAudioEndAndUnknownPlaysAreHandled) {
  ASSERT_TRUE(stop());
  auto msg = next();
  ASSERT_TRUE(msg);
  EXPECT_TRUE(std::holds_alternative<wire::data::AudioEnd>(*msg));
  EXPECT_EQ(error_text(runtime_.block_on(mic_start(state_, 999))), "\"session not found\"");
  EXPECT_TRUE(runtime_.block_on(mic_stop(state_, 999)));
}

TEST_F(Mic, HostPlaysThroughPwCatWhenPaplayIsMissing) {
  const auto heard = dir_.path() / "heard";
  stub("pw-cat", "exec /bin/cat > '" + heard.string() + "'");
  auto player = audio_io::spawn_audio_player();
  ASSERT_TRUE(player);
  const int fd = player->child.get().stdin_pipe().get();
  ASSERT_EQ(::write(fd, "pcm!", 4), 4);
  player->child.get().stdin_pipe().reset();
  EXPECT_TRUE(quillory_testing::eventually([&] { return quillory_testing::slurp(heard) == "pcm!"; }));
  EXPECT_EQ(started(), (std::vector<std::string>{"pw-cat --playback --rate 48000 --channels 1 --format s16 -"}));

  fs::remove(bin_ / "pw-cat");
  EXPECT_FALSE(audio_io::spawn_audio_player());  // none of the three
}

}  // namespace
}  // namespace quillory::io_cmds
