// The beacon announces on every LAN interface by itself, each copy leaving
// through its own interface with that interface's address as the source.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "core/discovery/announce.h"
#include "core/discovery/discovery.h"
#include "testing/gateways/router_netns.h"

namespace quillory_core::discovery {
namespace {

using namespace std::chrono_literals;

struct Lan {
  const char* dev;
  const char* addr;
};
constexpr Lan kLans[] = {{"qlan1", "10.61.0.2"}, {"qlan2", "10.62.0.2"}};

// Two LAN interfaces inside this test's private network namespace: each a
// veth pair whose far end has no address, so nothing answers there; the
// kernel's multicast loop hands each copy to local receivers as arriving on
// the interface it left by.
void add_lans() {
  namespace gw = quillory_testing::gateways;
  for (const auto& l : kLans) {
    auto lan = gw::add_veth_lan(l.dev, std::string(l.addr) + "/24");
    ASSERT_TRUE(lan) << lan.error();
  }
  // As on a machine with a default route: the group has a way out.
  auto route = gw::run_command({"ip", "route", "add", "default", "via", "10.61.0.1"});
  ASSERT_TRUE(route) << route.error();
}

// A receiver of the beacon's group on both interfaces that reports on which
// interface, and from which address, each announcement came in.
class GroupReceiver {
 public:
  GroupReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kGroupPort);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    for (const auto& l : kLans) {
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(kGroupAddress.to_uint());
      m.imr_ifindex = static_cast<int>(::if_nametoindex(l.dev));
      joined_ &= ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
  }
  ~GroupReceiver() { ::close(fd_); }
  bool ready() const { return fd_ >= 0 && bound_ && joined_; }

  // Interface name to the source addresses of our announcements heard there.
  std::map<std::string, std::set<std::string>> collect(std::chrono::milliseconds window) {
    std::map<std::string, std::set<std::string>> seen;
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[2048];
      char ctrl[256];
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      const ssize_t n = ::recvmsg(fd_, &msg, 0);
      if (n <= 0) continue;
      auto a = decode_announce(std::span<const uint8_t>(buf, static_cast<std::size_t>(n)));
      if (!a || a->name != "multi") continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        const auto* info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
        char name[IF_NAMESIZE] = {};
        ::if_indextoname(static_cast<unsigned>(info->ipi_ifindex), name);
        char src[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
        seen[name].insert(src);
      }
    }
    return seen;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  bool joined_ = true;
};

TEST(PerInterfaceSend, EachLanGetsItsOwnCopyFromItsOwnAddress) {
  add_lans();
  ASSERT_EQ(lan_ifaces_v4().size(), 2u);
  GroupReceiver rx;
  ASSERT_TRUE(rx.ready());
  quillory_base::rt::Runtime runtime{{.worker_threads = 1}};
  Pubkey key;
  key.fill(7);
  auto beacon = Discovery::start(runtime.executor(), "multi", std::nullopt, key, 4000);
  ASSERT_TRUE(beacon) << beacon.error().message();
  // The first announcement goes out at start, the next one period later.
  const auto seen = rx.collect(kAnnouncePeriod + 1s);
  const std::map<std::string, std::set<std::string>> want{{"qlan1", {"10.61.0.2"}}, {"qlan2", {"10.62.0.2"}}};
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace quillory_core::discovery
