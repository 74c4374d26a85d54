// Datagrams per second through SessionMedia::receive and its loopback
// forward, against a bare loop that receives each datagram into a fresh
// buffer and sends it on, in the same run. Both sides: a burst of 1200-byte
// video datagrams into a loopback socket, each received into its own vector
// (the datagram the session hands over), processed, and read back at the
// sink that stands in for the renderer.
//
// The program counts every operator new while a side processes a received
// datagram (the datagram's own vector is allocated before, and is not
// counted): allocs_per_packet of each side, printed at the end as
// "allocs_per_packet session_media_receive <n>".
//
// Ends with: ratio session_media_receive <bare loop time / session media time>.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "app/viewer/play/session_media.h"
#include "base/rt/clock.h"
#include "testing/alloc_count.h"
#include "testing/bench/ratio.h"

namespace {

// The subject's figure, for the summary line.
std::atomic<double> g_session_allocs{-1};

namespace hold = quillory::play::hold;
using quillory_base::proc::Fd;

constexpr int kBurst = 64;
constexpr std::size_t kDatagram = 1200;

struct Socket {
  Socket() {
    fd = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    int size = 4 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  Fd fd;
  sockaddr_in addr{};
};

std::vector<std::uint8_t> datagram(std::uint16_t seq) {
  std::vector<std::uint8_t> d(kDatagram, 0x5A);
  d[0] = 1;
  d[1] = 0x80;
  d[2] = 96;
  d[3] = static_cast<std::uint8_t>(seq >> 8);
  d[4] = static_cast<std::uint8_t>(seq);
  const std::uint32_t ts = (seq / 8u) * 3000u;  // eight packets a frame
  d[5] = static_cast<std::uint8_t>(ts >> 24);
  d[6] = static_cast<std::uint8_t>(ts >> 16);
  d[7] = static_cast<std::uint8_t>(ts >> 8);
  d[8] = static_cast<std::uint8_t>(ts);
  return d;
}

// Returns the allocations per packet made inside `process`.
template <class Process>
double run(benchmark::State& state, Process process) {
  Socket in, sink, out;
  std::uint16_t seq = 0;
  std::vector<std::uint8_t> drain(2048);
  std::uint64_t allocations = 0, packets = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      auto d = datagram(seq++);
      ::sendto(out.fd.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&in.addr), sizeof in.addr);
    }
    for (int i = 0; i < kBurst; ++i) {
      std::vector<std::uint8_t> got(kDatagram);
      const ssize_t n = ::recv(in.fd.get(), got.data(), got.size(), 0);
      got.resize(static_cast<std::size_t>(n));
      const std::uint64_t before = quillory_testing::allocations();
      quillory_testing::count_allocations(true);
      process(std::move(got), sink.addr);
      quillory_testing::count_allocations(false);
      allocations += quillory_testing::allocations() - before;
      ++packets;
    }
    for (int i = 0; i < kBurst; ++i) (void)::recv(sink.fd.get(), drain.data(), drain.size(), 0);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  const double per_packet = packets ? static_cast<double>(allocations) / static_cast<double>(packets) : 0.0;
  state.counters["allocs_per_packet"] = per_packet;
  return per_packet;
}

void BM_BareUdpReceiveAndSend(benchmark::State& state) {
  Socket fwd;
  run(state, [&](std::vector<std::uint8_t> d, const sockaddr_in& to) {
    ::sendto(fwd.fd.get(), d.data() + 1, d.size() - 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  });
}

void BM_SessionMediaReceive(benchmark::State& state) {
  quillory_core::adapt::controller::Controller controller{{.width = 1920, .height = 1080, .fps = 60}};
  std::optional<hold::SessionMedia> media;
  double at = 0;
  const double per_packet = run(state, [&](std::vector<std::uint8_t> d, const sockaddr_in& to) {
    if (!media) {  // set-up, not a packet's work
      quillory_testing::count_allocations(false);
      media.emplace(hold::bind_forward_socket(), ntohs(to.sin_port), 9, quillory_base::rt::system_clock());
      quillory_testing::count_allocations(true);
    }
    benchmark::DoNotOptimize(media->receive(std::move(d), controller, true, at += 0.1));
  });
  g_session_allocs.store(per_packet);
}

BENCHMARK(BM_BareUdpReceiveAndSend)->Repetitions(5)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_SessionMediaReceive)->Repetitions(5)->MinTime(0.3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = quillory_testing::bench::run_and_report(
      argc, argv, {{"session_media_receive", "BM_BareUdpReceiveAndSend", "BM_SessionMediaReceive"}});
  // Beyond the received datagram: the share that keeps the packet for repair
  // counts here, the datagram itself does not.
  if (const double n = g_session_allocs.load(); n >= 0) std::printf("allocs_per_packet session_media_receive %.3f\n", n);
  return rc;
}
