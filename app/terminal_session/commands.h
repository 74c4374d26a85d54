#pragma once

// The terminal-only session commands on the dispatcher: terminal_session_start
// and terminal_session_retry (tasks), terminal_session_stop,
// terminal_session_state and terminal_session_open_screen (main thread)
// (terminal_session.h).
//
//   terminal_session::install_commands(dispatcher);   // once, at start

#include "app/commands/dispatcher.h"

namespace quillory::terminal_session {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::terminal_session
