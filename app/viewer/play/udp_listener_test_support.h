#pragma once

// A UDP socket on 127.0.0.1 standing in for the renderer or the audio
// player of a play, for tests of what the play loop sends them.
//
//   hold::test::UdpListener video;
//   req.port = video.port;
//   auto d = video.next();  // nothing when no datagram came within the bound
//
// Thread: one test thread at a time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.h"

namespace quillory::play::hold::test {

struct UdpListener {
  // Binds a port the system picks; `bound` is how long next() waits for a
  // datagram, a bound on a lost one and not a timing assertion.
  explicit UdpListener(std::chrono::seconds bound = std::chrono::seconds(2)) {
    fd = quillory_base::proc::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{.tv_sec = static_cast<time_t>(bound.count()), .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The next datagram; nothing when none came within the bound.
  std::optional<std::vector<std::uint8_t>> next() {
    std::vector<std::uint8_t> buf(2048);
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // How many datagrams are queued now, taken without waiting.
  std::size_t pending() {
    std::vector<std::uint8_t> buf(2048);
    std::size_t n = 0;
    while (::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT) >= 0) ++n;
    return n;
  }
  quillory_base::proc::Fd fd;
  std::uint16_t port = 0;
};

}  // namespace quillory::play::hold::test
