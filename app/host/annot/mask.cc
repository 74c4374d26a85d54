#include "app/host/annot/mask.h"

#include <gdk/gdk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace quillory::annot {
namespace {

// The overlay page's painting constants (its paint routine).
constexpr double kRefMax = 65535;
constexpr double kArrowSide = std::numbers::pi / 7;
constexpr double kLabelHeight = 22;
constexpr double kLabelOffset = 10;
constexpr double kLabelPad = 7;
// The page's label font, "600 12px Inter, system-ui, sans-serif".
constexpr char kLabelFont[] = "Inter, system-ui, sans-serif 12px";

using Point = std::pair<double, double>;

struct Painter {
  cairo_t* cr;
  double width, height;

  Point at(double x, double y) const { return {x / kRefMax * width, y / kRefMax * height}; }

  std::vector<Point> points(const std::vector<std::uint16_t>& run) const {
    std::vector<Point> out;
    for (std::size_t i = 0; i + 1 < run.size(); i += 2) out.push_back(at(run[i], run[i + 1]));
    return out;
  }

  void line(const std::vector<Point>& pts) const {
    if (pts.empty()) return;
    cairo_move_to(cr, pts[0].first, pts[0].second);
    // A single point: a tiny segment, so that the round cap makes a dot.
    if (pts.size() == 1) cairo_line_to(cr, pts[0].first + 0.01, pts[0].second);
    for (std::size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr, pts[i].first, pts[i].second);
    cairo_stroke(cr);
  }

  void arrow(const std::vector<Point>& pts, double line_width) const {
    if (pts.size() < 2) return;
    const auto [x0, y0] = pts.front();
    const auto [x1, y1] = pts.back();
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
    const double length = std::hypot(x1 - x0, y1 - y0);
    if (length < 1) return;
    const double head = std::min(0.6 * length, std::max(12.0, 4 * line_width));
    const double angle = std::atan2(y1 - y0, x1 - x0);
    cairo_move_to(cr, x1, y1);
    cairo_line_to(cr, x1 - head * std::cos(angle - kArrowSide), y1 - head * std::sin(angle - kArrowSide));
    cairo_line_to(cr, x1 - head * std::cos(angle + kArrowSide), y1 - head * std::sin(angle + kArrowSide));
    cairo_close_path(cr);
    cairo_fill(cr);
  }

  void stroke(const store::StrokeView& s) const {
    const double line_width = std::max(1.0, s.width / 1000.0 * height);
    cairo_set_line_width(cr, line_width);
    if (s.tool == store::kArrowTool) {
      std::vector<std::uint16_t> joined;
      for (const auto& run : s.runs) joined.insert(joined.end(), run.begin(), run.end());
      arrow(points(joined), line_width);
      return;
    }
    for (const auto& run : s.runs) line(points(run));
  }

  // The pill beside the tip, as wide as the text and its padding.
  void label(const std::string& text, Point tip) const {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(kLabelFont);
    pango_font_description_set_weight(font, PANGO_WEIGHT_SEMIBOLD);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    const double w = static_cast<double>(logical.width) / PANGO_SCALE + 2 * kLabelPad;
    const double x = tip.first + kLabelOffset;
    const double y = tip.second + kLabelOffset;
    const double r = kLabelHeight / 2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -std::numbers::pi / 2, std::numbers::pi / 2);
    cairo_arc(cr, x + r, y + r, r, std::numbers::pi / 2, 3 * std::numbers::pi / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
};

bool shows(const store::StrokeView& s) { return !s.fade_ms || *s.fade_ms > 0; }

}  // namespace

Region ink_mask(const std::vector<InkView>& inks, int width, int height) {
  if (width <= 0 || height <= 0) return Region(cairo_region_create());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  const Painter p{.cr = cr, .width = static_cast<double>(width), .height = static_cast<double>(height)};
  for (const auto& ink : inks) {
    for (const auto& s : ink.strokes) {
      if (shows(s)) p.stroke(s);
    }
  }
  for (const auto& ink : inks) {
    if (ink.label.empty() || !ink.tip || ink.strokes.empty() || !shows(ink.strokes.back())) continue;
    p.label(ink.label, p.at(ink.tip->first, ink.tip->second));
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  Region region(gdk_cairo_region_create_from_surface(surface));
  cairo_surface_destroy(surface);
  return region;
}

}  // namespace quillory::annot
