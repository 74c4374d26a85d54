#pragma once

// The desktop's top-level windows as the window manager lists them (the
// EWMH client list of the root window), with their titles, classes, the
// active one and the display that holds each.
//
//   auto windows = ax_linux::list_windows();   // or a sentence for the agent
//
// Thread-safety: blocks on X round trips; each call opens its own
// connection to the default display and closes it, so calls may overlap.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/windows.h"

namespace quillory::account::ax_linux {

inline constexpr std::string_view kWaylandText =
    "Window listing/focus is unavailable for native Wayland windows. Use screenshot and visible desktop controls.";
inline constexpr std::string_view kNoDisplayText = "Cannot open the X11 display.";
inline constexpr std::string_view kNoEwmhText =
    "The X11 window manager does not expose EWMH window control. Use visible desktop controls.";
// Items asked for in one property read.
inline constexpr std::uint32_t kMaxPropertyItems = 4096;

// At most windows::kMaxWindows windows in the window manager's order. Fails
// with kWaylandText, kNoDisplayText, or kNoEwmhText when no window manager
// ever announced EWMH support on this display.
std::expected<std::vector<windows::Window>, std::string> list_windows();

}  // namespace quillory::account::ax_linux
