#pragma once

// The share box's commands: "box_state", "box_add", "box_remove", "box_get"
// (sharebox.h has their rules and texts), on the app's share boxes.
//
//   sharebox::install_commands(dispatcher, host_env.shareboxes());

#include "app/shell/commands/dispatcher.h"

namespace quillory::sharebox {

class Service;

// The commands work on `boxes`, which outlives every call of theirs.
void install_commands(commands::Dispatcher& dispatcher, Service& boxes);

}  // namespace quillory::sharebox
