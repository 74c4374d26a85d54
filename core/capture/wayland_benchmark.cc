// RTP packet rate of the in-process Wayland capture: a 1280x720 test screen
// at 30 frames per second in a private PipeWire, shared through the scripted
// portal, read by the capture's pipeline (x264 at 8 Mbit/s) and sent to a
// loopback socket. The anchor is gst-launch-1.0 running the same description
// (same node, its own PipeWire connection) in the same run. Each repetition
// times kPackets packets after the first one arrived.
//   ratio wayland_rtp_packets <our packets per second / gst-launch-1.0's>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "core/capture/wayland.h"
#include "core/pipeline/gst.h"
#include "testing/bench/ratio.h"
#include "testing/child.h"
#include "testing/pipewire.h"
#include "testing/rtp_video.h"
#include "testing/screencast_double.h"
#include "testing/xvfb.h"

namespace {

namespace capture = quillory_core::capture;
namespace gst = quillory_core::pipeline::gst;
using namespace quillory_base::short_names;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPackets = 2000;
constexpr std::uint32_t kKbps = 8000;

std::optional<quillory_testing::DbusSession> g_bus;
std::unique_ptr<quillory_testing::PipeWire> g_pw;
std::unique_ptr<quillory_testing::ScreencastDouble> g_desk;
std::unique_ptr<rt::Runtime> g_runtime;
std::uint32_t g_node = 0;  // the screen of the running repetition

// A fresh screen for each repetition, so no run reads a node that an earlier
// reader has just left.
bool new_screen(benchmark::State& state) {
  g_pw->stop_screens();
  auto node = g_pw->add_screen("bench-screen", 1280, 720);
  if (!node) {
    state.SkipWithError(node.error().c_str());
    return false;
  }
  g_node = *node;
  g_desk->set_portal_streams({g_node});
  return true;
}

std::string encoder() {
  return *gst::encoder_fragment(quillory_core::pipeline::GstEncoder::X264, quillory_core::pipeline::VCodec::H264,
                                kKbps, 30);
}

// Seconds for kPackets datagrams after the first; none if the stream stalled.
std::optional<double> time_packets(quillory_testing::UdpIntake& rx) {
  if (!rx.receive(10s)) return std::nullopt;
  const auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i)
    if (!rx.receive(5s)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_GstLaunchRtp(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    if (!new_screen(state)) return;
    state.ResumeTiming();
    auto rx = quillory_testing::UdpIntake::bind();
    const int fd = g_pw->connect();
    std::istringstream words(gst::wayland_pipeline(fd, g_node, encoder(), "127.0.0.1", rx->port(), std::nullopt));
    std::vector<std::string> argv{"gst-launch-1.0", "-q"};
    for (std::string w; words >> w;) argv.push_back(w);
    auto child = quillory_testing::Child::spawn(argv, {fd});
    ::close(fd);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    auto seconds = time_packets(*rx);
    child->stop();
    if (!seconds) {
      state.SkipWithError("gst-launch-1.0 sent no stream");
      return;
    }
    state.SetIterationTime(*seconds / kPackets);
  }
}

void BM_InProcessCaptureRtp(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    if (!new_screen(state)) return;
    state.ResumeTiming();
    auto rx = quillory_testing::UdpIntake::bind();
    auto started =
        g_runtime->block_on(capture::start({.host = "127.0.0.1", .encoder = encoder(), .port = rx->port()}));
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    auto seconds = time_packets(*rx);
    g_runtime->block_on(std::move(*started->capture).stop());
    if (!seconds) {
      state.SkipWithError("the capture sent no stream");
      return;
    }
    state.SetIterationTime(*seconds / kPackets);
  }
}

BENCHMARK(BM_GstLaunchRtp)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InProcessCaptureRtp)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  auto bus = quillory_testing::DbusSession::start();
  if (!bus) {
    std::fprintf(stderr, "dbus: %s\n", bus.error().c_str());
    return 1;
  }
  g_bus.emplace(std::move(*bus));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", g_bus->address().c_str(), 1);
  auto pw = quillory_testing::PipeWire::start();
  if (!pw) {
    std::fprintf(stderr, "pipewire: %s\n", pw.error().c_str());
    return 1;
  }
  g_pw = std::move(*pw);
  quillory_testing::ScreencastScript script;
  script.mutter.present = false;
  script.portal.remote_fd = [] { return g_pw->connect(); };
  g_desk = std::make_unique<quillory_testing::ScreencastDouble>(script);
  g_runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.worker_threads = 2, .name = "bench"});

  const int rc = quillory_testing::bench::run_and_report(
      argc, argv, {{"wayland_rtp_packets", "BM_GstLaunchRtp", "BM_InProcessCaptureRtp"}});
  g_runtime.reset();
  g_desk.reset();
  g_pw.reset();
  g_bus.reset();
  return rc;
}
