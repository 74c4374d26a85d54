#pragma once

// Numeric socket addresses as peers, relays and the UI spell them: the
// viewer's direct targets, the relay's address and the throttles' per-peer
// key read them the same way.
//
//   util::parse_socket_addr("10.0.0.5:4000");   // 10.0.0.5 port 4000
//   util::parse_socket_addr("[fe80::1]:4000");  // IPv6 in brackets
//   util::parse_port("65536");                  // none
//
// Thread-safety: pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace quillory::util {

// A port: one to five decimal digits, 0 to 65535, nothing else (no sign, no
// white space).
std::optional<std::uint16_t> parse_port(std::string_view text);

// An IPv4 or IPv6 address in the resolver library's numeric form; none for
// anything else.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text);

// The socket address that `text` is as a whole: "a.b.c.d:port" or
// "[v6]:port" (port 0 to 65535, decimal). None for anything else, also for a
// bare address without port or surrounding white space.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);

}  // namespace quillory::util
