// The first remote view measured end to end (first_view_test_support.h's world):
//
//   ratio start_to_play_ready <v>   connect alone / start to "play-ready", same target, same path
//   ratio first_view_glass_to_glass <v>
//                                   the renderer's own glass-to-glass p50 (its benchmark program,
//                                   RTP on loopback into quillory-render) / host screen → viewer screen p50
//
// and for each scene and load of the 720p world (numbers painted at 30 a second) and of
// the 1080p world (at 60 a second, scene stripes-1080p60), as
// "ratio <name>[scene=<scene>,load=<load>] <v>":
//
//   glass_to_glass_vs_vnc           a VNC pair on the same two screens (x11vnc serving the host's,
//                                   TigerVNC's viewer on the viewer's), its p50 / ours: medians of
//                                   three interleaved rounds each
//   glass_to_glass_vs_stock         the stock GStreamer pair's p50 / ours, the same rounds
//   delivered_vs_vnc                the numbers ours showed a second / those the VNC pair showed
//                                   (a number never shown has no latency: this is where it counts)
//   delivered_vs_stock              the same against the GStreamer pair
//   host_cpu_vs_vnc                 the VNC server's CPU / our host side's, the same rounds
//   viewer_cpu_vs_vnc               the VNC viewer's CPU / our viewer side's (app and renderer)
//
// Scenes: stripes (a page of grey stripes scrolling, every pixel changes every
// frame), text (a page of text-like lines scrolling), still-strip (a still
// text page on which only the 1280 × 40 row of numbers changes). Loads: quiet,
// and nice0 (busy threads on every core the benchmark may use but two, at the
// pairs' own nice 0, for a bounded time: see Load). A ratio one of whose pairs
// did not start in a round, or idled in one (no number shown within a second
// of the painting's start, or none new for a second on end), is printed as
// "ratio <name>[…] false: <why>", not as a number; so is one without a figure.
//
// The same rounds and ratios run at 1080p with a page of stripes scrolling
// at 60 fps, quiet and loaded (with how many pictures a second our host
// sent), and ours and the VNC pair three times each on a still screen for
// 30 s (each side's share of a core; host_cpu_vs_vnc[scene=still,load=quiet]).
// Every round of ours also prints where its numbers spent their time, and
// each scene the median of those stage tables.
// QUILLORY_BENCH_SCENES=1080p60 (or 720p30, or 720p30 scenes by name:
// "text,still-strip") runs those scenes' pairs only;
// QUILLORY_BENCH_REPETITIONS=1 one round of each pair; QUILLORY_BENCH_GAME=1
// plays ours in game mode.
//
// A start is followed stage by stage (the connection standing, the play's
// answer, the first picture shown); glass to glass paints frame numbers on
// the host's Xvfb and reads them back from the renderer's window on the
// viewer's, and prints p50 and p95 with the share of each stage.
// Runs in a private network namespace of its own, as root.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <mutex>
#include <random>
#include <regex>
#include <string_view>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/proc/owned.h"

#include "app/viewer/play/e2e/first_view_test_support.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "testing/bench/ratio.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/frame_code.h"
#include "testing/netns.h"
#include "testing/procfs.h"

#include <X11/Xlib.h>  // last: its macros
#include <X11/Xutil.h>

namespace {

namespace fv = quillory::play::first_view;
using namespace quillory_base::short_names;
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

constexpr int kBlock = 80;  // 16 blocks across the first 1280 pixels of the screen
constexpr int kRowWidth = kBlock * 16;
constexpr int kFps = 30;
constexpr int kWarmupSeconds = 1;
constexpr int kRunSeconds = 10;

// The page under the numbers.
enum class Page {
  none,     // black
  stripes,  // grey stripes with a few brown bars, repeating every 4 stripes
  text,     // dark text-like lines on a light page: letters of thin strokes, words, ragged line ends
};

// What a run paints: the screen's size, the numbers' rate, the page under
// them and whether it scrolls with them (a page scrolling at that rate:
// every frame changes the whole screen), and the height of the numbers' row
// (on a still page, all that changes).
struct Scene {
  const char* name = "blank";
  int width = 1280, height = 720;
  int fps = kFps;
  Page page = Page::none;
  bool scroll = false;
  int row_height = kBlock;
  int warmup() const { return fps * kWarmupSeconds; }
  int frames() const { return fps * kRunSeconds; }
};

// The 720p world's scenes: every pixel changing every frame, a page of text
// scrolling, and only a 1280 × 40 strip changing on a still page.
constexpr Scene k720p30Scenes[] = {
    {.name = "stripes", .page = Page::stripes, .scroll = true},
    {.name = "text", .page = Page::text, .scroll = true},
    {.name = "still-strip", .page = Page::text, .row_height = 40},
};

// Paints frame numbers as a row of blocks across the top of a window over the
// whole screen, over the scene's page, scrolled by kScrollStep a frame when
// the scene scrolls.
class Painter {
 public:
  static constexpr int kScrollStep = 8;
  static constexpr int kStripe = 24;     // the stripes repeat every 4 stripes
  static constexpr int kLinePitch = 16;  // the text's lines
  static constexpr int kTextLines = 16;  // the text repeats every this many lines

  Painter(const std::string& display, const Scene& scene) : d_(XOpenDisplay(display.c_str())), scene_(scene) {
    XSetWindowAttributes a{};
    a.background_pixel = 0;
    a.override_redirect = True;
    const auto w = static_cast<unsigned>(scene.width), h = static_cast<unsigned>(scene.height);
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWBackPixel | CWOverrideRedirect, &a);
    XMapRaised(d_, w_);
    gc_ = XCreateGC(d_, w_, 0, nullptr);
    const auto depth = static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_)));
    row_ = XCreatePixmap(d_, w_, kRowWidth, static_cast<unsigned>(scene.row_height), depth);
    if (scene.page != Page::none) {
      period_ = scene.page == Page::stripes ? 4 * kStripe : kTextLines * kLinePitch;
      page_ = XCreatePixmap(d_, w_, w, h + static_cast<unsigned>(period_), depth);
      if (scene.page == Page::stripes) {
        draw_stripes(scene.height + period_);
      } else {
        draw_text(scene.height + period_);
      }
    }
    XSync(d_, False);
  }
  ~Painter() {
    if (page_) XFreePixmap(d_, page_);
    XFreePixmap(d_, row_);
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }
  // The row is drawn off screen and copied in one request, so a capture
  // never sees half of one number and half of the next. A still page is
  // copied with the first number only.
  void paint(std::uint32_t n) {
    if (page_ && (scene_.scroll || !page_shown_)) {
      const int offset = scene_.scroll ? static_cast<int>(n * kScrollStep) % period_ : 0;
      XCopyArea(d_, page_, w_, gc_, 0, offset, static_cast<unsigned>(scene_.width),
                static_cast<unsigned>(scene_.height), 0, 0);
      page_shown_ = true;
    }
    const std::uint32_t code = frame_code::code_for(n);
    const auto row_h = static_cast<unsigned>(scene_.row_height);
    for (int b = 0; b < frame_code::kBits; ++b) {
      XSetForeground(d_, gc_, ((code >> b) & 1) ? 0xffffff : 0x000000);
      XFillRectangle(d_, row_, gc_, b * kBlock, 0, kBlock, row_h);
    }
    XCopyArea(d_, row_, w_, gc_, 0, 0, kRowWidth, row_h, 0, 0);
    XSync(d_, False);
  }

 private:
  void draw_stripes(int height) {
    const auto w = static_cast<unsigned>(scene_.width);
    for (int y = 0; y < height; y += kStripe) {
      XSetForeground(d_, gc_, 0x303030u + 0x282828u * static_cast<unsigned>((y / kStripe) % 4));
      XFillRectangle(d_, page_, gc_, 0, y, w, kStripe);
      XSetForeground(d_, gc_, 0x806040u);
      for (int x = (y / kStripe) * 37 % 200; x < scene_.width; x += 200)
        XFillRectangle(d_, page_, gc_, x, y + 4, 120, 12);
    }
  }
  // Lines of words of letters 5 pixels wide and 9 high (stems, bars and
  // dots of one pixel, chosen at random for each letter), the same for line
  // L and line L + kTextLines so that the page scrolls without a seam.
  void draw_text(int height) {
    XSetForeground(d_, gc_, 0xf4f4f4u);
    XFillRectangle(d_, page_, gc_, 0, 0, static_cast<unsigned>(scene_.width), static_cast<unsigned>(height));
    struct Stroke {
      short x, y;
      unsigned short w, h;
    };
    static constexpr Stroke kStrokes[] = {{0, 2, 1, 7}, {4, 4, 1, 5}, {0, 4, 5, 1}, {0, 6, 5, 1},
                                          {0, 8, 5, 1}, {4, 0, 1, 9}, {2, 4, 1, 5}, {0, 0, 1, 9}};
    std::vector<XRectangle> rects;
    for (int line = 0; line * kLinePitch < height; ++line) {
      std::minstd_rand rng(static_cast<std::uint32_t>(line % kTextLines) + 1);
      const int y = line * kLinePitch + 4;
      // Most lines run to the margin; the last of a paragraph ends short.
      const int end = scene_.width - 24 - (rng() % 5 == 0 ? static_cast<int>(rng() % 900) : 0);
      for (int x = 24; x < end;) {
        const int letters = 2 + static_cast<int>(rng() % 8);
        for (int l = 0; l < letters && x < end; ++l, x += 7) {
          const auto pick = rng();
          for (int k = 0; k < 3; ++k) {
            if (k == 2 && pick % 3 != 0) break;  // a third of the letters have a third stroke
            const Stroke& st = kStrokes[(pick >> (3 * k)) % std::size(kStrokes)];
            rects.push_back(
                XRectangle{static_cast<short>(x + st.x), static_cast<short>(y + st.y), st.w, st.h});
          }
        }
        x += 7;  // the space between words
      }
    }
    XSetForeground(d_, gc_, 0x202020u);
    XFillRectangles(d_, page_, gc_, rects.data(), static_cast<int>(rects.size()));
  }

  Display* d_;
  Scene scene_;
  ::Window w_ = 0;
  GC gc_{};
  Pixmap row_ = 0, page_ = 0;
  int period_ = 1;  // the page's height of repetition, where it scrolls around
  bool page_shown_ = false;
};

// Reads the number back from a screen until told to stop: the first time each
// number shows, and how long each poll (one row of the screen, across the
// middle of the numbers' row of `row_height`) took. The numbers are looked
// for at `scale` of their painted place (a viewer that shows the picture
// smaller).
void read_back(const std::string& display, double scale, int row_height, const std::atomic<bool>& stop,
               std::map<std::uint32_t, Clock::time_point>& seen, std::vector<double>& poll_ms,
               std::mutex& mu) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  std::optional<std::uint32_t> last;
  std::vector<double> polls;
  const int row_y = static_cast<int>(row_height / 2 * scale);
  const auto width = static_cast<unsigned>(std::ceil(kRowWidth * scale));
  while (!stop) {
    const auto before = Clock::now();
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, row_y, width, 1, AllPlanes, ZPixmap);
    const auto now = Clock::now();
    if (!img) continue;
    polls.push_back(ms_since(before, now));
    std::uint32_t code = 0;
    for (int b = 0; b < frame_code::kBits; ++b) {
      const int x = static_cast<int>((b * kBlock + kBlock / 2) * scale);
      if (((XGetPixel(img, x, 0) >> 8) & 255) > 128) code |= 1u << b;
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
  Latency host, viewer;         // sent → shown, from the warm-up on
  int numbers = 0;              // painted after the warm-up
  // From the first paint (the warm-up's) to the first number after it the
  // viewer's screen showed, and the longest stretch from that paint to the
  // last in which it showed no new number; the whole painting when it
  // showed none.
  double first_ms = 0, stall_ms = 0;
  // The share of those never seen on the viewer's screen.
  double lost() const { return numbers ? 1.0 - static_cast<double>(viewer.ms.size()) / numbers : 0; }
  // Those seen, a second of the run.
  double delivered_per_s() const { return static_cast<double>(viewer.ms.size()) / kRunSeconds; }
};

// Paints the scene's warm-up and run numbers at its rate on the host and
// collects, for each number, when it showed on the host's own screen and on
// the viewer's (read at `viewer_scale`).
Painted paint_and_read(const Scene& scene = {}, double viewer_scale = 1.0) {
  Painter painter(g_world->host_x->display(), scene);
  std::atomic<bool> stop{false};
  std::mutex mu;
  Painted out;
  std::vector<double> host_polls;
  std::thread host_reader([&] {
    read_back(g_world->host_x->display(), 1.0, scene.row_height, stop, out.on_host, host_polls, mu);
  });
  std::thread viewer_reader([&] {
    read_back(g_world->viewer_x->display(), viewer_scale, scene.row_height, stop, out.on_viewer, out.poll_ms,
              mu);
  });
  const auto start = Clock::now();
  const int warmup = scene.warmup(), total = warmup + scene.frames();
  for (int n = 0; n < total; ++n) {
    // Each number a little after its tick, by a fraction of half a frame
    // interval that sweeps evenly (the golden-ratio sequence): paints fall at
    // every phase of a capture's own clock, so where a run happens to start
    // does not decide how long each one waits for the next grab.
    const double late = std::fmod(n * 0.6180339887, 1.0) * 0.5;
    std::this_thread::sleep_until(start + std::chrono::microseconds(
                                              static_cast<std::int64_t>(1e6 * (n + late) / scene.fps)));
    const auto k = static_cast<std::uint32_t>(n);
    out.sent[k] = Clock::now();
    painter.paint(k);
    out.painted[k] = Clock::now();
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  host_reader.join();
  viewer_reader.join();
  out.numbers = scene.frames();
  for (auto [seen, into] : {std::pair{&out.on_host, &out.host}, std::pair{&out.on_viewer, &out.viewer}}) {
    for (const auto& [n, at] : *seen) {
      if (n < static_cast<std::uint32_t>(warmup)) continue;
      if (auto s = out.sent.find(n); s != out.sent.end() && at >= s->second) into->ms.push_back(ms_since(s->second, at));
    }
  }
  // Every sighting on the viewer's screen after its number's paint (one
  // left there from an earlier run comes before it), in time order; not the
  // first number's, whose blocks are all dark as any dark screen is.
  std::vector<Clock::time_point> shown;
  for (const auto& [n, at] : out.on_viewer) {
    if (n == 0) continue;
    if (auto s = out.sent.find(n); s != out.sent.end() && at >= s->second) shown.push_back(at);
  }
  std::sort(shown.begin(), shown.end());
  const auto first_paint = out.sent.begin()->second, last_paint = out.sent.rbegin()->second;
  if (shown.empty()) {
    out.first_ms = out.stall_ms = ms_since(first_paint, last_paint);
  } else {
    out.first_ms = out.stall_ms = ms_since(first_paint, shown.front());
    for (std::size_t i = 1; i < shown.size(); ++i)
      out.stall_ms = std::max(out.stall_ms, ms_since(shown[i - 1], shown[i]));
    out.stall_ms = std::max(out.stall_ms, ms_since(shown.back(), last_paint));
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

// The stages a number passes on its way, in order.
constexpr const char* kStageNames[] = {
    "painted -> grabbed (host: wait for the capture)",
    "grabbed -> converted (host: colour conversion)",
    "converted -> encoded (host: encoder)",
    "encoded -> sent (host: RTP written to the intake)",
    "sent -> first packet read (intake, session, viewer)",
    "read -> decoded (renderer)",
    "decoded -> queued (renderer)",
    "queued -> drawn (renderer)",
    "drawn -> swapped (renderer)",
    "swapped -> visible in the read-back",
    "painted -> visible, these numbers",
};
constexpr std::size_t kStageCount = std::size(kStageNames);
using StageP50 = std::array<double, kStageCount>;

// Prints where the numbers of `run` spent their time; each stage's p50,
// nothing when the frames could not be followed.
std::optional<StageP50> print_breakdown(const Painted& run, const Scene& scene, const std::string& host_log,
                                        const std::string& viewer_log) {
  const auto poll = Latency{run.poll_ms};
  std::printf("  read-back: one 1280-pixel row per poll, p50_ms %.3f p95_ms %.3f per poll, %zu polls\n", poll.p(0.5),
              poll.p(0.95), run.poll_ms.size());
  const auto host = host_times(host_log);
  const auto render = render_times(viewer_log);
  const auto fps = stream_fps(g_world->host->log());
  if (host.empty() || render.empty() || !fps) {
    std::printf("  breakdown: no frame times (host %zu, renderer %zu lines)\n", host.size(), render.size());
    return std::nullopt;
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
  if (votes.empty()) return std::nullopt;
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
      if (n < static_cast<std::uint32_t>(scene.warmup())) continue;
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
  std::printf("  breakdown over %zu of %zu numbers followed through both sides (stream %d fps):\n", best.total.size(),
              run.viewer.ms.size(), *fps);
  if (best.total.empty()) return std::nullopt;
  const std::vector<double>* in_order[] = {&best.grab, &best.convert, &best.encode, &best.send,
                                           &best.read, &best.decode,  &best.queue,  &best.draw,
                                           &best.swap, &best.visible, &best.total};
  static_assert(std::size(in_order) == kStageCount);
  StageP50 p50{};
  for (std::size_t i = 0; i < kStageCount; ++i) {
    p50[i] = frame_code::percentile(*in_order[i], 0.5);
    std::printf("  stage %-52s p50_ms %6.2f p95_ms %6.2f\n", kStageNames[i], p50[i],
                frame_code::percentile(*in_order[i], 0.95));
  }
  return p50;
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
    print_breakdown(run, Scene{}, g_world->host->log().substr(host_from), g_world->viewer->log().substr(viewer_from));
  }
  viewer.send("stop " + std::to_string(id));
  (void)viewer.next("stopped ");
}

// ---- Ours and two reference pairs, interleaved -------------------------------
//
// Each pair shows the host's screen on the viewer's across the same veth pair:
// ours (the play), x11vnc serving the host's screen to TigerVNC's viewer, and
// the stock GStreamer pair (ximagesrc → x264enc ultrafast zerolatency → RTP →
// avdec_h264 → ximagesink). A scene's rounds run pair after pair, the order
// turned by one each repetition, so the machine's load falls on all alike.
// Each round: glass to glass p50 and p95, the share of numbers never shown
// and those shown a second, how long the first took to show and the longest
// stretch without a new one, the CPU seconds of each side's processes and
// the bytes that reached the viewer's side of the wire and the datagrams
// its side dropped at a full receive buffer. The X servers' own work is in
// no pair's figures.

constexpr int kRepetitions = 3;
// QUILLORY_BENCH_REPETITIONS (a number from 1 to 9) shortens or lengthens a
// run; unset or unreadable, kRepetitions.
int repetitions() {
  const auto text = quillory_base::sys::env("QUILLORY_BENCH_REPETITIONS");
  if (!text || text->size() != 1 || (*text)[0] < '1' || (*text)[0] > '9') return kRepetitions;
  return (*text)[0] - '0';
}
constexpr std::uint16_t kVncPort = 5959, kGstPort = 5960;
constexpr auto kPairSettle = 3s;  // connected, the first full picture shown, past the first rate steps
constexpr auto kStill = 30s;
// A round takes well under half a minute; the busy threads of a scene's
// loaded rounds end by themselves after this much a round, whatever
// happens to the rounds.
constexpr auto kLoadPerRound = 40s;
// Past the painting's start, the longest a pair may show no new number
// before its round counts as idle.
constexpr auto kIdleLimit = 1s;
// How long the GStreamer receiver may take to listen.
constexpr auto kReceiverLimit = 10s;

// CPU seconds (user and system) of `pid` and every process below it, with
// the children each has waited for: a child that ended during a round (the
// mode watch's xrandr, say) still counts.
double cpu_seconds(pid_t pid) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  long long sum = 0;
  for (pid_t p : quillory_testing::process_tree(pid)) sum += quillory_testing::cpu_ticks(p).value_or(0);
  return static_cast<double>(sum) / tick;
}

class Pair {
 public:
  virtual ~Pair() = default;
  virtual const char* name() const = 0;
  // Shows the host's screen on the viewer's; false when it cannot.
  virtual bool start(const Scene& scene) = 0;
  virtual void stop() = 0;
  // CPU seconds so far of each side's processes.
  virtual double host_cpu() = 0;
  virtual double viewer_cpu() = 0;
  // Where the viewer shows the picture, as a share of its painted size.
  virtual double viewer_scale(const Scene&) const { return 1.0; }
};

// QUILLORY_BENCH_GAME=1 plays our pair in game mode (the encoder's
// low-latency settings) instead of the default.
bool game_mode() {
  return quillory_base::sys::env("QUILLORY_BENCH_GAME") == std::optional<std::string_view>("1");
}

class Ours : public Pair {
 public:
  const char* name() const override { return "quillory"; }
  bool start(const Scene&) override {
    auto& viewer = *g_world->viewer;
    viewer.send(fv::play_line(g_world->host_id, g_world->host_password(), game_mode()));
    auto answer = viewer.next("play-");
    if (!answer || !answer->starts_with("ok ")) return false;
    (void)viewer.next("event conn-phase ");
    id_ = nlohmann::json::parse(answer->substr(3))["id"].get<std::uint64_t>();
    if (viewer.next("event play-ready ") != std::to_string(id_)) return false;
    std::this_thread::sleep_for(kPairSettle);
    return true;
  }
  void stop() override {
    g_world->viewer->send("stop " + std::to_string(id_));
    (void)g_world->viewer->next("stopped ");
  }
  double host_cpu() override { return cpu_seconds(g_world->host->pid()); }
  double viewer_cpu() override { return cpu_seconds(g_world->viewer->pid()); }
  // The renderer's own window is 1280 × 720; a larger picture is drawn smaller.
  double viewer_scale(const Scene& s) const override { return std::min(1.0, 1280.0 / s.width); }

 private:
  std::uint64_t id_ = 0;
};

// A child of one of the world's namespaces, killed when dropped.
std::optional<proc::OwnedChild> spawn_in(const std::string& netns, const std::vector<std::string>& argv,
                                         const std::string& display) {
  const auto full = quillory_testing::Topology::exec_argv(netns, argv);
  proc::Command cmd(full.front());
  cmd.args(std::vector<std::string>(full.begin() + 1, full.end()))
      .env("DISPLAY", display)
      .stdout_to(proc::Stdio::Null)
      .stderr_to(proc::Stdio::Null)
      .die_with_parent();
  auto child = proc::OwnedChild::spawn(cmd);
  if (!child) return std::nullopt;
  return std::move(*child);
}

class ChildPair : public Pair {
 public:
  // A SIGTERM first, and a little time to go: x11vnc removes its
  // shared-memory segments on the way out, while those of one killed outright
  // stay behind (some forty a round) until the machine's limit refuses every
  // new one, and the pairs of later runs (ours among them) lose their
  // shared-memory paths or fail to start.
  void stop() override {
    for (auto* c : {&viewer_, &host_}) {
      if (*c) (void)(*c)->get().signal(SIGTERM);
    }
    for (auto* c : {&viewer_, &host_}) {
      if (*c) (void)quillory_testing::gone_within((*c)->get().pid(), 2s);
    }
    viewer_.reset();
    host_.reset();
  }
  double host_cpu() override { return host_ ? cpu_seconds(host_->get().pid()) : 0; }
  double viewer_cpu() override { return viewer_ ? cpu_seconds(viewer_->get().pid()) : 0; }

 protected:
  std::optional<proc::OwnedChild> host_, viewer_;
};

// x11vnc with its defaults, TigerVNC's viewer at the top left of the viewer's screen.
class Vnc : public ChildPair {
 public:
  const char* name() const override { return "vnc"; }
  bool start(const Scene& s) override {
    host_ = spawn_in(g_world->host_ns,
                     {"x11vnc", "-display", g_world->host_x->display(), "-listen", fv::kHostIp, "-rfbport",
                      std::to_string(kVncPort), "-nopw", "-forever", "-shared", "-quiet"},
                     g_world->host_x->display());
    if (!host_) return false;
    std::this_thread::sleep_for(2s);  // listening
    viewer_ = spawn_in(g_world->viewer_ns,
                       {"vncviewer", "-geometry", fmt::format("{}x{}+0+0", s.width, s.height), "-AlertOnFatalError=0",
                        std::string(fv::kHostIp) + "::" + std::to_string(kVncPort)},
                       g_world->viewer_x->display());
    if (!viewer_) return false;
    std::this_thread::sleep_for(kPairSettle);
    return true;
  }
};

// The stock GStreamer pair, its window at the top left of the viewer's
// screen. The receiver starts first and the sender only once it listens, so
// the stream's first picture (its key frame) is not lost; and the sender
// sends a key frame every two seconds, as a receiver that missed one would
// otherwise wait for x264's default of 250 frames.
class StockGst : public ChildPair {
 public:
  const char* name() const override { return "gstreamer"; }
  bool start(const Scene& s) override {
    viewer_ = spawn_in(g_world->viewer_ns,
                       {"gst-launch-1.0", "-q", "udpsrc", "port=" + std::to_string(kGstPort),
                        "caps=application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000", "!",
                        "rtph264depay", "!", "avdec_h264", "!", "videoconvert", "!", "ximagesink", "sync=false"},
                       g_world->viewer_x->display());
    if (!viewer_) return false;
    // The receiver's namespace as /proc shows it for the receiver itself.
    const pid_t receiver = viewer_->get().pid();
    const bool listening = quillory_testing::eventually(
        [&] {
          const auto sockets = quillory_testing::udp_sockets(receiver);
          return std::any_of(sockets.begin(), sockets.end(),
                             [](const auto& u) { return u.port == kGstPort; });
        },
        kReceiverLimit);
    if (!listening) {
      std::printf(
          "gstreamer: the receiver did not listen on %u within %lld s\n", kGstPort,
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kReceiverLimit).count()));
      return false;
    }
    host_ = spawn_in(g_world->host_ns,
                     {"gst-launch-1.0", "-q", "ximagesrc", "display-name=" + g_world->host_x->display(),
                      "use-damage=false", "show-pointer=true", "!",
                      fmt::format("video/x-raw,framerate={}/1", s.fps), "!", "videoconvert", "!", "x264enc",
                      "tune=zerolatency", "speed-preset=ultrafast", "bitrate=8000",
                      "key-int-max=" + std::to_string(2 * s.fps), "!", "rtph264pay", "config-interval=1",
                      "pt=96", "mtu=1200", "!", "udpsink", std::string("host=") + fv::kViewerIp,
                      "port=" + std::to_string(kGstPort), "sync=false"},
                     g_world->host_x->display());
    if (!host_) return false;
    std::this_thread::sleep_for(kPairSettle);
    return true;
  }
};

// Which scene and load a round ran under, as the ratios name them.
struct Tag {
  std::string scene, load;
  std::string str() const { return "[scene=" + scene + ",load=" + load + "]"; }
};

struct Round {
  std::string pair;
  double p50 = 0, p95 = 0, lost = 0, host_cpu = 0, viewer_cpu = 0, seconds = 0, mbytes = 0;
  double delivered_s = 0;             // numbers shown on the viewer's screen, a second of the run
  std::int64_t udp_drops = -1;        // datagrams the viewer's side dropped at a full receive buffer
  double first_ms = 0, stall_ms = 0;  // as Painted's
  double host_fps = -1;            // ours: pictures the host grabbed and sent per second of painting
  double load = 0;                 // the machine's load average of the last minute, at the round's end
  bool started = true;
  std::string trouble{};  // why its figures are not the pair's: it did not start or idled; empty if they are
  std::optional<StageP50> stages{};  // ours: where the numbers spent their time
};

// The UDP datagrams the viewer's namespace has dropped so far for want of
// room in a socket's receive buffer (RcvbufErrors of /proc/net/snmp, whose
// "Udp:" rows are the names and then the counts); none where it cannot be read.
std::optional<std::uint64_t> viewer_udp_drops() {
  std::istringstream snmp(g_world->topo.exec(g_world->viewer_ns, {"cat", "/proc/net/snmp"}));
  std::vector<std::string> names;
  for (std::string line; std::getline(snmp, line);) {
    if (!line.starts_with("Udp: ")) continue;
    std::istringstream row(line.substr(5));
    std::vector<std::string> fields{std::istream_iterator<std::string>(row),
                                    std::istream_iterator<std::string>()};
    if (names.empty()) {
      names = std::move(fields);
      continue;
    }
    const auto at = std::find(names.begin(), names.end(), "RcvbufErrors");
    const auto i = static_cast<std::size_t>(at - names.begin());
    if (at == names.end() || i >= fields.size()) return std::nullopt;
    return std::stoull(fields[i]);
  }
  return std::nullopt;
}

std::size_t host_grabs(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("libav host frame-times "); at != std::string::npos;
       at = log.find("libav host frame-times ", at + 1)) {
    ++n;
  }
  return n;
}

Round run_round(Pair& pair, const Scene& scene, const Tag& tag) {
  const std::string label = tag.str();
  if (!pair.start(scene)) {
    std::printf("round %s %s: did not start\n", label.c_str(), pair.name());
    pair.stop();
    return Round{.pair = pair.name(), .started = false, .trouble = "did not start"};
  }
  const bool ours = std::string_view(pair.name()) == "quillory";
  const auto rx0 = g_world->viewer_received();
  const double h0 = pair.host_cpu(), v0 = pair.viewer_cpu();
  const auto drops0 = viewer_udp_drops();
  const std::size_t host_from = g_world->host->log().size(), viewer_from = g_world->viewer->log().size();
  const auto t0 = Clock::now();
  const Painted run = paint_and_read(scene, pair.viewer_scale(scene));
  Round r{.pair = pair.name()};
  r.seconds = ms_since(t0, Clock::now()) / 1000;
  r.host_cpu = pair.host_cpu() - h0;
  r.viewer_cpu = pair.viewer_cpu() - v0;
  r.mbytes = static_cast<double>(g_world->viewer_received().bytes - rx0.bytes) / 1e6;
  if (const auto drops = viewer_udp_drops(); drops && drops0)
    r.udp_drops = static_cast<std::int64_t>(*drops - *drops0);
  r.p50 = run.viewer.p(0.5);
  r.p95 = run.viewer.p(0.95);
  r.lost = run.lost();
  r.delivered_s = run.delivered_per_s();
  r.first_ms = run.first_ms;
  r.stall_ms = run.stall_ms;
  const double idle_ms = std::chrono::duration<double, std::milli>(kIdleLimit).count();
  if (run.viewer.ms.empty()) {
    r.trouble = "showed no number";
  } else if (run.first_ms > idle_ms) {
    r.trouble = fmt::format("idle, its first number {:.0f} ms after the painting began", run.first_ms);
  } else if (run.stall_ms > idle_ms) {
    r.trouble = fmt::format("idle, no new number for {:.0f} ms", run.stall_ms);
  }
  r.load = quillory_testing::bench::load_average_1min();
  const std::string host_log = g_world->host->log().substr(host_from);
  const std::string viewer_log = g_world->viewer->log().substr(viewer_from);
  if (ours && !run.sent.empty()) {
    // Over the painting only (the first number's tick to one interval past
    // the last's), not the quiet tail of the round: a host that grabs every
    // painted picture shows the scene's rate.
    const double painting = ms_since(run.sent.begin()->second, run.sent.rbegin()->second) / 1000 + 1.0 / scene.fps;
    r.host_fps = static_cast<double>(host_grabs(host_log)) / painting;
  }
  pair.stop();
  std::printf(
      "round %-32s %-10s p50_ms %6.1f p95_ms %6.1f lost %5.1f%% delivered_s %5.1f of %d first_ms %5.0f "
      "stall_ms %5.0f udp_drops %lld host_cpu_s %6.2f (%5.1f%%) viewer_cpu_s %6.2f (%5.1f%%) "
      "wire_mbit_s %6.2f%s load %s%s\n",
      label.c_str(), r.pair.c_str(), r.p50, r.p95, 100 * r.lost, r.delivered_s, scene.fps, r.first_ms,
      r.stall_ms, static_cast<long long>(r.udp_drops), r.host_cpu, 100 * r.host_cpu / r.seconds, r.viewer_cpu,
      100 * r.viewer_cpu / r.seconds, r.mbytes * 8 / r.seconds,
      r.host_fps >= 0 ? fmt::format(" host_fps {:.1f}", r.host_fps).c_str() : "",
      quillory_testing::bench::load_average().c_str(), r.trouble.empty() ? "" : (": " + r.trouble).c_str());
  if (ours) r.stages = print_breakdown(run, scene, host_log, viewer_log);
  std::fflush(stdout);
  return r;
}

double median(std::vector<double> v) { return v.empty() ? 0 : frame_code::percentile(v, 0.5); }

struct Medians {
  double p50 = 0, p95 = 0, lost = 0, delivered_s = 0, host_cpu = 0, viewer_cpu = 0, mbit_s = 0, host_fps = -1;
  double load_low = 0, load_high = 0;  // the range of the rounds' load averages
};
// Over the pair's rounds that started.
Medians medians_of(const std::vector<Round>& rounds, const std::string& pair) {
  std::vector<double> p50, p95, lost, delivered, hc, vc, mb, fps, load;
  for (const auto& r : rounds) {
    if (r.pair != pair || !r.started) continue;
    p50.push_back(r.p50);
    p95.push_back(r.p95);
    lost.push_back(r.lost);
    delivered.push_back(r.delivered_s);
    hc.push_back(r.host_cpu / r.seconds);
    vc.push_back(r.viewer_cpu / r.seconds);
    mb.push_back(r.mbytes * 8 / r.seconds);
    load.push_back(r.load);
    if (r.host_fps >= 0) fps.push_back(r.host_fps);
  }
  Medians m{.p50 = median(p50),
            .p95 = median(p95),
            .lost = median(lost),
            .delivered_s = median(delivered),
            .host_cpu = median(hc),
            .viewer_cpu = median(vc),
            .mbit_s = median(mb),
            .host_fps = fps.empty() ? -1 : median(fps)};
  if (!load.empty()) {
    m.load_low = *std::min_element(load.begin(), load.end());
    m.load_high = *std::max_element(load.begin(), load.end());
  }
  return m;
}

// Why the pair's figures among `rounds` are not its own: how many of its
// rounds did not start or idled, and the first such; empty when none did.
std::string trouble_of(const std::vector<Round>& rounds, const std::string& pair) {
  std::size_t n = 0, bad = 0;
  std::string first;
  for (const auto& r : rounds) {
    if (r.pair != pair) continue;
    ++n;
    if (r.trouble.empty()) continue;
    if (bad++ == 0) first = r.trouble;
  }
  if (n == 0) return pair + " ran no round";
  return bad ? fmt::format("{} in {} of {} rounds ({})", pair, bad, n, first) : "";
}

// Busy threads on every core this process may run on but two, until dropped
// or until `limit` has passed, whichever comes first (a round that hangs
// never leaves the machine loaded). Each runs the same loop at nice 0, the
// nice of every pair's processes: whichever pair runs meets the same load,
// taking its fair share of the cores (at nice 19 it would yield to them all
// and leave each pair the cores it wants).
class Load {
 public:
  static constexpr int kNice = 0;

  explicit Load(Clock::duration limit) {
    const unsigned cores = usable_cores();
    const unsigned n = cores > 2 ? cores - 2 : 1;
    const auto until = Clock::now() + limit;
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([until](std::stop_token stop) {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);  // this thread only
        volatile std::uint64_t x = 0;
        while (!stop.stop_requested() && Clock::now() < until) {
          for (int k = 0; k < 100'000; ++k) x = x + 1;
        }
      });
    }
  }
  std::size_t size() const { return threads_.size(); }
  // The cores of this process's affinity (those a `taskset` left it).
  static unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
  }

 private:
  std::vector<std::jthread> threads_;
};

// The scene's rounds, `repetitions` times over the pairs, the order turned
// each time; the medians of each pair and of our stages.
std::vector<Round> rounds(const Scene& scene, const Tag& tag, int repetitions) {
  const std::string label = tag.str();
  Ours ours;
  Vnc vnc;
  StockGst gst;
  std::vector<Pair*> pairs{&ours, &vnc, &gst};
  std::vector<Round> out;
  for (int rep = 0; rep < repetitions; ++rep) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      out.push_back(run_round(*pairs[(i + static_cast<std::size_t>(rep)) % pairs.size()], scene, tag));
    }
  }
  for (const char* name : {"quillory", "vnc", "gstreamer"}) {
    const Medians m = medians_of(out, name);
    const std::string trouble = trouble_of(out, name);
    std::printf(
        "median %-32s %-10s p50_ms %6.1f p95_ms %6.1f lost %5.1f%% delivered_s %5.1f host_cpu %5.1f%% "
        "viewer_cpu %5.1f%% wire_mbit_s %6.2f%s load %.1f-%.1f%s\n",
        label.c_str(), name, m.p50, m.p95, 100 * m.lost, m.delivered_s, 100 * m.host_cpu, 100 * m.viewer_cpu,
        m.mbit_s, m.host_fps >= 0 ? fmt::format(" host_fps {:.1f}", m.host_fps).c_str() : "", m.load_low,
        m.load_high, trouble.empty() ? "" : (": " + trouble).c_str());
  }
  std::vector<StageP50> stages;
  for (const auto& r : out) {
    if (r.stages) stages.push_back(*r.stages);
  }
  if (!stages.empty()) {
    std::printf("median %s quillory stages, p50 of each round, over %zu rounds:\n", label.c_str(), stages.size());
    for (std::size_t i = 0; i < kStageCount; ++i) {
      std::vector<double> v;
      for (const auto& st : stages) v.push_back(st[i]);
      std::printf("  stage %-52s p50_ms %6.2f\n", kStageNames[i], median(v));
    }
  }
  std::fflush(stdout);
  return out;
}

// A still screen's share of a core on each side, the median of its rounds.
struct StillCpu {
  double host = 0, viewer = 0;
};

// Ours and the VNC pair on a still screen, `repetitions` times each: the share
// of a core each side spends, with the bytes that reached the viewer's namespace.
std::pair<StillCpu, StillCpu> still_rounds(int repetitions) {
  const auto seconds = static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStill).count());
  const auto measure = [&](Pair& pair) {
    std::vector<double> host, viewer, bytes;
    for (int rep = 0; rep < repetitions; ++rep) {
      if (!pair.start(Scene{})) {
        std::printf("still screen: %s did not start\n", pair.name());
        pair.stop();
        continue;
      }
      const double h0 = pair.host_cpu(), v0 = pair.viewer_cpu();
      const auto rx0 = g_world->viewer_received();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(kStill);
      const double s = ms_since(t0, Clock::now()) / 1000;
      host.push_back((pair.host_cpu() - h0) / s);
      viewer.push_back((pair.viewer_cpu() - v0) / s);
      bytes.push_back(static_cast<double>(g_world->viewer_received().bytes - rx0.bytes));
      pair.stop();
      std::printf("still screen %.0f s: %-9s host_cpu %.2f%% viewer_cpu %.2f%% of a core, %.0f bytes reached the "
                  "viewer's namespace, load %s\n",
                  s, pair.name(), 100 * host.back(), 100 * viewer.back(), bytes.back(),
                  quillory_testing::bench::load_average().c_str());
    }
    std::printf("median still screen %lld s over %zu rounds: %-9s host_cpu %.2f%% viewer_cpu %.2f%% of a core, %.0f "
                "bytes\n",
                seconds, host.size(), pair.name(), 100 * median(host), 100 * median(viewer), median(bytes));
    std::fflush(stdout);
    return host.empty() ? StillCpu{} : StillCpu{median(host), median(viewer)};
  };
  Ours ours;
  Vnc vnc;
  const StillCpu q = measure(ours);
  return {q, measure(vnc)};
}

// "ratio <name>[<tag>] <anchor / subject>"; "… false: <why>" instead when
// `why_false` says why the figures are not the pairs' own, or when one is missing.
void ratio(const std::string& name, const Tag& tag, double anchor, double subject,
           const std::string& why_false) {
  const std::string full = name + tag.str();
  if (!why_false.empty()) {
    std::printf("ratio %s false: %s\n", full.c_str(), why_false.c_str());
  } else if (anchor > 0 && subject > 0) {
    std::printf("ratio %s %.3f\n", full.c_str(), anchor / subject);
  } else {
    std::printf("ratio %s false: no figure (%.3f against %.3f)\n", full.c_str(), anchor, subject);
  }
}

// The ratios of one scene and load: ours against each reference.
void print_ratios(const Tag& tag, const std::vector<Round>& rounds) {
  const Medians q = medians_of(rounds, "quillory"), v = medians_of(rounds, "vnc"),
                g = medians_of(rounds, "gstreamer");
  const std::string ours = trouble_of(rounds, "quillory");
  const auto against = [&](const char* reference) {
    const std::string theirs = trouble_of(rounds, reference);
    return ours.empty() || theirs.empty() ? ours + theirs : ours + "; " + theirs;
  };
  const std::string vnc = against("vnc"), stock = against("gstreamer");
  ratio("glass_to_glass_vs_vnc", tag, v.p50, q.p50, vnc);
  ratio("glass_to_glass_vs_stock", tag, g.p50, q.p50, stock);
  ratio("delivered_vs_vnc", tag, q.delivered_s, v.delivered_s, vnc);
  ratio("delivered_vs_stock", tag, q.delivered_s, g.delivered_s, stock);
  ratio("host_cpu_vs_vnc", tag, v.host_cpu, q.host_cpu, vnc);
  ratio("viewer_cpu_vs_vnc", tag, v.viewer_cpu, q.viewer_cpu, vnc);
}

// QUILLORY_BENCH_SCENES (e.g. "1080p60", "720p30" or "text,still-strip")
// runs the pairs of the worlds and scenes it names only; unset, all.
bool scene_wanted(std::string_view world, std::string_view scene = {}) {
  const auto only = quillory_base::sys::env("QUILLORY_BENCH_SCENES");
  if (!only) return true;
  std::string_view rest = *only;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    if (name == world || (!scene.empty() && name == scene)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Whether any of the 720p world's scenes is wanted.
bool world_720p30_wanted() {
  return std::any_of(std::begin(k720p30Scenes), std::end(k720p30Scenes),
                     [](const Scene& s) { return scene_wanted("720p30", s.name); });
}

// The 720p30 world's pairs: each scene quiet and loaded, then ours on a
// still screen; the ratios of every scene and load last.
void pairs_720p30() {
  std::vector<std::pair<Tag, std::vector<Round>>> results;
  for (const Scene& scene : k720p30Scenes) {
    if (!scene_wanted("720p30", scene.name)) continue;
    std::printf("pairs 720p30 scene %s, load average %s\n", scene.name,
                quillory_testing::bench::load_average().c_str());
    const Tag quiet{scene.name, "quiet"}, loaded{scene.name, "nice0"};
    results.emplace_back(quiet, rounds(scene, quiet, repetitions()));
    Load load(kLoadPerRound * 3 * repetitions());
    std::printf("pairs 720p30 scene %s loaded: %zu busy threads at nice %d on %u cores, load average %s\n",
                scene.name, load.size(), Load::kNice, Load::usable_cores(),
                quillory_testing::bench::load_average().c_str());
    results.emplace_back(loaded, rounds(scene, loaded, repetitions()));
  }
  const auto [ours_still, vnc_still] = still_rounds(repetitions());
  for (const auto& [tag, rs] : results) print_ratios(tag, rs);
  // The VNC viewer spends next to nothing on a still screen: only the hosts compare.
  ratio("host_cpu_vs_vnc", Tag{"still", "quiet"}, vnc_still.host, ours_still.host, "");
}

// The 1080p60 world's pairs, quiet and loaded as the 720p30 world's, each
// summed up in a line; their ratios last.
void pairs_1080p60() {
  const Scene scene{
      .name = "stripes", .width = 1920, .height = 1080, .fps = 60, .page = Page::stripes, .scroll = true};
  const Tag quiet{"stripes-1080p60", "quiet"}, loaded{"stripes-1080p60", "nice0"};
  const auto summary = [](const Tag& tag, const std::vector<Round>& rs) {
    const Medians q = medians_of(rs, "quillory"), v = medians_of(rs, "vnc");
    std::printf("1080p60%s: ours p50 %.1f ms lost %.1f%% delivered_s %.1f, the host %.1f pictures/s; vnc p50 %.1f ms "
                "lost %.1f%% delivered_s %.1f\n",
                tag.str().c_str(), q.p50, 100 * q.lost, q.delivered_s, q.host_fps, v.p50, 100 * v.lost, v.delivered_s);
  };
  std::printf("pairs 1080p60 (a page of stripes scrolling at 60 fps), load average %s\n",
              quillory_testing::bench::load_average().c_str());
  const auto quiet_rounds = rounds(scene, quiet, repetitions());
  summary(quiet, quiet_rounds);
  std::vector<Round> loaded_rounds;
  {
    Load load(kLoadPerRound * 3 * repetitions());
    std::printf("pairs 1080p60 loaded: %zu busy threads at nice %d on %u cores, load average %s\n", load.size(),
                Load::kNice, Load::usable_cores(), quillory_testing::bench::load_average().c_str());
    loaded_rounds = rounds(scene, loaded, repetitions());
  }
  summary(loaded, loaded_rounds);
  print_ratios(quiet, quiet_rounds);
  print_ratios(loaded, loaded_rounds);
}

BENCHMARK(BM_RendererGlassToGlass)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstViewGlassToGlass)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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
    int rc = 0;
    {
      fv::World world;
      g_world = &world;
      rc = quillory_testing::bench::run_and_report(
          argc, argv,
          {{"start_to_play_ready", "BM_Connect", "BM_StartToPlayReady"},
           {"first_view_glass_to_glass", "BM_RendererGlassToGlass", "BM_FirstViewGlassToGlass"}});
      if (world_720p30_wanted()) pairs_720p30();
      g_world = nullptr;
    }
    if (scene_wanted("1080p60")) {
      fv::World world("1920x1080x24");
      g_world = &world;
      pairs_1080p60();
      g_world = nullptr;
    }
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "first view: %s\n", e.what());
    return 1;
  }
}
