#pragma once

// What a test says about one event device (/dev/input/event*): its name, the
// capabilities it reports and the keys held now, and the answers those give
// to the event-device ioctls (EVIOCGNAME, EVIOCGBIT, EVIOCGKEY). Shared by
// ScriptedDevices (testing/input/scripted_devices.h) and the preload shim of
// the daemon tests (testing/input/shim.cc), whose JSON description lists them.
//
//   quillory_testing::EvdevDescription kb{.entry = "event0", .name = "AT Keyboard", .keys = {1, 30}};
//   json::write(kb)   // {"entry":"event0","name":"AT Keyboard","keys":[1,30],...}
//
// Plain values; any thread.

#include <linux/input.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory_testing {

struct EvdevDescription {
  std::string entry;  // the file name under the input directory ("event3")
  std::string name;
  std::vector<std::uint16_t> keys;  // EV_KEY codes
  std::vector<std::uint16_t> rel;   // EV_REL axes
  std::vector<std::uint16_t> abs;   // EV_ABS axes
  std::vector<std::uint16_t> held;  // keys down now
  bool refuse_grab = false;         // EVIOCGRAB fails with EBUSY
  bool operator==(const EvdevDescription&) const = default;
};
constexpr auto json_shape(quillory_base::json::Tag<EvdevDescription>) {
  return json::record("EvdevDescription", json::req("entry", &EvdevDescription::entry),
                      json::def("name", &EvdevDescription::name), json::def("keys", &EvdevDescription::keys), json::def("rel", &EvdevDescription::rel),
                      json::def("abs", &EvdevDescription::abs), json::def("held", &EvdevDescription::held),
                      json::def("refuse_grab", &EvdevDescription::refuse_grab));
}

// Common devices of the tests.
inline EvdevDescription evdev(std::string entry, std::string name, std::vector<std::uint16_t> keys,
                       std::vector<std::uint16_t> rel = {}, std::vector<std::uint16_t> abs = {}) {
  EvdevDescription s;
  s.entry = std::move(entry);
  s.name = std::move(name);
  s.keys = std::move(keys);
  s.rel = std::move(rel);
  s.abs = std::move(abs);
  return s;
}
inline EvdevDescription keyboard(std::string entry, std::string name = "AT Translated Set 2 keyboard") {
  return evdev(std::move(entry), std::move(name),
               {KEY_ESC, KEY_A, KEY_P, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT, KEY_RIGHTALT, KEY_LEFTMETA,
                KEY_RIGHTMETA});
}
inline EvdevDescription mouse(std::string entry) {
  return evdev(std::move(entry), "Logitech USB Optical Mouse", {BTN_LEFT, BTN_RIGHT}, {REL_X, REL_Y, REL_WHEEL});
}
inline EvdevDescription touch_screen(std::string entry) {
  return evdev(std::move(entry), "ELAN Touchscreen", {BTN_TOUCH}, {}, {ABS_X, ABS_Y});
}
inline EvdevDescription game_pad(std::string entry) {
  return evdev(std::move(entry), "Xbox Wireless Controller", {BTN_SOUTH, BTN_EAST, BTN_LEFT}, {}, {ABS_X, ABS_Y});
}
inline EvdevDescription power_button(std::string entry) { return evdev(std::move(entry), "Power Button", {KEY_POWER}); }

// The answer of an ioctl that fills `out`: the name, a capability bitmap or
// the held keys; ENOTTY for other requests.
inline std::error_code evdev_answer(const EvdevDescription& spec, unsigned long request, std::span<std::byte> out) {
  std::fill(out.begin(), out.end(), std::byte{0});
  if (_IOC_TYPE(request) != 'E' || _IOC_DIR(request) != _IOC_READ) return std::make_error_code(std::errc::inappropriate_io_control_operation);
  const unsigned nr = _IOC_NR(request);
  auto set_bits = [&](const std::vector<std::uint16_t>& bits) {
    for (std::uint16_t b : bits)
      if (b / 8 < out.size()) out[b / 8] |= std::byte(1u << (b % 8));
    return std::error_code{};
  };
  if (nr == _IOC_NR(EVIOCGNAME(0))) {
    std::memcpy(out.data(), spec.name.data(), std::min(spec.name.size(), out.size() == 0 ? 0 : out.size() - 1));
    return {};
  }
  if (nr == _IOC_NR(EVIOCGKEY(0))) return set_bits(spec.held);
  if (nr == _IOC_NR(EVIOCGBIT(EV_KEY, 0))) return set_bits(spec.keys);
  if (nr == _IOC_NR(EVIOCGBIT(EV_REL, 0))) return set_bits(spec.rel);
  if (nr == _IOC_NR(EVIOCGBIT(EV_ABS, 0))) return set_bits(spec.abs);
  if (nr == _IOC_NR(EVIOCGBIT(0, 0))) {
    std::vector<std::uint16_t> types{EV_SYN};
    if (!spec.keys.empty()) types.push_back(EV_KEY);
    if (!spec.rel.empty()) types.push_back(EV_REL);
    if (!spec.abs.empty()) types.push_back(EV_ABS);
    return set_bits(types);
  }
  return std::make_error_code(std::errc::inappropriate_io_control_operation);
}

}  // namespace quillory_testing
