// Requests through unix::send, unix::recv and protocol::validate over a socket
// pair (the service's path for every request of the app), against the anchor:
// a raw write and read of the same frame bytes plus a plain nlohmann::json
// parse of its text (1.0). One "ratio <name> <value>" line per request kind;
// higher is better.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_helper/protocol/capture_test_support.h"
#include "desktop_helper/protocol/protocol.h"
#include "desktop_helper/unix/socket.h"
#include "desktop_helper/unix/stream_pair_test_support.h"
#include "testing/bench/ratio.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;

namespace {

using quillory_desktop_helper::testing::StreamPair;

protocol::Request pointer() { return protocol::Pointer{0.4375, 0.71875}; }

protocol::Request capture() {
  protocol::CaptureStart c = quillory_desktop_helper::testing::h264_capture();
  c.width = 2560;
  c.height = 1440;
  c.bitrate_kbps = 20000;
  c.dest = "rtp://127.0.0.1:50004";
  c.low_latency = true;
  c.draw_mouse = true;
  return c;
}

void ours(benchmark::State& state, protocol::Request request) {
  StreamPair p;
  for (auto _ : state) {
    if (!unix::send(p.a, request)) std::abort();
    auto got = unix::recv<protocol::Request>(p.b, std::chrono::seconds(5));
    if (!got || !protocol::validate(*got)) std::abort();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void anchor(benchmark::State& state, protocol::Request request) {
  StreamPair p;
  const std::string json = protocol::write(request);
  std::string frame(4, '\0');
  const std::uint32_t length = static_cast<std::uint32_t>(json.size());
  std::memcpy(frame.data(), &length, 4);
  frame += json;
  char buf[4 + protocol::kMaxFrame];
  for (auto _ : state) {
    if (::write(p.a.get(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
    std::uint32_t n = 0;
    if (::read(p.b.get(), &n, 4) != 4) std::abort();
    if (::read(p.b.get(), buf, n) != static_cast<ssize_t>(n)) std::abort();
    benchmark::DoNotOptimize(nlohmann::json::parse(std::string_view(buf, n)));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("pointer_frame_raw", anchor, pointer())->Repetitions(9);
  benchmark::RegisterBenchmark("pointer_frame_ours", ours, pointer())->Repetitions(9);
  benchmark::RegisterBenchmark("capture_frame_raw", anchor, capture())->Repetitions(9);
  benchmark::RegisterBenchmark("capture_frame_ours", ours, capture())->Repetitions(9);
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"request_pointer", "pointer_frame_raw", "pointer_frame_ours"},
       {"request_capture_start", "capture_frame_raw", "capture_frame_ours"}});
}
