#pragma once

// One evdev event for a write to a uinput device.

#include <linux/input.h>

#include <cstdint>
#include <cstring>

namespace quillory_core::input::uinput {

inline input_event event(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  input_event e;
  std::memset(&e, 0, sizeof e);  // time zero: the kernel stamps the events
  e.type = type;
  e.code = code;
  e.value = value;
  return e;
}

}  // namespace quillory_core::input::uinput
