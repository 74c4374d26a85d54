#pragma once

// The bodies of start_remote_play and stop_stream on the dispatcher.
//
//   play::install_play_commands(dispatcher);   // once, at start

#include "app/commands/dispatcher.h"

namespace quillory::play {

void install_play_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::play
