#pragma once

// One recording: the RTP packets of a session, as they travel on the wire,
// written to segment files without decoding anything. Video (H.264 or HEVC,
// payload type 96) is put back in order and assembled into whole frames,
// Opus audio (payload type 97) is taken as it comes, and both are muxed into
// a transport stream per segment (ts.h) that a SegmentOutput (segment.h)
// writes. A new segment starts at a key frame whose codec or parameter sets
// changed, or once audio appears for a segment that was opened without it.
//
//   auto rec = recorder::Recorder::start({.folder = dir, .base_name = name,
//                                         .on_event = on_event, .want_key_frame = ask_sender,
//                                         .output = std::make_shared<recorder::TsFiles>()});
//   if (!rec) return rec.error();
//   recorder::Feed feed = rec->feed();           // for each producer
//   feed.video_packet(packet_bytes);             // never blocks, never copies video
//   …
//   recorder::Summary summary = rec->stop();     // waits while the last file is finished
//
// Threads: the recorder thread ("quillory-recorder") owns all recording
// state (Run) and calls `on_event` and `want_key_frame`; producers on any
// thread only call Feed, a non-blocking send into a bounded queue. Every time
// comes from the injected clock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "app/shared/recording/segment.h"
#include "app/shared/recording/stream.h"
#include "app/shared/recording/ts.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "core/media_packet/media_packet.h"

namespace quillory::recording::recorder {

using Instant = quillory_base::rt::Clock::time_point;
using quillory_core::media_packet::PacketBytes;
using quillory_core::media_packet::PacketRef;

inline constexpr char kLogTarget[] = "quillory::recording::recorder";
inline constexpr char kThreadName[] = "quillory-recorder";
inline constexpr std::uint8_t kVideoPayloadType = 96;
inline constexpr std::uint8_t kAudioPayloadType = 97;
// Packets queued for the recorder thread; a full queue drops, so producers
// never wait (4096 is about two seconds of a 20 Mbit/s stream).
inline constexpr std::size_t kQueueCapacity = 4096;
// How long the thread waits for a packet before it looks at its deadlines.
inline constexpr std::chrono::milliseconds kReceiveTimeout{20};
// Video packets wait this long, or until this many are queued, for a gap.
inline constexpr std::chrono::milliseconds kReorderWait{250};
inline constexpr std::size_t kReorderPackets = 512;
// A first key frame without recent audio waits this long for audio.
inline constexpr std::chrono::milliseconds kPendingWait{1500};
// …or until this much video is held.
inline constexpr std::uint64_t kPendingBytes = 64ull << 20;
// Audio seen this recently counts as present when a segment opens.
inline constexpr std::chrono::milliseconds kAudioRecent{2000};
// Key frames are asked for at most this often.
inline constexpr std::chrono::milliseconds kKeyRequestInterval{1000};
// A time stamp jump of more than this many seconds re-anchors a clock.
inline constexpr std::int64_t kClockJumpSeconds = 10;

struct FileStarted {
  std::filesystem::path path;  // created, and its writer started
  bool operator==(const FileStarted&) const = default;
};
struct Failed {
  std::string message;  // the recording stops with it; also in the Summary
  bool operator==(const Failed&) const = default;
};
// What a recording reports while it runs: once per started file, at most
// once Failed.
using Event = std::variant<FileStarted, Failed>;

struct Options {
  // Created with its missing parents by Recorder::start.
  std::filesystem::path folder;
  // File name without extension (numbered for later segments by the output).
  std::string base_name;
  // Called on the recorder thread; must return quickly.
  std::function<void(Event)> on_event;
  // Called on the recorder thread, at most once a second, while a key frame
  // is needed; may be empty. How the sender is asked is the caller's matter.
  std::function<void()> want_key_frame;
  // Where the segments go. Required.
  std::shared_ptr<SegmentOutput> output;
  // The source of every instant of the recording.
  const quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
};

// The result of a recording.
struct Summary {
  // Every segment file started and still there after its close, in order.
  std::vector<std::filesystem::path> files;
  // The error that ended the recording, or the first bad-file text.
  std::optional<std::string> error;
  // The video duration of the good segments, first to last frame.
  std::uint64_t duration_ms = 0;
};

// One queued item: an RTP packet shared with its other consumers.
struct Packet {
  PacketBytes bytes;
  Instant received;  // when the producer queued it
  bool video = false;
};

// The producer side of a recording: copy it for each producer. Each call
// stamps the packet with the clock's time and queues it without waiting.
// Results: true when the packet was queued, and also when the queue was full
// (the packet is then dropped and counted in lost()); false once the
// recorder thread is gone (nothing is queued; a producer may stop feeding).
class Feed {
 public:
  Feed() = default;

  bool send_packet(bool video, PacketBytes bytes);
  // Queues another reference to the same bytes (never a copy) as video.
  bool video_packet(PacketBytes& bytes);
  // Queues an audio packet lent by its producer: its one shared copy, made
  // here when no other consumer made it yet.
  bool audio_packet(PacketRef& packet);

  // Packets dropped so far because the queue was full.
  std::uint64_t lost() const;

 private:
  friend class Recorder;
  friend class Queue;
  struct Shared;
  quillory_base::rt::Sender<Packet> tx_;
  std::shared_ptr<Shared> shared_;
};

// Maps the RTP time stamps of one stream onto the recording's 90 kHz time
// line: anchored to the arrival of its first packet, then following its own
// clock; a new SSRC or a jump of more than 10 s anchors it again.
struct MediaClock {
  explicit MediaClock(std::int64_t rate_hz) : rate(rate_hz) {}
  // The presentation time (90 kHz) of a packet of `ssrc` with time stamp
  // `timestamp`, arrived at recorder time `arrival`.
  std::int64_t update(std::uint32_t packet_ssrc, std::uint32_t timestamp, std::int64_t arrival);

  std::optional<std::uint32_t> ssrc;
  std::int64_t base = 0;   // recorder time of the packet that (re)started it
  std::int64_t rate;       // Hz: 90000 for video, 48000 for audio
  std::int64_t total = 0;  // RTP ticks since then
  std::uint32_t last = 0;  // time stamp of the previous packet
};

// The parameter-set fingerprint of a key access unit: each H.264 SPS, or
// HEVC VPS and SPS, as a 4-byte big-endian length and its bytes. PPS and
// other units do not count; a unit shorter than 3 bytes gives nothing.
std::vector<std::uint8_t> fingerprint(std::span<const std::uint8_t> access_unit, stream::Codec codec);

// The open segment: its file, its mux and its time base.
struct Segment {
  std::unique_ptr<SegmentFile> file;
  std::vector<std::uint8_t> config;  // fingerprint it was opened with
  ts::Buffer out;                    // muxed and not yet written
  std::int64_t base_pts = 0;         // recorder time of its first frame
  std::int64_t last_video_pts = 0;
  ts::TsMux mux;
  stream::Codec codec;

  // Frames and audio at recorder time `pts`; the write error's text when the
  // bytes could not be written. Nothing before `base_pts` is written; video
  // never goes back in time. Each file's first frame is at stream time 1 s.
  std::expected<void, std::string> video(std::int64_t pts, bool key, std::span<const std::uint8_t> unit);
  std::expected<void, std::string> audio(std::int64_t pts, std::span<const std::uint8_t> payload);
  // Hands what is muxed and not yet written to the file.
  std::expected<void, std::string> flush();
};

// An item kept while the first segment waits for audio.
struct Held {
  bool video = false;
  bool key = false;
  std::int64_t pts = 0;
  std::vector<std::uint8_t> bytes;  // the access unit, or the Opus payload
};

// The first segment, waiting (at most 1.5 s or 64 MiB of video) for audio.
struct Pending {
  std::vector<std::uint8_t> config;
  std::vector<Held> held;  // in arrival order, its key frame first
  Instant since;
  std::uint64_t bytes = 0;  // of the held video
  stream::Codec codec;
};

// The receiving end of a Feed, for the recorder thread.
class Queue {
 public:
  // The next packet, waiting up to `timeout`; nothing on a time-out. Sets
  // `disconnected` once every Feed is gone and nothing is left.
  std::optional<Packet> wait(std::chrono::milliseconds timeout, bool& disconnected);
  // Refuses further packets: every Feed call returns false from now on.
  void close();
  std::uint64_t lost() const;

 private:
  friend class Recorder;
  quillory_base::rt::Receiver<Packet> rx_;
  std::shared_ptr<Feed::Shared> shared_;
};

// The recorder thread's state: everything a recording decides. One thread.
class Run {
 public:
  // `started`: the instant all recorder times count from.
  Run(Options options, Instant started);

  // The thread's loop until `stop`, an error or the last Feed's end, then
  // the final flush.
  Summary run(std::stop_token stop, Queue& queue);

  // One turn of the loop that began at `now`, with what the wait for a packet
  // brought.
  void turn(Instant now, std::optional<Packet> packet);
  // After the loop: queued video handed on, a pending segment opened, the
  // last segment closed. `lost` is the Feed's count, logged when above 0.
  Summary finish(Instant now, std::uint64_t lost);

  // An error is recorded: the loop ends.
  bool ended() const { return error_.has_value(); }
  bool has_segment() const { return segment_.has_value(); }
  bool has_pending() const { return pending_.has_value(); }
  stream::Codec codec() const { return codec_; }

 private:
  std::int64_t recorder_time(Instant t) const;
  void on_audio(const Packet& packet, Instant now);
  void on_video(const PacketBytes& packet, Instant now);
  void key_frame(stream::rtp::AccessUnit unit, std::int64_t pts, Instant now);
  void hold_video(stream::rtp::AccessUnit unit, std::int64_t pts);
  void write_video(stream::rtp::AccessUnit unit, std::int64_t pts);
  bool open_segment(std::vector<std::uint8_t> config, std::int64_t base, bool audio);
  void open_pending(bool audio);
  void close_segment();
  void fail(const std::string& message);
  void request_key_frame(Instant now);

  Options options_;
  Instant started_;
  MediaClock video_clock_{90'000};
  MediaClock audio_clock_{48'000};
  stream::rtp::Reorder<PacketBytes> reorder_{kReorderPackets};
  stream::rtp::Depacketizer depacketizer_{stream::Codec::H264};
  stream::Codec codec_ = stream::Codec::H264;
  std::optional<Segment> segment_;
  std::optional<Pending> pending_;
  std::vector<std::filesystem::path> files_;
  std::optional<std::string> error_;
  std::uint64_t duration_ms_ = 0;
  std::optional<Instant> last_audio_at_;
  std::optional<Instant> last_key_request_;
  struct AudioPacketId {
    std::uint32_t ssrc;
    std::uint16_t sequence;
  };
  std::optional<AudioPacketId> last_audio_packet_;
  std::uint32_t segments_opened_ = 0;
  bool audio_late_ = false;  // audio came while the open segment has no audio track
  std::vector<PacketBytes> released_;  // video handed on by the reorder buffer this turn
};

// A running recording. Move-only; stop() or the destructor ends it.
class Recorder {
 public:
  // Creates the folder (with missing parents) and starts the recorder
  // thread; the error of either, and nothing runs.
  static std::expected<Recorder, std::error_code> start(Options options);

  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  // Stops as stop() does, dropping the Summary.
  ~Recorder();

  // A producer handle of this recording.
  Feed feed() const { return feed_; }
  // When Recorder::start ran.
  Instant started() const { return started_; }

  // Asks the thread to stop and waits for it: it notices within one receive
  // time-out and then finishes its last file. An empty Summary when the
  // thread ended abnormally, or on a second call.
  Summary stop();

 private:
  struct Result;
  Recorder() = default;
  Feed feed_;
  Instant started_{};
  std::shared_ptr<Result> result_;
  quillory_base::rt::Thread thread_;  // last: joined before the rest goes
};

}  // namespace quillory::recording::recorder
