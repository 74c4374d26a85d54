// The unattended host's forwarder rate: 1200-byte RTP packets sent to the
// video intake, through the intake thread, the history, the session frame,
// the session's seal and its send towards a loopback sink, against a plain
// loop that receives each datagram on a loopback socket and sends it on
// (recv and sendto, one thread), in the same run.
// Ends with: ratio host_forward_packets <relay loop time / forwarder time>.

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/node.h"
#include "core/connection/session.h"
#include "core/service/media/forward_test_support.h"
#include "desktop_helper/unix/host/backend.h"
#include "desktop_helper/unix/host/forward.h"
#include "testing/bench/ratio.h"
#include "testing/loopback_sessions.h"
#include "testing/udp.h"

namespace {

using namespace quillory_base::short_names;
namespace connection = quillory_core::connection;
namespace host = quillory_desktop_helper::unix::host;
namespace forward = host::forward;
using Bytes = std::vector<std::uint8_t>;
using quillory_core::service::media::test_support::bench_rtp;
using Udp = quillory_testing::BoundLoopbackUdp;

constexpr int kBatch = 64;

bool wait_count(const std::atomic<std::uint64_t>& n, std::uint64_t want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (n.load() < want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The anchor: one thread receives each datagram and sends it on.
void BM_RecvSendLoop(benchmark::State& state) {
  Udp encoder, relay, sink;
  std::atomic<std::uint64_t> relayed{0};
  std::atomic<bool> stop{false};
  timeval tv{0, 100000};
  ::setsockopt(relay.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread loop([&] {
    std::uint8_t buf[2048];
    while (!stop.load()) {
      const ssize_t n = ::recv(relay.fd(), buf, sizeof buf, 0);
      if (n <= 0) continue;
      (void)relay.send(sink.port(), {buf, static_cast<std::size_t>(n)});
      relayed.fetch_add(1);
    }
  });
  std::vector<Bytes> packets;
  for (int i = 0; i < kBatch; ++i) packets.push_back(bench_rtp(static_cast<std::uint16_t>(i)));
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (const auto& p : packets) (void)encoder.send(relay.port(), p);
    expected += kBatch;
    if (!wait_count(relayed, expected)) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  stop = true;
  loop.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

boost::asio::awaitable<forward::SendResult> counted(std::shared_ptr<std::atomic<std::uint64_t>> sent,
                                                    connection::session::SessionSender s, forward::Frame f) {
  auto r = co_await connection::session::send_owned_payload(std::move(s), std::move(f));
  sent->fetch_add(1);
  co_return r;
}

// The forwarder over a real node session towards a plain sink socket.
void BM_Forwarder(benchmark::State& state) {
  rt::Runtime runtime{{.worker_threads = 2, .name = "bench"}};
  Udp encoder, sink;
  std::optional<quillory_testing::SinkSession> link;
  link.emplace(runtime, sink.port());
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [nack_tx, nack_rx] = forward::nack_channel();
  forward::Send send = [sent, s = link->session->sender()](forward::Frame f) { return counted(sent, s, std::move(f)); };
  auto fwd = runtime.block_on(forward::start_with(std::move(send), std::move(nack_rx)));
  if (!fwd) {
    state.SkipWithError("no forwarder");
    return;
  }
  std::vector<Bytes> packets;
  std::uint16_t seq = 0;
  std::uint64_t expected = 0;
  for (auto _ : state) {
    state.PauseTiming();
    packets.clear();
    for (int i = 0; i < kBatch; ++i) packets.push_back(bench_rtp(seq++));
    state.ResumeTiming();
    for (const auto& p : packets) (void)encoder.send(fwd->video_port, p);
    expected += kBatch;
    if (!wait_count(*sent, expected)) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  fwd.reset();
  link.reset();
}

BENCHMARK(BM_RecvSendLoop)->Repetitions(5)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_Forwarder)->Repetitions(5)->MinTime(0.2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"host_forward_packets", "BM_RecvSendLoop", "BM_Forwarder"}});
}
