// The recorder on RTP made of real clips: a sender packetizes ffmpeg's access
// units and Opus packets, a shaping stage reorders and repeats some of them,
// and the recorder thread's state is driven turn by turn at chosen instants,
// with transport-stream files as its output. Every part it writes is read
// back with ffprobe.
#include "app/shared/recording/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "app/shared/recording/ffmpeg_file.h"
#include "app/shared/recording/ts_file.h"
#include "capture/rtp.h"
#include "proto/wire.h"
#include "testing/env.h"
#include "testing/ffprobe.h"
#include "testing/h264_clip.h"
#include "testing/hevc_clip.h"
#include "testing/log_capture.h"
#include "testing/mpegts_check.h"
#include "testing/opus_packets.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace quillory::recording::recorder {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Duration = std::chrono::steady_clock::duration;
using std::chrono::milliseconds;

const Instant kT0{std::chrono::hours(100)};
constexpr Duration kFrameInterval = 33'333us;
constexpr Duration kAudioInterval = 20ms;
constexpr std::size_t kHevcMaxPayload = 1188;

// ---- Fixtures: clips made once -------------------------------------------------

struct Clips {
  quillory_testing::TempDir dir;
  std::vector<Bytes> a, b, c, hevc, opus;
};

// H.264 at 320x240 (a), the same picture size with another PPS only (c), at
// 160x120 (b), HEVC at 320x240; key frames every 10 frames.
const Clips& clips() {
  static const Clips* made = [] {
    auto* c = new Clips;
    const std::string big = "testsrc2=size=320x240:rate=30", small = "testsrc2=size=160x120:rate=30";
    c->a = quillory_testing::h264_access_units(c->dir.path() / "a.h264", big, 30);
    c->b = quillory_testing::h264_access_units(c->dir.path() / "b.h264", small, 20);
    c->c = quillory_testing::h264_access_units(c->dir.path() / "c.h264", big, 20, "-chromaoffset 3");
    c->hevc = quillory_testing::hevc_access_units(c->dir.path() / "h.hevc", big, 20);
    c->opus = quillory_testing::opus_packets(250);
    return c;
  }();
  return *made;
}

// ---- The sender: RTP as the host's forwarders send it --------------------------

using quillory_testing::rtp_datagram;

// The payloads of one access unit: H.264 as capture/rtp.h packetizes it,
// HEVC as single NAL units and fragmentation units.
std::vector<std::pair<Bytes, bool>> payloads(const Bytes& au, bool hevc) {
  std::vector<std::pair<Bytes, bool>> out;  // payload, marker
  if (!hevc) return quillory_testing::h264_payloads(au);
  const auto units = quillory_capture::rtp::split_nals(au);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto u = units[i];
    if (u.size() <= kHevcMaxPayload) {
      out.emplace_back(Bytes(u.begin(), u.end()), false);
      continue;
    }
    const std::uint8_t type = (u[0] >> 1) & 0x3F;
    for (std::size_t at = 2; at < u.size(); at += kHevcMaxPayload - 3) {
      const std::size_t n = std::min(kHevcMaxPayload - 3, u.size() - at);
      Bytes p{static_cast<std::uint8_t>((u[0] & 0x81) | (49 << 1)), u[1],
              static_cast<std::uint8_t>((at == 2 ? 0x80 : 0) | (at + n == u.size() ? 0x40 : 0) | type)};
      p.insert(p.end(), u.begin() + static_cast<std::ptrdiff_t>(at), u.begin() + static_cast<std::ptrdiff_t>(at + n));
      out.emplace_back(std::move(p), false);
    }
  }
  if (!out.empty()) out.back().second = true;
  return out;
}

struct Timed {
  Duration at;
  Bytes bytes;
  bool video;
};

class Sender {
 public:
  // Frame after frame, kFrameInterval apart from `start`, RTP time 90 kHz.
  void frames(const std::vector<Bytes>& units, std::size_t from, std::size_t to, bool hevc = false) {
    for (std::size_t i = from; i < to; ++i) frame(units[i], hevc);
  }
  void frame(const Bytes& au, bool hevc = false) {
    for (auto& [payload, marker] : payloads(au, hevc)) {
      script.push_back({video_at, rtp_datagram(96, video_seq++, video_ts, video_ssrc, marker, payload), true});
    }
    video_at += kFrameInterval;
    video_ts += 3000;
  }
  // Opus packets kAudioInterval apart from `at` until `until`, RTP time 48 kHz.
  void audio(Duration at, Duration until) {
    for (; at < until; at += kAudioInterval) audio_packet(at, audio_seq++);
  }
  void audio_packet(Duration at, std::uint16_t seq) {
    const auto& opus = clips().opus;
    script.push_back({at, rtp_datagram(97, seq, 960u * seq, 0x2222, false, opus[seq % opus.size()]), false});
  }
  // The script in arrival order.
  std::vector<Timed> take() {
    std::stable_sort(script.begin(), script.end(), [](const Timed& x, const Timed& y) { return x.at < y.at; });
    return std::exchange(script, {});
  }

  std::vector<Timed> script;
  Duration video_at{0};
  std::uint16_t video_seq = 65'000;  // wraps early
  std::uint32_t video_ts = 4'000'000'000u;
  std::uint32_t video_ssrc = 0x1111;
  std::uint16_t audio_seq = 0;
};

// The network between sender and recorder: every 7th video packet comes after
// its successor, and every 11th once more 30 ms later. Nothing is lost.
std::vector<Timed> shaped(std::vector<Timed> script) {
  std::vector<Timed> out;
  std::size_t video = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (!script[i].video) {
      out.push_back(script[i]);
      continue;
    }
    ++video;
    if (video % 7 == 0 && i + 1 < script.size() && script[i + 1].video) {
      std::swap(script[i], script[i + 1]);
      script[i].at = script[i + 1].at;
    }
    out.push_back(script[i]);
    if (video % 11 == 0) out.push_back({script[i].at + 30ms, script[i].bytes, true});
  }
  std::stable_sort(out.begin(), out.end(), [](const Timed& x, const Timed& y) { return x.at < y.at; });
  return out;
}

// ---- The output: transport-stream files, watched ------------------------------

class WatchedOutput;

class WatchedFile final : public SegmentFile {
 public:
  WatchedFile(std::unique_ptr<SegmentFile> inner, WatchedOutput& output) : inner_(std::move(inner)), output_(output) {}
  const std::filesystem::path& path() const override { return inner_->path(); }
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override;
  std::string error_text() const override;
  std::optional<std::string> finish() override { return inner_->finish(); }

 private:
  std::unique_ptr<SegmentFile> inner_;
  WatchedOutput& output_;
  std::size_t written_ = 0;
};

// TsFiles (or another output), with the requests noted, and writes that can
// be made to fail or to stop reaching the disk.
class WatchedOutput final : public SegmentOutput {
 public:
  std::expected<std::unique_ptr<SegmentFile>, std::string> open(const SegmentRequest& request) override {
    requests.push_back(request);
    auto file = inner->open(request);
    if (!file) return std::unexpected(file.error());
    return std::make_unique<WatchedFile>(std::move(*file), *this);
  }

  std::shared_ptr<SegmentOutput> inner = std::make_shared<TsFiles>();
  std::vector<SegmentRequest> requests;
  std::optional<std::string> write_error;  // every write fails with it
  std::string writer_says;                 // the files' error_text()
  std::optional<std::size_t> disk_limit;   // bytes per file that reach the disk; the rest is counted
  std::size_t bytes = 0;
};

std::expected<void, std::string> WatchedFile::write(std::span<const std::uint8_t> bytes) {
  if (output_.write_error) return std::unexpected(*output_.write_error);
  output_.bytes += bytes.size();
  const std::size_t limit = output_.disk_limit.value_or(SIZE_MAX);
  const std::size_t keep = written_ >= limit ? 0 : std::min(bytes.size(), limit - written_);
  written_ += bytes.size();
  return keep == 0 ? std::expected<void, std::string>{} : inner_->write(bytes.first(keep));
}

std::string WatchedFile::error_text() const { return output_.writer_says; }

// ---- Driving the recorder thread's state --------------------------------------

// A recording whose turns are run here the way its thread runs them: a turn
// for each packet at its arrival, idle turns every 20 ms in between.
class Recording {
 public:
  Recording() : run_(options(), kT0) {}

  void play(const std::vector<Timed>& script, Duration until) {
    std::size_t i = 0;
    while (i < script.size() || idle_ <= until) {
      if (i < script.size() && (script[i].at <= idle_ || idle_ > until)) {
        now_ = std::max(now_, script[i].at);
        run_.turn(kT0 + now_, Packet{PacketBytes(script[i].bytes), kT0 + script[i].at, script[i].video});
        ++i;
      } else {
        now_ = idle_;
        run_.turn(kT0 + now_, std::nullopt);
        idle_ += kReceiveTimeout;
      }
    }
  }
  Summary finish(Duration at, std::uint64_t lost = 0) { return run_.finish(kT0 + at, lost); }

  std::filesystem::path folder() const { return dir_.path() / "rec"; }
  std::filesystem::path file(const std::string& name) const { return folder() / name; }

  quillory_testing::TempDir dir_;
  std::shared_ptr<WatchedOutput> output = std::make_shared<WatchedOutput>();
  std::vector<Event> events;
  std::vector<Duration> events_at;
  std::vector<Duration> key_requests;
  Run& run() { return run_; }

 private:
  Options options() {
    std::filesystem::create_directories(folder());
    Options o;
    o.folder = folder();
    o.base_name = "Quillory Office 2024-03-01 14-05-09";
    o.on_event = [this](Event e) {
      events.push_back(std::move(e));
      events_at.push_back(now_);
    };
    o.want_key_frame = [this] { key_requests.push_back(now_); };
    o.output = output;
    return o;
  }

  Duration now_{0};
  Duration idle_{0};
  Run run_;
};

const std::string kBase = "Quillory Office 2024-03-01 14-05-09";

// A part read back: its streams, the frames its video decodes to, and a
// stream that is well formed.
void expect_part(const std::filesystem::path& file, const std::string& codec, bool audio, int frames) {
  SCOPED_TRACE(file.filename().string());
  std::vector<quillory_testing::ProbedStream> want{{ts::kVideoPid, codec, 1}};
  if (audio) want.push_back({ts::kAudioPid, "opus", 1});
  EXPECT_EQ(quillory_testing::probe_streams(file), want);
  EXPECT_EQ(quillory_testing::count_video_frames(file), frames);
  std::ifstream in(file, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(quillory_testing::check_transport_stream(bytes), "");
  EXPECT_EQ(quillory_testing::demux_complaints(file), "");
}

std::vector<std::filesystem::path> started_files(const std::vector<Event>& events) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : events) {
    if (const auto* f = std::get_if<FileStarted>(&e)) out.push_back(f->path);
  }
  return out;
}

class RecorderClips : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLORY_REQUIRE(::access("/usr/bin/ffprobe", X_OK) == 0 && ::access("/usr/bin/ffmpeg", X_OK) == 0,
                     "no ffmpeg and ffprobe");
    const Clips& c = clips();
    ASSERT_EQ(c.a.size(), 30u);
    ASSERT_EQ(c.b.size(), 20u);
    ASSERT_EQ(c.c.size(), 20u);
    ASSERT_EQ(c.hevc.size(), 20u);
    ASSERT_EQ(c.opus.size(), 250u);
  }
};

// ---- Key frames and the pending first segment -----------------------------------

TEST_F(RecorderClips, AKeyFrameIsAskedForAtOnceThenAtMostOnceASecond) {
  Recording r;
  Sender s;
  for (int loop = 0; loop < 11; ++loop) s.frames(clips().a, 1, 10);  // delta frames only, 3.3 s
  r.play(shaped(s.take()), s.video_at);
  EXPECT_EQ(r.key_requests, (std::vector<Duration>{0ms, 1000ms, 2000ms, 3000ms}));
  EXPECT_TRUE(r.output->requests.empty()) << "nothing is written before a key frame";
  s.frames(clips().a, 0, 10);
  r.play(s.take(), s.video_at + 100ms);
  EXPECT_EQ(r.key_requests.size(), 4u) << "no more once the key frame came";
  EXPECT_TRUE(r.run().has_pending());
}

TEST_F(RecorderClips, AudioWithinTheWaitOpensTheFirstFileWithAudio) {
  Recording r;
  Sender s;
  s.frames(clips().a, 0, 30);
  s.audio(700ms, 1000ms);
  r.play(shaped(s.take()), 1000ms);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events_at[0], 700ms) << "opened by the first audio packet";
  ASSERT_EQ(r.output->requests.size(), 1u);
  EXPECT_TRUE(r.output->requests[0].audio);
  const Summary summary = r.finish(1100ms);
  EXPECT_EQ(summary.files, (std::vector<std::filesystem::path>{r.file(kBase + ".ts")}));
  EXPECT_FALSE(summary.error);
  EXPECT_EQ(started_files(r.events), summary.files);
  expect_part(summary.files[0], "h264", true, 30);
}

TEST_F(RecorderClips, WithoutAudioTheFirstFileOpensVideoOnlyAfterTheWait) {
  Recording r;
  Sender s;
  s.frames(clips().a, 0, 30);
  s.frames(clips().a, 0, 30);  // two seconds
  r.play(shaped(s.take()), s.video_at);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_GE(r.events_at[0], 1500ms);
  EXPECT_LT(r.events_at[0], 1500ms + kReceiveTimeout);
  ASSERT_EQ(r.output->requests.size(), 1u);
  EXPECT_FALSE(r.output->requests[0].audio);
  const Summary summary = r.finish(s.video_at);
  ASSERT_EQ(summary.files.size(), 1u);
  expect_part(summary.files[0], "h264", false, 60);
  EXPECT_GE(summary.duration_ms, 1900u);
}

TEST_F(RecorderClips, MoreThan64MiBOfHeldVideoOpensTheFileEarly) {
  Recording r;
  r.output->disk_limit = 64 * 1024;
  Sender s;
  // Each frame padded with 4 MiB of H.264 filler data (NAL type 12).
  Bytes filler{0, 0, 0, 1, 0x0C};
  filler.resize(filler.size() + (4 << 20), 0xFF);
  filler.push_back(0x80);
  std::uint64_t held = 0, last = 0;
  for (std::size_t i = 0; i < 30 && r.events.empty(); ++i) {
    Bytes au = clips().a[i];
    au.insert(au.end(), filler.begin(), filler.end());
    held += last = au.size();
    s.frame(au);
    r.play(s.take(), s.video_at - kFrameInterval);
  }
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_GT(held, kPendingBytes);
  EXPECT_LE(held - last, kPendingBytes) << "opened by the first frame past 64 MiB";
  EXPECT_LT(r.events_at[0], 1500ms);
  ASSERT_EQ(r.output->requests.size(), 1u);
  EXPECT_FALSE(r.output->requests[0].audio);
  EXPECT_GE(r.output->bytes, kPendingBytes) << "the held frames were written";
}

TEST_F(RecorderClips, AStopDuringTheWaitWritesTheHeldVideo) {
  Recording r;
  Sender s;
  s.frames(clips().a, 0, 10);
  r.play(shaped(s.take()), 400ms);
  EXPECT_TRUE(r.events.empty());
  const Summary summary = r.finish(420ms);
  ASSERT_EQ(summary.files.size(), 1u);
  EXPECT_FALSE(r.output->requests[0].audio);
  expect_part(summary.files[0], "h264", false, 10);
}

TEST_F(RecorderClips, AudioAfterAVideoOnlyFileStartsPartTwoWithAudio) {
  Recording r;
  Sender s;
  s.frames(clips().a, 0, 30);
  s.frames(clips().a, 0, 30);  // key frames every 333 ms
  s.audio(1600ms, 2000ms);
  r.play(shaped(s.take()), 2000ms);
  const Summary summary = r.finish(2000ms);
  EXPECT_EQ(summary.files, (std::vector<std::filesystem::path>{r.file(kBase + ".ts"), r.file(kBase + " part 2.ts")}));
  ASSERT_EQ(r.output->requests.size(), 2u);
  EXPECT_FALSE(r.output->requests[0].audio);
  EXPECT_TRUE(r.output->requests[1].audio);
  EXPECT_EQ(r.output->requests[1].number, 2u);
  EXPECT_EQ(r.key_requests, (std::vector<Duration>{0ms, 1600ms})) << "asked again when the audio came";
  ASSERT_EQ(summary.files.size(), 2u);
  expect_part(summary.files[0], "h264", false, 50);  // up to the key frame at 1.67 s
  expect_part(summary.files[1], "h264", true, 10);
}

// ---- Segments follow the stream -------------------------------------------------

TEST_F(RecorderClips, NewParameterSetsStartAPartAndANewPpsAloneDoesNot) {
  struct Case {
    const char* name;
    const std::vector<Bytes>* second;
    std::vector<int> frames;  // per part
  };
  const Case cases[] = {
      {"another picture size", &clips().b, {20, 20}},
      {"another PPS only", &clips().c, {40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r;
    Sender s;
    s.audio(0ms, 1400ms);
    s.frames(clips().a, 0, 20);
    s.frames(*c.second, 0, 20);
    r.play(shaped(s.take()), 1400ms);
    const Summary summary = r.finish(1400ms);
    ASSERT_EQ(summary.files.size(), c.frames.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) expect_part(summary.files[i], "h264", true, c.frames[i]);
  }
}

TEST_F(RecorderClips, ACodecChangeIsLoggedAndStartsAPartForTheNewCodec) {
  auto logs = quillory_testing::capture_logs(kLogTarget);
  logs->take();
  Recording r;
  Sender s;
  s.audio(0ms, 1400ms);
  s.frames(clips().a, 0, 20);
  s.frames(clips().hevc, 0, 20, true);
  r.play(shaped(s.take()), 1400ms);
  EXPECT_EQ(r.run().codec(), stream::Codec::H265);
  const Summary summary = r.finish(1400ms);
  const auto lines = logs->take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "recorder: the stream codec changed codec=H265"), 1) << lines.size();
  ASSERT_EQ(r.output->requests.size(), 2u);
  EXPECT_EQ(r.output->requests[0].codec, stream::Codec::H264);
  EXPECT_EQ(r.output->requests[1].codec, stream::Codec::H265);
  ASSERT_EQ(summary.files.size(), 2u);
  expect_part(summary.files[0], "h264", true, 20);
  expect_part(summary.files[1], "hevc", true, 20);
}

TEST_F(RecorderClips, RepeatedAndOlderAudioPacketsAreDropped) {
  Recording r;
  Sender s;
  s.frames(clips().a, 0, 10);
  const std::uint16_t seqs[] = {1, 2, 2, 1, 3, 4};
  Duration at = 40ms;
  for (std::uint16_t seq : seqs) s.audio_packet(at += kAudioInterval, seq);
  r.play(s.take(), 400ms);
  const Summary summary = r.finish(400ms);
  ASSERT_EQ(summary.files.size(), 1u);
  std::ifstream in(summary.files[0], std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  quillory_testing::TsShape shape;
  ASSERT_EQ(quillory_testing::check_transport_stream(bytes, &shape), "");
  EXPECT_EQ(shape.unit_starts[ts::kAudioPid], 4u) << "packets 1, 2, 3 and 4 once each";
  expect_part(summary.files[0], "h264", true, 10);
}

// ---- Failures ----------------------------------------------------------------------

TEST_F(RecorderClips, AWriteErrorEndsTheRecordingWithTheWritersWords) {
  Recording r;
  r.output->write_error = "Broken pipe";
  r.output->writer_says = "pipe:0: Invalid data found when processing input";
  Sender s;
  s.audio(0ms, 300ms);
  s.frames(clips().a, 0, 10);
  r.play(s.take(), 300ms);
  EXPECT_TRUE(r.run().ended());
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<FileStarted>(r.events[0]));
  const std::string message = "Broken pipe: pipe:0: Invalid data found when processing input";
  EXPECT_EQ(r.events[1], Event(Failed{message}));
  const Summary summary = r.finish(300ms);
  EXPECT_EQ(summary.error, message);
  EXPECT_EQ(r.events.size(), 2u) << "nothing more after the failure";
}

TEST_F(RecorderClips, NoFreeFileNameEndsTheRecording) {
  Recording r;
  std::ofstream(r.file(kBase + ".ts")).put('x');
  for (int i = 2; i <= 999; ++i) std::ofstream(r.file(kBase + " (" + std::to_string(i) + ").ts")).put('x');
  Sender s;
  s.audio(0ms, 100ms);
  s.frames(clips().a, 0, 3);
  r.play(s.take(), 100ms);
  const std::string message = "no file for the recording: no free file name";
  EXPECT_EQ(r.events, (std::vector<Event>{Failed{message}}));
  const Summary summary = r.finish(100ms);
  EXPECT_TRUE(summary.files.empty());
  EXPECT_EQ(summary.error, message);
}

TEST_F(RecorderClips, AnEmptyFileIsNotGoodAndIsRemoved) {
  auto logs = quillory_testing::capture_logs(kLogTarget);
  logs->take();
  Recording r;
  r.output->disk_limit = 0;
  Sender s;
  s.audio(0ms, 100ms);
  s.frames(clips().a, 0, 3);
  r.play(s.take(), 100ms);
  const Summary summary = r.finish(100ms);
  const auto path = r.file(kBase + ".ts");
  EXPECT_TRUE(summary.files.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(summary.error, "the file was not written");
  const auto lines = logs->take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "recorder: the file is not good path=" + path.string() + " error=the file was not written"),
            lines.end());
}

// ---- MP4 files through ffmpeg ------------------------------------------------------

// A recording whose parts ffmpeg copies into MP4 files.
struct Mp4Recording : Recording {
  explicit Mp4Recording(std::string program = "ffmpeg",
                        std::chrono::milliseconds exit_wait = FfmpegFiles::kExitWait) {
    output->inner = std::make_shared<FfmpegFiles>(std::move(program), exit_wait);
    std::signal(SIGPIPE, SIG_IGN);  // as the app has it: a dead child's pipe is an error, not the end
  }
};

// The MP4 file read back: its streams, frames, first packet and decoding.
void expect_mp4(const std::filesystem::path& file, const std::string& codec, const std::string& tag, bool audio,
                int frames, int width = 320, int height = 240) {
  SCOPED_TRACE(file.filename().string());
  const auto streams = quillory_testing::probe_file_streams(file);
  ASSERT_EQ(streams.size(), audio ? 2u : 1u);
  EXPECT_EQ(streams[0].type, "video");
  EXPECT_EQ(streams[0].codec, codec);
  EXPECT_EQ(streams[0].tag, tag);
  EXPECT_EQ(streams[0].width, width);
  EXPECT_EQ(streams[0].height, height);
  if (audio) {
    EXPECT_EQ(streams[1].type, "audio");
    EXPECT_EQ(streams[1].codec, "opus");
  }
  EXPECT_EQ(quillory_testing::count_video_frames(file), frames);
  EXPECT_EQ(quillory_testing::first_video_packet_flags(file).substr(0, 1), "K");
  EXPECT_EQ(quillory_testing::decode_errors(file), "");
}

double mp4_video_seconds(const std::filesystem::path& file) {
  const auto streams = quillory_testing::probe_file_streams(file);
  return streams.empty() ? -1 : streams[0].duration_s;
}

TEST_F(RecorderClips, Mp4FilesHoldTheStreamsTheyWereFed) {
  struct Case {
    const char* name;
    bool hevc, audio;
    const char* codec;
    const char* tag;
  };
  for (const Case& c : {Case{"H.264 with Opus", false, true, "h264", "avc1"},
                        Case{"HEVC with Opus", true, true, "hevc", "hvc1"},
                        Case{"H.264 alone", false, false, "h264", "avc1"}}) {
    SCOPED_TRACE(c.name);
    Mp4Recording r;
    Sender s;
    const auto& units = c.hevc ? clips().hevc : clips().a;
    s.frames(units, 0, units.size(), c.hevc);
    if (c.audio) s.audio(0ms, s.video_at);
    r.play(shaped(s.take()), 2000ms);
    const Summary summary = r.finish(2000ms);
    ASSERT_EQ(summary.files, (std::vector<std::filesystem::path>{r.file(kBase + ".mp4")}));
    EXPECT_FALSE(summary.error) << *summary.error;
    expect_mp4(summary.files[0], c.codec, c.tag, c.audio, static_cast<int>(units.size()));
    // The summary runs from the first frame to the last, the file to the end of the last.
    const double frame_ms = 1000.0 / 30;
    EXPECT_NEAR(mp4_video_seconds(summary.files[0]) * 1000, static_cast<double>(summary.duration_ms), frame_ms + 1);
  }
}

TEST_F(RecorderClips, ANewPictureSizeStartsMp4PartTwo) {
  Mp4Recording r;
  Sender s;
  s.frames(clips().a, 0, 30);
  s.frames(clips().b, 0, 20);
  s.audio(0ms, s.video_at);
  r.play(s.take(), s.video_at + 100ms);
  const Summary summary = r.finish(s.video_at + 100ms);
  EXPECT_FALSE(summary.error);
  ASSERT_EQ(summary.files,
            (std::vector<std::filesystem::path>{r.file(kBase + ".mp4"), r.file(kBase + " part 2.mp4")}));
  expect_mp4(summary.files[0], "h264", "avc1", true, 30);
  expect_mp4(summary.files[1], "h264", "avc1", true, 20, 160, 120);
}

TEST_F(RecorderClips, ATakenMp4NameGetsANumber) {
  Mp4Recording r;
  std::ofstream(r.file(kBase + ".mp4")).put('x');
  Sender s;
  s.frames(clips().a, 0, 10);
  s.audio(0ms, s.video_at);
  r.play(s.take(), 400ms);
  const Summary summary = r.finish(400ms);
  EXPECT_EQ(summary.files, (std::vector<std::filesystem::path>{r.file(kBase + " (2).mp4")}));
  expect_mp4(summary.files[0], "h264", "avc1", true, 10);
}

TEST_F(RecorderClips, LostPacketsMidStreamLeaveAFileThatDecodes) {
  Mp4Recording r;
  Sender s;
  s.frames(clips().a, 0, 30);
  s.audio(0ms, s.video_at);
  std::vector<Timed> script = s.take();
  // The packets of frame 15, a frame between two key frames, never arrive.
  std::uint32_t frame15 = 4'000'000'000u + 15 * 3000;
  std::erase_if(script, [&](const Timed& t) {
    return t.video && quillory_proto::wire::get_be32(&t.bytes[4]) == frame15;
  });
  r.play(script, 1500ms);
  const Summary summary = r.finish(1500ms);
  EXPECT_FALSE(summary.error);
  ASSERT_EQ(summary.files.size(), 1u);
  // The frames after the gap wait for the next key frame (frame 20).
  expect_mp4(summary.files[0], "h264", "avc1", true, 25);
  EXPECT_FALSE(r.key_requests.empty());
}

// An ffmpeg that fails: the program given, the recording's end.
TEST_F(RecorderClips, AnFfmpegThatFailsEndsTheRecordingWithWhatItSaid) {
  struct Case {
    const char* name;
    const char* script;  // the fake ffmpeg's shell body; none for a missing program
    std::chrono::milliseconds exit_wait;
    const char* error;
    bool failed_event;  // a start failure; else the file's verdict
  };
  const std::vector<Case> cases{
      {"missing", nullptr, FfmpegFiles::kExitWait, "ffmpeg did not start: No such file or directory", true},
      {"exit 1", "cat >/dev/null; echo boom >&2; exit 1", FfmpegFiles::kExitWait, "boom", false},
      {"writes nothing", "cat >/dev/null", FfmpegFiles::kExitWait, "ffmpeg did not write the file", false},
      {"ignores its input", "exec sleep 1000", 300ms, "ffmpeg did not write the file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quillory_testing::FakeTools tools;
    const std::string program =
        c.script ? tools.script("ffmpeg", c.script).string() : (tools.dir() / "ffmpeg").string();
    Mp4Recording r(program, c.exit_wait);
    Sender s;
    s.frames(clips().a, 0, 3);  // less than a pipe holds: the writes never wait
    s.audio(0ms, s.video_at);
    r.play(s.take(), 1100ms);
    const Summary summary = r.finish(1100ms);
    EXPECT_EQ(summary.error, c.error);
    EXPECT_TRUE(summary.files.empty());
    EXPECT_TRUE(std::filesystem::is_empty(r.folder())) << "no file is left behind";
    std::vector<Event> want;
    if (c.failed_event) want.push_back(Failed{c.error});
    if (!c.failed_event) want.push_back(FileStarted{r.file(kBase + ".mp4")});
    EXPECT_EQ(r.events, want);
  }
}

TEST_F(RecorderClips, AnFfmpegThatIgnoresItsInputIsKilledAfterTheRealWait) {
  quillory_testing::FakeTools tools;
  Mp4Recording r(tools.script("ffmpeg", "exec sleep 1000").string());
  Sender s;
  s.frames(clips().a, 0, 3);
  s.audio(0ms, s.video_at);
  r.play(s.take(), 200ms);
  const Summary summary = r.finish(200ms);
  EXPECT_EQ(summary.error, "ffmpeg did not write the file");
  EXPECT_TRUE(std::filesystem::is_empty(r.folder()));
}

// A second file's ffmpeg holds nothing of the first's: the first sees the end
// of its input, and its file gets its index, while the second still runs.
TEST_F(RecorderClips, TheFirstFfmpegFinishesWhileASecondRuns) {
  quillory_testing::TempDir dir;
  FfmpegFiles output("ffmpeg", 5000ms);
  auto mux_clip = [](SegmentFile& file) {
    ts::TsMux mux(false, ts::kStreamTypeH264);
    ts::Buffer out;
    mux.tables(out);
    for (std::size_t i = 0; i < 10; ++i) mux.video(out, 90'000 + 3000 * i, i == 0, clips().a[i]);
    ASSERT_TRUE(file.write(out));
  };
  auto first = output.open({dir.path(), kBase, 1, stream::Codec::H264, false});
  ASSERT_TRUE(first) << first.error();
  mux_clip(**first);
  auto second = output.open({dir.path(), kBase, 2, stream::Codec::H264, false});
  ASSERT_TRUE(second) << second.error();
  mux_clip(**second);
  EXPECT_EQ((*first)->finish(), std::nullopt);
  expect_mp4((*first)->path(), "h264", "avc1", false, 10);
  EXPECT_EQ((*second)->finish(), std::nullopt);
  expect_mp4((*second)->path(), "h264", "avc1", false, 10);
}

TEST(FfmpegFiles, AChildThatStopsReadingFailsTheWriteInsteadOfHoldingIt) {
  quillory_testing::FakeTools tools;
  quillory_testing::TempDir dir;
  FfmpegFiles output(tools.script("ffmpeg", "exec sleep 1000").string(), 300ms);
  auto file = output.open({dir.path(), kBase, 1, stream::Codec::H264, false});
  ASSERT_TRUE(file) << file.error();
  const Bytes chunk(64 * 1024, 0x47);
  std::expected<void, std::string> written;
  for (int i = 0; i < 64 && written; ++i) written = (*file)->write(chunk);  // 4 MiB: far beyond pipe and buffer
  EXPECT_EQ(written, std::unexpected(std::string(FdWriter::kStalled)));
  EXPECT_EQ((*file)->finish(), "ffmpeg did not write the file");
}

TEST(FfmpegFiles, OutputAfterALineThatIsNotTextIsStillRead) {
  quillory_testing::FakeTools tools;
  quillory_testing::TempDir dir;
  // Much more than a pipe holds after the bad line, then a file: a reader
  // that stopped at the bad line would leave this ffmpeg blocked.
  const std::string script =
      "printf 'first\\n\\377\\n' >&2; head -c 200000 /dev/zero | tr '\\0' x >&2; echo >&2; "
      "cat >/dev/null; eval last=\\${$#}; echo data > \"$last\"";
  FfmpegFiles output(tools.script("ffmpeg", script).string(), 5000ms);
  auto file = output.open({dir.path(), kBase, 1, stream::Codec::H264, false});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ((*file)->finish(), std::nullopt);
  EXPECT_EQ((*file)->error_text(), "first") << "the tail ends at the bad line";
}

TEST(FfmpegArguments, CopyTheTransportStreamAndTagHevc) {
  const std::vector<std::string> head{"-hide_banner", "-loglevel", "error", "-f", "mpegts", "-i", "pipe:0",
                                      "-map",         "0",         "-c",    "copy"};
  const std::vector<std::string> tail{"-strict", "experimental", "-f", "mp4", "-y", "/r/a.mp4"};
  auto joined = [&](std::vector<std::string> middle) {
    std::vector<std::string> all = head;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(ffmpeg_arguments(stream::Codec::H264, "/r/a.mp4"), joined({}));
  EXPECT_EQ(ffmpeg_arguments(stream::Codec::H265, "/r/a.mp4"), joined({"-tag:v", "hvc1"}));
}

// ---- Pieces ---------------------------------------------------------------------------

TEST(MediaClock, FollowsItsStreamAndReanchorsOnJumpsAndNewSsrcs) {
  struct Step {
    std::uint32_t ssrc;
    std::uint32_t timestamp;
    std::int64_t arrival;
    std::int64_t want;
  };
  const Step video[] = {
      {1, 1000, 5000, 5000},                        // anchored to its arrival
      {1, 4000, 9999, 8000},                        // then its own clock
      {1, 4000 + 900'000, 9999, 908'000},           // a jump of exactly 10 s is followed
      {1, 4000 + 900'000 + 900'001, 77, 77},        // one of more re-anchors
      {1, 4000 + 900'000 + 900'001 - 3000, 0, -2923},  // backwards, followed
      {2, 50, 1234, 1234},                          // a new SSRC re-anchors
      {1, 0, 2000, 2000},                           // and so does the old one again
  };
  MediaClock v(90'000);
  for (const Step& s : video) EXPECT_EQ(v.update(s.ssrc, s.timestamp, s.arrival), s.want) << s.timestamp;

  MediaClock a(48'000);
  EXPECT_EQ(a.update(7, 0xFFFF'FC40u, 100), 100) << "960 ticks before the wrap";
  EXPECT_EQ(a.update(7, 0x0000'0000u, 0), 100 + 1800) << "the 32-bit wrap is followed; 960 at 48 kHz is 1800";
  EXPECT_EQ(a.update(7, 960, 0), 100 + 3600);
}

TEST(Fingerprint, CountsSequenceAndVideoParameterSetsOnly) {
  const Bytes sps{0x67, 0x42, 0xc0, 0x1e}, pps{0x68, 0xce, 0x38}, idr{0x65, 0x88, 0x84};
  Bytes au{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1};
  au.insert(au.end(), sps.begin(), sps.end());
  au.insert(au.end(), {0, 0, 0, 1});
  au.insert(au.end(), pps.begin(), pps.end());
  au.insert(au.end(), {0, 0, 1});
  au.insert(au.end(), idr.begin(), idr.end());
  EXPECT_EQ(fingerprint(au, stream::Codec::H264), (Bytes{0, 0, 0, 4, 0x67, 0x42, 0xc0, 0x1e}))
      << "the zero before a start code is not the SPS's";
  const Bytes hevc{0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xc0};
  EXPECT_EQ(fingerprint(hevc, stream::Codec::H265), (Bytes{0, 0, 0, 3, 0x40, 0x01, 0x0c, 0, 0, 0, 3, 0x42, 0x01, 0x01}));
  EXPECT_EQ(fingerprint(Bytes{0, 0}, stream::Codec::H264), Bytes{});
  EXPECT_EQ(fingerprint(Bytes{0, 0, 1, 0x65, 0x88}, stream::Codec::H264), Bytes{});
}

TEST(ReserveFile, TakesTheFirstFreeNumberedName) {
  quillory_testing::TempDir dir;
  const std::string name = segment_file_name(kBase, 2, "mp4");
  EXPECT_EQ(name, kBase + " part 2.mp4");
  EXPECT_EQ(segment_file_name(kBase, 1, "mp4"), kBase + ".mp4");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto file = reserve_file(dir.path(), name);
    ASSERT_TRUE(file) << file.error();
    got.push_back(file->path.filename().string());
  }
  EXPECT_EQ(got, (std::vector<std::string>{kBase + " part 2.mp4", kBase + " part 2 (2).mp4", kBase + " part 2 (3).mp4"}));
  EXPECT_EQ(reserve_file(dir.path() / "missing", name).error(), "No such file or directory");
}

// ---- The thread -----------------------------------------------------------------------

// Blocks the recorder thread in its key-frame request until let go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(RecorderThread, AFullQueueDropsAndCountsWhileTheThreadIsBusy) {
  auto logs = quillory_testing::capture_logs(kLogTarget);
  logs->take();
  quillory_testing::TempDir dir;
  Gate gate;
  auto rec = Recorder::start({.folder = dir.path() / "a" / "b",
                              .base_name = "x",
                              .on_event = [](Event) {},
                              .want_key_frame = [&gate] { gate.pass(); },
                              .output = std::make_shared<TsFiles>()});
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b"));
  ASSERT_TRUE(gate.wait_entered());
  Feed feed = rec->feed();
  const Bytes packet = rtp_datagram(96, 1, 0, 1, true, Bytes{0x41, 0x9a});
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < kQueueCapacity + 904; ++i) {
    PacketBytes bytes{Bytes(packet)};
    accepted += feed.video_packet(bytes);
  }
  EXPECT_EQ(accepted, kQueueCapacity + 904) << "a full queue still answers true";
  EXPECT_EQ(feed.lost(), 904u);
  gate.release();
  const Summary summary = rec->stop();
  EXPECT_TRUE(summary.files.empty());
  EXPECT_FALSE(summary.error);
  PacketBytes late{Bytes(packet)};
  EXPECT_FALSE(feed.video_packet(late)) << "the thread is gone";
  const auto lines = logs->take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "recorder: the queue was full and dropped datagrams lost=904"),
            lines.end());
}

TEST(RecorderThread, FedPacketsBecomeAFileAndStopReturnsItsSummary) {
  QUILLORY_REQUIRE(::access("/usr/bin/ffprobe", X_OK) == 0, "no ffprobe");
  quillory_testing::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  auto rec = Recorder::start({.folder = dir.path(),
                              .base_name = "x",
                              .on_event =
                                  [&](Event e) {
                                    std::lock_guard lock(mu);
                                    events.push_back(std::move(e));
                                    cv.notify_all();
                                  },
                              .want_key_frame = {},
                              .output = std::make_shared<TsFiles>()});
  ASSERT_TRUE(rec);
  Feed feed = rec->feed();
  Sender s;
  s.audio(0ms, 200ms);
  s.frames(clips().a, 0, 10);
  for (Timed& t : s.take()) {
    if (t.video) {
      PacketBytes bytes{std::move(t.bytes)};
      EXPECT_TRUE(feed.video_packet(bytes));
    } else {
      quillory_core::media_packet::PacketRef lent(t.bytes);
      EXPECT_TRUE(feed.audio_packet(lent));
      EXPECT_TRUE(lent.copied()) << "one shared copy, for every consumer";
    }
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !events.empty(); }));
  }
  const Summary summary = rec->stop();
  ASSERT_EQ(summary.files.size(), 1u);
  EXPECT_EQ(summary.files[0], dir.path() / "x.ts");
  EXPECT_EQ(events.front(), Event(FileStarted{summary.files[0]}));
  EXPECT_FALSE(summary.error);
  EXPECT_GT(quillory_testing::count_video_frames(summary.files[0]), 0);
  EXPECT_TRUE(rec->stop().files.empty()) << "a second stop has nothing";
}

TEST(RecorderThread, AThreadEndedByAnExceptionGivesAnEmptySummary) {
  quillory_testing::TempDir dir;
  std::atomic<bool> thrown{false};
  auto rec = Recorder::start({.folder = dir.path(),
                              .base_name = "x",
                              .on_event = {},
                              .want_key_frame =
                                  [&thrown] {
                                    thrown = true;
                                    throw std::runtime_error("a bug");
                                  },
                              .output = std::make_shared<TsFiles>()});
  ASSERT_TRUE(rec);
  Feed feed = rec->feed();
  const Bytes packet = rtp_datagram(96, 1, 0, 1, true, Bytes{0x41, 0x9a});
  PacketBytes bytes{Bytes(packet)};
  while (!thrown) feed.video_packet(bytes);  // its first turn asks for a key frame
  const Summary summary = rec->stop();
  EXPECT_TRUE(summary.files.empty());
  EXPECT_FALSE(summary.error);
  EXPECT_FALSE(feed.video_packet(bytes));
}

TEST(RecorderThread, AFolderThatCannotBeMadeIsTheError) {
  quillory_testing::TempDir dir;
  std::ofstream(dir.path() / "file").put('x');
  auto rec = Recorder::start({.folder = dir.path() / "file" / "sub",
                              .base_name = "x",
                              .on_event = {},
                              .want_key_frame = {},
                              .output = std::make_shared<TsFiles>()});
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace quillory::recording::recorder
