#pragma once

// Notices when the machine moves to another network (an address added or
// removed, Wi-Fi change, VPN up or down, cable unplugged) so long-lived links
// reconnect at once instead of waiting for a time-out. A shared change counter,
// bumped by the thread "netwatch", wakes every interested task.
//
//   auto rx = netwatch::subscribe();
//   for (;;) {
//     co_await netwatch::changed(rx);   // the network changed since the last look
//     reconnect();
//   }
//   const bool moved = co_await netwatch::sleep_or_change(std::chrono::seconds(60));
//
// The thread listens to the kernel's address notifications (netlink) and, as
// a second signal, probes every kProbeInterval which local address the kernel
// would use towards the internet; either a notified address change or a
// different probe result counts as one change.
// Thread-safety: subscribe() from any thread; a Receiver belongs to one task.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/net/route.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"

namespace quillory::netwatch {

// How often the route probe runs; also how long the thread waits for a
// notification before probing again.
inline constexpr std::chrono::seconds kProbeInterval{3};
// Notifications arrive in bursts (an address and its routes, IPv6 flags
// settling); what comes within this window after the first counts once.
inline constexpr std::chrono::milliseconds kSettle{100};

// One task's view of the change counter: remembers the last value it saw.
class Receiver {
 public:
  explicit Receiver(quillory_base::rt::WatchReceiver<std::uint64_t> rx) : rx_(std::move(rx)) {}
  // True when a change happened that changed() has not yet returned for.
  bool has_changed() const { return rx_.has_changed(); }
  std::uint64_t count() const { return rx_.borrow(); }

 private:
  friend boost::asio::awaitable<void> changed(Receiver& rx);
  quillory_base::rt::WatchReceiver<std::uint64_t> rx_;
};

// A receiver that has seen the current count. The first call in the process
// starts the watch thread (if it cannot start, the count simply never moves).
Receiver subscribe();

// Stops the watch thread and waits for it (at once, not after a probe
// interval); the count stops moving. Does nothing before the first
// subscribe(). For the end of the process (the app's run, on exit).
void shut_down();

// Completes once the count moved since `rx` last looked and marks it seen.
// Several changes in between count as one. Never completes if the watch is
// gone (it does not fail). `rx` must outlive the wait.
boost::asio::awaitable<void> changed(Receiver& rx);

// Sleeps for `d` on `clock`, ending early on a network change: true when the
// network changed first, false when the time ran out (at once for d <= 0).
boost::asio::awaitable<bool> sleep_or_change(quillory_base::rt::Clock& clock, quillory_base::rt::Clock::duration d);
boost::asio::awaitable<bool> sleep_or_change(quillory_base::rt::Clock::duration d);

// The route lookup (base/net/route.h): the local address the kernel would
// use from `local` towards `remote`; nothing on any failure.
using quillory_base::net::route_address;

// The probe: towards a public IPv4 address first, towards a public IPv6
// address only when IPv4 gives nothing.
std::optional<boost::asio::ip::address> probe_route();

}  // namespace quillory::netwatch
