#pragma once

// The tunnel socket and its stream carrier. While the signed-in account has
// an enabled tunnel here, one WebSocket to the account server ("/v1/tunnel")
// carries every visitor connection of this device's tunnels as one stream of
// the tunnel multiplexer; each stream the server opens is joined to the local
// target of its tunnel (TCP, or TLS over TCP) and bytes pass unchanged both
// ways. The target is only ever the one the user configured: the stream
// names a tunnel by its id, and the id is looked up in this computer's
// records (tunnels::target_of); nothing the server or a visitor sends can
// point a stream elsewhere.
//
//   // started and aborted by tunnels::ensure_socket, on the lent app:
//   auto task = rt::spawn(app.executor, carry::run(app), "tunnel-socket");
//   // the host side of port forwarding reaches a shared tunnel's target:
//   auto conn = co_await carry::connect_forward(*target, clock);
//
// The socket goes over wss with the account server's certificate checked
// (plain ws only to a loopback server), as every account request. Local TLS
// targets are another matter: a NAS or a router shows a self-signed,
// expired or misnamed certificate, so their connections use a TLS context of
// their own (tls_connector) that accepts any certificate while the handshake
// signature is still checked against it; SNI is sent for DNS names only.
//
// Socket states, through tunnels::set_socket: "connecting" before each
// attempt and each wait, "online" while open, "off" when the task ends by
// itself (no credentials, 401, or 404 through tunnels::server_has_none).
// Failed attempts wait 1, 2, 4, 8, 16, then 30 s; a socket that was online
// waits 1 s; a network change ends a wait at once and closes an open socket.
//
// Thread-safety: one socket task per app; it owns the stream tasks it
// spawns, which end with it (their streams are reset as the multiplexer
// goes). Timers run on the lent app's clock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/shared/account/account.h"
#include "app/shared/account/tunnels.h"
#include "app/shared/netwatch/netwatch.h"
#include "base/net/websocket.h"
#include "base/rt/clock.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "core/forward/forward.h"
#include "core/tunnel/carry.h"
#include "proto/tunnel/mux.h"

namespace quillory::account::tunnels::carry {

namespace mux = quillory_proto::tunnel::mux;
using tcp = boost::asio::ip::tcp;

inline constexpr std::string_view kPath = "/v1/tunnel";
// Waits between attempts: from the first, doubled after each, never above the last.
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kMaxRetry{30};
// A ping goes out when the socket opens and this often after; the server's
// traffic or its pongs keep the read deadline fresh.
inline constexpr std::chrono::seconds kPingInterval{10};
// A socket on which nothing at all arrived for this long is dead.
inline constexpr std::chrono::seconds kReadDeadline{25};
// Bounds on reaching a local target: the TCP connect, then the TLS handshake.
using quillory_core::tunnel::carry::kConnectLimit;
using quillory_core::tunnel::carry::kHandshakeLimit;

// A connection to a local target.
using quillory_core::tunnel::carry::Connection;
using quillory_core::tunnel::carry::TlsStream;

// The socket task (see above) of the account `app` is lent to (app.account,
// required). Returns when it ends by itself.
boost::asio::awaitable<void> run(AppHandle app);

// One open socket until it stops; the end reason: "the server closed it", a
// read or send error's text, "no frame from the server for 25 s", "the
// streams stopped" or "the network changed". Streams the server opens are
// spawned into `streams`.
boost::asio::awaitable<std::string> serve(ws::Connection& socket, mux::Mux& mux, mux::Outbox& outbox,
                                          netwatch::Receiver& changes, AppHandle app,
                                          std::vector<rt::Task<void>>& streams);

// One stream: refused with 1 without a target, with 2 when the target does
// not take the TCP connection or the TLS handshake within its limit (logged
// at debug level with the target's URL); else accepted and piped to the
// target until both directions end.
boost::asio::awaitable<void> carry(std::optional<Target> target, mux::Incoming incoming, rt::Clock& clock);

// TCP to the target within kConnectLimit, TCP_NODELAY on, then with its TLS
// flag the handshake within kHandshakeLimit. Any failure is a failure
// without detail; nothing is logged.
boost::asio::awaitable<std::optional<Connection>> connect_forward(Target target, rt::Clock& clock);

// The process-wide TLS context of local targets, and the TLS server name of
// a host (core/tunnel/carry.h).
using quillory_core::tunnel::carry::server_name;
using quillory_core::tunnel::carry::tls_connector;

// A connection of connect_forward as a forwarded connection's local end
// (TCP_NODELAY stays on). A TLS stream's reads, writes and shutdown all run
// on one strand of its own, as the TLS layer requires, with their bytes
// copied through the strand's own buffers so a cancelled caller leaves
// nothing behind that points into its memory. Null when a TCP socket's
// descriptor cannot be duplicated.
std::unique_ptr<quillory_core::forward::Io> forward_io(Connection connection);

}  // namespace quillory::account::tunnels::carry
