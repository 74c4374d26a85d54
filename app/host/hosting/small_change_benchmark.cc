// What a small change costs the host: LibavHost on a private Xvfb screen
// (1920x1080) where a painter process recolours one 1280 × 40 strip over a
// busy background about 60 times a second and leaves the rest still, as a
// ticking status line or a typed line of text does.
//
// The host's CPU time per frame sent with the screen grabbed on change (the
// damaged rows grabbed and converted) against x11grab (QUILLORY_LIBAV_GRAB=
// x11grab: the whole picture grabbed and converted every frame interval),
// measured in the same run, both encoding with libx264 at low latency and
// sending RTP to a loopback socket:
//   ratio small_change_720p30 / small_change_1080p60 <x11grab CPU per frame / on change>
// The counter cpu_pct is the host's CPU time over the run's wall time.

#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/host/hosting/libav.h"
#include "app/host/hosting/libav_bench.h"
#include "testing/bench/ratio.h"
#include "testing/rtp_video.h"
#include "testing/xvfb.h"

#include <X11/Xlib.h>  // last: its macros
#include "testing/x11.h"

namespace {

namespace libav = quillory::host::libav;
namespace libav_bench = quillory::host::libav_bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<quillory_testing::Xvfb> g_xvfb;

// In the painter child: a background of 32 × 32 tiles of many colours once,
// then the strip (320, 520, 1280, 40) recoloured about every 16 ms.
void paint_strip(Display* d, Window w, GC gc, int width, int height) {
  for (int y = 0; y < height; y += 32) {
    for (int x = 0; x < width; x += 32) {
      XSetForeground(d, gc, (static_cast<unsigned long>(x * 7919 + y * 104729) * 2654435761u) & 0xffffff);
      XFillRectangle(d, w, gc, x, y, 32, 32);
    }
  }
  XSync(d, False);
  for (unsigned long n = 0;; ++n) {
    XSetForeground(d, gc, (n * 2654435761u) & 0xffffff);
    XFillRectangle(d, w, gc, 320, 520, 1280, 40);
    XSync(d, False);
    ::usleep(16000);
  }
}

using libav_bench::cpu_self;
using libav_bench::wait_frames;

// range(3): 1 grabs on change, 0 with x11grab.
void BM_SmallChange(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1)),
             fps = static_cast<std::uint32_t>(state.range(2));
  const bool on_change = state.range(3) != 0;
  const std::size_t frames = fps * 4;
  if (on_change) {
    ::unsetenv("QUILLORY_LIBAV_GRAB");
  } else {
    ::setenv("QUILLORY_LIBAV_GRAB", "x11grab", 1);
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    auto intake = quillory_testing::UdpIntake::bind();
    if (!intake) {
      state.SkipWithError("no intake");
      break;
    }
    quillory_base::rt::ThreadSet threads;
    auto host = libav::LibavHost::start(libav_bench::params(g_xvfb->display(), w, h, fps, intake->port()), threads);
    if (!host) {
      state.SkipWithError(host.error().c_str());
      break;
    }
    // Past the start and the first key frame: the steady state alone counts.
    if (!wait_frames(*intake, fps)) {
      state.SkipWithError("the stream stalled");
      break;
    }
    const double before = cpu_self();
    const auto t0 = Clock::now();
    const bool ok = wait_frames(*intake, frames);
    const double used = cpu_self() - before;
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    (*host)->stop();
    if (!ok) {
      state.SkipWithError("the stream stalled");
      break;
    }
    cpu += used;
    wall += took;
    state.SetIterationTime(used / static_cast<double>(frames));
  }
  ::unsetenv("QUILLORY_LIBAV_GRAB");
  if (wall > 0) state.counters["cpu_pct"] = 100 * cpu / wall;
}

BENCHMARK(BM_SmallChange)
    ->Args({1280, 720, 30, 0})
    ->Args({1280, 720, 30, 1})
    ->Args({1920, 1080, 60, 0})
    ->Args({1920, 1080, 60, 1})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!libav_bench::start_screen(g_xvfb)) return 1;
  quillory_testing::fork_painter(g_xvfb->display(), 0x202020, paint_strip);  // before any thread
  const int rc = quillory_testing::bench::run_and_report(
      argc, argv,
      {{"small_change_720p30", "BM_SmallChange/1280/720/30/0", "BM_SmallChange/1280/720/30/1"},
       {"small_change_1080p60", "BM_SmallChange/1920/1080/60/0", "BM_SmallChange/1920/1080/60/1"}});
  g_xvfb.reset();
  return rc;
}
