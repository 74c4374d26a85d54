#pragma once

// LAN discovery beacon: while the host is online it announces this device to
// every local IPv4 network by UDP multicast every 2 s, and lists the devices
// it heard in the last 8 s (one row per public key, sorted by name).
//
//   auto d = Discovery::start(runtime.executor(), name, std::nullopt, node_pubkey, node_port);
//   if (!d) log->warn("LAN discovery failed to start: {}", d.error().message());
//   (*d)->set_id(123456789);                   // carried from the next announcement on
//   for (const DiscoveredPeer& p : (*d)->peers()) …
//   d->reset();                                // the last reference stops the beacon
//
// Thread-safety: Discovery is shared by reference count; every member may be
// called from any thread. The table and the own announcement sit behind one
// mutex held only to copy or update them. The two loops hold weak references
// only, so the owners alone decide the beacon's life.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/rt/clock.h"
#include "base/rt/task.h"
#include "core/discovery/announce.h"
#include "core/discovery/table.h"

namespace quillory_core::discovery {

inline const boost::asio::ip::address_v4 kGroupAddress = boost::asio::ip::make_address_v4("239.255.71.21");
inline constexpr uint16_t kGroupPort = 21117;
// Short enough that a new device shows up within one refresh of the UI list.
inline constexpr std::chrono::seconds kAnnouncePeriod{2};
// Larger than any announcement with a name receivers accept.
inline constexpr std::size_t kRecvBuffer = 2048;
// Keeps a persistent socket fault from spinning the receive loop.
inline constexpr std::chrono::milliseconds kErrorPause{50};
// How often an idle receive loop checks whether its beacon is still wanted.
inline constexpr std::chrono::seconds kIdleCheck{8};

class Discovery {
 public:
  // Starts the beacon on 239.255.71.21:21117. `name` longer than 64 bytes is
  // cut at a UTF-8 boundary (receivers would drop the whole announcement).
  // `clock` times announcements and `last_seen`, and must outlive the beacon's
  // loops (the process clock by default). Returns the error of bind_multicast;
  // no task runs then.
  static std::expected<std::shared_ptr<Discovery>, std::error_code> start(
      const boost::asio::any_io_executor& ex, std::string_view name, std::optional<uint32_t> id, const Pubkey& pubkey,
      uint16_t node_port, quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

  // The same on an explicit group address and port.
  static std::expected<std::shared_ptr<Discovery>, std::error_code> start_on(
      const boost::asio::any_io_executor& ex, const boost::asio::ip::udp::endpoint& group, std::string_view name,
      std::optional<uint32_t> id, const Pubkey& pubkey, uint16_t node_port,
      quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Replaces the announced device id (none removes it) from the next announcement on.
  void set_id(std::optional<uint32_t> id);

  // The devices heard in the last 8 s: one per public key, the most recently
  // heard, sorted by lower-cased name. Never this device itself.
  std::vector<DiscoveredPeer> peers();

  // Handles one received datagram from `from`; undecodable, foreign and own
  // announcements are dropped silently. The receive loop calls it.
  void on_datagram(std::span<const uint8_t> bytes, const boost::asio::ip::udp::endpoint& from);

  // This beacon's own announcement as it is sent now.
  Announce own_announce();

 private:
  struct Private {};

 public:
  Discovery(Private, std::vector<boost::asio::ip::address_v4> ifaces, boost::asio::ip::udp::endpoint group,
            std::shared_ptr<boost::asio::ip::udp::socket> socket, Announce own, quillory_base::rt::Clock& clock);

 private:
  std::vector<uint8_t> encoded_announce();

  friend boost::asio::awaitable<void> announce_loop(std::weak_ptr<Discovery> weak,
                                                    quillory_base::rt::Clock& clock);

  const std::vector<boost::asio::ip::address_v4> ifaces_;
  const boost::asio::ip::udp::endpoint group_;
  const std::shared_ptr<boost::asio::ip::udp::socket> socket_;
  quillory_base::rt::Clock& clock_;

  std::mutex mu_;  // guards own_ and table_
  Announce own_;
  PeerTable table_;

  // Dropping these cancels both loops, which is how the beacon stops.
  quillory_base::rt::Task<void> announce_task_;
  quillory_base::rt::Task<void> recv_task_;
};

// This machine's IPv4 addresses in the order the system lists them, without
// loopback (127/8) and link-local (169.254/16). Empty when they cannot be read.
std::vector<boost::asio::ip::address_v4> lan_ifaces_v4();

// A non-blocking UDP socket on `ex` bound to 0.0.0.0:`port` (address and port
// reuse on), multicast loop on, member of `group` on the default interface and
// on each of `ifaces` (errors of the latter ignored). Returns the first error
// of any other step.
std::expected<boost::asio::ip::udp::socket, std::error_code> bind_multicast(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::address_v4& group, uint16_t port,
    const std::vector<boost::asio::ip::address_v4>& ifaces);

// The local user's full name, else the login name; never empty or blank
// ("unknown", then "Quillory" as last resorts). Never fails.
std::string os_display_name();

}  // namespace quillory_core::discovery
