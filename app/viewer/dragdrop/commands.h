#pragma once

// The viewer's drag-and-drop commands: "drop_files" (files dropped on the
// video), "drag_out", "drag_out_end" and "drag_out_cancel" (the host's drag
// continued on this desktop); client.h has their rules and texts.
//
//   dragdrop::install_commands(dispatcher, plays, drags);

#include "app/shell/commands/dispatcher.h"
#include "app/viewer/dragdrop/client.h"

namespace quillory::dragdrop {

// `plays` (the plays' clipboard state, which the drop uses) and `drags`
// outlive the dispatcher's commands and the tasks they start.
void install_commands(commands::Dispatcher& dispatcher, clipboard::client::Plays& plays, client::Drags& drags);

}  // namespace quillory::dragdrop
