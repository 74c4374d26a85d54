#pragma once

// Which local address the kernel would send from: a UDP socket connected to
// the remote end, which sends nothing and only makes the kernel pick the
// outgoing interface. The one route lookup of the tree (the network watch,
// the node's LAN and IPv6 candidates, the browser path's host candidate).
//
//   auto local = net::route_address(ip::address_v4::any(), {ip::make_address("192.0.2.1"), 9});
//   if (local) announce(*local);
//
// Blocking but immediate (no packet, no wait); any thread.

#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace quillory_base::net {

// The local address the kernel would use from `local` towards `remote` (a UDP
// connect: nothing is sent). Nothing on any failure, when the two addresses
// are of different families, or for an unspecified address.
std::optional<boost::asio::ip::address> route_address(const boost::asio::ip::address& local,
                                                      const boost::asio::ip::udp::endpoint& remote);

}  // namespace quillory_base::net
