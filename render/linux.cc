#include "render/linux.h"

#include <X11/Xlib.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "render/output.h"
#include "render/state.h"
#include "render/video.h"

namespace quillory_render::linux {
namespace {

int on_x_error(Display*, XErrorEvent* event) {
  diag(fmt::format("X error ignored (code={} request={})", event->error_code, event->request_code));
  return 0;
}

// Stop in order: decoding first, then what the main thread owns.
void stop(Display* display) {
  video::STOP = true;
  XCloseDisplay(display);
}

}  // namespace

void request_stop() {
  STOP = true;
  video::STOP = true;
}

int run_display(std::uint64_t /*wid*/) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    diag("XOpenDisplay failed");
    return 0;
  }
  XSetErrorHandler(on_x_error);
  while (!STOP) std::this_thread::sleep_for(std::chrono::milliseconds(kIdleTurnMs));
  stop(display);
  return 0;
}

}  // namespace quillory_render::linux
