#pragma once

// The default IPv4 gateway of this machine, from the kernel routing table.
//
//   if (auto gw = gateway::read()) … udp::endpoint(*gw, 5351)
//
// read() blocks on a file read: run it on the blocking pool. Any thread.

#include <optional>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

namespace quillory_core::portmap::gateway {

// The gateway of the first default route in /proc/net/route; none when the
// file cannot be read or has no such route.
std::optional<boost::asio::ip::address_v4> read();

// The same from the text of such a file (header line first). Pure.
std::optional<boost::asio::ip::address_v4> parse_routes(std::string_view table);

}  // namespace quillory_core::portmap::gateway
