#pragma once

// The incoming-session loop of the online host and the task of each session
// it takes: admission, registration in AppState, wiring of the session's
// state and handlers, serving, and the close.
//
//   IncomingEnv env{.app = &app, .state = &state, .runtime = &runtime, .device_name = name, .relay_ip = ip};
//   env.make_on_stream = handlers::make_on_stream;     // the session's stream handler
//   auto loop = rt::spawn(runtime, host::incoming_loop(node, env), "host-incoming");
//
// Every offered session gets the next `sid` (from 1, masked to 53 bits,
// admitted or not) and its peer label; its task sits in AppState's owned
// tasks, so stop_node_tasks ends it and its teardown runs.
//
// Log target quillory_app::host.
// Thread-safety: the loop and the session tasks run on the runtime; AppState
// tables are locked one at a time and never across a wait.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "app/host/handlers/stream_context/stream_context.h"
#include "app/state/state.h"
#include "core/connection/node.h"
#include "core/connection/session.h"
#include "core/service/host/host.h"

namespace quillory::shell {
class App;
}
namespace quillory_base::rt {
class Runtime;
}

namespace quillory::host {

// The per-request stream handler of one session: takes the request and the
// viewer's current socket address; the receive loop awaits it.
using StreamHandler = quillory_core::service::host::OnStream;

// Builds one admitted session's stream handler from its StreamContext. The
// context arrives filled by the session task: app, state, runtime, sid, peer
// label, the host's device name as peer_name_text, since, data_tx (a sender
// of the session's outbox), media_tx (the session's sender), and the shared
// slots, of which the task keeps copies for the teardown (children, tasks,
// libav, retransmit_slot, webrtc_peer, current_request, screen_adaptation).
// The handler owns the context from then on (its plain members belong to the
// receive loop). linux_capture and workers are the stream start's to fill.
using MakeOnStream = std::function<StreamHandler(handlers::StreamContext ctx)>;

// The stream handler until a stream start is installed: logs the request and
// starts nothing (the viewer still gets its Ok from the receive loop).
StreamHandler no_stream(handlers::StreamContext ctx);

// What going online hands the loop, and the loop every session task.
struct IncomingEnv {
  shell::App* app = nullptr;
  state::AppState* state = nullptr;
  quillory_base::rt::Runtime* runtime = nullptr;
  std::string device_name;                          // handed to the stream handler (PeerName)
  std::optional<boost::asio::ip::address> relay_ip;  // as resolved when going online
  MakeOnStream make_on_stream = no_stream;
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();  // silence and policy ticks
};

// The next session id: 1, 2, … for the process, masked to its low 53 bits.
std::uint64_t next_ui_sid();

// The peer label of an offer: the grouped device id when `peer_id` is at
// least 100,000,000, else the session's remote address ("1.2.3.4:5",
// "[::1]:5"), else "direct".
std::string peer_label(std::uint32_t peer_id, const quillory_core::connection::session::Session& session);

// Takes every session offered to `node` and starts its task, until the node's
// queue of offers closes.
boost::asio::awaitable<void> incoming_loop(std::shared_ptr<quillory_core::connection::node::Node> node,
                                           IncomingEnv env);

}  // namespace quillory::host
