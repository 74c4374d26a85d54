#pragma once

// A stand-in for a compositing manager on a test's X server: it takes the
// screen's compositing-manager selection (_NET_WM_CM_S<n>) as a compositor
// does when it starts, and gives it up when it goes. Clients such as GDK then
// report the screen composited and make their windows as for a compositor;
// nothing composites, so a window's own looks can be read back. The program
// links X11.
//
//   { quillory_testing::CompositorSelection compositor(xvfb_->display());
//     … gdk_screen_is_composited(screen) becomes true (once GDK has seen the change) … }
//
// Thread: any; it owns its own connection.

#include <X11/Xlib.h>

#include <string>

namespace quillory_testing {

class CompositorSelection {
 public:
  explicit CompositorSelection(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (x_ == nullptr) return;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(x_));
    const ::Window owner = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x_, XInternAtom(x_, name.c_str(), False), owner, CurrentTime);
    XSync(x_, False);
  }
  // The selection goes with the connection that owns it.
  ~CompositorSelection() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  CompositorSelection(const CompositorSelection&) = delete;
  CompositorSelection& operator=(const CompositorSelection&) = delete;

  // False when the server could not be reached.
  bool held() const { return x_ != nullptr; }

 private:
  ::Display* x_;
};

}  // namespace quillory_testing
