#pragma once

// What the port-mapping task needs of the peer node: the port to map, the
// LAN address to point a UPnP mapping at, and a place to publish the mapped
// external address as the node's mapped candidate. The node implements this
// interface; tests put a stand-in in its place.
//
//   class Node : public portmap::MappingNode { … };
//   auto map = portmap::PortMap::spawn(runtime, node);   // node: shared_ptr<Node>
//
// The task keeps only a weak reference: it never keeps the node alive.
// Thread-safety: implementations must allow calls from any thread.

#include <expected>
#include <optional>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

namespace quillory_core::portmap {

class MappingNode {
 public:
  virtual ~MappingNode() = default;

  // The local address of the node's UDP socket, or the system error.
  virtual std::expected<boost::asio::ip::udp::endpoint, std::error_code> local_addr() const = 0;

  // The node's LAN address with its own port, or none (no route, an IPv6 or
  // loopback address, a socket step failed). Only the address is used here.
  virtual std::optional<boost::asio::ip::udp::endpoint> lan_candidate() const = 0;

  // Stores `addr` as the node's mapped candidate, replacing the previous one;
  // none clears it. Called from the mapping task's thread.
  virtual void set_mapped_candidate(std::optional<boost::asio::ip::udp::endpoint> addr) = 0;
};

}  // namespace quillory_core::portmap
