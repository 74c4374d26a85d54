#pragma once

// The viewer's one way to a peer: turns the text a user typed or picked (a
// device id, an IP address with or without port, a host name) into an
// established encrypted session. Every outgoing connection of the app goes
// through connect_target.
//
//   auto c = co_await connect::connect_target(state, node, relay, " 123 456 789 ", discovery,
//                                             NetworkMode::Auto);
//   if (!c) return fail(c.error());          // a text for the UI
//   use(std::move(c->session), c->label);   // label "123 456 789"; session.via_relay()
//
// In this order it: refuses guests; takes an address as a direct target (no
// LAN path, no pinning; the network mode is left to the node); else parses a
// device id, looks up the key to demand (a pin in known_peers.json, else for a
// signed-in account its device list, account::host_keys, refreshed within
// 2.5 s on the node's clock when the cache cannot tell), tries the same-LAN
// fast path when a key is expected and discovery heard the peer (bounded to
// 1.5 s on the node's clock), else asks the relay for a rendezvous; a
// device-id connection then pins the key the peer presented.
//
// Failure texts, the UI relies on them: the catalogue text of
// "err.guestConnect", "err.badTarget" or "err.downgrade"; "IDENTITY_CHANGED:"
// or "HOST_KEY_MISMATCH:" followed by the grouped device id; otherwise the
// node error's own text.
//
// Thread-safety: any number of connects may run at once on any executor; no
// lock is held across a wait. The pin store is read and written inline (short
// blocking file I/O).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/connection/node.h"
#include "core/connection/session.h"
#include "core/discovery/discovery.h"
#include "proto/device_id.h"

namespace quillory::state {
struct AppState;
}

namespace quillory::account {
class Account;
}

namespace quillory::connect {

// Port of a direct target given without one.
inline constexpr std::uint16_t kDefaultDirectPort = 21118;
// The same-LAN attempt must not delay the relay stage noticeably when the
// announced address does not answer.
inline constexpr std::chrono::milliseconds kLanAttemptLimit{1500};

struct Connected {
  quillory_core::connection::session::Session session;  // via_relay() tells the path
  std::string label;  // grouped device id, or the socket address as text ("10.0.0.5:21118", "[::1]:7")
  // The handshake demanded a known key (a pin or the account's) and the host
  // presented it. False for a direct target and a device met for the first time.
  bool host_key_checked = false;
};
using ConnectResult = std::expected<Connected, std::string>;

// Connects to `target` (white space at both ends ignored) for `account`,
// whose guest mode refuses and whose device list gives the keys. `relay` is the
// current relay setting and only keys the pins in `known_peers`, whose
// writers share `pin_writers` (it outlives the connect); `discovery` may be
// null. Fails with one text (see above); never throws on user input.
boost::asio::awaitable<ConnectResult> connect_target(
    account::Account& account, std::mutex& pin_writers, std::filesystem::path known_peers,
    std::shared_ptr<quillory_core::connection::node::Node> node, std::string relay, std::string target,
    std::shared_ptr<quillory_core::discovery::Discovery> discovery,
    quillory_core::config::NetworkMode network_mode);
// The same with the app's own known_peers.json, `state`'s known_peers_mu and
// its account (account::of).
boost::asio::awaitable<ConnectResult> connect_target(
    state::AppState& state, std::shared_ptr<quillory_core::connection::node::Node> node, std::string relay,
    std::string target, std::shared_ptr<quillory_core::discovery::Discovery> discovery,
    quillory_core::config::NetworkMode network_mode);

// The socket address `target` names, if it is a direct target: a whole socket
// address ("10.0.0.5:4000", "[fe80::1]:4000", util::parse_socket_addr); a bare IP address (port 21118);
// or, when it holds a "." or ":", a host name resolved by the system resolver
// ("host:port" as given, else with port 21118), taking the first IPv4 answer,
// else the first answer. None for anything else, an empty answer or a
// resolver error.
boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> resolve_direct_target(
    std::string target);

// Pins the key `session` presented for `id` behind `relay` (first pin wins),
// with the protocol-6 mark when the session runs protocol 6 or later. Nothing
// when the session has no peer key (its entry is gone). Never fails. Under
// `pin_writers` (connect::pin_peer_key).
void pin_session_key(std::mutex& pin_writers, const std::filesystem::path& known_peers,
                     std::string_view relay, quillory_proto::DeviceId id,
                     const quillory_core::connection::session::Session& session);

}  // namespace quillory::connect
