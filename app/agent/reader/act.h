#pragma once

// Acting on an element that an agent saw in an observation: the element is
// found again in a fresh read and refused when the screen no longer matches
// (validate), a state operation becomes the one click still needed or
// nothing (effective), the native operation runs (execute), and the reads
// before and after are compared for the agent's verdict (judge).
//
//   auto fresh = ui::validate(observation, index, target, fresh_tree);   // or a sentence
//   auto todo = ui::effective("CHECK", fresh_tree.elements[fresh->index]);
//   if (auto* word = std::get_if<std::string>(&todo)) ui::execute(*fresh->target, *fresh_tree.window_node, *word, text);
//   auto verdict = ui::judge(fresh_tree, fresh->index, target, "CHECK", text, after_tree);
//
// Refusals are sentences for the agent; those beginning
// "STALE_OBSERVATION:" or "AMBIGUOUS_TARGET:" tell it to observe again.
// Everything but execute is a pure function of its arguments and safe on
// any thread; execute blocks its thread for up to ax_linux::kActTime.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/agent/reader/ax.h"
#include "app/agent/reader/observation.h"
#include "base/json/json.h"

namespace quillory::account::ui {

inline constexpr std::string_view kStaleGoneText = "STALE_OBSERVATION: the element is gone; observe_ui again.";
inline constexpr std::string_view kNoStateText =
    "STALE_OBSERVATION: the element has no on/off or open state now; observe_ui again.";

// The element found again: its index in the fresh tree and its target there.
struct Fresh {
  std::size_t index = 0;
  const Target* target = nullptr;  // into the fresh tree
};

// Finds the element `index` of `observation`, whose target is `target`, in
// `fresh` (a native-mode read). Refuses, in this order: another front
// application or window; the element gone or its identity held by several
// elements; a changed role, a disabled element, a password field, a changed
// label, value or operation list; any form field of the observation whose
// value changed or that is gone. Comparisons are byte for byte.
std::expected<Fresh, std::string> validate(const Observation& observation, std::size_t index, const Target& target,
                                           const ax::Tree& fresh);

// Nothing to send: the element already shows the asked state.
struct NothingToDo {
  bool operator==(const NothingToDo&) const = default;
};
// What still has to be done for `operation` on `element`: "CLICK" for
// CHECK, UNCHECK, EXPAND or COLLAPSE when the state differs, nothing when
// it matches, kNoStateText (as an unexpected) when the element has no such
// state; any other word (the empty one too) unchanged.
using Effective = std::variant<std::string, NothingToDo>;
std::expected<Effective, std::string> effective(std::string_view operation, const ax::Element& element);

// Runs the native `operation` on `target` in `window` (ax_linux::act):
// blocking, at most ax_linux::kActTime. Success also when the action went
// out and its outcome is not known.
std::expected<void, std::string> execute(const Target& target, const ax_linux::Node& window,
                                         std::string_view operation, const std::optional<std::string>& text);

// The agent's view of an action's result.
struct Judged {
  bool found = false;      // exactly one target of the after read has the element's node
  std::size_t index = 0;   // that target's element index (only when found)
  quillory_base::json::Value outcome;  // "delivery", "value", "checked", "expanded", "surfaces"
  bool verified = false;
};

// Compares the read `before` (element `before_index` is the element acted
// on, `target` its target in the observation) with `after` for
// `operation` and `text` (absent counts as ""). Never fails: an element
// that vanished gives found false and its operation's verdict. Nothing of
// a password field's value is shown.
Judged judge(const ax::Tree& before, std::size_t before_index, const Target& target, std::string_view operation,
             const std::optional<std::string>& text, const ax::Tree& after);

// True when `a` and `b` show the same application, window and window node
// and element by element the same role, text and states (focus not
// compared), and with `with_geometry` the same centres and sizes.
bool same_content(const ax::Tree& a, const ax::Tree& b, bool with_geometry);

// The surface kind of a role ("Menu" for menus and their items, "Dialog",
// "Alert", …), or none.
std::optional<std::string_view> surface_kind(std::string_view role);
// The kinds with more elements in `after` than in `before`, in the order
// of each kind's first element in `after`.
std::vector<std::string> surfaces(const ax::Tree& before, const ax::Tree& after);

}  // namespace quillory::account::ui
