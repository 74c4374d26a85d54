// Decode-and-present throughput against `ffmpeg -f null` on the same clip
// (1080p60, encoded as the host encodes), with p50/p95 per stage, and
// glass-to-glass latency of the whole renderer program.
//
//   ratio decode_present <v>   ffmpeg's decode-only time / our decode+present time
//   ratio glass_to_glass <v>   (in-process encode+decode p50 + one frame interval) / glass-to-glass p50:
//                              1.0 = within one frame of what the codec alone needs
//
// Runs under its own Xvfb, in a private network namespace.
#include <benchmark/benchmark.h>
#include <signal.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/proc/proc.h"
#include "render/decode.h"
#include "render/ffmpeg_ptr.h"
#include "render/frame_route.h"
#include "render/linux.h"
#include "render/present.h"
#include "testing/frame_code.h"
#include "testing/netns.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace {

namespace proc = quillory_base::proc;
namespace qr = quillory_render;
namespace frame_code = quillory_testing::frame_code;
using Clock = std::chrono::steady_clock;

// A 1080p60 H.264 clip of moving test pictures, two seconds long.
constexpr const char* kClipSource = "testsrc2=size=1920x1080:rate=60";
constexpr const char* kClipSeconds = "2";

std::string g_clip;
std::string g_display;
std::vector<double> g_ffmpeg_s, g_ours_s;

bool run_quiet(std::vector<std::string> args) {
  proc::Command cmd(args.front());
  cmd.args(std::vector<std::string>(args.begin() + 1, args.end()))
      .stdin_from(proc::Stdio::Null)
      .stdout_to(proc::Stdio::Null)
      .stderr_to(proc::Stdio::Null);
  auto child = proc::spawn(cmd);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

// Encoded the way the host's software encoder line encodes a stream that is
// not low latency (core/pipeline): preset veryfast, tune zerolatency (which
// also gives x264's sliced threads, so a frame has several slices), a GOP of
// two seconds and yuv420p.
bool make_clip(const std::string& path) {
  return run_quiet({"ffmpeg", "-y", "-f", "lavfi", "-i", kClipSource, "-t", kClipSeconds, "-c:v", "libx264", "-b:v",
                    "20000k", "-g", "120", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", path});
}

void BM_FfmpegNullDecode(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!run_quiet({"ffmpeg", "-nostdin", "-i", g_clip, "-f", "null", "-"})) state.SkipWithError("ffmpeg failed");
    g_ffmpeg_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

// Per-frame milliseconds of each stage of decode_present_once.
struct Stages {
  std::vector<double> decode, route, wait, draw, swap;
  std::size_t decoded = 0, shown = 0;
};
Stages g_stages;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The decode thread's hand-off to the presenting thread: like the
// renderer's frame queue, but the decoder waits for room instead of
// dropping, so every frame of the clip is presented.
class Handoff {
 public:
  static constexpr std::size_t kRoom = 3;
  void push(qr::FramePtr f) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return frames_.size() < kRoom; });
    frames_.push_back(std::move(f));
    ready_.notify_one();
  }
  void finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    ready_.notify_one();
  }
  // The next frame; nothing once the decoder is done and all are taken.
  qr::FramePtr take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !frames_.empty() || done_; });
    if (frames_.empty()) return nullptr;
    qr::FramePtr f = std::move(frames_.front());
    frames_.pop_front();
    room_.notify_one();
    return f;
  }

 private:
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<qr::FramePtr> frames_;
  bool done_ = false;
};

// Decodes the clip on a decode thread with the renderer's decoder set-up
// and draws every frame on this thread into an own window with the
// presenter, swapping without vsync: the renderer's own split of the work.
double decode_present_once(qr::linux::GlWindow& w, qr::Presenter& presenter) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, g_clip.c_str(), nullptr, nullptr) < 0) return -1;
  qr::InputFormatPtr fmt(raw);
  avformat_find_stream_info(fmt.get(), nullptr);
  const int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodecParameters* params = fmt->streams[stream]->codecpar;
  static const auto probed = qr::decode::select_skipping(params->codec_id, {});
  if (!probed) return -1;
  const auto& cand = probed->candidate;
  auto ctx = qr::decode::open_context(qr::decode::find_decoder(cand, params->codec_id), params, cand);
  if (!ctx) return -1;
  Handoff handoff;
  std::vector<double> decode_ms, route_ms;
  std::size_t decoded = 0;
  const auto t0 = Clock::now();
  std::thread decoder([&] {
    qr::FrameRouter router(cand);
    qr::FramePtr frame(av_frame_alloc());
    qr::PacketPtr pkt(av_packet_alloc());
    auto decode_start = Clock::now();
    const auto hand_on = [&] {
      while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
        decode_ms.push_back(ms_since(decode_start));
        const auto t = Clock::now();
        qr::FramePtr shown = router.prepare(frame.get());
        route_ms.push_back(ms_since(t));
        ++decoded;
        if (shown) handoff.push(std::move(shown));
        decode_start = Clock::now();
      }
    };
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
      if (pkt->stream_index == stream) avcodec_send_packet(ctx.get(), pkt.get());
      av_packet_unref(pkt.get());
      hand_on();
    }
    avcodec_send_packet(ctx.get(), nullptr);
    hand_on();
    handoff.finish();
  });
  qr::FrameQueue queue;
  qr::RendererState s;
  s.PACE = false;
  std::size_t shown = 0;
  for (;;) {
    auto t = Clock::now();
    qr::FramePtr f = handoff.take();
    if (!f) break;
    g_stages.wait.push_back(ms_since(t));
    queue.push(std::move(f), 3);
    t = Clock::now();
    if (presenter.draw(s, queue, w.width, w.height)) ++shown;
    g_stages.draw.push_back(ms_since(t));
    t = Clock::now();
    eglSwapBuffers(w.egl, w.surface);
    g_stages.swap.push_back(ms_since(t));
  }
  glFinish();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  decoder.join();
  g_stages.decode.insert(g_stages.decode.end(), decode_ms.begin(), decode_ms.end());
  g_stages.route.insert(g_stages.route.end(), route_ms.begin(), route_ms.end());
  g_stages.decoded += decoded;
  g_stages.shown += shown;
  presenter.reset();
  return took;
}

void BM_DecodePresent(benchmark::State& state) {
  Display* d = XOpenDisplay(g_display.c_str());
  auto w = qr::linux::open_window(d, 0);
  if (!w) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  auto presenter = qr::Presenter::create(w->egl);
  for (auto _ : state) {
    const double s = decode_present_once(*w, *presenter);
    if (s < 0) state.SkipWithError("decode failed");
    g_ours_s.push_back(s);
  }
  presenter.reset();
  qr::linux::close_window(*w);
  XCloseDisplay(d);
}

BENCHMARK(BM_FfmpegNullDecode)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePresent)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Glass to glass -------------------------------------------------------

// The sender paints a frame number as a row of blocks (testing/frame_code.h).
constexpr int kW = 640, kH = 360, kBits = frame_code::kBits, kBlock = kW / kBits, kFps = 30;
constexpr int kG2gFrames = 150;
constexpr int kRtpPort = 5004;
using frame_code::code_for;
using frame_code::number_of;
using frame_code::percentile;

void paint(AVFrame* f, std::uint32_t n) {
  av_frame_make_writable(f);
  const std::uint32_t code = code_for(n);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const bool on = y < kBlock && ((code >> (x / kBlock)) & 1);
      f->data[0][y * f->linesize[0] + x] = on ? 235 : 16;
    }
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < kH / 2; ++y) std::fill_n(f->data[p] + y * f->linesize[p], kW / 2, 128);
  }
}

struct Encoder {
  qr::CodecContextPtr ctx;
  bool open() {
    const AVCodec* c = avcodec_find_encoder_by_name("libx264");
    if (!c) return false;
    ctx.reset(avcodec_alloc_context3(c));
    ctx->width = kW;
    ctx->height = kH;
    ctx->time_base = {1, kFps};
    ctx->framerate = {kFps, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->gop_size = kFps;
    ctx->max_b_frames = 0;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_range = AVCOL_RANGE_MPEG;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    return avcodec_open2(ctx.get(), c, nullptr) >= 0;
  }
};

qr::FramePtr new_frame() {
  qr::FramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = kW;
  f->height = kH;
  av_frame_get_buffer(f.get(), 0);
  return f;
}

// In-process encode and decode of the same pictures: the codec's own share.
double codec_latency_p50_ms() {
  Encoder enc;
  if (!enc.open()) return 0;
  const AVCodec* dc = avcodec_find_decoder(AV_CODEC_ID_H264);
  qr::CodecContextPtr dec(avcodec_alloc_context3(dc));
  dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  dec->thread_type = FF_THREAD_SLICE;
  avcodec_open2(dec.get(), dc, nullptr);
  qr::FramePtr f = new_frame();
  qr::FramePtr out(av_frame_alloc());
  qr::PacketPtr pkt(av_packet_alloc());
  std::vector<double> ms;
  for (int n = 0; n < 60; ++n) {
    paint(f.get(), static_cast<std::uint32_t>(n));
    f->pts = n;
    const auto t0 = Clock::now();
    avcodec_send_frame(enc.ctx.get(), f.get());
    while (avcodec_receive_packet(enc.ctx.get(), pkt.get()) >= 0) {
      avcodec_send_packet(dec.get(), pkt.get());
      av_packet_unref(pkt.get());
      while (avcodec_receive_frame(dec.get(), out.get()) >= 0) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        av_frame_unref(out.get());
      }
    }
  }
  return percentile(ms, 0.5);
}

struct RtpSender {
  Encoder enc;
  qr::OutputFormatPtr oc;
  bool open(const std::string& sdp_path) {
    if (!enc.open()) return false;
    const std::string url = "rtp://127.0.0.1:" + std::to_string(kRtpPort);
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "rtp", url.c_str()) < 0) return false;
    oc.reset(raw);
    AVStream* st = avformat_new_stream(raw, nullptr);
    avcodec_parameters_from_context(st->codecpar, enc.ctx.get());
    st->time_base = enc.ctx->time_base;
    if (avio_open(&oc->pb, url.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    if (avformat_write_header(raw, nullptr) < 0) return false;
    char sdp[4096] = {};
    av_sdp_create(&raw, 1, sdp, sizeof sdp);
    std::ofstream(sdp_path) << sdp;
    return true;
  }
  void send(AVFrame* f) {
    qr::PacketPtr pkt(av_packet_alloc());
    avcodec_send_frame(enc.ctx.get(), f);
    while (avcodec_receive_packet(enc.ctx.get(), pkt.get()) >= 0) {
      av_packet_rescale_ts(pkt.get(), enc.ctx->time_base, oc->streams[0]->time_base);
      pkt->stream_index = 0;
      av_write_frame(oc.get(), pkt.get());
      av_packet_unref(pkt.get());
    }
  }
};

// Reads the frame number back from the renderer's window (640 × 360
// letterboxed into 1280 × 720: blocks of 80 px) until told to stop.
void read_back(const std::string& display, std::atomic<bool>& stop, std::map<std::uint32_t, Clock::time_point>& seen,
               std::mutex& mu) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  const int scale = qr::linux::kOwnWidth / kW;
  std::optional<std::uint32_t> last;
  while (!stop) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, kBlock * scale / 2, qr::linux::kOwnWidth, 1, AllPlanes, ZPixmap);
    const auto now = Clock::now();
    if (!img) continue;
    std::uint32_t code = 0;
    for (int b = 0; b < kBits; ++b) {
      const unsigned long p = XGetPixel(img, b * kBlock * scale + kBlock * scale / 2, 0);
      if (((p >> 8) & 255) > 128) code |= 1u << b;
    }
    XDestroyImage(img);
    const auto n = number_of(code);
    if (n && n != last) {
      last = n;
      std::lock_guard lock(mu);
      seen.emplace(*n, now);
    }
  }
  XCloseDisplay(d);
}

struct Latency {
  double p50 = 0, p95 = 0;
  std::size_t samples = 0;
};

Latency glass_to_glass(const std::string& bin, const std::string& dir) {
  const std::string sdp = dir + "/g2g.sdp";
  RtpSender sender;
  if (!sender.open(sdp)) return {};
  proc::Command cmd(bin);
  cmd.arg(sdp).env("DISPLAY", g_display).stdin_from(proc::Stdio::Pipe).stdout_to(proc::Stdio::Null)
      .stderr_to(proc::Stdio::Null).die_with_parent();
  auto renderer = proc::spawn(cmd);
  if (!renderer) return {};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::uint32_t, Clock::time_point> seen;
  std::thread reader([&] { read_back(g_display, stop, seen, mu); });
  qr::FramePtr f = new_frame();
  std::map<std::uint32_t, Clock::time_point> sent;
  const auto start = Clock::now();
  // The first second lets the renderer open the stream and pick its decoder.
  const int warmup = kFps;
  for (int n = 0; n < warmup + kG2gFrames; ++n) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * n / kFps));
    paint(f.get(), static_cast<std::uint32_t>(n));
    f->pts = n;
    sent[static_cast<std::uint32_t>(n) & 0xfff] = Clock::now();
    sender.send(f.get());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  reader.join();
  ::kill(renderer->pid(), SIGTERM);
  (void)renderer->wait();
  std::vector<double> ms;
  for (const auto& [n, at] : seen) {
    if (n < static_cast<std::uint32_t>(warmup)) continue;
    if (auto s = sent.find(n); s != sent.end() && at >= s->second) {
      ms.push_back(std::chrono::duration<double, std::milli>(at - s->second).count());
    }
  }
  return {percentile(ms, 0.5), percentile(ms, 0.95), ms.size()};
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  if (auto r = quillory_testing::enter_private_netns(); !r) {
    std::fprintf(stderr, "netns: %s\n", r.error().c_str());
    return 1;
  }
  setenv("QUILLORY_VSYNC", "0", 1);  // measure throughput, not the refresh
  auto xvfb = quillory_testing::Xvfb::start("1280x720x24");
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  g_display = xvfb->display();
  quillory_testing::TempDir dir;
  g_clip = (dir.path() / "clip-1080p60.h264").string();
  if (!make_clip(g_clip)) {
    std::fprintf(stderr, "could not make the clip with ffmpeg\n");
    return 1;
  }
  av_log_set_level(AV_LOG_QUIET);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double codec_ms = codec_latency_p50_ms();
  const char* bin = std::getenv("QUILLORY_BENCH_RENDER");  // another renderer build to compare with
  const Latency g2g = glass_to_glass(bin ? bin : QUILLORY_RENDER_BIN, dir.path().string());
  std::printf("glass_to_glass samples %zu p50_ms %.1f p95_ms %.1f (codec alone p50_ms %.1f)\n", g2g.samples, g2g.p50,
              g2g.p95, codec_ms);
  const auto stage = [](const char* name, const std::vector<double>& v) {
    std::printf("decode_present stage %-12s p50_ms %.2f p95_ms %.2f\n", name, percentile(v, 0.5), percentile(v, 0.95));
  };
  stage("read+decode", g_stages.decode);  // decode thread, per frame
  stage("route", g_stages.route);
  stage("wait", g_stages.wait);           // presenting thread waiting for the decoder
  stage("upload+draw", g_stages.draw);
  stage("swap", g_stages.swap);
  std::printf("decode_present frames decoded %zu shown %zu\n", g_stages.decoded, g_stages.shown);
  const double ours = median(g_ours_s), ffmpeg = median(g_ffmpeg_s);
  std::printf("ratio decode_present %.3f\n", ours > 0 ? ffmpeg / ours : 0.0);
  const double frame_ms = 1000.0 / kFps;
  std::printf("ratio glass_to_glass %.3f\n", g2g.p50 > 0 ? (codec_ms + frame_ms) / g2g.p50 : 0.0);
  return 0;
}
