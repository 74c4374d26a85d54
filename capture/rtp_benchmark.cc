// RtpSender on a 200 KB key frame against the anchor: a plain sendto loop of
// 1200-byte packets over the same bytes, both to a loopback socket.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "capture/rtp.h"
#include "testing/bench/ratio.h"

namespace rtp = quillory_capture::rtp;

namespace {

constexpr std::size_t kFrame = 200 * 1024;

struct Sink {
  int fd = -1;
  sockaddr_in addr{};
  Sink() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 16 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Sink() { ::close(fd); }
  void drain() {
    char buf[2048];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
};

std::vector<std::uint8_t> key_frame() {
  std::vector<std::uint8_t> f = {0, 0, 0, 1, 0x65};
  for (std::size_t i = f.size(); i < kFrame; ++i) f.push_back(static_cast<std::uint8_t>(i * 31 + 7) | 1);
  return f;
}

void BM_SendtoLoop(benchmark::State& state) {
  Sink sink;
  const auto frame = key_frame();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto _ : state) {
    for (std::size_t at = 0; at < frame.size(); at += rtp::kMaxPacket) {
      const std::size_t n = std::min(rtp::kMaxPacket, frame.size() - at);
      (void)::sendto(fd, frame.data() + at, n, 0, reinterpret_cast<const sockaddr*>(&sink.addr), sizeof sink.addr);
    }
    state.PauseTiming();
    sink.drain();
    state.ResumeTiming();
  }
  ::close(fd);
}

void BM_RtpSenderKeyFrame(benchmark::State& state) {
  Sink sink;
  const auto frame = key_frame();
  sockaddr_storage dest{};
  std::memcpy(&dest, &sink.addr, sizeof sink.addr);
  auto sender = rtp::RtpSender::create(dest);
  if (!sender) {
    state.SkipWithError("no sender");
    return;
  }
  std::uint32_t ts = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sender->send_access_unit(frame, ts += 3000));
    state.PauseTiming();
    sink.drain();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_SendtoLoop)->Repetitions(5);
BENCHMARK(BM_RtpSenderKeyFrame)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"rtp_sender_key_frame", "BM_SendtoLoop", "BM_RtpSenderKeyFrame"}});
}
