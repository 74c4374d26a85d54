#pragma once

// The displays of this machine as an AI agent numbers them: position in the
// list plus 1, the primary display first. The list is never empty: without
// X outputs (Wayland, no xrandr) it is one display "Screen" of unknown size
// that stands for the whole desktop.
//
//   auto displays = screens::list();                     // blocks: run it on the blocking pool
//   auto screen = screens::pick(displays, n);            // or the agent's error text
//   result["displays"] = screens::describe(displays);
//
// Pure functions but list(), which runs xrandr; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"
#include "core/pipeline/command.h"

namespace quillory_core::agent::screens {

// Fractions of the bounding box of all displays.
struct Placement {
  double x = 0.0, y = 0.0, width = 1.0, height = 1.0;
  bool operator==(const Placement&) const = default;
};

// Desktop pixels.
struct Pixels {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const Pixels&) const = default;
};

struct Screen {
  std::optional<Placement> placement;  // none: the picture is the whole desktop
  std::string name;
  std::optional<Pixels> pixels;        // none: the picture is the whole desktop
  std::uint32_t width = 0, height = 0; // 0 when unknown
  bool primary = false;
  bool operator==(const Screen&) const = default;
};

// The name of the one display of a desktop whose outputs are unknown.
inline constexpr std::string_view kUnknownName = "Screen";

// The display list of `outputs` (as linux_displays gives them): primary
// first, the others in their order; one output is the whole desktop.
std::vector<Screen> from_outputs(const std::vector<pipeline::LinuxDisplay>& outputs);

// from_outputs of linux_displays(); blocks on xrandr.
std::vector<Screen> list();

// The display numbered `n` (from 1), or "This machine has one display. Use
// display 1, not N." / "This machine has K displays (1 to K); there is no
// display N.".
std::expected<Screen, std::string> pick(const std::vector<Screen>& displays, std::uint32_t n);

// [{"number", "name", "width", "height", "main"}, …], main for number 1 only.
json::Value describe(const std::vector<Screen>& displays);

}  // namespace quillory_core::agent::screens
