#include "testing/stun_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

namespace quillory_testing {

namespace {

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
void be16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}
void be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  be16(v, static_cast<std::uint16_t>(x >> 16));
  be16(v, static_cast<std::uint16_t>(x));
}

}  // namespace

std::expected<std::unique_ptr<StunDouble>, std::string> StunDouble::start(const std::string& bind_ip,
                                                                          const std::string& public_ip,
                                                                          std::uint16_t port) {
  in_addr pub{};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, bind_ip.c_str(), &a.sin_addr) != 1 || ::inet_pton(AF_INET, public_ip.c_str(), &pub) != 1)
    return std::unexpected("stun double: bad address");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("stun double: socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::unexpected(std::string("stun double: bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return std::unique_ptr<StunDouble>(new StunDouble(fd, ntohs(a.sin_port), ntohl(pub.s_addr)));
}

StunDouble::StunDouble(int fd, std::uint16_t port, std::uint32_t public_ip)
    : fd_(fd), port_(port), public_ip_(public_ip), thread_([this] { serve(); }) {}

StunDouble::~StunDouble() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void StunDouble::serve() {
  std::array<std::uint8_t, 1500> buf;
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;  // Binding Requests only
    ++requests_;
    std::vector<std::uint8_t> out;
    be16(out, 0x0101);
    be16(out, 0);  // length, set below
    out.insert(out.end(), buf.begin() + 4, buf.begin() + 20);  // cookie and transaction id
    be16(out, 0x0020);
    be16(out, 8);
    out.push_back(0);
    out.push_back(0x01);
    be16(out, static_cast<std::uint16_t>(ntohs(from.sin_port) ^ 0x2112));
    be32(out, public_ip_ ^ 0x2112A442u);
    // FINGERPRINT: the length counts it before the CRC is taken.
    const std::uint16_t length = static_cast<std::uint16_t>(out.size() - 20 + 8);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    const std::uint32_t fp = crc32(out.data(), out.size()) ^ 0x5354554Eu;
    be16(out, 0x8028);
    be16(out, 4);
    be32(out, fp);
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace quillory_testing
