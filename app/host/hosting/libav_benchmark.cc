// The in-process encoder on a private Xvfb screen (1920x1080) whose content
// a painter process keeps moving.
//
// Encode rate: CPU time per encoded frame of LibavHost (x11grab, scale,
// libx264 low latency, RTP to a loopback socket) against the ffmpeg program
// doing the same grab, scale and encode into `-f null -`, at 720p30 and
// 1080p60, each run for a fixed number of frames in the same run. Both
// include their own start; ours also pays its RTP packets and sends.
//   ratio encode_720p30 / encode_1080p60 <ffmpeg CPU per frame / ours>
//
// Glass to glass on loopback: the benchmark paints the screen one colour of a
// numbered sequence at a time (the frame number is the colour's index) and
// waits until the decoded stream shows it; p50 and p95 of paint-to-decoded.
// The reference is what the pipeline cannot avoid, measured in the same run:
// one libx264 encode and one H.264 decode of a 720p frame of the same kind
// (one colour, changing every frame) through the libraries called directly,
// plus one frame interval.
//   ratio glass_to_glass_720p60 <(encode + decode + interval) / p50>
// and one line "stages glass_to_glass_720p60 …" with where the time goes.
//
// Encoder threads: one picture's encode with the library's own thread count
// against the host's, both encoders fed the same pictures in turn.
//   ratio encode_threads_720p30 / _1080p60 / _720p30_balanced / _1080p60_balanced
//                              <the library's count p50 / ours>

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/host/hosting/libav.h"
#include "app/host/hosting/libav_bench.h"
#include "base/proc/proc.h"
#include "base/short_names.h"
#include "testing/bench/ratio.h"
#include "testing/rtp_video.h"
#include "testing/xvfb.h"

#include <X11/Xlib.h>  // last: its macros
#include "testing/x11.h"

namespace {

namespace libav = quillory::host::libav;
namespace libav_bench = quillory::host::libav_bench;
using namespace quillory_base::short_names;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<quillory_testing::Xvfb> g_xvfb;

// Moves coloured bars across the screen at about 60 Hz, in the painter child.
void paint_bars(Display* d, Window w, GC gc, int width, int height) {
  for (unsigned long n = 0;; ++n) {
    for (int bar = 0; bar < 8; ++bar) {
      XSetForeground(d, gc, (n * 2654435761u + static_cast<unsigned long>(bar) * 40503u) & 0xffffff);
      const int x = static_cast<int>((n * 7 + static_cast<unsigned long>(bar) * 240) % static_cast<unsigned long>(width));
      XFillRectangle(d, w, gc, x, bar * height / 8, 160, static_cast<unsigned>(height / 8));
    }
    XSync(d, False);
    ::usleep(16000);
  }
}

using libav_bench::cpu_children;
using libav_bench::cpu_self;
using libav_bench::wait_frames;

libav::Params params(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint16_t port) {
  return libav_bench::params(g_xvfb->display(), w, h, fps, port);
}

std::size_t frames_for(std::uint32_t fps) { return fps * 3; }

void BM_FfmpegCliEncode(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1)),
             fps = static_cast<std::uint32_t>(state.range(2));
  const std::size_t frames = frames_for(fps);
  double wall = 0;
  for (auto _ : state) {
    proc::Command cmd("ffmpeg");
    cmd.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-framerate", std::to_string(fps),
              "-draw_mouse", "1", "-i", g_xvfb->display(), "-frames:v", std::to_string(frames), "-vf",
              "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=fast_bilinear,format=yuv420p",
              "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g",
              std::to_string(fps * libav::kDefaultIdrSeconds), "-b:v", "8000k", "-maxrate", "8000k", "-bufsize",
              "4000k", "-forced-idr", "1", "-f", "null", "-"});
    cmd.stdout_to(proc::Stdio::Null).stderr_to(proc::Stdio::Null).stdin_from(proc::Stdio::Null);
    const double before = cpu_children();
    const auto t0 = Clock::now();
    auto child = proc::spawn(cmd);
    if (!child) {
      state.SkipWithError("ffmpeg did not start");
      return;
    }
    const auto status = child->wait();
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!status) {
      state.SkipWithError("ffmpeg could not be awaited");
      return;
    }
    state.SetIterationTime((cpu_children() - before) / static_cast<double>(frames));
  }
  state.counters["wall_fps"] = static_cast<double>(frames * state.iterations()) / wall;
}

void BM_LibavHostEncode(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1)),
             fps = static_cast<std::uint32_t>(state.range(2));
  const std::size_t frames = frames_for(fps);
  double wall = 0;
  for (auto _ : state) {
    auto intake = quillory_testing::UdpIntake::bind();
    if (!intake) {
      state.SkipWithError("no intake");
      return;
    }
    const double before = cpu_self();
    const auto t0 = Clock::now();
    quillory_base::rt::ThreadSet threads;
    auto host = libav::LibavHost::start(params(w, h, fps, intake->port()), threads);
    if (!host) {
      state.SkipWithError(host.error().c_str());
      return;
    }
    const bool ok = wait_frames(*intake, frames);
    (*host)->stop();
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError("the stream stalled");
      return;
    }
    state.SetIterationTime((cpu_self() - before) / static_cast<double>(frames));
  }
  state.counters["wall_fps"] = static_cast<double>(frames * state.iterations()) / wall;
}

// ---------------------------------------------------------------- glass to glass

constexpr std::uint32_t kG2gFps = 60;
constexpr int kG2gSamples = 24;
// The frame numbers' colours: far apart, so a half-decoded blend matches none.
constexpr unsigned long kColours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff};

bool shows(const quillory_testing::DecodedFrame& f, unsigned long rgb) {
  auto near = [](int got, int want) { return std::abs(got - want) < 60; };
  return near(f.r, static_cast<int>((rgb >> 16) & 0xff)) && near(f.g, static_cast<int>((rgb >> 8) & 0xff)) &&
         near(f.b, static_cast<int>(rgb & 0xff));
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

struct G2g {
  double p50 = 0, p95 = 0;
};

// Paints colour after colour and measures until each is decoded.
std::optional<G2g> glass_to_glass(Display* painter) {
  auto intake = quillory_testing::UdpIntake::bind();
  if (!intake) return std::nullopt;
  quillory_base::rt::ThreadSet threads;
  auto host = libav::LibavHost::start(params(1280, 720, kG2gFps, intake->port()), threads);
  if (!host) return std::nullopt;
  quillory_testing::RtpVideoDecoder decoder;
  std::vector<Window> painted;
  std::vector<double> ms;
  bool stalled = false;
  for (int i = 0; i < kG2gSamples + 2 && !stalled; ++i) {
    const unsigned long colour = kColours[static_cast<std::size_t>(i) % std::size(kColours)];
    painted.push_back(quillory_testing::fill_screen(painter, colour));  // returns once drawn
    const auto t0 = Clock::now();
    for (bool seen = false; !seen;) {
      auto d = intake->receive(3000ms);
      if (!d) {
        stalled = true;
        break;
      }
      for (const auto& f : decoder.feed(*d)) seen = seen || shows(f, colour);
    }
    // The first two wait for the stream's start and first key frame.
    if (!stalled && i >= 2) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  (*host)->stop();
  for (Window w : painted) XDestroyWindow(painter, w);  // the painter's bars show again
  XSync(painter, False);
  if (stalled || ms.empty()) return std::nullopt;
  return G2g{percentile(ms, 0.5), percentile(ms, 0.95)};
}

// Encode and decode of one 720p frame with the libraries called directly, in ms.
struct Floor {
  double encode_ms = 0, decode_ms = 0;
};

std::optional<Floor> codec_floor() {
  const AVCodec* enc_codec = avcodec_find_encoder_by_name("libx264");
  const AVCodec* dec_codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!enc_codec || !dec_codec) return std::nullopt;
  AVCodecContext* enc = avcodec_alloc_context3(enc_codec);
  AVCodecContext* dec = avcodec_alloc_context3(dec_codec);
  AVFrame* frame = av_frame_alloc();
  AVFrame* out = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  std::optional<Floor> result;
  constexpr int kFrames = 60;
  enc->width = 1280;
  enc->height = 720;
  enc->time_base = AVRational{1, static_cast<int>(kG2gFps)};
  enc->framerate = AVRational{static_cast<int>(kG2gFps), 1};
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->bit_rate = 8'000'000;
  enc->max_b_frames = 0;
  enc->thread_count = 0;
  enc->gop_size = static_cast<int>(kG2gFps * libav::kDefaultIdrSeconds);
  av_opt_set(enc, "preset", "ultrafast", AV_OPT_SEARCH_CHILDREN);
  av_opt_set(enc, "tune", "zerolatency", AV_OPT_SEARCH_CHILDREN);
  dec->thread_count = 1;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 1280;
  frame->height = 720;
  if (avcodec_open2(enc, enc_codec, nullptr) == 0 && avcodec_open2(dec, dec_codec, nullptr) == 0 &&
      av_frame_get_buffer(frame, 0) == 0) {
    double enc_s = 0, dec_s = 0;
    int decoded = 0;
    for (int n = 0; n < kFrames; ++n) {
      (void)av_frame_make_writable(frame);
      // What the glass-to-glass run shows: the whole screen one colour, a new one each frame.
      const std::uint8_t luma = static_cast<std::uint8_t>(40 + (n % 6) * 35);
      for (int y = 0; y < 720; ++y) std::fill_n(frame->data[0] + y * frame->linesize[0], 1280, luma);
      for (int p = 1; p < 3; ++p) {
        const std::uint8_t chroma = static_cast<std::uint8_t>(p == 1 ? 60 + (n % 3) * 60 : 200 - (n % 2) * 120);
        for (int y = 0; y < 360; ++y) std::fill_n(frame->data[p] + y * frame->linesize[p], 640, chroma);
      }
      frame->pts = n;
      const auto t0 = Clock::now();
      avcodec_send_frame(enc, frame);
      while (avcodec_receive_packet(enc, pkt) == 0) {
        enc_s += std::chrono::duration<double>(Clock::now() - t0).count();
        const auto t1 = Clock::now();
        if (avcodec_send_packet(dec, pkt) == 0) {
          while (avcodec_receive_frame(dec, out) == 0) {
            dec_s += std::chrono::duration<double>(Clock::now() - t1).count();
            ++decoded;
            av_frame_unref(out);
          }
        }
        av_packet_unref(pkt);
      }
    }
    if (decoded > 0) result = Floor{enc_s * 1000 / decoded, dec_s * 1000 / decoded};
  }
  av_packet_free(&pkt);
  av_frame_free(&out);
  av_frame_free(&frame);
  avcodec_free_context(&dec);
  avcodec_free_context(&enc);
  return result;
}

// The encode of one picture with the library's own thread count against the
// host's (libav::encoder_threads), the two encoders taking the same pictures
// in turn so that the machine's load falls on both alike: a page of stripes
// scrolling by 8 rows a picture at w × h, libx264 with the host's `preset`
// (ultrafast for a stream that asks for latency, veryfast otherwise). Milliseconds from the picture handed in
// to its packet out, p50 and p95 of each; none without libx264.
struct EncodeThreads {
  double auto_p50 = 0, auto_p95 = 0, ours_p50 = 0, ours_p95 = 0;
  int ours = 0;
};

std::optional<EncodeThreads> encode_threads(int w, int h, int fps, std::int64_t bit_rate, const char* preset) {
  constexpr int kPictures = 240, kFirstCounted = 10;  // past the encoders' start
  constexpr int kStripe = 24, kScrollStep = 8;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return std::nullopt;
  const int ours = libav::encoder_threads(libav::HwEncoder::Software, std::thread::hardware_concurrency(),
                                          static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                          static_cast<std::uint32_t>(fps));
  const int counts[2] = {0, ours};
  AVCodecContext* enc[2] = {};
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  std::vector<double> ms[2];
  bool ok = frame && pkt;
  for (int i = 0; i < 2 && ok; ++i) {
    enc[i] = avcodec_alloc_context3(codec);
    if (!enc[i]) {
      ok = false;
      break;
    }
    enc[i]->width = w;
    enc[i]->height = h;
    enc[i]->time_base = AVRational{1, fps};
    enc[i]->framerate = AVRational{fps, 1};
    enc[i]->pix_fmt = AV_PIX_FMT_YUV420P;
    enc[i]->bit_rate = bit_rate;
    enc[i]->max_b_frames = 0;
    enc[i]->thread_count = counts[i];
    enc[i]->gop_size = fps * static_cast<int>(libav::kDefaultIdrSeconds);
    av_opt_set(enc[i], "preset", preset, AV_OPT_SEARCH_CHILDREN);
    av_opt_set(enc[i], "tune", "zerolatency", AV_OPT_SEARCH_CHILDREN);
    ok = avcodec_open2(enc[i], codec, nullptr) == 0;
  }
  if (ok) {
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    ok = av_frame_get_buffer(frame, 0) == 0;
  }
  for (int n = 0; ok && n < kPictures; ++n) {
    (void)av_frame_make_writable(frame);
    for (int y = 0; y < h; ++y) {
      const int shade = 48 + 40 * (((y + kScrollStep * n) / kStripe) % 4);
      std::fill_n(frame->data[0] + y * frame->linesize[0], w, static_cast<std::uint8_t>(shade));
    }
    for (int p = 1; p < 3; ++p) {
      for (int y = 0; y < h / 2; ++y) std::fill_n(frame->data[p] + y * frame->linesize[p], w / 2, std::uint8_t{128});
    }
    frame->pts = n;
    for (int i = 0; i < 2; ++i) {
      const auto t0 = Clock::now();
      if (avcodec_send_frame(enc[i], frame) < 0) ok = false;
      while (avcodec_receive_packet(enc[i], pkt) == 0) av_packet_unref(pkt);
      if (n >= kFirstCounted) ms[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  std::optional<EncodeThreads> result;
  if (ok && !ms[0].empty()) {
    result = EncodeThreads{percentile(ms[0], 0.5), percentile(ms[0], 0.95), percentile(ms[1], 0.5),
                           percentile(ms[1], 0.95), ours};
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  for (auto*& e : enc) avcodec_free_context(&e);
  return result;
}

struct G2gReport {
  std::atomic<double> p50{0}, p95{0}, encode{0}, decode{0};
};
G2gReport g_g2g;

void BM_GlassToGlass(benchmark::State& state) {
  Display* painter = XOpenDisplay(g_xvfb->display().c_str());
  if (!painter) {
    state.SkipWithError("no display");
    return;
  }
  for (auto _ : state) {
    auto r = glass_to_glass(painter);
    if (!r) {
      state.SkipWithError("the stream stalled");
      break;
    }
    state.SetIterationTime(r->p50 / 1000);
    state.counters["p50_ms"] = r->p50;
    state.counters["p95_ms"] = r->p95;
    if (g_g2g.p50.load() == 0 || r->p50 < g_g2g.p50.load()) {
      g_g2g.p50 = r->p50;
      g_g2g.p95 = r->p95;
    }
  }
  XCloseDisplay(painter);
}

void BM_GlassToGlassFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto f = codec_floor();
    if (!f) {
      state.SkipWithError("no libx264 or H.264 decoder");
      break;
    }
    const double interval = 1000.0 / kG2gFps;
    state.SetIterationTime((f->encode_ms + f->decode_ms + interval) / 1000);
    state.counters["encode_ms"] = f->encode_ms;
    state.counters["decode_ms"] = f->decode_ms;
    if (g_g2g.encode.load() == 0 || f->encode_ms + f->decode_ms < g_g2g.encode.load() + g_g2g.decode.load()) {
      g_g2g.encode = f->encode_ms;  // the best run, as the ratio takes it
      g_g2g.decode = f->decode_ms;
    }
  }
}

BENCHMARK(BM_FfmpegCliEncode)->Args({1280, 720, 30})->Args({1920, 1080, 60})->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavHostEncode)->Args({1280, 720, 30})->Args({1920, 1080, 60})->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlassToGlass)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlassToGlassFloor)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!libav_bench::start_screen(g_xvfb)) return 1;
  quillory_testing::fork_painter(g_xvfb->display(), 0x202020, paint_bars);  // before any thread
  const int rc = quillory_testing::bench::run_and_report(
      argc, argv,
      {{"encode_720p30", "BM_FfmpegCliEncode/1280/720/30",
        "BM_LibavHostEncode/1280/720/30"},
       {"encode_1080p60", "BM_FfmpegCliEncode/1920/1080/60",
        "BM_LibavHostEncode/1920/1080/60"},
       {"glass_to_glass_720p60", "BM_GlassToGlassFloor",
        "BM_GlassToGlass"}});
  if (g_g2g.p50.load() > 0) {
    const double interval = 1000.0 / kG2gFps;
    const double floor = g_g2g.encode.load() + g_g2g.decode.load() + interval;
    // A paint lands at a random point of the capture's frame interval: half
    // an interval of waiting on average; the rest is grab, scale, RTP,
    // loopback and reassembly.
    std::printf(
        "stages glass_to_glass_720p60 p50_ms=%.1f p95_ms=%.1f | encode_ms=%.1f decode_ms=%.1f frame_interval_ms=%.1f "
        "sum_ms=%.1f | mean_capture_wait_ms=%.1f rest_of_p50_ms=%.1f\n",
        g_g2g.p50.load(), g_g2g.p95.load(), g_g2g.encode.load(), g_g2g.decode.load(), interval, floor,
        interval / 2, g_g2g.p50.load() - g_g2g.encode.load() - g_g2g.decode.load() - interval / 2);
  }
  // The encoder's threads, the library's choice against ours; > 1 when
  // ours encodes a picture sooner.
  struct Shape {
    const char* name;
    int w, h, fps;
    std::int64_t bit_rate;
    const char* preset;
  };
  for (const Shape& s : {Shape{"720p30", 1280, 720, 30, 6'000'000, "ultrafast"},
                         Shape{"1080p60", 1920, 1080, 60, 12'000'000, "ultrafast"},
                         Shape{"720p30_balanced", 1280, 720, 30, 6'000'000, "veryfast"},
                         Shape{"1080p60_balanced", 1920, 1080, 60, 12'000'000, "veryfast"}}) {
    const auto r = encode_threads(s.w, s.h, s.fps, s.bit_rate, s.preset);
    if (!r) continue;
    std::printf("encode_threads_%s library's threads p50_ms %.2f p95_ms %.2f | %d threads p50_ms %.2f p95_ms %.2f | "
                "load %s\n",
                s.name, r->auto_p50, r->auto_p95, r->ours, r->ours_p50, r->ours_p95, quillory_testing::bench::load_average().c_str());
    if (r->ours_p50 > 0) std::printf("ratio encode_threads_%s %.3f\n", s.name, r->auto_p50 / r->ours_p50);
  }
  g_xvfb.reset();
  return rc;
}
