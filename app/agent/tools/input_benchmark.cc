// The agent input thread's cost per script: a key press and release played
// through play() (queue, thread hand-over, reply) against the same two calls
// made directly on the desktop input. Both write to /dev/null through the
// recording device. Reports p50 and p99 of each iteration as counters and
// one "ratio agent_play_key <value>" line; higher is better.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/agent/tools/input.h"
#include "base/rt/rt.h"
#include "core/input/recording_device.h"
#include "testing/bench/ratio.h"

namespace {

namespace input = quillory::agent::input;
namespace uinput = quillory_core::input::uinput;
namespace event = quillory_core::service::wire::event;
using Clock = std::chrono::steady_clock;

struct NullDevices {
  NullDevices() : fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)) { devices.forward_writes(fd); }
  ~NullDevices() { ::close(fd); }
  int fd;
  uinput::RecordingDevices devices;
};

void no_pause(std::chrono::milliseconds) {}

// Percentiles of the iterations, in microseconds.
void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::ranges::sort(us);
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_DirectKey(benchmark::State& state) {
  NullDevices null;
  auto made = uinput::DesktopInput::create({.devices = &null.devices, .pause = no_pause});
  if (!made) return state.SkipWithError(made.error().message.c_str());
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    (*made)->key(30, true);
    (*made)->key(30, false);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, us);
}

void BM_PlayKey(benchmark::State& state) {
  NullDevices null;
  quillory_base::rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1, .name = "bench"}};
  input::InputThread thread{{.open = [&]() -> std::expected<input::client::DesktopInput, std::string> {
                               auto made = input::client::DesktopInput::create(
                                   "/nonexistent/quillory-bench.sock", {.devices = &null.devices, .pause = no_pause});
                               if (!made) return std::unexpected(made.error().message);
                               return std::move(*made);
                             }}};
  const input::Script script{quillory_core::service::wire::InputEvent{event::Key{30, true}},
                             quillory_core::service::wire::InputEvent{event::Key{30, false}}};
  // The first request makes the device and waits out its settle pause.
  if (!runtime.block_on(thread.play(script, std::nullopt, {}))) return state.SkipWithError("no desktop input");
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto done = runtime.block_on(thread.play(script, std::nullopt, {}));
    benchmark::DoNotOptimize(done);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, us);
}

BENCHMARK(BM_DirectKey)->Repetitions(5);
BENCHMARK(BM_PlayKey)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv, {{"agent_play_key", "BM_DirectKey", "BM_PlayKey"}});
}
