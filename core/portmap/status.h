#pragma once

// The published state of a router port mapping: which protocol holds it and
// the external IPv4 address and port the router forwards to the node.
//
//   Status s{Method::Upnp, {address_v4({198, 51, 100, 20}), 21118}};
//   debug_text(s);      // Status { method: Upnp, external: 198.51.100.20:21118 }
//   status_json(s);     // {"method":"upnp","external":"198.51.100.20:21118"}
//   status_json({});    // null
//
// Everything here is pure; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

namespace quillory_core::portmap {

// The protocol that holds a mapping, in the order they are tried.
enum class Method : std::uint8_t { Pcp, NatPmp, Upnp };

// "Pcp", "NatPmp", "Upnp" (log fields).
const char* debug_text(Method m);
// "pcp", "nat-pmp", "upnp" (the JSON form).
const char* json_text(Method m);

// An IPv4 socket address.
struct SocketV4 {
  boost::asio::ip::address_v4 ip;
  std::uint16_t port = 0;
  bool operator==(const SocketV4&) const = default;
  // "198.51.100.20:21118"
  std::string to_string() const;
};

struct Status {
  Method method = Method::Pcp;
  SocketV4 external;
  bool operator==(const Status&) const = default;
};

// Status { method: Upnp, external: 198.51.100.20:21118 }
std::string debug_text(const Status& s);

// The compact JSON object {"method":…,"external":"a.b.c.d:port"}, or null
// when there is no mapping.
std::string status_json(const std::optional<Status>& s);

}  // namespace quillory_core::portmap
