#pragma once

// The viewer's drag-and-drop commands: "drop_files" (files dropped on the
// video), "drag_out", "drag_out_end" and "drag_out_cancel" (the host's drag
// continued on this desktop); client.h has their rules and texts.
//
//   dragdrop::install_commands(dispatcher);

#include "app/commands/dispatcher.h"

namespace quillory::dragdrop {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::dragdrop
