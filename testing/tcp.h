#pragma once

// Loopback TCP for tests of what carries byte connections: a connected pair
// whose one end is a blocking descriptor for the test's own threads and
// whose other end is an Asio socket for the code under test, blocking
// helpers on the test's end, and a seeded byte pattern that a receiver
// checks without keeping what was sent.
//
//   auto pair = quillory_testing::tcp_pair(runtime.executor());
//   engine.take(std::move(pair.engine));
//   quillory_testing::Pattern sent(7), expected(7);
//   quillory_testing::send_pattern(pair.test.get(), sent, 1 << 20);
//   EXPECT_EQ(quillory_testing::check_pattern(pair.test.get(), expected, 1 << 20), 1u << 20);
//
// Call from a test program in its own network namespace (NETNS). Failures to
// set up throw std::runtime_error. Thread: the blocking helpers on any plain
// thread (never a runtime worker).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/proc/proc.h"

namespace quillory_testing {

struct TcpPair {
  quillory_base::proc::Fd test;          // blocking, for the test's threads
  boost::asio::ip::tcp::socket engine;  // for the code under test
};

// A listening IPv4 loopback socket on a free port; `port` receives the port.
inline quillory_base::proc::Fd tcp_listen(std::uint16_t& port) {
  quillory_base::proc::Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!l || ::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.get(), 128) != 0)
    throw std::runtime_error("tcp: listen");
  socklen_t len = sizeof a;
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return l;
}

// A blocking connection to 127.0.0.1:`port`.
inline quillory_base::proc::Fd tcp_connect(std::uint16_t port) {
  quillory_base::proc::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (!c || ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("tcp: connect");
  return c;
}

inline TcpPair tcp_pair(const boost::asio::any_io_executor& ex) {
  std::uint16_t port = 0;
  auto listener = tcp_listen(port);
  auto test = tcp_connect(port);
  const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) throw std::runtime_error("tcp: accept");
  boost::asio::ip::tcp::socket engine(ex);
  engine.assign(boost::asio::ip::tcp::v4(), accepted);
  return TcpPair{std::move(test), std::move(engine)};
}

// Writes all of `bytes`; false when the connection failed.
inline bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}
inline bool write_all(int fd, const std::string& text) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Everything until the peer's end of output (or an error).
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A seeded stream of bytes (xorshift64*), the same for the same seed.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : state_(seed == 0 ? 0x9e3779b97f4a7c15ull : seed) {}
  void fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      if (left_ == 0) {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        word_ = state_ * 0x2545f4914f6cdd1dull;
        left_ = 8;
      }
      b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

// Sends `total` bytes of `p`; false when the connection failed first.
inline bool send_pattern(int fd, Pattern& p, std::uint64_t total) {
  std::vector<std::uint8_t> buf(65536);
  while (total > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(total, buf.size()));
    p.fill(std::span(buf).first(n));
    if (!write_all(fd, std::span(buf).first(n))) return false;
    total -= n;
  }
  return true;
}

// Reads up to `total` bytes and compares them with `p`: how many arrived in
// order and equal before the first difference, the end or an error.
inline std::uint64_t check_pattern(int fd, Pattern& p, std::uint64_t total) {
  std::vector<std::uint8_t> got(65536), want(65536);
  std::uint64_t good = 0;
  while (good < total) {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(total - good, got.size()));
    const ssize_t n = ::recv(fd, got.data(), ask, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return good;
    const auto k = static_cast<std::size_t>(n);
    p.fill(std::span(want).first(k));
    for (std::size_t i = 0; i < k; ++i) {
      if (got[i] != want[i]) return good + i;
    }
    good += k;
  }
  return good;
}

}  // namespace quillory_testing
