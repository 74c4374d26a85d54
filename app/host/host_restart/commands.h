#pragma once

// The viewer's `host_restart` command: asks the host of play `id` to restart
// its computer by sending RestartHost into the play. The host's RestartAck
// comes back through the play's session loop, not here.
//
//   host_restart::install_commands(dispatcher);   // once, at start
//   co_await host_restart::request(state, 7);      // null, "session not found" or "channel closed"
//
// Thread-safety: any task; the play table is locked for the lookup only.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "app/shell/commands/dispatcher.h"

namespace quillory::host_restart {

// Null once the message is queued (waiting for room); the err.session text for
// an unknown play, "channel closed" when its channel is closed.
boost::asio::awaitable<commands::Result> request(state::AppState& state, std::uint64_t id);

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::host_restart
