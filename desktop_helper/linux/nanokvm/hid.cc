#include "desktop_helper/linux/nanokvm/hid.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "base/log/log.h"
#include "base/sys/sys.h"

namespace quillory_desktop_helper::linux::nanokvm::hid {

namespace event = wire::event;
using quillory_base::proc::Fd;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::nanokvm::hid");
  return log;
}

constexpr std::uint8_t kLeftShift = 0x02;
constexpr std::uint8_t kButtonBits = 0x07;
constexpr std::uint8_t kFirstModifier = 0xE0, kLastModifier = 0xE7;
constexpr std::size_t kReportKeys = 6;
constexpr std::int32_t kStepLimit = 127;


// Rounded half away from zero, saturating at the 32-bit limits; NaN is 0.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::uint16_t absolute_of(double fraction) {
  const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  return static_cast<std::uint16_t>(std::round(f * kAbsoluteMax));
}

std::int32_t step_of(std::int32_t rest) { return std::clamp(rest, -kStepLimit, kStepLimit); }

std::uint8_t button_bit(std::uint8_t button) {
  switch (button) {
    case 1: return 0x02;
    case 2: return 0x04;
    default: return 0x01;
  }
}

// Linux key codes 0 … 194 to keyboard usages; 0 where a code has no key.
constexpr std::array<std::uint8_t, 195> kKeyTable = [] {
  std::array<std::uint8_t, 195> t{};
  t[1] = 0x29;
  for (int c = 2; c <= 10; ++c) t[c] = static_cast<std::uint8_t>(c + 28);
  t[11] = 0x27;
  t[12] = 0x2D, t[13] = 0x2E, t[14] = 0x2A, t[15] = 0x2B;
  constexpr std::uint8_t kQ[] = {0x14, 0x1A, 0x08, 0x15, 0x17, 0x1C, 0x18, 0x0C, 0x12, 0x13};
  for (int i = 0; i < 10; ++i) t[16 + i] = kQ[i];
  t[26] = 0x2F, t[27] = 0x30, t[28] = 0x28, t[29] = 0xE0;
  constexpr std::uint8_t kA[] = {0x04, 0x16, 0x07, 0x09, 0x0A, 0x0B, 0x0D, 0x0E, 0x0F};
  for (int i = 0; i < 9; ++i) t[30 + i] = kA[i];
  t[39] = 0x33, t[40] = 0x34, t[41] = 0x35, t[42] = 0xE1, t[43] = 0x31;
  constexpr std::uint8_t kZ[] = {0x1D, 0x1B, 0x06, 0x19, 0x05, 0x11, 0x10};
  for (int i = 0; i < 7; ++i) t[44 + i] = kZ[i];
  t[51] = 0x36, t[52] = 0x37, t[53] = 0x38, t[54] = 0xE5, t[55] = 0x55, t[56] = 0xE2;
  t[57] = 0x2C, t[58] = 0x39;
  for (int c = 59; c <= 68; ++c) t[c] = static_cast<std::uint8_t>(c - 1);
  t[69] = 0x53, t[70] = 0x47, t[71] = 0x5F, t[72] = 0x60, t[73] = 0x61, t[74] = 0x56;
  t[75] = 0x5C, t[76] = 0x5D, t[77] = 0x5E, t[78] = 0x57, t[79] = 0x59, t[80] = 0x5A, t[81] = 0x5B;
  t[82] = 0x62, t[83] = 0x63, t[86] = 0x64, t[87] = 0x44, t[88] = 0x45, t[89] = 0x87;
  t[92] = 0x8A, t[93] = 0x88, t[94] = 0x8B, t[96] = 0x58, t[97] = 0xE4, t[98] = 0x54, t[99] = 0x46;
  t[100] = 0xE6, t[102] = 0x4A, t[103] = 0x52, t[104] = 0x4B, t[105] = 0x50, t[106] = 0x4F;
  t[107] = 0x4D, t[108] = 0x51, t[109] = 0x4E, t[110] = 0x49, t[111] = 0x4C;
  t[113] = 0x7F, t[114] = 0x81, t[115] = 0x80, t[116] = 0x66, t[117] = 0x67, t[119] = 0x48;
  t[121] = 0x85, t[122] = 0x90, t[123] = 0x91, t[124] = 0x89, t[125] = 0xE3, t[126] = 0xE7, t[127] = 0x65;
  for (int c = 183; c <= 194; ++c) t[c] = static_cast<std::uint8_t>(c - 79);
  return t;
}();

// Shifted and unshifted punctuation of the US layout, by usage.
struct Punct {
  char32_t ch;
  std::uint8_t usage;
  bool shift;
};
constexpr Punct kPunct[] = {
    {U'\t', 0x2B, false}, {U'\n', 0x28, false}, {U'\r', 0x28, false}, {U' ', 0x2C, false},
    {U'!', 0x1E, true},   {U'@', 0x1F, true},   {U'#', 0x20, true},   {U'$', 0x21, true},
    {U'%', 0x22, true},   {U'^', 0x23, true},   {U'&', 0x24, true},   {U'*', 0x25, true},
    {U'(', 0x26, true},   {U')', 0x27, true},   {U'-', 0x2D, false},  {U'_', 0x2D, true},
    {U'=', 0x2E, false},  {U'+', 0x2E, true},   {U'[', 0x2F, false},  {U'{', 0x2F, true},
    {U']', 0x30, false},  {U'}', 0x30, true},   {U'\\', 0x31, false}, {U'|', 0x31, true},
    {U';', 0x33, false},  {U':', 0x33, true},   {U'\'', 0x34, false}, {U'"', 0x34, true},
    {U'`', 0x35, false},  {U'~', 0x35, true},   {U',', 0x36, false},  {U'<', 0x36, true},
    {U'.', 0x37, false},  {U'>', 0x37, true},   {U'/', 0x38, false},  {U'?', 0x38, true},
};

Report relative_report(std::uint8_t buttons, std::int32_t dx, std::int32_t dy) {
  Report r{Device::Relative, {}};
  r.bytes[0] = buttons & kButtonBits;
  r.bytes[1] = static_cast<std::uint8_t>(static_cast<std::int8_t>(dx));
  r.bytes[2] = static_cast<std::uint8_t>(static_cast<std::int8_t>(dy));
  return r;
}

}  // namespace

std::span<const std::uint8_t> Report::used() const {
  switch (device) {
    case Device::Keyboard: return {bytes.data(), kKeyboardSize};
    case Device::Relative: return {bytes.data(), kRelativeSize};
    case Device::Absolute: return {bytes.data(), kAbsoluteSize};
  }
  return {};
}

Report Reports::keyboard() const {
  Report r{Device::Keyboard, {}};
  r.bytes[0] = modifiers;
  for (std::size_t i = 0; i < keys.size() && i < kReportKeys; ++i) r.bytes[2 + i] = keys[i];
  return r;
}

Report Reports::absolute(std::int8_t wheel) const {
  Report r{Device::Absolute, {}};
  r.bytes[0] = buttons & kButtonBits;
  r.bytes[1] = static_cast<std::uint8_t>(x & 0xFF);
  r.bytes[2] = static_cast<std::uint8_t>(x >> 8);
  r.bytes[3] = static_cast<std::uint8_t>(y & 0xFF);
  r.bytes[4] = static_cast<std::uint8_t>(y >> 8);
  r.bytes[5] = static_cast<std::uint8_t>(wheel);
  return r;
}

Report Reports::key(std::uint8_t usage, bool down) {
  if (usage >= kFirstModifier && usage <= kLastModifier) {
    const auto bit = static_cast<std::uint8_t>(1u << (usage - kFirstModifier));
    modifiers = down ? (modifiers | bit) : (modifiers & ~bit);
  } else if (down) {
    if (std::ranges::find(keys, usage) == keys.end()) keys.push_back(usage);
  } else {
    std::erase(keys, usage);
  }
  return keyboard();
}

std::vector<Report> Reports::apply(const wire::InputEvent& ev) {
  std::vector<Report> out;
  if (const auto* m = std::get_if<event::PointerMotion>(&ev)) {
    x = absolute_of(m->x);
    y = absolute_of(m->y);
    out.push_back(absolute(0));
  } else if (const auto* r = std::get_if<event::PointerRelative>(&ev)) {
    std::int32_t dx = std::clamp(saturate(std::round(r->dx)), -kRelativeLimit, kRelativeLimit);
    std::int32_t dy = std::clamp(saturate(std::round(r->dy)), -kRelativeLimit, kRelativeLimit);
    while (dx != 0 || dy != 0) {
      const std::int32_t sx = step_of(dx), sy = step_of(dy);
      out.push_back(relative_report(buttons, sx, sy));
      dx -= sx;
      dy -= sy;
    }
  } else if (const auto* b = std::get_if<event::PointerButton>(&ev)) {
    const std::uint8_t bit = button_bit(b->button);
    buttons = b->down ? (buttons | bit) : (buttons & ~bit);
    out.push_back(absolute(0));
  } else if (const auto* s = std::get_if<event::Scroll>(&ev)) {
    const double total = s->dy / -kScrollStep + wheel_rest;
    const double whole = std::trunc(total);
    wheel_rest = total - whole;
    std::int32_t steps = std::clamp(saturate(whole), -kWheelLimit, kWheelLimit);
    while (steps != 0) {
      const std::int32_t step = step_of(steps);
      out.push_back(absolute(static_cast<std::int8_t>(step)));
      steps -= step;
    }
  } else if (const auto* k = std::get_if<event::Key>(&ev)) {
    if (auto usage = usage_of_key(k->code)) out.push_back(key(*usage, k->down));
  } else if (const auto* c = std::get_if<event::Char>(&ev)) {
    auto found = usage_of_char(c->ch);
    if (!found) return out;
    const std::uint8_t saved = modifiers;
    const std::uint8_t with = found->second ? (saved | kLeftShift) : saved;
    if (with != saved) {
      modifiers = with;
      out.push_back(keyboard());
    }
    out.push_back(key(found->first, true));
    std::erase(keys, found->first);
    out.push_back(keyboard());
    if (with != saved) {
      modifiers = saved;
      out.push_back(keyboard());
    }
  }
  return out;
}

std::vector<Report> Reports::release() {
  std::vector<Report> out;
  if (modifiers != 0 || !keys.empty()) {
    modifiers = 0;
    keys.clear();
    out.push_back(keyboard());
  }
  if (buttons != 0) {
    buttons = 0;
    out.push_back(absolute(0));
  }
  return out;
}

std::optional<Fd> open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    logger()->warn("kvm: cannot open the HID gadget path={} error={}", path.string(),
                   quillory_base::sys::errno_text(err));
    return std::nullopt;
  }
  return Fd(fd);
}

std::optional<std::pair<std::uint8_t, bool>> usage_of_char(char32_t ch) {
  if (ch >= U'a' && ch <= U'z') return std::pair{static_cast<std::uint8_t>(0x04 + (ch - U'a')), false};
  if (ch >= U'A' && ch <= U'Z') return std::pair{static_cast<std::uint8_t>(0x04 + (ch - U'A')), true};
  if (ch >= U'1' && ch <= U'9') return std::pair{static_cast<std::uint8_t>(0x1E + (ch - U'1')), false};
  if (ch == U'0') return std::pair{std::uint8_t{0x27}, false};
  for (const Punct& p : kPunct)
    if (p.ch == ch) return std::pair{p.usage, p.shift};
  return std::nullopt;
}

std::optional<std::uint8_t> usage_of_key(std::uint32_t code) {
  if (code >= kKeyTable.size() || kKeyTable[code] == 0) return std::nullopt;
  return kKeyTable[code];
}

Gadget::Gadget(std::optional<Fd> keyboard, std::optional<Fd> relative, std::optional<Fd> absolute, int wait_ms)
    : keyboard_(std::move(keyboard)), relative_(std::move(relative)), absolute_(std::move(absolute)),
      wait_ms_(wait_ms) {}

Gadget::Gadget(const Devices& devices, int wait_ms) : wait_ms_(wait_ms) {
  keyboard_ = hid::open(devices.keyboard);
  relative_ = hid::open(devices.relative);
  absolute_ = hid::open(devices.absolute);
}

Gadget::~Gadget() {
  const auto held = state_.release();
  send(held);
}

std::optional<Fd>& Gadget::file(Device device) {
  switch (device) {
    case Device::Keyboard: return keyboard_;
    case Device::Relative: return relative_;
    case Device::Absolute: break;
  }
  return absolute_;
}

void Gadget::apply(const wire::InputEvent& event) {
  const auto reports = state_.apply(event);
  if (!reports.empty()) send(reports);
}

void Gadget::send(std::span<const Report> reports) {
  for (const Report& report : reports) {
    const auto& fd = file(report.device);
    if (!fd) continue;
    const auto bytes = report.used();
    if (::write(fd->get(), bytes.data(), bytes.size()) >= 0) continue;
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd p{fd->get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, wait_ms_);
      if (ready > 0 && (p.revents & POLLOUT) != 0) {
        if (::write(fd->get(), bytes.data(), bytes.size()) >= 0) continue;
        err = errno;
      } else if (ready < 0) {
        err = errno;
      }
    }
    logger()->debug("kvm: a HID report was dropped error={}", quillory_base::sys::errno_text(err));
  }
}

}  // namespace quillory_desktop_helper::linux::nanokvm::hid
