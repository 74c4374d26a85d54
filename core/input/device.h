#pragma once

// The input device files (/dev/uinput, /dev/input/event*), behind a small
// interface so tests can record what DesktopInput (core/input/uinput.h) asks
// of uinput and script the event devices the service's privacy lock grabs.
//
//   auto file = uinput::system_devices().open("/dev/uinput");
//   if (!file) return file.error();                      // e.g. EACCES
//   (*file)->ioctl(UI_SET_EVBIT, EV_KEY);
//   (*file)->ioctl(UI_DEV_SETUP, as_bytes(setup));
//   (*file)->write(as_bytes(events));
//
// Thread-safety: a DeviceFile belongs to one owner; a Devices may be asked
// to open from any thread.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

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
  // An ioctl that fills `out` (EVIOCGNAME, EVIOCGBIT, EVIOCGKEY); the
  // request must encode out.size(). Files that cannot answer it say
  // operation_not_supported.
  virtual std::error_code ioctl_read(unsigned long request, std::span<std::byte> out);
  // One non-blocking read into `out`: the bytes read (0 at the end of the
  // file), or the error (resource_unavailable_try_again: nothing waiting).
  virtual std::expected<std::size_t, std::error_code> read(std::span<std::byte> out);
};

// Opens device files.
class Devices {
 public:
  virtual ~Devices() = default;
  // `path` opened for reading and writing (non-blocking, close-on-exec), or
  // the error of the open.
  virtual std::expected<std::unique_ptr<DeviceFile>, std::error_code> open(const std::string& path) = 0;
  // The names of the entries of directory `dir` (unsorted; no "." or ".."),
  // or the error of reading it.
  virtual std::expected<std::vector<std::string>, std::error_code> list(const std::string& dir);
  // Waits until one of `files` (all opened by this Devices) has something to
  // read, at most `timeout`; with no files a plain pause of `timeout`.
  virtual void poll(std::span<DeviceFile* const> files, std::chrono::milliseconds timeout);
};

// The real files of this machine.
Devices& system_devices();

}  // namespace quillory_core::input::uinput
