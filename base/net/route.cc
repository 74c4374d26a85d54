#include "base/net/route.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include "base/short_names.h"

namespace quillory_base::net {

std::optional<ip::address> route_address(const ip::address& local, const ip::udp::endpoint& remote) {
  if (local.is_v4() != remote.address().is_v4()) return std::nullopt;
  int family = local.is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ip::udp::endpoint bind_to(local, 0);
  std::optional<ip::address> found;
  sockaddr_storage got{};
  socklen_t got_len = sizeof got;
  if (::bind(fd, bind_to.data(), bind_to.size()) == 0 && ::connect(fd, remote.data(), remote.size()) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len) == 0) {
    ip::udp::endpoint mine;
    if (got_len <= mine.capacity()) {
      std::memcpy(mine.data(), &got, got_len);
      mine.resize(got_len);
      if (!mine.address().is_unspecified()) found = mine.address();
    }
  }
  ::close(fd);
  return found;
}

}  // namespace quillory_base::net
