// Opus encoding of the USB speaker's 10 ms stereo frames at 128 kbit/s
// through the run-time loaded library, against the 10 ms of real time each
// frame stands for: the ratio says how many speakers one core could keep up
// with.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <thread>

#include "desktop_helper/linux/nanokvm.h"
#include "desktop_helper/linux/nanokvm/pcm.h"
#include "desktop_helper/linux/nanokvm/sound.h"
#include "testing/bench/ratio.h"

namespace nanokvm = quillory_desktop_helper::linux::nanokvm;
namespace pcm = nanokvm::pcm;
namespace sound = nanokvm::sound;

namespace {

void BM_TenMillisecondsOfRealTime(benchmark::State& state) {
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
BENCHMARK(BM_TenMillisecondsOfRealTime)->UseRealTime()->Repetitions(5)->Iterations(50);

void BM_OpusFrame(benchmark::State& state) {
  auto encoder = pcm::Opus::create(sound::kBitrate);
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  // A second of the test tone, encoded frame after frame.
  std::vector<std::int16_t> tone(2 * 48000);
  for (std::size_t i = 0; i < 48000; ++i) tone[2 * i] = tone[2 * i + 1] = nanokvm::tone_sample(i);
  std::array<std::uint8_t, sound::kMaxOpus> out{};
  std::size_t frame = 0;
  for (auto _ : state) {
    auto n = encoder->encode(std::span(tone).subspan(frame * 2 * sound::kFrameFrames, 2 * sound::kFrameFrames), out);
    benchmark::DoNotOptimize(n);
    frame = (frame + 1) % 100;
  }
}
BENCHMARK(BM_OpusFrame)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv, {{"kvm_opus_frame_vs_10ms", "BM_TenMillisecondsOfRealTime", "BM_OpusFrame"}});
}
