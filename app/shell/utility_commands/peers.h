#pragma once

// The utility commands about other devices and the network: the LAN device
// list (lan_devices) and why it stays empty (lan_scan_off), the connection
// test (connect), forgetting a peer's pinned key (forget_peer) and this
// computer's local address (local_ip).
//
//   auto rows = utility_commands::discovered_devices(discovery->peers(), own_key);
//   utility_commands::install_peer_commands(dispatcher);
//
// Thread-safety: any thread; the state they share (state::AppState) guards
// each member with its own mutex.

#include <optional>
#include <string>
#include <vector>

#include "app/shared/events/events.h"
#include "app/shared/state/state.h"
#include "base/json/json.h"
#include "base/short_names.h"
#include "core/discovery/discovery.h"

namespace quillory::commands {
class Dispatcher;
}

namespace quillory::utility_commands {

// One row per public key (the later heard; the first on a tie), never
// `own_key`, sorted by lower-cased name.
std::vector<events::LanDevice> discovered_devices(const std::vector<quillory_core::discovery::DiscoveredPeer>& peers,
                                                  const std::optional<quillory_core::discovery::Pubkey>& own_key);

// The body of `lan_devices`: [] without a running beacon; this device's own
// announcement is left out once the node exists.
std::vector<events::LanDevice> lan_devices(state::AppState& state);

// The first words of lan_scan_off's answer; the beacon's error follows.
inline constexpr char kLanScanOff[] =
    "The network scan is off: LAN discovery could not start on this computer's network";

// The body of `lan_scan_off`: none while the beacon runs or before the first
// going online; after a failed start kLanScanOff, " (", the error and ").".
std::optional<std::string> lan_scan_off(state::AppState& state);

// The local address the kernel would send from toward the internet, as text;
// without such a route (a network with no default route) the first address of
// this machine's own networks (loopback and link-local left out); "" with
// neither. Nothing is sent.
std::string local_ip();

// `connect`'s answer: how the test session ran and to whom.
struct ConnInfoView {
  std::string transport;  // "direct" or "relay"
  std::string peer;
};
constexpr auto json_shape(json::Tag<ConnInfoView>) {
  return json::record("ConnInfo", json::req("transport", &ConnInfoView::transport),
                      json::req("peer", &ConnInfoView::peer));
}

// lan_devices, lan_scan_off, connect, forget_peer and local_ip.
void install_peer_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::utility_commands
