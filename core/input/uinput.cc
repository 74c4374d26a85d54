#include "core/input/uinput.h"

#include <linux/uinput.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/sys/sys.h"
#include "core/input/internal/convert.h"
#include "core/input/internal/event.h"
#include "core/input/keymap.h"

namespace quillory_core::input::uinput {
namespace {

constexpr char kCombinedText[] =
    "cannot open /dev/uinput ({}) and XTest is not available ({}). Install the Quillory .deb or .rpm (it adds a "
    "udev rule), or add this user to the input group";

constexpr std::uint16_t kLeftShift = 42;
constexpr std::uint16_t kRightShift = 54;
// X keycodes are the Linux key codes plus this.
constexpr std::uint32_t kXKeyOffset = 8;
constexpr std::uint32_t kXLeftShift = kLeftShift + kXKeyOffset;

// Why uinput could not be used.
struct Refusal {
  std::error_code code;
  std::string reason;
};

// One batch: the events in one write, then the report record in a second.
// A failed event write drops the report too.
void emit(DeviceFile* device, std::span<const input_event> events) {
  if (device == nullptr || events.empty()) return;
  if (!device->write(std::as_bytes(events))) return;
  const input_event report = event(EV_SYN, SYN_REPORT, 0);
  device->write(std::as_bytes(std::span(&report, 1)));
}

// Moves on two relative axes in one batch; an axis without a move is left out.
void emit_relative(DeviceFile* device, std::uint16_t code_a, std::int32_t a, std::uint16_t code_b,
                   std::int32_t b) {
  std::array<input_event, 2> batch;
  std::size_t n = 0;
  if (a != 0) batch[n++] = event(EV_REL, code_a, a);
  if (b != 0) batch[n++] = event(EV_REL, code_b, b);
  emit(device, std::span(batch.data(), n));
}

template <class T>
std::span<const std::byte> bytes_of(const T& value) {
  return std::as_bytes(std::span(&value, 1));
}

// Runs the set-up requests of one device in order and keeps the first failure.
class Builder {
 public:
  explicit Builder(DeviceFile& file) : file_(file) {}

  void set(unsigned long request, const char* request_name, unsigned long value) {
    if (!refusal_) check(request_name, file_.ioctl(request, value));
  }
  void payload(unsigned long request, const char* request_name, std::span<const std::byte> bytes) {
    if (!refusal_) check(request_name, file_.ioctl(request, bytes));
  }
  void keys(std::span<const std::uint16_t> codes) {
    set(UI_SET_EVBIT, "UI_SET_EVBIT", EV_KEY);
    for (std::uint16_t code : codes) set(UI_SET_KEYBIT, "UI_SET_KEYBIT", code);
  }
  // UI_DEV_SETUP with the common identity and `name`, then UI_DEV_CREATE.
  void finish(const char* name) {
    if (refusal_) return;
    if (std::strlen(name) + 1 >= UINPUT_MAX_NAME_SIZE) {
      refusal_ = Refusal{std::make_error_code(std::errc::invalid_argument), "device name too long"};
      return;
    }
    uinput_setup setup;
    std::memset(&setup, 0, sizeof setup);
    setup.id.bustype = kBusType;
    setup.id.vendor = kVendor;
    setup.id.product = kProduct;
    setup.id.version = kVersion;
    std::memcpy(setup.name, name, std::strlen(name));
    setup.ff_effects_max = 0;
    payload(UI_DEV_SETUP, "UI_DEV_SETUP", bytes_of(setup));
    set(UI_DEV_CREATE, "UI_DEV_CREATE", 0);
  }
  const std::optional<Refusal>& refusal() const { return refusal_; }

 private:
  void check(const char* request_name, std::error_code ec) {
    if (ec) refusal_ = Refusal{ec, fmt::format("{}: {}", request_name, ec.message())};
  }
  DeviceFile& file_;
  std::optional<Refusal> refusal_;
};

constexpr std::array<std::uint16_t, 3> kButtons = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};

void build_pointer(Builder& b) {
  b.keys(kButtons);
  b.set(UI_SET_PROPBIT, "UI_SET_PROPBIT", INPUT_PROP_DIRECT);
  b.set(UI_SET_EVBIT, "UI_SET_EVBIT", EV_ABS);
  for (std::uint16_t axis : {ABS_X, ABS_Y}) {
    b.set(UI_SET_ABSBIT, "UI_SET_ABSBIT", axis);
    uinput_abs_setup abs;
    std::memset(&abs, 0, sizeof abs);
    abs.code = axis;
    abs.absinfo.value = 0;
    abs.absinfo.minimum = 0;
    abs.absinfo.maximum = kPointerMax;
    abs.absinfo.fuzz = 0;
    abs.absinfo.flat = 0;
    abs.absinfo.resolution = 1;
    b.payload(UI_ABS_SETUP, "UI_ABS_SETUP", bytes_of(abs));
  }
  b.finish(kPointerName);
}

void build_mouse(Builder& b) {
  b.keys(kButtons);
  b.set(UI_SET_EVBIT, "UI_SET_EVBIT", EV_REL);
  for (std::uint16_t axis : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}) b.set(UI_SET_RELBIT, "UI_SET_RELBIT", axis);
  b.finish(kMouseName);
}

void build_keyboard(Builder& b) {
  std::array<std::uint16_t, kMaxKey> codes;
  for (std::uint16_t i = 0; i < kMaxKey; ++i) codes[i] = static_cast<std::uint16_t>(i + 1);
  b.keys(codes);
  b.finish(kKeyboardName);
}

std::expected<std::unique_ptr<DeviceFile>, Refusal> make_device(Devices& devices, const std::string& path,
                                                               void (*build)(Builder&)) {
  auto file = devices.open(path);
  if (!file) return std::unexpected(Refusal{file.error(), file.error().message()});
  Builder builder(**file);
  build(builder);
  if (builder.refusal()) return std::unexpected(*builder.refusal());
  return std::move(*file);
}

// The pointer, the mouse and the keyboard; a failure drops (and so removes)
// the devices made before it.
std::expected<std::array<std::unique_ptr<DeviceFile>, 3>, Refusal> make_devices(Devices& devices,
                                                                                const std::string& path) {
  std::array<std::unique_ptr<DeviceFile>, 3> made;
  std::size_t i = 0;
  for (auto build : {build_pointer, build_mouse, build_keyboard}) {
    auto file = make_device(devices, path, build);
    if (!file) return std::unexpected(file.error());
    made[i++] = std::move(*file);
  }
  return made;
}

bool switched_off() {
  return quillory_base::sys::env(kSwitchEnv) == std::optional<std::string_view>("0");
}

// Adds `notches` to `remainder` and returns the whole notches to emit now.
std::int32_t take_notches(double notches, double& remainder) {
  if (!std::isfinite(notches)) return 0;
  const double sum = remainder + notches;
  const double whole = std::trunc(sum);
  constexpr double kMin = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  remainder = (whole >= kMin && whole <= kMax) ? sum - whole : 0.0;
  return internal::saturating_i32(whole);
}

struct ButtonMap {
  std::uint16_t code;      // BTN_*
  std::uint32_t x_button;  // X button number
  std::uint8_t held;       // held bit
};
constexpr ButtonMap kLeft{BTN_LEFT, 1, kHeldLeft};
constexpr ButtonMap kRight{BTN_RIGHT, 3, kHeldRight};
constexpr ButtonMap kMiddle{BTN_MIDDLE, 2, kHeldMiddle};

const ButtonMap& map_button(std::uint8_t button) {
  switch (button) {
    case 1:
      return kRight;
    case 2:
      return kMiddle;
    default:
      return kLeft;
  }
}

}  // namespace

std::expected<std::unique_ptr<DesktopInput>, OpenError> DesktopInput::create(Options options) {
  Refusal refusal{std::make_error_code(std::errc::operation_not_supported), kSwitchedOffReason};
  if (!switched_off()) {
    Devices& devices = options.devices != nullptr ? *options.devices : system_devices();
    auto made = make_devices(devices, options.path);
    if (made) {
      if (options.pause) {
        options.pause(kSettle);
      } else {
        std::this_thread::sleep_for(kSettle);
      }
      auto& [pointer, mouse, keyboard] = *made;
      return std::unique_ptr<DesktopInput>(
          new DesktopInput(UinputBackend{std::move(pointer), std::move(mouse), std::move(keyboard)}));
    }
    refusal = made.error();
  }
  rt::Clock& clock = options.clock != nullptr ? *options.clock : rt::system_clock();
  auto x = xtest::Xtest::open(clock, options.xtest_libraries);
  if (!x)
    return std::unexpected(
        OpenError{refusal.code, fmt::format(kCombinedText, refusal.reason, x.error()), refusal.reason});
  static const auto log = quillory_base::log::get("quillory_core::input::uinput");
  log->info("desktop input: /dev/uinput refused ({}); XTest injects on this X11 session", refusal.reason);
  return std::unique_ptr<DesktopInput>(new DesktopInput(std::move(*x)));
}

DesktopInput::~DesktopInput() { flush_held(); }

xtest::Xtest* DesktopInput::xtest() {
  auto* x = std::get_if<XtestBackend>(&backend_);
  return x == nullptr ? nullptr : x->get();
}

void DesktopInput::pointer(double x, double y) {
  if (auto* u = uinput()) {
    const auto to_abs = [](double v) {
      return internal::saturating_i32(internal::unit_clamp(v) * static_cast<double>(kPointerMax));
    };
    const std::array batch = {event(EV_ABS, ABS_X, to_abs(x)), event(EV_ABS, ABS_Y, to_abs(y))};
    emit(u->pointer.get(), batch);
  } else if (auto* xt = xtest()) {
    xt->pointer(x, y);
  }
}

void DesktopInput::pointer_relative(double dx, double dy) {
  const std::int32_t rx = internal::saturating_i32(std::round(dx));
  const std::int32_t ry = internal::saturating_i32(std::round(dy));
  if (rx == 0 && ry == 0) return;
  if (auto* u = uinput()) {
    emit_relative(u->mouse.get(), REL_X, rx, REL_Y, ry);
  } else if (auto* xt = xtest()) {
    xt->fake_relative_motion(rx, ry);
    xt->flush();
  }
}

void DesktopInput::button(std::uint8_t button, bool down) {
  const ButtonMap& b = map_button(button);
  if (down) {
    held_buttons_ |= b.held;
  } else {
    held_buttons_ &= static_cast<std::uint8_t>(~b.held);
  }
  if (auto* u = uinput()) {
    const input_event e = event(EV_KEY, b.code, down ? 1 : 0);
    emit(u->mouse.get(), std::span(&e, 1));
  } else if (auto* xt = xtest()) {
    xt->fake_button(b.x_button, down);
    xt->flush();
  }
}

void DesktopInput::scroll(double dx, double dy) {
  // Positive v is up, the convention of Linux input and X.
  const std::int32_t nh = take_notches(dx / kScrollUnitsPerNotch, scroll_h_);
  const std::int32_t nv = take_notches(-dy / kScrollUnitsPerNotch, scroll_v_);
  if (nh == 0 && nv == 0) return;
  if (auto* u = uinput()) {
    emit_relative(u->mouse.get(), REL_WHEEL, nv, REL_HWHEEL, nh);
  } else if (auto* xt = xtest()) {
    std::array<xtest::Xtest::ButtonEvent, 4 * kMaxWheelClicks> clicks;
    std::size_t n = 0;
    const auto add = [&](std::int32_t count, std::uint32_t positive, std::uint32_t negative) {
      const std::uint32_t button = count > 0 ? positive : negative;
      const std::int64_t times = std::min<std::int64_t>(std::abs(static_cast<std::int64_t>(count)), kMaxWheelClicks);
      for (std::int64_t i = 0; i < times; ++i) {
        clicks[n++] = {button, true};
        clicks[n++] = {button, false};
      }
    };
    add(nv, 4, 5);
    add(nh, 7, 6);
    xt->buttons(std::span(clicks.data(), n));
  }
}

void DesktopInput::key(std::uint16_t code, bool down) {
  if (code < 1 || code > kMaxKey) return;
  if (down) {
    held_keys_.insert(code);
  } else {
    held_keys_.erase(code);
  }
  if (auto* u = uinput()) {
    const input_event e = event(EV_KEY, code, down ? 1 : 0);
    emit(u->keyboard.get(), std::span(&e, 1));
  } else if (auto* xt = xtest()) {
    xt->fake_key(code + kXKeyOffset, down);
    xt->flush();
  }
}

void DesktopInput::type_char(char32_t ch) {
  const auto k = keymap::ascii_key(ch);
  if (!k) return;
  const bool add_shift = k->shift && !held_keys_.contains(kLeftShift) && !held_keys_.contains(kRightShift);
  if (auto* u = uinput()) {
    std::array<input_event, 4> batch;
    std::size_t n = 0;
    if (add_shift) batch[n++] = event(EV_KEY, kLeftShift, 1);
    batch[n++] = event(EV_KEY, k->code, 1);
    batch[n++] = event(EV_KEY, k->code, 0);
    if (add_shift) batch[n++] = event(EV_KEY, kLeftShift, 0);
    emit(u->keyboard.get(), std::span(batch.data(), n));
  } else if (auto* xt = xtest()) {
    if (add_shift) xt->fake_key(kXLeftShift, true);
    xt->fake_key(k->code + kXKeyOffset, true);
    xt->fake_key(k->code + kXKeyOffset, false);
    if (add_shift) xt->fake_key(kXLeftShift, false);
    xt->flush();
  }
}

void DesktopInput::flush_held() {
  const std::uint8_t buttons = std::exchange(held_buttons_, 0);
  if (buttons != 0) {
    std::array<const ButtonMap*, 3> held;
    std::size_t n = 0;
    for (const ButtonMap* b : {&kLeft, &kRight, &kMiddle}) {
      if ((buttons & b->held) != 0) held[n++] = b;
    }
    if (auto* u = uinput()) {
      std::array<input_event, 3> batch;
      for (std::size_t i = 0; i < n; ++i) batch[i] = event(EV_KEY, held[i]->code, 0);
      emit(u->mouse.get(), std::span(batch.data(), n));
    } else if (auto* xt = xtest()) {
      for (std::size_t i = 0; i < n; ++i) xt->fake_button(held[i]->x_button, false);
      xt->flush();
    }
  }
  if (held_keys_.empty()) return;
  // At most kMaxKey keys; the common few fit on the stack.
  std::array<input_event, 4> small;
  std::vector<input_event> large;
  std::span<input_event> batch;
  if (held_keys_.size() <= small.size()) {
    batch = std::span(small.data(), held_keys_.size());
  } else {
    large.resize(held_keys_.size());
    batch = large;
  }
  std::size_t n = 0;
  for (std::uint16_t code : held_keys_) batch[n++] = event(EV_KEY, code, 0);
  held_keys_.clear();  // keeps its buckets
  if (auto* u = uinput()) {
    emit(u->keyboard.get(), batch);
  } else if (auto* xt = xtest()) {
    for (const input_event& e : batch) xt->fake_key(e.code + kXKeyOffset, false);
    xt->flush();
  }
}

}  // namespace quillory_core::input::uinput
