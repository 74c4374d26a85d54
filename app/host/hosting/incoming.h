#pragma once

// The incoming-session loop of the online host and the task of each session
// it takes: admission, registration in AppState, wiring of the session's
// state and handlers, serving, and the close.
//
//   IncomingEnv env{.app = &app, .state = &state, .runtime = &runtime, .device_name = name, .relay_ip = ip};
//   env.make_on_stream = handlers::make_on_stream;     // the session's stream handler
//   auto loop = rt::spawn(runtime, host::incoming_loop(node, env), "host-incoming");
//
// Every offered session gets the state's next `sid` (from 1, masked to 53 bits,
// admitted or not) and its peer label; its task sits in AppState's owned
// tasks, so stop_node_tasks ends it and its teardown runs.
//
// Log target quillory_app::host.
// Thread-safety: the loop and the session tasks run on the runtime; AppState
// tables are locked one at a time and never across a wait.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "app/host/auth/host_env.h"
#include "app/host/hosting/handlers/stream_context/stream_context.h"
#include "app/shared/state/state.h"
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
// receive loop). The task makes linux_capture (and ends its capture with the
// session); workers is the stream start's to fill.
using MakeOnStream = std::function<StreamHandler(handlers::StreamContext ctx)>;

// The stream handler until a stream start is installed: logs the request and
// starts nothing (the viewer still gets its Ok from the receive loop).
StreamHandler no_stream(handlers::StreamContext ctx);

// What the session task hands the builder of one session's data handlers.
// The pointers outlive the session; `stream` (the shared members of the
// session's StreamContext: libav, linux_capture, retransmit_slot, parity,
// webrtc_peer, current_request, key_frame) is valid during the call only, so a builder
// copies the shared pointers it keeps.
struct SessionWiring {
  shell::App* app = nullptr;  // none in tests: no UI events
  state::AppState* state = nullptr;
  auth::HostEnv* host_env = nullptr;
  quillory_base::rt::Runtime* runtime = nullptr;
  quillory_base::rt::Clock* clock = nullptr;
  std::uint64_t sid = 0;
  std::string peer;
  // The viewer's static key; none when it connected without a key-based handshake.
  std::optional<std::array<std::uint8_t, 32>> peer_key;
  std::optional<boost::asio::ip::address> relay_ip;  // the one STUN address a browser offer may name
  quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> outbox;
  quillory_base::rt::Sender<quillory_core::service::wire::StreamReq> restream;
  quillory_base::rt::Sender<quillory_core::service::host::Bytes> browser_frames;
  const handlers::StreamContext* stream = nullptr;
};

// One session's data handlers and its input handler. Every data slot of the
// table is used as built; its stream_caps, windows and receivers are the
// task's own. `input` is called with each event, and with none on every
// policy tick, under SharedInput's lock.
struct SessionHandlers {
  quillory_core::service::host::DataHandlers table;
  std::function<void(const quillory_core::service::wire::InputEvent* event)> input;
};
using MakeDataHandlers = std::function<SessionHandlers(const SessionWiring& wiring)>;

// What going online hands the loop, and the loop every session task.
struct IncomingEnv {
  shell::App* app = nullptr;
  state::AppState* state = nullptr;
  quillory_base::rt::Runtime* runtime = nullptr;
  std::string device_name;                          // handed to the stream handler (PeerName)
  std::optional<boost::asio::ip::address> relay_ip;  // as resolved when going online
  MakeOnStream make_on_stream = no_stream;
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();  // silence and policy ticks
  // The admission's and events' environment (the app's: host::make_app_env);
  // required, and must outlive the loop's tasks.
  auth::HostEnv* host_env = nullptr;
  // Where input that passes can_control goes, until the host's input
  // injection is wired here; none drops it.
  std::function<void(std::uint64_t sid, const quillory_core::service::wire::InputEvent& event)> inject_input;
  // Builds each admitted session's data and input handlers; when set, its
  // input handler takes the place of inject_input. None: the default slots.
  MakeDataHandlers make_data_handlers;
  // The device id of a peer that came without a relay id (a direct or LAN
  // connection) and proved the static key given, when the host can tell;
  // such a peer is then named by its grouped id, as over the relay. None, or
  // no answer: it is named by its address.
  std::function<boost::asio::awaitable<std::optional<std::uint32_t>>(std::array<std::uint8_t, 32> key)>
      peer_device;
  // What such a peer, when peer_device names no device for it, says about
  // itself on the LAN: the name and id of the LAN announcement that carries
  // the static key it proved. None, or no answer: its approval window shows
  // the address alone.
  std::function<std::optional<auth::ViewerClaim>(const std::array<std::uint8_t, 32>& key)> peer_claim;
};

// How often the policy watch re-applies the input permission and resends the
// policy when nothing changed.
inline constexpr std::chrono::seconds kPolicyInterval{2};
// Capacities of the per-session channels.
inline constexpr std::size_t kOutboxCap = 256;
inline constexpr std::size_t kBrowserFramesCap = 256;
inline constexpr std::size_t kRestreamCap = 4;

// One admitted session's input handler: every event, and every policy tick
// ("no event"), re-reads can_control; without control the event is dropped
// (and what was held is released once when control goes). Behind a mutex,
// shared by the receive loop and the policy watch.
class InputHandler {
 public:
  InputHandler() = default;
  InputHandler(state::AppState* state, std::uint64_t sid,
               std::function<void(std::uint64_t, const quillory_core::service::wire::InputEvent&)> inject)
      : state_(state), sid_(sid), inject_(std::move(inject)) {}
  // A handler that does all of it, the control check included.
  explicit InputHandler(std::function<void(const quillory_core::service::wire::InputEvent*)> full)
      : full_(std::move(full)) {}
  void operator()(const quillory_core::service::wire::InputEvent* event);

 private:
  std::function<void(const quillory_core::service::wire::InputEvent*)> full_;
  state::AppState* state_ = nullptr;
  std::uint64_t sid_ = 0;
  std::function<void(std::uint64_t, const quillory_core::service::wire::InputEvent&)> inject_;
  bool had_control_ = false;
};

// The input handler behind its own lock. A plain mutex, not a counted one:
// the handler takes connections_mu (can_control) while it is held, which is
// the one nesting here (order: this lock, then connections_mu).
struct SharedInput {
  std::mutex mu;
  InputHandler handler;  // guarded by mu
};

// The session's policy watch: at once, every kPolicyInterval on `clock` and
// whenever `changed` fires, lets the input handler re-check control and
// offers SessionPolicy {view_only, revision} of the session's entry to
// `outbox` without waiting. Never returns.
boost::asio::awaitable<void> watch_policy(state::AppState& state, std::uint64_t sid,
                                          std::shared_ptr<quillory_base::rt::Notify> changed,
                                          std::shared_ptr<SharedInput> input,
                                          quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> outbox,
                                          quillory_base::rt::Clock& clock);

// The next session id of `state` (its next_sid): 1, 2, … for the app,
// masked to its low 53 bits.
std::uint64_t next_ui_sid(state::AppState& state);

// The peer label of an offer: the grouped device id when `peer_id` is at
// least 100,000,000, else the session's remote address ("1.2.3.4:5",
// "[::1]:5"), else "direct".
std::string peer_label(std::uint32_t peer_id, const quillory_core::connection::session::Session& session);

// Takes every session offered to `node` and starts its task, until the node's
// queue of offers closes.
boost::asio::awaitable<void> incoming_loop(std::shared_ptr<quillory_core::connection::node::Node> node,
                                           IncomingEnv env);

}  // namespace quillory::host
