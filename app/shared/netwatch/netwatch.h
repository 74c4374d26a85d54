#pragma once

// Notices when the machine moves to another network (an address added or
// removed, Wi-Fi change, VPN up or down, cable unplugged) so long-lived links
// reconnect at once instead of waiting for a time-out. A Watch's change
// counter, bumped by its thread "netwatch", wakes every interested task. The
// app has one, in its state (state::AppState::network_watch); its feature
// stops it at the end.
//
//   netwatch::Watch& watch = state.network_watch;
//   auto rx = watch.subscribe();
//   for (;;) {
//     co_await netwatch::changed(rx);   // the network changed since the last look
//     reconnect();
//   }
//   const bool moved = co_await watch.sleep_or_change(std::chrono::seconds(60));
//   watch.stop();                       // the thread ends; the count stops moving
//
// The thread listens to the kernel's address notifications (netlink) and, as
// a second signal, probes every kProbeInterval which local address the kernel
// would use towards the internet; either a notified address change or a
// different probe result counts as one change.
// Thread-safety: a Watch's members from any thread; a Receiver belongs to one
// task.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/net/route.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "base/rt/thread.h"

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

// The change counter and the thread that moves it. The thread starts with
// the first subscriber and runs until stop() or the destructor.
class Watch {
 public:
  Watch();
  // Stops the thread as stop() does.
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // A receiver that has seen the current count. The first call starts the
  // watch thread (if it cannot start, or after stop(), the count simply never
  // moves).
  Receiver subscribe();

  // Stops the watch thread and waits for it (at once, not after a probe
  // interval); the count stops moving, and no later subscribe() starts it
  // again. A second call does nothing.
  void stop();

  // Sleeps for `d` on `clock`, ending early on a network change: true when
  // the network changed first, false when the time ran out (at once for
  // d <= 0). Subscribes at the call: a change after it ends the sleep. The
  // sleep does not use this Watch once made; a Watch gone before it ends
  // leaves it to run out.
  boost::asio::awaitable<bool> sleep_or_change(quillory_base::rt::Clock& clock,
                                               quillory_base::rt::Clock::duration d);
  boost::asio::awaitable<bool> sleep_or_change(quillory_base::rt::Clock::duration d);

 private:
  std::mutex mu_;
  quillory_base::rt::WatchSender<std::uint64_t> tx_;
  bool started_ = false;  // guarded by mu_; also set by stop()
  // Last: stopped and joined before what it reads (tx_) goes.
  std::unique_ptr<quillory_base::rt::Thread> thread_;  // guarded by mu_
};

// Completes once the count moved since `rx` last looked and marks it seen.
// Several changes in between count as one. Never completes if the watch is
// gone (it does not fail). `rx` must outlive the wait.
boost::asio::awaitable<void> changed(Receiver& rx);

// The route lookup (base/net/route.h): the local address the kernel would
// use from `local` towards `remote`; nothing on any failure.
using quillory_base::net::route_address;

// The probe: towards a public IPv4 address first, towards a public IPv6
// address only when IPv4 gives nothing.
std::optional<boost::asio::ip::address> probe_route();

}  // namespace quillory::netwatch
