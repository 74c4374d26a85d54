#pragma once

// Where the board's devices are: the HID gadget files, the capture bridge's
// size files, the USB gadget's configfs folder and controller list, and the
// sound card. One record for all of them, so that tests point every path
// into a folder of their own (nothing can be mounted over /proc or /sys).
//
//   nanokvm::Devices devices;                     // the board's paths
//   devices.keyboard = dir / "hidg0";             // a test's FIFO
//
// Thread-safety: a plain value; copies are handed to every user.

#include <filesystem>
#include <string>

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

}  // namespace quillory_desktop_helper::linux::nanokvm
