#pragma once

// The contact state of a Sony controller's touchpad, turned into relative
// pointer motion and the touchpad click (touchpad_linux.h reads the device).
//
//   input::touchpad::Touchpad pad;
//   pad.active = capture_active();
//   auto out = pad.push({TouchKind::MtX, 500}, 0.35);   // nothing until the frame ends
//   out = pad.push({TouchKind::FrameEnd, 0}, 0.35);      // Motion{dx, dy} from the second frame on
//
// Plain values; the reader thread owns its Touchpad alone.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/input/evdev.h"

namespace quillory_core::input::touchpad {

// The default scale of device units to pointer units.
inline constexpr double kDefaultSensitivity = 0.35;

enum class TouchKind : std::uint8_t { MtX, MtY, X, Y, Touch, Click, FrameEnd };

struct TouchEvent {
  TouchKind kind = TouchKind::FrameEnd;
  std::int32_t value = 0;  // position, or non-zero for pressed
  bool operator==(const TouchEvent&) const = default;
};

// The touchpad event of a device event: ABS_MT_POSITION_X/Y, ABS_X/Y,
// BTN_TOUCH, BTN_LEFT and every EV_SYN; none for any other.
std::optional<TouchEvent> from_evdev(const evdev::Event& e);

struct Motion {
  double dx = 0;
  double dy = 0;
  bool operator==(const Motion&) const = default;
};
struct Button {
  std::uint8_t pressed = 0;  // 1 pressed, 0 released
  bool operator==(const Button&) const = default;
};
using Output = std::variant<std::monostate, Motion, Button>;

struct Touchpad {
  bool have_last = false;
  std::int32_t last_x = 0;
  std::int32_t last_y = 0;
  std::optional<std::int32_t> pending_x;
  std::optional<std::int32_t> pending_y;
  bool touching = false;
  bool active = false;      // the input capture is active (set by the reader)
  std::uint8_t button_held = 0;

  // One event. Multi-touch coordinates replace earlier ones of the frame,
  // single-touch ones fill only what is not set yet; a frame end with both
  // coordinates while touching moves the pointer by the difference to the
  // previous frame times `scale` (only while active, never the first frame
  // after landing); a frame with one coordinate or none moves nothing and
  // keeps the last position. Clicks count only while active.
  Output push(const TouchEvent& e, double scale);
};

// Whether a device may be a Sony controller's touchpad: vendor 0x054c and a
// DualShock 4 / DualSense product (0x05c4, 0x09cc, 0x0ba0, 0x0ce6, 0x0df2), or
// any other Sony product whose name contains "touchpad" in any ASCII case.
bool sony_candidate(std::string_view name, std::uint16_t vendor, std::uint16_t product);

}  // namespace quillory_core::input::touchpad
