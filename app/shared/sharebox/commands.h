#pragma once

// The share box's commands: "box_state", "box_add", "box_remove", "box_get"
// (sharebox.h has their rules and texts).
//
//   sharebox::install_commands(dispatcher);

#include "app/shell/commands/dispatcher.h"

namespace quillory::sharebox {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::sharebox
