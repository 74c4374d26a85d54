// The cost of the "sdl-audio" thread's work per second of stereo audio: each
// 10 ms chunk resampled at the drift-controlled speed, queued on an SDL2
// device and the queue size checked, against a plain copy of the same PCM
// into the device queue. Times are the thread's CPU time.
// Counters: added_latency_ms (the resampler's delay, heard on top of the
// queue) and target_ms (the queue the player aims for).
// Ends with: ratio sdl_audio_resampled <plain queue CPU / resampled CPU>.

#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "app/viewer/controllers/sdl_audio.h"
#include "app/viewer/native_view/audio_player.h"
#include "testing/bench/ratio.h"

namespace {

namespace player = quillory::native_view::spawn::audio_player;
namespace sdl = quillory::controllers::sdl_audio;

constexpr int kChannels = 2;
constexpr int kChunksPerSecond = 100;

std::vector<float> one_second() {
  std::vector<float> pcm(48000 * kChannels);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i / kChannels) / 48000.0f);
  return pcm;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::span<const std::uint8_t> chunk_of(const std::vector<float>& pcm, int i) {
  const std::size_t bytes = 3840;
  return {reinterpret_cast<const std::uint8_t*>(pcm.data()) + static_cast<std::size_t>(i) * bytes, bytes};
}

void BM_QueuePlainCopy(benchmark::State& state) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  const auto pcm = one_second();
  auto dev = sdl::Device::open(kChannels);
  if (!dev) return state.SkipWithError(dev.error().c_str());
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    for (int i = 0; i < kChunksPerSecond; ++i) {
      dev->queue(chunk_of(pcm, i));
      benchmark::DoNotOptimize(dev->queued_bytes());
    }
    state.SetIterationTime(thread_cpu_seconds() - t0);
    dev->clear();
  }
}

void BM_QueueResampled(benchmark::State& state) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  const auto pcm = one_second();
  auto dev = sdl::Device::open(kChannels);
  if (!dev) return state.SkipWithError(dev.error().c_str());
  const auto sizes = player::sizes_for(kChannels);
  player::Resampler resampler(kChannels);
  std::size_t in_bytes = 0, out_bytes = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    float ratio = 1.0f;
    for (int i = 0; i < kChunksPerSecond; ++i) {
      const auto out = resampler.process(chunk_of(pcm, i), ratio);
      in_bytes += 3840;
      out_bytes += out.size();
      dev->queue(out);
      const auto step = player::drift_step(dev->queued_bytes(), sizes);
      if (step.clear) dev->clear();
      ratio = step.ratio;
    }
    state.SetIterationTime(thread_cpu_seconds() - t0);
    dev->clear();
  }
  // What went in and has not come out yet is the resampler's own delay.
  player::Resampler fresh(kChannels);
  std::size_t fin = 0, fout = 0;
  for (int i = 0; i < kChunksPerSecond; ++i) {
    fin += 3840;
    fout += fresh.process(chunk_of(pcm, i), 1.0f).size();
  }
  state.counters["added_latency_ms"] = static_cast<double>(fin - fout) / static_cast<double>(sizes.per_ms);
  state.counters["target_ms"] = sizes.target_ms;
  benchmark::DoNotOptimize(in_bytes + out_bytes);
}

BENCHMARK(BM_QueuePlainCopy)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(9);
BENCHMARK(BM_QueueResampled)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"sdl_audio_resampled", "BM_QueuePlainCopy", "BM_QueueResampled"}});
}
