#pragma once

// The test stand-in for the uinput device file: records every open, ioctl
// (with its argument or payload), write and close, in order, across all the
// files it opened. It can refuse opens, fail chosen ioctls or every write, and pass writes
// on to a descriptor instead of keeping them (for benchmarks over a pipe).
//
//   uinput::RecordingDevices devices;
//   auto input = uinput::DesktopInput::create({.devices = &devices, .pause = [](auto) {}});
//   (*input)->key(30, true);
//   devices.calls().back()   // {Write, device 2, bytes of one EV_SYN/SYN_REPORT}
//
// Thread-safety: all members may be called from any thread; files opened
// from it may outlive it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "core/input/device.h"

namespace quillory_core::input::uinput {

class RecordingDevices final : public Devices {
 public:
  struct Call {
    enum Kind : std::uint8_t { Open, IoctlValue, IoctlPayload, Write, Close };
    Kind kind = Open;
    std::size_t device = 0;        // files numbered from 0 in the order opened
    std::string path = {};         // Open
    unsigned long request = 0;     // IoctlValue, IoctlPayload
    unsigned long value = 0;       // IoctlValue
    std::vector<std::byte> bytes = {};  // IoctlPayload, Write
    bool operator==(const Call&) const = default;
  };

  RecordingDevices();

  std::expected<std::unique_ptr<DeviceFile>, std::error_code> open(const std::string& path) override;

  // Opens from now on fail with `ec` (recorded all the same).
  void refuse_open(std::error_code ec);
  // Calls of `request` fail with `ec` once `after` of them have succeeded.
  void fail_ioctl(unsigned long request, std::error_code ec, std::size_t after = 0);
  // Writes go to descriptor `fd` (which the caller owns) and are not recorded.
  void forward_writes(int fd);
  // While on, writes fail and are not recorded.
  void fail_writes(bool on);

  std::vector<Call> calls() const;
  void clear();

  // What the files share with their maker (recording_device.cc).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One input event as the tests write it down.
struct Ev {
  std::uint16_t type, code;
  std::int32_t value;
  bool operator==(const Ev&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.type << "," << e.code << "," << e.value << "}";
}

}  // namespace quillory_core::input::uinput
