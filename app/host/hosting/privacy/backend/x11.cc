#include "app/host/hosting/privacy/backend/x11.h"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/text/text.h"

// Last: its macros (None, Bool, Status) would leak into the headers above.
#include <X11/Xlib.h>

namespace quillory::host::privacy::backend::x11 {

namespace {

using guard::Guard;
using guard::Ramp;
using guard::Saved;
using Channel = std::vector<std::uint16_t>;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::host::privacy::backend::x11");
  return log;
}

// The run's poll timeout and refresh period: black comes back on a ramp
// someone changed, and a new monitor or device is taken, within about this.
constexpr std::chrono::milliseconds kPass{250};
// How long a start waits for the run's first report.
constexpr std::chrono::milliseconds kStartWait{5000};

constexpr int kXiAllDevices = 0;
constexpr int kXiSlavePointer = 3;
constexpr int kXiSlaveKeyboard = 4;
constexpr int kXiGrabModeAsync = 1;
constexpr int kGrabSuccess = 0;
constexpr int kXiKeyPress = 2;
constexpr int kXiKeyRelease = 3;
constexpr int kXiButtonPress = 4;
constexpr int kXiButtonRelease = 5;
constexpr int kXiMotion = 6;
constexpr int kEventMaskBytes = 4;
constexpr XId kCurrentTime = 0;
constexpr XId kNoCursor = 0;

// The exit chord by evdev keycode (+8 in X): P with either Control, either
// Alt and either Super held.
constexpr unsigned kKeyP = 33;
constexpr unsigned kControl[] = {37, 105};
constexpr unsigned kAlt[] = {64, 108};
constexpr unsigned kSuper[] = {133, 134};

constexpr const char kXtestName[] = "XTEST";
constexpr const char kOwnDevicePrefix[] = "Quillory";

constexpr const char kNoLibrary[] = "no XRandR or XInput2 library";
constexpr const char kNoDisplay[] = "cannot open the X display with RandR and XInput 2";
constexpr const char kNoGamma[] = "no CRTC with a gamma";

// The head of XInput 2's XIDeviceEvent, up to the keycode.
struct XIDeviceEventHead {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  int extension;
  int evtype;
  XId time;
  int deviceid;
  int sourceid;
  int detail;
};

// ---- The process-wide statics -------------------------------------------------

// The displays this module has open, with whether each has lost its server.
// Process-wide because Xlib's error and I/O error handlers are: they are
// plain function pointers set for the whole process (XSetErrorHandler,
// XSetIOErrorHandler) with no argument of ours, so on_error and on_io_error
// can reach no owner to tell our connections from the others.
struct Ours {
  std::mutex mu;
  std::vector<std::pair<Display*, bool>> displays;  // guarded by mu
};
Ours& OURS() {
  static Ours o;  // process-wide: the Xlib handlers above reach it with no argument of ours
  return o;
}

// The handlers installed before ours, set once.
struct Previous {
  XErrorHandler error = nullptr;
  XIOErrorHandler io_error = nullptr;
};
Previous PREV;
std::once_flag handlers_installed;

bool is_ours(Display* d, bool mark_broken = false) {
  auto& o = OURS();
  std::lock_guard lock(o.mu);
  for (auto& [display, broken] : o.displays) {
    if (display != d) continue;
    if (mark_broken) broken = true;
    return true;
  }
  return false;
}

// Errors of grabs and gamma writes on our connections are expected and
// ignored; every other connection keeps the handling it had.
int on_error(Display* d, XErrorEvent* e) {
  if (is_ours(d)) return 0;
  return PREV.error ? PREV.error(d, e) : 0;
}

// A server gone under one of our connections ends that connection, not the
// process: the connection's exit handler returns too.
int on_io_error(Display* d) {
  if (is_ours(d, /*mark_broken=*/true)) return 0;
  return PREV.io_error ? PREV.io_error(d) : 0;
}

// ---- Loading --------------------------------------------------------------------

template <class Fn>
bool find(void* library, const char* name, Fn& slot, std::string& error) {
  ::dlerror();
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    const char* why = ::dlerror();
    error = std::string(name) + ": " + (why ? why : "not found");
    return false;
  }
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

std::string loader_error() {
  const char* why = ::dlerror();
  return why ? why : "cannot be loaded";
}

// ---- The connection ----------------------------------------------------------------

struct Channels {
  Channel red, green, blue;
};

class Conn {
 public:
  // The named display (none: DISPLAY) when it has RandR and XInput 2.0 or later.
  static std::optional<Conn> open(const Api& api, const std::optional<std::string>& name);

  Conn(Conn&& o) noexcept : display_(std::exchange(o.display_, nullptr)), root_(o.root_), xi_opcode_(o.xi_opcode_) {}
  Conn& operator=(Conn&&) = delete;
  ~Conn() {
    if (!display_) return;
    ::XCloseDisplay(display_);
    auto& o = OURS();
    std::lock_guard lock(o.mu);
    std::erase_if(o.displays, [&](const auto& entry) { return entry.first == display_; });
  }

  Display* display() const { return display_; }
  XId root() const { return root_; }
  int xi_opcode() const { return xi_opcode_; }
  // Whether the server went away under this connection.
  bool broken() const {
    auto& o = OURS();
    std::lock_guard lock(o.mu);
    for (const auto& [display, broken] : o.displays)
      if (display == display_) return broken;
    return true;
  }
  void sync() const {
    if (!broken()) ::XSync(display_, False);
  }

  // The CRTC's ramp; none when it has no gamma or the ramp cannot be read.
  std::optional<Channels> gamma(const Api& api, XId crtc) const {
    const int size = api.XRRGetCrtcGammaSize(display_, crtc);
    if (size <= 0) return std::nullopt;
    XRRCrtcGamma* g = api.XRRGetCrtcGamma(display_, crtc);
    std::optional<Channels> out;
    if (g && g->size > 0 && g->red && g->green && g->blue) {
      const auto n = static_cast<std::size_t>(g->size);
      out = Channels{Channel(g->red, g->red + n), Channel(g->green, g->green + n), Channel(g->blue, g->blue + n)};
    }
    if (g) api.XRRFreeGamma(g);
    return out;
  }

  // The CRTCs of the root window's screen, without making the server probe outputs.
  std::vector<XId> crtcs(const Api& api) const {
    XRRScreenResources* res = api.XRRGetScreenResourcesCurrent(display_, root_);
    if (!res) return {};
    std::vector<XId> out;
    if (res->crtcs && res->ncrtc > 0) out.assign(res->crtcs, res->crtcs + res->ncrtc);
    api.XRRFreeScreenResources(res);
    return out;
  }

  // Writes three channels of equal length to the CRTC.
  void set_gamma(const Api& api, XId crtc, const Channel& red, const Channel& green, const Channel& blue) const {
    XRRCrtcGamma* g = api.XRRAllocGamma(static_cast<int>(red.size()));
    if (!g) return;
    std::copy(red.begin(), red.end(), g->red);
    std::copy(green.begin(), green.end(), g->green);
    std::copy(blue.begin(), blue.end(), g->blue);
    api.XRRSetCrtcGamma(display_, crtc, g);
    api.XRRFreeGamma(g);
  }

 private:
  Conn(Display* d, XId root, int opcode) : display_(d), root_(root), xi_opcode_(opcode) {}
  Display* display_ = nullptr;
  XId root_ = 0;
  int xi_opcode_ = 0;
};

std::optional<Conn> Conn::open(const Api& api, const std::optional<std::string>& name) {
  std::call_once(handlers_installed, [] {
    PREV.error = ::XSetErrorHandler(on_error);
    PREV.io_error = ::XSetIOErrorHandler(on_io_error);
  });
  const bool usable_name = name && name->find('\0') == std::string::npos;
  Display* d = ::XOpenDisplay(usable_name ? name->c_str() : nullptr);
  if (!d) return std::nullopt;
  {
    auto& o = OURS();
    std::lock_guard lock(o.mu);
    o.displays.emplace_back(d, false);
  }
  ::XSetIOErrorExitHandler(d, [](Display*, void*) {}, nullptr);
  Conn conn(d, DefaultRootWindow(d), 0);
  int opcode = 0, event = 0, error = 0;
  const bool randr = ::XQueryExtension(d, "RANDR", &opcode, &event, &error) != 0;
  const bool xinput = ::XQueryExtension(d, "XInputExtension", &opcode, &event, &error) != 0;
  conn.xi_opcode_ = opcode;
  int major = 2, minor = 0;
  const bool version = xinput && api.XIQueryVersion(d, &major, &minor) == Success;
  if (!xinput || !version || !randr || major < 2) return std::nullopt;  // closed as it goes
  return conn;
}

std::string display_name(const Conn& conn) {
  const char* name = DisplayString(conn.display());
  return name ? quillory_base::text::from_utf8_lossy(name) : std::string();
}

// ---- The run's passes ------------------------------------------------------------

// Saves the CRTCs not seen before (the guard hears of them before any goes
// black) and writes black where a ramp is not black already. The number of
// CRTCs with a ramp, black ones included.
std::size_t blacken(const Api& api, const Conn& conn, Saved& saved, Guard& guard) {
  const auto crtcs = conn.crtcs(api);
  struct Seen {
    XId crtc;
    bool black;
    std::size_t size;
  };
  std::vector<Seen> seen;
  bool changed = false;
  for (XId crtc : crtcs) {
    auto channels = conn.gamma(api, crtc);
    if (!channels) continue;
    if (!saved.has(crtc)) {
      saved.ramps.push_back(Ramp::original(crtc, channels->red, channels->green, channels->blue));
      changed = true;
    }
    seen.push_back({crtc, guard::is_black(channels->red, channels->green, channels->blue), channels->red.size()});
  }
  if (changed) guard.update(saved);
  for (const auto& s : seen) {
    if (s.black || s.size == 0) continue;
    if (api.XRRGetCrtcGammaSize(conn.display(), s.crtc) != static_cast<int>(s.size)) continue;
    const Channel zeros(s.size, 0);
    conn.set_gamma(api, s.crtc, zeros, zeros, zeros);
  }
  conn.sync();
  return seen.size();
}

struct Candidate {
  int id;
  std::string name;
  bool keyboard;
};

std::vector<Candidate> grab_candidates(const Api& api, const Conn& conn) {
  int count = 0;
  XIDeviceInfo* info = api.XIQueryDevice(conn.display(), kXiAllDevices, &count);
  if (!info) return {};
  std::vector<Candidate> out;
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& dev = info[i];
    if (dev.use != kXiSlavePointer && dev.use != kXiSlaveKeyboard) continue;
    if (!dev.enabled) continue;
    std::string name = dev.name ? quillory_base::text::from_utf8_lossy(dev.name) : std::string();
    if (name.find(kXtestName) != std::string::npos || name.starts_with(kOwnDevicePrefix)) continue;
    out.push_back({dev.deviceid, std::move(name), dev.use == kXiSlaveKeyboard});
  }
  api.XIFreeDeviceInfo(info);
  return out;
}

// Forgets devices no longer listed (unplugged or disabled: nothing to
// ungrab) and grabs the new ones; a refused grab is tried at the next pass.
void grab_new(const Api& api, const Conn& conn, std::map<int, std::string>& grabbed) {
  const auto candidates = grab_candidates(api, conn);
  std::erase_if(grabbed, [&](const auto& entry) {
    return std::none_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.id == entry.first; });
  });
  for (const auto& c : candidates) {
    if (grabbed.contains(c.id)) continue;
    unsigned char bits[kEventMaskBytes] = {};
    auto set = [&](int event) { bits[event >> 3] |= static_cast<unsigned char>(1 << (event & 7)); };
    if (c.keyboard) {
      set(kXiKeyPress);
      set(kXiKeyRelease);
    } else {
      set(kXiButtonPress);
      set(kXiButtonRelease);
      set(kXiMotion);
    }
    XIEventMask mask{c.id, kEventMaskBytes, bits};
    const int status = api.XIGrabDevice(conn.display(), c.id, conn.root(), kCurrentTime, kNoCursor, kXiGrabModeAsync,
                                        kXiGrabModeAsync, False, &mask);
    if (status != kGrabSuccess) continue;
    logger()->info("privacy mode grabs a device (device: {})", c.name);
    grabbed.emplace(c.id, c.name);
  }
}

void restore_ramps(const Api& api, const Conn& conn, const Saved& saved) {
  for (const auto& r : saved.ramps) {
    if (r.red.empty() || r.green.size() != r.red.size() || r.blue.size() != r.red.size()) continue;
    if (api.XRRGetCrtcGammaSize(conn.display(), r.crtc) != static_cast<int>(r.red.size())) continue;
    conn.set_gamma(api, r.crtc, r.red, r.green, r.blue);
  }
}

// Key presses and releases of the grabbed keyboards, in arrival order
// (keycode, pressed); everything else is dropped.
std::vector<std::pair<unsigned, bool>> key_events(const Conn& conn) {
  std::vector<std::pair<unsigned, bool>> keys;
  Display* d = conn.display();
  while (!conn.broken() && ::XPending(d) > 0) {
    XEvent e;
    ::XNextEvent(d, &e);
    if (e.type != GenericEvent || e.xcookie.extension != conn.xi_opcode()) continue;
    if (!::XGetEventData(d, &e.xcookie)) continue;
    const int type = e.xcookie.evtype;
    if (type == kXiKeyPress || type == kXiKeyRelease) {
      const auto* head = static_cast<const XIDeviceEventHead*>(e.xcookie.data);
      keys.emplace_back(static_cast<unsigned>(head->detail), type == kXiKeyPress);
    }
    ::XFreeEventData(d, &e.xcookie);
  }
  return keys;
}

bool held(const std::map<unsigned, bool>& keys, std::initializer_list<unsigned> codes) {
  for (unsigned code : codes)
    if (auto it = keys.find(code); it != keys.end() && it->second) return true;
  return false;
}

bool chord_held(const std::map<unsigned, bool>& keys) {
  return held(keys, {kControl[0], kControl[1]}) && held(keys, {kAlt[0], kAlt[1]}) &&
         held(keys, {kSuper[0], kSuper[1]});
}

// Sleeps until the connection has input or a pass has gone by; a broken
// connection just sleeps the pass.
void wait_for_input(const Conn& conn) {
  if (conn.broken()) {
    std::this_thread::sleep_for(kPass);
    return;
  }
  pollfd p{ConnectionNumber(conn.display()), POLLIN, 0};
  (void)::poll(&p, 1, static_cast<int>(kPass.count()));
}

// The body of the "privacy-x11" thread.
void run(const Api* table, const Stop& stop, Reporter& reporter, const Notices& notices,
         const std::filesystem::path& guard_program) {
  std::lock_guard run_lock(guard::RUN);

  // Open the display, save and blacken every CRTC and grab the devices.
  if (!table) return reporter.report(std::unexpected(std::string(kNoLibrary)));
  const Api& api = *table;
  auto conn = Conn::open(api, std::nullopt);
  if (!conn) return reporter.report(std::unexpected(std::string(kNoDisplay)));
  guard::LIVE = true;
  Saved saved{.kind = guard::Kind::X11, .display = display_name(*conn), .ramps = {}};
  Guard guard = Guard::start(guard_program);
  if (blacken(api, *conn, saved, guard) == 0) {
    guard.finish();
    guard::LIVE = false;
    return reporter.report(std::unexpected(std::string(kNoGamma)));
  }
  std::map<int, std::string> grabbed;
  grab_new(api, *conn, grabbed);
  reporter.report({});

  // Keep it so until the stop flag, watching the grabbed keyboards for the chord.
  auto last_refresh = std::chrono::steady_clock::now();
  std::map<unsigned, bool> keys;
  bool chord = false;
  bool gone = false;
  while (!stop.requested()) {
    if (!gone && conn->broken()) {
      gone = true;
      logger()->warn("privacy mode: the X display went away");
    }
    wait_for_input(*conn);
    for (auto [code, pressed] : key_events(*conn)) {
      keys[code] = pressed;
      if (!pressed || code != kKeyP || chord || !chord_held(keys)) continue;
      chord = true;
      notices.local_exit();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_refresh < kPass || conn->broken()) continue;
    last_refresh = now;
    (void)blacken(api, *conn, saved, guard);
    grab_new(api, *conn, grabbed);
  }

  // Give the devices and the gamma back (with the server gone, there is
  // nothing left to give back).
  const bool back = !conn->broken();
  if (back) {
    for (const auto& [id, name] : grabbed) api.XIUngrabDevice(conn->display(), id, kCurrentTime);
    restore_ramps(api, *conn, saved);
    ::XFlush(conn->display());
    conn->sync();
  }
  guard.finish();
  guard::LIVE = false;
  if (back) logger()->info("privacy mode: the gamma and the local input are back");
}

}  // namespace

std::expected<Api, std::string> Api::load(const Libraries& libraries) {
  void* randr = ::dlopen(libraries.randr.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!randr) return std::unexpected(loader_error());
  void* xi = ::dlopen(libraries.xi.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!xi) {
    std::string why = loader_error();
    ::dlclose(randr);
    return std::unexpected(why);
  }
  Api a{};
  std::string error;
  const bool found = find(randr, "XRRGetScreenResourcesCurrent", a.XRRGetScreenResourcesCurrent, error) &&
                     find(randr, "XRRFreeScreenResources", a.XRRFreeScreenResources, error) &&
                     find(randr, "XRRGetCrtcGammaSize", a.XRRGetCrtcGammaSize, error) &&
                     find(randr, "XRRGetCrtcGamma", a.XRRGetCrtcGamma, error) &&
                     find(randr, "XRRSetCrtcGamma", a.XRRSetCrtcGamma, error) &&
                     find(randr, "XRRAllocGamma", a.XRRAllocGamma, error) &&
                     find(randr, "XRRFreeGamma", a.XRRFreeGamma, error) &&
                     find(xi, "XIQueryVersion", a.XIQueryVersion, error) &&
                     find(xi, "XIQueryDevice", a.XIQueryDevice, error) &&
                     find(xi, "XIFreeDeviceInfo", a.XIFreeDeviceInfo, error) &&
                     find(xi, "XIGrabDevice", a.XIGrabDevice, error) &&
                     find(xi, "XIUngrabDevice", a.XIUngrabDevice, error);
  if (!found) {
    ::dlclose(xi);
    ::dlclose(randr);
    return std::unexpected(error);
  }
  return a;  // both stay loaded for the life of the process
}

Table::Table(Libraries libraries) : libraries_(std::move(libraries)) {}

const Api* Table::get() {
  std::call_once(once_, [this] {
    auto loaded = Api::load(libraries_);
    if (!loaded) {
      logger()->info("privacy mode: no XRandR or XInput2 library (error: {})", loaded.error());
      return;
    }
    api_ = *loaded;
  });
  return api_ ? &*api_ : nullptr;
}

std::expected<void, std::string> start(Run run, const Api* table) {
  return start_thread(run, "privacy-x11", kStartWait,
                      [table, notices = run.notices, program = run.guard_program](const Stop& stop,
                                                                                   Reporter& reporter) {
                        x11::run(table, stop, reporter, notices, program);
                      });
}

bool available(const Api* table) {
  if (!table) return false;
  auto conn = Conn::open(*table, std::nullopt);
  if (!conn) return false;
  for (XId crtc : conn->crtcs(*table))
    if (conn->gamma(*table, crtc)) return true;
  return false;
}

void restore_saved(const Saved& saved) {
  Table table;
  restore_saved(saved, table.get());
}

void restore_saved(const Saved& saved, const Api* table) {
  if (!table) return;
  std::optional<std::string> name;
  if (!saved.display.empty()) name = saved.display;
  auto conn = Conn::open(*table, name);
  if (!conn) {
    logger()->warn("privacy mode: cannot open the X display to restore the gamma (display: {})", saved.display);
    return;
  }
  restore_ramps(*table, *conn, saved);
  conn->sync();
}

}  // namespace quillory::host::privacy::backend::x11
