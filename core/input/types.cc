#include "core/input/types.h"

namespace quillory_core::input::types {

ResolvedTarget resolve_target(GamepadKind kind, EmulationTarget target) {
  switch (target) {
    case EmulationTarget::Xbox360:
      return ResolvedTarget::Xbox360;
    case EmulationTarget::Ds4:
      return ResolvedTarget::Ds4;
    case EmulationTarget::Auto:
      break;
  }
  return is_sony(kind) ? ResolvedTarget::Ds4 : ResolvedTarget::Xbox360;
}

bool is_sony(GamepadKind kind) {
  return kind == GamepadKind::Ds3 || kind == GamepadKind::Ds4 || kind == GamepadKind::Ds5;
}

std::string_view to_string(GamepadKind kind) {
  switch (kind) {
    case GamepadKind::Ds3:
      return "Ds3";
    case GamepadKind::Ds4:
      return "Ds4";
    case GamepadKind::Ds5:
      return "Ds5";
    case GamepadKind::Xbox:
      return "Xbox";
    case GamepadKind::Standard:
      return "Standard";
    case GamepadKind::Unknown:
      break;
  }
  return "Unknown";
}

std::string_view to_string(EmulationTarget target) {
  switch (target) {
    case EmulationTarget::Xbox360:
      return "Xbox360";
    case EmulationTarget::Ds4:
      return "Ds4";
    case EmulationTarget::Auto:
      break;
  }
  return "Auto";
}

std::int16_t vertical_from_sdl(std::int16_t sdl) {
  // -(-32768) does not fit an i16: it saturates to 32767.
  return sdl == INT16_MIN ? INT16_MAX : static_cast<std::int16_t>(-sdl);
}

std::uint8_t trigger_from_sdl(std::int16_t sdl) {
  return sdl <= 0 ? 0 : static_cast<std::uint8_t>(sdl >> 7);
}

}  // namespace quillory_core::input::types
