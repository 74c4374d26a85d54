// A GTK 3 drop target for the drop source's tests: one window over the top
// left 400×400 pixels of the screen that takes a drop of text/uri-list.
// It prints "ready" once mapped, then for each drop every URI it got on a
// line of its own and "end"; it exits when its standard input closes.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void on_received(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) std::printf("%s\n", *u);
  std::printf("end\n");
  std::fflush(stdout);
  gtk_drag_finish(ctx, uris != nullptr, FALSE, time);
  g_strfreev(uris);
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

gboolean on_input(GIOChannel*, GIOCondition, gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 400);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-data-received", G_CALLBACK(on_received), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
