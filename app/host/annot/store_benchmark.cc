// What a refresh of the overlays costs for a full session: the view of an
// ink of 16,000 points and its JSON, against writing the same integers as
// one flat JSON array, and against the ticker's 33 ms tick.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "app/host/annot/annot.h"
#include "testing/bench/ratio.h"
#include "base/short_names.h"

namespace {

using namespace quillory::annot;
namespace data = wire::data;
using namespace quillory_base::short_names;

constexpr std::uint64_t kSid = 1;

// An ink at the point budget: strokes of 43 chunks of 48 points, then one
// stroke with the rest.
store::Store full_store(std::chrono::steady_clock::time_point now) {
  store::Store s;
  std::size_t left = store::kMaxPoints;
  for (std::uint32_t id = 1; left > 0; ++id) {
    for (std::uint16_t c = 0; c < store::kMaxChunks && left > 0; ++c) {
      const std::size_t n = std::min(left, store::kChunkPoints);
      data::AnnotStroke m{.id = id,
                          .color = 0x3366FF,
                          .width = 5,
                          .tool = 0,
                          .chunk = c,
                          .done = false,
                          .chunks = 0,
                          .pts = {}};
      for (std::size_t i = 0; i < n; ++i)
        m.pts.insert(m.pts.end(), {std::uint16_t(i * 97), std::uint16_t(i * 31)});
      now += std::chrono::seconds(1);  // the bucket never runs dry
      (void)s.apply(kSid, wire::DataMsg(std::move(m)), now);
      left -= n;
    }
  }
  return s;
}

void BM_FlatArrayJson(benchmark::State& state) {
  std::vector<std::uint16_t> values;
  for (std::size_t i = 0; i < store::kMaxPoints; ++i)
    values.insert(values.end(), {std::uint16_t(i * 97), std::uint16_t(i * 31)});
  for (auto _ : state) benchmark::DoNotOptimize(json::write(values));
}

void BM_InkViewJson(benchmark::State& state) {
  const auto now = std::chrono::steady_clock::now();
  const store::Store s = full_store(now);
  if (s.find(kSid)->points() != store::kMaxPoints) state.SkipWithError("the ink is not full");
  for (auto _ : state) {
    OverlayPayload payload{.inks = {s.find(kSid)->view(kSid, "Desk", now)}};
    benchmark::DoNotOptimize(json::write(payload));
  }
}

// The time the ticker sleeps between ticks.
void BM_Tick(benchmark::State& state) {
  for (auto _ : state) std::this_thread::sleep_for(kTick);
}

BENCHMARK(BM_FlatArrayJson)->Repetitions(5);
BENCHMARK(BM_InkViewJson)->Repetitions(5);
BENCHMARK(BM_Tick)->Iterations(10)->Repetitions(2);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"annot_ink_view_json", "BM_FlatArrayJson", "BM_InkViewJson"},
       {"annot_ink_view_json_vs_tick", "BM_Tick", "BM_InkViewJson"}});
}
