#pragma once

// The avatar's command on the dispatcher: "self_avatar", this side's own
// picture for the side bar, as a data URL or null.
//
//   avatar::install_commands(dispatcher);   // once, at start

#include "app/shell/commands/dispatcher.h"

namespace quillory::avatar {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::avatar
