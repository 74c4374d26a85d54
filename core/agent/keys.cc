#include "core/agent/keys.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory_core::agent::keys {
namespace {

struct Named {
  std::string_view name;
  std::uint32_t code;
};

constexpr std::array kNamed{
    Named{"esc", kEsc},          Named{"escape", kEsc},
    Named{"minus", 12},          Named{"plus", kEqual},
    Named{"backspace", kBackspace}, Named{"tab", kTab},
    Named{"enter", kEnter},      Named{"return", kEnter},
    Named{"ctrl", kLeftCtrl},    Named{"control", kLeftCtrl},
    Named{"leftctrl", kLeftCtrl}, Named{"shift", kLeftShift},
    Named{"leftshift", kLeftShift}, Named{"rightshift", 54},
    Named{"alt", kLeftAlt},      Named{"opt", kLeftAlt},
    Named{"option", kLeftAlt},   Named{"leftalt", kLeftAlt},
    Named{"space", 57},          Named{"capslock", 58},
    Named{"rightctrl", 97},      Named{"print", 99},
    Named{"sysrq", 99},          Named{"printscreen", 99},
    Named{"altgr", 100},         Named{"rightalt", 100},
    Named{"home", 102},          Named{"up", 103},
    Named{"arrowup", 103},       Named{"pgup", 104},
    Named{"pageup", 104},        Named{"left", 105},
    Named{"arrowleft", 105},     Named{"right", 106},
    Named{"arrowright", 106},    Named{"end", 107},
    Named{"down", 108},          Named{"arrowdown", 108},
    Named{"pgdn", 109},          Named{"pagedown", 109},
    Named{"ins", 110},           Named{"insert", 110},
    Named{"del", 111},           Named{"delete", 111},
    Named{"cmd", kLeftMeta},     Named{"command", kLeftMeta},
    Named{"win", kLeftMeta},     Named{"windows", kLeftMeta},
    Named{"meta", kLeftMeta},    Named{"super", kLeftMeta},
    Named{"leftmeta", kLeftMeta}, Named{"rightmeta", 126},
    Named{"menu", 127},          Named{"compose", 127},
};

// F1..F10 are 59..68; F11 and F12 sit apart.
constexpr std::uint32_t kF1 = 59;
constexpr std::uint32_t kF11 = 87;
constexpr std::uint32_t kF12 = 88;

// The rows of the US layout, each character taking the next code.
struct Row {
  std::string_view chars;
  std::uint32_t first;
};
constexpr std::array kRows{Row{"1234567890-=", 2}, Row{"qwertyuiop[]", 16}, Row{"asdfghjkl;'`", 30},
                           Row{"zxcvbnm,./", 44}, Row{" ", 57}, Row{"+", kEqual}, Row{"\\", 43}};

constexpr std::array<std::string_view, 3> kQuitOther{"alt+f4", "ctrl+alt+delete", "ctrl+shift+esc"};
constexpr std::array<std::string_view, 5> kQuitMac{"cmd+q", "cmd+shift+q", "cmd+alt+esc", "ctrl+cmd+q",
                                                   "cmd+shift+delete"};

constexpr std::string_view kKeyList =
    "Keys: ctrl, shift, alt, cmd, enter, esc, tab, space, backspace, delete, insert, home, end, pageup, "
    "pagedown, up, down, left, right, f1-f12, capslock, printscreen, menu, or one unshifted US-layout "
    "character; for other characters use type_text";

// "f" and an unsigned decimal 1..12: one leading plus sign and leading zeros
// are part of such a number.
std::optional<std::uint32_t> function_key(std::string_view lower) {
  if (lower.size() < 2 || lower[0] != 'f') return std::nullopt;
  std::string_view digits = lower.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (n < 1 || n > 12) return std::nullopt;
  if (n <= 10) return kF1 + n - 1;
  return n == 11 ? kF11 : kF12;
}

std::optional<std::uint32_t> character_key(char32_t c) {
  if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  if (c > 0x7f) return std::nullopt;
  for (const Row& row : kRows) {
    const auto at = row.chars.find(static_cast<char>(c));
    if (at != std::string_view::npos) return row.first + static_cast<std::uint32_t>(at);
  }
  return std::nullopt;
}

std::uint32_t normalised(std::uint32_t code, bool mac) {
  switch (code) {
    case 97: return kLeftCtrl;
    case 54: return kLeftShift;
    case 100: return kLeftAlt;
    case 126: return kLeftMeta;
    case 111: return mac ? kBackspace : code;
    default: return code;
  }
}

}  // namespace

std::optional<std::uint32_t> key_code(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (const Named& named : kNamed)
    if (named.name == lower) return named.code;
  if (auto f = function_key(lower)) return f;
  if (name.empty()) return std::nullopt;
  std::size_t pos = 0;
  const char32_t c = text::next_scalar(name, pos);
  if (pos != name.size() || text::sequence_length(name, 0) == 0) return std::nullopt;
  return character_key(c);
}

std::expected<std::vector<std::uint32_t>, std::string> parse_combo(std::string_view combo) {
  const std::string_view trimmed = text::trim(combo);
  if (trimmed.empty()) return std::unexpected(std::string("empty key combo"));
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t plus = trimmed.find('+', start);
    pieces.push_back(trimmed.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (trimmed.ends_with('+')) {
    std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
    pieces.push_back("+");
  }
  std::vector<std::uint32_t> codes;
  codes.reserve(pieces.size());
  for (std::string_view raw : pieces) {
    const std::string_view piece = text::trim(raw);
    const auto code = key_code(piece);
    if (!code)
      return std::unexpected("unknown key " + text::quoted(piece) + " in " + text::quoted(trimmed) + ". " +
                             std::string(kKeyList));
    codes.push_back(*code);
  }
  return codes;
}

std::optional<std::string_view> quit_shortcut(std::span<const std::uint32_t> codes, bool mac) {
  std::vector<std::uint32_t> pressed;
  pressed.reserve(codes.size());
  for (std::uint32_t c : codes) pressed.push_back(normalised(c, mac));
  const std::span<const std::string_view> list = mac ? std::span<const std::string_view>(kQuitMac)
                                                     : std::span<const std::string_view>(kQuitOther);
  for (std::string_view entry : list) {
    const auto entry_codes = parse_combo(entry);
    if (!entry_codes) continue;
    const bool all = std::ranges::all_of(*entry_codes, [&](std::uint32_t c) {
      return std::ranges::find(pressed, normalised(c, mac)) != pressed.end();
    });
    if (all) return entry;
  }
  return std::nullopt;
}

}  // namespace quillory_core::agent::keys
