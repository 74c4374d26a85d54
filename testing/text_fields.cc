// A GTK3 window with two text fields, for tests that type into a real
// application: it takes the keyboard focus once shown (first field), and
// after every change writes the fields' texts to the file named by its
// argument (written whole through a temporary file) and to stdout:
//   ready 1
//   first <text>
//   second <text>
// Usage: quillory_testing_text_fields <state file>
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct Fields {
  std::string path;
  GtkWidget* first = nullptr;
  GtkWidget* second = nullptr;
  bool ready = false;
};

void write_state(Fields* f) {
  const std::string text = std::string("ready ") + (f->ready ? "1" : "0") + "\nfirst " +
                           gtk_entry_get_text(GTK_ENTRY(f->first)) + "\nsecond " +
                           gtk_entry_get_text(GTK_ENTRY(f->second)) + "\n";
  const std::string tmp = f->path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), f->path.c_str());
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void changed(GtkEditable*, gpointer data) { write_state(static_cast<Fields*>(data)); }

gboolean focused(GtkWidget*, GdkEvent*, gpointer data) {
  auto* f = static_cast<Fields*>(data);
  if (!f->ready) {
    f->ready = true;
    write_state(f);
  }
  return FALSE;
}

gboolean mapped(GtkWidget* window, GdkEvent*, gpointer) {
  // No window manager: take the X input focus ourselves.
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quillory_testing_text_fields <state file>\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);
  Fields fields{.path = argv[1]};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Text fields");
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  fields.first = gtk_entry_new();
  fields.second = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(box), fields.first, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), fields.second, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(fields.first, "changed", G_CALLBACK(changed), &fields);
  g_signal_connect(fields.second, "changed", G_CALLBACK(changed), &fields);
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
  g_signal_connect(fields.first, "focus-in-event", G_CALLBACK(focused), &fields);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(fields.first);
  write_state(&fields);
  gtk_main();
  return 0;
}
