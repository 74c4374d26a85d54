#include "core/discovery/table.h"

#include <algorithm>
#include <map>

#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory_core::discovery {

bool PeerTable::offer(const Announce& a, const boost::asio::ip::address& from, rt::Clock::time_point now) {
  if (a.magic != kMagic || a.version != kVersion || a.name.size() > kMaxNameBytes) return false;
  if (a.nonce == own_nonce_ || a.pubkey == own_pubkey_) return false;
  DiscoveredPeer peer{
      .id = a.id ? quillory_proto::DeviceId::create(*a.id) : std::nullopt,
      .name = a.name,
      .addr = boost::asio::ip::udp::endpoint(from, a.node_port),
      .platform = a.platform,
      .pubkey = a.pubkey,
      .last_seen = now,
  };
  prune(now);
  if (!peers_.contains(a.nonce) && peers_.size() >= kCapacity) evict_oldest();
  peers_.insert_or_assign(a.nonce, std::move(peer));
  return true;
}

std::vector<DiscoveredPeer> PeerTable::list(rt::Clock::time_point now) {
  prune(now);
  std::map<Pubkey, const DiscoveredPeer*> newest;
  std::vector<Pubkey> order;  // first-met order of the keys
  for (const auto& [nonce, peer] : peers_) {
    auto [it, fresh] = newest.try_emplace(peer.pubkey, &peer);
    if (fresh) {
      order.push_back(peer.pubkey);
    } else if (peer.last_seen > it->second->last_seen) {
      it->second = &peer;
    }
  }
  std::vector<DiscoveredPeer> out;
  out.reserve(order.size());
  for (const auto& key : order) out.push_back(*newest[key]);
  if (out.size() > 1) sort_by_name(out);
  return out;
}

void PeerTable::prune(rt::Clock::time_point now) {
  // "8 or more whole seconds": 7.9 s is still listed, 8.0 s is not.
  std::erase_if(peers_, [&](const auto& kv) { return now - kv.second.last_seen >= kExpiry; });
}

void PeerTable::evict_oldest() {
  auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                 [](const auto& x, const auto& y) { return x.second.last_seen < y.second.last_seen; });
  if (oldest != peers_.end()) peers_.erase(oldest);
}

void sort_by_name(std::vector<DiscoveredPeer>& peers) {
  std::vector<std::pair<std::string, DiscoveredPeer>> keyed;
  keyed.reserve(peers.size());
  for (auto& p : peers) keyed.emplace_back(quillory_base::text::to_lower(p.name), std::move(p));
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  peers.clear();
  for (auto& [k, p] : keyed) peers.push_back(std::move(p));
}

}  // namespace quillory_core::discovery
