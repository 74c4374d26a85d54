#pragma once

// X11 requests tests make in the place of a user or window manager. The test
// program links X11 itself.
//
//   quillory_testing::send_close_request(display, window);
//   auto got = quillory_testing::read_input(display, [](const XInput& a) { return a.text.size() >= 5; });

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// Covers the whole screen of `d` with a new window that selects `events`
// (StructureNotifyMask is added) and takes the input focus, past any window
// manager; returns once it is mapped. The window goes with the connection.
inline Window focused_cover(Display* d, long events) {
  const int screen = DefaultScreen(d);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = events | StructureNotifyMask;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                 static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(d, w);
  XEvent e;
  do XWindowEvent(d, w, StructureNotifyMask, &e);
  while (e.type != MapNotify);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  return w;
}

// A screen painter for benchmarks: forks a child that dies with this
// program, opens `display`, covers it with a window of `background` and runs
// `paint(display, window, gc, width, height)`, which should loop until the
// server goes (the child then exits quietly). Returns at once in the parent;
// call it before any thread starts (a plain fork).
inline void fork_painter(const std::string& display, unsigned long background,
                         void (*paint)(Display*, Window, GC, int width, int height)) {
  if (::fork() != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  XSetIOErrorHandler([](Display*) -> int { ::_exit(0); });  // the server went at the program's end
  Display* d = XOpenDisplay(display.c_str());
  if (!d) ::_exit(1);
  const Window w = fill_screen(d, background);
  GC gc = XCreateGC(d, w, 0, nullptr);
  paint(d, w, gc, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
  ::_exit(0);
}

// What reached the windows of a connection that selected ButtonPress and KeyPress on them.
struct XInput {
  std::vector<XButtonEvent> presses;
  std::string text;  // the keys pressed, as typed
};

// Reads the events queued on `d` until `done` says enough or `limit` passes.
inline XInput read_input(Display* d, const std::function<bool(const XInput&)>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  XInput got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done(got) && std::chrono::steady_clock::now() < end) {
    while (XPending(d) > 0) {
      XEvent e{};
      XNextEvent(d, &e);
      if (e.type == ButtonPress) got.presses.push_back(e.xbutton);
      if (e.type == KeyPress) {
        char buf[8] = {};
        KeySym sym = 0;
        const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
        got.text.append(buf, static_cast<std::size_t>(n));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return got;
}

}  // namespace quillory_testing
