#pragma once

// The AI agent's input tools as scripts of synthetic input: the arguments of
// click, move_mouse, drag, scroll, wait, type_text and press_key (a JSON
// object) and the geometry of the agent's last screenshot become a list of
// steps (input events and pauses) for the agent input thread to play.
//
//   actions::Frame frame{.image_width = 1280, .image_height = 800};   // a full-display shot
//   auto script = actions::click(frame, args);   // {"x": 10, "y": 20, "count": 2}
//   if (!script) return script.error();          // a sentence for the agent
//
// Pointer positions are fractions 0..1 of the display the screenshot shows.
// Arguments are read in the order each function gives and the first bad one
// ends it; keys the tool does not know are ignored; a JSON null counts as a
// present key. Pure functions touching no device; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"
#include "core/service/wire.h"

namespace quillory_core::agent::actions {

namespace wire = quillory_core::service::wire;

// A pause of the input thread.
struct Wait {
  std::uint64_t ms = 0;
  bool operator==(const Wait&) const = default;
};

// One step of a script: an input event (only PointerMotion, PointerButton,
// Scroll, Key and Char are made here) or a pause.
using Step = std::variant<wire::InputEvent, Wait>;
using Script = std::vector<Step>;

template <class T>
using Result = std::expected<T, std::string>;

// Where the agent's last screenshot lies on its display (fractions of the
// display) and the pixel size of the image the agent received.
struct Frame {
  double x = 0.0;
  double y = 0.0;
  double width = 1.0;
  double height = 1.0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  bool operator==(const Frame&) const = default;

  // The part of this frame that the pixel rectangle (x, y, w, h) of its
  // image shows, cut at the image's edges first; its image size is left 0
  // for the next screenshot to fill. Fails with "the region must be at least
  // 16x16 pixels inside the WxH screenshot" when less than 16 × 16 pixels
  // remain, and for a frame without an image size.
  std::expected<Frame, std::string> sub(double x, double y, double w, double h) const;
};

// The smallest region a screenshot may be cut down to, in pixels per side.
inline constexpr double kMinRegionPixels = 16.0;

// Limits the agent is told about in its error texts.
inline constexpr std::size_t kMaxTextChars = 10000;
inline constexpr std::uint64_t kMaxWaitMs = 10000;
inline constexpr std::uint64_t kMaxHoldMs = 10000;
inline constexpr std::uint64_t kMaxClicks = 3;
inline constexpr std::uint64_t kMaxRepeat = 50;
inline constexpr std::int64_t kMaxScrollNotches = 50;
inline constexpr std::size_t kMaxModifiers = 4;
// Wheel units of one notch.
inline constexpr double kNotch = 100.0;
// The moves of a drag between its ends, the last on the target.
inline constexpr int kDragMoves = 15;

// The first 23 characters of every "no screenshot" error.
inline constexpr std::string_view kScreenshotFirst = "Take a screenshot first";

// The string under `key`: "missing string argument `key`" when absent or not a string.
Result<std::string> str_arg(const json::Value& args, std::string_view key);

// The centre of screenshot pixel (x_key, y_key) as fractions of the display.
// Without a frame "Take a screenshot first: x/y are pixels of the last
// screenshot." before anything is read; then "missing number argument `k`";
// then "(x, y) is outside the WxH screenshot".
Result<std::pair<double, double>> point(const std::optional<Frame>& frame, const json::Value& args,
                                        std::string_view x_key, std::string_view y_key);

// `button`: "left" (0; also when absent or not a string), "right" (1),
// "middle" (2); another string gives "unknown button "…" (left, right or middle)".
Result<std::uint8_t> button_arg(const json::Value& args);

// `script` between presses and (reverse) releases of `modifiers`, a list of
// at most four of "shift", "ctrl", "alt", "cmd", a repeated one counted
// once. Unchanged when `modifiers` is absent.
Result<Script> with_modifiers(Script script, const json::Value& args);

Result<Script> move_mouse(const std::optional<Frame>& frame, const json::Value& args);
// `x`, `y`, `button`, `count` (1 to 3; 0 and anything but a non-negative
// integer click once), `modifiers`.
Result<Script> click(const std::optional<Frame>& frame, const json::Value& args);
// `from_x`, `from_y`, `to_x`, `to_y`, `button`, `modifiers`: 36 steps.
Result<Script> drag(const std::optional<Frame>& frame, const json::Value& args);
// Optional `x` and `y` (both or neither), `dx` and `dy` in notches (integers
// within ±50; other values count as 0): one wheel step per notch.
Result<Script> scroll(const std::optional<Frame>& frame, const json::Value& args);
// `ms`, a non-negative integer, made 1..10000.
Result<Script> wait(const json::Value& args);
// `text` of at most 10000 characters; tab and line feed as keys, carriage
// returns dropped.
Result<Script> type_text(const json::Value& args);
// `keys` (a combination), `hold_ms` (0..10000), `repeat` (1..50).
Result<Script> press_key(const json::Value& args);

// Refuses `keys` when it quits or closes the application on a Mac (`mac`)
// or on another computer, unless `force` is true: "The shortcut <keys>
// quits or closes the app. Give force: true to send it."
Result<void> check_quit_shortcut(const json::Value& args, bool mac);

}  // namespace quillory_core::agent::actions
