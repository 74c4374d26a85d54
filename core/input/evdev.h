#pragma once

// Linux input event devices ("/dev/input/event*") for reading: the local
// keyboards and mice of the keyboard capture and the controller touchpad.
// They sit behind this small interface so tests can script devices (see
// scripted_evdev.h); the directory is the caller's setting.
//
//   auto& devices = evdev::system_devices();
//   for (const std::string& entry : devices.list(evdev::kInputDir).value_or({})) …
//   auto dev = devices.open(std::string(evdev::kInputDir) + "/event3");
//   if (dev && (*dev)->has_key(KEY_A)) (*dev)->grab(true);
//   poll({(*dev)->poll_fd(), POLLIN}); for (auto e : (*dev)->read().value_or({})) …
//
// Thread-safety: a Device belongs to one owner; a Devices may be asked from
// any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quillory_core::input::evdev {

inline constexpr char kInputDir[] = "/dev/input";

// One input event as the kernel reports it (without its time stamp).
struct Event {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  bool operator==(const Event&) const = default;
};

// One open event device.
class Device {
 public:
  virtual ~Device() = default;
  // The device's name; "" when it reports none.
  virtual std::string name() = 0;
  virtual std::uint16_t vendor() = 0;
  virtual std::uint16_t product() = 0;
  // Whether it reports key / relative axis / absolute axis `code`.
  virtual bool has_key(std::uint16_t code) = 0;
  virtual bool has_rel(std::uint16_t code) = 0;
  virtual bool has_abs(std::uint16_t code) = 0;
  // A descriptor that polls readable while events are pending (POLLERR or
  // POLLHUP once the device is gone).
  virtual int poll_fd() const = 0;
  // Every pending event, oldest first; empty when none is pending. The error
  // of a failed read (ENODEV once unplugged).
  virtual std::expected<std::vector<Event>, std::error_code> read() = 0;
  // Exclusive grab (EVIOCGRAB 1) or its release (0).
  virtual std::error_code grab(bool on) = 0;
  // The key codes held down now (EVIOCGKEY); none when it cannot be read.
  virtual std::optional<std::vector<std::uint16_t>> pressed_keys() = 0;
  // Switches reads to non-blocking.
  virtual std::error_code set_nonblocking() = 0;
};

class Devices {
 public:
  virtual ~Devices() = default;
  // The entry names of directory `dir` in directory order (raw bytes, not
  // checked for UTF-8), or the error of the listing.
  virtual std::expected<std::vector<std::string>, std::error_code> list(const std::string& dir) = 0;
  // `path` opened read-only (close-on-exec), or the error of the open.
  virtual std::expected<std::unique_ptr<Device>, std::error_code> open(const std::string& path) = 0;
};

// The real devices of this machine.
Devices& system_devices();

}  // namespace quillory_core::input::evdev
