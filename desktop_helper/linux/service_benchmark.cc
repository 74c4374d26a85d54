// Pointer requests through the service's input session (a socket pair into
// input_loop on its own thread) into the recording uinput device, whose
// writes go to a pipe, against the in-process DesktopInput into the same kind
// of device (the anchor, 1.0). Each iteration sends one request (or makes
// one call) and waits for its injected event on the pipe, so the time is the
// latency of request to event; the p99 of it is the counter "p99_us". Ends
// with one "ratio <name> <value>" line; higher is better.
#include <benchmark/benchmark.h>
#include <linux/uinput.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "core/input/recording_device.h"
#include "desktop_helper/linux/service.h"
#include "testing/bench/ratio.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
namespace service = quillory_desktop_helper::linux::service;
namespace uinput = quillory_core::input::uinput;

namespace {

// One absolute move: two axis events in one write, then the report.
constexpr std::size_t kMoveBytes = 3 * sizeof(input_event);

class Pipe {
 public:
  Pipe() {
    if (::pipe(fds_) != 0) std::abort();
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  // Waits for the bytes of one move.
  bool take_move() const {
    std::array<char, kMoveBytes> buf;
    std::size_t got = 0;
    while (got < kMoveBytes) {
      const ssize_t n = ::read(fds_[0], buf.data() + got, kMoveBytes - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fds_[2];
};

double p99_us(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  const std::size_t at = samples.size() * 99 / 100;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  return samples[at];
}

using Clock = std::chrono::steady_clock;

double x_of(std::size_t i) { return static_cast<double>(i % 1000) / 1000.0; }

void BM_InProcessDesktopInput(benchmark::State& state) {
  Pipe pipe;
  uinput::RecordingDevices devices;
  devices.forward_writes(pipe.write_fd());
  auto input = uinput::DesktopInput::create({.devices = &devices, .pause = [](auto) {}});
  if (!input) {
    state.SkipWithError(input.error().message.c_str());
    return;
  }
  std::vector<double> samples;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (*input)->pointer(x_of(i++), 0.5);
    if (!pipe.take_move()) state.SkipWithError("the pipe closed");
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["p99_us"] = p99_us(samples);
  devices.forward_writes(-1);  // the release on drop is recorded, not written to the pipe
}

void BM_ServiceInputSession(benchmark::State& state) {
  Pipe pipe;
  uinput::RecordingDevices devices;
  devices.forward_writes(pipe.write_fd());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  unix::Stream service_end(fds[0]), app(fds[1]);
  auto client = unix::AdmittedPeer::of(service_end, [] { return std::optional<std::uint32_t>(::getuid()); });
  if (!client) std::abort();
  std::thread session([&] {
    (void)service::input_loop(service_end, protocol::State{}, *client, unix::SeatHold{},
                              {.devices = &devices, .pause = [](auto) {}});
  });
  if (auto ok = unix::recv<protocol::Reply>(app, std::chrono::seconds(20)); !ok) {
    state.SkipWithError("no session");
  } else {
    std::vector<double> samples;
    std::size_t i = 0;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      if (!unix::send(app, protocol::Request{protocol::Pointer{x_of(i++), 0.5}})) state.SkipWithError("send failed");
      if (!pipe.take_move()) state.SkipWithError("the pipe closed");
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["p99_us"] = p99_us(samples);
  }
  devices.forward_writes(-1);
  app.reset();  // ends the session
  session.join();
}

}  // namespace

BENCHMARK(BM_InProcessDesktopInput)->Repetitions(5);
BENCHMARK(BM_ServiceInputSession)->Repetitions(5);

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv, {{"service_input_requests", "BM_InProcessDesktopInput", "BM_ServiceInputSession"}});
}
