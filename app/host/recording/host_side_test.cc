// The host's recordings of the sessions it serves and the viewers' marks:
// real recorders writing MP4 files through the real ffmpeg, the session's
// data queue, a manual clock for the announcements and the watchdog, and the
// audit records read back from the signed-in account's queue.

#include "app/host/recording/host_side.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/account/audit.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/audit_watch/audit_watch_test_support.h"
#include "app/shared/state/state.h"
#include "base/rt/channel.h"
#include "base/short_names.h"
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
namespace host_side = quillory::recording::host_side;
using namespace quillory_base::short_names;
namespace wire = quillory_core::service::wire;
using host_side::HostRecState;
using quillory_testing::eventually;
using quillory_testing::account::AccountApp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kQueueCap = 64;

// The session's data queue as the host has it: its sending side and what
// reached the viewer's end.
struct Queue {
  Queue() {
    auto [t, r] = rt::Channel<wire::DataMsg>::bounded(kQueueCap);
    tx = std::move(t);
    rx = std::move(r);
  }
  // The Recording flags queued so far, oldest first.
  std::vector<bool> marks() {
    for (auto got = rx.try_recv(); got; got = rx.try_recv()) {
      if (const auto* m = std::get_if<wire::data::Recording>(&*got)) seen.push_back(m->on);
    }
    return seen;
  }
  rt::Sender<wire::DataMsg> tx;
  rt::Receiver<wire::DataMsg> rx;
  std::vector<bool> seen;
};

class HostSide : public ::testing::Test {
 protected:
  HostSide() {
    std::signal(SIGPIPE, SIG_IGN);  // as the app has it: a dead child's pipe is an error
    install("ffmpeg");
    record_incoming(true);
  }
  ~HostSide() override { stop(); }

  // The host's recordings again, with `ffmpeg`; the former ones stopped first.
  void install(const std::string& ffmpeg) {
    stop();
    recordings.emplace(host_side::Setup{.emit = [this](std::string_view name, std::string payload) {
                                          std::lock_guard lock(mu_);
                                          events_.emplace_back(std::string(name), json::Value::parse(payload));
                                        },
                                        .executor = app.runtime->executor(),
                                        .ffmpeg = ffmpeg,
                                        .ffmpeg_exit_wait = 5000ms,
                                        .clock = &clock,
                                        .folder = videos.path(),
                                        .audit = app.state.audit_watch});
  }
  // The app's stop of the recordings, then they go.
  void stop() {
    if (recordings) app.runtime->block_on(recordings->stop());
    recordings.reset();
  }
  void record_incoming(bool on) {
    std::lock_guard lock(app.state.config_mu);
    app.state.config.record_incoming = on;
  }

  // The events since the last call, oldest first.
  std::vector<std::pair<std::string, json::Value>> take_events() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  std::size_t event_count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // The audit records made since the last call, oldest first.
  std::vector<audit::Entry> take_audit() { return watched_.take(); }
  static json::Value state_json(std::uint64_t sid, bool client, bool host, const std::string& file) {
    return json::Value::parse(json::write(HostRecState{.sid = sid, .client = client, .host = host, .file = file}));
  }
  void finish(std::uint64_t sid) { app.runtime->block_on(recordings->finish(sid)); }

  // A 320x240 H.264 clip of `frames` frames (a key frame every 10), as RTP
  // through the session's tap.
  void feed_clip(std::uint64_t sid, int frames) {
    auto units = quillory_testing::h264_clip_rtp(clip_dir.path() / "clip.h264", frames, 100, 0x1234);
    ASSERT_EQ(units.size(), static_cast<std::size_t>(frames));
    auto tap = recordings->tap(sid);
    for (auto& au : units) {
      for (auto& datagram : au) {
        quillory_core::media_packet::PacketBytes packet(std::make_shared<const Bytes>(std::move(datagram)));
        tap->video_packet(packet);
      }
    }
  }

  AccountApp app;
  // Apart from the account's clock, whose uploader sleeps on it too.
  rt::ManualClock clock;
  quillory_testing::TempDir videos;
  quillory_testing::TempDir clip_dir;
  std::mutex mu_;
  std::vector<std::pair<std::string, json::Value>> events_;  // guarded by mu_
  std::optional<host_side::Recordings> recordings;
  // Last: signed in and watched before the body above runs, let go right after the end's.
  quillory::audit_watch::test::WatchedAccount watched_{app};
};

TEST_F(HostSide, WithTheSettingOffAStreamStartRecordsNothing) {
  record_incoming(false);
  Queue q;
  recordings->stream_started(app.state, 4, "viewer-1", q.tx, "H264");
  feed_clip(4, 1);  // passes the tap without effect
  EXPECT_TRUE(recordings->host_recordings().empty());
  EXPECT_TRUE(q.marks().empty());
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(take_audit().empty());
  EXPECT_TRUE(std::filesystem::is_empty(videos.path()));
}

TEST_F(HostSide, OnlyACodecNamedExactlyAv1IsSkipped) {
  auto logs = quillory_testing::capture_logs("quillory_app::recording::host_side");
  struct Case {
    const char* codec;
    bool recorded;
  };
  std::uint64_t sid = 10;
  for (const Case& c : {Case{"AV1", false}, Case{"av1", false}, Case{"Av1", false}, Case{"av1x", true},
                        Case{"H264", true}, Case{"", true}}) {
    SCOPED_TRACE(c.codec);
    logs->take();
    Queue q;
    recordings->stream_started(app.state, ++sid, "viewer-1", q.tx, c.codec);
    EXPECT_EQ(recordings->state_of(sid).host, c.recorded);
    const auto lines = logs->take();
    const bool skipped_line =
        !lines.empty() && lines.front() == "recording: an AV1 stream is not recorded sid=" + std::to_string(sid);
    EXPECT_EQ(skipped_line, !c.recorded);
    finish(sid);
  }
}

TEST_F(HostSide, AHostRecordingAnnouncesItselfWritesAnMp4AndReportsItsEnd) {
  QUILLORY_REQUIRE(::access("/usr/bin/ffprobe", X_OK) == 0 && ::access("/usr/bin/ffmpeg", X_OK) == 0,
                   "no ffmpeg and ffprobe");
  {
    std::lock_guard lock(app.state.peer_profiles_mu);
    app.state.peer_profiles["viewer-1"].name = "Ada";
  }
  Queue q;
  recordings->stream_started(app.state, 7, "viewer-1", q.tx, "H264");

  // Started: the state without a file yet, the audit record, the first mark.
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "host-recording");
  EXPECT_EQ(events[0].second, state_json(7, false, true, ""));
  auto records = take_audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "recording_on");
  EXPECT_EQ(records[0].direction, "in");
  EXPECT_EQ(records[0].peer_name, "Ada");
  EXPECT_EQ(records[0].peer_id, "viewer-1");
  EXPECT_EQ(records[0].detail, (json::Value{{"by", "me"}}));
  ASSERT_TRUE(eventually([&] { return q.marks().size() == 1; }));

  // A restarted stream keeps the recorder.
  recordings->stream_started(app.state, 7, "viewer-1", q.tx, "H264");
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(take_audit().empty());

  // The mark is repeated every 5 s.
  for (int tick = 0; tick < 2; ++tick) {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(host_side::kAnnounceInterval);
    ASSERT_TRUE(eventually([&] { return q.marks().size() == static_cast<std::size_t>(tick + 2); }));
  }

  // The media: the first file shows in the state.
  feed_clip(7, 30);
  ASSERT_TRUE(eventually([&] { return !recordings->state_of(7).file.empty(); }));
  const std::string file = recordings->state_of(7).file;
  EXPECT_EQ(std::filesystem::path(file).parent_path(), videos.path());
  EXPECT_TRUE(file.starts_with((videos.path() / "Quillory Ada ").string())) << file;
  events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, state_json(7, false, true, file));

  // The session ends: the file is finished, the end told everywhere.
  recordings->end(7);
  ASSERT_TRUE(eventually([&] { return event_count() == 2; }, 30s));
  events = take_events();
  EXPECT_EQ(events[0].first, "host-recording-saved");
  EXPECT_EQ(events[0].second["sid"], 7);
  EXPECT_EQ(events[0].second["files"], json::Value::array({file}));
  EXPECT_EQ(events[0].second["error"], "");
  EXPECT_GT(events[0].second["duration_ms"].get<std::uint64_t>(), 900u);
  EXPECT_GT(events[0].second["since_ms"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(events[1].first, "host-recording");
  EXPECT_EQ(events[1].second, state_json(7, false, false, ""));
  records = take_audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "recording_off");
  EXPECT_EQ(records[0].peer_name, "Ada");
  EXPECT_EQ(records[0].duration_ms, events[0].second["duration_ms"].get<std::uint64_t>());
  EXPECT_EQ(records[0].detail, (json::Value{{"by", "me"},
                                            {"file", std::filesystem::path(file).filename().string()},
                                            {"files", 1}}));
  const auto streams = quillory_testing::probe_file_streams(file);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_EQ(streams[0].width, 320);
  EXPECT_EQ(quillory_testing::count_video_frames(file), 30);
  EXPECT_EQ(quillory_testing::decode_errors(file), "");

  // Three end marks 300 ms apart, and no more.
  for (int i = 0; i < host_side::kEndAnnouncements; ++i) {
    ASSERT_TRUE(eventually([&] { return q.marks().size() == static_cast<std::size_t>(3 + i + 1); }));
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(host_side::kEndAnnouncementGap);
  }
  EXPECT_EQ(q.marks(), (std::vector<bool>{true, true, true, false, false, false}));
  EXPECT_TRUE(recordings->host_recordings().empty());
}

TEST_F(HostSide, ARecordingWithoutAFileIsSavedEmptyAndAClosedQueueGetsNoEndMarks) {
  Queue q;
  recordings->stream_started(app.state, 3, "viewer-9", q.tx, "H264");
  ASSERT_TRUE(eventually([&] { return q.marks().size() == 1; }));
  take_events();
  take_audit();
  q.rx.close();  // the session's queue is gone
  finish(3);
  finish(3);  // once only
  const auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "host-recording-saved");
  EXPECT_EQ(events[0].second["files"], json::Value::array());
  EXPECT_EQ(events[0].second["duration_ms"], 0);
  const auto records = take_audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].peer_name, "");
  EXPECT_EQ(records[0].peer_id, "viewer-9");
  EXPECT_EQ(records[0].detail, (json::Value{{"by", "me"}, {"file", ""}, {"files", 0}}));
  EXPECT_TRUE(q.seen == std::vector<bool>{true});
}

TEST_F(HostSide, AFailedRecorderFinishesTheRecordingWithItsError) {
  quillory_testing::TempDir empty;
  install((empty.path() / "ffmpeg").string());  // no such program: the first file cannot start
  auto logs = quillory_testing::capture_logs("quillory_app::recording::host_side");
  Queue q;
  recordings->stream_started(app.state, 5, "viewer-1", q.tx, "H264");
  feed_clip(5, 30);
  ASSERT_TRUE(eventually([&] {
    for (const auto& [name, payload] : take_events()) {
      if (name == "host-recording-saved") {
        EXPECT_EQ(payload["error"], "ffmpeg did not start: No such file or directory");
        EXPECT_EQ(payload["files"], json::Value::array());
        return true;
      }
    }
    return false;
  }, 30s));
  EXPECT_FALSE(recordings->state_of(5).host);
  bool warned = false;
  for (const auto& line : logs->take()) warned |= line.starts_with("host side: host recording failed sid=5");
  EXPECT_TRUE(warned);
  // The session goes on unrecorded until its stream starts again.
  recordings->stream_started(app.state, 5, "viewer-1", q.tx, "H264");
  EXPECT_TRUE(recordings->state_of(5).host);
}

// At quit the hosted sessions close first, each starting the end of its
// recording, and then the app waits for the recordings (finish_all) before
// they go (stop): an end still waiting for ffmpeg to finish its
// file is reported as at any session's end.
TEST_F(HostSide, AtQuitARecordingStillFinishingItsFileIsReported) {
  QUILLORY_REQUIRE(::access("/usr/bin/ffprobe", X_OK) == 0 && ::access("/usr/bin/ffmpeg", X_OK) == 0,
                   "no ffmpeg and ffprobe");
  // An ffmpeg that, once it has written its file, exits only when the gate opens.
  const auto gate = clip_dir.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const auto held = clip_dir.path() / "held-ffmpeg";
  std::ofstream(held) << "#!/bin/sh\n/usr/bin/ffmpeg \"$@\"\nstatus=$?\nread go < '" << gate.string()
                      << "'\nexit $status\n";
  std::filesystem::permissions(held, std::filesystem::perms::owner_all);
  install(held.string());
  Queue q;
  recordings->stream_started(app.state, 7, "viewer-1", q.tx, "H264");
  feed_clip(7, 30);
  ASSERT_TRUE(eventually([&] { return !recordings->state_of(7).file.empty(); }));
  const std::string file = recordings->state_of(7).file;
  take_events();
  take_audit();

  // The session's close: its end takes the record and waits for ffmpeg.
  recordings->end(7);
  ASSERT_TRUE(eventually([&] { return !recordings->state_of(7).host; }));
  // The quit; the gate opens as it starts to wait for the recordings.
  int gate_fd = -1;
  app.runtime->block_on([&]() -> boost::asio::awaitable<void> {
    gate_fd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);  // never blocks; the line waits for the reader
    EXPECT_EQ(::write(gate_fd, "go\n", 3), 3);
    co_await recordings->finish_all();
  }());
  stop();

  const auto events = take_events();
  ASSERT_EQ(events.size(), 2u) << "the end was cut off by the quit";
  EXPECT_EQ(events[0].first, "host-recording-saved");
  EXPECT_EQ(events[0].second["files"], json::Value::array({file}));
  EXPECT_EQ(events[0].second["error"], "");
  EXPECT_EQ(events[1], (std::pair<std::string, json::Value>{"host-recording", state_json(7, false, false, "")}));
  const auto records = take_audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "recording_off");
  EXPECT_EQ(records[0].detail, (json::Value{{"by", "me"},
                                            {"file", std::filesystem::path(file).filename().string()},
                                            {"files", 1}}));
  EXPECT_EQ(quillory_testing::count_video_frames(file), 30);
  ::close(gate_fd);
}

TEST_F(HostSide, TheViewersMarkIsShownOnceAndForgottenBetween15And20SecondsAfterItsLastTrue) {
  auto marks = recordings->on_client_recording(8, "viewer-1");
  marks.handler(true);
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "peer-recording");
  EXPECT_EQ(events[0].second, (json::Value{{"sid", 8}, {"peer", "viewer-1"}, {"on", true}}));
  EXPECT_EQ(events[1].second, state_json(8, true, false, ""));
  auto records = take_audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "recording_on");
  EXPECT_EQ(records[0].direction, "in");
  EXPECT_EQ(records[0].detail, (json::Value{{"by", "peer"}}));

  // Renewed: nothing more.
  marks.handler(true);
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(take_audit().empty());

  // The watchdog looks every 5 s; 15.000 s after the last true still counts
  // as fresh, its next round forgets the mark.
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(host_side::kWatchdogInterval);
  }
  ASSERT_TRUE(clock.wait_for_timers(1));  // asleep again after its round at 15 s
  EXPECT_EQ(event_count(), 0u) << "still fresh 15 s after the last true";
  clock.advance(host_side::kWatchdogInterval);
  ASSERT_TRUE(eventually([&] { return event_count() == 2; }));
  events = take_events();
  EXPECT_EQ(events[0].second, (json::Value{{"sid", 8}, {"peer", "viewer-1"}, {"on", false}}));
  EXPECT_EQ(events[1].second, state_json(8, false, false, ""));
  // The audit trail hears of it a minute after the first record.
  for (auto at = 4 * host_side::kWatchdogInterval; at < host_side::kMarkRecordGap; at += host_side::kWatchdogInterval) {
    ASSERT_TRUE(clock.wait_for_timers(1));
    EXPECT_TRUE(take_audit().empty()) << "folded within a minute of the first record";
    clock.advance(host_side::kWatchdogInterval);
  }
  ASSERT_TRUE(eventually([&] { return app.state.audit_watch->audit_queue().queued().size() == 2; }));
  records = take_audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "recording_off");
  EXPECT_EQ(records[0].detail, (json::Value{{"by", "peer"}}));

  // On again later: shown again, and still one watchdog.
  marks.handler(true);
  EXPECT_EQ(take_events().size(), 2u);
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_EQ(clock.pending_timers(), 1u);
}

TEST_F(HostSide, TheSessionsEndReportsAMarkThatWasOnAndAFalseMarkEndsIt) {
  {
    auto marks = recordings->on_client_recording(2, "viewer-2");
    marks.handler(true);
    take_events();
    take_audit();
    marks.handler(false);
    auto events = take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second["on"], false);
    EXPECT_TRUE(take_audit().empty()) << "folded within a minute of the first record";
    marks.handler(false);
    EXPECT_TRUE(take_events().empty()) << "a repeated false changes nothing";
    marks.handler(true);
    take_events();
    take_audit();
    recordings->end(2);  // the maps only
    EXPECT_TRUE(take_events().empty());
  }  // the end guard goes with the session
  const auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, (json::Value{{"sid", 2}, {"peer", "viewer-2"}, {"on", false}}));
  const auto records = take_audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "recording_off");
  EXPECT_EQ(records[0].detail, (json::Value{{"by", "peer"}}));
}

TEST_F(HostSide, TheListHoldsEverySessionOnceInOrder) {
  EXPECT_TRUE(recordings->host_recordings().empty());
  Queue q9, q5;
  recordings->stream_started(app.state, 9, "viewer-1", q9.tx, "H264");
  recordings->stream_started(app.state, 5, "viewer-2", q5.tx, "H264");
  auto m3 = recordings->on_client_recording(3, "viewer-3");
  auto m5 = recordings->on_client_recording(5, "viewer-2");
  m3.handler(true);
  m5.handler(true);
  EXPECT_EQ(recordings->host_recordings(),
            (std::vector<HostRecState>{{.sid = 3, .client = true, .host = false, .file = ""},
                                       {.sid = 5, .client = true, .host = true, .file = ""},
                                       {.sid = 9, .client = false, .host = true, .file = ""}}));
}

TEST_F(HostSide, ASessionEndOnOneOfTheRuntimesWorkersFinishesTheRecording) {
  Queue q;
  recordings->stream_started(app.state, 6, "viewer-1", q.tx, "H264");
  take_events();
  // The session's clean-up runs on a worker of the runtime, as in the app,
  // where a task spawned runs at once up to its first wait.
  app.runtime->block_on([this]() -> boost::asio::awaitable<void> {
    recordings->end(6);
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return event_count() == 2; }, 30s));
  EXPECT_EQ(take_events()[0].first, "host-recording-saved");
}

// Each host has recordings of its own, and their stop leaves nothing running:
// the watchdog, the announcements and the end marks of the recording it ends
// are gone once stop() returns, and a later stream or mark starts none.
TEST_F(HostSide, TwoHostsShareNothingAndAStoppedOneLeavesNoTaskRunning) {
  rt::ManualClock other_clock;
  host_side::Recordings other(
      {.emit = {}, .executor = app.runtime->executor(), .clock = &other_clock, .folder = videos.path()});
  auto marks = recordings->on_client_recording(4, "viewer-1");
  marks.handler(true);
  Queue q;
  recordings->stream_started(app.state, 5, "viewer-2", q.tx, "H264");
  EXPECT_EQ(recordings->host_recordings(),
            (std::vector<HostRecState>{{.sid = 4, .client = true, .host = false, .file = ""},
                                       {.sid = 5, .client = false, .host = true, .file = ""}}));
  EXPECT_TRUE(other.host_recordings().empty());
  ASSERT_TRUE(clock.wait_for_timers(2));  // the watchdog and the announcements sleep
  EXPECT_EQ(other_clock.pending_timers(), 0u);

  app.runtime->block_on(recordings->stop());
  EXPECT_EQ(clock.pending_timers(), 0u) << "a task of the stopped recordings still runs";
  EXPECT_FALSE(recordings->state_of(5).host);
  recordings->stream_started(app.state, 6, "viewer-2", q.tx, "H264");
  marks.handler(false);
  marks.handler(true);
  EXPECT_FALSE(recordings->state_of(6).host);
  EXPECT_EQ(clock.pending_timers(), 0u);
  app.runtime->block_on(other.stop());
}

}  // namespace
