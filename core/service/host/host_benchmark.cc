// Input datagrams through the host's receive loop: a viewer node sends Input
// events, serve_with decodes and dispatches each to a counting on_input;
// against the same payloads received bare from the session on the same
// loopback path in the same run. Also the decode of one Input next to the
// 1 ms between two reports of a 1 kHz mouse.
// Ends with: ratio serve_input <bare receive time / serve_with time per batch>
//            ratio input_decode_vs_1khz_mouse <1 ms / decode time of one Input>.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/node.h"
#include "core/connection/session.h"
#include "core/service/dec.h"
#include "core/service/frame.h"
#include "core/service/host/host.h"
#include "testing/bench/ratio.h"
#include "testing/loopback_sessions.h"

namespace {

using namespace quillory_base::short_names;
namespace connection = quillory_core::connection;
namespace crypto = quillory_core::crypto;
namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;
using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;

constexpr int kBatch = 64;  // in flight per iteration, well inside the socket buffers

Bytes input_frame() {
  return service::into_frame(service::msg::Input{wire::InputEvent{wire::event::PointerMotion{}}});
}

struct Rig : quillory_testing::LoopbackSessions {
  Rig() : LoopbackSessions(2) {}
};

boost::asio::awaitable<bool> send_batch(connection::session::Session& tx) {
  for (int i = 0; i < kBatch; ++i) {
    const auto sent = co_await tx.send_owned(input_frame());
    if (!sent) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<int> bare_batch(connection::session::Session& tx, connection::session::Session& rx) {
  const bool sent = co_await send_batch(tx);
  if (!sent) co_return -1;
  int got = 0;
  while (got < kBatch) {
    auto p = co_await rx.recv();
    if (!p) break;
    ++got;
  }
  co_return got;
}

void BM_BareSessionReceive(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    if (rig.runtime.block_on(bare_batch(*rig.sa, *rig.sb)) != kBatch) {
      state.SkipWithError("datagrams lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

struct Counter {
  std::atomic<int> n{0};
  int target = 0;
  rt::Notify reached;
};

boost::asio::awaitable<void> served_batch(connection::session::Session& tx, Counter& c) {
  c.target += kBatch;
  const bool sent = co_await send_batch(tx);
  if (!sent) co_return;
  co_await c.reached.notified();
}

void BM_ServeWithInput(benchmark::State& state) {
  Rig rig;
  Counter c;
  service::host::OnInput on_input = [&c](wire::InputEvent) {
    if (c.n.fetch_add(1) + 1 == c.target) c.reached.notify_one();
  };
  service::host::OnStream on_stream = [](wire::StreamReq, Endpoint) -> boost::asio::awaitable<void> { co_return; };
  auto loop = rt::spawn(rig.runtime, service::host::serve_with(*rig.sb, on_stream, on_input, {}), "serve");
  for (auto _ : state) rig.runtime.block_on(served_batch(*rig.sa, c));
  state.SetItemsProcessed(state.iterations() * kBatch);
  (void)rig.runtime.block_on(loop.stop());
}

void BM_OneKhzMouseInterval(benchmark::State& state) {
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_DecodeInput(benchmark::State& state) {
  const Bytes frame = input_frame();
  for (auto _ : state) benchmark::DoNotOptimize(service::dec(frame));
}

BENCHMARK(BM_BareSessionReceive)->Repetitions(5)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_ServeWithInput)->Repetitions(5)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_OneKhzMouseInterval)->Repetitions(3)->MinTime(0.05)->UseRealTime();
BENCHMARK(BM_DecodeInput)->Repetitions(3)->MinTime(0.1);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv,
      {{"serve_input", "BM_BareSessionReceive", "BM_ServeWithInput"},
       {"input_decode_vs_1khz_mouse", "BM_OneKhzMouseInterval", "BM_DecodeInput"}});
}
