#pragma once

// The web UI's commands of the native containers: native_view_rect (the
// rectangle of a play's video element, from the window that owns the play)
// and mac_video_rect (no effect on this platform). Both answer null.
//
//   native_view::install_native_view_commands(dispatcher, windows);   // once, at start

#include "app/shell/commands/dispatcher.h"
#include "app/viewer/native_view/windows.h"

namespace quillory::native_view {

// `windows` tells which window owns a play; it outlives the dispatcher's bodies.
void install_native_view_commands(commands::Dispatcher& dispatcher, const windows::Windows& windows);

}  // namespace quillory::native_view
