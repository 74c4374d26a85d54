// How much of a link the controller uses. For three simulated links
// (constant, stepped, lossy) the headline figure is the mean encoder rate over
// the link's capacity in steady state (windows at least 60 s after the last
// capacity change), through the ratio main: the anchor "runs" one second per
// iteration and the subject 1 ÷ that mean (manual time), so the printed ratio
// is the mean itself (aim: at least 0.8; 1.0 would be the whole link as
// media). Next to it, in the table, the raw loss on the link and the residual
// loss after the parity share, in percent of the data packets. The last figure
// is the cost of one frame through the controller against copying one
// 1200-byte packet.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "base/rt/clock.h"
#include "core/adapt/controller.h"
#include "core/adapt/link_sim.h"
#include "testing/bench/ratio.h"

namespace adapt = quillory_core::adapt;
namespace link_sim = adapt::link_sim;

namespace {

constexpr int kWindows = 450;    // 15 simulated minutes
constexpr double kSettleS = 60;  // steady state begins this long after a change

const std::array<link_sim::Step, 2> kSteps{link_sim::Step{300, 5000}, link_sim::Step{600, 12000}};

link_sim::Link link_of(int which) {
  switch (which) {
    case 1:
      return {.capacity_kbps = 20000, .steps = kSteps, .seed = 2};
    case 2:
      return {.capacity_kbps = 10000,
              .steps = {},
              .random_loss = 0.01,
              .burst_start = 0.0005,
              .burst_end = 0.3,
              .seed = 3};
    default:
      return {.capacity_kbps = 10000, .steps = {}, .seed = 1};
  }
}

struct Outcome {
  double rate_over_capacity = 0;
  double raw_loss = 0;
  double residual_loss = 0;
};

Outcome simulate(const link_sim::Link& link) {
  quillory_base::rt::ManualClock clock;
  const adapt::controller::ControllerParams params{.width = 1920,
                                                   .height = 1080,
                                                   .fps = 60,
                                                   .max_kbps = 30000,
                                                   .start_kbps = 0,
                                                   .startup_ticks = 12,
                                                   .codec = adapt::controller::VCodec::H264,
                                                   .recovery_base = 1,
                                                   .auto_ladder = true,
                                                   .game = false};
  link_sim::Simulator sim(clock, link, {}, params);
  double sum = 0;
  int n = 0;
  std::uint64_t sent = 0, lost = 0, unrecovered = 0;
  for (int i = 0; i < kWindows; ++i) {
    const link_sim::WindowReport& w = sim.run_window();
    double changed = 0;
    for (const auto& s : link.steps) {
      if (s.at_s < w.end_s) changed = s.at_s;
    }
    if (w.end_s - changed < kSettleS) continue;
    sum += static_cast<double>(w.encoder_rate) / w.capacity_kbps;
    ++n;
    sent += w.data_sent;
    lost += w.data_lost;
    unrecovered += w.data_unrecovered;
  }
  const double total = sent == 0 ? 1 : static_cast<double>(sent);
  return {n == 0 ? 0 : sum / n, lost / total, unrecovered / total};
}

void BM_Capacity(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(1.0);
}

void BM_EncoderRate(benchmark::State& state) {
  const link_sim::Link link = link_of(static_cast<int>(state.range(0)));
  Outcome o;
  for (auto _ : state) {
    o = simulate(link);
    state.SetIterationTime(o.rate_over_capacity > 0 ? 1.0 / o.rate_over_capacity : 1e9);
  }
  state.counters["rate_of_capacity"] = o.rate_over_capacity;
  state.counters["raw_loss_pct"] = o.raw_loss * 100;
  state.counters["residual_loss_pct"] = o.residual_loss * 100;
}

void BM_CopyPacket(benchmark::State& state) {
  std::array<unsigned char, 1200> from{}, to{};
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}

void BM_OnFrame(benchmark::State& state) {
  adapt::controller::Controller c({.max_kbps = 20000, .startup_ticks = 12});
  std::uint32_t ts = 0;
  double now = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.on_frame(ts, now));
    ts += 1500;
    now += 16.0 + static_cast<double>(ts % 7) * 0.1;  // a little jitter keeps the regression busy
  }
}

BENCHMARK(BM_Capacity)->DenseRange(0, 2)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EncoderRate)->DenseRange(0, 2)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CopyPacket);
BENCHMARK(BM_OnFrame);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"adapt_rate_of_capacity_constant", "BM_Capacity/0", "BM_EncoderRate/0"},
       {"adapt_rate_of_capacity_stepped", "BM_Capacity/1", "BM_EncoderRate/1"},
       {"adapt_rate_of_capacity_lossy", "BM_Capacity/2", "BM_EncoderRate/2"},
       {"adapt_on_frame", "BM_CopyPacket", "BM_OnFrame"}});
}
