#pragma once

// The renderer's X11 side: the display, the window (own top-level or a child
// of the viewer's container), EGL and GL set-up and the presentation loop.
//
//   return linux::run_display(opts.wid);   // main thread, after the control thread started
//
//   // a benchmark or tool that wants the same window and context:
//   auto w = linux::open_window(display, 0);   // own 1280 × 720 window, context current
//
// Only the main thread touches X, EGL and GL.

#include <EGL/egl.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace quillory_render::linux {

// Ends the presentation loop and the process. Set by SIGINT/SIGTERM and a
// window-manager close; lock-free so the signal handler may set it.
inline std::atomic<bool> STOP{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Exit status when a window, EGL or GL set-up step fails.
inline constexpr int kExitSetupFailed = 101;
// An own window starts at this size; the window manager may change it.
inline constexpr int kOwnWidth = 1280, kOwnHeight = 720;
// While hidden the loop only drains X events, this often; while shown a
// turn without a new frame waits at most this long for one.
inline constexpr int kIdleTurnMs = 16;
// The stall rule: no new frame for this long after one was shown …
inline constexpr std::uint64_t kStallAfterMs = 3000;
// … unless the viewer said within this long that the connection is alive.
inline constexpr std::uint64_t kRttAliveMs = 5999;
// "vidsink-fps" at most this often.
inline constexpr std::uint64_t kFpsLineMs = 1000;

// A window with a current EGL context.
struct GlWindow {
  Display* display = nullptr;
  ::Window window = 0;
  ::Window parent = 0;
  bool embedded = false;
  int width = 1, height = 1;
  bool mapped = false;
  ::Cursor blank = 0;
  bool blank_defined = false;
  Atom wm_delete = 0;
  Colormap colormap = 0;
  ::Visual* visual = nullptr;
  int depth = 0;
  EGLDisplay egl = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
};

// Creates the window (a child of `wid`, or an own window when `wid` is 0)
// and makes an OpenGL ES 2 context current on it. The error names the failed
// step ("egl display", "egl init", "choose", "no config", "ctx", "surface",
// "make_current") followed by the EGL error.
std::expected<GlWindow, std::string> open_window(Display* display, std::uint64_t wid);

// Releases the context and destroys the window; the display stays open.
void close_window(GlWindow& w);

// Opens the X display named by DISPLAY. Without one, prints
// "quillory-render: XOpenDisplay failed" and returns 0. Otherwise installs the
// X error handler (which prints and never ends the program), sets up the
// window, EGL and GL and presents until STOP, then stops in order and returns
// 0; a failing set-up step returns kExitSetupFailed.
int run_display(std::uint64_t wid);

// Sets linux::STOP and video::STOP; async-signal-safe.
void request_stop();

// The stall rule at `now_ms`: a frame was shown, no switch is pending, none
// came for kStallAfterMs and no `rtt` line within kRttAliveMs.
bool stall_rule(std::uint64_t last_frame_ms, bool switching, std::uint64_t rtt_at_ms, std::uint64_t now_ms);

}  // namespace quillory_render::linux
