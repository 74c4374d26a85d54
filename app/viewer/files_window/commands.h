#pragma once

// The files window's commands on the dispatcher: open_files_window,
// pick_files and open_received_dir (files_window.h).
//
//   files_window::install_commands(dispatcher);   // once, at start

#include "app/shell/commands/dispatcher.h"

namespace quillory::files_window {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::files_window
