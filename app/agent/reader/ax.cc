#include "app/agent/reader/ax.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::account::ax {

namespace {

constexpr std::array<std::string_view, 4> kSurfaceNames = {"window", "menu_bar", "dock", "menu_bar_extras"};

struct NeutralName {
  std::string_view from;
  std::string_view to;
};
constexpr std::array<NeutralName, 9> kNeutralNames = {{
    {"Edit", "TextField"},
    {"Entry", "TextField"},
    {"TextBox", "TextField"},
    {"TextArea", "TextField"},
    {"SearchField", "TextField"},
    {"Label", "Text"},
    {"StaticText", "Text"},
    {"Hyperlink", "Link"},
    {"PushButton", "Button"},
}};

}  // namespace

std::optional<Surface> Surface::parse(std::string_view text) {
  for (std::size_t i = 0; i < kSurfaceNames.size(); ++i) {
    if (text == kSurfaceNames[i]) return Surface{static_cast<Kind>(i)};
  }
  return std::nullopt;
}

std::string_view Surface::name() const { return kSurfaceNames.at(kind); }

std::string Element::line() const {
  std::string out = fmt::format("{} {} ({},{}) {}x{}", role, text, x, y, w, h);
  if (disabled) out += " disabled";
  if (focused) out += " focused";
  return out;
}

const Node* Tree::node_of(std::size_t index) const {
  if (index >= element_nodes.size() || element_nodes[index] >= nodes.size()) return nullptr;
  return &nodes[element_nodes[index]];
}

std::string cut(std::string_view in) {
  std::string joined;
  std::size_t pos = 0;
  bool gap = false;
  while (pos < in.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(in, pos);
    if (text::is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !joined.empty()) joined += ' ';
    gap = false;
    joined.append(in.substr(start, pos - start));
  }
  if (text::count_scalars(joined) <= kTextChars) return joined;
  std::string out(text::truncate_scalars(joined, kTextChars - 1));
  out += "…";
  return out;
}

std::string element_text(const std::array<std::string_view, 3>& candidates, std::string_view value) {
  std::optional<std::string_view> label;
  for (std::string_view c : candidates) {
    if (!text::trim(c).empty()) {
      label = c;
      break;
    }
  }
  std::string out;
  if (label) out = text::quoted(cut(*label));
  if (!text::trim(value).empty() && (!label || value != *label)) {
    if (label) {
      out += " value=";
    }
    out += text::quoted(cut(value));
  }
  return out;
}

std::string role_name(std::string_view role) {
  while (role.starts_with("AX")) role.remove_prefix(2);
  for (const auto& n : kNeutralNames) {
    if (role == n.from) return std::string(n.to);
  }
  return std::string(role);
}

std::string answer(const Tree& tree, const std::optional<std::string_view>& query, const Frame& frame) {
  const std::string app = tree.app.empty() ? std::string("the front application") : tree.app;
  std::string out = tree.window.empty() ? "Elements of " + app
                                        : "Elements of the window " + text::quoted(tree.window) + " of " + app;
  out += fmt::format(" ({} of {} seen", tree.elements.size(), tree.seen);
  if (query) out += ", with " + text::quoted(*query);
  if (tree.cut) out += ", the list is cut";
  out += fmt::format(
      "). Each line: role, text, (x,y) of the centre and the size, in pixels of the last {}x{} screenshot; click "
      "an element at its centre.\n",
      frame.image_width, frame.image_height);
  if (tree.elements.empty()) return out + std::string(kNoElementText);
  for (const Element& e : tree.elements) {
    out += e.line();
    out += '\n';
  }
  return out;
}

std::pair<double, double> desktop_size(const std::vector<LinuxDisplay>& displays, const Frame& frame,
                                       const std::optional<Placement>& placement) {
  std::int64_t w = 0, h = 0;
  for (const LinuxDisplay& d : displays) {
    w = std::max<std::int64_t>(w, std::int64_t{d.x} + d.width);
    h = std::max<std::int64_t>(h, std::int64_t{d.y} + d.height);
  }
  if (!displays.empty() && w > 0 && h > 0) return {static_cast<double>(w), static_cast<double>(h)};
  const double pw = placement ? placement->width : 1.0;
  const double ph = placement ? placement->height : 1.0;
  return {frame.image_width / frame.width / pw, frame.image_height / frame.height / ph};
}

std::optional<std::string> surface_refusal(Surface surface) {
  if (surface.kind == Surface::window) return std::nullopt;
  return "The surface " + text::quoted(surface.name()) + " is only on macOS. Use surface \"window\" or the screenshot.";
}

}  // namespace quillory::account::ax
