#pragma once

// What kind of desktop session this process runs in.

namespace quillory_core::capture {

// True under Wayland: XDG_SESSION_TYPE is "wayland" (ASCII case-insensitive),
// or, whatever the session type says, WAYLAND_DISPLAY is set and not empty.
bool is_wayland();

}  // namespace quillory_core::capture
