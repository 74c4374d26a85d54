// A warm StartStream (the encoder choice validated, a stream running) to the
// first RTP packet of the new stream at the session's intake, through the
// real handler on a private Xvfb screen: forwarders, ffmpeg -encoders, the
// in-process encoder's start, the announcement, the first frame. The
// reference, in the same run: the ffmpeg program started to grab the same
// screen, encode it the same way and send RTP, timed to its first datagram.
//   ratio start_to_first_rtp <ffmpeg start to first RTP / warm StartStream to first RTP>
// and one line "stages start_to_first_rtp …" with where the time goes.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/host/hosting/handlers/stream.h"
#include "app/host/hosting/libav.h"
#include "app/shared/process/children.h"
#include "app/shared/process/encoders.h"
#include "base/proc/proc.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "core/service/media.h"
#include "proto/wire.h"
#include "testing/bench/ratio.h"
#include "testing/rtp_video.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

#include "app/host/hosting/handlers/stream_test_support.h"  // last: it brings in Xlib

namespace {

namespace handlers = quillory::host::handlers;
namespace libav = quillory::host::libav;
namespace mp = handlers::media_packets;
using namespace quillory_base::short_names;
namespace wire = quillory_core::service::wire;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<quillory_testing::Xvfb> g_xvfb;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The first video frame of every RTP stream (by SSRC) the session would send.
struct Intake {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::uint32_t> seen;                  // guarded by mu
  std::optional<Clock::time_point> first_new;    // guarded by mu: the first frame of an unseen SSRC
  void take(const mp::Frame& f) {
    if (f.size() < 13 || f[0] != quillory_core::service::media::kVideoKind) return;
    const std::uint32_t ssrc = quillory_proto::wire::get_be32(&f[9]);
    std::lock_guard lock(mu);
    if (seen.insert(ssrc).second && !first_new) {
      first_new = Clock::now();
      cv.notify_all();
    }
  }
  void arm() {
    std::lock_guard lock(mu);
    first_new.reset();
  }
  std::optional<Clock::time_point> wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return first_new.has_value(); });
    return first_new;
  }
};

wire::StreamReq request() {
  wire::StreamReq r = handlers::software_720p();
  r.quality = wire::QualityPref::Latency;
  return r;
}

struct Session {
  quillory::state::AppState state;
  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<Intake> intake = std::make_shared<Intake>();
  rt::Receiver<wire::DataMsg> data_rx;
  std::shared_ptr<quillory::process::StreamChildren> children;
  std::shared_ptr<quillory::state::Locked<std::shared_ptr<libav::LibavHost>>> libav;
  std::shared_ptr<mp::TaskList> tasks;
  quillory_core::service::host::OnStream on_stream;

  Session() {
    state.stream_cfg.display = g_xvfb->display();
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(256);
    data_rx = std::move(rx);
    auto ctx = handlers::StreamContext::for_session(
        {.state = &state, .runtime = &runtime, .sid = 1, .peer = "viewer", .peer_name_text = "host",
         .data_tx = std::move(tx), .media_tx = mp::MediaSender([in = intake](mp::Frame f) -> boost::asio::awaitable<mp::SendResult> {
           in->take(f);
           co_return mp::SendResult{};
         })});
    children = ctx.children;
    libav = ctx.libav;
    tasks = ctx.tasks;
    on_stream = handlers::make_on_stream(std::move(ctx));
  }
  ~Session() { handlers::end_stream(*children, *libav, *tasks); }
  // One start; the handler's time and the first RTP's, or none.
  std::optional<std::pair<double, double>> start() {
    intake->arm();
    const auto t0 = Clock::now();
    runtime.block_on(on_stream(request(), boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 9)));
    const auto returned = Clock::now();
    while (data_rx.try_recv()) {
    }
    const auto first = intake->wait();
    if (!first) return std::nullopt;
    return std::pair{ms_between(t0, returned), ms_between(t0, *first)};
  }
};

std::optional<Session> g_session;

struct Report {
  double best_total = 0, handler = 0;
};
Report g_report;

void BM_WarmStartStreamToFirstRtp(benchmark::State& state) {
  if (!g_session) {
    g_session.emplace();
    if (!g_session->start()) {  // the cold start: validation, first stream
      state.SkipWithError("the first stream did not start");
      return;
    }
  }
  for (auto _ : state) {
    const auto r = g_session->start();  // the same request again: a restart
    if (!r) {
      state.SkipWithError("no RTP from the restarted stream");
      return;
    }
    state.SetIterationTime(r->second / 1000);
    state.counters["handler_ms"] = r->first;
    state.counters["after_return_ms"] = r->second - r->first;
    if (g_report.best_total == 0 || r->second < g_report.best_total) g_report = {r->second, r->first};
  }
}

void BM_FfmpegStartToFirstRtp(benchmark::State& state) {
  for (auto _ : state) {
    auto intake = quillory_testing::UdpIntake::bind();
    if (!intake) {
      state.SkipWithError("no intake");
      return;
    }
    proc::Command cmd("ffmpeg");
    cmd.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-framerate", "30", "-draw_mouse",
              "1", "-i", g_xvfb->display(), "-vf", "scale=1280:720:flags=fast_bilinear,format=yuv420p", "-c:v",
              "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-b:v", "4000k", "-an", "-f",
              "rtp", "rtp://127.0.0.1:" + std::to_string(intake->port()) + "?pkt_size=1200"});
    cmd.stdout_to(proc::Stdio::Null).stderr_to(proc::Stdio::Null).stdin_from(proc::Stdio::Null);
    const auto t0 = Clock::now();
    auto child = proc::spawn(cmd);
    if (!child) {
      state.SkipWithError("ffmpeg did not start");
      return;
    }
    const auto got = intake->receive(10000ms);
    const auto t1 = Clock::now();
    (void)child->kill();
    (void)child->wait();
    if (!got) {
      state.SkipWithError("no RTP from ffmpeg");
      return;
    }
    state.SetIterationTime(ms_between(t0, t1) / 1000);
  }
}

BENCHMARK(BM_FfmpegStartToFirstRtp)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmStartStreamToFirstRtp)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Stages {
  double encoders = 1e9, ready = 1e9, stop = 1e9, xrandr = 1e9;
};

// The blocking stages of the handler on their own, in ms (best of 3).
Stages stage_times() {
  double encoders = 1e9, ready = 1e9, stop = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    (void)quillory::process::encoders_text("ffmpeg");
    encoders = std::min(encoders, ms_between(t0, Clock::now()));
    auto intake = quillory_testing::UdpIntake::bind();
    if (!intake) continue;
    libav::Params p;
    p.dest = "127.0.0.1:" + std::to_string(intake->port());
    p.display = g_xvfb->display();
    p.width = 1280;
    p.height = 720;
    p.fps = 30;
    p.kbps = 4000;
    p.low_latency = true;
    t0 = Clock::now();
    quillory_base::rt::ThreadSet threads;
    auto host = libav::LibavHost::start(p, threads);
    if (host) {
      ready = std::min(ready, ms_between(t0, Clock::now()));
      (void)intake->receive(2000ms);  // running
      t0 = Clock::now();
      (*host)->stop();
      stop = std::min(stop, ms_between(t0, Clock::now()));
    }
  }
  double xrandr = 1e9;  // one display lookup; a start makes several
  for (int i = 0; i < 3; ++i) {
    proc::Command cmd("xrandr");
    cmd.arg("--query").stdout_to(proc::Stdio::Null).stderr_to(proc::Stdio::Null);
    const auto t0 = Clock::now();
    if (auto child = proc::spawn(cmd); child && child->wait()) xrandr = std::min(xrandr, ms_between(t0, Clock::now()));
  }
  return {encoders, ready, stop, xrandr};
}

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("QUILLORY_LIBAV_HOST");
  quillory_testing::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  auto x = handlers::start_host_display();
  if (!x) {
    std::fprintf(stderr, "no Xvfb: %s\n", x.error().c_str());
    return 1;
  }
  g_xvfb.emplace(std::move(*x));
  const int rc = quillory_testing::bench::run_and_report(
      argc, argv, {{"start_to_first_rtp", "BM_FfmpegStartToFirstRtp", "BM_WarmStartStreamToFirstRtp"}});
  if (g_report.best_total > 0) {
    const Stages st = stage_times();
    std::printf(
        "stages start_to_first_rtp total_ms=%.1f | handler_ms=%.1f (old_encoder_stop_ms=%.1f ffmpeg_encoders_ms=%.1f "
        "libav_start_to_ready_ms=%.1f rest_ms=%.1f: forwarders, the display, panel and rotation lookups at "
        "xrandr_query_ms=%.1f each, announcement) | first_rtp_after_return_ms=%.1f\n",
        g_report.best_total, g_report.handler, st.stop, st.encoders, st.ready,
        g_report.handler - st.stop - st.encoders - st.ready, st.xrandr, g_report.best_total - g_report.handler);
  }
  g_session.reset();
  g_xvfb.reset();
  return rc;
}
