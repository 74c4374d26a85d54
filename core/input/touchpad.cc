#include "core/input/touchpad.h"

#include <linux/input.h>

#include <cmath>
#include <utility>

namespace quillory_core::input::touchpad {

std::optional<TouchEvent> from_evdev(const evdev::Event& e) {
  if (e.type == EV_SYN) return TouchEvent{TouchKind::FrameEnd, 0};
  if (e.type == EV_ABS) {
    switch (e.code) {
      case ABS_MT_POSITION_X: return TouchEvent{TouchKind::MtX, e.value};
      case ABS_MT_POSITION_Y: return TouchEvent{TouchKind::MtY, e.value};
      case ABS_X: return TouchEvent{TouchKind::X, e.value};
      case ABS_Y: return TouchEvent{TouchKind::Y, e.value};
      default: return std::nullopt;
    }
  }
  if (e.type == EV_KEY && e.code == BTN_TOUCH) return TouchEvent{TouchKind::Touch, e.value != 0};
  if (e.type == EV_KEY && e.code == BTN_LEFT) return TouchEvent{TouchKind::Click, e.value != 0};
  return std::nullopt;
}

Output Touchpad::push(const TouchEvent& e, double scale) {
  switch (e.kind) {
    case TouchKind::MtX: pending_x = e.value; return {};
    case TouchKind::MtY: pending_y = e.value; return {};
    case TouchKind::X:
      if (!pending_x) pending_x = e.value;
      return {};
    case TouchKind::Y:
      if (!pending_y) pending_y = e.value;
      return {};
    case TouchKind::Touch:
      touching = e.value != 0;
      if (!touching) have_last = false;
      return {};
    case TouchKind::Click:
      if (!active) return {};
      button_held = e.value != 0 ? 1 : 0;
      return Button{button_held};
    case TouchKind::FrameEnd: break;
  }
  const auto x = std::exchange(pending_x, std::nullopt);
  const auto y = std::exchange(pending_y, std::nullopt);
  if (!x || !y || !touching) return {};
  const bool had = have_last;
  const std::int64_t px = last_x, py = last_y;
  last_x = *x;
  last_y = *y;
  have_last = true;
  if (!active || !had) return {};
  const double dx = static_cast<double>(std::int64_t{*x} - px) * scale;
  const double dy = static_cast<double>(std::int64_t{*y} - py) * scale;
  if (!std::isfinite(dx) || !std::isfinite(dy) || (dx == 0 && dy == 0)) return {};
  return Motion{dx, dy};
}

bool sony_candidate(std::string_view name, std::uint16_t vendor, std::uint16_t product) {
  if (vendor != 0x054c) return false;
  switch (product) {
    case 0x05c4:
    case 0x09cc:
    case 0x0ba0:
    case 0x0ce6:
    case 0x0df2: return true;
    default: break;
  }
  constexpr std::string_view kWord = "touchpad";
  if (name.size() < kWord.size()) return false;
  for (std::size_t i = 0; i + kWord.size() <= name.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < kWord.size() && match; ++j) {
      char c = name[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == kWord[j];
    }
    if (match) return true;
  }
  return false;
}

}  // namespace quillory_core::input::touchpad
