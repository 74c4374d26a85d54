// Events per second through DesktopInput into a recording uinput device whose
// writes go to a pipe, against bare write calls of the same batches into the
// same kind of pipe (the anchor, 1.0); and controller states per second
// through a virtual pad the same way, against bare writes of the same 21
// events and report. A reader thread drains the pipe in all of them. Ends
// with one "ratio <name> <value>" line each; higher is better.
#include <benchmark/benchmark.h>
#include <linux/uinput.h>
#include <unistd.h>

#include <array>
#include <span>
#include <vector>

#include "base/rt/thread.h"
#include "base/short_names.h"
#include "core/input/gamepad.h"
#include "core/input/internal/event.h"
#include "core/input/recording_device.h"
#include "core/input/uinput.h"
#include "testing/bench/ratio.h"

using namespace quillory_base::short_names;
namespace uinput = quillory_core::input::uinput;

namespace {

// A pipe whose read end a thread empties until the write end closes.
class DrainedPipe {
 public:
  DrainedPipe() {
    if (::pipe(fds_) != 0) std::abort();
    drain_ = rt::Thread("bench-drain", [fd = fds_[0]] {
      std::array<char, 65536> buf;
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    ::close(fds_[1]);
    drain_ = rt::Thread();  // joins once the reader sees the end
    ::close(fds_[0]);
  }
  int write_fd() const { return fds_[1]; }

 private:
  int fds_[2];
  rt::Thread drain_;
};

// The operations of one iteration: seven reports.
constexpr int kOperations = 7;

void run_operations(uinput::DesktopInput& in) {
  in.key(30, true);
  in.key(30, false);
  in.pointer(0.25, 0.75);
  in.pointer_relative(3, -2);
  in.button(0, true);
  in.button(0, false);
  in.scroll(0, -100);
}

void BM_DesktopInput(benchmark::State& state) {
  DrainedPipe pipe;
  uinput::RecordingDevices devices;
  devices.forward_writes(pipe.write_fd());
  auto input = uinput::DesktopInput::create({.devices = &devices, .pause = [](auto) {}});
  if (!input) {
    state.SkipWithError(input.error().message.c_str());
    return;
  }
  for (auto _ : state) run_operations(**input);
  state.SetItemsProcessed(state.iterations() * kOperations);
}

void BM_BareWrites(benchmark::State& state) {
  DrainedPipe pipe;
  const std::vector<std::vector<input_event>> batches = {
      {uinput::event(EV_KEY, 30, 1)},
      {uinput::event(EV_KEY, 30, 0)},
      {uinput::event(EV_ABS, ABS_X, 16383), uinput::event(EV_ABS, ABS_Y, 49151)},
      {uinput::event(EV_REL, REL_X, 3), uinput::event(EV_REL, REL_Y, -2)},
      {uinput::event(EV_KEY, BTN_LEFT, 1)},
      {uinput::event(EV_KEY, BTN_LEFT, 0)},
      {uinput::event(EV_REL, REL_WHEEL, 1)},
  };
  const input_event report = uinput::event(EV_SYN, SYN_REPORT, 0);
  const int fd = pipe.write_fd();
  for (auto _ : state) {
    for (const auto& b : batches) {
      benchmark::DoNotOptimize(::write(fd, b.data(), b.size() * sizeof(input_event)));
      benchmark::DoNotOptimize(::write(fd, &report, sizeof report));
    }
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}

// A state that changes every call, as a held stick does.
quillory_core::input::types::GamepadState pad_state(std::int64_t i) {
  return {.buttons = static_cast<std::uint32_t>(i & 0x7fff),
          .left_x = static_cast<std::int16_t>(i),
          .left_y = static_cast<std::int16_t>(-i),
          .right_trigger = static_cast<std::uint8_t>(i)};
}

void BM_PadApply(benchmark::State& state) {
  DrainedPipe pipe;
  uinput::RecordingDevices devices;
  devices.forward_writes(pipe.write_fd());
  auto pad = uinput::UinputGamepad::new_target(quillory_core::input::types::GamepadKind::Xbox, false,
                                               {.devices = &devices});
  if (!pad) {
    state.SkipWithError(pad.error().message().c_str());
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) (*pad)->apply(pad_state(i++));
  state.SetItemsProcessed(state.iterations());
}

void BM_BarePadWrites(benchmark::State& state) {
  DrainedPipe pipe;
  const input_event report = uinput::event(EV_SYN, SYN_REPORT, 0);
  const int fd = pipe.write_fd();
  std::array<input_event, 21> batch;
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto s = pad_state(i++);
    for (std::size_t k = 0; k < uinput::kPadKeys.size(); ++k)
      batch[k] = uinput::event(EV_KEY, uinput::kPadKeys[k], (s.buttons >> k) & 1u);
    batch[15] = uinput::event(EV_ABS, ABS_X, s.left_x);
    batch[16] = uinput::event(EV_ABS, ABS_Y, -s.left_y);
    batch[17] = uinput::event(EV_ABS, ABS_RX, s.right_x);
    batch[18] = uinput::event(EV_ABS, ABS_RY, -s.right_y);
    batch[19] = uinput::event(EV_ABS, ABS_Z, s.left_trigger);
    batch[20] = uinput::event(EV_ABS, ABS_RZ, s.right_trigger);
    benchmark::DoNotOptimize(::write(fd, batch.data(), sizeof batch));
    benchmark::DoNotOptimize(::write(fd, &report, sizeof report));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BareWrites)->Repetitions(9);
BENCHMARK(BM_DesktopInput)->Repetitions(9);
BENCHMARK(BM_BarePadWrites)->Repetitions(9);
BENCHMARK(BM_PadApply)->Repetitions(9);

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv, {{"uinput_events", "BM_BareWrites", "BM_DesktopInput"}, {"pad_states", "BM_BarePadWrites", "BM_PadApply"}});
}
