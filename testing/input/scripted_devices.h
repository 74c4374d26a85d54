#pragma once

// The test stand-in for the local event devices: a directory of scripted
// devices (testing/input/evdev_description.h) that can be listed, opened, asked the
// event-device ioctls, grabbed, read (events the test injects) and unplugged.
//
//   quillory_testing::ScriptedDevices devices("/dev/input");
//   devices.plug(quillory_testing::keyboard("event0"));
//   privacy::scan(grabs, devices, "/dev/input");    // grabs event0
//   devices.grabbed("event0")                        // true
//   devices.press("event0", KEY_P, 1);               // an event for the open files of event0
//
// Thread-safety: every member may be called from any thread; files opened
// from it may outlive it.

#include <linux/input.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/input/device.h"
#include "testing/input/evdev_description.h"

namespace quillory_testing {

class ScriptedDevices final : public quillory_core::input::uinput::Devices {
 public:
  explicit ScriptedDevices(std::string dir);

  std::expected<std::unique_ptr<quillory_core::input::uinput::DeviceFile>, std::error_code> open(
      const std::string& path) override;
  std::expected<std::vector<std::string>, std::error_code> list(const std::string& dir) override;
  void poll(std::span<quillory_core::input::uinput::DeviceFile* const> files,
            std::chrono::milliseconds timeout) override;

  // Plugs a device in (or replaces the description of a plugged one: held keys…).
  void plug(EvdevDescription spec);
  // Unplugs it: it is no longer listed, opens fail, reads of open files fail.
  void unplug(const std::string& entry);
  // Sets whether `key` is held (what EVIOCGKEY answers).
  void hold(const std::string& entry, std::uint16_t key, bool down);
  // Queues one EV_KEY event (and a SYN_REPORT) for every open file of `entry`.
  void press(const std::string& entry, std::uint16_t key, std::int32_t value);
  // Whether an open file of `entry` holds the grab.
  bool grabbed(const std::string& entry) const;
  // Files of `entry` open now, and opens of it so far.
  int open_files(const std::string& entry) const;
  int opens(const std::string& entry) const;
  // Calls of list() so far (one per scan).
  int lists() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillory_testing
