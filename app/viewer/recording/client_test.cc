// The viewer's recording of a play without a page: the play's relay channels
// as real broadcast channels carrying RTP of a real clip, the real ffmpeg
// making the MP4, the marks on a manual clock, and the audit records read
// back from the signed-in account's queue.

#include "app/viewer/recording/client.h"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/account/audit.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/audit_watch/audit_watch_test_support.h"
#include "app/shared/state/state.h"
#include "base/rt/broadcast.h"
#include "base/rt/channel.h"
#include "base/short_names.h"
#include "core/connection/session.h"
#include "testing/account/account_app.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/ffprobe.h"
#include "testing/h264_clip.h"
#include "testing/log_capture.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace {

namespace audit = quillory::account::audit;
namespace watch = quillory::audit_watch;
namespace client = quillory::recording::client;
using namespace quillory_base::short_names;
namespace wire = quillory_core::service::wire;
using client::RecState;
using quillory_testing::eventually;
using quillory_testing::account::AccountApp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kPlay = 7;
constexpr std::uint16_t kRelayPort = 40000;
// Room for a whole clip, so the pumps never lag behind the test.
constexpr std::size_t kRelayCapacity = 8192;

// The relay channels of a test play, in place of the viewer's relay set.
struct TestRelays {
  rt::BroadcastSender<client::Datagram> video = rt::Broadcast<client::Datagram>::make(kRelayCapacity).first;
  rt::BroadcastSender<client::Datagram> audio = rt::Broadcast<client::Datagram>::make(kRelayCapacity).first;
};

class ClientRecording : public ::testing::Test {
 protected:
  ClientRecording() {
    std::signal(SIGPIPE, SIG_IGN);  // as the app has it: a dead child's pipe is an error
    install("ffmpeg");
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(64);
    data_rx = std::move(rx);
    std::lock_guard lock(app.state.plays_mu);
    app.state.plays.emplace(kPlay, quillory::state::PlaySession{
                                       .data_tx = tx,
                                       .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})},
                                       .relays = relays,
                                       .video_port = kRelayPort,
                                       .relay_port = kRelayPort});
  }
  ~ClientRecording() override { quit(); }

  // The viewer's recordings again, with `ffmpeg`, and the audit watch's end
  // of a play reaching them, as the app's feature has it; the former ones
  // stopped first.
  void install(const std::string& ffmpeg) {
    quit();
    recordings.emplace(client::Setup{
        .emit = [this](std::string_view name, std::string payload) {
          std::lock_guard lock(mu_);
          if (name == "rec-state") states_.push_back(json::Value::parse(payload));
        },
        .executor = app.runtime->executor(),
        .relay_taps = [](const std::shared_ptr<void>& set) -> std::optional<client::RelayTaps> {
          const auto* r = static_cast<const TestRelays*>(set.get());
          if (!r) return std::nullopt;
          return client::RelayTaps{.video = r->video.subscribe(), .audio = r->audio.subscribe()};
        },
        .ffmpeg = ffmpeg,
        .ffmpeg_exit_wait = 5000ms,
        .clock = &clock});
    app.state.audit_watch->set_play_end_hook([r = &*recordings](std::uint64_t play_id) { r->stop_for_play(play_id); });
  }
  // The app's stop of the recordings, then they go.
  void quit() {
    app.state.audit_watch->set_play_end_hook({});
    if (recordings) app.runtime->block_on(recordings->stop());
    recordings.reset();
  }

  std::expected<RecState, std::string> start() {
    return app.runtime->block_on(recordings->record_start(app.state, kPlay, std::string("Ada"), std::string("123")));
  }
  std::expected<RecState, std::string> stop() { return app.runtime->block_on(recordings->record_stop(kPlay)); }
  std::vector<json::Value> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // The Recording flags the host was sent so far, oldest first.
  std::vector<bool> marks() {
    for (auto got = data_rx.try_recv(); got; got = data_rx.try_recv()) {
      if (const auto* m = std::get_if<wire::data::Recording>(&*got)) marks_.push_back(m->on);
    }
    return marks_;
  }
  std::vector<audit::Entry> take_audit() { return watched_.take(); }
  // A 320x240 H.264 clip of `frames` frames (a key frame every 10) on the
  // play's video relay.
  void relay_clip(int frames) {
    auto units = quillory_testing::h264_clip_rtp(clip_dir.path() / "clip.h264", frames, 500, 0x4321);
    ASSERT_EQ(units.size(), static_cast<std::size_t>(frames));
    for (auto& au : units) {
      for (auto& datagram : au) relays->video.send(std::make_shared<const Bytes>(std::move(datagram)));
    }
  }

  // HOME first: the recordings folder is found through it.
  quillory_testing::TempDir home;
  quillory_testing::ScopedEnv home_env{"HOME", home.path().string()};
  AccountApp app;
  rt::ManualClock clock;  // the marks', apart from the account's
  quillory_testing::TempDir clip_dir;
  std::shared_ptr<TestRelays> relays = std::make_shared<TestRelays>();
  rt::Receiver<wire::DataMsg> data_rx;
  std::vector<bool> marks_;
  std::mutex mu_;
  std::vector<json::Value> states_;  // guarded by mu_
  std::optional<client::Recordings> recordings;
  // Last: signed in and watched before the body above runs, let go right after the end's.
  quillory::audit_watch::test::WatchedAccount watched_{app};
};

TEST_F(ClientRecording, KeyFramesFromTheHostMakeAnMp4ThatTheStatesAndTheAuditNameInOrder) {
  QUILLORY_REQUIRE(::access("/usr/bin/ffprobe", X_OK) == 0 && ::access("/usr/bin/ffmpeg", X_OK) == 0,
                   "no ffmpeg and ffprobe");
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto records = take_audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "recording_on");
  EXPECT_EQ(records[0].direction, "out");
  EXPECT_EQ(records[0].peer_name, "Ada");
  EXPECT_EQ(records[0].peer_id, "123");
  EXPECT_EQ(records[0].detail, (json::Value{{"by", "me"}}));

  relay_clip(30);
  ASSERT_TRUE(eventually([&] { return states().size() == 2; }));  // the start, then the first file
  const std::string file = states()[1]["file"].get<std::string>();
  EXPECT_TRUE(file.starts_with((home.path() / "Videos" / "Quillory" / "Quillory Ada ").string())) << file;
  EXPECT_EQ(recordings->status(kPlay)->file, file);

  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped->on);
  EXPECT_EQ(stopped->files, (std::vector<std::string>{file}));
  EXPECT_EQ(stopped->file, file);
  EXPECT_EQ(stopped->error, "");
  EXPECT_GT(stopped->duration_ms, 900u);
  records = take_audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "recording_off");
  EXPECT_EQ(records[0].duration_ms, stopped->duration_ms);
  EXPECT_EQ(records[0].detail, (json::Value{{"by", "me"},
                                            {"file", std::filesystem::path(file).filename().string()},
                                            {"files", 1}}));
  ASSERT_TRUE(eventually([&] { return states().size() == 3; }));
  EXPECT_EQ(states()[2], json::Value::parse(json::write(*stopped)));

  const auto streams = quillory_testing::probe_file_streams(file);
  ASSERT_EQ(streams.size(), 1u) << "video alone: nothing came on the audio relay";
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_EQ(quillory_testing::count_video_frames(file), 30);
  EXPECT_EQ(quillory_testing::first_video_packet_flags(file).substr(0, 1), "K");
  EXPECT_EQ(quillory_testing::decode_errors(file), "");
}

TEST_F(ClientRecording, MarksGoAtOnceThenEvery5SecondsAndTheEndThreeTimes300MsApart) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return marks().size() == 1; }));
  for (std::size_t sent = 2; sent <= 4; ++sent) {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(client::kMarkInterval - 1ms);
    EXPECT_EQ(marks().size(), sent - 1) << "not before 5 s";
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return marks().size() == sent; }));
  }
  ASSERT_TRUE(stop());
  for (std::size_t end = 1; end <= client::kEndMarks; ++end) {
    ASSERT_TRUE(eventually([&] { return marks().size() == 4 + end; }));
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(client::kEndMarkGap - 1ms);
    EXPECT_EQ(marks().size(), 4 + end);
    clock.advance(1ms);
  }
  EXPECT_EQ(marks(), (std::vector<bool>{true, true, true, true, false, false, false}));
}

TEST_F(ClientRecording, ARecorderFailureEndsTheRecordingWithItsError) {
  quillory_testing::TempDir empty;
  install((empty.path() / "ffmpeg").string());  // no such program: the first file cannot start
  auto logs = quillory_testing::capture_logs("quillory_app::recording::client");
  ASSERT_TRUE(start());
  relay_clip(10);
  ASSERT_TRUE(eventually([&] { return states().size() == 2; }, 30s));
  const auto final_state = states()[1];
  EXPECT_EQ(final_state["on"], false);
  EXPECT_EQ(final_state["error"], "ffmpeg did not start: No such file or directory");
  EXPECT_EQ(final_state["files"], json::Value::array());
  bool warned = false;
  for (const auto& line : logs->take()) warned |= line.starts_with("client: recording failed id=7");
  EXPECT_TRUE(warned);
  EXPECT_FALSE(recordings->status(kPlay));
  EXPECT_EQ(stop(), std::unexpected(std::string("This session is not recorded.")));
  const auto records = take_audit();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].kind, "recording_off");
  EXPECT_EQ(records[1].detail, (json::Value{{"by", "me"}, {"file", ""}, {"files", 0}}));
}

TEST_F(ClientRecording, TwoStartsAtOnceMakeOneRecording) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto a = rt::spawn(app.runtime->executor(),
                       recordings->record_start(app.state, kPlay, std::string("Ada"), std::string("123")), "start-a");
    auto b = rt::spawn(app.runtime->executor(),
                       recordings->record_start(app.state, kPlay, std::string("Ada"), std::string("123")), "start-b");
    auto got_a = app.runtime->block_on(a.join());
    auto got_b = app.runtime->block_on(b.join());
    ASSERT_TRUE(got_a && *got_a) << "start a";
    ASSERT_TRUE(got_b && *got_b) << "start b";
    EXPECT_EQ(**got_a, **got_b);
    EXPECT_EQ(take_audit().size(), 1u) << "one recording_on";
    ASSERT_TRUE(stop());
    EXPECT_EQ(stop(), std::unexpected(std::string("This session is not recorded.")));
    EXPECT_EQ(take_audit().size(), 1u) << "one recording_off";
  }
  EXPECT_EQ(states().size(), 10u) << "a start and an end per round";
}

// However the play ends, its recording is finished as a stop would finish
// it: the file, the final "rec-state" and the audit record. The host ending
// the play reaches the backend as the play loop's "play-ended", which the
// audit watch listens to; the app's exit as its exit event.
TEST_F(ClientRecording, TheEndOfThePlayFinishesItsRecording) {
  QUILLORY_REQUIRE(::access("/usr/bin/ffprobe", X_OK) == 0 && ::access("/usr/bin/ffmpeg", X_OK) == 0,
                   "no ffmpeg and ffprobe");
  struct Case {
    const char* end;
    void (*ends)(watch::Watch&);
  };
  for (const Case& c :
       {Case{"the host ends the play", [](watch::Watch& w) { w.on_event("play-ended", std::to_string(kPlay)); }},
        Case{"the app exits", [](watch::Watch& w) { w.app_exit(); }}}) {
    SCOPED_TRACE(c.end);
    const std::size_t before = states().size();
    app.state.audit_watch->play_started(kPlay, "123", false);
    ASSERT_TRUE(start());
    std::filesystem::remove(clip_dir.path() / "clip.h264");  // made again for this case
    relay_clip(30);
    ASSERT_TRUE(eventually([&] { return states().size() == before + 2; }));  // the start, then the first file
    const std::string file = states()[before + 1]["file"].get<std::string>();
    take_audit();

    c.ends(*app.state.audit_watch);
    ASSERT_TRUE(eventually([&] { return states().size() == before + 3; }, 30s)) << "no final state";
    const json::Value final_state = states()[before + 2];
    EXPECT_EQ(final_state["on"], false);
    EXPECT_EQ(final_state["files"], json::Value::array({file}));
    EXPECT_EQ(final_state["error"], "");
    EXPECT_FALSE(recordings->status(kPlay));
    std::vector<std::string> kinds;
    for (const auto& record : take_audit()) kinds.push_back(record.kind);
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"recording_off", "session_end"}));
    EXPECT_EQ(quillory_testing::count_video_frames(file), 30);
    EXPECT_EQ(quillory_testing::decode_errors(file), "");
  }
}

TEST_F(ClientRecording, ThePlaysEndOnOneOfTheRuntimesWorkersEndsTheRecordingOnce) {
  ASSERT_TRUE(start());
  // The play's stop runs on a worker of the runtime, as in the app, where a
  // task spawned runs at once up to its first wait.
  app.runtime->block_on([this]() -> boost::asio::awaitable<void> {
    recordings->stop_for_play(kPlay);
    recordings->stop_for_play(kPlay);
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return states().size() == 2; }, 30s));
  EXPECT_EQ(states()[1]["on"], false);
  EXPECT_FALSE(recordings->status(kPlay));
  EXPECT_EQ(take_audit().size(), 2u) << "one start and one end";
}

// Each app has recordings of its own, and their stop leaves nothing running:
// the marks of the recording it ends and its end marks are gone once stop()
// returns.
TEST_F(ClientRecording, TwoAppsShareNothingAndAStoppedOneLeavesNoTaskRunning) {
  client::Recordings other({.emit = {}, .executor = app.runtime->executor(), .relay_taps = {}});
  ASSERT_TRUE(start());
  EXPECT_TRUE(recordings->status(kPlay));
  EXPECT_FALSE(other.status(kPlay));
  ASSERT_TRUE(clock.wait_for_timers(1));  // the marks sleep

  app.runtime->block_on(recordings->stop());
  EXPECT_EQ(clock.pending_timers(), 0u) << "a task of the stopped recordings still runs";
  EXPECT_FALSE(recordings->status(kPlay));
  app.runtime->block_on(other.stop());
}

}  // namespace
