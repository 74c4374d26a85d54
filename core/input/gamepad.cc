#include "core/input/gamepad.h"

#include <linux/uinput.h>

#include <cstring>
#include <span>

#include "base/log/log.h"
#include "core/input/internal/event.h"

namespace quillory_core::input::uinput {
namespace {

struct AxisSetup {
  std::uint16_t code;
  std::int32_t minimum;
  std::int32_t maximum;
  std::int32_t fuzz;
  std::int32_t flat;
};
// In the order they are set up and written.
constexpr std::array<AxisSetup, 6> kAxes = {{
    {ABS_X, -32768, 32767, 16, 128},
    {ABS_Y, -32768, 32767, 16, 128},
    {ABS_RX, -32768, 32767, 16, 128},
    {ABS_RY, -32768, 32767, 16, 128},
    {ABS_Z, 0, 255, 0, 0},
    {ABS_RZ, 0, 255, 0, 0},
}};

struct Identity {
  const char* name;
  std::uint16_t vendor;
  std::uint16_t product;
  std::uint16_t version;
};

template <class T>
std::span<const std::byte> bytes_of(const T& value) {
  return std::as_bytes(std::span(&value, 1));
}

// A vertical wire value (up positive) as the device's (down positive),
// saturating: -32768 gives 32767.
std::int32_t device_vertical(std::int16_t wire) { return wire == -32768 ? 32767 : -static_cast<std::int32_t>(wire); }

std::error_code set_up(DeviceFile& file, const Identity& id) {
  if (auto ec = file.ioctl(UI_SET_EVBIT, EV_KEY)) return ec;
  for (std::uint16_t key : kPadKeys)
    if (auto ec = file.ioctl(UI_SET_KEYBIT, key)) return ec;
  if (auto ec = file.ioctl(UI_SET_EVBIT, EV_ABS)) return ec;
  for (const AxisSetup& a : kAxes) {
    if (auto ec = file.ioctl(UI_SET_ABSBIT, a.code)) return ec;
    uinput_abs_setup abs;
    std::memset(&abs, 0, sizeof abs);
    abs.code = a.code;
    abs.absinfo.value = 0;
    abs.absinfo.minimum = a.minimum;
    abs.absinfo.maximum = a.maximum;
    abs.absinfo.fuzz = a.fuzz;
    abs.absinfo.flat = a.flat;
    abs.absinfo.resolution = 1;
    if (auto ec = file.ioctl(UI_ABS_SETUP, bytes_of(abs))) return ec;
  }
  uinput_setup setup;
  std::memset(&setup, 0, sizeof setup);
  setup.id.bustype = BUS_USB;
  setup.id.vendor = id.vendor;
  setup.id.product = id.product;
  setup.id.version = id.version;
  static_assert(sizeof kXboxPadName < UINPUT_MAX_NAME_SIZE && sizeof kDs4PadName < UINPUT_MAX_NAME_SIZE);
  std::memcpy(setup.name, id.name, std::strlen(id.name));
  setup.ff_effects_max = 0;
  if (auto ec = file.ioctl(UI_DEV_SETUP, bytes_of(setup))) return ec;
  return file.ioctl(UI_DEV_CREATE, 0);
}

}  // namespace

std::expected<std::unique_ptr<UinputGamepad>, std::error_code> UinputGamepad::new_target(types::GamepadKind kind,
                                                                                         bool ds4_layout,
                                                                                         PadOptions options) {
  static constexpr Identity kXbox{kXboxPadName, kXboxPadVendor, kXboxPadProduct, kXboxPadVersion};
  static constexpr Identity kDs4{kDs4PadName, kDs4PadVendor, kDs4PadProduct, kDs4PadVersion};
  Devices& devices = options.devices != nullptr ? *options.devices : system_devices();
  auto file = devices.open(options.path);
  if (!file) return std::unexpected(file.error());
  // A failed step drops the file, which removes anything half made.
  if (auto ec = set_up(**file, ds4_layout ? kDs4 : kXbox)) return std::unexpected(ec);
  return std::unique_ptr<UinputGamepad>(new UinputGamepad(kind, std::move(*file)));
}

void UinputGamepad::apply(const types::GamepadState& s) {
  std::array<input_event, kPadKeys.size() + kAxes.size()> batch;
  std::size_t n = 0;
  for (std::size_t bit = 0; bit < kPadKeys.size(); ++bit)
    batch[n++] = event(EV_KEY, kPadKeys[bit], (s.buttons >> bit) & 1u);
  batch[n++] = event(EV_ABS, ABS_X, s.left_x);
  batch[n++] = event(EV_ABS, ABS_Y, device_vertical(s.left_y));
  batch[n++] = event(EV_ABS, ABS_RX, s.right_x);
  batch[n++] = event(EV_ABS, ABS_RY, device_vertical(s.right_y));
  batch[n++] = event(EV_ABS, ABS_Z, s.left_trigger);
  batch[n++] = event(EV_ABS, ABS_RZ, s.right_trigger);
  if (!file_->write(std::as_bytes(std::span(batch)))) return;
  const input_event report = event(EV_SYN, SYN_REPORT, 0);
  file_->write(bytes_of(report));
}

}  // namespace quillory_core::input::uinput

namespace quillory_core::input::types {

std::unique_ptr<VirtualGamepad> create_virtual_pad_target(GamepadKind kind, EmulationTarget target,
                                                          uinput::PadOptions options) {
  const bool ds4 = resolve_target(kind, target) == ResolvedTarget::Ds4;
  auto made = uinput::UinputGamepad::new_target(kind, ds4, std::move(options));
  if (made) return std::move(*made);
  static const auto log = quillory_base::log::get("quillory_core::input::gamepad");
  log->warn("uinput virtual pad unavailable ({}); using recording backend", made.error().message());
  return std::make_unique<RecordingPad>(kind);
}

}  // namespace quillory_core::input::types
