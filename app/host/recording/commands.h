#pragma once

// The host's recording command of the web UI: "host_recordings" lists the
// sessions this host records or whose viewers record them (host_side.h).
//
//   recording::host_side::install_commands(dispatcher);

#include "app/shell/commands/dispatcher.h"

namespace quillory::recording::host_side {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::recording::host_side
