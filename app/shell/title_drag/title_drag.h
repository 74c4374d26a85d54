#pragma once

// Title-bar drag areas: the page draws its own title bar and reports where it
// is (areas) and where its buttons are (holes); a primary press in an area but
// outside every hole is kept from the page, and a drag beyond the GTK drag
// threshold becomes a window move; a double click toggles maximize.
//
//   title_drag::set_drag_areas(app, "main", {{0, 0, 1200, 32}}, {{1100, 0, 100, 32}});
//
// Rectangles are in CSS pixels of the page; (px, py) is inside when
// x <= px < x + w and y <= py < y + h. Their JSON form is {"x","y","w","h"}
// (all four required) or an array of exactly four numbers.

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::shell {
class App;
}

namespace quillory::title_drag {

struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool contains(double px, double py) const { return x <= px && px < x + w && y <= py && py < y + h; }
};
constexpr auto json_shape(quillory_base::json::Tag<Rect>) {
  return json::record("Rect", json::req("x", &Rect::x), json::req("y", &Rect::y), json::req("w", &Rect::w),
                      json::req("h", &Rect::h));
}

// Replaces the areas and holes of the window `label`. Main thread (the
// command is synchronous); a missing window is ignored.
void set_drag_areas(shell::App& app, const std::string& label, std::vector<Rect> areas, std::vector<Rect> holes);

}  // namespace quillory::title_drag
