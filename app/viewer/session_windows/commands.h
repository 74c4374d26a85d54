#pragma once

// The bodies of detach_session, reattach_session, detached_session and
// close_session_window on the dispatcher, and the session windows' services
// (session_windows::set_services) for the app.
//
//   session_windows::install_session_window_commands(dispatcher, app, state, runtime.executor());

#include <boost/asio/any_io_executor.hpp>

#include "app/shared/state/state.h"
#include "app/shell/commands/dispatcher.h"
#include "app/shell/gtk/shell.h"

namespace quillory::session_windows {

void install_session_window_commands(commands::Dispatcher& dispatcher, shell::App& app, state::AppState& state,
                                     boost::asio::any_io_executor executor);

}  // namespace quillory::session_windows
