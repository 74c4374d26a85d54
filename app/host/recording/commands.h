#pragma once

// The host's recording command of the web UI: "host_recordings" lists the
// sessions this host records or whose viewers record them (host_side.h).
//
//   recording::host_side::install_commands(dispatcher, host_env.recordings());

#include "app/shell/commands/dispatcher.h"

namespace quillory::recording::host_side {

class Recordings;

// `recordings` must outlive the dispatcher's calls.
void install_commands(commands::Dispatcher& dispatcher, Recordings& recordings);

}  // namespace quillory::recording::host_side
