// The paste gate of model.h: which keys make a paste chord, and the replay.
#include <utility>

#include "app/shared/clipboard/model.h"

namespace quillory::clipboard::model {

namespace {

enum class Group : std::uint8_t { None, Ctrl, Shift, Alt, Meta };

Group group_of(std::uint32_t code) {
  switch (code) {
    case 29:
    case 97:
      return Group::Ctrl;
    case 42:
    case 54:
      return Group::Shift;
    case 56:
    case 100:
      return Group::Alt;
    case 125:
    case 126:
      return Group::Meta;
    default:
      return Group::None;
  }
}

bool group_held(const std::set<std::uint32_t>& down, Group g) {
  for (std::uint32_t code : down) {
    if (group_of(code) == g) return true;
  }
  return false;
}

bool is_chord(std::uint32_t code, const std::set<std::uint32_t>& down) {
  const bool ctrl = group_held(down, Group::Ctrl);
  const bool shift = group_held(down, Group::Shift);
  const bool alt = group_held(down, Group::Alt);
  const bool meta = group_held(down, Group::Meta);
  if (code == kKeyV) return !alt && (ctrl || meta);
  if (code == kKeyInsert) return shift && !ctrl && !meta && !alt;
  return false;
}

}  // namespace

bool is_modifier(std::uint32_t code) { return group_of(code) != Group::None; }

KeyAction PasteGate::on_key(std::uint32_t code, bool pressed, bool enabled) {
  if (is_modifier(code)) {
    if (pressed) down.insert(code);
    else down.erase(code);
    return KeyAction::Pass;
  }
  if (!pressed) return swallowed.erase(code) != 0 ? KeyAction::Swallow : KeyAction::Pass;
  if (!enabled || !is_chord(code, down)) return KeyAction::Pass;
  swallowed.insert(code);
  if (held) return KeyAction::Swallow;
  held = HeldChord{.mods = std::vector<std::uint32_t>(down.begin(), down.end()), .key = code};
  return KeyAction::Hold;
}

std::vector<KeyEvent> PasteGate::finish() {
  auto chord = std::exchange(held, std::nullopt);
  if (!chord) return {};
  std::vector<std::uint32_t> released;
  for (std::uint32_t m : chord->mods) {
    if (!down.contains(m)) released.push_back(m);
  }
  std::vector<KeyEvent> out;
  out.reserve(released.size() * 2 + 2);
  for (std::uint32_t m : released) out.emplace_back(m, true);
  out.emplace_back(chord->key, true);
  out.emplace_back(chord->key, false);
  for (auto it = released.rbegin(); it != released.rend(); ++it) out.emplace_back(*it, false);
  return out;
}

}  // namespace quillory::clipboard::model
