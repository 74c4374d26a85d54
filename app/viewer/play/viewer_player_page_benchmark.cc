// Benchmark of the in-page player in WebKitGTK: from the arrival of an access unit's marker packet
// at the page's media socket to the frame being drawn on the canvas, against the frame interval
// of the stream (30 fps). The real web-canvas relay feeds the session window's page from the
// embedded bundle; the page notes both moments on its own clock. Prints p50 and p99 and
// "ratio webkit_marker_to_draw_p50|p99 <frame interval / latency>" (1.0 = one frame).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "app/viewer/play/player_page_test_support.h"
#include "app/viewer/play/viewer.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/bench/ratio.h"
#include "testing/files.h"
#include "testing/frame_code.h"
#include "testing/webview.h"
#include "testing/xvfb.h"

namespace {

using namespace quillory_base::short_names;
namespace viewer = quillory::play::viewer;
namespace page = viewer::page;
using namespace std::chrono_literals;

constexpr int kFps = 30;
constexpr int kFrames = 300;
constexpr double kIntervalMs = 1000.0 / kFps;

// The latency instrument the Chromium benchmark injects too (see its header).
constexpr const char* kInstrumentPath = QUILLORY_UI_DIR "/tests/bench/player-latency-instrument.js";

struct Latency {
  double p50 = 0, p99 = 0;
  bool ok = false;
};
Latency g_latency;

// Streams the fixture at kFps through the relay into the page and pairs marker arrivals with draws.
Latency measure() {
  rt::Runtime runtime{{.worker_threads = 2}};
  page::VideoRelay play(runtime.executor());
  auto video = play.start();
  if (!video) {
    std::fprintf(stderr, "relay: %s\n", video.error().c_str());
    return {};
  }
  page::PlayerView view;
  if (!view.open(quillory_testing::slurp(kInstrumentPath) + page::bridge_script(video->ws_port, play.token))) return {};
  if (!quillory_testing::spin_until([&] { return play.set.video.receiver_count() == 1; }, 20s)) {
    std::fprintf(stderr, "the page never opened the media socket\n");
    return {};
  }
  const auto aus = page::access_units(page::split_annex_b(quillory_testing::slurp(QUILLORY_UI_DIR "/tests/fixtures/red-320x240.h264")));
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), video->udp_port);
    std::uint16_t seq = 7;
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; frame < kFrames; ++frame) {
      // the whole fixture over and over: each round begins with its key frame
      for (const auto& p : page::packetize(aus[static_cast<std::size_t>(frame) % aus.size()], seq, frame * 3000u))
        play.src.send_to(asio::buffer(p), to);
      next += std::chrono::microseconds(1'000'000 / kFps);
      std::this_thread::sleep_until(next);
    }
    done = true;
  });
  quillory_testing::spin_until([&] { return done.load(); }, 60s);
  sender.join();
  quillory_testing::spin_until([&] {
    auto n = view.js("return window.__lat.drawn;");
    return n.is_number() && n.get<int>() >= kFrames - static_cast<int>(aus.size());
  }, 5s);
  const auto lat = view.js("return { samples: window.__lat.samples, markers: window.__lat.markers, drawn: window.__lat.drawn };");
  if (!lat.is_object()) return {};
  std::vector<double> ms = lat["samples"].get<std::vector<double>>();
  std::printf("frames sent %d, markers seen %d, frames drawn %d, measured %zu\n", kFrames, lat["markers"].get<int>(),
              lat["drawn"].get<int>(), ms.size());
  if (ms.empty()) return {};
  Latency out{quillory_testing::frame_code::percentile(ms, 0.5), quillory_testing::frame_code::percentile(ms, 0.99), true};
  std::printf("marker to drawn frame: p50 %.2f ms, p99 %.2f ms (frame interval %.2f ms)\n", out.p50, out.p99, kIntervalMs);
  return out;
}

void BM_FrameInterval(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(kIntervalMs / 1000);
}

void BM_WebkitMarkerToDrawP50(benchmark::State& state) {
  if (!g_latency.ok) state.SkipWithError("no measurement");
  for (auto _ : state) state.SetIterationTime(g_latency.p50 / 1000);
}

void BM_WebkitMarkerToDrawP99(benchmark::State& state) {
  if (!g_latency.ok) state.SkipWithError("no measurement");
  for (auto _ : state) state.SetIterationTime(g_latency.p99 / 1000);
}

BENCHMARK(BM_FrameInterval)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebkitMarkerToDrawP50)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebkitMarkerToDrawP99)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A private X server and bus for the web view, as the tests have.
  quillory_testing::Xvfb* xvfb = nullptr;
  quillory_testing::DbusSession* bus = nullptr;
  if (auto desktop = quillory_testing::start_desktop(xvfb, bus); !desktop) {
    std::fprintf(stderr, "no desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  g_latency = measure();
  const int rc = quillory_testing::bench::run_and_report(
      argc, argv,
      {{"webkit_marker_to_draw_p50", "BM_FrameInterval", "BM_WebkitMarkerToDrawP50"},
       {"webkit_marker_to_draw_p99", "BM_FrameInterval", "BM_WebkitMarkerToDrawP99"}});
  delete bus;
  delete xvfb;
  return rc;
}
