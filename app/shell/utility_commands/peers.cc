#include "app/shell/utility_commands/peers.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "app/shared/account/account.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/netwatch/netwatch.h"
#include "app/shell/utility_commands/internal/bodies.h"
#include "app/viewer/connect/connect.h"
#include "app/viewer/connect/known_peers.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "proto/device_id.h"

namespace quillory::utility_commands {

namespace discovery = quillory_core::discovery;

std::vector<events::LanDevice> discovered_devices(const std::vector<discovery::DiscoveredPeer>& peers,
                                                  const std::optional<discovery::Pubkey>& own_key) {
  std::map<discovery::Pubkey, const discovery::DiscoveredPeer*> by_key;
  for (const auto& p : peers) {
    if (own_key && *own_key == p.pubkey) continue;
    auto [it, fresh] = by_key.try_emplace(p.pubkey, &p);
    if (!fresh && p.last_seen > it->second->last_seen) it->second = &p;
  }
  std::vector<std::pair<std::string, events::LanDevice>> rows;
  for (const auto& [key, p] : by_key) {
    events::LanDevice d{
        .id = p->id ? p->id->grouped() : std::string(),
        .has_id = p->id.has_value(),
        .name = p->name,
        .addr = p->addr.address().to_string() + ":" + std::to_string(p->addr.port()),
        .platform = p->platform,
    };
    rows.emplace_back(text::to_lower(p->name), std::move(d));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<events::LanDevice> out;
  for (auto& [k, d] : rows) out.push_back(std::move(d));
  return out;
}

std::vector<events::LanDevice> lan_devices(state::AppState& state) {
  std::shared_ptr<discovery::Discovery> d;
  {
    std::lock_guard lock(state.discovery_mu);
    d = state.discovery;
  }
  if (!d) return {};
  std::optional<discovery::Pubkey> own;
  {
    std::lock_guard lock(state.node_mu);
    if (state.node) own = state.node->identity().public_key;
  }
  return discovered_devices(d->peers(), own);
}

std::optional<std::string> lan_scan_off(state::AppState& state) {
  std::string error;
  {
    std::lock_guard lock(state.discovery_mu);
    error = state.discovery_error;
  }
  if (error.empty()) return std::nullopt;
  return std::string(kLanScanOff) + " (" + error + ").";
}

std::string local_ip() {
  // Any routable public address will do.
  static const ip::udp::endpoint kProbeTarget(ip::make_address_v4("192.0.2.1"), 80);
  const auto local = netwatch::route_address(ip::address_v4::any(), kProbeTarget);
  if (local) return local->to_string();
  // No way out, yet the machines of the local network reach this one at its own address there.
  const auto own = discovery::lan_ifaces_v4();
  return own.empty() ? std::string() : own.front().to_string();
}

namespace {

Async lan_devices_body(Call call) {
  state::AppState* st = &call.state();
  auto job = [st] { return lan_devices(*st); };
  auto rows = co_await quillory_base::rt::spawn_blocking(std::move(job));
  co_return commands::ok(rows);
}

Async forget_peer_body(Call call) {
  const auto id = quillory_proto::DeviceId::parse(call.arg<std::string>("id"));
  if (!id) co_return commands::fail(i18n::t("err.badTarget"));
  std::string relay;
  {
    std::lock_guard lock(call.state().config_mu);
    relay = call.state().config.relay;
  }
  connect::forget_peer_key(call.state(), relay, *id);
  co_return commands::ok_null();
}

// A connectivity test: opens a session to the target and drops it again.
Async connect_body(Call call) {
  if (auto refusal = account::refuse_guest(account::of(call.state()))) co_return commands::fail(*refusal);
  state::AppState& st = call.state();
  std::shared_ptr<quillory_core::connection::node::Node> node;
  {
    std::lock_guard lock(st.node_mu);
    node = st.node;
  }
  if (!node) co_return commands::fail(i18n::t("err.online"));
  std::shared_ptr<quillory_core::discovery::Discovery> discovery;
  {
    std::lock_guard lock(st.discovery_mu);
    discovery = st.discovery;
  }
  std::string relay;
  quillory_core::config::NetworkMode mode{};
  {
    std::lock_guard lock(st.config_mu);
    relay = st.config.relay;
    mode = st.config.network_mode;
  }
  auto connected = co_await connect::connect_target(st, std::move(node), std::move(relay),
                                                 call.arg<std::string>("target"), std::move(discovery), mode);
  if (!connected) co_return commands::fail(connected.error());
  ConnInfoView info{.transport = connected->session.via_relay() ? "relay" : "direct", .peer = connected->label};
  // Dropping the session here retires it from the node: the test leaves nothing open.
  { auto done = std::move(connected->session); }
  co_return commands::ok(info);
}

}  // namespace

void install_peer_commands(commands::Dispatcher& d) {
  d.set_async("lan_devices", lan_devices_body);
  d.set_async("lan_scan_off", [](Call call) -> Async { co_return commands::ok(lan_scan_off(call.state())); });
  d.set_async("connect", connect_body);
  d.set_async("forget_peer", forget_peer_body);
  d.set_async("local_ip", [](Call) -> Async { co_return commands::ok(local_ip()); });
}

}  // namespace quillory::utility_commands
