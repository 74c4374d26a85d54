#pragma once

// The viewer's clipboard commands: "clip_take" (a host offer into this
// clipboard or the received-files folder) and "clip_cancel" (the play's
// newest transfer); client.h has their rules and texts.
//
//   clipboard::install_commands(dispatcher);

#include "app/shell/commands/dispatcher.h"

namespace quillory::clipboard {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::clipboard
