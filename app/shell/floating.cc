#include "app/shell/floating.h"

#include <webkit2/webkit2.h>

namespace quillory::shell {

void make_floating(App& app, const std::string& label) {
  GtkWidget* w = app.gtk_window(label);
  if (w == nullptr) return;
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_stick(win);
  (void)app.set_keep_above(label, true);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w))) gtk_widget_set_visual(w, rgba);
  gtk_widget_set_app_paintable(w, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  if (WebKitWebView* view = app.web_view(label)) webkit_web_view_set_background_color(view, &clear);
}

void pass_pointer(GtkWidget* window, bool through) {
  gtk_widget_realize(window);
  if (!through) {
    gtk_widget_input_shape_combine_region(window, nullptr);
    return;
  }
  cairo_region_t* none = cairo_region_create();
  gtk_widget_input_shape_combine_region(window, none);
  cairo_region_destroy(none);
}

}  // namespace quillory::shell
