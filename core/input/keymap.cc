#include "core/input/keymap.h"

#include <array>

namespace quillory_core::input::keymap {
namespace {

// Key codes of 'a'..'z'.
constexpr std::array<std::uint16_t, 26> kLetters = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

// One key's two characters: without Shift, with Shift.
struct Pair {
  char plain;
  char shifted;
  std::uint16_t code;
};
constexpr std::array<Pair, 21> kPairs = {{
    {'1', '!', 2},   {'2', '@', 3},   {'3', '#', 4},   {'4', '$', 5},   {'5', '%', 6},   {'6', '^', 7},
    {'7', '&', 8},   {'8', '*', 9},   {'9', '(', 10},  {'0', ')', 11},  {'-', '_', 12},  {'=', '+', 13},
    {'[', '{', 26},  {']', '}', 27},  {';', ':', 39},  {'\'', '"', 40}, {'`', '~', 41},  {'\\', '|', 43},
    {',', '<', 51},  {'.', '>', 52},  {'/', '?', 53},
}};

}  // namespace

std::optional<AsciiKey> ascii_key(char32_t ch) {
  if (ch >= U'a' && ch <= U'z') return AsciiKey{kLetters[ch - U'a'], false};
  if (ch >= U'A' && ch <= U'Z') return AsciiKey{kLetters[ch - U'A'], true};
  switch (ch) {
    case U'\t':
      return AsciiKey{15, false};
    case U'\n':
    case U'\r':
      return AsciiKey{28, false};
    case U' ':
      return AsciiKey{57, false};
    default:
      break;
  }
  for (const Pair& p : kPairs) {
    if (ch == static_cast<char32_t>(p.plain)) return AsciiKey{p.code, false};
    if (ch == static_cast<char32_t>(p.shifted)) return AsciiKey{p.code, true};
  }
  return std::nullopt;
}

}  // namespace quillory_core::input::keymap
