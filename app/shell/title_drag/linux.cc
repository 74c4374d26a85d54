#include "app/shell/title_drag/linux.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace quillory::title_drag::linux {
namespace {

constexpr guint kPrimary = 1;

// Shared by the object data of the web view and its three handlers; only the
// main thread touches it, and never across a callback.
struct Areas {
  std::vector<Rect> areas;
  std::vector<Rect> holes;
  std::optional<Point> pending;  // root position of a swallowed primary press
  int threshold = kDefaultThreshold;
};
using Shared = std::shared_ptr<Areas>;

void free_shared(gpointer data, GClosure*) { delete static_cast<Shared*>(data); }
void free_shared_data(gpointer data) { delete static_cast<Shared*>(data); }

int drag_threshold() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return kDefaultThreshold;
  gint value = kDefaultThreshold;
  g_object_get(settings, "gtk-dnd-drag-threshold", &value, nullptr);
  return value < 1 ? 1 : value;
}

GtkWindow* toplevel_window(GtkWidget* view) {
  GtkWidget* top = gtk_widget_get_toplevel(view);
  return top != nullptr && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  Areas& a = **static_cast<Shared*>(data);
  if (event->button != kPrimary) return FALSE;
  gint ox = 0;
  gint oy = 0;
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk != nullptr) gdk_window_get_origin(gdk, &ox, &oy);
  double zoom = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(widget));
  Hit h = hit(a.areas, a.holes, page_point(event->x_root, event->y_root, ox, oy, zoom));
  if (h != Hit::Area) return FALSE;
  if (event->type == GDK_2BUTTON_PRESS) {
    a.pending.reset();
    if (GtkWindow* win = toplevel_window(widget)) {
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
    }
    return TRUE;
  }
  if (event->type == GDK_BUTTON_PRESS) a.pending = Point{event->x_root, event->y_root};
  return TRUE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  Areas& a = **static_cast<Shared*>(data);
  if (!a.pending) return FALSE;
  if ((event->state & GDK_BUTTON1_MASK) == 0) {
    a.pending.reset();
    return FALSE;
  }
  if (!past_threshold(a.pending->x, a.pending->y, event->x_root, event->y_root, a.threshold)) return TRUE;
  Point press = *a.pending;
  a.pending.reset();
  if (GtkWindow* win = toplevel_window(widget)) {
    gtk_window_begin_move_drag(win, kPrimary, to_int(press.x), to_int(press.y), event->time);
  }
  return TRUE;
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  Areas& a = **static_cast<Shared*>(data);
  if (event->button != kPrimary) return FALSE;
  bool was_pending = a.pending.has_value();
  a.pending.reset();
  return was_pending ? TRUE : FALSE;
}

void connect(WebKitWebView* view, const char* signal, GCallback cb, const Shared& areas) {
  g_signal_connect_data(view, signal, cb, new Shared(areas), &free_shared, GConnectFlags(0));
}

void install(WebKitWebView* view, const Shared& areas) {
  areas->threshold = drag_threshold();
  areas->pending.reset();
  connect(view, "button-press-event", G_CALLBACK(&on_press), areas);
  connect(view, "motion-notify-event", G_CALLBACK(&on_motion), areas);
  connect(view, "button-release-event", G_CALLBACK(&on_release), areas);
}

}  // namespace

Point page_point(double root_x, double root_y, double origin_x, double origin_y, double zoom) {
  double z = zoom < kMinZoom || std::isnan(zoom) ? kMinZoom : zoom;
  return Point{(root_x - origin_x) / z, (root_y - origin_y) / z};
}

Hit hit(const std::vector<Rect>& areas, const std::vector<Rect>& holes, Point p) {
  for (const Rect& area : areas) {
    if (!area.contains(p.x, p.y)) continue;
    for (const Rect& hole : holes) {
      if (hole.contains(p.x, p.y)) return Hit::Hole;
    }
    return Hit::Area;
  }
  return Hit::Outside;
}

bool past_threshold(double press_x, double press_y, double x, double y, int threshold) {
  return !(std::abs(x - press_x) < threshold && std::abs(y - press_y) < threshold);
}

std::int32_t to_int(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

void set(WebKitWebView* view, std::vector<Rect> areas, std::vector<Rect> holes) {
  if (auto* held = static_cast<Shared*>(g_object_get_data(G_OBJECT(view), kDataKey))) {
    (*held)->areas = std::move(areas);
    (*held)->holes = std::move(holes);
    return;
  }
  auto shared = std::make_shared<Areas>();
  shared->areas = std::move(areas);
  shared->holes = std::move(holes);
  g_object_set_data_full(G_OBJECT(view), kDataKey, new Shared(shared), &free_shared_data);
  install(view, shared);
}

}  // namespace quillory::title_drag::linux
