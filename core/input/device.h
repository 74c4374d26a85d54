#pragma once

// The uinput device file, behind a small interface so tests can record what
// DesktopInput (core/input/uinput.h) asks of it.
//
//   auto file = uinput::system_devices().open("/dev/uinput");
//   if (!file) return file.error();                      // e.g. EACCES
//   (*file)->ioctl(UI_SET_EVBIT, EV_KEY);
//   (*file)->ioctl(UI_DEV_SETUP, as_bytes(setup));
//   (*file)->write(as_bytes(events));
//
// Thread-safety: a DeviceFile belongs to one owner; a Devices may be asked
// to open from any thread.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace quillory_core::input::uinput {

// One open uinput file. Dropping it closes the file, which removes the
// device made through it.
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  // An ioctl whose argument is an integer (the UI_SET_*BIT requests), or
  // none (UI_DEV_CREATE, given 0). Returns the error of a failed call.
  virtual std::error_code ioctl(unsigned long request, unsigned long value) = 0;
  // An ioctl whose argument points at `payload` (UI_DEV_SETUP, UI_ABS_SETUP).
  virtual std::error_code ioctl(unsigned long request, std::span<const std::byte> payload) = 0;
  // One write of all of `bytes`; false when it failed or wrote less.
  virtual bool write(std::span<const std::byte> bytes) = 0;
};

// Opens device files.
class Devices {
 public:
  virtual ~Devices() = default;
  // `path` opened for reading and writing (non-blocking, close-on-exec), or
  // the error of the open.
  virtual std::expected<std::unique_ptr<DeviceFile>, std::error_code> open(const std::string& path) = 0;
};

// The real files of this machine.
Devices& system_devices();

}  // namespace quillory_core::input::uinput
