#pragma once

// An observation: the agent's addressable snapshot of the front window. It
// is made from one accessibility read for every observe_ui call; later
// act_on_element calls name it by its id and an element by "e1", "e2", …,
// and the observation checks that the element still offers the operation.
//
//   auto mapping = ui::coordinates(screen);            // or the agent's error text
//   auto o = ui::Observation::make(std::move(tree), screen, *mapping, display, clock);
//   if (root) if (auto set = o.set_root(*root); !set) return set.error();
//   json::Value shown = o.answer();
//   auto chosen = o.target(args, clock);               // index and ui::Target, or a sentence
//
// An observation is a plain value without locks; its owner serialises
// access. Refusals are sentences for the agent; those beginning
// "STALE_OBSERVATION:" mean that the agent must observe again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/reader/ax.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/short_names.h"
#include "core/agent/screens.h"

namespace quillory::account::ui {

namespace screens = quillory_core::agent::screens;

// How long an observation serves actions after it was made.
inline constexpr std::chrono::seconds kObservationLife{600};
// Elements offering operations selected first; then others up to kMaxListed.
inline constexpr std::size_t kFirstPass = 300;
inline constexpr std::size_t kMaxListed = 350;
// Characters shown of a label, a value, a context and the root's label.
inline constexpr std::size_t kLabelChars = 500;
inline constexpr std::size_t kValueChars = 2000;
inline constexpr std::size_t kContextChars = 200;

inline constexpr std::string_view kNoDisplaySizeText =
    "The display size is unavailable; use screenshot and the existing screen tools.";
inline constexpr std::string_view kNotLastText =
    "STALE_OBSERVATION: this is not your last observation (a newer observe_ui or screenshot replaced it); observe_ui "
    "again.";
inline constexpr std::string_view kTooOldText =
    "STALE_OBSERVATION: the observation is older than 10 minutes; observe_ui again.";
inline constexpr std::string_view kBadElementText = "Invalid element_id; use an id from observe_ui.";
inline constexpr std::string_view kNoNativeText = "This element has no native actions. Use the screenshot tools.";
inline constexpr std::string_view kNoOperationText = "Missing operation";
inline constexpr std::string_view kNotOfferedText = "The operation is not offered for this element.";
inline constexpr std::string_view kBadRootText = "Invalid root; use an element id of the last observe_ui.";
inline constexpr std::string_view kRootNoFrameText = "The root element has no frame; observe_ui without root.";
inline constexpr std::string_view kRootElsewhereText = "The root element is on another display; observe_ui without root.";
inline constexpr std::string_view kRootGoneText =
    "STALE_OBSERVATION: the root element is gone; observe_ui again without root.";

// The mapping of a display into observation pixels: the whole display.
struct Coordinates {
  ax::Frame frame;  // (0, 0, 1, 1) of the display, its image the display's pixel size
  std::uint32_t width = 0, height = 0;
  bool operator==(const Coordinates&) const = default;
};

// The mapping of `screen` (only its pixel size is read), or
// kNoDisplaySizeText when either side is unknown.
std::expected<Coordinates, std::string> coordinates(const screens::Screen& screen);

// `text` without icon-font ligature words (lower-case ASCII letters, digits
// and "_", beginning with a letter and holding a "_": arrow_back), the
// remaining words joined with single spaces.
std::string without_icon_names(std::string_view text);

// The context label of each element of `tree`: a row holding it or a
// nearby text label, for options and for unnamed or editable controls
// with operations; empty for the rest.
std::vector<std::string> contexts(const ax::Tree& tree);

// A root element read out of an earlier observation.
struct Root {
  std::string role;
  std::optional<ax_linux::Node> node;  // when the element had a target
  std::int64_t x = 0, y = 0, w = 0, h = 0;
  std::uint32_t display = 0;
  bool operator==(const Root&) const = default;
};

// The root of an observation and its rectangle, bounds inclusive.
struct RootBox {
  std::size_t index = 0;
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const RootBox&) const = default;
};

// An element chosen for an action.
struct Chosen {
  std::size_t index = 0;
  const Target* target = nullptr;  // into the observation's tree
};

struct Observation {
  std::string id;  // 32 lower-case hex digits of 128 random bits
  screens::Screen screen;
  ax::Tree tree;
  std::vector<std::string> contexts;  // one per element
  std::optional<RootBox> root;
  rt::Clock::time_point created{};
  Coordinates coordinates;
  std::uint32_t display = 1;

  // A new observation of `tree` with a fresh id, its contexts and the
  // creation time; no root.
  static Observation make(ax::Tree tree, const screens::Screen& screen, const Coordinates& coordinates,
                          std::uint32_t display, const rt::Clock& clock);

  // The target of element `index`, or null.
  const Target* target_of(std::size_t index) const;
  // The element's name: its target's name without icon words, else (blank
  // or no target) its context label.
  std::string name(std::size_t index) const;
  // The operations element `index` offers, in the vocabulary's order;
  // empty: it cannot be acted on. Outside the root nothing is offered.
  std::vector<std::string> offered(std::size_t index) const;
  // True when a pointer click at the centre stands in for a missing native
  // click of a row, cell or list or tree item with a name.
  bool pointer_click(std::size_t index) const;

  // Checks act_on_element's arguments ("observation_id", "element_id",
  // "operation") against this observation, in that order; the first
  // failure is the answer. An observation exactly kObservationLife old is
  // still accepted.
  std::expected<Chosen, std::string> target(const json::Value& args, const rt::Clock& clock) const;

  // The observe_ui answer (without the timing and screen keys the tool adds).
  json::Value answer() const;

  // Element `element_id` of this observation as a root for the next one.
  std::expected<Root, std::string> root_of(std::string_view element_id) const;
  // Finds `root` here (by node, else by role and a frame within 4 pixels)
  // and restricts the observation to it. Leaves the observation unchanged
  // on failure.
  std::expected<void, std::string> set_root(const Root& root);

  // After an action that left the screen in place: element `index` takes
  // the text and states of element `fresh_index` of `fresh`, and its target
  // the fresh value, when both name the same accessible object and neither
  // is a password field. Silent when that does not hold.
  void absorb(std::size_t index, const ax::Tree& fresh, std::size_t fresh_index);
};

}  // namespace quillory::account::ui
