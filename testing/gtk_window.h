#pragma once

// What the GTK3 windows of testing/ (text_fields, act_widgets) share: they run
// on an X server without a window manager, and each writes what it shows to a
// state file that its test reads.
//
//   g_signal_connect(window, "map-event", G_CALLBACK(gtk_window::take_focus), nullptr);
//   g_signal_connect(entry, "focus-in-event", G_CALLBACK((gtk_window::ready_on_first_focus<Fields, write_state>)), &fields);
//   gtk_window::replace_file(f->path, text);

#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace quillory_testing::gtk_window {

// The file at `path` replaced by one that holds `text`, in one rename, so a
// reader never sees half of it.
inline void replace_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

// "map-event": no window manager gives the window the X input focus, so it
// takes it itself.
inline gboolean take_focus(GtkWidget* window, GdkEvent*, gpointer) {
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
  return FALSE;
}

// "focus-in-event", with the window's `State` (its `ready` flag) as the data:
// the first focus marks it ready and writes it with `Write`.
template <class State, void (*Write)(State*)>
gboolean ready_on_first_focus(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<State*>(data);
  if (!s->ready) {
    s->ready = true;
    Write(s);
  }
  return FALSE;
}

}  // namespace quillory_testing::gtk_window
