#pragma once

// The remote terminal on the host's side of the app (the viewer's side is
// app/viewer/remote_terminal): whether this computer
// offers a terminal at all, whether one session may open one now, and the
// per-session handler that starts the terminal host service on the first
// terminal message and reports each terminal's access.
//
//   terminal_host::add_feature(state, guest, features);          // "terminal" when offered
//   table.on_term = terminal_host::host_handler({.state = &state, .peer = name, .sid = sid,
//                                                .outbox = outbox, .executor = ex, .emit = emit,
//                                                  .is_guest = is_guest});
//
// The policy, asked before each open and again while terminals are open, so
// that a change of the connection's rights or of the settings closes them
// with its reason, in this order: "session" (no connection record), "view-
// only", "not-allowed" (an account member admitted without full access),
// "game" (the connection is in game mode), "off" (the settings offer no
// terminal: `guest_terminal` in guest mode, else `allow_terminal`).
//
// Every terminal's open, close and refusal is the UI event "terminal-access"
// {sid, peer, kind ("open", "close", "refused"), term, reason}, which the
// audit records too.
//
// Thread-safety: any thread. The policy takes AppState::connections_mu and
// AppState::config_mu one after the other, never together.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/shared/state/state.h"
#include "base/json/json.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/short_names.h"
#include "core/service/data_msg.h"
#include "core/terminal/host.h"

namespace quillory::terminal_host {

namespace wire = quillory_core::service::wire;

// Where UI events go: a name and its JSON payload.
using Emit = std::function<void(std::string_view name, std::string payload_json)>;

// "terminal-access"
struct TerminalAccess {
  std::uint64_t sid = 0;  // the host's session
  std::string peer;       // the viewer's name at admission
  std::string kind;       // "open", "close" or "refused"
  std::uint32_t term = 0;
  std::string reason;  // empty for "open"
  bool operator==(const TerminalAccess&) const = default;
};
constexpr auto json_shape(json::Tag<TerminalAccess>) {
  return json::record("TerminalAccess", json::req("sid", &TerminalAccess::sid), json::req("peer", &TerminalAccess::peer),
                      json::req("kind", &TerminalAccess::kind), json::req("term", &TerminalAccess::term),
                      json::req("reason", &TerminalAccess::reason));
}

// None when the settings offer a terminal (in guest mode `guest_terminal`,
// else `allow_terminal`), else "off".
std::optional<std::string> allowed(state::AppState& state, bool guest);

// None when session `sid` may open a terminal now, else the reason (the
// order at the top of this file).
std::optional<std::string> session_policy(state::AppState& state, std::uint64_t sid, bool guest);

// Appends "terminal" to the features a viewer is told of when allowed()
// gives none.
void add_feature(state::AppState& state, bool guest, std::vector<std::string>& features);

// What the handler of one admitted session works with.
struct HostSide {
  state::AppState* state = nullptr;
  std::string peer;  // the viewer's display name as known at admission
  std::uint64_t sid = 0;
  quillory_base::rt::Sender<wire::DataMsg> outbox;  // the session's data channel
  boost::asio::any_io_executor executor;
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  Emit emit;  // "terminal-access"; none: not reported
  std::function<bool()> is_guest;
  // Starts a shell; empty: the user's shell (pty::ShellSpec::user_shell).
  quillory_core::terminal::host::Spawn spawn;
};

// The handler of one session's terminal messages (TermOpen, TermData,
// TermAck, TermResize, TermClose). The terminal host service starts with
// the first message; dropping the last copy of the handler ends it, which
// stops every shell and reports each terminal closed with "session".
using HostHandler = std::function<void(wire::DataMsg msg)>;
HostHandler host_handler(HostSide side);

}  // namespace quillory::terminal_host
