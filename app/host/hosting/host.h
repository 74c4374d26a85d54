#pragma once

// Bringing this machine online as a host and taking it down again.
//
//   auto id = co_await host::go_online(app, state, runtime);   // "482 913 056" or an error text
//   co_await host::go_offline(app, state);                      // account sign-out
//
// go_online checks the account and the screen owner, takes the relay access
// from the account, stops what ran before, binds the process's one node
// (the settings' port, else the one remembered from this run), publishes its
// port ("node-port"), starts the LAN beacon, sets a new one-time password,
// starts the incoming-session loop and the port mapping, and registers at
// the relay. A failed registration leaves the node, beacon, loop and mapping
// running for LAN peers. After a registration two watchers follow the node:
// a reissued device id is re-advertised ("node-id", account, beacon) and a
// refused re-registration for its version takes the node down
// ("node-version-error"). The watchers are owned tasks of the host, so they
// end with their node.
//
// Overlapping go_online and go_offline calls on one state run one after the
// other (its online_lock), so a sign-out during a go_online ends offline. Log
// target quillory_app::host.
// Thread-safety: any task of the runtime; AppState locks are taken one at a
// time and never across a wait.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "app/host/hosting/incoming.h"
#include "app/shared/state/state.h"
#include "core/portmap/round.h"

namespace quillory::shell {
class App;
}
namespace quillory_base::rt {
class Runtime;
}

namespace quillory::host {

struct GoOnlineOptions {
  // Where the port mapping looks for the router.
  quillory_core::portmap::Targets targets = quillory_core::portmap::Targets::standard();
  // Run on the runtime's blocking pool and not waited for (the runtime joins
  // it when it stops), with the encoder program's path and the stream
  // settings' VA-API device: the encoder probes whose per-process caches the
  // first stream request then finds filled.
  std::function<void(const std::string& ffmpeg, const std::string& vaapi_device)> warm_up = default_warm_up;
  // Builds each admitted session's stream handler.
  MakeOnStream make_on_stream = no_stream;
  // Builds each admitted session's data and input handlers; empty: the
  // app's (handlers::app_data_handlers), which inject the viewer's input.
  MakeDataHandlers make_data_handlers;
  // The admission's environment (the app's: host::make_app_env); required
  // for sessions to be admitted, and must outlive the runtime's tasks.
  auth::HostEnv* host_env = nullptr;

  static void default_warm_up(const std::string& ffmpeg, const std::string& vaapi_device);
};

// Brings the host online; the grouped device id, or the error text the UI
// shows. See the top of this file.
boost::asio::awaitable<std::expected<std::string, std::string>> go_online(shell::App& app, state::AppState& state,
                                                                          quillory_base::rt::Runtime& runtime,
                                                                          GoOnlineOptions options = {});

// stop_node, then gives the machine identity back; logs
// "go_offline: signed out, the node stopped".
boost::asio::awaitable<void> go_offline(shell::App& app, state::AppState& state);

// stop_node_tasks, then the published port becomes 0 and "node-port" 0 is sent.
boost::asio::awaitable<void> stop_node(shell::App& app, state::AppState& state);

// Stops the port mapping (it deletes its mapping, at most 3 s), aborts the
// incoming-session loop and every owned task and waits for each to end, then
// releases the node. The beacon and the session password stay.
boost::asio::awaitable<void> stop_node_tasks(state::AppState& state);

// For the end of the app: stops the incoming-session loop, asks every
// admitted session to end (each says Bye and closes: capture, children,
// silence) and waits for them, at most about a second, then aborts what is
// left of the host's owned tasks and waits for each. The port mapping, the
// node and the beacon stay for the app's owners to drop.
boost::asio::awaitable<void> stop_sessions(state::AppState& state);

// The relay text as one socket address: ":21116" added when it has no colon;
// a numeric address as it is, else the first IPv4 address of the system
// resolver's answer (else its first address). None when that fails.
boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> resolve_relay(std::string relay);

}  // namespace quillory::host
