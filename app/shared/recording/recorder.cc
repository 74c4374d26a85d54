#include "app/shared/recording/recorder.h"

#include <algorithm>
#include <cstdlib>
#include <semaphore>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/short_names.h"
#include "proto/wire.h"

namespace quillory::recording::recorder {
namespace {

namespace rtp = stream::rtp;
namespace wire = quillory_proto::wire;

// The first byte of every packet the recorder takes: 12 header bytes and
// at least one of payload.
constexpr std::size_t kShortestPacket = 13;
// Every segment's first video frame is at this stream time (one second),
// so audio a little ahead of it still has room.
constexpr std::int64_t kStreamTimeOrigin = 90'000;
constexpr std::int64_t kTicksPerMs = 90;
// Transport-stream bytes collected per segment before they are written.
constexpr std::size_t kSegmentBuffer = 256 * 1024;

quillory_base::log::Logger logger() { return quillory_base::log::get(kLogTarget); }

// An RTP packet of `payload_type` with a consistent header, or nothing.
std::optional<rtp::Header> media_header(std::span<const std::uint8_t> packet, std::uint8_t payload_type) {
  rtp::Header h;
  if (packet.size() < kShortestPacket || !rtp::parse_header(packet, h) || h.payload_type != payload_type) {
    return std::nullopt;
  }
  return h;
}

// Whether a NAL unit counts in the fingerprint: an H.264 SPS; an HEVC VPS or SPS.
bool counts_in_fingerprint(std::span<const std::uint8_t> nal, stream::Codec codec) {
  if (nal.empty()) return false;
  if (codec == stream::Codec::H265) return (nal[0] & 0x7C) == 0x40;
  return (nal[0] & 0x1F) == 7;
}

}  // namespace

// ---- Feed and Queue ---------------------------------------------------------

struct Feed::Shared {
  explicit Shared(const rt::Clock& c) : clock(c) {}
  const rt::Clock& clock;
  std::atomic<std::uint64_t> lost{0};
  // One release per queued packet: lets the recorder thread sleep with a
  // time-out while the queue is empty.
  std::counting_semaphore<> doorbell{0};
};

bool Feed::send_packet(bool video, PacketBytes bytes) {
  if (!shared_) return false;
  auto sent = tx_.try_send(Packet{std::move(bytes), shared_->clock.now(), video});
  if (sent) {
    shared_->doorbell.release();
    return true;
  }
  if (sent.error() == rt::TrySendError::Full) {
    shared_->lost.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool Feed::video_packet(PacketBytes& bytes) { return send_packet(true, bytes.share()); }

bool Feed::audio_packet(PacketRef& packet) { return send_packet(false, packet.keep()); }

std::uint64_t Feed::lost() const { return shared_ ? shared_->lost.load(std::memory_order_relaxed) : 0; }

std::optional<Packet> Queue::wait(std::chrono::milliseconds timeout, bool& disconnected) {
  (void)shared_->doorbell.try_acquire_for(timeout);
  auto got = rx_.try_recv();
  if (got) return std::move(*got);
  if (got.error() == rt::TryRecvError::Closed) disconnected = true;
  return std::nullopt;
}

void Queue::close() { rx_.close(); }

std::uint64_t Queue::lost() const { return shared_->lost.load(std::memory_order_relaxed); }

// ---- Clocks, fingerprints, segments -----------------------------------------

std::int64_t MediaClock::update(std::uint32_t packet_ssrc, std::uint32_t timestamp, std::int64_t arrival) {
  if (ssrc == packet_ssrc) {
    const auto delta = static_cast<std::int32_t>(timestamp - last);
    if (std::abs(static_cast<std::int64_t>(delta)) <= kClockJumpSeconds * rate) {
      total += delta;
      last = timestamp;
      return base + total * 90'000 / rate;
    }
  }
  // Not locked yet, another stream, or a jump: anchored to the arrival.
  ssrc = packet_ssrc;
  base = arrival;
  last = timestamp;
  total = 0;
  return arrival;
}

std::vector<std::uint8_t> fingerprint(std::span<const std::uint8_t> au, stream::Codec codec) {
  std::vector<std::uint8_t> out;
  if (au.size() < 3) return out;
  const auto add = [&](std::size_t from, std::size_t to) {
    const auto nal = au.subspan(from, to - from);
    if (!counts_in_fingerprint(nal, codec)) return;
    wire::append_be32(out, static_cast<std::uint32_t>(nal.size()));
    out.insert(out.end(), nal.begin(), nal.end());
  };
  // NAL units run between start codes 00 00 01; a zero just before one
  // belongs to it.
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i + 2 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    if (start) add(*start, i > *start && au[i - 1] == 0 ? i - 1 : i);
    start = i + 3;
    i += 2;
  }
  if (start) add(*start, au.size());
  return out;
}

std::expected<void, std::string> Segment::flush() {
  auto written = file->write(out);
  out.clear();
  return written;
}

std::expected<void, std::string> Segment::video(std::int64_t pts, bool key, std::span<const std::uint8_t> unit) {
  pts = std::max(pts, last_video_pts);
  if (pts < base_pts) return {};
  last_video_pts = pts;
  mux.video(out, static_cast<std::uint64_t>(pts - base_pts + kStreamTimeOrigin), key, unit);
  return flush();
}

std::expected<void, std::string> Segment::audio(std::int64_t pts, std::span<const std::uint8_t> payload) {
  if (pts < base_pts) return {};
  mux.audio(out, static_cast<std::uint64_t>(pts - base_pts + kStreamTimeOrigin), payload);
  return flush();
}

// ---- The recorder thread ----------------------------------------------------

Run::Run(Options options, Instant started) : options_(std::move(options)), started_(started) {}

std::int64_t Run::recorder_time(Instant t) const {
  if (t <= started_) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - started_).count();
  return us * 9 / 100;
}

Summary Run::run(std::stop_token stop, Queue& queue) {
  bool disconnected = false;
  while (!stop.stop_requested() && !ended() && !disconnected) {
    const Instant now = options_.clock->now();
    auto packet = queue.wait(kReceiveTimeout, disconnected);
    turn(now, std::move(packet));
  }
  // Nothing queued from here on would be recorded.
  queue.close();
  return finish(options_.clock->now(), queue.lost());
}

void Run::turn(Instant now, std::optional<Packet> packet) {
  if (ended()) return;  // the loop ends with an error recorded
  released_.clear();
  // Gaps the head of the reorder buffer waited out are given up.
  while (!reorder_.queue().empty() && now - reorder_.queue().front().received >= kReorderWait) {
    reorder_.give_up_gap(released_);
  }
  if (packet && packet->video) {
    reorder_.push_into(std::move(packet->bytes), packet->received, kReorderWait, released_);
  } else if (packet) {
    on_audio(*packet, now);
  }
  for (const PacketBytes& p : released_) {
    if (ended()) break;
    on_video(p, now);
  }
  released_.clear();
  if (pending_ && now - pending_->since >= kPendingWait) open_pending(false);
  request_key_frame(now);
}

Summary Run::finish(Instant now, std::uint64_t lost) {
  // A recording that failed writes nothing more: no new segment after Failed.
  if (!ended()) {
    released_.clear();
    reorder_.flush(released_);
    for (const PacketBytes& p : released_) {
      if (ended()) break;
      on_video(p, now);
    }
    released_.clear();
    if (pending_) open_pending(false);
  }
  close_segment();
  if (lost > 0) logger()->warn("recorder: the queue was full and dropped datagrams lost={}", lost);
  return Summary{std::move(files_), std::move(error_), duration_ms_};
}

void Run::on_audio(const Packet& packet, Instant now) {
  const auto h = media_header(packet.bytes.data(), kAudioPayloadType);
  if (!h) return;
  if (last_audio_packet_ && last_audio_packet_->ssrc == h->ssrc &&
      static_cast<std::int16_t>(h->sequence - last_audio_packet_->sequence) <= 0) {
    return;  // repeated or late
  }
  last_audio_packet_ = AudioPacketId{h->ssrc, h->sequence};
  last_audio_at_ = now;
  const std::int64_t pts = audio_clock_.update(h->ssrc, h->timestamp, recorder_time(packet.received));
  if (pending_) {
    pending_->held.push_back(Held{false, false, pts, std::vector<std::uint8_t>(h->payload.begin(), h->payload.end())});
    open_pending(true);
  } else if (segment_ && segment_->mux.has_audio()) {
    if (auto written = segment_->audio(pts, h->payload); !written) fail(written.error());
  } else if (segment_) {
    audio_late_ = true;  // the next key frame starts a segment with audio
  }
}

void Run::on_video(const PacketBytes& packet, Instant now) {
  const auto bytes = packet.data();
  const auto h = media_header(bytes, kVideoPayloadType);
  if (!h) return;
  if (const auto sniffed = stream::sniff_codec_payload(h->payload); sniffed && *sniffed != codec_) {
    logger()->info("recorder: the stream codec changed codec={}", stream::to_string(*sniffed));
    depacketizer_ = rtp::Depacketizer(*sniffed);
    codec_ = *sniffed;
  }
  auto unit = depacketizer_.push(bytes);
  if (!unit) return;
  const std::int64_t pts = video_clock_.update(h->ssrc, unit->rtp_timestamp, recorder_time(now));
  if (unit->key) {
    key_frame(std::move(*unit), pts, now);
  } else if (pending_) {
    hold_video(std::move(*unit), pts);
    if (pending_->bytes > kPendingBytes) open_pending(false);
  } else if (segment_) {
    write_video(std::move(*unit), pts);
  } else {
    depacketizer_.recycle(std::move(unit->data));  // waiting for a key frame
  }
}

void Run::hold_video(rtp::AccessUnit unit, std::int64_t pts) {
  pending_->bytes += unit.data.size();
  pending_->held.push_back(Held{true, unit.key, pts, std::move(unit.data)});
}

void Run::write_video(rtp::AccessUnit unit, std::int64_t pts) {
  if (auto written = segment_->video(pts, unit.key, unit.data); !written) {
    fail(written.error());
    return;
  }
  depacketizer_.recycle(std::move(unit.data));
}

void Run::key_frame(rtp::AccessUnit unit, std::int64_t pts, Instant now) {
  std::vector<std::uint8_t> config = fingerprint(unit.data, codec_);
  // The first segment still waits for audio: the same stream goes on being held.
  if (pending_) {
    if (pending_->codec == codec_ && pending_->config == config) {
      hold_video(std::move(unit), pts);
      return;
    }
    open_pending(false);
    if (ended()) return;
  }
  // The open segment goes on when nothing it cannot follow changed.
  if (segment_ && segment_->codec == codec_ && segment_->config == config &&
      !(audio_late_ && !segment_->mux.has_audio())) {
    write_video(std::move(unit), pts);
    return;
  }
  // Otherwise a new segment, with audio when audio was seen lately.
  close_segment();
  audio_late_ = false;
  const bool audio = last_audio_at_ && now - *last_audio_at_ <= kAudioRecent;
  if (!audio && segments_opened_ == 0) {
    const std::uint64_t size = unit.data.size();
    pending_ = Pending{std::move(config), {}, now, 0, codec_};
    pending_->held.reserve(64);
    pending_->bytes = size;
    pending_->held.push_back(Held{true, true, pts, std::move(unit.data)});
    return;
  }
  if (open_segment(std::move(config), pts, audio)) write_video(std::move(unit), pts);
}

bool Run::open_segment(std::vector<std::uint8_t> config, std::int64_t base, bool audio) {
  const std::uint32_t number = ++segments_opened_;
  auto file = options_.output->open({options_.folder, options_.base_name, number, codec_, audio});
  if (!file) {
    fail(file.error());
    return false;
  }
  const std::filesystem::path path = (*file)->path();
  Segment segment{std::move(*file),
                  std::move(config),
                  {},
                  base,
                  base,
                  ts::TsMux(audio, codec_ == stream::Codec::H265 ? ts::kStreamTypeHevc : ts::kStreamTypeH264),
                  codec_};
  segment.out.reserve(kSegmentBuffer);
  segment.mux.tables(segment.out);
  logger()->info("recorder: a file starts path={} codec={} audio={}", path.string(), stream::to_string(codec_),
                 audio);
  segment_.emplace(std::move(segment));
  files_.push_back(path);
  if (options_.on_event) options_.on_event(FileStarted{path});
  return true;
}

void Run::open_pending(bool audio) {
  Pending pending = std::move(*pending_);
  pending_.reset();
  if (pending.held.empty() || !pending.held.front().video) return;
  // The segment is opened for the codec the held frames are in.
  const stream::Codec current = std::exchange(codec_, pending.codec);
  const bool opened = open_segment(std::move(pending.config), pending.held.front().pts, audio);
  codec_ = current;
  if (!opened) return;
  for (const Held& h : pending.held) {
    auto written = h.video ? segment_->video(h.pts, h.key, h.bytes) : segment_->audio(h.pts, h.bytes);
    if (!written) {
      fail(written.error());
      return;
    }
  }
}

void Run::close_segment() {
  if (!segment_) return;
  Segment segment = std::move(*segment_);
  segment_.reset();
  // What is left goes to the file; a failure shows in the verdict.
  (void)segment.flush();
  const std::filesystem::path path = segment.file->path();
  const std::optional<std::string> bad = segment.file->finish();
  if (!bad) {
    duration_ms_ += static_cast<std::uint64_t>(std::max<std::int64_t>(0, segment.last_video_pts - segment.base_pts) /
                                               kTicksPerMs);
    return;
  }
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (exists && std::filesystem::file_size(path, ec) == 0 && !ec) std::filesystem::remove(path, ec);
  logger()->warn("recorder: the file is not good path={} error={}", path.string(), *bad);
  if (!std::filesystem::exists(path, ec)) std::erase(files_, path);
  if (!error_) error_ = *bad;
}

void Run::fail(const std::string& message) {
  std::string text = message;
  if (segment_) {
    if (const std::string said = segment_->file->error_text(); !said.empty()) text = fmt::format("{}: {}", message, said);
  }
  logger()->warn("recorder: the recording stops error={}", text);
  close_segment();
  error_ = text;
  if (options_.on_event) options_.on_event(Failed{text});
}

void Run::request_key_frame(Instant now) {
  if (!options_.want_key_frame) return;
  const bool needed = (!segment_ && !pending_) || depacketizer_.need_key() || audio_late_;
  if (!needed || ended()) return;
  if (last_key_request_ && now - *last_key_request_ < kKeyRequestInterval) return;
  last_key_request_ = now;
  options_.want_key_frame();
}

// ---- Recorder ---------------------------------------------------------------

struct Recorder::Result {
  std::optional<Summary> summary;  // set by the thread when it ends normally
};

std::expected<Recorder, std::error_code> Recorder::start(Options options) {
  if (!options.output) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::error_code ec;
  std::filesystem::create_directories(options.folder, ec);
  if (ec) return std::unexpected(ec);
  auto [tx, rx] = rt::Channel<Packet>::bounded(kQueueCapacity);
  auto shared = std::make_shared<Feed::Shared>(*options.clock);
  auto queue = std::make_shared<Queue>();
  queue->rx_ = std::move(rx);
  queue->shared_ = shared;
  Recorder r;
  r.feed_.tx_ = std::move(tx);
  r.feed_.shared_ = shared;
  r.started_ = options.clock->now();
  r.result_ = std::make_shared<Result>();
  try {
    r.thread_ = rt::Thread(kThreadName, [options = std::move(options), queue, result = r.result_](std::stop_token stop) {
      Run run(options, options.clock->now());
      result->summary = run.run(stop, *queue);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return r;
}

Recorder::Recorder(Recorder&&) noexcept = default;

Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    (void)stop();
    feed_ = std::move(other.feed_);
    started_ = other.started_;
    result_ = std::move(other.result_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Recorder::~Recorder() { (void)stop(); }

Summary Recorder::stop() {
  if (!thread_.joinable()) return {};
  thread_.request_stop();
  thread_.join();
  thread_ = {};
  if (!result_ || !result_->summary) return {};
  Summary out = std::move(*result_->summary);
  result_->summary.reset();
  return out;
}

}  // namespace quillory::recording::recorder
