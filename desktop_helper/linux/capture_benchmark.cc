// The capture relay's packets per second against the anchor: a plain loop
// that receives a datagram and sends it on, over the same loopback sockets.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "desktop_helper/linux/capture.h"
#include "proto/wire.h"
#include "testing/bench/ratio.h"

namespace capture = quillory_desktop_helper::linux::capture;

namespace {

constexpr int kBatch = 256;

int bound_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

sockaddr_in address_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

std::vector<std::uint8_t> packet(std::uint16_t seq) {
  std::vector<std::uint8_t> p(1200, 0x5A);
  p[0] = 0x80;
  p[1] = 0x60;
  quillory_proto::wire::put_be16(&p[2], seq);
  quillory_proto::wire::put_be32(&p[8], 0x1234);
  return p;
}

// Sends a batch through the middle (`middle_port`) and waits for all of it at the sink.
void pump(benchmark::State& state, int source, int sink, const sockaddr_in& middle) {
  std::uint16_t seq = 0;
  char buf[2048];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const auto p = packet(seq++);
      (void)::sendto(source, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&middle), sizeof middle);
      if (::recv(sink, buf, sizeof buf, 0) < 0) {
        state.SkipWithError("lost");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PlainForwardLoop(benchmark::State& state) {
  const int source = bound_socket(), sink = bound_socket(), middle = bound_socket();
  timeval tv{2, 0};
  (void)::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(middle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in to = address_of(sink);
  std::atomic<bool> stop{false};
  std::thread forward([&] {
    char buf[2048];
    while (!stop) {
      const ssize_t n = ::recv(middle, buf, sizeof buf, 0);
      if (n > 0) (void)::sendto(middle, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  });
  pump(state, source, sink, address_of(middle));
  stop = true;
  forward.join();
  ::close(source);
  ::close(sink);
  ::close(middle);
}

void BM_CaptureRelay(benchmark::State& state) {
  const int source = bound_socket(), sink = bound_socket();
  timeval tv{2, 0};
  (void)::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int middle = bound_socket();
  const sockaddr_in at = address_of(middle);
  sockaddr_storage dest{};
  const sockaddr_in to = address_of(sink);
  std::memcpy(&dest, &to, sizeof to);
  {
    auto relay = capture::Relay::start(quillory_base::proc::Fd(middle), dest);
    relay->arm(::getpid());
    pump(state, source, sink, at);
  }
  ::close(source);
  ::close(sink);
}

BENCHMARK(BM_PlainForwardLoop)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_CaptureRelay)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"kms_relay_packets", "BM_PlainForwardLoop", "BM_CaptureRelay"}});
}
