#pragma once

// Input injection through the X server's XTest extension: the fallback of
// DesktopInput (core/input/uinput.h) where uinput devices cannot be made.
//
//   auto x = xtest::Xtest::open();
//   if (!x) return log->warn("xtest: {}", x.error());   // e.g. "no X display (DISPLAY is not set)"
//   (*x)->pointer(0.5, 0.5);                            // the middle of the root window
//   (*x)->fake_key(30 + 8, true);
//   (*x)->flush();
//
// The X client library and the XTest library are loaded at run time, so
// neither is a link-time requirement of a program. X11 sessions only: under
// Wayland `open` refuses. A process that uses this from more than one thread
// calls XInitThreads() first (the app does in main).
//
// Thread-safety: none inside; the owner serialises every call and uses the
// object from one thread at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/rt/clock.h"
#include "base/short_names.h"

namespace quillory_core::input::xtest {

// The refusals of Xtest::open; "{}" stands for a library or symbol name.
inline constexpr char kWaylandText[] = "XTest does not work on a Wayland session";
inline constexpr char kNoDisplayText[] = "no X display (DISPLAY is not set)";
inline constexpr char kNotInstalledText[] = "{} is not installed";
inline constexpr char kNoSymbolText[] = "no symbol {}";
inline constexpr char kCannotOpenText[] = "cannot open the X display";
inline constexpr char kNoExtensionText[] = "the X server has no XTest extension";

// The libraries the back-end loads; a setting so tests can name others.
struct Libraries {
  std::string x11 = "libX11.so.6";
  std::string xtst = "libXtst.so.6";
};

// One library loaded with immediate binding; dropping it unloads it.
class Library {
 public:
  // Fails with "<name> is not installed" when the loader cannot load it.
  static std::expected<Library, std::string> load(const std::string& name);
  Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  // The address of `name`, or null when the library has none.
  void* symbol(const char* name) const;

 private:
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The root size is re-read by absolute moves at most this often: often enough
// to follow a resolution change, rarely enough to stay off the wire.
inline constexpr std::chrono::seconds kSizeRefresh{2};

class Xtest {
 public:
  // An X button number and whether it goes down.
  using ButtonEvent = std::pair<std::uint32_t, bool>;

  // Refuses, in this order, with the texts above: a Wayland session
  // (WAYLAND_DISPLAY set and not empty, or XDG_SESSION_TYPE exactly
  // "wayland"), DISPLAY unset or empty, a library that does not load, a
  // missing entry point, a display that does not open, a server without
  // XTest. `clock` times the root size refreshes and must outlive the object.
  static std::expected<std::unique_ptr<Xtest>, std::string> open(rt::Clock& clock = rt::system_clock(),
                                                                  const Libraries& libraries = {});
  Xtest(const Xtest&) = delete;
  Xtest& operator=(const Xtest&) = delete;
  // Closes the display, then unloads the X client library, then XTest.
  ~Xtest();

  // Moves the pointer to (x, y) of the root window, both 0..1 (clamped; NaN
  // counts as 0), rounding to the nearest pixel; then flushes. The root size
  // is read again first when it is not known yet or more than kSizeRefresh
  // has passed since the last reading; a failed reading keeps the old size,
  // and with no size known the pointer goes to (0, 0).
  void pointer(double x, double y);
  // One fake button event per element, in order, then one flush.
  void buttons(std::span<const ButtonEvent> events);

  // Single fake events; each is sent with the next flush().
  void fake_key(std::uint32_t keycode, bool press);
  void fake_button(std::uint32_t button, bool press);
  void fake_relative_motion(std::int32_t dx, std::int32_t dy);
  void flush();

  // The root size as last read; 0 × 0 until one is known.
  std::pair<std::uint32_t, std::uint32_t> root_size() const { return {width_, height_}; }

 private:
  struct Api;
  Xtest(rt::Clock& clock, Library x11, Library xtst, std::unique_ptr<Api> api);
  void refresh_size();

  rt::Clock& clock_;
  Library x11_;
  Library xtst_;
  std::unique_ptr<Api> api_;  // the entry points and the open display
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  rt::Clock::time_point size_stamp_{};
};

}  // namespace quillory_core::input::xtest
