#pragma once

// The annotation commands on the dispatcher: "annot_send" (the viewer's),
// "annot_sessions" and "annot_clear_session" (the host's), all synchronous.
//
//   annot::install_commands(dispatcher);   // once, at start

#include "app/shell/commands/dispatcher.h"

namespace quillory::annot {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::annot
