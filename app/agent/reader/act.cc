#include "app/agent/reader/act.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/agent/reader/ax_act.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::account::ui {
namespace {

// Characters of a form field's name shown when it changed.
constexpr std::size_t kFieldNameChars = 80;
// Characters of the after value shown to the agent.
constexpr std::size_t kShownValueChars = 2000;

std::string stale(std::string_view reason) {
  return "STALE_OBSERVATION: " + std::string(reason) + "; observe_ui again.";
}

// The targets of `tree` whose node is `node`.
std::vector<const std::pair<std::size_t, Target>*> with_node(const ax::Tree& tree, const ax_linux::Node& node) {
  std::vector<const std::pair<std::size_t, Target>*> out;
  for (const auto& entry : tree.targets) {
    if (entry.second.node == node) out.push_back(&entry);
  }
  return out;
}

bool offers(const Target& t, std::string_view operation) {
  return std::find(t.operations.begin(), t.operations.end(), operation) != t.operations.end();
}

// The first form field of the observation that `fresh` no longer shows
// with the same value, as its refusal.
std::optional<std::string> changed_form_field(const ax::Tree& seen, const ax::Tree& fresh) {
  for (const auto& [index, field] : seen.targets) {
    if (!offers(field, "TYPE_TEXT")) continue;
    const bool kept = std::any_of(fresh.targets.begin(), fresh.targets.end(), [&](const auto& entry) {
      return entry.second.node == field.node && entry.second.value == field.value;
    });
    if (kept) continue;
    const std::string_view name = text::truncate_scalars(field.name, kFieldNameChars);
    if (text::trim(name).empty()) return stale("a form field changed");
    return stale("the form field " + text::quoted(name) + " changed");
  }
  return std::nullopt;
}

bool same_states(const ax::Element& a, const ax::Element& b) {
  return a.text == b.text && a.disabled == b.disabled && a.selected == b.selected && a.expanded == b.expanded &&
         a.checked == b.checked;
}

std::string folded(std::string_view s) { return text::to_lower(text::trim(s)); }

bool clicked(const ax::Tree& before, std::size_t before_index, const Target& target, const ax::Tree& after,
             const std::pair<std::size_t, Target>* found) {
  if (found == nullptr) return true;
  const Target& now = found->second;
  if (now.name != target.name || now.value != target.value) return true;
  if (before_index >= before.elements.size() || found->first >= after.elements.size()) return true;
  if (!same_states(before.elements[before_index], after.elements[found->first])) return true;
  return !same_content(before, after, false);
}

bool selected(std::string_view option, const ax::Element& element, const Target& now) {
  const std::string wanted = folded(option);
  if (wanted == folded(now.value) || wanted == folded(now.name)) return true;
  return element.text.find(text::trim(option)) != std::string::npos;
}

}  // namespace

std::expected<Fresh, std::string> validate(const Observation& observation, std::size_t index, const Target& target,
                                           const ax::Tree& fresh) {
  const ax::Tree& seen = observation.tree;
  if (seen.app != fresh.app || seen.window != fresh.window || !seen.window_node || !fresh.window_node ||
      *seen.window_node != *fresh.window_node) {
    return std::unexpected(stale("the front application or window changed"));
  }
  const auto matches = with_node(fresh, target.node);
  if (matches.empty()) return std::unexpected(std::string(kStaleGoneText));
  if (matches.size() > 1) {
    return std::unexpected("AMBIGUOUS_TARGET: " + std::to_string(matches.size()) +
                           " elements now have the identity of this element; observe_ui again and choose one.");
  }
  const auto& [fresh_index, now] = *matches.front();
  if (index >= seen.elements.size() || fresh_index >= fresh.elements.size() ||
      seen.elements[index].role != fresh.elements[fresh_index].role) {
    return std::unexpected(stale("the role of the element changed"));
  }
  if (fresh.elements[fresh_index].disabled) return std::unexpected(stale("the element is disabled"));
  if (now.password) return std::unexpected(stale("the element is a password field now"));
  if (now.name != target.name) return std::unexpected(stale("the label of the element changed"));
  if (now.value != target.value) return std::unexpected(stale("the value of the element changed"));
  if (now.operations != target.operations) return std::unexpected(stale("the actions of the element changed"));
  if (auto refusal = changed_form_field(seen, fresh)) return std::unexpected(std::move(*refusal));
  return Fresh{fresh_index, &now};
}

std::expected<Effective, std::string> effective(std::string_view operation, const ax::Element& element) {
  struct StateOperation {
    std::string_view word;
    std::optional<bool> ax::Element::*state;
    bool wanted;
  };
  static constexpr std::array<StateOperation, 4> kStateOperations = {{
      {"CHECK", &ax::Element::checked, true},
      {"UNCHECK", &ax::Element::checked, false},
      {"EXPAND", &ax::Element::expanded, true},
      {"COLLAPSE", &ax::Element::expanded, false},
  }};
  for (const auto& op : kStateOperations) {
    if (op.word != operation) continue;
    const std::optional<bool>& now = element.*op.state;
    if (!now) return std::unexpected(std::string(kNoStateText));
    if (*now == op.wanted) return Effective{NothingToDo{}};
    return Effective{std::string("CLICK")};
  }
  return Effective{std::string(operation)};
}

std::expected<void, std::string> execute(const Target& target, const ax_linux::Node& window,
                                         std::string_view operation, const std::optional<std::string>& text) {
  return ax_linux::act(target, window, operation, text);
}

Judged judge(const ax::Tree& before, std::size_t before_index, const Target& target, std::string_view operation,
             const std::optional<std::string>& text_arg, const ax::Tree& after) {
  const std::string_view typed = text_arg ? std::string_view(*text_arg) : std::string_view();
  const auto matches = with_node(after, target.node);
  const std::pair<std::size_t, Target>* found = matches.size() == 1 ? matches.front() : nullptr;
  // A target's index always lies inside its tree's elements; a read that
  // breaks that counts as not finding the element.
  if (found != nullptr && found->first >= after.elements.size()) found = nullptr;
  Judged out;
  out.found = found != nullptr;
  if (found != nullptr) out.index = found->first;
  const ax::Element* element = found ? &after.elements[found->first] : nullptr;
  const bool password = target.password || (found && found->second.password);

  if (!password) {
    if (operation == "CLICK") {
      out.verified = clicked(before, before_index, target, after, found);
    } else if (operation == "CHECK" || operation == "UNCHECK") {
      out.verified = element && element->checked == (operation == "CHECK");
    } else if (operation == "EXPAND" || operation == "COLLAPSE") {
      out.verified = element && element->expanded == (operation == "EXPAND");
    } else if (operation == "SELECT") {
      out.verified = element && selected(typed, *element, found->second);
    } else if (operation == "TYPE_TEXT") {
      out.verified = found && text::trim(found->second.value) == text::trim(typed);
    } else if (operation == "SCROLL" || operation == "SCROLL_UP") {
      out.verified = !same_content(before, after, true);
    }
  }

  out.outcome = {{"delivery", out.verified ? "verified" : "unverified"}};
  if (element != nullptr) {
    if (!password) out.outcome["value"] = std::string(text::truncate_scalars(found->second.value, kShownValueChars));
    if (element->checked) out.outcome["checked"] = *element->checked;
    if (element->expanded) out.outcome["expanded"] = *element->expanded;
  }
  if (auto kinds = surfaces(before, after); !kinds.empty()) out.outcome["surfaces"] = std::move(kinds);
  return out;
}

bool same_content(const ax::Tree& a, const ax::Tree& b, bool with_geometry) {
  if (a.app != b.app || a.window != b.window || a.window_node != b.window_node) return false;
  if (a.elements.size() != b.elements.size()) return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    const ax::Element& x = a.elements[i];
    const ax::Element& y = b.elements[i];
    if (x.role != y.role || !same_states(x, y)) return false;
    if (with_geometry && (x.x != y.x || x.y != y.y || x.w != y.w || x.h != y.h)) return false;
  }
  return true;
}

std::optional<std::string_view> surface_kind(std::string_view role) {
  struct Kind {
    std::string_view role, kind;
  };
  static constexpr std::array<Kind, 9> kKinds = {{
      {"Menu", "Menu"},
      {"MenuItem", "Menu"},
      {"PopupMenu", "PopupMenu"},
      {"Sheet", "Sheet"},
      {"Alert", "Alert"},
      {"Dialog", "Dialog"},
      {"AlertDialog", "AlertDialog"},
      {"Popover", "Popover"},
      {"Notification", "Notification"},
  }};
  for (const auto& k : kKinds) {
    if (k.role == role) return k.kind;
  }
  return std::nullopt;
}

std::vector<std::string> surfaces(const ax::Tree& before, const ax::Tree& after) {
  const auto count = [](const ax::Tree& tree, std::string_view kind) {
    return std::count_if(tree.elements.begin(), tree.elements.end(),
                         [&](const ax::Element& e) { return surface_kind(e.role) == kind; });
  };
  std::vector<std::string> out;
  for (const ax::Element& e : after.elements) {
    const auto kind = surface_kind(e.role);
    if (!kind || std::find(out.begin(), out.end(), *kind) != out.end()) continue;
    if (count(after, *kind) > count(before, *kind)) out.emplace_back(*kind);
  }
  return out;
}

}  // namespace quillory::account::ui
