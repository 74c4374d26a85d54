#include "render/video_receive.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "render/ffmpeg_ptr.h"
#include "render/frame_route.h"
#include "render/frame_times.h"
#include "render/output.h"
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

// Opens the SDP file with retries; nothing when every attempt failed or a
// stop or switch came first.
InputFormatPtr open_stream(RendererState& s, const std::string& path) {
  const auto failed = [] { diag("avformat_open_input failed after retries"); };
  if (stop_or_switch(s)) {
    failed();
    return nullptr;
  }
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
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
  mbx().push(std::move(frame), s.QCAP.load());
  frame_times::queued(pts);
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
  const bool env_max_delay = std::getenv("QUILLORY_MAXDELAY") != nullptr;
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
  InputFormatPtr fmt = open_stream(s, path);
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
