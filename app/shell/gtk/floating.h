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
// Transparency needs a compositor: only then does a window get an alpha
// channel, and what it leaves clear shows the desktop. Without one the X
// server shows the whole window opaque, so a window that covers much of the
// screen limits itself to what it paints (see_through, a shape), and the
// tooltips, which the theme makes translucent, get a solid background
// (solid_tooltips).
//
// Thread: the GTK main thread.

#include <string>

#include <gtk/gtk.h>

#include "app/shell/gtk/shell.h"

namespace quillory::shell {

// Gives window `label` the floating properties, an alpha channel when its
// screen has a compositor; before it is first shown. Nothing when there is
// no such window.
void make_floating(App& app, const std::string& label);

// Whether what `window` leaves clear shows the windows below: its screen has
// a compositor and the window an alpha channel. False for a window whose
// compositor has gone since it was made, or that was made without one.
bool see_through(GtkWidget* window);

// Lets the pointer pass through `window` to what lies below (an empty input
// shape), or makes the whole window take it again.
void pass_pointer(GtkWidget* window, bool through);

// The theme's tooltips have a translucent background, for a compositor to
// blend over the window below; without one GTK blends it over nothing and a
// tooltip shows as a black box. While `screen` has no compositor this gives
// tooltips kSolidTooltip instead, what a compositor shows of the theme's over
// the app's light pages; it follows the compositor coming and going. Once
// per screen (again: nothing); App::create calls it.
inline constexpr char kSolidTooltip[] = "#313132";
void solid_tooltips(GdkScreen* screen);

}  // namespace quillory::shell
