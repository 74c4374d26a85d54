#pragma once

// The in-process desktop input over recording devices, for tests that play
// the agent's input and look at what reached the devices.
//
//   uinput::RecordingDevices devices;
//   input::InputThread thread{{.open = quillory_testing::recording_input(devices)}};
//   for (const input_event& e : quillory_testing::recorded_events(devices, EV_KEY)) ...
//
// `devices` must outlive every input made from it.

#include <linux/input.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/input/recording_device.h"
#include "desktop_helper/linux/client.h"

namespace quillory_testing {

// Makes in-process inputs (no service socket) that write into `devices`,
// without the devices' settle pauses.
inline std::function<std::expected<quillory_desktop_helper::linux::client::DesktopInput, std::string>()>
recording_input(quillory_core::input::uinput::RecordingDevices& devices) {
  return [&devices]() -> std::expected<quillory_desktop_helper::linux::client::DesktopInput, std::string> {
    auto made = quillory_desktop_helper::linux::client::DesktopInput::create(
        "/nonexistent/quillory-test.sock", {.devices = &devices, .pause = [](std::chrono::milliseconds) {}});
    if (!made) return std::unexpected(made.error().message);
    return std::move(*made);
  };
}

// The events of `type` written to `devices`, in order.
inline std::vector<input_event> recorded_events(const quillory_core::input::uinput::RecordingDevices& devices,
                                                std::uint16_t type) {
  using Call = quillory_core::input::uinput::RecordingDevices::Call;
  std::vector<input_event> out;
  for (const Call& c : devices.calls()) {
    if (c.kind != Call::Write) continue;
    std::vector<input_event> evs(c.bytes.size() / sizeof(input_event));
    std::memcpy(evs.data(), c.bytes.data(), evs.size() * sizeof(input_event));
    for (const input_event& e : evs)
      if (e.type == type) out.push_back(e);
  }
  return out;
}

}  // namespace quillory_testing
