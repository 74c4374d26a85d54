#include "core/portmap/round.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "base/compiler_bugs.h"
#include "base/log/log.h"
#include "base/overload.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "core/portmap/gateway.h"

namespace quillory_core::portmap {

using asio::ip::address_v4;
using asio::ip::udp;

namespace {

constexpr const char kLogTarget[] = "quillory_core::portmap";
constexpr std::uint16_t kSsdpPort = 1900;

using Renewed = std::expected<std::pair<Held, rt::Clock::duration>, std::string>;

pmp::Nonce fresh_nonce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("portmap: libsodium failed to start");
  });
  pmp::Nonce n;
  randombytes_buf(n.data(), n.size());
  return n;
}

rt::Clock::duration upnp_delay(std::uint32_t lease) {
  return lease == 0 ? rt::Clock::duration(kPermanentLeaseDelay) : half_lifetime(lease);
}

asio::awaitable<Renewed> renew_pcp(rt::Clock& clock, HeldPcp h) {
  auto g = co_await pmp::pcp_map(clock, h.gateway, h.nonce, kLifetime, h.internal_port, h.external);
  if (!g) co_return std::unexpected("PCP: " + g.error().to_string());
  h.external = g->external;
  co_return std::pair{Held(h), half_lifetime(g->lifetime)};
}

asio::awaitable<Renewed> renew_nat_pmp(rt::Clock& clock, HeldNatPmp h) {
  auto g = co_await pmp::pmp_map(clock, h.gateway, kLifetime, h.internal_port, h.external.port);
  if (!g) co_return std::unexpected("NAT-PMP: " + g.error().to_string());
  h.external = g->external;
  co_return std::pair{Held(h), half_lifetime(g->lifetime)};
}

asio::awaitable<Renewed> renew_upnp(rt::Clock& clock, HeldUpnp h) {
  auto m = co_await upnp::map_on(clock, h.control, {h.internal_client, h.internal_port}, h.external.port,
                                 upnp::kLease);
  if (!m) co_return std::unexpected("UPnP: " + m.error().to_string());
  h.external = m->external;
  co_return std::pair{Held(h), upnp_delay(m->lease)};
}

// The same mapping again, with the same method, gateway and internal port.
asio::awaitable<Renewed> renew(rt::Clock& clock, Held held) {
  if (auto* p = std::get_if<HeldPcp>(&held)) co_return co_await renew_pcp(clock, *p);
  if (auto* n = std::get_if<HeldNatPmp>(&held)) co_return co_await renew_nat_pmp(clock, *n);
  co_return co_await renew_upnp(clock, std::get<HeldUpnp>(held));
}

asio::awaitable<std::optional<udp::endpoint>> find_gateway(const Targets& targets) {
  if (targets.gateway) co_return targets.gateway;
  std::optional<address_v4> ip;
  try {
    auto job = [] { return gateway::read(); };
    ip = co_await rt::spawn_blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // the routing table could not be read: no gateway
  }
  if (!ip) co_return std::nullopt;
  co_return udp::endpoint(*ip, kGatewayPort);
}

std::string join(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& r : reasons) out += (out.empty() ? "" : "; ") + r;
  return out;
}

// A new mapping: PCP, NAT-PMP only after a version-0 answer to PCP, then UPnP.
asio::awaitable<Renewed> map_new(rt::Clock& clock, std::uint16_t port, std::optional<address_v4> lan,
                                 Targets targets) {
  std::vector<std::string> reasons;
  const auto gw = co_await find_gateway(targets);
  if (!gw) {
    reasons.emplace_back("no IPv4 gateway");
  } else {
    const auto nonce = fresh_nonce();
    auto pcp = co_await pmp::pcp_map(clock, *gw, nonce, kLifetime, port, {address_v4::any(), port});
    if (pcp) co_return std::pair{Held(HeldPcp{*gw, nonce, port, pcp->external}), half_lifetime(pcp->lifetime)};
    if (pcp.error().kind == pmp::PmpError::Kind::UnsupportedVersion) {
      auto nat = co_await pmp::pmp_map(clock, *gw, kLifetime, port, port);
      if (nat) co_return std::pair{Held(HeldNatPmp{*gw, port, nat->external}), half_lifetime(nat->lifetime)};
      reasons.push_back("NAT-PMP: " + nat.error().to_string());
    } else {
      reasons.push_back("PCP: " + pcp.error().to_string());
    }
  }
  if (!lan) {
    reasons.emplace_back("UPnP: no LAN address");
  } else {
    auto m = co_await upnp::map(clock, targets.ssdp, *lan, port);
    if (m) co_return std::pair{Held(HeldUpnp{m->control, m->external, *lan, port}), upnp_delay(m->lease)};
    reasons.push_back("UPnP: " + m.error().to_string());
  }
  co_return std::unexpected(join(reasons));
}

struct NodeView {
  std::uint16_t port = 0;
  std::optional<address_v4> lan;
};

// The port to map and the LAN address, read under a short strong reference.
std::variant<NodeView, std::string, NodeGone> read_node(const std::weak_ptr<MappingNode>& weak_node) {
  auto node = weak_node.lock();
  if (!node) return NodeGone{};
  auto local = node->local_addr();
  if (!local) return local.error().message();
  NodeView view{local->port(), std::nullopt};
  if (auto c = node->lan_candidate(); c && c->address().is_v4()) view.lan = c->address().to_v4();
  return view;
}

// The outcome of a made or renewed mapping: refused when not public.
asio::awaitable<Outcome> judge(rt::Clock& clock, Renewed made) {
  if (!made) co_return Failed{made.error(), kFailureDelay};
  const auto ip = made->first.external().ip;
  if (!is_public(ip)) {
    co_await delete_held(clock, made->first);
    co_return Failed{fmt::format("the router has no public address ({})", ip.to_string()), kPrivateAddressDelay};
  }
  co_return Mapped{std::move(made->first), std::max(made->second, rt::Clock::duration(kMinDelay))};
}

bool fits(const Held& held, std::uint16_t port, const std::optional<address_v4>& lan) {
  if (held.internal_port() != port) return false;
  if (auto* u = std::get_if<HeldUpnp>(&held)) return lan && *lan == u->internal_client;
  return true;
}

}  // namespace

Targets Targets::standard() {
  return {udp::endpoint(address_v4({239, 255, 255, 250}), kSsdpPort), std::nullopt};
}

Method Held::method() const {
  return std::visit(quillory_base::Overload{[](const HeldPcp&) { return Method::Pcp; },
                               [](const HeldNatPmp&) { return Method::NatPmp; },
                               [](const HeldUpnp&) { return Method::Upnp; }},
                    static_cast<const variant&>(*this));
}

const SocketV4& Held::external() const {
  return std::visit([](const auto& h) -> const SocketV4& { return h.external; }, static_cast<const variant&>(*this));
}

std::uint16_t Held::internal_port() const {
  return std::visit([](const auto& h) { return h.internal_port; }, static_cast<const variant&>(*this));
}

bool is_public(address_v4 ip) {
  const auto b = ip.to_bytes();
  const bool private_or_special = b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
                                  (b[0] == 192 && b[1] == 168) || (b[0] == 100 && b[1] >= 64 && b[1] <= 127) ||
                                  b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239) ||
                                  b[0] == 0 || b[0] >= 240;
  return !private_or_special;
}

rt::Clock::duration half_lifetime(std::uint32_t lifetime) {
  return std::chrono::duration_cast<rt::Clock::duration>(std::chrono::milliseconds(std::uint64_t{lifetime} * 500));
}

asio::awaitable<bool> delete_held(rt::Clock& clock, Held held) {
  std::optional<std::string> error;
  if (auto* p = std::get_if<HeldPcp>(&held)) {
    auto r = co_await pmp::pcp_map(clock, p->gateway, p->nonce, 0, p->internal_port, p->external);
    if (!r) error = r.error().to_string();
  } else if (auto* n = std::get_if<HeldNatPmp>(&held)) {
    auto r = co_await pmp::pmp_map(clock, n->gateway, 0, n->internal_port, 0);
    if (!r) error = r.error().to_string();
  } else {
    const auto& u = std::get<HeldUpnp>(held);
    auto r = co_await upnp::delete_mapping(clock, u.control, u.external.port);
    if (!r) error = r.error().to_string();
  }
  auto log = quillory_base::log::get(kLogTarget);
  if (error) {
    log->debug("port mapping: the delete failed error={}", *error);
    co_return false;
  }
  log->info("port mapping: deleted status={}", debug_text(held.status()));
  co_return true;
}

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN
asio::awaitable<Outcome> round(rt::Clock& clock, std::optional<Held> held, Targets targets,
                               std::weak_ptr<MappingNode> weak_node) {
  auto view = read_node(weak_node);
  if (std::holds_alternative<NodeGone>(view)) co_return NodeGone{};
  if (auto* error = std::get_if<std::string>(&view)) co_return Failed{std::move(*error), kFailureDelay};
  const NodeView node = std::get<NodeView>(view);
  Renewed made = std::unexpected(std::string());
  if (held && fits(*held, node.port, node.lan)) {
    made = co_await renew(clock, std::move(*held));
  } else {
    if (held) co_await delete_held(clock, std::move(*held));
    made = co_await map_new(clock, node.port, node.lan, targets);
  }
  co_return co_await judge(clock, std::move(made));
}
QUILLORY_GCC12_COROUTINE_FRAMES_END

}  // namespace quillory_core::portmap
