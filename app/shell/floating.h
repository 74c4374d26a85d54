#pragma once

// Windows that float over the desktop instead of being worked in (the
// annotation overlays, the agent badge): borderless, fixed, transparent, on
// top of everything, on every workspace, never focused and not in the
// taskbar or pager.
//
//   app.create_window({.label = "agent-badge", …, .visible = false});
//   shell::make_floating(app, "agent-badge");
//   shell::pass_pointer(app.gtk_window("agent-badge"), true);   // clicks reach the desktop below
//
// Transparency is a request: without a compositor the X server paints the
// background opaque.
//
// Thread: the GTK main thread.

#include <string>

#include <gtk/gtk.h>

#include "app/shell/shell.h"

namespace quillory::shell {

// Gives window `label` the floating properties; before it is first shown.
// Nothing when there is no such window.
void make_floating(App& app, const std::string& label);

// Lets the pointer pass through `window` to what lies below (an empty input
// shape), or makes the whole window take it again.
void pass_pointer(GtkWidget* window, bool through);

}  // namespace quillory::shell
