#pragma once

// Characters as key strokes on a US keyboard layout.
//
//   keymap::ascii_key(U'A')    // AsciiKey{.code = 30, .shift = true}
//   keymap::ascii_key(U'é')    // nothing
//
// Codes are Linux input key codes. Pure; any thread.

#include <cstdint>
#include <optional>

namespace quillory_core::input::keymap {

struct AsciiKey {
  std::uint16_t code = 0;  // Linux input key code
  bool shift = false;      // whether Shift must be held for the character
  bool operator==(const AsciiKey&) const = default;
};

// The key of `ch` on a US layout: letters, digits and the printable ASCII
// symbols, tab, line feed and carriage return (both Enter), space. Nothing
// for every other character (other control characters, non-ASCII).
std::optional<AsciiKey> ascii_key(char32_t ch);

}  // namespace quillory_core::input::keymap
