#pragma once

// UDP for tests: whether a port on loopback can be bound now, for tests that
// check a component let its ports go, a receiver of the datagrams that reach
// a port, and senders to ports on loopback (an encoder's end of a media
// intake, or a benchmark's sink).
//
//   EXPECT_TRUE(eventually([&] { return quillory_testing::udp_port_free(port); }));
//   quillory_testing::LoopbackSender encoder;
//   EXPECT_TRUE(encoder.send(intake_port, packet));
//
// Thread: any.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "testing/eventually.h"

namespace quillory_testing {

inline bool udp_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A UDP socket that sends to ports on 127.0.0.1 from a port the system
// picks at the first send.
class LoopbackSender {
 public:
  LoopbackSender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~LoopbackSender() { ::close(fd_); }
  LoopbackSender(const LoopbackSender&) = delete;
  LoopbackSender& operator=(const LoopbackSender&) = delete;

  // Whether all of `p` went out to `port` as one datagram.
  bool send(std::uint16_t port, std::span<const std::uint8_t> p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(p.size());
  }
  int fd() const { return fd_; }

 protected:
  int fd_;
};

// The same bound at once to a port of its own on loopback, with buffers of
// 8 MiB each way, so that a benchmark's bursts are not lost in the socket:
// an encoder's end, a relay's, or a sink.
class BoundLoopbackUdp : public LoopbackSender {
 public:
  BoundLoopbackUdp() {
    const int size = 8 << 20;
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
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
};

// The datagrams that reach one UDP port of every address of the namespace it
// is made in, with the address each was sent to (broadcasts included).
//
//   quillory_testing::InNetns in(receiver_ns);
//   quillory_testing::UdpReceiver nine(9);
//   auto got = nine.take(8);       // waits up to kEventuallyLimit
//   EXPECT_EQ(nine.queued(), 0u);  // nothing more, without waiting
class UdpReceiver {
 public:
  struct Datagram {
    boost::asio::ip::address_v4 to;
    std::string payload;
  };

  explicit UdpReceiver(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~UdpReceiver() { ::close(fd_); }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  bool bound() const { return bound_; }

  // The next `n` datagrams; fewer when the limit (far beyond a healthy run)
  // passes first.
  std::vector<Datagram> take(std::size_t n) {
    std::vector<Datagram> got;
    const auto until = std::chrono::steady_clock::now() + kEventuallyLimit;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (auto d = read()) got.push_back(*d);
    }
    return got;
  }
  // Whatever is queued now, without waiting.
  std::size_t queued() {
    std::size_t n = 0;
    for (pollfd p{fd_, POLLIN, 0}; ::poll(&p, 1, 0) > 0 && read(); p = {fd_, POLLIN, 0}) ++n;
    return n;
  }

 private:
  std::optional<Datagram> read() {
    char data[512];
    alignas(cmsghdr) char control[256];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    Datagram d{boost::asio::ip::address_v4(), std::string(data, static_cast<std::size_t>(n))};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.to = boost::asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
      }
    }
    return d;
  }

  int fd_;
  bool bound_ = false;
};

}  // namespace quillory_testing
