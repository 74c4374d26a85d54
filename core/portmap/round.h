#pragma once

// One mapping attempt of the port-mapping task: renew the mapping it holds
// when it still fits the node, else replace it, trying PCP, then NAT-PMP,
// then UPnP IGD; refuse mappings whose external address is not public; and
// say when the next attempt is due.
//
//   auto outcome = co_await portmap::round(clock, std::move(held), Targets::standard(), node);
//   if (auto* m = std::get_if<Mapped>(&outcome)) … m->held.status(), m->delay
//   if (auto* f = std::get_if<Failed>(&outcome)) … f->reason   // "PCP: no answer; UPnP: no UPnP router"
//
// Runs inside the task, one attempt at a time; holds the node strongly only
// while reading its addresses. `clock` must outlive the attempt.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/rt/clock.h"
#include "core/portmap/node.h"
#include "core/portmap/pmp.h"
#include "core/portmap/status.h"
#include "core/portmap/upnp.h"

namespace quillory_core::portmap {

inline constexpr std::uint16_t kGatewayPort = 5351;
// Lifetime asked of PCP and NAT-PMP, new and renewed; renewed at half of it.
inline constexpr std::uint32_t kLifetime = 7200;
// A permanent UPnP mapping is still checked now and then.
inline constexpr std::chrono::seconds kPermanentLeaseDelay{1800};
// Floor under the renewal delay, against routers granting tiny lifetimes.
inline constexpr std::chrono::seconds kMinDelay{60};
inline constexpr std::chrono::seconds kFailureDelay{600};
// A router behind another NAT will not change soon: ask again less often.
inline constexpr std::chrono::seconds kPrivateAddressDelay{1800};

// Where an attempt looks for routers.
struct Targets {
  boost::asio::ip::udp::endpoint ssdp;                   // the SSDP destination
  std::optional<boost::asio::ip::udp::endpoint> gateway;  // replaces the routing table when set
  // 239.255.255.250:1900, the gateway from the routing table.
  static Targets standard();
};

struct HeldPcp {
  boost::asio::ip::udp::endpoint gateway;
  pmp::Nonce nonce{};
  std::uint16_t internal_port = 0;
  SocketV4 external;
};
struct HeldNatPmp {
  boost::asio::ip::udp::endpoint gateway;
  std::uint16_t internal_port = 0;
  SocketV4 external;
};
struct HeldUpnp {
  upnp::Control control;
  SocketV4 external;
  boost::asio::ip::address_v4 internal_client;
  std::uint16_t internal_port = 0;
};

// The mapping the task holds on the router.
struct Held : std::variant<HeldPcp, HeldNatPmp, HeldUpnp> {
  using variant::variant;
  Method method() const;
  const SocketV4& external() const;
  std::uint16_t internal_port() const;
  Status status() const { return {method(), external()}; }
};

struct Mapped {
  Held held;
  quillory_base::rt::Clock::duration delay;  // until the next attempt
};
struct Failed {
  std::string reason;
  quillory_base::rt::Clock::duration delay;
};
struct NodeGone {};
using Outcome = std::variant<Mapped, Failed, NodeGone>;

// One attempt. `held` is handed over: renewed into the Mapped outcome,
// deleted on the router (its port or LAN address changed; or the new mapping
// is not public), or dropped without a deletion (node gone, no local address,
// renewal failed). Never throws for protocol or network failures.
boost::asio::awaitable<Outcome> round(quillory_base::rt::Clock& clock, std::optional<Held> held, Targets targets,
                                      std::weak_ptr<MappingNode> node);

// Removes `held` from the router with its own method and logs the result.
// Returns whether the router confirmed; no time limit beyond the requests' own.
boost::asio::awaitable<bool> delete_held(quillory_base::rt::Clock& clock, Held held);

// False for private, shared (100.64/10), loopback, link-local, multicast and
// reserved addresses.
bool is_public(boost::asio::ip::address_v4 ip);

// Half of `lifetime` seconds, odd ones with the half second kept.
quillory_base::rt::Clock::duration half_lifetime(std::uint32_t lifetime);

}  // namespace quillory_core::portmap
