#pragma once

// The viewer's clipboard commands: "clip_take" (a host offer into this
// clipboard or the received-files folder) and "clip_cancel" (the play's
// newest transfer); client.h has their rules and texts.
//
//   clipboard::install_commands(dispatcher, plays);

#include "app/shell/commands/dispatcher.h"
#include "app/viewer/clipboard/client.h"

namespace quillory::clipboard {

// `plays` outlives the dispatcher's commands and the tasks they start.
void install_commands(commands::Dispatcher& dispatcher, client::Plays& plays);

}  // namespace quillory::clipboard
