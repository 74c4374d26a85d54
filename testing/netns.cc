#include "testing/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/sys/sys.h"

namespace quillory_testing {
namespace {

std::string sys_error(const char* what) { return fmt::format("{}: {}", what, quillory_base::sys::errno_text(errno)); }

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Adds `flags` to the loopback interface's flags through `fd`.
int add_lo_flags(int fd, short flags) {
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ::ioctl(fd, SIOCGIFFLAGS, &req);
  if (rc == 0) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | flags);
    rc = ::ioctl(fd, SIOCSIFFLAGS, &req);
  }
  return rc;
}

// Runs `ioctls` (0 when they all succeeded) on a fresh IPv4 datagram socket;
// their failure is told as `what`.
template <class Ioctls>
std::expected<void, std::string> on_ioctl_socket(const char* what, Ioctls ioctls) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sys_error("socket"));
  const int rc = ioctls(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    errno = err;
    return std::unexpected(sys_error(what));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> loopback_up() {
  return on_ioctl_socket("bring lo up", [](int fd) { return add_lo_flags(fd, IFF_UP | IFF_RUNNING); });
}

std::expected<void, std::string> route_multicast_on_loopback() {
  return on_ioctl_socket("route multicast on lo", [](int fd) {
    int rc = add_lo_flags(fd, IFF_MULTICAST | IFF_UP);
    if (rc == 0) {
      rtentry route{};
      auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
      auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
      dst->sin_family = mask->sin_family = AF_INET;
      dst->sin_addr.s_addr = htonl(0xE0000000);   // 224.0.0.0
      mask->sin_addr.s_addr = htonl(0xF0000000);  // /4
      char dev[] = "lo";
      route.rt_dev = dev;
      route.rt_flags = RTF_UP;
      rc = ::ioctl(fd, SIOCADDRT, &route);
      if (rc != 0 && errno == EEXIST) rc = 0;
    }
    return rc;
  });
}

std::expected<void, std::string> enter_private_netns() {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM) return std::unexpected(sys_error("unshare(CLONE_NEWNET)"));
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::unexpected(sys_error("unshare(CLONE_NEWUSER)"));
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", fmt::format("{} {} 1\n", uid, uid)) ||
        !write_file("/proc/self/gid_map", fmt::format("{} {} 1\n", gid, gid)))
      return std::unexpected(sys_error("map user namespace ids"));
  }
  return loopback_up();
}

std::vector<std::string> isolated_command(const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace quillory_testing
