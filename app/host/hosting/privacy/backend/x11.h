#pragma once

// The X11 privacy back-end. RandR blacks out every monitor (each CRTC's
// gamma ramp set to zeros: the screen's pixels, which the capture reads,
// stay as they are) and XInput 2 blocks the local input (every physical
// keyboard and pointing device actively grabbed by our connection, while
// the XTEST devices and our own "Quillory…" virtual devices, through which
// remote input arrives, stay free). One thread "privacy-x11" holds one X
// connection for the run: every 250 ms it puts black back where anyone
// changed a ramp, saves and blackens a monitor plugged in meanwhile and
// grabs new devices; it watches the grabbed keyboards for the exit chord,
// Control+Alt+Super+P by physical key, and undoes everything when the stop
// flag is set.
//
//   x11::Table table;                             // its owner keeps it while it runs the back-end
//   auto started = x11::start({.stop = stop, .notices = notices, .spawn = spawn}, table.get());
//   if (x11::available(table.get())) …          // probes, changes nothing
//   x11::restore_saved(saved);                    // the guard's and the marker's restore
//
// libXrandr and libXi are loaded at run time (a missing one makes the
// back-end unavailable, logged once per Table at INFO "privacy mode: no
// XRandR or XInput2 library"); libX11 is linked. The records below are the
// published C layouts of those libraries.
//
// Every X connection of this module has X errors ignored (a failed grab, a
// CRTC gone between listing and writing) while other connections of the
// process keep the handler installed before ours; a broken connection (the
// server gone) ends nothing but that connection.
//
// Log target quillory_app::host::privacy::backend::x11.
// Thread-safety: runs are serialised (a new one starts once the previous
// has restored); available() and restore_saved() open connections of their
// own on the calling thread; any thread but a runtime worker.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "app/host/hosting/privacy/backend/backend.h"
#include "app/host/hosting/privacy/backend/guard.h"

struct _XDisplay;

namespace quillory::host::privacy::backend::x11 {

using XDisplay = ::_XDisplay;
using XId = unsigned long;  // Window, RRCrtc, Cursor, Time

struct XRRScreenResources {
  XId timestamp;
  XId config_timestamp;
  int ncrtc;
  XId* crtcs;
  int noutput;
  XId* outputs;
  int nmode;
  void* modes;
};

struct XRRCrtcGamma {
  int size;
  unsigned short* red;
  unsigned short* green;
  unsigned short* blue;
};

struct XIDeviceInfo {
  int deviceid;
  char* name;
  int use;
  int attachment;
  int enabled;
  int num_classes;
  void** classes;
};

struct XIEventMask {
  int deviceid;
  int mask_len;
  unsigned char* mask;
};

// The libraries the functions come from.
struct Libraries {
  std::string randr = "libXrandr.so.2";
  std::string xi = "libXi.so.6";
};

// The functions loaded at run time.
struct Api {
  XRRScreenResources* (*XRRGetScreenResourcesCurrent)(XDisplay*, XId window);
  void (*XRRFreeScreenResources)(XRRScreenResources*);
  int (*XRRGetCrtcGammaSize)(XDisplay*, XId crtc);
  XRRCrtcGamma* (*XRRGetCrtcGamma)(XDisplay*, XId crtc);
  void (*XRRSetCrtcGamma)(XDisplay*, XId crtc, XRRCrtcGamma*);
  XRRCrtcGamma* (*XRRAllocGamma)(int size);
  void (*XRRFreeGamma)(XRRCrtcGamma*);
  int (*XIQueryVersion)(XDisplay*, int* major, int* minor);
  XIDeviceInfo* (*XIQueryDevice)(XDisplay*, int deviceid, int* count);
  void (*XIFreeDeviceInfo)(XIDeviceInfo*);
  int (*XIGrabDevice)(XDisplay*, int deviceid, XId grab_window, XId time, XId cursor, int grab_mode,
                      int paired_device_mode, int owner_events, XIEventMask* mask);
  int (*XIUngrabDevice)(XDisplay*, int deviceid, XId time);

  // Opens both libraries (lazy binding) and looks the twelve functions up
  // in the order above. Errors: the loader's text for a library that does
  // not open; "<function>: <loader's text>" for the first one missing. The
  // libraries stay loaded for the life of the process.
  static std::expected<Api, std::string> load(const Libraries& libraries = {});
};

// A table loaded once, at its first get(); none when the load failed, which
// the first get() logs at INFO "privacy mode: no XRandR or XInput2 library".
// Its owner keeps it for as long as it starts runs and probes (privacy
// control has one; a run started with it ends before its control goes).
class Table {
 public:
  explicit Table(Libraries libraries = {});
  const Api* get();

 private:
  Libraries libraries_;
  std::once_flag once_;
  std::optional<Api> api_;
};

// Starts a run with `table` (null: as without the libraries) on a thread of
// run.spawn and waits up to 5 s for its report. Errors: "no XRandR or
// XInput2 library", "cannot open the X
// display with RandR and XInput 2", "no CRTC with a gamma" (after the guard
// was started and finished again), kNotStarted, or the system's text when no
// thread starts. A failed start leaves nothing changed.
std::expected<void, std::string> start(Run run, const Api* table);
// True when `table` is there, the default display opens with RandR and
// XInput 2 and one of its CRTCs has a gamma ramp.
bool available(const Api* table);
// Puts the record's ramps back on its display ("" = DISPLAY) with `table`
// (null: nothing): a ramp whose length no longer matches its CRTC's gamma
// size is skipped. A display that does not open is warned "privacy mode:
// cannot open the X display to restore the gamma".
void restore_saved(const guard::Saved& saved, const Api* table);
// The same with a Table of this restore's own (the libraries' own names).
void restore_saved(const guard::Saved& saved);

}  // namespace quillory::host::privacy::backend::x11
