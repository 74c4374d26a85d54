#pragma once

// Where the board's devices are: the HID gadget files, the capture bridge's
// size files, the USB gadget's configfs folder and controller list, and the
// sound card. One record for all of them, so that tests point every path
// into a folder of their own (nothing can be mounted over /proc or /sys).
//
//   nanokvm::Devices devices;                     // the board's paths
//   devices.keyboard = dir / "hidg0";             // a test's FIFO
//   auto seen = nanokvm::devices_from_environment();  // the program's: under $QUILLORY_KVM_ROOT
//
// Thread-safety: a plain value; copies are handed to every user.

#include <filesystem>
#include <string>

#include "base/sys/sys.h"

namespace quillory_desktop_helper::linux::nanokvm {

struct Devices {
  std::filesystem::path keyboard = "/dev/hidg0";
  std::filesystem::path relative = "/dev/hidg1";  // relative mouse
  std::filesystem::path absolute = "/dev/hidg2";  // absolute pointer with wheel
  std::filesystem::path width = "/proc/lt6911_info/width";
  std::filesystem::path height = "/proc/lt6911_info/height";
  std::filesystem::path gadget = "/sys/kernel/config/usb_gadget/g0";
  std::filesystem::path controllers = "/sys/class/udc";
  std::string sound_card = "hw:CARD=UAC2Gadget,DEV=0";
};

// Moves every path of the program's Devices under a folder, so that a test
// runs the real program against files of its own (/proc and /sys cannot be
// replaced). Unset or empty on a board.
inline constexpr const char kRootVariable[] = "QUILLORY_KVM_ROOT";

// `devices` with each path joined under `root`: "/dev/hidg0" becomes
// "<root>/dev/hidg0". The sound card is a name, not a path, and stays.
inline Devices under(const std::filesystem::path& root, Devices devices = {}) {
  for (auto* p : {&devices.keyboard, &devices.relative, &devices.absolute, &devices.width, &devices.height,
                  &devices.gadget, &devices.controllers}) {
    *p = root / p->relative_path();
  }
  return devices;
}

// The board's paths, under kRootVariable's folder when it names one.
inline Devices devices_from_environment() {
  const auto root = quillory_base::sys::env(kRootVariable);
  if (!root || root->empty()) return {};
  return under(*root);
}

}  // namespace quillory_desktop_helper::linux::nanokvm
