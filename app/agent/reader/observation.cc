#include "app/agent/reader/observation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <span>

#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/secret.h"

namespace quillory::account::ui {

namespace {

using namespace std::string_view_literals;

constexpr std::array kScrollRoles = {"List"sv,     "Grid"sv,     "Tree"sv,     "Pane"sv,       "Table"sv,
                                     "Outline"sv,  "WebArea"sv,  "DataGrid"sv, "Document"sv,   "Viewport"sv,
                                     "ScrollArea"sv, "ScrollPane"sv, "DocumentWeb"sv};
constexpr std::array kExpandRoles = {"Row"sv,         "ComboBox"sv,    "TreeItem"sv,
                                     "MenuItem"sv,    "MenuButton"sv,  "OutlineRow"sv,
                                     "PopUpButton"sv, "SplitButton"sv, "DisclosureTriangle"sv};
constexpr std::array kPointerRoles = {"Row"sv,      "Cell"sv,     "TableRow"sv, "DataItem"sv,
                                      "ListItem"sv, "TreeItem"sv, "TableCell"sv};
constexpr std::array kRowRoles = {"ListItem"sv, "DataItem"sv, "TableRow"sv, "Row"sv};
constexpr std::array kPositions = {"top left"sv,    "top center"sv,    "top right"sv,
                                   "middle left"sv, "middle center"sv, "middle right"sv,
                                   "bottom left"sv, "bottom center"sv, "bottom right"sv};

// Context labels from nearby texts are at most this long, and the search
// backwards looks at this many elements.
constexpr std::size_t kNearbyLabelChars = 120;
constexpr std::size_t kLookBack = 6;
// Parent links climbed from an unselected element to a selected ancestor.
constexpr std::size_t kMaxClimb = 257;
// How far a root's frame may move and still be the same element.
constexpr std::int64_t kRootSlack = 4;

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::string first_chars(std::string_view s, std::size_t n) { return std::string(text::truncate_scalars(s, n)); }

bool has_letter_or_digit(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = text::next_scalar(s, pos);
    if (text::is_alphabetic(c) || text::is_numeric(c)) return true;
  }
  return false;
}

// An element's frame from its centre and size, halves toward zero.
struct Box {
  std::int64_t left, top, right, bottom;
};
Box box_of(const ax::Element& e) {
  const std::int64_t left = e.x - e.w / 2, top = e.y - e.h / 2;
  return {left, top, left + e.w, top + e.h};
}

bool centred_in(const ax::Element& e, std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom) {
  return left <= e.x && e.x <= right && top <= e.y && e.y <= bottom;
}

// The label of an element text: the quoted label without its quotes and
// without a " value=" part.
std::string clean(std::string_view s) {
  s = text::trim(s);
  if (s.starts_with('"')) s.remove_prefix(1);
  if (auto at = s.find("\" value="); at != std::string_view::npos) {
    s = s.substr(0, at);
  } else if (s.ends_with('"')) {
    s.remove_suffix(1);
  }
  return std::string(text::trim(s));
}

// "e" and an unsigned decimal N (one leading "+" allowed) with 1 <= N <=
// count: the index N - 1.
std::optional<std::size_t> element_index(std::string_view id, std::size_t count) {
  if (!id.starts_with('e')) return std::nullopt;
  id.remove_prefix(1);
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  if (std::from_chars(id.data(), id.data() + id.size(), n).ec != std::errc{}) return std::nullopt;
  if (n < 1 || n > count) return std::nullopt;
  return static_cast<std::size_t>(n - 1);
}

const Target* find_target(const ax::Tree& tree, std::size_t index) {
  auto it = std::lower_bound(tree.targets.begin(), tree.targets.end(), index,
                             [](const auto& entry, std::size_t i) { return entry.first < i; });
  return it != tree.targets.end() && it->first == index ? &it->second : nullptr;
}

// A "Text" element's label as a context candidate.
std::string label_candidate(const ax::Element& e) { return without_icon_names(clean(e.text)); }

std::string enclosing_row(const ax::Tree& tree, std::size_t i) {
  const ax::Element& me = tree.elements[i];
  std::optional<std::size_t> best;
  for (std::size_t j = 0; j < tree.elements.size(); ++j) {
    const ax::Element& row = tree.elements[j];
    if (j == i || !one_of(row.role, kRowRoles)) continue;
    const Box b = box_of(row);
    if (!centred_in(me, b.left, b.top, b.right, b.bottom)) continue;
    if (!best || row.w * row.h < tree.elements[*best].w * tree.elements[*best].h) best = j;
  }
  if (!best) return {};
  return first_chars(clean(tree.elements[*best].text), kContextChars);
}

std::optional<std::string> label_before(const ax::Tree& tree, std::size_t i) {
  const Box me = box_of(tree.elements[i]);
  for (std::size_t back = 1; back <= kLookBack && back <= i; ++back) {
    const ax::Element& e = tree.elements[i - back];
    if (e.role != "Text") continue;
    std::string candidate = label_candidate(e);
    if (!has_letter_or_digit(candidate)) continue;
    const Box k = box_of(e);
    const bool above = k.bottom <= me.top + 4 && me.top - k.bottom <= 120;
    const bool left = k.right <= me.left + 4 && k.top < me.bottom && k.bottom > me.top && me.left - k.right <= 300;
    if (text::count_scalars(candidate) <= kNearbyLabelChars && (above || left)) return candidate;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string best_label(const ax::Tree& tree, std::size_t i) {
  const Box me = box_of(tree.elements[i]);
  std::optional<std::int64_t> best_score;
  std::string best;
  for (const ax::Element& e : tree.elements) {
    if (e.role != "Text") continue;
    std::string candidate = label_candidate(e);
    if (candidate.empty() || text::count_scalars(candidate) > kNearbyLabelChars || !has_letter_or_digit(candidate)) {
      continue;
    }
    const Box k = box_of(e);
    std::int64_t score = 0;
    if (k.bottom <= me.top + 4 && me.top - k.bottom <= 48 && k.left < me.right && me.left < k.right) {
      score = std::max<std::int64_t>(me.top - k.bottom, 0) + std::llabs(k.left - me.left) / 4;
    } else if (k.right <= me.left + 4 && me.left - k.right <= 200 && k.top < me.bottom && k.bottom > me.top) {
      score = std::max<std::int64_t>(me.left - k.right, 0) + 20;
    } else {
      continue;
    }
    if (!best_score || score < *best_score) {
      best_score = score;
      best = std::move(candidate);
    }
  }
  return best;
}

std::string context_of(const ax::Tree& tree, std::size_t i) {
  const ax::Element& e = tree.elements[i];
  if (e.role == "Option") return first_chars(clean(e.text), kContextChars);
  const Target* t = find_target(tree, i);
  if (t == nullptr || t->operations.empty()) return {};
  if (!blank(without_icon_names(t->name)) && !contains(t->operations, "TYPE_TEXT")) return {};
  if (std::string row = enclosing_row(tree, i); !row.empty()) return row;
  if (auto before = label_before(tree, i)) return *before;
  return best_label(tree, i);
}

std::string new_id() {
  std::array<std::uint8_t, 16> bits{};
  quillory_core::crypto::random_bytes(bits);
  return text::hex_encode(bits);
}

std::string element_id(std::size_t index) { return "e" + std::to_string(index + 1); }

}  // namespace

std::expected<Coordinates, std::string> coordinates(const screens::Screen& screen) {
  if (screen.width == 0 || screen.height == 0) return std::unexpected(std::string(kNoDisplaySizeText));
  return Coordinates{.frame = ax::Frame{.image_width = screen.width, .image_height = screen.height},
                     .width = screen.width,
                     .height = screen.height};
}

std::string without_icon_names(std::string_view in) {
  const auto icon_word = [](std::string_view w) {
    if (w.find('_') == std::string_view::npos || w.empty() || w[0] < 'a' || w[0] > 'z') return false;
    return std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
  };
  std::string out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t start = pos, end = pos;
    // One word: up to the next white space.
    while (end < in.size()) {
      std::size_t next = end;
      if (text::is_white_space(text::next_scalar(in, next))) break;
      end = next;
    }
    const std::string_view word = in.substr(start, end - start);
    if (!word.empty() && !icon_word(word)) {
      if (!out.empty()) out += ' ';
      out.append(word);
    }
    pos = end;
    if (pos < in.size()) text::next_scalar(in, pos);  // the white space itself
  }
  return out;
}

std::vector<std::string> contexts(const ax::Tree& tree) {
  std::vector<std::string> out;
  out.reserve(tree.elements.size());
  for (std::size_t i = 0; i < tree.elements.size(); ++i) out.push_back(context_of(tree, i));
  return out;
}

Observation Observation::make(ax::Tree tree, const screens::Screen& screen, const Coordinates& coordinates,
                              std::uint32_t display, const rt::Clock& clock) {
  Observation o;
  o.id = new_id();
  o.screen = screen;
  o.contexts = ui::contexts(tree);
  o.tree = std::move(tree);
  o.created = clock.now();
  o.coordinates = coordinates;
  o.display = display;
  return o;
}

const Target* Observation::target_of(std::size_t index) const { return find_target(tree, index); }

std::string Observation::name(std::size_t index) const {
  if (const Target* t = target_of(index)) {
    std::string n = without_icon_names(t->name);
    if (!blank(n)) return n;
  }
  return index < contexts.size() ? contexts[index] : std::string();
}

bool Observation::pointer_click(std::size_t index) const {
  const ax::Element& e = tree.elements[index];
  const Target* t = target_of(index);
  return !e.disabled && one_of(e.role, kPointerRoles) && t != nullptr && !t->password && !blank(name(index)) &&
         !contains(t->operations, "CLICK");
}

std::vector<std::string> Observation::offered(std::size_t index) const {
  const ax::Element& e = tree.elements[index];
  if (root && index != root->index && !centred_in(e, root->left, root->top, root->right, root->bottom)) return {};
  const Target* t = target_of(index);
  std::vector<std::string> out;
  if (t != nullptr && !e.disabled && !t->password && text::count_scalars(t->name) <= kLabelChars &&
      text::count_scalars(t->value) <= kValueChars && !blank(name(index))) {
    out = t->operations;
  }
  if (pointer_click(index)) out.emplace_back("CLICK");
  if (!e.disabled && e.w >= 120 && e.h >= 80 && one_of(e.role, kScrollRoles) && t != nullptr && !t->password) {
    out.emplace_back("SCROLL");
    out.emplace_back("SCROLL_UP");
  }
  const bool click = contains(out, "CLICK");
  if (click && e.checked.has_value()) {
    out.emplace_back("CHECK");
    out.emplace_back("UNCHECK");
  }
  if (click && t != nullptr && contains(t->operations, "CLICK") &&
      (e.expanded == true || (e.expanded == false && one_of(e.role, kExpandRoles)))) {
    out.emplace_back("EXPAND");
    out.emplace_back("COLLAPSE");
  }
  return out;
}

std::expected<Chosen, std::string> Observation::target(const json::Value& args, const rt::Clock& clock) const {
  const auto string_at = [&](const char* key) -> const std::string* {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* observation = string_at("observation_id");
  if (observation == nullptr || *observation != id) return std::unexpected(std::string(kNotLastText));
  if (clock.now() - created > kObservationLife) return std::unexpected(std::string(kTooOldText));
  const std::string* element = string_at("element_id");
  const auto index = element ? element_index(*element, tree.elements.size()) : std::nullopt;
  if (!index) return std::unexpected(std::string(kBadElementText));
  const Target* t = target_of(*index);
  if (t == nullptr) return std::unexpected(std::string(kNoNativeText));
  const std::string* operation = string_at("operation");
  if (operation == nullptr) return std::unexpected(std::string(kNoOperationText));
  if (!contains(offered(*index), *operation)) return std::unexpected(std::string(kNotOfferedText));
  return Chosen{*index, t};
}

std::expected<Root, std::string> Observation::root_of(std::string_view element_id) const {
  const auto index = element_index(element_id, tree.elements.size());
  if (!index) return std::unexpected(std::string(kBadRootText));
  const ax::Element& e = tree.elements[*index];
  if (e.w <= 0 || e.h <= 0) return std::unexpected(std::string(kRootNoFrameText));
  Root r{.role = e.role, .x = e.x, .y = e.y, .w = e.w, .h = e.h, .display = display};
  if (const Target* t = target_of(*index)) r.node = t->node;
  return r;
}

std::expected<void, std::string> Observation::set_root(const Root& r) {
  if (r.display != display) return std::unexpected(std::string(kRootElsewhereText));
  std::optional<std::size_t> found;
  if (r.node) {
    std::size_t matches = 0;
    for (const auto& [i, t] : tree.targets) {
      if (t.node == *r.node) {
        ++matches;
        found = i;
      }
    }
    if (matches != 1) found.reset();
  }
  if (!found) {
    const auto near = [](std::int64_t a, std::int64_t b) { return std::llabs(a - b) <= kRootSlack; };
    for (std::size_t i = 0; i < tree.elements.size() && !found; ++i) {
      const ax::Element& e = tree.elements[i];
      if (e.role == r.role && near(e.x, r.x) && near(e.y, r.y) && near(e.w, r.w) && near(e.h, r.h)) found = i;
    }
  }
  if (!found || *found >= tree.elements.size()) return std::unexpected(std::string(kRootGoneText));
  const Box b = box_of(tree.elements[*found]);
  root = RootBox{*found, b.left, b.top, b.right, b.bottom};
  return {};
}

void Observation::absorb(std::size_t index, const ax::Tree& fresh, std::size_t fresh_index) {
  const Target* fresh_target = find_target(fresh, fresh_index);
  if (fresh_target == nullptr || fresh_index >= fresh.elements.size()) return;
  auto it = std::lower_bound(tree.targets.begin(), tree.targets.end(), index,
                             [](const auto& entry, std::size_t i) { return entry.first < i; });
  if (it != tree.targets.end() && it->first == index) {
    Target& mine = it->second;
    if (mine.node != fresh_target->node || mine.password || fresh_target->password) return;
    mine.value = fresh_target->value;
  }
  if (index >= tree.elements.size()) return;
  const ax::Element& from = fresh.elements[fresh_index];
  ax::Element& to = tree.elements[index];
  to.text = from.text;
  to.selected = from.selected;
  to.expanded = from.expanded;
  to.checked = from.checked;
}

json::Value Observation::answer() const {
  const std::size_t n = tree.elements.size();
  const auto in_scope = [&](std::size_t i) {
    return !root || i == root->index ||
           centred_in(tree.elements[i], root->left, root->top, root->right, root->bottom);
  };
  std::vector<std::vector<std::string>> ops(n);
  for (std::size_t i = 0; i < n; ++i) ops[i] = offered(i);

  // Selection: elements that can be acted on first, then the rest in scope.
  std::vector<bool> selected(n, false);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n && count < kFirstPass; ++i) {
    if (!ops[i].empty()) {
      selected[i] = true;
      ++count;
    }
  }
  for (std::size_t i = 0; i < n && count < kMaxListed; ++i) {
    if (in_scope(i) && !selected[i]) {
      selected[i] = true;
      ++count;
    }
  }
  bool truncated = tree.cut;
  for (std::size_t i = 0; i < n; ++i) truncated = truncated || (in_scope(i) && !selected[i]);
  for (const auto& [i, t] : tree.targets) {
    truncated = truncated || (!t.password && (text::count_scalars(t.name) > kLabelChars ||
                                              text::count_scalars(t.value) > kValueChars));
  }

  // Chrome: once any element's node is marked, the unmarked ones are chrome.
  std::vector<bool> chrome(n, false);
  bool any_marked = false;
  for (std::size_t i = 0; i < n; ++i) any_marked = any_marked || (tree.node_of(i) && tree.node_of(i)->marker);
  if (any_marked) {
    for (std::size_t i = 0; i < n; ++i) chrome[i] = !(tree.node_of(i) && tree.node_of(i)->marker);
  }

  // Cut children: a selected ancestor of an unselected element in scope.
  std::vector<bool> children_cut(n, false);
  if (!tree.nodes.empty() && tree.element_nodes.size() == n) {
    std::vector<std::optional<std::size_t>> element_of(tree.nodes.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t node = tree.element_nodes[i];
      if (node < element_of.size() && !element_of[node]) element_of[node] = i;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!in_scope(i) || selected[i] || tree.element_nodes[i] >= tree.nodes.size()) continue;
      std::size_t node = tree.element_nodes[i];
      for (std::size_t step = 0; step < kMaxClimb && tree.nodes[node].parent; ++step) {
        node = *tree.nodes[node].parent;
        if (node >= tree.nodes.size()) break;
        if (element_of[node] && selected[*element_of[node]]) {
          children_cut[*element_of[node]] = true;
          break;
        }
      }
    }
  }

  // The box the listed elements cover, for their rough positions.
  std::optional<Box> listing;
  const auto dw = static_cast<std::int64_t>(coordinates.width), dh = static_cast<std::int64_t>(coordinates.height);
  for (std::size_t i = 0; i < n; ++i) {
    const ax::Element& e = tree.elements[i];
    if (!selected[i] || e.w <= 0 || e.h <= 0) continue;
    const Box b{std::max<std::int64_t>(e.x - e.w / 2, 0), std::max<std::int64_t>(e.y - e.h / 2, 0),
                std::min<std::int64_t>(e.x + e.w / 2, dw), std::min<std::int64_t>(e.y + e.h / 2, dh)};
    if (b.left >= b.right || b.top >= b.bottom) continue;
    if (!listing) {
      listing = b;
    } else {
      listing = Box{std::min(listing->left, b.left), std::min(listing->top, b.top), std::max(listing->right, b.right),
                    std::max(listing->bottom, b.bottom)};
    }
  }
  const bool box_valid = listing && listing->left < listing->right && listing->top < listing->bottom;

  json::Value elements = json::Value::array();
  std::string remembered;
  for (std::size_t i = 0; i < n; ++i) {
    if (!selected[i]) continue;
    const ax::Element& e = tree.elements[i];
    const Target* t = target_of(i);
    const std::string label = first_chars(t ? name(i) : e.text, kLabelChars);
    const std::string value = t ? first_chars(t->value, kValueChars) : std::string();
    const std::string shown(blank(label) ? text::trim(value) : text::trim(label));
    const bool is_root = root && root->index == i;
    const bool duplicate = e.role == "Text" && !remembered.empty() && remembered.find(shown) != std::string::npos;
    const bool listed = !ops[i].empty() || is_root || children_cut[i] || (!shown.empty() && !duplicate && e.role != "Splitter");
    if (!(duplicate && !listed)) remembered = shown;
    if (!listed) continue;

    json::Value item = {{"id", element_id(i)}, {"role", e.role},          {"label", label},
                        {"value", value},      {"actions", ops[i]},       {"enabled", !e.disabled}};
    const std::string_view context = i < contexts.size() ? text::trim(contexts[i]) : std::string_view();
    if (!context.empty() && context != text::trim(label)) item["context"] = std::string(context);
    if (e.focused) item["focused"] = true;
    if (chrome[i]) item["chrome"] = true;
    if (e.expanded) item["expanded"] = *e.expanded;
    if (e.selected) item["selected"] = true;
    if (e.checked) item["checked"] = *e.checked;
    if (children_cut[i]) item["children_cut"] = true;
    if (t && t->password) item["password"] = true;
    if (box_valid && e.w >= 1 && e.h >= 1) {
      const Box& b = *listing;
      if (!centred_in(e, b.left, b.top, b.right, b.bottom)) {
        item["position"] = "off screen";
      } else {
        const std::int64_t row = std::min<std::int64_t>((e.y - b.top) * 3 / std::max<std::int64_t>(b.bottom - b.top, 1), 2);
        const std::int64_t col = std::min<std::int64_t>((e.x - b.left) * 3 / std::max<std::int64_t>(b.right - b.left, 1), 2);
        item["position"] = std::string(kPositions[static_cast<std::size_t>(row * 3 + col)]);
      }
    }
    elements.push_back(std::move(item));
  }

  json::Value out = {
      {"observation_id", id},
      {"app", tree.app},
      {"window", tree.window},
      {"display", display},
      {"elements", std::move(elements)},
      {"truncated", truncated},
      {"expires_in_ms", std::chrono::duration_cast<std::chrono::milliseconds>(kObservationLife).count()},
      {"text", std::to_string(n) + " elements of " + tree.app + " / " + tree.window +
                   ". Use act_on_element with observation_id and element_id. The observation serves several actions "
                   "until your next observe_ui (at most 10 minutes); each action checks the element again."},
  };
  if (tree.surface.kind != ax::Surface::window) out["surface"] = std::string(tree.surface.name());
  if (root) {
    const Target* t = target_of(root->index);
    out["root"] = {{"id", element_id(root->index)},
                   {"label", first_chars(t ? name(root->index) : tree.elements[root->index].text, kContextChars)}};
  }
  return out;
}

}  // namespace quillory::account::ui
