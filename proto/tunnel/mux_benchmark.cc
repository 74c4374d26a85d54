// Throughput of the multiplexer against the in-memory pipe it is built on:
// bytes from the opening peer, framed, through Mux::on_frame and a stream's
// pipe, to a reader on the device, with credit going back. The anchor is the
// same volume written through one bare pipe.
//
// Prints "ratio mux_1_stream <v>" and "ratio mux_64_streams <v>": mux
// throughput divided by bare-pipe throughput in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "base/rt/pipe.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "proto/tunnel/test_support.h"
#include "proto/tunnel/mux.h"

namespace {

using namespace quillory_base::short_names;
using namespace quillory_proto::tunnel;
using namespace quillory_proto::tunnel::mux;

constexpr std::size_t kTotalBytes = 64 << 20;  // per iteration, over all streams
constexpr std::size_t kChunk = kMaxPayload;

// Made in main(): the clock first, so that it outlives the runtime's tasks.
rt::ManualClock* g_clock = nullptr;  // the shutdown linger never fires here
rt::Runtime* g_runtime = nullptr;
rt::Runtime& runtime() { return *g_runtime; }

// Bytes per second of each benchmark, by name.
std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

boost::asio::awaitable<void> drain(rt::PipeStream& in, std::size_t n) {
  std::vector<std::byte> buf(kChunk);
  while (n > 0) {
    auto got = co_await in.read_some(buf);
    if (!got) co_return;
    n -= *got;
  }
}

boost::asio::awaitable<void> bare_pipe_once() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [a, b] = rt::DuplexPipe::make(ex, kPipeCapacity);
  auto reader = rt::spawn(ex, drain(b, kTotalBytes), "drain");
  const std::vector<std::byte> chunk(kChunk, std::byte{0x5A});
  for (std::size_t sent = 0; sent < kTotalBytes; sent += kChunk) co_await a.write_all(chunk);
  co_await reader.join();
}

// The device side: accepts every stream and reads it to the end.
boost::asio::awaitable<void> sink(Stream s) {
  std::vector<std::byte> buf(kChunk);
  while (co_await s.read_some(buf)) {
  }
  s.shutdown();
}

boost::asio::awaitable<void> sink_carrier(Mux& mux, rt::Receiver<FrameBytes> from_peer, Outbox outbox,
                                          rt::Sender<FrameBytes> to_peer) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ctl = rt::spawn(ex, test_support::forward(std::move(outbox.control), to_peer), "fwd-control");
  auto dat = rt::spawn(ex, test_support::forward(std::move(outbox.data), std::move(to_peer)), "fwd-data");
  std::vector<rt::Task<void>> sinks;
  while (auto f = co_await from_peer.recv()) {
    if (auto in = mux.on_frame(*f)) sinks.push_back(rt::spawn(ex, sink(std::move(*in).accept()), "sink"));
  }
  for (auto& t : sinks) co_await t.join();
  mux.close();
}

boost::asio::awaitable<void> send_stream(test_support::TestPeer& peer, std::shared_ptr<test_support::TestPeer::PeerStream> s,
                                         std::size_t n) {
  const std::vector<uint8_t> chunk(kChunk, 0x5A);
  for (std::size_t sent = 0; sent < n; sent += kChunk) co_await peer.send(*s, std::span(chunk).first(std::min(kChunk, n - sent)));
  co_await peer.close(*s);
}

// Takes Close and Credit frames off the link so the device is never held up.
boost::asio::awaitable<void> peer_reader(test_support::TestPeer& peer, rt::Receiver<FrameBytes> from_device) {
  co_await peer.dispatch(std::move(from_device));
}

boost::asio::awaitable<void> mux_once(rt::Clock& clock, uint32_t streams) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto link = test_support::Link::make();
  auto [mux, outbox] = Mux::create(ex, clock, true, kCarrierMaxStreams);
  auto carrier = rt::spawn(ex, sink_carrier(mux, std::move(link.to_device_rx), std::move(outbox), link.to_peer_tx),
                           "carrier");
  link.to_peer_tx = {};
  test_support::TestPeer peer(std::move(link.to_device_tx));
  auto dispatch = rt::spawn(ex, peer_reader(peer, std::move(link.to_peer_rx)), "dispatch");
  std::vector<rt::Task<void>> senders;
  for (uint32_t id = 1; id <= streams; ++id) {
    auto s = co_await peer.open(id);
    senders.push_back(rt::spawn(ex, send_stream(peer, s, kTotalBytes / streams), "send"));
  }
  for (auto& t : senders) co_await t.join();
  peer.hang_up();
  co_await carrier.join();
  co_await dispatch.join();
}

template <class Op>
void run(benchmark::State& state, const std::string& name, Op op) {
  double seconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    runtime().block_on(op());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    seconds += took.count();
    bytes += kTotalBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (seconds > 0) rates()[name] = static_cast<double>(bytes) / seconds;
}

void BM_BarePipe(benchmark::State& state) { run(state, "pipe", [] { return bare_pipe_once(); }); }

void BM_Mux(benchmark::State& state) {
  const auto streams = static_cast<uint32_t>(state.range(0));
  run(state, "mux" + std::to_string(streams), [streams] { return mux_once(*g_clock, streams); });
}

BENCHMARK(BM_BarePipe)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Mux)->Arg(1)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rt::ManualClock clock;
  rt::Runtime rt_runtime(rt::RuntimeOptions{.worker_threads = 4, .name = "bench"});
  g_clock = &clock;
  g_runtime = &rt_runtime;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& r = rates();
  auto ratio = [&](const char* name, const std::string& key) {
    if (r.contains("pipe") && r.contains(key)) std::printf("ratio %s %.3f\n", name, r.at(key) / r.at("pipe"));
  };
  ratio("mux_1_stream", "mux1");
  ratio("mux_64_streams", "mux64");
  std::fflush(stdout);
  return 0;
}
