#pragma once

// The host's virtual game controllers: one uinput device per forwarded pad,
// with the Xbox 360 or the DualShock 4 identity, and the factory that falls
// back to a RecordingPad when no device can be made.
//
//   auto pad = types::create_virtual_pad_target(GamepadKind::Ds4, EmulationTarget::Auto);
//   pad->apply({.buttons = types::kButtonSouth, .left_y = 32767});   // A down, stick up
//
//   auto made = uinput::UinputGamepad::new_target(GamepadKind::Xbox, /*ds4_layout=*/false,
//                                                 {.devices = &recording});
//   if (!made) log->warn("{}", made.error().message());
//
// Both layouts have the same fifteen buttons and six axes (sticks
// -32768..32767, triggers 0..255); they differ only in name and ids. apply
// always writes the full state (fifteen keys, six axes, one report) so a lost
// write is repaired by the next one. No force feedback: rumble_reader() is
// none for these pads.
// Thread-safety: a pad belongs to one owner and is called from one thread at a
// time; the factory may be called from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "core/input/device.h"
#include "core/input/types.h"

namespace quillory_core::input::uinput {

inline constexpr char kXboxPadName[] = "Quillory Virtual Gamepad";
inline constexpr std::uint16_t kXboxPadVendor = 0x045e;
inline constexpr std::uint16_t kXboxPadProduct = 0x028e;
inline constexpr std::uint16_t kXboxPadVersion = 0x0114;

inline constexpr char kDs4PadName[] = "Quillory Wireless Controller";
inline constexpr std::uint16_t kDs4PadVendor = 0x054c;
inline constexpr std::uint16_t kDs4PadProduct = 0x05c4;
inline constexpr std::uint16_t kDs4PadVersion = 0x8111;

// The key code of each button bit, bit 0 (south) to bit 14 (d-pad right).
inline constexpr std::array<std::uint16_t, 15> kPadKeys = {304, 305, 308, 307, 310, 311, 314, 315,
                                                           316, 317, 318, 544, 545, 546, 547};

struct PadOptions {
  std::string path = "/dev/uinput";
  // Where the device file comes from; null for the real one. Must outlive the pad.
  Devices* devices = nullptr;
};

class UinputGamepad final : public types::VirtualGamepad {
 public:
  // Makes the device: the key events and the fifteen keys, the six axes in
  // order, the name and ids of the layout, then UI_DEV_CREATE. The error of
  // the first failing step, and then no device is left.
  static std::expected<std::unique_ptr<UinputGamepad>, std::error_code> new_target(types::GamepadKind kind,
                                                                                   bool ds4_layout,
                                                                                   PadOptions options = {});

  types::GamepadKind kind() const override { return kind_; }
  // Fifteen keys, then ABS_X, ABS_Y (negated), ABS_RX, ABS_RY (negated),
  // ABS_Z, ABS_RZ in one write, then one SYN_REPORT. A write error drops it.
  void apply(const types::GamepadState& state) override;

 private:
  UinputGamepad(types::GamepadKind kind, std::unique_ptr<DeviceFile> file) : kind_(kind), file_(std::move(file)) {}

  types::GamepadKind kind_;
  std::unique_ptr<DeviceFile> file_;
};

}  // namespace quillory_core::input::uinput

namespace quillory_core::input::types {

// A virtual controller of the layout that (kind, target) resolves to. Never
// fails: when the device cannot be made it logs the warning "uinput virtual
// pad unavailable (<error>); using recording backend" and gives a
// RecordingPad of `kind`.
std::unique_ptr<VirtualGamepad> create_virtual_pad_target(GamepadKind kind, EmulationTarget target,
                                                          uinput::PadOptions options = {});

}  // namespace quillory_core::input::types
