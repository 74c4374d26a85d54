#include "core/agent/screens.h"

#include <algorithm>

#include <fmt/format.h>

namespace quillory_core::agent::screens {

std::vector<Screen> from_outputs(const std::vector<pipeline::LinuxDisplay>& outputs) {
  double w = 0.0, h = 0.0;
  for (const auto& o : outputs) {
    w = std::max(w, static_cast<double>(o.x) + o.width);
    h = std::max(h, static_cast<double>(o.y) + o.height);
  }
  if (outputs.empty() || !(w > 0.0) || !(h > 0.0))
    return {Screen{.name = std::string(kUnknownName), .primary = true}};
  if (outputs.size() == 1) {
    const auto& o = outputs.front();
    return {Screen{.name = o.name, .width = o.width, .height = o.height, .primary = true}};
  }
  std::vector<Screen> out;
  out.reserve(outputs.size());
  for (const auto& o : outputs) {
    out.push_back(Screen{.placement = Placement{o.x / w, o.y / h, o.width / w, o.height / h},
                         .name = o.name,
                         .pixels = Pixels{o.x, o.y, o.width, o.height},
                         .width = o.width,
                         .height = o.height,
                         .primary = o.primary});
  }
  std::ranges::stable_partition(out, &Screen::primary);
  return out;
}

std::vector<Screen> list() { return from_outputs(pipeline::linux_displays()); }

std::expected<Screen, std::string> pick(const std::vector<Screen>& displays, std::uint32_t n) {
  if (n >= 1 && n <= displays.size()) return displays[n - 1];
  if (displays.size() == 1) return std::unexpected(fmt::format("This machine has one display. Use display 1, not {}.", n));
  return std::unexpected(fmt::format("This machine has {} displays (1 to {}); there is no display {}.", displays.size(),
                                     displays.size(), n));
}

json::Value describe(const std::vector<Screen>& displays) {
  json::Value out = json::Value::array();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    out.push_back(json::Value{
        {"number", i + 1}, {"name", d.name}, {"width", d.width}, {"height", d.height}, {"main", i == 0}});
  }
  return out;
}

}  // namespace quillory_core::agent::screens
