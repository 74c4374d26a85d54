#pragma once

// Reading back what an X server shows: one pixel of the screen or of a
// window, polled until it comes near a colour, and the windows on it. For
// tests and benchmarks that check what a program drew. The program links
// X11 itself.
//
//   quillory_testing::Screen screen(xvfb->display());
//   const auto want = quillory_testing::hex_colour("0x3070c0");
//   EXPECT_TRUE(near(screen.wait_pixel(640, 360, want), want, quillory_testing::kTolerance));
//   { quillory_testing::ScreenPainter painting(xvfb->display(), window); … }   // a changing screen
//
// Thread: one Screen per thread (it owns its own connection).

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quillory_testing {

struct Rgb {
  int r, g, b;
};

// "0xRRGGBB" as a colour.
inline Rgb hex_colour(const std::string& hex) {
  const unsigned v = static_cast<unsigned>(std::stoul(hex.substr(2), nullptr, 16));
  return {static_cast<int>(v >> 16), static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255)};
}

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

inline bool near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline constexpr Rgb kBlack{0, 0, 0};
// H.264 compression and the colour conversions together stay within this per channel.
inline constexpr int kTolerance = 12;

// The caller's own connection to the X server, for reading pixels and windows.
class Screen {
 public:
  using Ms = std::chrono::milliseconds;

  explicit Screen(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    // A window may go away while it is being looked at: an answer, not a reason to end the program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  ~Screen() {
    if (d_) XCloseDisplay(d_);
  }
  // Null when the server could not be reached.
  Display* display() const { return d_; }
  ::Window root() const { return DefaultRootWindow(d_); }

  // The pixel at (x, y) of window `w` (0: the root window); (-1, -1, -1) when it cannot be read.
  Rgb pixel(int x, int y, ::Window w = 0) {
    XImage* img = XGetImage(d_, w ? w : root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return {-1, -1, -1};
    const unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255), static_cast<int>(p & 255)};
  }

  // Polls until the pixel is near `want`; returns the last value seen.
  Rgb wait_pixel(int x, int y, const Rgb& want, Ms limit = Ms(4000), int tolerance = kTolerance) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Rgb last = pixel(x, y);
    while (!near(last, want, tolerance) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(Ms(40));
      last = pixel(x, y);
    }
    return last;
  }

  std::vector<::Window> children(::Window parent) {
    ::Window root_ret = 0, parent_ret = 0, *kids = nullptr;
    unsigned n = 0;
    std::vector<::Window> out;
    if (XQueryTree(d_, parent, &root_ret, &parent_ret, &kids, &n) && kids) {
      out.assign(kids, kids + n);
      XFree(kids);
    }
    return out;
  }

  // The top-level window named `name` (the renderer's own is "Quillory"); 0 when there is none.
  ::Window named_window(const std::string& name = "Quillory") {
    for (::Window w : children(root())) {
      char* got = nullptr;
      if (XFetchName(d_, w, &got) && got) {
        const bool match = name == got;
        XFree(got);
        if (match) return w;
      }
    }
    return 0;
  }

  XWindowAttributes attributes(::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return a;
  }

  bool wait_until(const std::function<bool()>& ok, Ms limit = Ms(3000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(Ms(30));
    }
    return true;
  }

 private:
  Display* d_;
};

// Paints 64 rectangles of changing colours over window `w` (of a screen of at least 1280×720)
// every 15 ms, on a connection and a thread of its own, until it goes: a screen that changes all
// the while, as under a user's work, with many frames to encode and decode.
class ScreenPainter {
 public:
  ScreenPainter(const std::string& display, ::Window w) : thread_([this, display, w] { run(display, w); }) {}
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;
  ~ScreenPainter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& display, ::Window w) {
    Screen x(display);
    if (x.display() == nullptr) return;
    GC gc = XCreateGC(x.display(), w, 0, nullptr);
    for (unsigned long n = 1; !stop_.load(); n++) {
      for (int i = 0; i < 64; i++) {
        const unsigned long v = (n * 2654435761UL + static_cast<unsigned long>(i) * 40503UL);
        XSetForeground(x.display(), gc, v & 0xffffff);
        XFillRectangle(x.display(), w, gc, static_cast<int>((v >> 3) % 1200), static_cast<int>((v >> 13) % 680), 80, 40);
      }
      XSync(x.display(), False);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    XFreeGC(x.display(), gc);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quillory_testing
