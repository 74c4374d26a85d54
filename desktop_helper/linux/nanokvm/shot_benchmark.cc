// Scaling a 1080p picture of the board to the agent's default 1280-wide
// screenshot, against one pass over its luma plane (the least any scaler
// reads): the ratio says how many passes the area scale costs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>

#include "desktop_helper/linux/nanokvm/shot.h"
#include "testing/bench/ratio.h"

namespace shot = quillory_desktop_helper::linux::nanokvm::shot;

namespace {

shot::Picture picture_1080p() {
  shot::Picture p;
  p.width = 1920;
  p.height = 1080;
  p.y_stride = 1920;
  p.uv_stride = 960;
  p.y.resize(p.y_stride * p.height);
  p.u.resize(p.uv_stride * p.height / 2);
  p.v.resize(p.uv_stride * p.height / 2);
  // A ramp, so no plane is uniform.
  for (std::size_t i = 0; i < p.y.size(); ++i) p.y[i] = static_cast<std::uint8_t>(i * 7 + i / 1920);
  for (std::size_t i = 0; i < p.u.size(); ++i) p.u[i] = static_cast<std::uint8_t>(i * 3), p.v[i] = static_cast<std::uint8_t>(i * 5);
  return p;
}

void BM_LumaPass(benchmark::State& state) {
  const auto p = picture_1080p();
  for (auto _ : state) {
    std::uint64_t sum = std::accumulate(p.y.begin(), p.y.end(), std::uint64_t{0});
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_LumaPass)->Repetitions(5);

void BM_Scale1080pTo1280(benchmark::State& state) {
  const auto p = picture_1080p();
  for (auto _ : state) {
    auto scaled = shot::scale(p, {}, 1280);
    benchmark::DoNotOptimize(scaled.pixels.data());
  }
}
BENCHMARK(BM_Scale1080pTo1280)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv, {{"kvm_scale_1080p_vs_luma_pass", "BM_LumaPass", "BM_Scale1080pTo1280"}});
}
