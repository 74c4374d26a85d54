#pragma once

// The table of devices heard on the LAN: keyed by the sender's beacon nonce,
// pruned of entries not heard for kExpiry, at most kCapacity entries (the
// least recently heard goes first), and listed one row per public key.
//
//   PeerTable table(own_nonce, own_pubkey);
//   table.offer(announce, sender_ip, clock.now());   // false: dropped
//   std::vector<DiscoveredPeer> rows = table.list(clock.now());
//
// Thread-safety: none; Discovery guards it with its own mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/rt/clock.h"
#include "core/discovery/announce.h"
#include "proto/device_id.h"

namespace quillory_core::discovery {

// A device is listed until it has been silent this long: four missed
// announcements at the 2-second period.
inline constexpr std::chrono::seconds kExpiry{8};
// Bounds the memory a flood of forged announcements can take.
inline constexpr std::size_t kCapacity = 256;

struct DiscoveredPeer {
  std::optional<quillory_proto::DeviceId> id;  // none when absent or not nine digits
  std::string name;
  boost::asio::ip::udp::endpoint addr;  // sender's IP and the announced node port
  std::string platform;
  Pubkey pubkey{};
  quillory_base::rt::Clock::time_point last_seen{};
};

class PeerTable {
 public:
  PeerTable(uint64_t own_nonce, const Pubkey& own_pubkey) : own_nonce_(own_nonce), own_pubkey_(own_pubkey) {}

  // Stores the announcement heard from `from` at `now`. Returns false, and
  // changes nothing, for a wrong magic or version, a name longer than
  // kMaxNameBytes, or this beacon's own nonce or public key.
  bool offer(const Announce& a, const boost::asio::ip::address& from, quillory_base::rt::Clock::time_point now);

  // Prunes expired entries, then returns one row per public key (the most
  // recently heard; on a tie the first in table order) sorted by lower-cased name.
  std::vector<DiscoveredPeer> list(quillory_base::rt::Clock::time_point now);

  std::size_t size() const { return peers_.size(); }

 private:
  void prune(quillory_base::rt::Clock::time_point now);
  void evict_oldest();

  uint64_t own_nonce_;
  Pubkey own_pubkey_;
  std::unordered_map<uint64_t, DiscoveredPeer> peers_;
};

// Sorts by the fully lower-cased name; equal names keep no particular order.
void sort_by_name(std::vector<DiscoveredPeer>& peers);

}  // namespace quillory_core::discovery
