#pragma once

// A test's own hold on an X server's gamma ramps and input devices: read and
// set a CRTC's ramp, find an XInput device by name, try a grab of it, turn
// it off and on, and press keys on it as if on that device (XTEST device
// events, which the server delivers as the device's own, unlike XTEST's
// core key events, which come from the XTEST keyboard). The program links
// X11, Xrandr, Xi and Xtst.
//
//   quillory_testing::XDesktop desk(xvfb->display());
//   desk.set_gamma(desk.crtc(), quillory_testing::GammaRamp::linear(256));
//   EXPECT_EQ(desk.probe_grab(desk.device("Xvfb keyboard")), 1);   // AlreadyGrabbed
//
// Thread: one XDesktop per thread (it owns its own connection).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quillory_testing {

struct GammaRamp {
  std::vector<std::uint16_t> red, green, blue;

  // 0 … 65535 in `n` steps in all three channels.
  static GammaRamp linear(std::size_t n) {
    std::vector<std::uint16_t> c(n);
    for (std::size_t i = 0; i < n; ++i) c[i] = n == 1 ? 65535 : static_cast<std::uint16_t>(i * 65535 / (n - 1));
    return {c, c, c};
  }
  static GammaRamp zeros(std::size_t n) { return {std::vector<std::uint16_t>(n), std::vector<std::uint16_t>(n), std::vector<std::uint16_t>(n)}; }
  bool black() const { return *this == zeros(red.size()); }
  bool operator==(const GammaRamp&) const = default;
};

class XDesktop {
 public:
  explicit XDesktop(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) std::abort();
  }
  ~XDesktop() { XCloseDisplay(d_); }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  Display* display() const { return d_; }

  // The CRTCs of the default screen.
  std::vector<RRCrtc> crtcs() const {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d_, DefaultRootWindow(d_));
    std::vector<RRCrtc> out(res->crtcs, res->crtcs + res->ncrtc);
    XRRFreeScreenResources(res);
    return out;
  }
  RRCrtc crtc() const { return crtcs().at(0); }

  GammaRamp gamma(RRCrtc crtc) const {
    XRRCrtcGamma* g = XRRGetCrtcGamma(d_, crtc);
    GammaRamp out;
    if (g && g->size > 0) {
      const auto n = static_cast<std::size_t>(g->size);
      out = {{g->red, g->red + n}, {g->green, g->green + n}, {g->blue, g->blue + n}};
    }
    if (g) XRRFreeGamma(g);
    return out;
  }
  void set_gamma(RRCrtc crtc, const GammaRamp& ramp) {
    XRRCrtcGamma* g = XRRAllocGamma(static_cast<int>(ramp.red.size()));
    std::copy(ramp.red.begin(), ramp.red.end(), g->red);
    std::copy(ramp.green.begin(), ramp.green.end(), g->green);
    std::copy(ramp.blue.begin(), ramp.blue.end(), g->blue);
    XRRSetCrtcGamma(d_, crtc, g);
    XRRFreeGamma(g);
    XSync(d_, False);
  }

  // The XInput id of the device named `name`; -1 when there is none.
  int device(const std::string& name) const {
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d_, XIAllDevices, &n);
    int id = -1;
    for (int i = 0; i < n; ++i)
      if (name == info[i].name) id = info[i].deviceid;
    XIFreeDeviceInfo(info);
    return id;
  }

  // What an active grab of `device` by this connection gets (0 success, 1
  // AlreadyGrabbed, …); a grab that succeeds is released at once.
  int probe_grab(int device) {
    unsigned char bits[4] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_ButtonPress);
    XIEventMask mask{device, sizeof bits, bits};
    const Status status = XIGrabDevice(d_, device, DefaultRootWindow(d_), CurrentTime, None, XIGrabModeAsync,
                                       XIGrabModeAsync, False, &mask);
    if (status == GrabSuccess) XIUngrabDevice(d_, device, CurrentTime);
    XSync(d_, False);
    return status;
  }

  // Sets the device's "Device Enabled" property.
  void set_enabled(int device, bool on) {
    const Atom prop = XInternAtom(d_, "Device Enabled", False);
    unsigned char value = on ? 1 : 0;
    XIChangeProperty(d_, device, prop, XA_INTEGER, 8, PropModeReplace, &value, 1);
    XSync(d_, False);
  }

  // Presses (or releases) X keycode `keycode` on `device` itself.
  void device_key(int device, unsigned keycode, bool down) {
    XDevice* dev = XOpenDevice(d_, static_cast<XID>(device));
    if (!dev) std::abort();
    XTestFakeDeviceKeyEvent(d_, dev, keycode, down ? True : False, nullptr, 0, CurrentTime);
    XCloseDevice(d_, dev);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

}  // namespace quillory_testing
