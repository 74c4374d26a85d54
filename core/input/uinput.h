#pragma once

// The host's keyboard, mouse and pointer injection: three uinput virtual
// devices (an absolute pointer, a relative mouse with wheels, a keyboard),
// or XTest (core/input/xtest.h) where uinput is refused.
//
//   auto input = uinput::DesktopInput::create();   // blocks 400 ms after making the devices
//   if (!input) return log->error("{}", input.error().message);
//   (*input)->pointer(0.5, 0.5);                   // the middle of the desktop
//   (*input)->key(30, true);                       // KEY_A down (held until released)
//   (*input)->type_char(U'?');                     // Shift, /, release both
//   (*input)->flush_held();                        // releases KEY_A
//
// Keys are Linux input key codes (XTest gets the code plus 8). None of the
// operations reports an error: a failed write or X call loses that event.
// The back-end is chosen once, at creation: uinput unless QUILLORY_UINPUT is
// exactly "0" or a device cannot be made. Dropping the object releases what
// it holds (flush_held), then closes the devices (the kernel removes them) or
// the X connection.
//
// Thread-safety: none inside; one caller at a time, on the caller's thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <variant>

#include "base/rt/clock.h"
#include "base/short_names.h"
#include "core/input/device.h"
#include "core/input/xtest.h"

namespace quillory_core::input::uinput {

inline constexpr char kUinputPath[] = "/dev/uinput";
// Exactly "0" switches uinput off; any other value still tries it.
inline constexpr char kSwitchEnv[] = "QUILLORY_UINPUT";
// The refusal reason when the switch is off.
inline constexpr char kSwitchedOffReason[] = "QUILLORY_UINPUT=0";

inline constexpr char kPointerName[] = "Quillory Virtual Pointer";
inline constexpr char kMouseName[] = "Quillory Virtual Mouse";
inline constexpr char kKeyboardName[] = "Quillory Virtual Keyboard";
// The identity all three devices carry (BUS_USB).
inline constexpr std::uint16_t kBusType = 0x03;
inline constexpr std::uint16_t kVendor = 0x1234;
inline constexpr std::uint16_t kProduct = 0x5678;
inline constexpr std::uint16_t kVersion = 0x0111;

// The absolute pointer spans 0..kPointerMax on both axes, whatever the size
// of the desktop.
inline constexpr std::int32_t kPointerMax = 65535;
// The keyboard has keys 1..kMaxKey; other codes are ignored.
inline constexpr std::uint16_t kMaxKey = 248;
// Wheel units of one notch.
inline constexpr double kScrollUnitsPerNotch = 100.0;
// XTest clicks per wheel axis and scroll call at most: a runaway delta must
// not queue thousands of clicks in the X server.
inline constexpr std::int64_t kMaxWheelClicks = 20;
// The pause after the devices are made, so the desktop has picked them up
// before the first event arrives.
inline constexpr std::chrono::milliseconds kSettle{400};

// Held-button bits.
inline constexpr std::uint8_t kHeldLeft = 1;
inline constexpr std::uint8_t kHeldRight = 2;
inline constexpr std::uint8_t kHeldMiddle = 4;

// Why neither back-end could be built.
struct OpenError {
  // The kind of the uinput failure (the operating system's error of the step
  // that failed); for the environment switch the generic
  // std::errc::operation_not_supported.
  std::error_code code;
  // "cannot open /dev/uinput (<reason>) and XTest is not available (<error>). …"
  std::string message;
  // The uinput refusal alone (<reason> above), for callers that word the
  // failure for their own setting.
  std::string uinput_reason{};
};

struct Options {
  // The uinput device file.
  std::string path = kUinputPath;
  // Where device files come from; null for the real ones. Must outlive the object.
  Devices* devices = nullptr;
  // Times XTest's root size refreshes; null for the system clock. Must outlive the object.
  rt::Clock* clock = nullptr;
  // Waits the settle pause; empty to sleep the calling thread.
  std::function<void(std::chrono::milliseconds)> pause = {};
  xtest::Libraries xtest_libraries = {};
};

class DesktopInput {
 public:
  // Builds the pointer, mouse and keyboard devices in that order; the first
  // failing step (the open, an ioctl, the name check) closes the devices
  // already made and XTest is tried instead. Fails only when both fail.
  static std::expected<std::unique_ptr<DesktopInput>, OpenError> create(Options options = {});
  DesktopInput(const DesktopInput&) = delete;
  DesktopInput& operator=(const DesktopInput&) = delete;
  ~DesktopInput();

  // Moves the absolute pointer to (x, y), both 0..1 over the whole desktop
  // (clamped; NaN counts as 0).
  void pointer(double x, double y);
  // Moves the pointer by (dx, dy) counts, each rounded to the nearest integer
  // (halves away from zero); nothing when both round to 0.
  void pointer_relative(double dx, double dy);
  // Button 0 left, 1 right, 2 middle, any other value left.
  void button(std::uint8_t button, bool down);
  // Turns the wheels by (dx, dy) units, kScrollUnitsPerNotch a notch,
  // positive dx right and positive dy down. Fractions are kept per axis until
  // they add up to a notch; a non-finite delta leaves its axis alone.
  void scroll(double dx, double dy);
  // Presses or releases key `code`; codes outside 1..kMaxKey do nothing. A
  // press of a held key is sent again.
  void key(std::uint16_t code, bool down);
  // Types `ch` as on a US layout, adding Shift where the character needs it
  // unless a Shift key is held already. A character without a key does
  // nothing. The held keys stay as they are.
  void type_char(char32_t ch);
  // Releases every held button (left, right, middle), then every held key.
  void flush_held();

  // Whether XTest injects (uinput was refused or switched off).
  bool uses_xtest() const { return std::holds_alternative<XtestBackend>(backend_); }
  // Held-button bits (kHeldLeft, kHeldRight, kHeldMiddle).
  std::uint8_t held_buttons() const { return held_buttons_; }
  const std::unordered_set<std::uint16_t>& held_keys() const { return held_keys_; }

 private:
  struct UinputBackend {
    std::unique_ptr<DeviceFile> pointer;
    std::unique_ptr<DeviceFile> mouse;
    std::unique_ptr<DeviceFile> keyboard;
  };
  using XtestBackend = std::unique_ptr<xtest::Xtest>;
  using Backend = std::variant<UinputBackend, XtestBackend>;

  explicit DesktopInput(Backend backend) : backend_(std::move(backend)) {}
  UinputBackend* uinput() { return std::get_if<UinputBackend>(&backend_); }
  xtest::Xtest* xtest();

  double scroll_h_ = 0.0;
  double scroll_v_ = 0.0;
  std::unordered_set<std::uint16_t> held_keys_;
  Backend backend_;
  std::uint8_t held_buttons_ = 0;
};

}  // namespace quillory_core::input::uinput
