#pragma once

// The GTK half of the title-bar drag areas: the areas live on the web view
// object under "quillory-title-drag"; three signal handlers on the web view
// watch the primary button.
//
// Thread: GTK main thread only.

#include <cstdint>
#include <vector>

#include "app/shell/title_drag/title_drag.h"

typedef struct _WebKitWebView WebKitWebView;

namespace quillory::title_drag::linux {

// Object data key of the areas on the WebKitWebView.
inline constexpr const char kDataKey[] = "quillory-title-drag";
// Drag threshold when GTK has no default settings.
inline constexpr int kDefaultThreshold = 8;
// The zoom level is taken as at least this, so a bogus zoom cannot blow up
// the page point.
inline constexpr double kMinZoom = 0.01;

// Stores the rectangles, installing the handlers on first use.
void set(WebKitWebView* view, std::vector<Rect> areas, std::vector<Rect> holes);

// The page point of a root (screen) position, given the screen origin of the
// web view's window and its zoom level.
struct Point {
  double x = 0;
  double y = 0;
};
Point page_point(double root_x, double root_y, double origin_x, double origin_y, double zoom);

// What a press at page point `p` means.
enum class Hit { Outside, Hole, Area };
Hit hit(const std::vector<Rect>& areas, const std::vector<Rect>& holes, Point p);

// Whether a motion from the press to (x, y) has gone far enough to start a move.
bool past_threshold(double press_x, double press_y, double x, double y, int threshold);

// A root coordinate as the integer gtk_window_begin_move_drag wants:
// saturated to 32 bits, NaN as 0.
std::int32_t to_int(double v);

}  // namespace quillory::title_drag::linux
