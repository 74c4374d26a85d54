// A GTK3 window for tests that act on elements through the accessibility
// bus: a button nested in two boxes (its label counts its presses), a check
// box and a named entry. It takes the keyboard focus once shown, and after
// every change writes its state to the file named by its argument (whole,
// through a temporary file):
//   ready 1
//   pressed <count>
//   bold <0|1>
//   name <text>
// Usage: quillory_testing_act_widgets <state file>
#include <atk/atk.h>
#include <gtk/gtk.h>

#include <string>

#include "testing/gtk_window.h"

namespace {

namespace gtk_window = quillory_testing::gtk_window;

struct Widgets {
  std::string path;
  GtkWidget* button = nullptr;
  GtkWidget* bold = nullptr;
  GtkWidget* name = nullptr;
  int pressed = 0;
  bool ready = false;
};

void write_state(Widgets* w) {
  const std::string text = std::string("ready ") + (w->ready ? "1" : "0") + "\npressed " +
                           std::to_string(w->pressed) + "\nbold " +
                           (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w->bold)) ? "1" : "0") + "\nname " +
                           gtk_entry_get_text(GTK_ENTRY(w->name)) + "\n";
  gtk_window::replace_file(w->path, text);
}

void pressed(GtkButton* button, gpointer data) {
  auto* w = static_cast<Widgets*>(data);
  ++w->pressed;
  gtk_button_set_label(button, ("Pressed " + std::to_string(w->pressed)).c_str());
  write_state(w);
}

void changed(GtkWidget*, gpointer data) { write_state(static_cast<Widgets*>(data)); }

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_window::init(argc, argv, "quillory_testing_act_widgets")) return 2;
  Widgets w{.path = argv[1]};
  GtkWidget* window = gtk_window::new_window("Act widgets");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  w.button = gtk_button_new_with_label("Press me");
  w.bold = gtk_check_button_new_with_label("Bold");
  w.name = gtk_entry_new();
  atk_object_set_name(gtk_widget_get_accessible(w.name), "Name");
  gtk_box_pack_start(GTK_BOX(inner), w.button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(outer), w.name, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(outer), inner, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(outer), w.bold, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), outer);
  g_signal_connect(w.button, "clicked", G_CALLBACK(pressed), &w);
  g_signal_connect(w.bold, "toggled", G_CALLBACK(changed), &w);
  g_signal_connect(w.name, "changed", G_CALLBACK(changed), &w);
  gtk_window::show_and_run<Widgets, write_state>(window, w.name, &w);
  return 0;
}
