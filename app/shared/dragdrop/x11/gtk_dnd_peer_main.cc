// A GTK 3 window for the drag-and-drop tests, in a process of its own, over
// the top left 400×400 pixels of the screen:
//
//   gtk_dnd_peer target           takes a drop of text/uri-list and prints every
//                                 URI it got on a line of its own, then "end"
//   gtk_dnd_peer source <path>…   a press and a move on it drag the paths as
//                                 text/uri-list; prints "begun" when a drag starts
//
// Either prints "ready" once mapped and exits when its standard input closes.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> URIS;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void on_received(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) say(*u);
  say("end");
  gtk_drag_finish(ctx, uris != nullptr, FALSE, time);
  g_strfreev(uris);
}

void on_begin(GtkWidget*, GdkDragContext*, gpointer) { say("begun"); }

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& u : URIS) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  say("ready");
  return FALSE;
}

gboolean on_input(GIOChannel*, GIOCondition, gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc < 2) return 1;
  const std::string_view mode = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 400);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  if (mode == "target") {
    gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(window, "drag-data-received", G_CALLBACK(on_received), nullptr);
  } else if (mode == "source") {
    for (int i = 2; i < argc; ++i) {
      gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
      if (uri == nullptr) return 2;
      URIS.emplace_back(uri);
      g_free(uri);
    }
    gtk_drag_source_set(window, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(window, "drag-begin", G_CALLBACK(on_begin), nullptr);
    g_signal_connect(window, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  } else {
    return 1;
  }
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
