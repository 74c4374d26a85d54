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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "app/host/hosting/handlers/media_packets/media_packets.h"
#include "base/rt/rt.h"
#include "core/connection/node.h"
#include "core/connection/session.h"
#include "core/crypto/identity.h"
#include "core/service/media.h"
#include "proto/wire.h"
#include "testing/bench/ratio.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// g++ cannot see that these are matching pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace rt = quillory_base::rt;
namespace mp = quillory::host::handlers::media_packets;
namespace connection = quillory_core::connection;
namespace crypto = quillory_core::crypto;
namespace smedia = quillory_core::service::media;
using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPacket = 1200;
constexpr int kBatch = 64;

Endpoint loopback(std::uint16_t port = 0) { return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

Bytes rtp(std::uint16_t seq) {
  Bytes p(kPacket, 0x5A);
  p[0] = 0x80;
  p[1] = mp::kVideoPayloadType;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  return p;
}

// A plain UDP socket: the encoder's end, or the sink the session sends to.
class Udp {
 public:
  Udp() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Udp() { ::close(fd_); }
  void send(std::uint16_t port, const Bytes& p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

crypto::Session session_keys() {
  const auto me = crypto::Identity::generate();
  const auto peer = crypto::Identity::generate();
  return *me.session(peer.public_key, crypto::Direction::Initiator, 1, crypto::random_salt(), crypto::random_salt());
}

// The anchor: the frame, the seal and one sendto per packet.
void BM_SealSendto(benchmark::State& state) {
  Udp tx, sink;
  const auto keys = session_keys();
  std::vector<Bytes> packets;
  for (int i = 0; i < kBatch; ++i) packets.push_back(rtp(static_cast<std::uint16_t>(i)));
  std::uint64_t counter = 0;
  for (auto _ : state) {
    for (const auto& p : packets) {
      auto sealed = keys.seal_owned(counter++, smedia::frame_for_send(smedia::kVideoKind, p));
      tx.send(sink.port(), sealed);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// A node with one session towards a plain sink socket, and the forwarders
// sending on it through a sender that counts the media frames it completed.
struct ForwarderRig {
  rt::Runtime runtime{{.worker_threads = 2, .name = "bench"}};
  Udp encoder, sink;
  std::shared_ptr<connection::node::Node> node;
  std::optional<connection::session::Session> session;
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
    node = *connection::node::Node::bind_with_identity_creds(runtime, loopback(), loopback(9),
                                                             crypto::Identity::generate(), {}, "bench",
                                                             quillory_core::config::NetworkMode::Auto);
    session.emplace(connection::session::Session::open(
        node, 1, connection::types::SessionState(loopback(sink.port()), session_keys(), {}, 0, false), 0, 0, false));
    mp::ForwarderSetup setup;
    setup.sender = mp::MediaSender([this, s = session->sender()](mp::Frame f) { return counted(this, s, std::move(f)); });
    setup.retransmit_slot = slot;  // the request channel lives while the slot holds it
    setup.tasks = tasks;
    setup.webrtc_peer = std::make_shared<mp::PeerSlot>();
    setup.fec = mp::FecMode::Xor;
    setup.parity = parity;
    auto got = mp::spawn_media_forwarders(runtime, std::move(setup));
    if (got) ports = *got;
  }
  ~ForwarderRig() {
    {
      std::lock_guard lock(tasks->mu);
      tasks->value.clear();
    }
    session.reset();
    node.reset();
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
  std::vector<Bytes> packets;
  std::uint16_t seq = 0;
  std::uint64_t expected = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    packets.clear();
    for (int i = 0; i < kBatch; ++i) packets.push_back(rtp(seq++));
    const std::uint64_t before = g_allocations.load();
    g_counting = true;
    state.ResumeTiming();
    for (const auto& p : packets) rig.encoder.send(rig.ports.video, p);
    expected += kBatch;
    const bool done = rig.wait_sent(expected);
    g_counting = false;
    allocations += g_allocations.load() - before;
    if (!done) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs_per_packet"] =
      expected ? static_cast<double>(allocations) / static_cast<double>(expected) : 0.0;
}

// The forwarder's own work on one packet, without the intake and the session:
// the RTP check, the history, the throughput count, the session frame and the
// XOR parity. Allocations per packet: the frame, and one parity frame per
// group of 10.
void BM_ForwarderStep(benchmark::State& state) {
  auto parity = std::make_shared<mp::ParityValue>(100);
  mp::VideoForwarder fwd(mp::kHistoryCapacity, mp::FecMode::Xor, parity, rt::system_clock());
  std::vector<Bytes> packets;
  std::uint16_t seq = 0;
  std::uint64_t allocations = 0;
  std::uint64_t done = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    packets.clear();
    for (int i = 0; i < kBatch; ++i) packets.push_back(rtp(seq++));  // the intake's datagrams
    const std::uint64_t before = g_allocations.load();
    g_counting = true;
    state.ResumeTiming();
    for (auto& p : packets) {
      const mp::PacketBytes* pkt = fwd.packet(std::move(p), nullptr, nullptr);
      auto frame = smedia::frame_for_send(smedia::kVideoKind, pkt->data());
      auto extra = fwd.parity_after(*pkt);
      bytes += frame.size() + (extra.xor_frame ? extra.xor_frame->size() : 0);
    }
    g_counting = false;
    allocations += g_allocations.load() - before;
    done += kBatch;
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs_per_packet"] = done ? static_cast<double>(allocations) / static_cast<double>(done) : 0.0;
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
      for (int i = 0; i < n; ++i) rig.encoder.send(rig.ports.video, rtp(seq++));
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
