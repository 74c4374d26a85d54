#pragma once

// The key-name vocabulary of the AI agent's keyboard tools: named keys,
// function keys, the unshifted US-layout characters, key combinations such
// as "ctrl+shift+t", and the combinations that quit or close an application.
//
//   auto codes = keys::parse_combo("Ctrl+Shift+T");   // {29, 42, 20}
//   keys::key_code("f05");                             // 63 (F5)
//   keys::quit_shortcut(*keys::parse_combo("alt+f4"), false);   // "alt+f4"
//
// Codes are Linux input-event key codes. Errors are plain sentences for the
// agent. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory_core::agent::keys {

// Key codes the other modules name.
inline constexpr std::uint32_t kEsc = 1;
inline constexpr std::uint32_t kEqual = 13;  // the key that carries plus
inline constexpr std::uint32_t kBackspace = 14;
inline constexpr std::uint32_t kTab = 15;
inline constexpr std::uint32_t kEnter = 28;
inline constexpr std::uint32_t kLeftCtrl = 29;
inline constexpr std::uint32_t kLeftShift = 42;
inline constexpr std::uint32_t kLeftAlt = 56;
inline constexpr std::uint32_t kLeftMeta = 125;

// The code of one key name, ASCII letters in any case: a named key
// ("ctrl", "pagedown", …), "f" and a decimal 1 to 12 (leading zeros and
// one plus sign allowed: f05 and f+5 are F5), or one character of the
// unshifted US layout (an upper-case ASCII letter counts as its key).
// Nothing for any other name: f0, f13, "!", "é", "".
std::optional<std::uint32_t> key_code(std::string_view name);

// The codes of a combination, in the order written, a key named twice
// twice. Pieces are split at "+" and trimmed; a combination that ends in
// "+" names the plus key ("ctrl++", " + "), while an empty piece elsewhere
// fails ("ctrl++a"). Errors: "empty key combo"; "unknown key "<piece>" in
// "<combo>". Keys: …" with both quoted.
std::expected<std::vector<std::uint32_t>, std::string> parse_combo(std::string_view combo);

// The first quit or close shortcut of the list for a Mac (`mac`) or for
// another computer whose keys are all among `codes` (extra keys still
// match; the right-hand modifiers count as the left ones, and on a Mac
// Delete as Backspace). Nothing when none matches.
std::optional<std::string_view> quit_shortcut(std::span<const std::uint32_t> codes, bool mac);

}  // namespace quillory_core::agent::keys
