#include "app/host/hosting/libav.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/host/hosting/damage_grab.h"
#include "app/host/hosting/picture_convert.h"
#include "app/host/hosting/picture_slot.h"
#include "base/log/log.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory::host::libav {

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get(kLogTarget);
  return log;
}

// A NUL-terminated copy; a text with an inner NUL becomes the empty text.
std::string cstr(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return {};
  return std::string(s);
}

std::string averr(int code) {
  char buf[128] = {};
  av_strerror(code, buf, sizeof buf);
  return std::string(buf);  // FFmpeg's texts are ASCII
}

// FFmpeg's and its encoders' messages (x264's settings, the RTP muxer's notes) go to
// this log at debug level instead of the process's standard error. FFmpeg may
// deliver one line in several calls; each thread gathers its own, cut at kLibLogLine.
constexpr std::size_t kLibLogLine = 1024;
thread_local std::string pending_lib_line;

void lib_log(void* avcl, int level, const char* format, va_list args) {
  if (level > av_log_get_level()) return;
  char buf[1024];
  int print_prefix = pending_lib_line.empty() ? 1 : 0;
  va_list copy;
  va_copy(copy, args);
  av_log_format_line2(avcl, level, format, copy, buf, sizeof buf, &print_prefix);
  va_end(copy);
  if (pending_lib_line.size() < kLibLogLine) pending_lib_line += buf;
  if (pending_lib_line.empty() || pending_lib_line.back() != '\n') {
    if (pending_lib_line.size() < kLibLogLine) return;
  } else {
    pending_lib_line.pop_back();
  }
  if (pending_lib_line.size() > kLibLogLine) pending_lib_line.resize(kLibLogLine);
  logger()->debug("libav host: ffmpeg: {}", pending_lib_line);
  pending_lib_line.clear();
}

void install_lib_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(lib_log); });
}

void opt_set(void* obj, const char* name, const char* value) {
  (void)av_opt_set(obj, name, value, AV_OPT_SEARCH_CHILDREN);
}

void dict_set(AVDictionary** dict, const char* key, const std::string& value) {
  (void)av_dict_set(dict, key, value.c_str(), 0);
}

bool nvenc(HwEncoder e) { return e == HwEncoder::Nvenc; }

}  // namespace

// ----------------------------------------------------------------- Params

std::optional<std::string_view> encoder_name(HwEncoder encoder, VCodec codec) {
  if (encoder != HwEncoder::Nvenc && encoder != HwEncoder::Software) return std::nullopt;
  return pipeline::ffmpeg_name(encoder, codec);
}

int encoder_threads(HwEncoder encoder, unsigned cores) {
  if (encoder != HwEncoder::Software) return 0;
  if (cores == 0) return kSoftwareEncoderThreads;  // not known
  return static_cast<int>(std::min(cores, static_cast<unsigned>(kSoftwareEncoderThreads)));
}

int encoder_threads(HwEncoder encoder, unsigned cores, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  const int most = encoder_threads(encoder, cores);
  if (most <= 1) return most;
  const double rate = static_cast<double>(width) * height * fps;  // never overflows
  if (rate <= static_cast<double>(kPixelsPerEncoderThread)) return 1;
  if (rate <= static_cast<double>(kPixelsForTwoEncoderThreads)) return std::min(most, 2);
  return most;
}

std::optional<Params> Params::from_plan(const pipeline::StreamPlan& plan) {
  if (quillory_base::sys::env("QUILLORY_LIBAV_HOST") == std::optional<std::string_view>("0")) return std::nullopt;
  if (plan.hdr || plan.yuv444 || plan.capture != pipeline::CaptureMethod::X11grab) return std::nullopt;
  if (!encoder_name(plan.encoder, plan.codec)) return std::nullopt;
  std::string_view url = plan.url;
  if (url.starts_with("rtp://")) url.remove_prefix(6);
  url = url.substr(0, url.find('?'));
  Params p;
  p.dest = std::string(url);
  p.display = plan.input;
  p.capture_size = plan.source_size;
  p.width = std::max<std::uint32_t>(plan.width, 2) & ~1u;
  p.height = std::max<std::uint32_t>(plan.height, 2) & ~1u;
  p.fps = std::max<std::uint32_t>(plan.fps, 1);
  p.kbps = std::max(plan.bitrate_kbps, kMinKbps);
  p.low_latency = plan.low_latency;
  p.codec = plan.codec;
  p.recovery = plan.loss_recovery;
  p.encoder = plan.encoder;
  return p;
}

int gop_size(std::uint32_t fps, bool low_latency, std::optional<std::string_view> idr_sec) {
  std::uint64_t seconds = 2;
  if (low_latency) {
    seconds = kDefaultIdrSeconds;
    if (idr_sec) {
      std::string_view t = *idr_sec;
      if (t.starts_with('+')) t.remove_prefix(1);
      std::uint32_t v = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (!t.empty() && ec == std::errc() && end == t.data() + t.size() && v != 0) seconds = v;
    }
  }
  const std::uint64_t gop = static_cast<std::uint64_t>(fps) * seconds;  // at most 2^64 - 2^33: no overflow
  return static_cast<int>(std::clamp<std::uint64_t>(gop, 1, INT_MAX));
}

bool KeyFrames::next() {
  const std::uint64_t interval =
      mode_ == LossRecovery::Normal ? 0 : std::max<std::uint64_t>(fps_ / 2, 1);  // 0: never
  const bool key = force_ || (interval != 0 && since_ >= interval);
  force_ = false;
  since_ = key ? 0 : since_ + 1;
  return key;
}

// ----------------------------------------------------------------- the run

struct LibavHost::Shared {
  std::atomic<bool> alive{true};
  std::atomic<bool> stop{false};  // seen by the capture's interrupt callback
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;  // guarded by mu: the thread's last step is done
  // What ends the encoder thread's wait for a picture, so that it sees a
  // command or the stop at once; set while a capture on change runs.
  std::function<void()> wake;  // guarded by mu

  void wake_encoder() {
    std::lock_guard lock(mu);
    if (wake) wake();
  }
  void set_wake(std::function<void()> f) {
    std::lock_guard lock(mu);
    wake = std::move(f);
  }
  // The stop, seen by the encoder at once, also while it sleeps.
  void halt() {
    stop.store(true);
    wake_encoder();
  }
};

namespace {

// The FFmpeg objects of one run, released in the order the muxer needs:
// output (trailer first), encoder, converter, then the capture (the screen
// grab on change, or x11grab's input and decoder).
struct Ctx {
  std::unique_ptr<damage_grab::DamageGrab> grab;  // capture on change; else x11grab below
  AVFormatContext* input = nullptr;
  AVCodecContext* decoder = nullptr;
  // The encoder's input pictures. x11grab converts into the first; the grab
  // on change passes all of them between its capture and encoder threads
  // (PictureSlot), the encoder keeping the last it encoded: a still screen is
  // encoded again from it. Each keeps its pixels from one conversion to the
  // next, so the grab on change converts into it only the rows that changed
  // since (PictureConvert).
  std::array<AVFrame*, 3> pictures{};
  std::unique_ptr<picture_convert::PictureConvert> convert;  // into `pictures`
  AVCodecContext* encoder = nullptr;
  AVFormatContext* output = nullptr;
  bool header_written = false;
  int video_stream = -1;

  Ctx() = default;
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  ~Ctx() {
    if (output) {
      if (header_written) (void)av_write_trailer(output);
      if (output->pb) (void)avio_closep(&output->pb);
      avformat_free_context(output);
    }
    avcodec_free_context(&encoder);
    for (AVFrame*& f : pictures) av_frame_free(&f);
    convert.reset();
    avcodec_free_context(&decoder);
    if (input) avformat_close_input(&input);
  }
};

struct Scratch {
  AVPacket* pkt = av_packet_alloc();
  AVFrame* decoded = av_frame_alloc();
  AVPacket* out = av_packet_alloc();
  bool ok() const { return pkt && decoded && out; }
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    av_packet_free(&pkt);
    av_frame_free(&decoded);
    av_packet_free(&out);
  }
};

using Fail = std::unexpected<std::string>;

int interrupted(void* opaque) { return static_cast<std::atomic<bool>*>(opaque)->load() ? 1 : 0; }

// QUILLORY_LIBAV_GRAB=x11grab keeps libavdevice's grab of every frame
// interval (for comparisons); otherwise the screen is grabbed when it changes
// wherever the server reports its damage.
bool on_change_wanted() {
  return quillory_base::sys::env("QUILLORY_LIBAV_GRAB") != std::optional<std::string_view>("x11grab");
}

std::expected<void, std::string> open_x11grab(Ctx& c, const Params& p, std::atomic<bool>& stop) {
  AVDictionary* opts = nullptr;
  dict_set(&opts, "framerate", std::to_string(p.fps));
  if (p.capture_size) {
    dict_set(&opts, "video_size", fmt::format("{}x{}", p.capture_size->first, p.capture_size->second));
  }
  dict_set(&opts, "draw_mouse", "1");
  const char* format_name = "x11grab";
  const AVInputFormat* fmt_in = av_find_input_format(format_name);
  if (!fmt_in) {
    av_dict_free(&opts);
    return Fail(fmt::format("libav input format `{}` unavailable", format_name));
  }
  c.input = avformat_alloc_context();
  if (!c.input) {
    av_dict_free(&opts);
    return Fail("libav input alloc failed");
  }
  c.input->interrupt_callback = {.callback = interrupted, .opaque = &stop};
  const std::string display = cstr(p.display);
  int rc = avformat_open_input(&c.input, display.c_str(), fmt_in, &opts);  // frees c.input on failure
  av_dict_free(&opts);
  if (rc < 0) return Fail(fmt::format("{} open failed ({}): {}", format_name, p.display, averr(rc)));
  if ((rc = avformat_find_stream_info(c.input, nullptr)) < 0) return Fail("stream info failed: " + averr(rc));
  c.video_stream = av_find_best_stream(c.input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (c.video_stream < 0) return Fail("no video stream from the capture");

  const AVStream* st = c.input->streams[c.video_stream];
  const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!dec) return Fail("no decoder for the capture format");
  c.decoder = avcodec_alloc_context3(dec);
  if (!c.decoder) return Fail("decoder alloc failed");
  if ((rc = avcodec_parameters_to_context(c.decoder, st->codecpar)) < 0) {
    return Fail("capture decoder parameters failed: " + averr(rc));
  }
  c.decoder->thread_count = 1;
  if ((rc = avcodec_open2(c.decoder, dec, nullptr)) < 0) return Fail("decoder open failed: " + averr(rc));
  return {};
}

// The screen grab on change where the server allows it, else x11grab.
std::expected<void, std::string> open_capture(Ctx& c, const Params& p, std::atomic<bool>& stop) {
  if (on_change_wanted()) {
    auto grab = damage_grab::DamageGrab::open(p.display, p.capture_size);
    if (grab) {
      logger()->info("libav host: the screen is grabbed when it changes shm={}", (*grab)->shared_memory());
      c.grab = std::move(*grab);
      return {};
    }
    logger()->info("libav host: no capture on change ({}); x11grab grabs every frame interval", grab.error());
  }
  return open_x11grab(c, p, stop);
}

AVPixelFormat encoder_pix_fmt(HwEncoder e) { return nvenc(e) ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P; }

// The encoder's input pictures, converted into in place.
std::expected<void, std::string> open_pictures(Ctx& c, const Params& p) {
  for (AVFrame*& f : c.pictures) {
    f = av_frame_alloc();
    if (!f) return Fail("libav frame/packet allocation failed");
    f->format = encoder_pix_fmt(p.encoder);
    f->width = static_cast<int>(p.width);
    f->height = static_cast<int>(p.height);
    if (const int rc = av_frame_get_buffer(f, 0); rc < 0) {
      return Fail("libav frame/packet allocation failed: " + averr(rc));
    }
  }
  c.convert = std::make_unique<picture_convert::PictureConvert>(c.pictures);
  return {};
}

void set_rate(AVCodecContext* enc, std::uint32_t kbps) {
  enc->bit_rate = static_cast<std::int64_t>(kbps) * 1000;
  enc->rc_max_rate = enc->bit_rate;
  enc->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(kbps) * 500, INT_MAX));
}

void set_encoder_options(AVCodecContext* enc, const Params& p) {
  if (nvenc(p.encoder)) {
    if (p.low_latency) {
      for (auto [k, v] : {std::pair{"preset", "p1"}, {"tune", "ull"}, {"delay", "0"}, {"rc", "cbr"},
                          {"rc-lookahead", "0"}, {"zerolatency", "1"}}) {
        opt_set(enc, k, v);
      }
    } else {
      for (auto [k, v] : {std::pair{"preset", "p5"}, {"tune", "ll"}, {"rc", "vbr"}, {"spatial-aq", "1"}}) {
        opt_set(enc, k, v);
      }
    }
  } else if (p.codec == VCodec::Av1) {
    opt_set(enc, "preset", p.low_latency ? "8" : "6");
    if (p.low_latency) opt_set(enc, "svtav1-params", "lp=0:fast-decode=1");
  } else {
    opt_set(enc, "preset", p.low_latency ? "ultrafast" : "veryfast");
    opt_set(enc, "tune", "zerolatency");
  }
  opt_set(enc, "forced-idr", "1");
  const bool refresh_capable = nvenc(p.encoder) || p.codec == VCodec::H264;
  if (refresh_capable && p.recovery == LossRecovery::IntraRefresh) opt_set(enc, "intra-refresh", "1");
}

std::expected<void, std::string> open_encoder(Ctx& c, const Params& p) {
  const auto name = encoder_name(p.encoder, p.codec);
  if (!name) return Fail("no encoder name");
  const AVCodec* codec = avcodec_find_encoder_by_name(std::string(*name).c_str());
  if (!codec) return Fail(fmt::format("encoder `{}` not in this libavcodec", *name));
  c.encoder = avcodec_alloc_context3(codec);
  if (!c.encoder) return Fail("encoder alloc failed");
  AVCodecContext* enc = c.encoder;
  enc->width = static_cast<int>(p.width);
  enc->height = static_cast<int>(p.height);
  enc->time_base = AVRational{1, static_cast<int>(p.fps)};
  enc->framerate = AVRational{static_cast<int>(p.fps), 1};
  enc->pix_fmt = encoder_pix_fmt(p.encoder);
  // What the converter produces, written into the stream for the decoder.
  enc->colorspace = AVCOL_SPC_BT709;
  enc->color_primaries = AVCOL_PRI_BT709;
  enc->color_trc = AVCOL_TRC_BT709;
  enc->color_range = AVCOL_RANGE_MPEG;
  set_rate(enc, p.kbps);
  enc->max_b_frames = 0;
  enc->thread_count = encoder_threads(p.encoder, std::thread::hardware_concurrency(), p.width, p.height, p.fps);
  enc->gop_size = gop_size(p.fps, p.low_latency, quillory_base::sys::env("QUILLORY_IDR_SEC"));
  set_encoder_options(enc, p);
  const int rc = avcodec_open2(enc, codec, nullptr);
  if (rc < 0) return Fail(fmt::format("encoder `{}` open failed: {}", *name, averr(rc)));
  return {};
}

std::expected<void, std::string> open_output(Ctx& c, const Params& p) {
  const std::string url = cstr(fmt::format("rtp://{}?pkt_size={}", p.dest, kRtpPacketSize));
  int rc = avformat_alloc_output_context2(&c.output, nullptr, "rtp", url.c_str());
  if (rc < 0 || !c.output) return Fail("rtp muxer alloc failed: " + averr(rc < 0 ? rc : AVERROR(ENOMEM)));
  AVStream* st = avformat_new_stream(c.output, nullptr);
  if (!st) return Fail("rtp stream alloc failed");
  if ((rc = avcodec_parameters_from_context(st->codecpar, c.encoder)) < 0) {
    return Fail("rtp encoder parameters failed: " + averr(rc));
  }
  st->time_base = c.encoder->time_base;
  opt_set(c.output->priv_data, "payload_type", "96");
  if ((rc = avio_open(&c.output->pb, url.c_str(), AVIO_FLAG_WRITE)) < 0) {
    return Fail(fmt::format("rtp output open failed ({}): {}", url, averr(rc)));
  }
  if ((rc = avformat_write_header(c.output, nullptr)) < 0) return Fail("rtp header failed: " + averr(rc));
  c.header_written = true;
  return {};
}

struct Counters {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::uint64_t frames = 0, bytes = 0, encode_us = 0;
};

// With QUILLORY_FRAME_TIMES=1 every frame sent with a newly grabbed picture
// gets one info line for latency benchmarks: "libav host frame-times <n>
// <grabbed_us> <converted_us> <encoded_us> <sent_us>", its number (its time
// stamp in frame intervals) and steady-clock microseconds: the grab
// returned, the converted picture ready, the encoder's packet out, the last
// RTP packet of the frame written.
bool frame_times_enabled() {
  static const bool on = quillory_base::sys::env("QUILLORY_FRAME_TIMES") == std::optional<std::string_view>("1");
  return on;
}

std::int64_t steady_us(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

using PictureSlot = picture_slot::PictureSlot<AVFrame>;

class Loop {
 public:
  using Clock = std::chrono::steady_clock;

  Loop(Ctx& c, Scratch& s, const Params& p, rt::Receiver<Cmd>& rx, LibavHost::Shared& shared)
      : c_(c), s_(s), p_(p), rx_(rx), shared_(shared), stop_(shared.stop), keys_(p.fps, p.recovery),
        interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / p.fps))),
        poll_(std::min<Clock::duration>(interval_, kStillPoll)), slot_(c.pictures) {}

  void run() {
    if (c_.grab && !start_capture()) return;
    if (c_.grab) shared_.set_wake([this] { slot_.nudge(); });
    while (take_commands() && !stop_.load()) {
      if (c_.grab) {
        if (!step_on_change()) break;
      } else if (!step_x11grab()) {
        break;
      }
      report();
    }
    shared_.set_wake(nullptr);
    capture_.request_stop();
    capture_.join();
    flush();
  }

 private:
  // False when the loop is to end.
  bool take_commands() {
    for (;;) {
      auto got = rx_.try_recv();
      if (!got) return got.error() == rt::TryRecvError::Empty;
      if (const auto* b = std::get_if<cmd::Bitrate>(&*got)) {
        set_rate(c_.encoder, b->kbps);
        logger()->info("libav host: bitrate applied live kbps={}", b->kbps);
      } else if (std::holds_alternative<cmd::KeyFrame>(*got)) {
        keys_.force();
      } else if (const auto* r = std::get_if<cmd::Recovery>(&*got)) {
        logger()->info("libav host: recovery mode recovery={}", static_cast<int>(r->mode));
        keys_.set_mode(r->mode);
      } else {
        return false;  // Stop
      }
    }
  }

  // The capture on change grabs and converts the next picture while the
  // encoder thread encodes the last one.
  bool start_capture() {
    try {
      capture_ = rt::Thread(kCaptureThreadName, [this](std::stop_token stop) { capture(stop); });
    } catch (const std::system_error& e) {
      logger()->error("libav host: the capture thread did not start: {}", e.what());
      return false;
    }
    return true;
  }

  // The capture thread: a picture is grabbed when the screen changed, at
  // most one per frame interval on average (GrabPace), converted and put in
  // the slot.
  void capture(std::stop_token stop) {
    // The stop ends a wait for a change at once; a still screen sleeps until
    // something changes (the bound only takes the loop round now and then).
    const quillory_base::proc::WakeFd wake(stop);
    GrabPace pace;
    while (!stop.stop_requested() && !stop_.load()) {
      const auto now = Clock::now();
      if (const auto allowed = pace.allowed(interval_); now < allowed) {
        std::this_thread::sleep_until(std::min(allowed, now + poll_));
        continue;
      }
      if (!c_.grab->wait(now + kRepeatAfter, &wake)) continue;
      const auto started = Clock::now();
      auto pic = c_.grab->grab();
      const auto grabbed = Clock::now();
      if (!pic) {
        logger()->error("libav host: {} — the stream ends", pic.error());
        break;
      }
      const std::uint8_t* data[4] = {pic->data, nullptr, nullptr, nullptr};
      const int linesize[4] = {pic->stride, 0, 0, 0};
      const picture_convert::Source screen{.data = data,
                                           .linesize = linesize,
                                           .width = static_cast<int>(pic->width),
                                           .height = static_cast<int>(pic->height),
                                           .format = AV_PIX_FMT_BGR0};
      // Only the rows that changed are converted; a grab that changed none
      // (the pointer moved back where it was) leaves the picture sent as it is.
      if (!pic->changed.empty() && c_.convert->update(slot_.writable(), screen, pic->changed)) {
        slot_.put(grabbed, Clock::now());
      }
      pace.grabbed(started, interval_);
    }
    slot_.end();
  }

  // When the last picture is next to go out again: at once for a key frame
  // asked for, when it settles after a change, or when the screen has been
  // still for kRepeatAfter; never within one frame interval of the last frame.
  Clock::time_point again_at() const {
    if (!have_picture_) return Clock::time_point::max();
    Clock::time_point at = repeat_at_;
    if (keys_.forced()) {
      at = Clock::time_point::min();
    } else if (settle_left_ > 0) {
      at = std::min(at, settle_at_);
    }
    return std::max(at, again_allowed_);
  }

  // One step of the encoder on change: a newly grabbed picture goes out as
  // soon as it waits, the last one again when again_at() has come, and
  // otherwise the step waits for either. False when the capture has ended.
  bool step_on_change() {
    const auto now = Clock::now();
    if (now < fresh_allowed_) {
      std::this_thread::sleep_until(std::min(fresh_allowed_, now + poll_));
      return true;
    }
    // Commands and the stop nudge the slot; a still screen sleeps until its
    // next repeat.
    const auto again = again_at();
    const auto got = slot_.take(std::min(again, now + kRepeatAfter));
    if (got.frame) {
      current_ = got.frame;
      have_picture_ = true;
      settle_left_ = kSettleFrames;
      encode(current_, got.grabbed, got.converted, true);
      settle_at_ = Clock::now() + kSettleAfter;
      return true;
    }
    if (got.ended) return false;
    if (Clock::now() >= again) encode_again();
    return true;
  }

  void encode_again() {
    if (settle_left_ > 0) --settle_left_;
    encode(current_, Clock::now(), Clock::now(), false);
    settle_at_ = Clock::now() + interval_;
    // The capture grabs on its own grid: a change right after this frame
    // waits one frame interval.
    fresh_allowed_ = again_allowed_;
  }

  // The picture `f` goes to the encoder with the time stamp of `grabbed` in
  // frame intervals from the first frame, later than the last.
  void encode(AVFrame* f, Clock::time_point grabbed, Clock::time_point converted, bool fresh) {
    if (!started_) {
      started_ = true;
      t0_ = grabbed;
    }
    const double ticks = std::chrono::duration<double>(grabbed - t0_).count() * p_.fps;
    pts_ = std::max(pts_ + 1, static_cast<std::int64_t>(std::llround(ticks)));
    const auto now = Clock::now();
    again_allowed_ = now + interval_;
    repeat_at_ = now + kRepeatAfter;
    send_picture(f, pts_, fresh ? std::optional(std::pair{grabbed, converted}) : std::nullopt);
  }

  // False when the loop is to end.
  bool step_x11grab() {
    const int rc = av_read_frame(c_.input, s_.pkt);
    const auto grabbed = Clock::now();
    if (rc == AVERROR_EOF) return false;
    if (rc < 0) return true;
    if (stop_.load()) {  // the read ended a stall: nothing more goes out
      av_packet_unref(s_.pkt);
      return false;
    }
    if (s_.pkt->stream_index == c_.video_stream) decode_packet(grabbed);
    av_packet_unref(s_.pkt);
    return true;
  }

  void decode_packet(Clock::time_point grabbed) {
    if (avcodec_send_packet(c_.decoder, s_.pkt) < 0) return;
    AVFrame* to = c_.pictures[0];
    while (avcodec_receive_frame(c_.decoder, s_.decoded) >= 0) {
      const AVFrame* f = s_.decoded;
      const bool ok = c_.convert->whole(to, picture_convert::Source{.data = f->data,
                                                                    .linesize = f->linesize,
                                                                    .width = f->width,
                                                                    .height = f->height,
                                                                    .format = static_cast<AVPixelFormat>(f->format)});
      av_frame_unref(s_.decoded);
      if (ok) send_picture(to, x11grab_n_++, std::pair{grabbed, Clock::now()});
    }
  }

  // Encodes `f` as frame `pts` and writes its packets; `times` (grab and
  // conversion instants) for a newly grabbed picture.
  void send_picture(AVFrame* f, std::int64_t pts,
                    std::optional<std::pair<Clock::time_point, Clock::time_point>> times) {
    f->pts = pts;
    if (keys_.next()) {
      f->pict_type = AV_PICTURE_TYPE_I;
      f->key_frame = 1;
    } else {
      f->pict_type = AV_PICTURE_TYPE_NONE;
      f->key_frame = 0;
    }
    const auto t0 = Clock::now();
    const int rc = avcodec_send_frame(c_.encoder, f);
    if (rc < 0) {
      logger()->warn("libav host: encoder rejected a frame: {}", averr(rc));
      return;
    }
    write_packets(frame_times_ ? times : std::nullopt);
    stats_.encode_us += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    ++stats_.frames;
  }

  void write_packets(std::optional<std::pair<Clock::time_point, Clock::time_point>> times) {
    AVStream* st = c_.output->streams[0];
    while (avcodec_receive_packet(c_.encoder, s_.out) >= 0) {
      const auto encoded = times ? Clock::now() : Clock::time_point{};
      const std::int64_t n = s_.out->pts;  // the frame's number, in the encoder's time base
      s_.out->stream_index = 0;
      av_packet_rescale_ts(s_.out, c_.encoder->time_base, st->time_base);
      stats_.bytes += static_cast<std::uint64_t>(s_.out->size);
      const int rc = av_interleaved_write_frame(c_.output, s_.out);  // takes the reference
      if (rc < 0) logger()->warn("libav host: rtp write failed: {}", averr(rc));
      av_packet_unref(s_.out);
      if (times) {
        logger()->info("libav host frame-times {} {} {} {} {}", n, steady_us(times->first), steady_us(times->second),
                       steady_us(encoded), steady_us(Clock::now()));
      }
    }
  }

  void report() {
    const auto now = Clock::now();
    if (now - stats_.start < kStatsWindow || stats_.frames == 0) return;
    logger()->debug("libav host encode stats fps={} mbit={:.2f} enc_ms={:.2f} dropped={}", stats_.frames / 2,
                    static_cast<double>(stats_.bytes) * 8 * 0.5 / 1e6,
                    static_cast<double>(stats_.encode_us) / static_cast<double>(stats_.frames) / 1000.0,
                    slot_.take_dropped());
    stats_ = Counters{};
  }

  void flush() {
    if (avcodec_send_frame(c_.encoder, nullptr) < 0) return;
    while (avcodec_receive_packet(c_.encoder, s_.out) >= 0) av_packet_unref(s_.out);  // not written
  }

  Ctx& c_;
  Scratch& s_;
  const Params& p_;
  rt::Receiver<Cmd>& rx_;
  LibavHost::Shared& shared_;
  std::atomic<bool>& stop_;
  KeyFrames keys_;
  const Clock::duration interval_;  // one frame at the stream's rate
  const Clock::duration poll_;      // the longest sleep between two looks at the stop flag
  Counters stats_;
  const bool frame_times_ = frame_times_enabled();
  // Capture on change; the encoder thread's but for slot_ and the capture
  // thread's own locals.
  PictureSlot slot_;
  AVFrame* current_ = nullptr;  // the picture last encoded, taken from slot_
  bool have_picture_ = false;   // current_ holds a grabbed picture
  bool started_ = false;
  Clock::time_point t0_;   // the first frame's grab: time stamp 0
  std::int64_t pts_ = -1;  // the last frame's
  // The ceiling: no frame again before again_allowed_ (one interval after
  // the last frame) and no newly grabbed one before fresh_allowed_ (one
  // interval after the last picture sent again; between grabbed pictures
  // the capture keeps the interval).
  Clock::time_point again_allowed_, fresh_allowed_;
  Clock::time_point repeat_at_ = Clock::time_point::max();
  int settle_left_ = 0;  // frames of the unchanged picture still to follow a change
  Clock::time_point settle_at_;  // the next of them, once the screen stayed still
  // x11grab: frames counted from 0.
  std::int64_t x11grab_n_ = 0;
  rt::Thread capture_;  // last: joined before the members it uses go
};

using Ready = std::promise<std::expected<void, std::string>>;

std::expected<void, std::string> run(const Params& p, rt::Receiver<Cmd>& rx, Ready& ready, LibavHost::Shared& shared) {
  std::atomic<bool>& stop = shared.stop;
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ready.set_value(std::unexpected(text));
    return std::unexpected(std::move(text));
  };
  install_lib_log();
  avdevice_register_all();
  Ctx c;  // released when the run ends, whichever way
  if (auto r = open_capture(c, p, stop); !r) return fail(r.error());
  if (auto r = open_pictures(c, p); !r) return fail(r.error());
  if (auto r = open_encoder(c, p); !r) return fail(r.error());
  if (auto r = open_output(c, p); !r) return fail(r.error());
  Scratch s;
  if (!s.ok()) return fail("libav frame/packet allocation failed");
  ready.set_value({});
  logger()->info("libav host encode running in-process encoder={} w={} h={} fps={} kbps={} threads={} dest={}",
                 c.encoder->codec->name, p.width, p.height, p.fps, p.kbps, c.encoder->thread_count, p.dest);
  Loop(c, s, p, rx, shared).run();
  return {};
}

}  // namespace

// ----------------------------------------------------------------- LibavHost

LibavHost::LibavHost(Params params, rt::Sender<Cmd> tx, std::shared_ptr<Shared> shared)
    : params_(std::move(params)), tx_(std::move(tx)), shared_(std::move(shared)) {}

std::expected<std::shared_ptr<LibavHost>, std::string> LibavHost::start(Params params, rt::ThreadSet& threads) {
  if (!encoder_name(params.encoder, params.codec)) return std::unexpected("encoder/codec pair has no ffmpeg encoder");
  auto [tx, rx] = rt::Channel<Cmd>::unbounded();
  auto shared = std::make_shared<Shared>();
  auto ready = std::make_shared<Ready>();
  auto answer = ready->get_future();
  try {
    // Ends when its run ends: on Stop (or its owner's stop request), when
    // every sender is gone, at the end of the capture, or after a setup
    // failure. The receiver is shared: the set keeps a copy of the function.
    threads.start(kThreadName, [params, rx = std::make_shared<rt::Receiver<Cmd>>(std::move(rx)), ready,
                                shared](std::stop_token stop) {
      std::stop_callback halt(stop, [&shared] { shared->halt(); });
      auto result = run(params, *rx, *ready, *shared);
      if (!result) logger()->error("libav host encode ended with an error: {}", result.error());
      shared->alive.store(false);
      std::lock_guard lock(shared->mu);
      shared->ended = true;
      shared->ended_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("thread spawn failed: ") + e.what());
  }
  if (answer.wait_for(kReadyLimit) != std::future_status::ready) {
    (void)tx.try_send(Cmd(cmd::Stop{}));
    shared->halt();  // it ends by itself, owning what it opened
    return std::unexpected("libav host did not become ready in time");
  }
  auto result = answer.get();
  if (!result) return std::unexpected(result.error());  // the thread has ended after its failure
  return std::shared_ptr<LibavHost>(new LibavHost(std::move(params), std::move(tx), std::move(shared)));
}

LibavHost::~LibavHost() { stop(); }

void LibavHost::send(Cmd command) {
  (void)tx_.try_send(std::move(command));
  shared_->wake_encoder();
}

bool LibavHost::alive() const { return shared_->alive.load(); }

void LibavHost::stop() {
  if (std::exchange(stopped_, true)) return;
  (void)tx_.try_send(Cmd(cmd::Stop{}));
  shared_->halt();
  bool ended = false;
  {
    std::unique_lock lock(shared_->mu);
    ended = shared_->ended_cv.wait_for(lock, kStopLimit, [&] { return shared_->ended; });
  }
  if (!ended) logger()->warn("libav host: the encoder thread did not end in time; it ends by itself");
}

}  // namespace quillory::host::libav
