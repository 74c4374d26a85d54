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

#include <atomic>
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

// Reads the number back from a screen until told to stop: the first time each number shows.
void read_back(const std::string& display, const std::atomic<bool>& stop,
               std::map<std::uint32_t, Clock::time_point>& seen, std::mutex& mu) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  std::optional<std::uint32_t> last;
  while (!stop) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, kBlock / 2, 1280, 1, AllPlanes, ZPixmap);
    const auto now = Clock::now();
    if (!img) continue;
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
}

struct Latency {
  std::vector<double> ms;
  double p(double q) const { return frame_code::percentile(ms, q); }
};

// Paints kWarmup + kFrames numbers at kFps on the host and collects, for
// each number, when it showed on the host's own screen and on the viewer's.
std::pair<Latency, Latency> paint_and_read() {
  Painter painter(g_world->host_x->display());
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::uint32_t, Clock::time_point> on_host, on_viewer;
  std::thread host_reader([&] { read_back(g_world->host_x->display(), stop, on_host, mu); });
  std::thread viewer_reader([&] { read_back(g_world->viewer_x->display(), stop, on_viewer, mu); });
  std::map<std::uint32_t, Clock::time_point> sent;
  const auto start = Clock::now();
  for (int n = 0; n < kWarmup + kFrames; ++n) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * n / kFps));
    sent[static_cast<std::uint32_t>(n)] = Clock::now();
    painter.paint(static_cast<std::uint32_t>(n));
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  host_reader.join();
  viewer_reader.join();
  std::pair<Latency, Latency> out;
  for (auto [seen, into] : {std::pair{&on_host, &out.first}, std::pair{&on_viewer, &out.second}}) {
    for (const auto& [n, at] : *seen) {
      if (n < static_cast<std::uint32_t>(kWarmup)) continue;
      if (auto s = sent.find(n); s != sent.end() && at >= s->second) into->ms.push_back(ms_since(s->second, at));
    }
  }
  return out;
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
    auto [host, seen] = paint_and_read();
    if (seen.ms.empty()) return state.SkipWithError("no frame number read back");
    state.SetIterationTime(seen.p(0.5) / 1000);
    std::printf("glass_to_glass first view: samples %zu p50_ms %.1f p95_ms %.1f\n", seen.ms.size(), seen.p(0.5),
                seen.p(0.95));
    std::printf("  stage paint shown on the host's screen     p50_ms %.1f p95_ms %.1f\n", host.p(0.5), host.p(0.95));
    std::printf("  stage renderer alone (RTP in, shown)       p50_ms %.1f p95_ms %.1f\n", g_renderer_p50,
                g_renderer_p95);
    // An estimate: the renderer's figure comes from its own sender and read-back.
    std::printf("  stage capture, encode, session (estimate: the rest)  p50_ms %.1f\n",
                seen.p(0.5) - host.p(0.5) - g_renderer_p50);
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
    auto [host, seen] = paint_and_read();
    if (seen.ms.empty()) return state.SkipWithError("no frame number read back through VNC");
    state.SetIterationTime(seen.p(0.5) / 1000);
    std::printf("glass_to_glass vnc pair: samples %zu p50_ms %.1f p95_ms %.1f\n", seen.ms.size(), seen.p(0.5),
                seen.p(0.95));
    std::printf("  stage paint shown on the host's screen     p50_ms %.1f p95_ms %.1f\n", host.p(0.5), host.p(0.95));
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
