// The video forwarder's packet rate: 1200-byte RTP packets sent to the
// loopback intake, through the intake thread, the history, the session frame,
// the session's seal and send, with XOR parity at a share of 10 %, against
// the bare work of the same packets in the same run: the frame, the AEAD seal
// and one sendto on loopback. The program counts every operator new: while
// the whole forwarder runs (allocs_per_packet of BM_Forwarder: the intake's
// datagram vector and the session frame are the packet's own, the rest is the
// session's send and the waits of an idle forwarder), and for the
// forwarder's own step (BM_ForwarderStep: the session frame alone, plus one
// parity frame per group). A third figure paces 100 Mbit/s into the intake
// for two seconds and reports the sequence numbers that never reached the
// forwarder (intake_gaps).
// Ends with: ratio forwarder_packets <anchor time / forwarder time>.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/host/hosting/handlers/media_packets/media_packets.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/node.h"
#include "core/connection/session.h"
#include "core/service/media.h"
#include "core/service/media/forward_test_support.h"
#include "proto/wire.h"
#include "testing/alloc_count.h"
#include "testing/bench/ratio.h"
#include "testing/loopback_sessions.h"
#include "testing/udp.h"

namespace {

using namespace quillory_base::short_names;
namespace mp = quillory::host::handlers::media_packets;
namespace connection = quillory_core::connection;
namespace smedia = quillory_core::service::media;
using Bytes = std::vector<std::uint8_t>;
using quillory_core::service::media::test_support::bench_rtp;
using Udp = quillory_testing::BoundLoopbackUdp;

constexpr int kBatch = 64;

// Batches of kBatch RTP packets, each made while the timing is paused, and
// the allocations counted while they are handled.
struct CountedBatches {
  std::vector<Bytes> packets;
  std::uint16_t seq = 0;
  std::uint64_t allocations = 0;
  std::uint64_t before = 0;

  // The next batch in `packets`; the count starts with the timing.
  void next(benchmark::State& state) {
    state.PauseTiming();
    packets.clear();
    for (int i = 0; i < kBatch; ++i) packets.push_back(bench_rtp(seq++));
    before = quillory_testing::allocations();
    quillory_testing::count_allocations(true);
    state.ResumeTiming();
  }
  // The count stops; the batch's allocations are added to `allocations`.
  void counted() {
    quillory_testing::count_allocations(false);
    allocations += quillory_testing::allocations() - before;
  }
};

// The anchor: the frame, the seal and one sendto per packet.
void BM_SealSendto(benchmark::State& state) {
  Udp tx, sink;
  const auto keys = quillory_testing::made_up_keys();
  std::vector<Bytes> packets;
  for (int i = 0; i < kBatch; ++i) packets.push_back(bench_rtp(static_cast<std::uint16_t>(i)));
  std::uint64_t counter = 0;
  for (auto _ : state) {
    for (const auto& p : packets) {
      auto sealed = keys.seal_owned(counter++, smedia::frame_for_send(smedia::kVideoKind, p));
      (void)tx.send(sink.port(), sealed);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// A node with one session towards a plain sink socket, and the forwarders
// sending on it through a sender that counts the media frames it completed.
struct ForwarderRig {
  rt::Runtime runtime{{.worker_threads = 2, .name = "bench"}};
  Udp encoder, sink;
  quillory_testing::SinkSession link{runtime, sink.port()};
  std::shared_ptr<std::atomic<std::uint64_t>> sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> last_seq = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> gaps = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<mp::TaskList> tasks = std::make_shared<mp::TaskList>();
  std::shared_ptr<mp::RetransmitSlot> slot = std::make_shared<mp::RetransmitSlot>();
  std::shared_ptr<mp::ParityValue> parity = std::make_shared<mp::ParityValue>(100);
  mp::ForwarderPorts ports;

  static boost::asio::awaitable<mp::SendResult> counted(ForwarderRig* rig, connection::session::SessionSender s,
                                                        mp::Frame f) {
    const bool media = f[0] == smedia::kVideoKind;
    const std::uint32_t seq = media ? quillory_proto::wire::get_be16(&f[3]) : 0;
    auto r = co_await connection::session::send_owned_payload(std::move(s), std::move(f));
    if (media) {
      const std::uint32_t before = rig->last_seq->exchange(seq);
      if (rig->sent->load() > 0 && ((before + 1) & 0xFFFF) != seq) rig->gaps->fetch_add(1);
      rig->sent->fetch_add(1);
    }
    co_return r;
  }

  ForwarderRig() {
    mp::ForwarderSetup setup;
    setup.sender = mp::MediaSender([this, s = link.session->sender()](mp::Frame f) { return counted(this, s, std::move(f)); });
    setup.retransmit_slot = slot;  // the request channel lives while the slot holds it
    setup.tasks = tasks;
    setup.webrtc_peer = std::make_shared<mp::PeerSlot>();
    setup.fec = mp::FecMode::Xor;
    setup.parity = parity;
    auto got = mp::spawn_media_forwarders(runtime, std::move(setup));
    if (got) ports = *got;
  }
  ~ForwarderRig() {
    std::lock_guard lock(tasks->mu);
    tasks->value.clear();
  }
  bool wait_sent(std::uint64_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent->load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

void BM_Forwarder(benchmark::State& state) {
  ForwarderRig rig;
  if (rig.ports.video == 0) {
    state.SkipWithError("no forwarders");
    return;
  }
  CountedBatches batches;
  std::uint64_t expected = 0;
  for (auto _ : state) {
    batches.next(state);
    for (const auto& p : batches.packets) (void)rig.encoder.send(rig.ports.video, p);
    expected += kBatch;
    const bool done = rig.wait_sent(expected);
    batches.counted();
    if (!done) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs_per_packet"] =
      expected ? static_cast<double>(batches.allocations) / static_cast<double>(expected) : 0.0;
}

// The forwarder's own work on one packet, without the intake and the session:
// the RTP check, the history, the throughput count, the session frame and the
// XOR parity. Allocations per packet: the frame, and one parity frame per
// group of 10.
void BM_ForwarderStep(benchmark::State& state) {
  auto parity = std::make_shared<mp::ParityValue>(100);
  mp::VideoForwarder fwd(mp::kHistoryCapacity, mp::FecMode::Xor, parity, rt::system_clock());
  CountedBatches batches;  // the intake's datagrams
  std::uint64_t done = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    batches.next(state);
    for (auto& p : batches.packets) {
      const mp::PacketBytes* pkt = fwd.packet(std::move(p), nullptr, nullptr);
      auto frame = smedia::frame_for_send(smedia::kVideoKind, pkt->data());
      auto extra = fwd.parity_after(*pkt);
      bytes += frame.size() + (extra.xor_frame ? extra.xor_frame->size() : 0);
    }
    batches.counted();
    done += kBatch;
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs_per_packet"] =
      done ? static_cast<double>(batches.allocations) / static_cast<double>(done) : 0.0;
}

// 100 Mbit/s of 1200-byte packets (about 10 400 a second) for two seconds,
// paced in 1 ms steps; the gap count is the figure, the time is not.
void BM_IntakeAt100Mbit(benchmark::State& state) {
  ForwarderRig rig;
  constexpr int kPerMs = 10;  // 10 × 1200 B per ms = 96 Mbit/s, plus one more every 24 ms
  constexpr int kMs = 2000;
  std::uint64_t total = 0;
  for (auto _ : state) {
    std::uint16_t seq = 0;
    auto next = std::chrono::steady_clock::now();
    for (int ms = 0; ms < kMs; ++ms) {
      const int n = kPerMs + (ms % 24 == 0 ? 1 : 0);
      for (int i = 0; i < n; ++i) (void)rig.encoder.send(rig.ports.video, bench_rtp(seq++));
      total += static_cast<std::uint64_t>(n);
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    rig.wait_sent(total);
  }
  state.counters["packets"] = static_cast<double>(total);
  state.counters["forwarded"] = static_cast<double>(rig.sent->load());
  state.counters["intake_gaps"] = static_cast<double>(rig.gaps->load() + (total - rig.sent->load()));
}

BENCHMARK(BM_SealSendto)->Repetitions(5)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_Forwarder)->Repetitions(5)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_ForwarderStep)->Repetitions(5)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_IntakeAt100Mbit)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"forwarder_packets", "BM_SealSendto", "BM_Forwarder"}});
}
