#pragma once

// What a forwarded game controller looks like on the wire, and the host's
// view of one virtual controller.
//
//   types::GamepadState s{.buttons = types::kButtonSouth, .left_y = types::vertical_from_sdl(-32768)};
//   json::write(s)   // {"buttons":1,"left_x":0,"left_y":32767,...,"right_trigger":0}
//   types::resolve_target(types::GamepadKind::Ds3, types::EmulationTarget::Auto)   // ResolvedTarget::Ds4
//
//   types::RecordingPad pad(types::GamepadKind::Xbox);
//   pad.apply(s);    // pad.applied() == 1, pad.last() == s
//
// Stick values are SDL's gamepad axes with the vertical ones negated, so up is
// positive on the wire; triggers are SDL's 0..32767 shifted down to 0..255.
// A `GamepadState` reads from an object with all seven members (in any order;
// other members are skipped) or from an array of exactly seven numbers. The
// two enums read only their exact texts (or {"text":null}). Plain values; any
// thread. A VirtualGamepad belongs to one owner that calls it from one thread
// at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory_core::input::types {

// Button bits of GamepadState::buttons. South is the bottom face button (A on
// an Xbox pad, cross on a Sony pad); bits 15..31 are 0 and ignored.
inline constexpr std::uint32_t kButtonSouth = 1u << 0;
inline constexpr std::uint32_t kButtonEast = 1u << 1;
inline constexpr std::uint32_t kButtonWest = 1u << 2;
inline constexpr std::uint32_t kButtonNorth = 1u << 3;
inline constexpr std::uint32_t kButtonLeftShoulder = 1u << 4;
inline constexpr std::uint32_t kButtonRightShoulder = 1u << 5;
inline constexpr std::uint32_t kButtonBack = 1u << 6;
inline constexpr std::uint32_t kButtonStart = 1u << 7;
inline constexpr std::uint32_t kButtonGuide = 1u << 8;
inline constexpr std::uint32_t kButtonLeftStick = 1u << 9;
inline constexpr std::uint32_t kButtonRightStick = 1u << 10;
inline constexpr std::uint32_t kButtonDpadUp = 1u << 11;
inline constexpr std::uint32_t kButtonDpadDown = 1u << 12;
inline constexpr std::uint32_t kButtonDpadLeft = 1u << 13;
inline constexpr std::uint32_t kButtonDpadRight = 1u << 14;
// Every bit the host looks at.
inline constexpr std::uint32_t kButtonMask = (1u << 15) - 1;

// A controller state. The all-zero state is the neutral controller: nothing
// pressed, sticks centred, triggers released. Every member is required on
// reading.
struct GamepadState {
  std::uint32_t buttons = 0;
  std::int16_t left_x = 0;   // right is positive
  std::int16_t left_y = 0;   // up is positive
  std::int16_t right_x = 0;
  std::int16_t right_y = 0;
  std::uint8_t left_trigger = 0;  // 0 released .. 255 fully pressed
  std::uint8_t right_trigger = 0;
  bool operator==(const GamepadState&) const = default;
};
constexpr auto json_shape(json::Tag<GamepadState>) {
  using G = GamepadState;
  return json::record("GamepadState", json::req("buttons", &G::buttons), json::req("left_x", &G::left_x),
                      json::req("left_y", &G::left_y), json::req("right_x", &G::right_x),
                      json::req("right_y", &G::right_y), json::req("left_trigger", &G::left_trigger),
                      json::req("right_trigger", &G::right_trigger));
}

// The kind of a physical controller. The first three are the Sony kinds;
// Unknown reports neither a vendor nor a product.
enum class GamepadKind : std::uint8_t { Ds3, Ds4, Ds5, Xbox, Standard, Unknown };
constexpr auto json_shape(json::Tag<GamepadKind>) {
  return json::names("GamepadKind", json::name(GamepadKind::Ds3, "Ds3"), json::name(GamepadKind::Ds4, "Ds4"),
                     json::name(GamepadKind::Ds5, "Ds5"), json::name(GamepadKind::Xbox, "Xbox"),
                     json::name(GamepadKind::Standard, "Standard"), json::name(GamepadKind::Unknown, "Unknown"));
}

// The virtual layout the viewer asks the host to emulate for one controller.
enum class EmulationTarget : std::uint8_t { Auto, Xbox360, Ds4 };
constexpr auto json_shape(json::Tag<EmulationTarget>) {
  return json::names("EmulationTarget", json::name(EmulationTarget::Auto, "auto"),
                     json::name(EmulationTarget::Xbox360, "xbox360"), json::name(EmulationTarget::Ds4, "ds4"));
}

// The layout the host actually builds. Slots are rebuilt when this changes,
// not when the kind or the requested target does.
enum class ResolvedTarget : std::uint8_t { Xbox360, Ds4 };

// xbox360 and ds4 are taken as asked; auto gives the DualShock 4 layout to the
// Sony kinds and the Xbox 360 layout to every other kind.
ResolvedTarget resolve_target(GamepadKind kind, EmulationTarget target);

// True for Ds3, Ds4 and Ds5.
bool is_sony(GamepadKind kind);

// The words of log lines: "Ds3" … "Unknown"; "Auto", "Xbox360", "Ds4".
std::string_view to_string(GamepadKind kind);
std::string_view to_string(EmulationTarget target);

// An SDL vertical stick value (down positive) as the wire's (up positive),
// saturating: -32768 gives 32767, 32767 gives -32767. Horizontal values cross
// unchanged.
std::int16_t vertical_from_sdl(std::int16_t sdl);

// An SDL trigger value (0..32767) as the wire's 0..255: shifted right by 7,
// 0 or below gives 0.
std::uint8_t trigger_from_sdl(std::int16_t sdl);

// A force-feedback request: strong low-frequency motor, weak high-frequency
// motor, each 0..255.
struct Rumble {
  std::uint8_t large = 0;
  std::uint8_t small = 0;
  bool operator==(const Rumble&) const = default;
};

// The source of a virtual controller's force-feedback requests.
class RumbleReader {
 public:
  virtual ~RumbleReader() = default;
  // Blocks until the next request; nothing once the source has ended.
  virtual std::optional<Rumble> next() = 0;
};

// A host virtual controller.
class VirtualGamepad {
 public:
  virtual ~VirtualGamepad() = default;
  // The kind of the viewer's controller this one was made for.
  virtual GamepadKind kind() const = 0;
  // Shows exactly `state`. Reports no failure: a state that cannot be
  // delivered is dropped.
  virtual void apply(const GamepadState& state) = 0;
  // Its force-feedback requests; none by default (and for a controller that
  // has none, or whose reader was already taken).
  virtual std::unique_ptr<RumbleReader> rumble_reader() { return nullptr; }
};

// A controller that touches no device and remembers what it was given: the
// host's stand-in when a real virtual controller cannot be made, so input for
// that slot is accepted and dropped without errors.
class RecordingPad final : public VirtualGamepad {
 public:
  explicit RecordingPad(GamepadKind kind) : kind_(kind) {}
  GamepadKind kind() const override { return kind_; }
  void apply(const GamepadState& state) override {
    ++applied_;
    last_ = state;
  }
  // Calls of apply so far.
  std::uint64_t applied() const { return applied_; }
  // The most recent state applied; nothing before the first.
  const std::optional<GamepadState>& last() const { return last_; }

 private:
  GamepadKind kind_;
  std::uint64_t applied_ = 0;
  std::optional<GamepadState> last_;
};

}  // namespace quillory_core::input::types
