#pragma once

// account_link_guest {id} on the dispatcher (a task; guest_link.h).
//
//   guest_link::install_commands(dispatcher);   // once, at start

#include "app/shell/commands/dispatcher.h"

namespace quillory::guest_link {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::guest_link
