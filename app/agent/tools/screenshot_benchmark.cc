// The screenshot tool's cost: one whole screenshot (display list, grab,
// JPEG size, id, base64 answer) against a bare one-frame ffmpeg x11grab to
// a JPEG of the same size on the same Xvfb; and the change test of two
// 64 × 36 grey thumbnails against a memcmp of their 2304 bytes. Prints
// "ratio agent_screenshot <value>" and "ratio agent_thumb_change <value>";
// higher is better.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "app/agent/tools/screenshot.h"
#include "base/proc/proc.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/agent/picture.h"
#include "testing/bench/ratio.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace {

namespace agent = quillory::agent;
using namespace quillory_base::short_names;

// One Xvfb for the whole program.
const std::optional<quillory_testing::Xvfb>& server() {
  static const std::optional<quillory_testing::Xvfb> x = [] {
    auto started = quillory_testing::Xvfb::start("1280x720x24");
    if (!started) return std::optional<quillory_testing::Xvfb>();
    ::setenv("DISPLAY", started->display().c_str(), 1);
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    return std::optional<quillory_testing::Xvfb>(std::move(*started));
  }();
  return x;
}

void BM_BareX11grab(benchmark::State& state) {
  if (!server()) return state.SkipWithError("no Xvfb");
  quillory_testing::TempDir dir;
  const std::string out = (dir.path() / "shot.jpg").string();
  for (auto _ : state) {
    proc::Command cmd("ffmpeg");
    cmd.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-i", server()->display(), "-frames:v", "1",
              "-vf", "scale='min(iw,1280)':-2", "-q:v", "4", out})
        .stdout_to(proc::Stdio::Null)
        .stderr_to(proc::Stdio::Null);
    auto child = proc::spawn(cmd);
    if (!child) return state.SkipWithError("no ffmpeg");
    benchmark::DoNotOptimize(child->wait());
  }
}

void BM_Screenshot(benchmark::State& state) {
  if (!server()) return state.SkipWithError("no Xvfb");
  quillory_base::rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2, .name = "bench"}};
  agent::App app;
  app.allow_agent = [] { return true; };
  app.runtime = &runtime;
  quillory::private_tmp::PrivateTmp private_tmp(quillory_base::rt::system_clock());
  app.private_tmp = &private_tmp;
  agent::View view;
  const json::Value args{{"max_width", 1280}};
  for (auto _ : state) {
    auto shot = runtime.block_on(agent::screenshot::take(app, view, args));
    if (!shot) return state.SkipWithError(shot.error().c_str());
    benchmark::DoNotOptimize(shot);
  }
}

std::vector<std::uint8_t> thumbnail(std::uint8_t seed) {
  std::vector<std::uint8_t> t(2304);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return t;
}

void BM_Memcmp2304(benchmark::State& state) {
  const auto a = thumbnail(0), b = thumbnail(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
  }
}

void BM_ThumbChange(benchmark::State& state) {
  const auto a = thumbnail(0), b = thumbnail(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(quillory_core::agent::picture::changed(a, b));
  }
}

BENCHMARK(BM_BareX11grab)->Repetitions(3)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Screenshot)->Repetitions(3)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcmp2304)->Repetitions(5);
BENCHMARK(BM_ThumbChange)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"agent_screenshot", "BM_BareX11grab", "BM_Screenshot"}, {"agent_thumb_change", "BM_Memcmp2304", "BM_ThumbChange"}});
}
