#pragma once

// The board's USB HID gadget: viewer and agent input events become keyboard,
// relative-mouse and absolute-pointer reports, written to the gadget's three
// device files.
//
//   hid::Gadget gadget(devices, hid::kHostWaitMs);                  // hidg0, hidg1, hidg2
//   gadget.apply(wire::InputEvent{wire::event::Key{30, true}});    // one keyboard report
//   gadget.apply(wire::InputEvent{wire::event::Char{U'A'}});       // four: Shift, A, release, Shift up
//
// Reports builds the reports from the input state alone, so the bytes are
// known without a device; Gadget writes them. The device files are
// non-blocking: a busy device gets one wait of at most wait_ms and one more
// write, and a report that still cannot go out is dropped (debug event
// "kvm: a HID report was dropped"), never queued. A device that failed to
// open stays closed for the Gadget's life and its reports are skipped.
// Dropping a Gadget releases held keys, modifiers and buttons.
//
// Thread-safety: none; a Gadget has one user thread (the host's input sink,
// the agent's input thread), each with a Gadget and a state of its own.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/proc/proc.h"
#include "core/service/wire.h"
#include "desktop_helper/linux/nanokvm/devices.h"

namespace quillory_desktop_helper::linux::nanokvm::hid {

namespace wire = quillory_core::service::wire;

// How long one write waits for a busy device: the host's input sink keeps
// up with a viewer, the agent's steps can afford to wait.
inline constexpr int kHostWaitMs = 8;
inline constexpr int kAgentWaitMs = 100;

// The largest absolute coordinate and one step of the wheel in scroll units.
inline constexpr double kAbsoluteMax = 32767.0;
inline constexpr double kScrollStep = 100.0;

// The largest relative move of one event, per axis: a little more than the
// widest picture the board's HDMI input takes (3840), so a longer move only
// pins the pointer to the screen's edge, while an unbounded one (dx = 1e300)
// would become millions of reports. 4096 counts make 33 reports.
inline constexpr std::int32_t kRelativeLimit = 4096;
// The most wheel steps of one scroll event, by the same reasoning.
inline constexpr std::int32_t kWheelLimit = 1024;

enum class Device : std::uint8_t { Keyboard = 0, Relative = 1, Absolute = 2 };

// Bytes written per report of each device.
inline constexpr std::size_t kKeyboardSize = 8, kRelativeSize = 4, kAbsoluteSize = 6;

struct Report {
  Device device = Device::Keyboard;
  std::array<std::uint8_t, 8> bytes{};
  // The bytes that go to the device (8, 4 or 6).
  std::span<const std::uint8_t> used() const;
  bool operator==(const Report&) const = default;
};

// The input state reports are built from; all zero or empty at first.
struct Reports {
  std::vector<std::uint8_t> keys;  // held non-modifier usages, in press order; reports carry the first six
  double wheel_rest = 0.0;         // fraction of a wheel step carried to the next scroll
  std::uint16_t x = 0, y = 0;      // of the last absolute report
  std::uint8_t modifiers = 0;      // bit n: usage 0xE0 + n held
  std::uint8_t buttons = 0;        // bit 0 left, 1 right, 2 middle

  // The state after pressing or releasing `usage`, as a keyboard report;
  // produced even when nothing changed.
  Report key(std::uint8_t usage, bool down);
  // The reports of one event, the state updated first; none for gamepad and
  // gesture events, unmapped key codes and characters without a key. A
  // relative move is carried up to kRelativeLimit per axis and a scroll up to
  // kWheelLimit steps; the rest of a larger one is dropped.
  std::vector<Report> apply(const wire::InputEvent& event);
  // Clears held keys, modifiers and buttons: an all-zero keyboard report
  // when any key or modifier was held, an absolute report with no buttons
  // when a button was.
  std::vector<Report> release();

  Report keyboard() const;
  Report absolute(std::int8_t wheel) const;
};

// Opens a device file write-only, non-blocking and close-on-exec; none
// after the warning "kvm: cannot open the HID gadget" (path, error).
std::optional<quillory_base::proc::Fd> open(const std::filesystem::path& path);

// The US-layout key of a character and whether it needs Shift; none for
// control characters other than tab, line feed and carriage return, for DEL
// and for anything beyond 0x7E.
std::optional<std::pair<std::uint8_t, bool>> usage_of_char(char32_t ch);
// The keyboard usage of a Linux input key code; none for codes without a key.
std::optional<std::uint8_t> usage_of_key(std::uint32_t code);

class Gadget {
 public:
  // Takes the three device files (none: that device's reports are skipped).
  Gadget(std::optional<quillory_base::proc::Fd> keyboard, std::optional<quillory_base::proc::Fd> relative,
         std::optional<quillory_base::proc::Fd> absolute, int wait_ms);
  // open() on the keyboard, the relative mouse and the absolute pointer, in this order.
  Gadget(const Devices& devices, int wait_ms);
  Gadget(const Gadget&) = delete;
  Gadget& operator=(const Gadget&) = delete;
  ~Gadget();

  // Builds the event's reports and sends them.
  void apply(const wire::InputEvent& event);
  // Writes each report or drops it; waits at most wait_ms per report.
  void send(std::span<const Report> reports);

  const Reports& state() const { return state_; }

 private:
  std::optional<quillory_base::proc::Fd>& file(Device device);

  Reports state_;
  std::optional<quillory_base::proc::Fd> keyboard_, relative_, absolute_;
  int wait_ms_;
};

}  // namespace quillory_desktop_helper::linux::nanokvm::hid
