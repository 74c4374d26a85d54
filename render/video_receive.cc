#include "render/video_receive.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <span>
#include <chrono>
#include <limits>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/proc/proc.h"
#include "base/sys/sys.h"
#include "render/ffmpeg_ptr.h"
#include "render/frame_route.h"
#include "render/frame_times.h"
#include "render/output.h"
#include "render/rtp_h264.h"
#include "render/video.h"

namespace quillory_render::video {
namespace {

// The demuxer's max_delay is an int.
constexpr std::uint64_t kMaxDelayCap = 2'147'483'647;

void sleep_ms(std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool stop_or_switch(const RendererState& s) { return STOP.load() || s.REOPEN.load(); }

void end_switch(RendererState& s) {
  s.SWITCHING = false;
  s.SWITCH_DEADLINE_MS = 0;
}

// What the renderer needs of an SDP file to receive H.264 itself: the port
// and payload type of its video. Nothing for other codecs and for streams
// whose parameter sets travel in the SDP: FFmpeg's demuxer takes those.
struct DirectH264 {
  std::uint16_t port = 0;
  int payload_type = -1;
};

std::optional<DirectH264> direct_h264(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  DirectH264 out;
  bool video = false, h264 = false;
  int videos = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      video = line.starts_with("m=video ");
      if (!video) continue;
      if (++videos > 1) return std::nullopt;
      unsigned port = 0;
      int pt = -1;
      char proto[32] = {};
      if (std::sscanf(line.c_str(), "m=video %u %31s %d", &port, proto, &pt) != 3 || port == 0 || port > 65534 ||
          std::string_view(proto) != "RTP/AVP") {
        return std::nullopt;
      }
      out.port = static_cast<std::uint16_t>(port);
      out.payload_type = pt;
    } else if (video && line.starts_with("a=rtpmap:")) {
      int pt = -1;
      char enc[64] = {};
      if (std::sscanf(line.c_str(), "a=rtpmap:%d %63[^/]", &pt, enc) == 2 && pt == out.payload_type) {
        std::string e(enc);
        for (auto& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        h264 = e == "H264";
      }
    } else if (video && line.find("sprop-parameter-sets") != std::string::npos) {
      return std::nullopt;
    }
  }
  if (!h264 || out.port == 0) return std::nullopt;
  return out;
}

// The SDP text at `path`; nothing when it cannot be read.
std::optional<std::string> read_sdp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Opens the SDP file with retries; nothing when every attempt failed or a
// stop or switch came first, or when the file describes a H.264 stream the
// renderer receives itself (then in `direct`).
InputFormatPtr open_stream(RendererState& s, const std::string& path, std::optional<DirectH264>& direct) {
  const auto failed = [] { diag("avformat_open_input failed after retries"); };
  if (stop_or_switch(s)) {
    failed();
    return nullptr;
  }
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    if (auto text = read_sdp(path)) {
      direct = direct_h264(*text);
      if (direct) return nullptr;
    }
    AVDictionary* opts = nullptr;
    decode::DemuxOptions::read().visit(&opts);
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
      av_dict_free(&opts);
      failed();
      return nullptr;
    }
    raw->interrupt_callback = {intr_cb, &s};
    const int ret = avformat_open_input(&raw, path.c_str(), nullptr, &opts);  // frees raw on failure
    av_dict_free(&opts);
    if (ret >= 0) return InputFormatPtr(raw);
    if (attempt >= 2) diag(fmt::format("avformat_open_input failed (attempt {}), retrying\u2026", attempt - 1));
    sleep_ms(kOpenRetryMs);
    if (stop_or_switch(s)) break;
  }
  failed();
  return nullptr;
}

// One opened stream and its current decoder.
struct StreamDecoder {
  CodecContextPtr ctx;
  decode::Candidate candidate;
  std::vector<std::string> skip;
  AVCodecID codec_id = AV_CODEC_ID_NONE;
  const AVCodecParameters* params = nullptr;
  std::uint32_t packets = 0;  // saturating
  std::uint64_t frames = 0;
  std::optional<FrameRouter> router;
  bool gave_up = false;
  bool await_key = true;  // a new decoder starts at a key frame
};

// Loss-hold bookkeeping of one stream.
struct HoldCounters {
  std::uint64_t withheld = 0;
  std::uint64_t first_ms = 0;  // 0 = none withheld

  void end(std::string_view reason, std::uint64_t now) {
    report_hold_end(reason, withheld, first_ms, now);
    withheld = 0;
    first_ms = 0;
  }
};

void adopt(StreamDecoder& d, decode::Candidate c, CodecContextPtr ctx) {
  d.candidate = std::move(c);
  d.ctx = std::move(ctx);
  d.packets = 0;
  d.frames = 0;
  d.router.emplace(d.candidate);
  d.await_key = true;
  announce_decoder(d.candidate);
}

// Replaces a decoder that swallowed packets without output. Returns false
// when the stream cannot go on (no decoder open any more).
bool fall_back(StreamDecoder& d) {
  d.skip.push_back(d.candidate.name);
  diag(fmt::format("decoder {} consumed {} AUs with zero output \u2014 trying the next candidate", d.candidate.name,
                   d.packets));
  for (;;) {
    auto probed = decode::select_skipping(d.codec_id, d.skip);
    if (!probed) {
      diag("every decoder candidate failed on this stream");
      d.gave_up = true;
      return d.ctx != nullptr;
    }
    d.ctx.reset();
    const AVCodec* dec = decode::find_decoder(probed->candidate, d.codec_id);
    if (!dec) {
      diag(fmt::format("selected decoder {} disappeared", probed->candidate.name));
      d.skip.push_back(probed->candidate.name);
      continue;
    }
    auto ctx = decode::open_context(dec, d.params, probed->candidate);
    if (!ctx) {
      d.skip.push_back(probed->candidate.name);
      continue;
    }
    adopt(d, std::move(probed->candidate), std::move(ctx));
    return true;
  }
}

void queue_or_hold(RendererState& s, FramePtr frame, HoldCounters& hold, std::int64_t pts) {
  const std::uint64_t until = s.HOLD_UNTIL_MS.load();
  const std::uint64_t now = mono_ms();
  if (until != 0 && now < until) {
    ++hold.withheld;
    if (hold.first_ms == 0) hold.first_ms = std::max<std::uint64_t>(now, 1);
    return;  // the frame is freed; the last good picture stays
  }
  if (until != 0) {
    s.HOLD_UNTIL_MS = 0;
    hold.end("deadline", now);
  }
  // Stamped before the push: once queued, the main thread may show the
  // frame and close its record before this thread runs again.
  frame_times::queued(pts);
  mbx().push(std::move(frame), s.QCAP.load());
}

void receive_frames(RendererState& s, StreamDecoder& d, AVFrame* frame, HoldCounters& hold) {
  while (avcodec_receive_frame(d.ctx.get(), frame) >= 0) {
    ++d.frames;
    const std::int64_t pts = frame->pts;
    frame_times::decoded(pts);
    FramePtr shown = d.router->prepare(frame);
    av_frame_unref(frame);
    if (shown) queue_or_hold(s, std::move(shown), hold, pts);
  }
}

// Sends one video packet; false when it was dropped before a key frame.
bool send_packet(RendererState& s, StreamDecoder& d, AVPacket* pkt, HoldCounters& hold) {
  const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  if (d.await_key) {
    if (!key) return false;
    d.await_key = false;
  }
  if (pkt->size > 0) s.VBYTES += static_cast<std::uint64_t>(pkt->size);
  if (key && s.HOLD_UNTIL_MS.load() != 0) {
    s.HOLD_UNTIL_MS = 0;
    hold.end("keyframe", mono_ms());
  }
  avcodec_send_packet(d.ctx.get(), pkt);
  if (d.packets != std::numeric_limits<std::uint32_t>::max()) ++d.packets;
  return true;
}

void follow_max_delay(RendererState& s, AVFormatContext* fmt) {
  const std::uint64_t want = std::min(s.MAX_DELAY_US.load(), kMaxDelayCap);
  if (want != 0 && static_cast<std::uint64_t>(fmt->max_delay) != want) fmt->max_delay = static_cast<int>(want);
}

// The packet loop of an opened stream.
void run_stream(RendererState& s, const std::string& path, AVFormatContext* fmt, int stream, StreamDecoder& d) {
  const bool env_max_delay = quillory_base::sys::env("QUILLORY_MAXDELAY").has_value();
  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) return;
  HoldCounters hold;
  bool seen_key = false;
  while (!stop_or_switch(s)) {
    if (!env_max_delay) follow_max_delay(s, fmt);
    const int ret = av_read_frame(fmt, pkt.get());
    if (ret < 0) {
      const std::uint64_t deadline = s.SWITCH_DEADLINE_MS.load();
      if (!seen_key && deadline != 0 && mono_ms() >= deadline) {
        end_switch(s);
        s.REOPEN_SDP.set(path);  // open the same stream again, now without a deadline
        return;
      }
      if (ret == AVERROR_EOF) return;
      continue;
    }
    const bool video = pkt->stream_index == stream;
    if (video && pkt->pts != AV_NOPTS_VALUE && frame_times::enabled()) {
      frame_times::read(pkt->pts, av_rescale_q(pkt->pts, fmt->streams[stream]->time_base, AVRational{1, 1'000'000}));
    }
    if (video && !seen_key && (pkt->flags & AV_PKT_FLAG_KEY)) {
      seen_key = true;
      end_switch(s);
    }
    if (video && seen_key && send_packet(s, d, pkt.get(), hold)) receive_frames(s, d, frame.get(), hold);
    av_packet_unref(pkt.get());
    if (d.packets >= kZeroOutputPackets && d.frames == 0 && !d.gave_up && !fall_back(d)) return;
  }
}

// ---- H.264 received directly ---------------------------------------------

// Whether a H.264 unit lets a decoder start: an IDR slice, or an SEI with a
// recovery point (streams refreshed by intra macroblocks have no IDR after
// the first picture).
bool starts_decoding(const rtp_h264::Unit& u) {
  if (u.type == 5) return true;
  if (u.type != 6) return false;
  const auto b = u.bytes.subspan(5);  // after the start code and the NAL header
  std::size_t at = 0;
  while (at < b.size() && b[at] != 0x80) {
    std::size_t type = 0, size = 0;
    while (at < b.size() && b[at] == 0xff) type += 255, ++at;
    if (at >= b.size()) return false;
    type += b[at++];
    while (at < b.size() && b[at] == 0xff) size += 255, ++at;
    if (at >= b.size()) return false;
    size += b[at++];
    if (type == 6) return true;
    at += size;
  }
  return false;
}

std::uint64_t mono_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A UDP socket bound to the loopback address at `port`, non-blocking.
quillory_base::proc::Fd bind_udp(std::uint16_t port, int receive_buffer) {
  quillory_base::proc::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (receive_buffer > 0) (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(decode::DemuxOptions::kLocalAddr).c_str(), &a.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return quillory_base::proc::Fd();
  return fd;
}

// The decoder side of the direct path: whole NAL units straight to FFmpeg's
// own H.264 decoder, which finishes a picture at its last macroblock row
// (AV_CODEC_FLAG2_CHUNKS); other decoders get whole access units, closed by
// the RTP marker.
class UnitFeeder {
 public:
  UnitFeeder(RendererState& s, StreamDecoder& d, HoldCounters& hold, AVFrame* frame, AVPacket* pkt)
      : s_(s), d_(d), hold_(hold), frame_(frame), pkt_(pkt) {}

  void take(const rtp_h264::Unit& u) {
    if (!first_ts_) first_ts_ = u.timestamp;
    const auto pts = static_cast<std::int64_t>(u.timestamp - *first_ts_);
    const bool new_unit = !last_pts_ || *last_pts_ != pts;
    if (new_unit) {
      flush();
      last_pts_ = pts;
      if (frame_times::enabled()) frame_times::read(pts, pts * 1'000'000 / 90'000);
      if (d_.packets != std::numeric_limits<std::uint32_t>::max()) ++d_.packets;
    }
    const bool key = starts_decoding(u);
    if (key && !seen_key_) {
      seen_key_ = true;
      end_switch(s_);
    }
    if (chunks()) {
      send(u.bytes, pts, key, u.type == 7 || u.type == 8);
    } else {
      au_.insert(au_.end(), u.bytes.begin(), u.bytes.end());
      au_key_ = au_key_ || key;
      au_pts_ = pts;
      if (u.last_of_access_unit) flush();
    }
  }
  // Hands on a gathered access unit.
  void flush() {
    if (au_.empty()) return;
    send(au_, au_pts_, au_key_, false);
    au_.clear();
    au_key_ = false;
  }
  bool seen_key() const { return seen_key_; }
  // Sets the decoder to the packet form it takes (again after a fallback).
  void form() {
    if (formed_ == d_.ctx.get()) return;
    formed_ = d_.ctx.get();
    if (chunks()) d_.ctx->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    d_.ctx->pkt_timebase = AVRational{1, 90'000};
  }

 private:
  bool chunks() const { return d_.candidate.codec && std::string_view(d_.candidate.codec->name) == "h264"; }
  void send(std::span<const std::uint8_t> bytes, std::int64_t pts, bool key, bool parameter_set) {
    if (!seen_key_ && !parameter_set) return;
    if (d_.await_key && parameter_set && !key) {
      feed(bytes, pts, false);  // a decoder waiting for a key frame still needs the parameter sets
      return;
    }
    if (d_.await_key) {
      if (!key) return;
      d_.await_key = false;
    }
    s_.VBYTES += bytes.size();
    if (key && s_.HOLD_UNTIL_MS.load() != 0) {
      s_.HOLD_UNTIL_MS = 0;
      hold_.end("keyframe", mono_ms());
    }
    feed(bytes, pts, key);
    receive_frames(s_, d_, frame_, hold_);
  }
  void feed(std::span<const std::uint8_t> bytes, std::int64_t pts, bool key) {
    // Not reference counted: the decoder copies what it keeps.
    pkt_->data = const_cast<std::uint8_t*>(bytes.data());
    pkt_->size = static_cast<int>(bytes.size());
    pkt_->pts = pkt_->dts = pts;
    pkt_->flags = key ? AV_PKT_FLAG_KEY : 0;
    avcodec_send_packet(d_.ctx.get(), pkt_);
    pkt_->data = nullptr;
    pkt_->size = 0;
  }

  RendererState& s_;
  StreamDecoder& d_;
  HoldCounters& hold_;
  AVFrame* frame_;
  AVPacket* pkt_;
  std::optional<std::uint64_t> first_ts_;
  std::optional<std::int64_t> last_pts_;
  std::vector<std::uint8_t> au_;
  std::int64_t au_pts_ = 0;
  bool au_key_ = false;
  bool seen_key_ = false;
  const AVCodecContext* formed_ = nullptr;
};

// Opens the first validated decoder for `codec`; false without one.
bool open_decoder(StreamDecoder& d) {
  auto probed = decode::select_skipping(d.codec_id, {});
  if (!probed) {
    diag("no decoder validated for this codec");
    return false;
  }
  const AVCodec* dec = decode::find_decoder(probed->candidate, d.codec_id);
  if (!dec) {
    diag(fmt::format("selected decoder {} disappeared", probed->candidate.name));
    return false;
  }
  auto ctx = decode::open_context(dec, d.params, probed->candidate);
  if (!ctx) return false;
  adopt(d, std::move(probed->candidate), std::move(ctx));
  return true;
}

// Receives and decodes a H.264 stream on its own sockets until its end, a
// switch or a stop.
void run_direct(RendererState& s, const std::string& path, const DirectH264& sdp) {
  const decode::DemuxOptions opts = decode::DemuxOptions::read();
  const int buffer = static_cast<int>(std::min<std::uint64_t>(opts.buffer_size, 1u << 30));
  quillory_base::proc::Fd rtp = bind_udp(sdp.port, buffer);
  quillory_base::proc::Fd rtcp = bind_udp(static_cast<std::uint16_t>(sdp.port + 1), 0);
  if (!rtp || !rtcp) {
    diag(fmt::format("cannot listen on {}:{}", decode::DemuxOptions::kLocalAddr, sdp.port));
    return;
  }
  CodecParametersPtr params(avcodec_parameters_alloc());
  if (!params) return;
  params->codec_type = AVMEDIA_TYPE_VIDEO;
  params->codec_id = AV_CODEC_ID_H264;
  StreamDecoder d;
  d.params = params.get();
  d.codec_id = AV_CODEC_ID_H264;
  if (!open_decoder(d)) return;
  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) return;
  HoldCounters hold;
  UnitFeeder feeder(s, d, hold, frame.get(), pkt.get());
  rtp_h264::Depacketizer dep({.reorder = opts.reorder_queue_size, .max_delay_us = opts.max_delay_us});
  dep.set_payload_type(sdp.payload_type);
  const bool env_max_delay = quillory_base::sys::env("QUILLORY_MAXDELAY").has_value();
  const rtp_h264::Sink sink = [&feeder](const rtp_h264::Unit& u) { feeder.take(u); };
  constexpr unsigned kBatch = 32;
  constexpr std::size_t kDatagram = 65'536;
  std::vector<std::uint8_t> storage(kBatch * kDatagram);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  for (unsigned i = 0; i < kBatch; ++i) {
    iov[i] = {storage.data() + i * kDatagram, kDatagram};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // Stop, switch and deadline checks at least this often while nothing arrives.
  constexpr int kCheckMs = 50;
  std::array<std::uint8_t, 1500> rtcp_buf{};
  while (!stop_or_switch(s)) {
    if (!env_max_delay) {
      const std::uint64_t want = s.MAX_DELAY_US.load();
      if (want != 0) dep.set_max_delay_us(want);
    }
    feeder.form();
    int wait_ms = kCheckMs;
    if (const std::uint64_t at = dep.next_expiry_us()) {
      const std::uint64_t now = mono_us();
      wait_ms = at <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((at - now + 999) / 1000, kCheckMs));
    }
    std::array<pollfd, 2> fds{{{rtp.get(), POLLIN, 0}, {rtcp.get(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      while (::recv(rtcp.get(), rtcp_buf.data(), rtcp_buf.size(), MSG_DONTWAIT) > 0) {
      }
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      for (;;) {
        const int n = ::recvmmsg(rtp.get(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        const std::uint64_t now = mono_us();
        for (int i = 0; i < n; ++i) {
          dep.push(std::span<const std::uint8_t>(storage.data() + static_cast<std::size_t>(i) * kDatagram,
                                                  msgs[i].msg_len),
                   now, sink);
        }
        if (d.packets >= kZeroOutputPackets && d.frames == 0 && !d.gave_up && !fall_back(d)) return;
        if (static_cast<unsigned>(n) < kBatch) break;
      }
    }
    dep.expire(mono_us(), sink);
    if (!feeder.seen_key()) {
      const std::uint64_t deadline = s.SWITCH_DEADLINE_MS.load();
      if (deadline != 0 && mono_ms() >= deadline) {
        end_switch(s);
        s.REOPEN_SDP.set(path);  // listen again, now without a deadline
        return;
      }
    }
  }
}

}  // namespace

std::string hold_line(std::string_view reason, std::uint64_t frames, std::uint64_t start_ms, std::uint64_t now_ms) {
  const std::uint64_t ms = start_ms == 0 || now_ms < start_ms ? 0 : now_ms - start_ms;
  return fmt::format("vidsink-hold {} {} {}", reason, frames, ms);
}

void report_hold_end(std::string_view reason, std::uint64_t frames, std::uint64_t start_ms, std::uint64_t now_ms) {
  const std::uint64_t ms = start_ms == 0 || now_ms < start_ms ? 0 : now_ms - start_ms;
  print_status(hold_line(reason, frames, start_ms, now_ms));
  diag(fmt::format("loss hold ended by {} ({} frames, {} ms)", reason, frames, ms));
}

std::string decoder_line(const decode::Candidate& c) {
  return fmt::format("vidsink-dec {} {} {}", c.name, c.tier == decode::Tier::Software ? "sw" : "hw",
                     decode::tier_word(c.tier));
}

void announce_decoder(const decode::Candidate& c) {
  diag(fmt::format("decoder={} tier={}", c.name, decode::tier_word(c.tier)));
  print_status(decoder_line(c));
}

int intr_cb(void* opaque) {
  const auto& s = *static_cast<const RendererState*>(opaque);
  if (STOP.load() || s.REOPEN.load()) return 1;
  const std::uint64_t deadline = s.SWITCH_DEADLINE_MS.load();
  return deadline != 0 && mono_ms() >= deadline ? 1 : 0;
}

void clear_frames() { mbx().clear(); }

void decode_once(RendererState& s, const std::string& path) {
  std::optional<DirectH264> direct;
  InputFormatPtr fmt = open_stream(s, path, direct);
  if (direct) {
    run_direct(s, path, *direct);
    return;
  }
  if (!fmt) return;
  avformat_find_stream_info(fmt.get(), nullptr);
  const int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) {
    diag("no video stream");
    return;
  }
  StreamDecoder d;
  d.params = fmt->streams[stream]->codecpar;
  d.codec_id = d.params->codec_id;
  auto probed = decode::select_skipping(d.codec_id, {});
  if (!probed) {
    diag("no decoder validated for this codec");
    return;
  }
  const AVCodec* dec = decode::find_decoder(probed->candidate, d.codec_id);
  if (!dec) {
    diag(fmt::format("selected decoder {} disappeared", probed->candidate.name));
    return;
  }
  auto ctx = decode::open_context(dec, d.params, probed->candidate);
  if (!ctx) return;
  adopt(d, std::move(probed->candidate), std::move(ctx));
  run_stream(s, path, fmt.get(), stream, d);
}

void decode_thread(RendererState& s, std::string path) {
  for (;;) {
    if (path.find('\0') != std::string::npos) return;
    decode_once(s, path);
    if (STOP) return;
    auto next = s.REOPEN_SDP.take();
    s.REOPEN = false;
    if (next) {
      clear_frames();
      path = std::move(*next);
      continue;
    }
    if (s.SWITCHING || s.SWITCH_DEADLINE_MS != 0) end_switch(s);
    for (;;) {
      if (STOP) return;
      if (auto revived = s.REOPEN_SDP.take()) {
        s.REOPEN = false;
        diag("decode thread revived by new reopen request");
        path = std::move(*revived);
        break;
      }
      sleep_ms(kReviveCheckMs);
    }
  }
}

quillory_base::rt::Thread start_decode(RendererState& s, std::string path) {
  s.QCAP = queue_capacity(decode::process_env("QUILLORY_QCAP"));
  return quillory_base::rt::Thread("render-decode", [&s, path = std::move(path)](std::stop_token stop) mutable {
    const std::stop_callback stop_decoding(stop, [] { STOP = true; });
    decode_thread(s, std::move(path));
  });
}

}  // namespace quillory_render::video
