// The first remote view measured end to end (first_view.h's world):
//
//   ratio start_to_play_ready <v>   connect alone / start to "play-ready", same target, same path
//   ratio first_view_glass_to_glass <v>
//                                   the renderer's own glass-to-glass p50 (its benchmark program,
//                                   RTP on loopback into quillory-render) / host screen → viewer screen p50
//   ratio glass_to_glass_vs_vnc <v> a VNC pair on the same two screens (x11vnc serving the host's,
//                                   TigerVNC's viewer on the viewer's), its p50 / ours
//
// A start is followed stage by stage (the connection standing, the play's
// answer, the first picture shown); glass to glass paints frame numbers on
// the host's Xvfb and reads them back from the renderer's window on the
// viewer's, and prints p50 and p95 with the share of each stage.
// Runs in a private network namespace of its own, as root.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/proc/owned.h"

#include "app/play/e2e/first_view.h"
#include "testing/bench/ratio.h"
#include "testing/frame_code.h"
#include "testing/netns.h"

#include <X11/Xlib.h>  // last: its macros
#include <X11/Xutil.h>

namespace {

namespace fv = quillory::play::first_view;
namespace frame_code = quillory_testing::frame_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

fv::World* g_world = nullptr;
double g_renderer_p50 = 0, g_renderer_p95 = 0;

double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// ---- Start to "play-ready" ------------------------------------------------

struct StartStages {
  std::vector<double> connected, answered, ready;
};
StartStages g_stages;

// The stages of every start so far, at the end of each repetition.
void print_start_stages() {
  if (g_stages.ready.empty()) return;
  std::printf("start to play-ready, p50 of %zu starts:\n", g_stages.ready.size());
  std::printf("  stage connected (conn-phase)                      %.1f ms\n",
              frame_code::percentile(g_stages.connected, 0.5));
  std::printf("  stage authenticated, planned, requested (answer)  %.1f ms\n",
              frame_code::percentile(g_stages.answered, 0.5));
  std::printf("  stage first picture shown (play-ready)            %.1f ms\n",
              frame_code::percentile(g_stages.ready, 0.5));
}


void BM_Connect(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    g_world->viewer->send("connect\t" + g_world->host_id);
    auto got = g_world->viewer->next("connect");
    if (!got || !got->starts_with("ed ")) {
      state.SkipWithError(("connect: " + got.value_or("no answer")).c_str());
      return;
    }
    state.SetIterationTime(ms_since(t0, Clock::now()) / 1000);
  }
}

void BM_StartToPlayReady(benchmark::State& state) {
  auto& viewer = *g_world->viewer;
  for (auto _ : state) {
    const std::string password = g_world->host_password();
    const auto t0 = Clock::now();
    viewer.send(fv::play_line(g_world->host_id, password));
    const bool phase = viewer.next("event conn-phase ").has_value();
    const auto t1 = Clock::now();
    auto answer = viewer.next("play-");
    const auto t2 = Clock::now();
    if (!phase || !answer || !answer->starts_with("ok ")) {
      state.SkipWithError(("play: " + answer.value_or("no answer")).c_str());
      return;
    }
    const auto id = nlohmann::json::parse(answer->substr(3))["id"].get<std::uint64_t>();
    if (viewer.next("event play-ready ") != std::to_string(id)) {
      state.SkipWithError("no play-ready");
      return;
    }
    const auto t3 = Clock::now();
    state.SetIterationTime(ms_since(t0, t3) / 1000);
    g_stages.connected.push_back(ms_since(t0, t1));
    g_stages.answered.push_back(ms_since(t1, t2));
    g_stages.ready.push_back(ms_since(t2, t3));
    state.PauseTiming();
    viewer.send("stop " + std::to_string(id));
    (void)viewer.next("stopped ");
    state.ResumeTiming();
  }
  print_start_stages();
}

BENCHMARK(BM_Connect)->UseManualTime()->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToPlayReady)->UseManualTime()->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);

// ---- Glass to glass ---------------------------------------------------------

constexpr int kBlock = 80;  // 16 blocks across the 1280-pixel screens
constexpr int kRowWidth = kBlock * 16;
constexpr int kFps = 30;
constexpr int kWarmup = kFps;
constexpr int kFrames = 300;

// Paints frame numbers as a row of blocks across the top of a window over the whole screen.
class Painter {
 public:
  explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    XSetWindowAttributes a{};
    a.background_pixel = 0;
    a.override_redirect = True;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1280, 720, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWBackPixel | CWOverrideRedirect, &a);
    XMapRaised(d_, w_);
    gc_ = XCreateGC(d_, w_, 0, nullptr);
    row_ = XCreatePixmap(d_, w_, kRowWidth, kBlock, static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_))));
    XSync(d_, False);
  }
  ~Painter() {
    XFreePixmap(d_, row_);
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }
  // The row is drawn off screen and copied in one request, so a capture
  // never sees half of one number and half of the next.
  void paint(std::uint32_t n) {
    const std::uint32_t code = frame_code::code_for(n);
    for (int b = 0; b < frame_code::kBits; ++b) {
      XSetForeground(d_, gc_, ((code >> b) & 1) ? 0xffffff : 0x000000);
      XFillRectangle(d_, row_, gc_, b * kBlock, 0, kBlock, kBlock);
    }
    XCopyArea(d_, row_, w_, gc_, 0, 0, kRowWidth, kBlock, 0, 0);
    XSync(d_, False);
  }

 private:
  Display* d_;
  ::Window w_ = 0;
  GC gc_{};
  Pixmap row_ = 0;
};

// Reads the number back from a screen until told to stop: the first time each
// number shows, and how long each poll (one row of the screen) took.
void read_back(const std::string& display, const std::atomic<bool>& stop,
               std::map<std::uint32_t, Clock::time_point>& seen, std::vector<double>& poll_ms, std::mutex& mu) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  std::optional<std::uint32_t> last;
  std::vector<double> polls;
  while (!stop) {
    const auto before = Clock::now();
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, kBlock / 2, 1280, 1, AllPlanes, ZPixmap);
    const auto now = Clock::now();
    if (!img) continue;
    polls.push_back(ms_since(before, now));
    std::uint32_t code = 0;
    for (int b = 0; b < frame_code::kBits; ++b) {
      if (((XGetPixel(img, b * kBlock + kBlock / 2, 0) >> 8) & 255) > 128) code |= 1u << b;
    }
    XDestroyImage(img);
    const auto n = frame_code::number_of(code);
    if (n && n != last) {
      last = n;
      std::lock_guard lock(mu);
      seen.emplace(*n, now);
    }
  }
  XCloseDisplay(d);
  std::lock_guard lock(mu);
  poll_ms.insert(poll_ms.end(), polls.begin(), polls.end());
}

struct Latency {
  std::vector<double> ms;
  double p(double q) const { return frame_code::percentile(ms, q); }
};

// One run of painted numbers: when each was painted (before and after its
// copy to the screen), first shown on the host's screen and on the viewer's.
struct Painted {
  std::map<std::uint32_t, Clock::time_point> sent, painted, on_host, on_viewer;
  std::vector<double> poll_ms;  // the viewer's read-back, one row per poll
  Latency host, viewer;         // sent → shown, from kWarmup on
};

// Paints kWarmup + kFrames numbers at kFps on the host and collects, for
// each number, when it showed on the host's own screen and on the viewer's.
Painted paint_and_read() {
  Painter painter(g_world->host_x->display());
  std::atomic<bool> stop{false};
  std::mutex mu;
  Painted out;
  std::vector<double> host_polls;
  std::thread host_reader([&] { read_back(g_world->host_x->display(), stop, out.on_host, host_polls, mu); });
  std::thread viewer_reader([&] { read_back(g_world->viewer_x->display(), stop, out.on_viewer, out.poll_ms, mu); });
  const auto start = Clock::now();
  for (int n = 0; n < kWarmup + kFrames; ++n) {
    // Each number a little after its tick, by a fraction of half a frame
    // interval that sweeps evenly (the golden-ratio sequence): paints fall at
    // every phase of a capture's own clock, so where a run happens to start
    // does not decide how long each one waits for the next grab.
    const double late = std::fmod(n * 0.6180339887, 1.0) * 0.5;
    std::this_thread::sleep_until(start + std::chrono::microseconds(
                                              static_cast<std::int64_t>(1e6 * (n + late) / kFps)));
    const auto k = static_cast<std::uint32_t>(n);
    out.sent[k] = Clock::now();
    painter.paint(k);
    out.painted[k] = Clock::now();
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  host_reader.join();
  viewer_reader.join();
  for (auto [seen, into] : {std::pair{&out.on_host, &out.host}, std::pair{&out.on_viewer, &out.viewer}}) {
    for (const auto& [n, at] : *seen) {
      if (n < static_cast<std::uint32_t>(kWarmup)) continue;
      if (auto s = out.sent.find(n); s != out.sent.end() && at >= s->second) into->ms.push_back(ms_since(s->second, at));
    }
  }
  return out;
}

// ---- Where a frame's time goes -------------------------------------------------
//
// Both sides run with QUILLORY_FRAME_TIMES=1: the host's in-process encoder
// logs "libav host frame-times <n> <grabbed> <converted> <encoded> <sent>" per
// frame, the viewer's renderer "frame-times <pts_us> <read> <decoded> <queued>
// <drawn> <swapped>" (steady-clock microseconds, one clock for every process
// of the machine). A painted number is followed into the first frame grabbed
// after its paint, that frame into the renderer by its RTP time stamp, and
// the renderer's swap to the number's appearance on the viewer's screen.

struct HostTimes {
  std::int64_t grabbed = 0, converted = 0, encoded = 0, sent = 0;
};
struct RenderTimes {
  std::int64_t pts_us = 0, read = 0, decoded = 0, queued = 0, drawn = 0, swapped = 0;
};

std::int64_t steady_us(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::map<std::int64_t, HostTimes> host_times(const std::string& log) {
  std::map<std::int64_t, HostTimes> out;
  static const std::regex line("libav host frame-times ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out[std::stoll(m[1])] = HostTimes{std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4]), std::stoll(m[5])};
  }
  return out;
}

std::vector<RenderTimes> render_times(const std::string& log) {
  std::vector<RenderTimes> out;
  static const std::regex line(
      "quillory-render: frame-times (-?[0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.push_back(RenderTimes{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4]),
                              std::stoll(m[5]), std::stoll(m[6])});
  }
  return out;
}

// The stream's frame rate, from the host's "encode running" line.
std::optional<int> stream_fps(const std::string& log) {
  std::smatch m;
  static const std::regex line("libav host encode running [^\\n]* fps=([0-9]+)");
  if (!std::regex_search(log, m, line)) return std::nullopt;
  return std::stoi(m[1]);
}

void print_breakdown(const Painted& run, const std::string& host_log, const std::string& viewer_log) {
  const auto poll = Latency{run.poll_ms};
  std::printf("  read-back: one 1280-pixel row per poll, p50_ms %.3f p95_ms %.3f per poll, %zu polls\n", poll.p(0.5),
              poll.p(0.95), run.poll_ms.size());
  const auto host = host_times(host_log);
  const auto render = render_times(viewer_log);
  const auto fps = stream_fps(g_world->host->log());
  if (host.empty() || render.empty() || !fps) {
    std::printf("  breakdown: no frame times (host %zu, renderer %zu lines)\n", host.size(), render.size());
    return;
  }
  // Frame indices counted from the renderer's first frame: the stream's time
  // stamps start anywhere, and only their differences are whole frames.
  const std::int64_t first_pts = render.front().pts_us;
  const auto index_of = [&](const RenderTimes& r) {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(r.pts_us - first_pts) * *fps / 1e6));
  };
  // The renderer's frame index minus the host's: the most common difference
  // between a renderer frame and the host frame last sent before its read.
  std::vector<std::pair<std::int64_t, std::int64_t>> sent_order;  // (sent, n)
  for (const auto& [n, h] : host) sent_order.emplace_back(h.sent, n);
  std::sort(sent_order.begin(), sent_order.end());
  std::map<std::int64_t, int> votes;
  for (const auto& r : render) {
    auto it = std::upper_bound(sent_order.begin(), sent_order.end(), std::pair{r.read, INT64_MAX});
    if (it == sent_order.begin()) continue;
    ++votes[index_of(r) - std::prev(it)->second];
  }
  if (votes.empty()) return;
  std::vector<std::pair<std::int64_t, std::int64_t>> grab_order;  // (grabbed, n)
  for (const auto& [n, h] : host) grab_order.emplace_back(h.grabbed, n);
  std::sort(grab_order.begin(), grab_order.end());

  struct Stages {
    std::vector<double> grab, convert, encode, send, read, decode, queue, draw, swap, visible, total;
  };
  // The numbers followed under one index difference; each must pass every
  // stage in order.
  const auto follow = [&](std::int64_t offset) {
    std::map<std::int64_t, const RenderTimes*> by_index;
    for (const auto& r : render) by_index[index_of(r) - offset] = &r;
    const auto d_ms = [](std::int64_t a, std::int64_t b) { return static_cast<double>(b - a) / 1000.0; };
    Stages st;
    for (const auto& [n, v_at] : run.on_viewer) {
      if (n < static_cast<std::uint32_t>(kWarmup)) continue;
      const auto s_it = run.sent.find(n);
      const auto p_it = run.painted.find(n);
      if (s_it == run.sent.end() || p_it == run.painted.end()) continue;
      auto g = std::lower_bound(grab_order.begin(), grab_order.end(), std::pair{steady_us(p_it->second), INT64_MIN});
      if (g == grab_order.end()) continue;
      const HostTimes& h = host.at(g->second);
      const auto r_it = by_index.find(g->second);
      if (r_it == by_index.end()) continue;
      const RenderTimes& r = *r_it->second;
      const std::int64_t s = steady_us(s_it->second), v = steady_us(v_at);
      if (r.read < h.encoded || r.swapped > v) continue;  // not this frame's way
      st.grab.push_back(d_ms(s, h.grabbed));
      st.convert.push_back(d_ms(h.grabbed, h.converted));
      st.encode.push_back(d_ms(h.converted, h.encoded));
      st.send.push_back(d_ms(h.encoded, h.sent));
      st.read.push_back(d_ms(h.sent, r.read));
      st.decode.push_back(d_ms(r.read, r.decoded));
      st.queue.push_back(d_ms(r.decoded, r.queued));
      st.draw.push_back(d_ms(r.queued, r.drawn));
      st.swap.push_back(d_ms(r.drawn, r.swapped));
      st.visible.push_back(d_ms(r.swapped, v));
      st.total.push_back(d_ms(s, v));
    }
    return st;
  };
  // The difference under which the most numbers pass, among those voted for.
  Stages best;
  for (const auto& [offset, count] : votes) {
    Stages st = follow(offset);
    if (st.total.size() > best.total.size()) best = std::move(st);
  }
  const auto& [to_grab, to_convert, to_encode, to_send, to_read, to_decode, to_queue, to_draw, to_swap, to_visible,
               total] = best;
  std::printf("  breakdown over %zu of %zu numbers followed through both sides (stream %d fps):\n", total.size(),
              run.viewer.ms.size(), *fps);
  const auto stage = [](const char* name, const std::vector<double>& ms) {
    std::printf("  stage %-52s p50_ms %6.2f p95_ms %6.2f\n", name, frame_code::percentile(ms, 0.5),
                frame_code::percentile(ms, 0.95));
  };
  stage("painted -> grabbed (host: wait for the capture tick)", to_grab);
  stage("grabbed -> converted (host: colour conversion)", to_convert);
  stage("converted -> encoded (host: encoder)", to_encode);
  stage("encoded -> sent (host: RTP written to the intake)", to_send);
  stage("sent -> first packet read (intake, session, viewer)", to_read);
  stage("read -> decoded (renderer)", to_decode);
  stage("decoded -> queued (renderer)", to_queue);
  stage("queued -> drawn (renderer)", to_draw);
  stage("drawn -> swapped (renderer)", to_swap);
  stage("swapped -> visible in the read-back", to_visible);
  stage("painted -> visible, these numbers", total);
}

// The renderer's own figure, as its benchmark program measures it; once,
// before the benchmarks, so every stage line below can name it.
bool measure_renderer_figure() {
  quillory_base::proc::Command cmd(QUILLORY_RENDER_BENCHMARK);
  cmd.args({"--benchmark_filter=^$"}).stdout_to(quillory_base::proc::Stdio::Pipe);
  auto child = quillory_base::proc::spawn(cmd);
  if (!child) return false;
  quillory_base::proc::LineReader reader(child->take_stdout());
  std::smatch m;
  const std::regex figure("glass_to_glass samples ([0-9]+) p50_ms ([0-9.]+) p95_ms ([0-9.]+)");
  for (;;) {
    auto line = reader.next_line();
    if (!line || !*line) break;
    if (std::regex_search(**line, m, figure)) {
      g_renderer_p50 = std::stod(m[2]);
      g_renderer_p95 = std::stod(m[3]);
    }
  }
  (void)child->wait();
  return g_renderer_p50 > 0;
}

void BM_RendererGlassToGlass(benchmark::State& state) {
  for (auto _ : state) {
    if (g_renderer_p50 <= 0) return state.SkipWithError("no renderer figure");
    state.SetIterationTime(g_renderer_p50 / 1000);
  }
}

void BM_FirstViewGlassToGlass(benchmark::State& state) {
  auto& viewer = *g_world->viewer;
  viewer.send(fv::play_line(g_world->host_id, g_world->host_password()));
  auto answer = viewer.next("play-");
  if (!answer || !answer->starts_with("ok ")) return state.SkipWithError("no play");
  (void)viewer.next("event conn-phase ");  // this play's, so that the starts measured later wait for their own
  const auto id = nlohmann::json::parse(answer->substr(3))["id"].get<std::uint64_t>();
  if (viewer.next("event play-ready ") != std::to_string(id)) return state.SkipWithError("no play-ready");
  std::this_thread::sleep_for(3s);  // past the controller's first steps
  for (auto _ : state) {
    const std::size_t host_from = g_world->host->log().size(), viewer_from = g_world->viewer->log().size();
    const Painted run = paint_and_read();
    const auto& seen = run.viewer;
    if (seen.ms.empty()) return state.SkipWithError("no frame number read back");
    state.SetIterationTime(seen.p(0.5) / 1000);
    std::printf("glass_to_glass first view: samples %zu p50_ms %.1f p95_ms %.1f\n", seen.ms.size(), seen.p(0.5),
                seen.p(0.95));
    std::printf("  paint shown on the host's screen           p50_ms %.1f p95_ms %.1f\n", run.host.p(0.5),
                run.host.p(0.95));
    std::printf("  renderer alone (its own benchmark)         p50_ms %.1f p95_ms %.1f\n", g_renderer_p50,
                g_renderer_p95);
    print_breakdown(run, g_world->host->log().substr(host_from), g_world->viewer->log().substr(viewer_from));
  }
  viewer.send("stop " + std::to_string(id));
  (void)viewer.next("stopped ");
}

// True once something accepts TCP connections on 127.0.0.1:`port`.
bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The pair a Linux user would otherwise pick, on the same two screens, after
// our own play has ended: x11vnc with its defaults serving the host's screen
// on loopback, TigerVNC's viewer showing it at the top left of the viewer's.
void BM_VncGlassToGlass(benchmark::State& state) {
  namespace proc = quillory_base::proc;
  constexpr std::uint16_t kPort = 5959;  // the benchmark's own network namespace
  proc::Command server("x11vnc");
  server.args({"-display", g_world->host_x->display(), "-localhost", "-rfbport", std::to_string(kPort), "-nopw",
               "-forever", "-shared", "-quiet"})
      .stdout_to(proc::Stdio::Null)
      .stderr_to(proc::Stdio::Null)
      .die_with_parent();
  auto vnc_server = proc::OwnedChild::spawn(server);
  if (!vnc_server) return state.SkipWithError("no x11vnc");
  if (!wait_listening(kPort, 10s)) return state.SkipWithError("x11vnc does not listen");
  proc::Command viewer("vncviewer");
  viewer.args({"-geometry", "1280x720+0+0", "-AlertOnFatalError=0", "localhost::" + std::to_string(kPort)})
      .env("DISPLAY", g_world->viewer_x->display())
      .stdout_to(proc::Stdio::Null)
      .stderr_to(proc::Stdio::Null)
      .die_with_parent();
  auto vnc_viewer = proc::OwnedChild::spawn(viewer);
  if (!vnc_viewer) return state.SkipWithError("no vncviewer");
  std::this_thread::sleep_for(3s);  // connected and showing the first full picture
  for (auto _ : state) {
    const Painted run = paint_and_read();
    const auto& seen = run.viewer;
    if (seen.ms.empty()) return state.SkipWithError("no frame number read back through VNC");
    state.SetIterationTime(seen.p(0.5) / 1000);
    std::printf("glass_to_glass vnc pair: samples %zu p50_ms %.1f p95_ms %.1f\n", seen.ms.size(), seen.p(0.5),
                seen.p(0.95));
    std::printf("  paint shown on the host's screen           p50_ms %.1f p95_ms %.1f\n", run.host.p(0.5),
                run.host.p(0.95));
    const auto poll = Latency{run.poll_ms};
    std::printf("  read-back: one 1280-pixel row per poll, p50_ms %.3f p95_ms %.3f per poll\n", poll.p(0.5),
                poll.p(0.95));
  }
}

BENCHMARK(BM_RendererGlassToGlass)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstViewGlassToGlass)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VncGlassToGlass)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a side that ended must not end the benchmark on its next line
  if (auto r = quillory_testing::enter_private_netns(); !r) {
    std::fprintf(stderr, "netns: %s\n", r.error().c_str());
    return 1;
  }
  try {
    if (!measure_renderer_figure()) std::fprintf(stderr, "first view: no figure from the renderer's benchmark\n");
    // Both sides (the host's encoder, the viewer's renderer) log where each frame's time goes.
    ::setenv("QUILLORY_FRAME_TIMES", "1", 1);
    fv::World world;
    g_world = &world;
    const int rc = quillory_testing::bench::run_and_report(
        argc, argv,
        {{"start_to_play_ready", "BM_Connect", "BM_StartToPlayReady"},
         {"first_view_glass_to_glass", "BM_RendererGlassToGlass", "BM_FirstViewGlassToGlass"},
         {"glass_to_glass_vs_vnc", "BM_VncGlassToGlass", "BM_FirstViewGlassToGlass"}});
    g_world = nullptr;
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "first view: %s\n", e.what());
    return 1;
  }
}
