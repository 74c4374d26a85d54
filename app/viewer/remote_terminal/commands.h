#pragma once

// The terminal commands on the dispatcher: terminal_open, terminal_input,
// terminal_resize, terminal_consumed, terminal_close (main thread) and
// open_terminal_window (remote_terminal.h).
//
//   remote_terminal::install_commands(dispatcher, only);   // once, at start
//
// `only` (the app's terminal-only sessions) outlives the dispatcher.

#include "app/shell/commands/dispatcher.h"
#include "app/viewer/remote_terminal/remote_terminal.h"

namespace quillory::remote_terminal {

void install_commands(commands::Dispatcher& dispatcher, const TerminalOnlyTable& only);

}  // namespace quillory::remote_terminal
