#pragma once

// Whether this host runs in an X11 session: every host drag-and-drop feature
// is X11-only and asks x11_session first.
//
//   if (!x11::x11_session()) return kNotX11;
//
// Thread: any.

#include <optional>
#include <string_view>

namespace quillory::dragdrop::x11 {

// True when this process runs in an X11 session and reaches its display.
// Decided on the first call (the environment, then a test connection with a
// window made and destroyed), then cached for the life of the process.
bool x11_session();

// The environment rule of x11_session on XDG_SESSION_TYPE, WAYLAND_DISPLAY
// and DISPLAY: no DISPLAY (or an empty one) is never X11; else the session
// type decides, "x11" or "wayland" in any case; else X11 unless a Wayland
// display is named.
bool is_x11(std::optional<std::string_view> session_type, std::optional<std::string_view> wayland_display,
            std::optional<std::string_view> display);

}  // namespace quillory::dragdrop::x11
