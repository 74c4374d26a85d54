// Multiplexing a video access unit into transport packets against copying
// the same bytes once, for a 200 KB key frame and a 20 KB frame.
//
//   ratio ts_video_200k <v>   memcpy time / TsMux::video time
//   ratio ts_video_20k <v>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "app/shared/recording/ts.h"
#include "testing/bench/ratio.h"

namespace {

namespace ts = quillory::recording::ts;

std::vector<std::uint8_t> unit(std::size_t size, std::uint8_t nal) {
  std::vector<std::uint8_t> u = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, nal};
  for (std::size_t i = u.size(); i < size; ++i) u.push_back(static_cast<std::uint8_t>(i * 31 + 7) | 1);
  return u;
}

void BM_Memcpy(benchmark::State& state) {
  const auto u = unit(static_cast<std::size_t>(state.range(0)), 0x65);
  std::vector<std::uint8_t> out(u.size());
  for (auto _ : state) {
    std::memcpy(out.data(), u.data(), u.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * u.size()));
}

void BM_TsMuxVideo(benchmark::State& state) {
  const auto u = unit(static_cast<std::size_t>(state.range(0)), 0x65);
  ts::TsMux mux(true, ts::kStreamTypeH264);
  ts::Buffer out;
  out.reserve(u.size() * 2);
  std::uint64_t time = 90'000;
  for (auto _ : state) {
    out.clear();
    mux.video(out, time += 3000, true, u);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * u.size()));
}

BENCHMARK(BM_Memcpy)->Arg(200 * 1024)->Arg(20 * 1024)->Repetitions(5);
BENCHMARK(BM_TsMuxVideo)->Arg(200 * 1024)->Arg(20 * 1024)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"ts_video_200k", "BM_Memcpy/204800", "BM_TsMuxVideo/204800"},
       {"ts_video_20k", "BM_Memcpy/20480", "BM_TsMuxVideo/20480"}});
}
