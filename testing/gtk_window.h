#pragma once

// What the GTK3 windows of testing/ (text_fields, act_widgets) share: they run
// on an X server without a window manager, and each writes what it shows to a
// state file that its test reads.
//
//   if (!gtk_window::init(argc, argv, "quillory_testing_text_fields")) return 2;
//   GtkWidget* window = gtk_window::new_window("Text fields");
//   …
//   gtk_window::show_and_run<Fields, write_state>(window, entry, &fields);
//   gtk_window::replace_file(f->path, text);   // in write_state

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

// gtk_init() for a window program whose one argument is its state file;
// false, after the usage line on standard error, without that argument.
inline bool init(int& argc, char**& argv, const char* program) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <state file>\n", program);
    return false;
  }
  gtk_init(&argc, &argv);
  return true;
}

// A top-level window titled `title` at the top left of the screen.
inline GtkWidget* new_window(const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  return window;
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

// Shows `window` with the keyboard focus in `focus` and runs GTK's main loop
// until the window is destroyed. `state` is written with `Write` before the
// loop and once more, ready, at the first focus.
template <class State, void (*Write)(State*)>
void show_and_run(GtkWidget* window, GtkWidget* focus, State* state) {
  g_signal_connect(window, "map-event", G_CALLBACK(take_focus), nullptr);
  g_signal_connect(focus, "focus-in-event", G_CALLBACK((ready_on_first_focus<State, Write>)), state);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(focus);
  Write(state);
  gtk_main();
}

}  // namespace quillory_testing::gtk_window
