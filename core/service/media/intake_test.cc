// Runs in a private network namespace (loopback only).
#include "core/service/media/intake.h"
#include "testing/udp.h"
#include "base/short_names.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace intake = quillory_core::service::media::intake;
using namespace quillory_base::short_names;
using namespace std::chrono_literals;
using intake::Packet;

namespace {

using quillory_testing::udp_port_free;

// A UDP socket that sends to the intake from 127.0.0.1 (or `from`).
class Encoder {
 public:
  explicit Encoder(std::uint16_t to, const char* from = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(to);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Encoder() { ::close(fd_); }
  void send(const Packet& p) {
    ASSERT_EQ(::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_),
              static_cast<ssize_t>(p.size()));
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

std::optional<Packet> next(rt::Receiver<Packet>& rx, std::chrono::milliseconds wait = 2000ms) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (auto p = rx.try_recv()) return std::move(*p);
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// How long until the intake's socket is closed, polled by binding its port.
std::chrono::milliseconds time_until_closed(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  while (!udp_port_free(port) && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(5ms);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

struct Running {
  std::uint16_t port;
  rt::Receiver<Packet> rx;
};

Running start(std::size_t capacity = 16, std::string_view name = "quillory-video-intake") {
  auto bound = intake::bind_packet_intake(intake::kForwarderSocketBuffer, intake::kForwarderSocketBuffer);
  EXPECT_TRUE(bound);
  EXPECT_NE(bound->port, 0);
  const std::uint16_t port = bound->port;
  auto rx = intake::spawn_packet_intake(std::move(bound->socket), capacity, name);
  EXPECT_TRUE(rx);
  return {port, std::move(*rx)};
}

TEST(PacketIntake, ForwardsEachDatagramAtItsLengthAndCutsLongOnes) {
  auto [port, rx] = start();
  Encoder enc(port);
  Packet rtp(1200);
  for (std::size_t i = 0; i < rtp.size(); ++i) rtp[i] = static_cast<std::uint8_t>(i);
  enc.send(rtp);
  enc.send({});
  Packet big(3000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 3);
  enc.send(big);
  EXPECT_EQ(next(rx), rtp);
  EXPECT_EQ(next(rx), Packet{});
  EXPECT_EQ(next(rx), Packet(big.begin(), big.begin() + intake::kReadBuffer));
}

TEST(PacketIntake, HearsOnlyTheFirstSource) {
  auto [port, rx] = start();
  Encoder encoder(port);
  Encoder intruder(port);
  Encoder other_address(port, "127.0.0.2");
  encoder.send({1});
  ASSERT_EQ(next(rx), Packet{1});
  intruder.send({2});
  other_address.send({3});
  encoder.send({4});
  EXPECT_EQ(next(rx), Packet{4});
  EXPECT_FALSE(next(rx, 100ms));
}

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(SourceLatchRearm, ANewLoopbackSenderIsPinnedOnlyAfterRearming) {
  auto bound = intake::bind_packet_intake(1 << 16);
  ASSERT_TRUE(bound);
  const int fd = bound->socket.fd();
  intake::SourceLatch latch;
  EXPECT_FALSE(latch.accept(fd, address("10.1.2.3", 4000)));  // never a foreign address
  EXPECT_FALSE(latch.pinned());
  EXPECT_TRUE(latch.accept(fd, address("127.0.0.1", 4000)));
  EXPECT_FALSE(latch.accept(fd, address("127.0.0.1", 4001)));
  latch.rearm(fd);
  EXPECT_FALSE(latch.pinned());
  EXPECT_FALSE(latch.accept(fd, address("10.1.2.3", 4001)));
  EXPECT_TRUE(latch.accept(fd, address("127.0.0.1", 4001)));
  EXPECT_FALSE(latch.accept(fd, address("127.0.0.1", 4000)));

  // The dissolved connection lets the kernel deliver the new sender's datagrams.
  Encoder next_sender(bound->port);
  latch.rearm(fd);
  next_sender.send({9});
  Packet buf(16);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  sockaddr_in own{};
  socklen_t own_len = sizeof own;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len), 0);
  EXPECT_EQ(ntohs(own.sin_port), bound->port);
  ASSERT_EQ(::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len), 1);
  EXPECT_TRUE(latch.accept(fd, from));
}

TEST(PacketIntake, ThreadCarriesItsName) {
  auto [port, rx] = start(4, "service-audio-intake");
  bool found = false;
  for (int tries = 0; tries < 200 && !found; ++tries) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      found = found || name == "service-audio-i";  // the OS keeps 15 bytes
    }
    if (!found) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(found);
}

TEST(PacketIntake, EndsSoonAfterTheReceiverGoesWhileIdle) {
  auto running = start();
  const std::uint16_t port = running.port;
  { auto gone = std::move(running.rx); }
  const auto took = time_until_closed(port);
  // One read time-out, with room for a loaded machine.
  EXPECT_LT(took, 1500ms) << took.count() << " ms";
}

TEST(PacketIntake, EndsWhenTheReceiverGoesWhileItWaitsForSpace) {
  auto running = start(1);
  const std::uint16_t port = running.port;
  Encoder enc(port);
  for (std::uint8_t i = 0; i < 4; ++i) enc.send({i});
  ASSERT_EQ(next(running.rx), Packet{0});  // the thread now waits with a full channel
  std::this_thread::sleep_for(50ms);
  { auto gone = std::move(running.rx); }
  EXPECT_LT(time_until_closed(port), 1500ms);
}

TEST(IntakeThreadsOwner, DestroyingItEndsItsThreadsWhileTheirReceiversLive) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int datagrams;  // sent before the owner goes
  } cases[] = {
      {"idle in its read", 4, 1},
      {"waiting for channel space", 1, 3},
  };
  for (const auto& c : cases) {
    auto bound = intake::bind_packet_intake(intake::kForwarderSocketBuffer);
    ASSERT_TRUE(bound) << c.name;
    const std::uint16_t port = bound->port;
    std::optional<rt::Receiver<Packet>> rx;
    {
      intake::IntakeThreads owner;
      auto started = owner.spawn(std::move(bound->socket), c.capacity, "test-intake");
      ASSERT_TRUE(started) << c.name;
      rx = std::move(*started);
      Encoder enc(port);
      for (int i = 0; i < c.datagrams; ++i) enc.send({static_cast<std::uint8_t>(i)});
      // The thread has run its loop; it now reads again, or waits on the full channel.
      ASSERT_EQ(next(*rx), Packet{0}) << c.name;
      EXPECT_EQ(owner.running(), 1u) << c.name;
    }
    EXPECT_TRUE(udp_port_free(port)) << c.name;  // joined, so the socket is closed already
    for (;;) {
      auto left = rx->try_recv();
      if (left) continue;  // what was queued before the end
      EXPECT_EQ(left.error(), rt::TryRecvError::Closed) << c.name;
      break;
    }
  }
}

}  // namespace
