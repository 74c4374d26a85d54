#pragma once

// The renderer's X11 side: the display, the X error handler and the main
// thread's loop until a stop.
//
//   return linux::run_display(opts.wid);   // main thread, after the control thread started
//
// Only the main thread touches X (and, later, EGL and GL).

#include <atomic>
#include <cstdint>

namespace quillory_render::linux {

// Ends the presentation loop and the process. Set by SIGINT/SIGTERM and a
// window-manager close; lock-free so the signal handler may set it.
inline std::atomic<bool> STOP{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// How often the main thread looks at STOP while it has nothing to draw.
inline constexpr int kIdleTurnMs = 20;

// Opens the X display named by DISPLAY. Without one, prints
// "quillory-render: XOpenDisplay failed" and returns 0. Otherwise installs the
// X error handler (which prints and never ends the program) and runs until
// STOP, then stops in order and returns the exit status.
//
// The window, EGL and GL set-up and the presentation loop are not part of
// this build yet: with a display the main thread only waits for STOP. `wid`
// (the window to embed into, 0 = own window) is kept for that set-up.
int run_display(std::uint64_t wid);

// Sets linux::STOP and video::STOP; async-signal-safe.
void request_stop();

}  // namespace quillory_render::linux
