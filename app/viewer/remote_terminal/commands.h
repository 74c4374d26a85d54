#pragma once

// The terminal commands on the dispatcher: terminal_open, terminal_input,
// terminal_resize, terminal_consumed, terminal_close (main thread) and
// open_terminal_window (remote_terminal.h).
//
//   remote_terminal::install_commands(dispatcher);   // once, at start

#include "app/shell/commands/dispatcher.h"

namespace quillory::remote_terminal {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::remote_terminal
