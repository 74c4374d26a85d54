#pragma once

// The terminal-only session commands on the dispatcher: terminal_session_start
// and terminal_session_retry (tasks), terminal_session_stop,
// terminal_session_state and terminal_session_open_screen (main thread)
// (terminal_session.h).
//
//   terminal_session::install_commands(dispatcher, sessions);   // once, at start

#include "app/shell/commands/dispatcher.h"
#include "app/viewer/terminal_session/terminal_session.h"

namespace quillory::terminal_session {

// `sessions` outlives the dispatcher's commands.
void install_commands(commands::Dispatcher& dispatcher, Sessions& sessions);

}  // namespace quillory::terminal_session
