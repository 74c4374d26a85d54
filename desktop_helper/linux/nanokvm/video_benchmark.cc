// The board's video forwarding at 20 Mbit/s and 120 frames a second: one
// access unit of about 20.8 kB packetized as RTP and sent to a loopback
// intake, against the least that forwarding can cost, a copy of the unit and
// one sendto per 1200 bytes, in the same run.
// Ends with: ratio kvm_forward_unit_vs_copy_sendto <anchor time / forwarding time>.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "capture/rtp.h"
#include "desktop_helper/linux/nanokvm/video.h"
#include "testing/bench/ratio.h"

namespace {

namespace rtp = quillory_capture::rtp;

constexpr std::size_t kUnitBytes = 20'000'000 / 8 / 120;
constexpr std::size_t kPacket = 1200;

// A bound socket nobody reads: the kernel drops what does not fit, as it
// would for a slow reader, and sendto costs the same.
struct Sink {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  Sink() {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sockaddr_in);
    ::bind(fd, reinterpret_cast<sockaddr*>(in), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(in), &len);
  }
  ~Sink() { ::close(fd); }
};

// One IDR slice with a start code; no zero bytes after it, so it stays one unit.
std::vector<std::uint8_t> access_unit() {
  std::vector<std::uint8_t> unit = {0, 0, 0, 1, 0x65};
  std::mt19937 random(7);
  while (unit.size() < kUnitBytes) unit.push_back(static_cast<std::uint8_t>(1 + random() % 255));
  return unit;
}

void BM_CopyAndSendto(benchmark::State& state) {
  Sink sink;
  const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto unit = access_unit();
  std::vector<std::uint8_t> copy(unit.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), unit.data(), unit.size());
    for (std::size_t at = 0; at < copy.size(); at += kPacket) {
      const std::size_t n = std::min(kPacket, copy.size() - at);
      benchmark::DoNotOptimize(::sendto(out, copy.data() + at, n, 0, reinterpret_cast<const sockaddr*>(&sink.address),
                                        sizeof(sockaddr_in)));
    }
  }
  ::close(out);
}
BENCHMARK(BM_CopyAndSendto)->Repetitions(5);

void BM_ForwardUnit(benchmark::State& state) {
  Sink sink;
  auto sender = rtp::RtpSender::create(sink.address);
  if (!sender) {
    state.SkipWithError("no RTP socket");
    return;
  }
  const auto unit = access_unit();
  std::uint64_t us = 0;
  for (auto _ : state) {
    auto sent = sender->send_access_unit(unit, quillory_desktop_helper::linux::nanokvm::rtp_time(us));
    benchmark::DoNotOptimize(sent);
    us += 1'000'000 / 120;
  }
}
BENCHMARK(BM_ForwardUnit)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv, {{"kvm_forward_unit_vs_copy_sendto", "BM_CopyAndSendto", "BM_ForwardUnit"}});
}
