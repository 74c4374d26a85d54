// What a producer pays for Feed::send_packet while the recorder thread is
// stalled (its queue full, so every packet is dropped and counted), against
// one uncontended atomic increment: median and 99.9th percentile of the time
// per call, each taken over batches of 16 calls.
//
//   ratio send_packet_stalled_median <v>   atomic increment / send_packet
//   ratio send_packet_stalled_p999 <v>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/shared/recording/recorder.h"
#include "app/shared/recording/ts_file.h"
#include "testing/bench/ratio.h"
#include "testing/temp_dir.h"

namespace {

namespace recorder = quillory::recording::recorder;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 16;
constexpr int kBatches = 50'000;

struct Times {
  double median = 0, p999 = 0;  // seconds per call
};

template <class F>
Times measure(F&& call) {
  std::vector<double> per_call(kBatches);
  for (int b = 0; b < kBatches; ++b) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) call();
    per_call[static_cast<std::size_t>(b)] = std::chrono::duration<double>(Clock::now() - t0).count() / kBatch;
  }
  std::sort(per_call.begin(), per_call.end());
  return {per_call[per_call.size() / 2], per_call[per_call.size() * 999 / 1000]};
}

Times atomic_increment() {
  std::atomic<std::uint64_t> counter{0};
  return measure([&] { counter.fetch_add(1, std::memory_order_relaxed); });
}

// Holds the recorder thread in its first key-frame request.
struct Stall {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
};

Times send_packet_stalled() {
  quillory_testing::TempDir dir;
  const auto folder = dir.path();
  Stall stall;
  auto rec = recorder::Recorder::start({.folder = folder,
                                        .base_name = "bench",
                                        .on_event = {},
                                        .want_key_frame =
                                            [&stall] {
                                              std::unique_lock lock(stall.mu);
                                              stall.entered = true;
                                              stall.cv.notify_all();
                                              stall.cv.wait(lock, [&] { return stall.released; });
                                            },
                                        .output = std::make_shared<recorder::TsFiles>()});
  if (!rec) return {};
  {
    std::unique_lock lock(stall.mu);
    stall.cv.wait(lock, [&] { return stall.entered; });
  }
  recorder::Feed feed = rec->feed();
  std::vector<std::uint8_t> bytes(1200, 0x41);
  bytes[0] = 0x80;
  bytes[1] = 96;
  recorder::PacketBytes packet{bytes};
  for (std::size_t i = 0; i < recorder::kQueueCapacity; ++i) feed.video_packet(packet);
  const Times t = measure([&] { feed.video_packet(packet); });
  {
    std::lock_guard lock(stall.mu);
    stall.released = true;
    stall.cv.notify_all();
  }
  (void)rec->stop();
  return t;
}

void BM_AtomicIncrement_median(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(atomic_increment().median);
}
void BM_AtomicIncrement_p999(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(atomic_increment().p999);
}
void BM_SendPacketStalled_median(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(send_packet_stalled().median);
}
void BM_SendPacketStalled_p999(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(send_packet_stalled().p999);
}

BENCHMARK(BM_AtomicIncrement_median)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_AtomicIncrement_p999)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_SendPacketStalled_median)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_SendPacketStalled_p999)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"send_packet_stalled_median", "BM_AtomicIncrement_median", "BM_SendPacketStalled_median"},
       {"send_packet_stalled_p999", "BM_AtomicIncrement_p999", "BM_SendPacketStalled_p999"}});
}
