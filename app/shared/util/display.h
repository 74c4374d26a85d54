#pragma once

// Probes of the host's display for the host stream handler: the screen size
// and the current refresh rate as `xrandr` reports them, and the rotation the
// environment asks for. None of them fails: whatever goes wrong (no xrandr,
// no X display, output of another shape) gives nothing, or 0 degrees, and the
// caller keeps its own defaults.
//
//   if (auto size = util::display_size(":1")) use(size->width, size->height);
//   const auto hz = util::host_panel_hz().value_or(60);
//   const std::uint32_t degrees = util::display_rotation();
//
// display_size and host_panel_hz block while xrandr runs (at most
// kXrandrLimit): call them off the UI thread. Any thread otherwise.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/shared/util/xrandr.h"

namespace quillory::util {

// How long an xrandr child may take before it is killed; it answers a live
// X server in milliseconds, so this only bounds a hung server.
inline constexpr auto kXrandrLimit = std::chrono::seconds(5);

// The display used when the caller names none.
inline constexpr char kDefaultDisplay[] = ":0";

// Environment variables that override the probes.
inline constexpr char kHostHzEnv[] = "QUILLORY_HOST_HZ";
inline constexpr char kHostRotateEnv[] = "QUILLORY_HOST_ROTATE";

// The current screen size of X display `display` (kDefaultDisplay when
// empty): runs `xrandr` with DISPLAY set to it and reads the answer as
// current_screen_size. Its exit status is not looked at.
std::optional<DisplaySize> display_size(std::string_view display);

// The panel's refresh rate: QUILLORY_HOST_HZ when host_hz_override accepts it
// (xrandr is then not run), else the current mode of `xrandr` run in this
// process's environment, as current_refresh_hz.
std::optional<std::uint32_t> host_panel_hz();

// QUILLORY_HOST_ROTATE as rotation_override: 0 to 359 degrees.
std::uint32_t display_rotation();

}  // namespace quillory::util
