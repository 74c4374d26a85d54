#pragma once

// X11 requests tests make in the place of a user or window manager. The test
// program links X11 itself.
//
//   quillory_testing::send_close_request(display, window);

#include <X11/Xlib.h>

namespace quillory_testing {

// What a window manager sends when the user closes window `w`
// (WM_PROTOCOLS with WM_DELETE_WINDOW); returns once the server has it.
inline bool send_close_request(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, w, False, NoEventMask, &e) != 0;
  XSync(d, False);
  return sent;
}

// Covers the whole screen of `d` with a new window of colour `rgb`
// (0xRRGGBB on a 24-bit TrueColor screen, as Xvfb's are), above the windows
// painted before; returns once the server has drawn it. The windows go with
// the connection.
inline Window fill_screen(Display* d, unsigned long rgb) {
  const int screen = DefaultScreen(d);
  XSetWindowAttributes a{};
  a.background_pixel = rgb;
  a.override_redirect = True;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                 static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
  XMapRaised(d, w);
  XClearWindow(d, w);
  XSync(d, False);
  return w;
}

}  // namespace quillory_testing
