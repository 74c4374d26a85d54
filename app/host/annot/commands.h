#pragma once

// The annotation commands on the dispatcher: "annot_send" (the viewer's),
// "annot_sessions" and "annot_clear_session" (the host's), all synchronous.
//
//   annot::install_commands(dispatcher, host_env.annotations());   // once, at start

#include "app/shell/commands/dispatcher.h"

namespace quillory::annot {

class Service;

// The host's commands reach `service`, which must outlive the dispatcher's use of them.
void install_commands(commands::Dispatcher& dispatcher, Service& service);

}  // namespace quillory::annot
