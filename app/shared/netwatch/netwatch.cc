#include "app/shared/netwatch/netwatch.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/log/log.h"
#include "base/proc/wake.h"
#include "base/rt/thread.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory::netwatch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kTarget[] = "quillory::netwatch";
// Any routable public address serves: the probe only asks the kernel for a
// route, it sends nothing.
constexpr const char kProbeV4[] = "1.1.1.1";
constexpr const char kProbeV6[] = "2606:4700:4700::1111";
constexpr unsigned short kProbePort = 53;

std::string text_of(const std::optional<ip::address>& a) { return a ? a->to_string() : std::string("none"); }

int open_netlink() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Addresses that carry no traffic to other machines (loopback, link-local)
// and IPv6 addresses still being checked for duplicates are not a move.
bool counts(const nlmsghdr* h) {
  if (h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR) return false;
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (ifa->ifa_scope == RT_SCOPE_HOST || ifa->ifa_scope == RT_SCOPE_LINK) return false;
  if (h->nlmsg_type == RTM_NEWADDR && (ifa->ifa_flags & IFA_F_TENTATIVE) != 0) return false;
  return true;
}

// Reads every queued notification; true if one of them counts. A lost
// notification (the queue overflowed) counts too.
bool drain(int fd) {
  bool noted = false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        noted = true;
        continue;
      }
      return noted;
    }
    if (from.nl_pid != 0) continue;  // only the kernel speaks for the network
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (counts(h)) noted = true;
    }
  }
}

// Waits up to `wait` for notifications on `fd` (none when -1: this only
// waits); true when one counted. Ends early, false, at the thread's stop.
bool wait_for_notice(int fd, const proc::WakeFd& stopped, Clock::duration wait) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (ms < 0) ms = 0;
  if (stopped.wait(fd, static_cast<int>(ms)) != proc::WakeFd::Woke::Ready || stopped.stopped()) return false;
  if (!drain(fd)) return false;
  std::this_thread::sleep_for(kSettle);
  (void)drain(fd);
  return true;
}

// `fd` (the notification socket, or -1) and `previous` (the first probe) are
// taken before the first subscriber gets its receiver, so a change right
// after subscribe() is never missed.
void watch_loop(rt::WatchSender<std::uint64_t>* tx, int fd, std::optional<ip::address> previous,
                const std::stop_token& stop) {
  auto log = quillory_base::log::get(kTarget);
  const proc::WakeFd stopped(stop);
  Clock::time_point next_probe = Clock::now() + kProbeInterval;
  while (!stop.stop_requested()) {
    const bool noted = wait_for_notice(fd, stopped, next_probe - Clock::now());
    if (stop.stop_requested()) break;
    const bool due = Clock::now() >= next_probe;
    if (!noted && !due) continue;
    if (due) next_probe = Clock::now() + kProbeInterval;
    std::optional<ip::address> current = probe_route();
    if (!noted && current == previous) continue;
    log->info("netwatch: the network changed from={} to={}", text_of(previous), text_of(current));
    previous = current;
    tx->modify([](std::uint64_t& n) { ++n; });
  }
  if (fd >= 0) ::close(fd);
}

boost::asio::awaitable<bool> change_happened(Receiver rx) {
  co_await changed(rx);
  co_return true;
}

// A coroutine of its own, so that the sleep holds only `rx`, not the Watch.
boost::asio::awaitable<bool> sleep_or_change_of(Receiver rx, rt::Clock& clock, rt::Clock::duration d) {
  if (d <= rt::Clock::duration::zero()) co_return false;
  auto waited = co_await rt::timeout(clock, d, change_happened(std::move(rx)));
  co_return waited.has_value();
}

}  // namespace

Watch::Watch() : tx_(rt::Watch<std::uint64_t>::make(0).first) {}

Watch::~Watch() { stop(); }

Receiver Watch::subscribe() {
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    const int fd = open_netlink();
    if (fd < 0)
      quillory_base::log::get(kTarget)->warn(
          "netwatch: address notifications unavailable; probing only error={}",
          quillory_base::sys::errno_text(errno));
    auto first = probe_route();
    try {
      thread_ = std::make_unique<rt::Thread>(
          "netwatch", [tx = &tx_, fd, first](std::stop_token stop) { watch_loop(tx, fd, first, stop); });
    } catch (const std::system_error& e) {
      quillory_base::log::get(kTarget)->warn("netwatch: the watch thread did not start error={}", e.what());
      if (fd >= 0) ::close(fd);
    }
  }
  return Receiver(tx_.subscribe());
}

void Watch::stop() {
  std::unique_ptr<rt::Thread> thread;
  {
    std::lock_guard lock(mu_);
    started_ = true;  // a later subscriber starts nothing
    thread = std::move(thread_);
  }
  if (!thread) return;
  thread->request_stop();  // ends the thread's wait at once
  thread->join();
}

boost::asio::awaitable<void> changed(Receiver& rx) {
  const bool moved = co_await rx.rx_.changed();
  if (moved) co_return;
  // The writer is gone: nothing will ever change again. Waits on a Notify of
  // this wait's own that nobody notifies, until the wait is cancelled.
  rt::Notify never;
  co_await never.notified();
}

boost::asio::awaitable<bool> Watch::sleep_or_change(rt::Clock& clock, rt::Clock::duration d) {
  return sleep_or_change_of(subscribe(), clock, d);
}

boost::asio::awaitable<bool> Watch::sleep_or_change(rt::Clock::duration d) {
  return sleep_or_change(rt::system_clock(), d);
}

std::optional<ip::address> probe_route() {
  if (auto v4 = route_address(ip::address_v4::any(), {ip::make_address(kProbeV4), kProbePort})) return v4;
  return route_address(ip::address_v6::any(), {ip::make_address(kProbeV6), kProbePort});
}

}  // namespace quillory::netwatch
