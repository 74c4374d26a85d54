// Decode-and-present throughput against `ffmpeg -f null` on the same clip
// (1080p60, encoded as the host encodes), with p50/p95 per stage, and
// glass-to-glass latency of the whole renderer program.
//
//   ratio decode_present <v>   ffmpeg's decode-only time / our decode+present time
//   ratio decode_present_vs_mpv[vo=x11] <v>
//                              mpv's time a frame on its own CPU path (--vo=x11: software scaling
//                              into shared memory) / ours on the renderer's (the frame straight into
//                              shared memory), both presenting every frame of the clip as fast as
//                              they can on the same display, in alternating runs
//   ratio decode_present_vs_mpv[vo=gpu-sw] <v>
//                              mpv's time a frame through GL on the software rasterizer (EGL, GLES)
//                              / ours through GL on the same, the same runs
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/proc.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "render/decode.h"
#include "render/ffmpeg_ptr.h"
#include "render/frame_route.h"
#include "render/linux.h"
#include "render/present.h"
#include "render/shm_present.h"
#include "testing/ffprobe.h"
#include "testing/frame_code.h"
#include "testing/netns.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace {

using namespace quillory_base::short_names;
namespace qr = quillory_render;
namespace frame_code = quillory_testing::frame_code;
using Clock = std::chrono::steady_clock;

// A 1080p60 H.264 clip of moving test pictures, two seconds long.
constexpr const char* kClipSource = "testsrc2=size=1920x1080:rate=60";
constexpr const char* kClipSeconds = "2";
constexpr int kClipFrames = 120;  // two seconds at 60 a second

std::string g_clip;
std::string g_display;
std::vector<double> g_ffmpeg_s, g_ours_s, g_ours_gl_s;
// mpv's milliseconds a frame, one per run: on its CPU path, through GL.
std::vector<double> g_mpv_x11_frame_ms, g_mpv_gl_frame_ms;

bool run_quiet(std::vector<std::string> args) {
  return quillory_testing::program_succeeds(args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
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
// `present` is draw and swap together, a frame.
struct Stages {
  std::vector<double> decode, route, wait, draw, swap, present;
  std::size_t decoded = 0, shown = 0;
  double cpu_ms = 0;  // the process's CPU time over the runs (decoding, presenting and GL's own threads)
};
Stages g_stages;     // the renderer's choice: the frame straight into shared memory on software GL
Stages g_gl_stages;  // every frame drawn with GL (read back on software GL)

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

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
// `direct`: as the renderer does with nothing over the picture, the frame
// goes straight into shared memory where it can; otherwise through GL.
double decode_present_once(qr::linux::GlWindow& w, qr::Presenter& presenter, qr::linux::ShmPresenter* shm,
                           bool direct, Stages& stages) {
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
  const double cpu0 = process_cpu_ms();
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
    stages.wait.push_back(ms_since(t));
    queue.push(std::move(f), 3);
    t = Clock::now();
    const auto t_present = t;
    bool drew = presenter.next(s, queue, w.width, w.height);
    if (drew && direct && shm && shm->show(*presenter.frame(), presenter.placed(), w.width, w.height)) {
      ++shown;
      stages.draw.push_back(ms_since(t));
      stages.swap.push_back(0);
      stages.present.push_back(ms_since(t_present));
      continue;
    }
    const bool off_screen = shm && shm->begin(w.width, w.height);
    glViewport(0, 0, w.width, w.height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (drew && presenter.draw_current(s)) ++shown;
    stages.draw.push_back(ms_since(t));
    t = Clock::now();
    if (!off_screen || !shm->present()) eglSwapBuffers(w.egl, w.surface);  // as the renderer's turn ends
    stages.swap.push_back(ms_since(t));
    stages.present.push_back(ms_since(t_present));
  }
  glFinish();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  decoder.join();
  stages.cpu_ms += process_cpu_ms() - cpu0;
  stages.decode.insert(stages.decode.end(), decode_ms.begin(), decode_ms.end());
  stages.route.insert(stages.route.end(), route_ms.begin(), route_ms.end());
  stages.decoded += decoded;
  stages.shown += shown;
  presenter.reset();
  return took;
}

// How mpv presents: its own CPU path (software scaling and conversion, the
// picture put into shared memory), or the GL ours uses (EGL and GLES on
// this display, Mesa's software rasterizer accepted, no swap interval).
enum class MpvVo { x11, gpu_sw };

// mpv playing the clip, untimed: every frame shown as soon as it is
// decoded, none dropped; its window as large as ours. The seconds of the
// whole run; nothing when it failed.
std::optional<double> mpv_seconds(MpvVo vo, std::optional<int> frames) {
  std::vector<std::string> args{"--no-config", "--really-quiet", "--untimed", "--framedrop=no", "--no-audio",
                                "--hwdec=no",
                                "--geometry=" + std::to_string(qr::linux::kOwnWidth) + "x" +
                                    std::to_string(qr::linux::kOwnHeight) + "+0+0"};
  if (vo == MpvVo::x11) {
    args.push_back("--vo=x11");
  } else {
    args.insert(args.end(), {"--vo=gpu", "--gpu-api=opengl", "--gpu-context=x11egl", "--opengl-es=yes",
                             "--gpu-sw", "--opengl-swapinterval=0"});
  }
  if (frames) args.push_back("--frames=" + std::to_string(*frames));
  args.push_back(g_clip);
  proc::Command cmd("mpv");
  cmd.args(args)
      .env("DISPLAY", g_display)
      .stdin_from(proc::Stdio::Null)
      .stdout_to(proc::Stdio::Null)
      .stderr_to(proc::Stdio::Null);
  const auto t0 = Clock::now();
  auto child = proc::spawn(cmd);
  if (!child) return std::nullopt;
  auto status = child->wait();
  if (!status || !status->success()) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// mpv's time a frame: the whole clip less a run that stops after its first
// frame, so that its start-up (window, GL context, shaders) and its exit
// fall out, over the frames between.
std::optional<double> mpv_frame_ms(MpvVo vo) {
  const auto whole = mpv_seconds(vo, std::nullopt);
  const auto first = mpv_seconds(vo, 1);
  if (!whole || !first || *whole <= *first) return std::nullopt;
  return (*whole - *first) * 1000 / (kClipFrames - 1);
}

void BM_DecodePresent(benchmark::State& state) {
  Display* d = XOpenDisplay(g_display.c_str());
  auto w = qr::linux::open_window(d, 0);
  if (!w) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  auto presenter = qr::Presenter::create(w->egl);
  auto shm = qr::linux::ShmPresenter::create(d, w->window, w->visual, w->depth);
  std::printf("decode_present presents %s\n", shm ? "through shared memory (software GL)" : "by buffer swaps");
  for (auto _ : state) {
    const double s = decode_present_once(*w, *presenter, shm.get(), true, g_stages);
    if (s < 0) state.SkipWithError("decode failed");
    g_ours_s.push_back(s);
    // mpv's runs on both its paths and one of ours through GL right after
    // each, so that the machine's load falls on all alike; outside our timing.
    state.PauseTiming();
    if (const auto ms = mpv_frame_ms(MpvVo::x11)) g_mpv_x11_frame_ms.push_back(*ms);
    if (const auto ms = mpv_frame_ms(MpvVo::gpu_sw)) g_mpv_gl_frame_ms.push_back(*ms);
    const double gl = decode_present_once(*w, *presenter, shm.get(), false, g_gl_stages);
    if (gl < 0) state.SkipWithError("decode failed");
    g_ours_gl_s.push_back(gl);
    state.ResumeTiming();
  }
  shm.reset();
  presenter.reset();
  qr::linux::close_window(*w);
  XCloseDisplay(d);
}

BENCHMARK(BM_FfmpegNullDecode)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePresent)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Glass to glass -------------------------------------------------------

// The sender paints a frame number as a row of blocks (testing/frame_code.h)
// into pictures of one shape, sends them over RTP to the renderer program and
// reads the number back from the screen.
constexpr int kBits = frame_code::kBits;
constexpr int kG2gSeconds = 5;
constexpr int kRtpPort = 5004;
using frame_code::code_for;
using frame_code::number_of;
using frame_code::percentile;

struct Shape {
  const char* name;
  int w, h, fps;
  int block() const { return w / kBits; }
  double frame_ms() const { return 1000.0 / fps; }
};
constexpr Shape k360p30{"360p30", 640, 360, 30};
constexpr Shape k1080p60{"1080p60", 1920, 1080, 60};

void paint(AVFrame* f, const Shape& sh, std::uint32_t n) {
  av_frame_make_writable(f);
  const std::uint32_t code = code_for(n);
  const int block = sh.block();
  for (int y = 0; y < sh.h; ++y) {
    std::uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
    if (y >= block) {
      std::fill_n(row, sh.w, 16);
      continue;
    }
    for (int b = 0; b < kBits; ++b) std::fill_n(row + b * block, block, ((code >> b) & 1) ? 235 : 16);
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < sh.h / 2; ++y) std::fill_n(f->data[p] + y * f->linesize[p], sh.w / 2, 128);
  }
}

struct Encoder {
  qr::CodecContextPtr ctx;
  bool open(const Shape& sh) {
    const AVCodec* c = avcodec_find_encoder_by_name("libx264");
    if (!c) return false;
    ctx.reset(avcodec_alloc_context3(c));
    ctx->width = sh.w;
    ctx->height = sh.h;
    ctx->time_base = {1, sh.fps};
    ctx->framerate = {sh.fps, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->gop_size = sh.fps;
    ctx->max_b_frames = 0;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_range = AVCOL_RANGE_MPEG;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    return avcodec_open2(ctx.get(), c, nullptr) >= 0;
  }
};

qr::FramePtr new_frame(const Shape& sh) {
  qr::FramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = sh.w;
  f->height = sh.h;
  av_frame_get_buffer(f.get(), 0);
  return f;
}

// In-process encode and decode of the same pictures: the codec's own share.
double codec_latency_p50_ms(const Shape& sh) {
  Encoder enc;
  if (!enc.open(sh)) return 0;
  const AVCodec* dc = avcodec_find_decoder(AV_CODEC_ID_H264);
  qr::CodecContextPtr dec(avcodec_alloc_context3(dc));
  dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  dec->thread_type = FF_THREAD_SLICE;
  avcodec_open2(dec.get(), dc, nullptr);
  qr::FramePtr f = new_frame(sh);
  qr::FramePtr out(av_frame_alloc());
  qr::PacketPtr pkt(av_packet_alloc());
  std::vector<double> ms;
  for (int n = 0; n < 60; ++n) {
    paint(f.get(), sh, static_cast<std::uint32_t>(n));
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
  bool open(const Shape& sh, const std::string& sdp_path) {
    if (!enc.open(sh)) return false;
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
  // Encodes and sends one picture; the time its first packet went out.
  Clock::time_point send(AVFrame* f) {
    qr::PacketPtr pkt(av_packet_alloc());
    avcodec_send_frame(enc.ctx.get(), f);
    std::optional<Clock::time_point> first;
    while (avcodec_receive_packet(enc.ctx.get(), pkt.get()) >= 0) {
      av_packet_rescale_ts(pkt.get(), enc.ctx->time_base, oc->streams[0]->time_base);
      pkt->stream_index = 0;
      if (!first) first = Clock::now();
      av_write_frame(oc.get(), pkt.get());
      av_packet_unref(pkt.get());
    }
    return first.value_or(Clock::now());
  }
};

// Reads the frame number back from the renderer's window (the picture
// letterboxed into 1280 × 720) until told to stop: one row of the screen per
// poll, and the time each poll itself takes.
void read_back(const Shape& sh, const std::string& display, std::atomic<bool>& stop,
               std::map<std::uint32_t, Clock::time_point>& seen, std::vector<double>& poll_ms, std::mutex& mu) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  const double scale = static_cast<double>(qr::linux::kOwnWidth) / sh.w;
  const double block = sh.block() * scale;
  const int top = static_cast<int>((qr::linux::kOwnHeight - sh.h * scale) / 2);
  std::optional<std::uint32_t> last;
  while (!stop) {
    const auto t0 = Clock::now();
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, top + static_cast<int>(block / 2), qr::linux::kOwnWidth, 1,
                            AllPlanes, ZPixmap);
    const auto now = Clock::now();
    if (!img) continue;
    std::uint32_t code = 0;
    for (int b = 0; b < kBits; ++b) {
      const unsigned long p = XGetPixel(img, static_cast<int>(b * block + block / 2), 0);
      if (((p >> 8) & 255) > 128) code |= 1u << b;
    }
    XDestroyImage(img);
    const auto n = number_of(code);
    std::lock_guard lock(mu);
    poll_ms.push_back(std::chrono::duration<double, std::milli>(now - t0).count());
    if (n && n != last) {
      last = n;
      seen.emplace(*n, now);
    }
  }
  XCloseDisplay(d);
}

// One "frame-times" line of the renderer (render/frame_times.h).
struct RendererTimes {
  std::int64_t pts_us, read, decoded, queued, drawn, swapped;
};

// Collects the renderer's frame-times lines from its standard error.
void collect_times(quillory_base::proc::Fd fd, std::vector<RendererTimes>& out, std::mutex& mu) {
  proc::LineReader lines(std::move(fd));
  for (;;) {
    auto line = lines.next_raw_line();
    if (!line || !*line) return;
    RendererTimes t{};
    if (std::sscanf((*line)->c_str(), "quillory-render: frame-times %ld %ld %ld %ld %ld %ld", &t.pts_us,
                    &t.read, &t.decoded, &t.queued, &t.drawn, &t.swapped) == 6) {
      std::lock_guard lock(mu);
      out.push_back(t);
    }
  }
}

std::int64_t steady_us(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The peak resident memory of a process so far (VmHWM), in KiB.
std::optional<double> peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return std::nullopt;
}

struct Latency {
  double p50 = 0, p95 = 0;
  std::size_t samples = 0;
};

Latency g2g_once(const Shape& sh, const std::string& bin, const std::string& dir) {
  const std::string sdp = dir + "/g2g.sdp";
  RtpSender sender;
  if (!sender.open(sh, sdp)) return {};
  proc::Command cmd(bin);
  cmd.arg(sdp).env("DISPLAY", g_display).env("QUILLORY_FRAME_TIMES", "1").stdin_from(proc::Stdio::Pipe)
      .stdout_to(proc::Stdio::Null).stderr_to(proc::Stdio::Pipe).die_with_parent();
  auto renderer = proc::spawn(cmd);
  if (!renderer) return {};
  std::mutex mu;
  std::vector<RendererTimes> times;
  std::thread collector([&, fd = renderer->take_stderr()]() mutable { collect_times(std::move(fd), times, mu); });
  std::atomic<bool> stop{false};
  std::map<std::uint32_t, Clock::time_point> seen;
  std::vector<double> poll_ms;
  std::thread reader([&] { read_back(sh, g_display, stop, seen, poll_ms, mu); });
  qr::FramePtr f = new_frame(sh);
  std::map<std::uint32_t, Clock::time_point> sent, encoded;  // before encoding; its first packet out
  const auto start = Clock::now();
  // The first second lets the renderer open the stream and pick its decoder.
  const int warmup = sh.fps, frames = kG2gSeconds * sh.fps;
  for (int n = 0; n < warmup + frames; ++n) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * n / sh.fps));
    paint(f.get(), sh, static_cast<std::uint32_t>(n));
    f->pts = n;
    const auto before = Clock::now();
    sent[static_cast<std::uint32_t>(n) & 0xfff] = before;
    encoded[static_cast<std::uint32_t>(n) & 0xfff] = sender.send(f.get());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  reader.join();
  if (const auto peak = peak_rss_kb(renderer->pid())) {
    std::printf("glass_to_glass %s renderer peak_rss_mb %.1f while playing\n", sh.name, *peak / 1024.0);
  }
  ::kill(renderer->pid(), SIGTERM);
  (void)renderer->wait();
  collector.join();
  std::vector<double> ms;
  for (const auto& [n, at] : seen) {
    if (n < static_cast<std::uint32_t>(warmup)) continue;
    if (auto s = sent.find(n); s != sent.end() && at >= s->second) {
      ms.push_back(std::chrono::duration<double, std::milli>(at - s->second).count());
    }
  }
  // The renderer's time stamps start at the first picture it received: find
  // that picture's number, the offset under which the most swaps fall
  // between their picture's sending and its appearance on the screen.
  const double interval_us = 1e6 / sh.fps;
  std::map<std::uint32_t, const RendererTimes*> by_number;
  std::size_t best = 0;
  for (int offset = 0; offset < warmup + frames; ++offset) {
    std::map<std::uint32_t, const RendererTimes*> m;
    for (const auto& t : times) {
      const auto n = static_cast<std::uint32_t>(std::llround(static_cast<double>(t.pts_us) / interval_us) + offset);
      const auto s = sent.find(n & 0xfff);
      const auto v = seen.find(n & 0xfff);
      if (s == sent.end() || v == seen.end()) continue;
      if (t.read >= steady_us(s->second) && t.swapped <= steady_us(v->second)) m.emplace(n, &t);
    }
    if (m.size() > best) best = m.size(), by_number = std::move(m);
  }
  std::vector<double> to_encoded, to_read, to_decoded, to_queued, to_drawn, to_swapped, to_visible;
  const auto d_ms = [](std::int64_t a, std::int64_t b) { return static_cast<double>(b - a) / 1000.0; };
  for (const auto& [n, t] : by_number) {
    if (n < static_cast<std::uint32_t>(warmup)) continue;
    const std::int64_t s = steady_us(sent.at(n & 0xfff)), e = steady_us(encoded.at(n & 0xfff)),
                       v = steady_us(seen.at(n & 0xfff));
    to_encoded.push_back(d_ms(s, e));
    to_read.push_back(d_ms(e, t->read));
    to_decoded.push_back(d_ms(t->read, t->decoded));
    to_queued.push_back(d_ms(t->decoded, t->queued));
    to_drawn.push_back(d_ms(t->queued, t->drawn));
    to_swapped.push_back(d_ms(t->drawn, t->swapped));
    to_visible.push_back(d_ms(t->swapped, v));
  }
  const auto stage = [&](const char* name, const std::vector<double>& v) {
    std::printf("glass_to_glass %s stage %-26s p50_ms %6.2f p95_ms %6.2f\n", sh.name, name, percentile(v, 0.5),
                percentile(v, 0.95));
  };
  std::printf("glass_to_glass %s breakdown over %zu frames matched to the renderer's times\n", sh.name,
              to_read.size());
  stage("encode->first packet sent", to_encoded);
  stage("sent->first packet read", to_read);
  stage("read->decoded", to_decoded);
  stage("decoded->queued", to_queued);
  stage("queued->drawn", to_drawn);
  stage("drawn->swapped", to_swapped);
  stage("swapped->visible", to_visible);
  stage("(read-back poll itself)", poll_ms);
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

  // Another renderer build to compare with.
  const auto bin = quillory_base::sys::env("QUILLORY_BENCH_RENDER");
  struct Run {
    Shape shape;
    double codec_ms;
    Latency g2g;
  };
  std::vector<Run> runs;
  for (const Shape& sh : {k360p30, k1080p60}) {
    const double codec_ms = codec_latency_p50_ms(sh);
    const Latency g2g = g2g_once(sh, bin ? std::string(*bin) : QUILLORY_RENDER_BIN, dir.path().string());
    std::printf("glass_to_glass %s samples %zu p50_ms %.1f p95_ms %.1f (codec alone p50_ms %.1f, frame interval %.1f ms)\n",
                sh.name, g2g.samples, g2g.p50, g2g.p95, codec_ms, sh.frame_ms());
    if (sh.w == k360p30.w) {
      // The summary line other benchmarks read.
      std::printf("glass_to_glass samples %zu p50_ms %.1f p95_ms %.1f (codec alone p50_ms %.1f)\n", g2g.samples,
                  g2g.p50, g2g.p95, codec_ms);
    }
    runs.push_back({sh, codec_ms, g2g});
  }
  const auto stage = [](const char* path, const char* name, const std::vector<double>& v) {
    std::printf("decode_present %s stage %-12s p50_ms %.2f p95_ms %.2f\n", path, name, percentile(v, 0.5),
                percentile(v, 0.95));
  };
  for (const auto& [path, st] : {std::pair<const char*, const Stages&>{"direct", g_stages}, {"gl", g_gl_stages}}) {
    stage(path, "read+decode", st.decode);  // decode thread, per frame
    stage(path, "route", st.route);
    stage(path, "wait", st.wait);  // presenting thread waiting for the decoder
    stage(path, "upload+draw", st.draw);
    stage(path, "swap", st.swap);
    stage(path, "present", st.present);
    std::printf("decode_present %s frames decoded %zu shown %zu\n", path, st.decoded, st.shown);
  }
  const double cpu_present = percentile(g_stages.present, 0.5), gl_present = percentile(g_gl_stages.present, 0.5);
  std::printf("cpu_present_vs_gl present p50_ms direct %.2f gl %.2f\n", cpu_present, gl_present);
  if (cpu_present > 0 && gl_present > 0) std::printf("ratio cpu_present_vs_gl %.3f\n", gl_present / cpu_present);
  // What a frame costs the machine, decoding included: llvmpipe's threads
  // work beside the presenting thread, so its wall time is not all of it.
  const auto per_frame = [](const Stages& st) { return st.shown ? st.cpu_ms / static_cast<double>(st.shown) : 0.0; };
  const double cpu_direct = per_frame(g_stages), cpu_gl = per_frame(g_gl_stages);
  std::printf("cpu_present_vs_gl process cpu_ms_per_frame direct %.2f gl %.2f\n", cpu_direct, cpu_gl);
  if (cpu_direct > 0 && cpu_gl > 0) std::printf("ratio cpu_present_vs_gl_cpu_time %.3f\n", cpu_gl / cpu_direct);
  const double ours = median(g_ours_s), ffmpeg = median(g_ffmpeg_s);
  if (ours > 0 && !g_ours_s.empty()) {
    const double per_run = static_cast<double>(g_stages.shown) / static_cast<double>(g_ours_s.size());
    std::printf("decode_present frames_per_second %.1f (the clip plays at 60)\n", per_run / ours);
  }
  std::printf("ratio decode_present %.3f\n", ours > 0 ? ffmpeg / ours : 0.0);
  // Ours a frame on each path (the median run over the frames a run
  // showed) against mpv's on the matching one, each printed apart.
  const auto ours_frame_ms = [](const std::vector<double>& runs_s, const Stages& st) {
    const double shown_per_run =
        runs_s.empty() ? 0 : static_cast<double>(st.shown) / static_cast<double>(runs_s.size());
    return shown_per_run > 0 ? median(runs_s) * 1000 / shown_per_run : 0.0;
  };
  const struct {
    const char* vo;
    const char* ours_path;
    double ours_ms;
    const std::vector<double>& mpv_runs;
  } against_mpv[] = {{"x11", "direct", ours_frame_ms(g_ours_s, g_stages), g_mpv_x11_frame_ms},
                     {"gpu-sw", "gl", ours_frame_ms(g_ours_gl_s, g_gl_stages), g_mpv_gl_frame_ms}};
  for (const auto& m : against_mpv) {
    const double mpv_ms = m.mpv_runs.empty() ? 0 : median(m.mpv_runs);
    std::printf(
        "decode_present_vs_mpv[vo=%s] ours (%s) ms_per_frame %.2f mpv ms_per_frame %.2f over %zu runs each\n",
        m.vo, m.ours_path, m.ours_ms, mpv_ms, m.mpv_runs.size());
    if (m.ours_ms > 0 && mpv_ms > 0) {
      std::printf("ratio decode_present_vs_mpv[vo=%s] %.3f\n", m.vo, mpv_ms / m.ours_ms);
    } else {
      std::printf("ratio decode_present_vs_mpv[vo=%s] false: no figure (mpv %.2f ms, ours %.2f ms)\n", m.vo,
                  mpv_ms, m.ours_ms);
    }
  }
  for (const Run& r : runs) {
    const double v = r.g2g.p50 > 0 ? (r.codec_ms + r.shape.frame_ms()) / r.g2g.p50 : 0.0;
    if (r.shape.w == k360p30.w) {
      std::printf("ratio glass_to_glass %.3f\n", v);
    } else {
      std::printf("ratio glass_to_glass_%s %.3f\n", r.shape.name, v);
    }
  }
  return 0;
}
