#pragma once

// The bodies of detach_session, reattach_session, detached_session and
// close_session_window on the dispatcher, and the session windows' services
// (SessionWindows::set_services) for the app.
//
//   session_windows::install_session_window_commands(dispatcher, windows, app, state, runtime.executor(), &locks);

#include <boost/asio/any_io_executor.hpp>

#include "app/shared/state/state.h"
#include "app/shell/commands/dispatcher.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/session_windows/session_windows.h"

namespace quillory::session_windows {

// `windows` outlives the dispatcher's bodies, and `locks` (none: no locks),
// where a closed window's play drops its bindings, every close task.
void install_session_window_commands(commands::Dispatcher& dispatcher, SessionWindows& windows,
                                     shell::App& app, state::AppState& state,
                                     boost::asio::any_io_executor executor, controllers::Locks* locks);

}  // namespace quillory::session_windows
