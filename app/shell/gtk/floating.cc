#include "app/shell/gtk/floating.h"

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
  // Without a compositor the X server would show the alpha channel's clear
  // pixels as they are stored: black, or white before the first paint.
  GdkScreen* screen = gtk_widget_get_screen(w);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
      rgba != nullptr && gdk_screen_is_composited(screen))
    gtk_widget_set_visual(w, rgba);
  gtk_widget_set_app_paintable(w, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  if (WebKitWebView* view = app.web_view(label)) webkit_web_view_set_background_color(view, &clear);
}

bool see_through(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  return rgba != nullptr && gtk_widget_get_visual(window) == rgba && gdk_screen_is_composited(screen);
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

namespace {

constexpr char kSolidTooltipsKey[] = "quillory-solid-tooltips";

// The provider counts while the screen has no compositor.
void follow_compositor(GdkScreen* screen, GtkStyleProvider* solid) {
  if (gdk_screen_is_composited(screen)) {
    gtk_style_context_remove_provider_for_screen(screen, solid);
  } else {
    gtk_style_context_add_provider_for_screen(screen, solid, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

}  // namespace

void solid_tooltips(GdkScreen* screen) {
  if (screen == nullptr || g_object_get_data(G_OBJECT(screen), kSolidTooltipsKey) != nullptr) return;
  GtkCssProvider* solid = gtk_css_provider_new();
  const std::string css = std::string("tooltip.background { background-color: ") + kSolidTooltip + "; }";
  gtk_css_provider_load_from_data(solid, css.c_str(), -1, nullptr);
  // The screen owns the provider from here on; the handler's data lives as long.
  g_object_set_data_full(G_OBJECT(screen), kSolidTooltipsKey, solid, g_object_unref);
  g_signal_connect(screen, "composited-changed",
                   G_CALLBACK(+[](GdkScreen* s, gpointer p) { follow_compositor(s, GTK_STYLE_PROVIDER(p)); }),
                   solid);
  follow_compositor(screen, GTK_STYLE_PROVIDER(solid));
}

}  // namespace quillory::shell
