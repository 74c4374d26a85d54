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

}  // namespace quillory_testing
