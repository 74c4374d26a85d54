// A GTK3 window with two text fields, for tests that type into a real
// application: it takes the keyboard focus once shown (first field), and
// after every change writes the fields' texts to the file named by its
// argument (written whole through a temporary file) and to stdout:
//   ready 1
//   first <text>
//   second <text>
// Usage: quillory_testing_text_fields <state file>
//
// Below the fields it shows the widgets that accessibility readers are tested
// on (see "Widgets for the accessibility readers" below), writes their
// places on the screen to "<state file>.geometry" once the window is shown,
// and answers two signals: SIGUSR1 shows the label "Saved" 300 ms later,
// SIGUSR2 sets the second field's text to "edited". Last comes a small form
// (see "A form for UI tasks").
#include <atk/atk.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/sys/sys.h"
#include "testing/gtk_window.h"

namespace {

namespace gtk_window = quillory_testing::gtk_window;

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
  gtk_window::replace_file(f->path, text);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void changed(GtkEditable*, gpointer data) { write_state(static_cast<Fields*>(data)); }

// ---- Widgets for the accessibility readers ------------------------------
// A button, a checked box, a combo box, a button nested two containers
// deep, a password entry and QUILLORY_FIXTURE_ITEMS list items (3 when
// unset), plus the label that SIGUSR1 shows.

struct Observed {
  std::string geometry_path;
  GtkWidget* window = nullptr;
  GtkWidget* second = nullptr;  // the field SIGUSR2 edits
  GtkWidget* saved = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> placed;  // written to the geometry file
  bool geometry_written = false;
};

// Each placed widget as "<name> <x> <y> <width> <height>" in root window pixels.
gboolean write_geometry(gpointer data) {
  auto* o = static_cast<Observed*>(data);
  GdkWindow* top = gtk_widget_get_window(o->window);
  if (top == nullptr) return G_SOURCE_REMOVE;
  int ox = 0, oy = 0;
  gdk_window_get_origin(top, &ox, &oy);
  std::string text;
  for (const auto& [name, widget] : o->placed) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, o->window, 0, 0, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    text += name + " " + std::to_string(ox + x) + " " + std::to_string(oy + y) + " " + std::to_string(a.width) +
            " " + std::to_string(a.height) + "\n";
  }
  gtk_window::replace_file(o->geometry_path, text);
  o->geometry_written = true;
  return G_SOURCE_REMOVE;
}

gboolean observed_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* o = static_cast<Observed*>(data);
  if (!o->geometry_written) g_idle_add(write_geometry, o);
  return FALSE;
}

gboolean show_saved(gpointer data) {
  gtk_widget_show(static_cast<Observed*>(data)->saved);
  return G_SOURCE_REMOVE;
}

gboolean on_usr1(gpointer data) {
  g_timeout_add(300, show_saved, data);
  return G_SOURCE_CONTINUE;
}

gboolean on_usr2(gpointer data) {
  gtk_entry_set_text(GTK_ENTRY(static_cast<Observed*>(data)->second), "edited");
  return G_SOURCE_CONTINUE;
}

void add_observed(Observed* o, GtkWidget* box) {
  GtkWidget* apply = gtk_button_new_with_label("Apply");
  gtk_box_pack_start(GTK_BOX(box), apply, FALSE, FALSE, 0);
  GtkWidget* remember = gtk_check_button_new_with_label("Remember me");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(remember), TRUE);
  gtk_box_pack_start(GTK_BOX(box), remember, FALSE, FALSE, 0);
  GtkWidget* colour = gtk_combo_box_text_new();
  for (const char* c : {"Red", "Green", "Blue"}) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(colour), c);
  gtk_combo_box_set_active(GTK_COMBO_BOX(colour), 1);
  gtk_box_pack_start(GTK_BOX(box), colour, FALSE, FALSE, 0);
  GtkWidget* frame = gtk_frame_new("Details");
  GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  GtkWidget* nested = gtk_button_new_with_label("Nested");
  gtk_box_pack_start(GTK_BOX(inner), nested, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(frame), inner);
  gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);
  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(password), "hunter2");
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
  GtkWidget* list = gtk_list_box_new();
  int items = 3;
  if (const auto n = quillory_base::sys::env("QUILLORY_FIXTURE_ITEMS"))
    items = std::atoi(std::string(*n).c_str());
  for (int i = 1; i <= items; ++i)
    gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(("Item " + std::to_string(i)).c_str()), -1);
  gtk_box_pack_start(GTK_BOX(box), list, FALSE, FALSE, 0);
  o->saved = gtk_label_new("Saved");
  gtk_widget_set_no_show_all(o->saved, TRUE);
  gtk_box_pack_start(GTK_BOX(box), o->saved, FALSE, FALSE, 0);
  o->placed = {{"apply", apply}, {"remember", remember}, {"colour", colour}, {"nested", nested}, {"password", password}};
  g_signal_connect(o->window, "map-event", G_CALLBACK(observed_mapped), o);
  g_unix_signal_add(SIGUSR1, on_usr1, o);
  g_unix_signal_add(SIGUSR2, on_usr2, o);
}
// ---- end of the widgets for the accessibility readers -------------------

// ---- A form for UI tasks -------------------------------------------------
// An entry named "Name" and a button "Save": pressing Save shows the label
// "Saved" (the one SIGUSR1 shows) and writes the name to $HOME/Downloads/form.txt (a download for
// the tests' success conditions).

struct Form {
  GtkWidget* saved = nullptr;
  GtkWidget* name = nullptr;
};

void on_save(GtkButton*, gpointer data) {
  auto* f = static_cast<Form*>(data);
  if (const auto home = quillory_base::sys::env("HOME"); home && !home->empty()) {
    const std::string dir = std::string(*home) + "/Downloads";
    g_mkdir_with_parents(dir.c_str(), 0700);
    std::ofstream(dir + "/form.txt", std::ios::trunc) << gtk_entry_get_text(GTK_ENTRY(f->name)) << "\n";
  }
  gtk_widget_show(f->saved);
}

void add_form(Form* f, GtkWidget* box) {
  f->name = gtk_entry_new();
  atk_object_set_name(gtk_widget_get_accessible(f->name), "Name");
  gtk_box_pack_start(GTK_BOX(box), f->name, FALSE, FALSE, 0);
  GtkWidget* save = gtk_button_new_with_label("Save");
  g_signal_connect(save, "clicked", G_CALLBACK(on_save), f);
  gtk_box_pack_start(GTK_BOX(box), save, FALSE, FALSE, 0);
}
// ---- end of the form for UI tasks ----------------------------------------

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_window::init(argc, argv, "quillory_testing_text_fields")) return 2;
  Fields fields{.path = argv[1]};
  GtkWidget* window = gtk_window::new_window("Text fields");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  fields.first = gtk_entry_new();
  fields.second = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(box), fields.first, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), fields.second, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  Observed observed{.geometry_path = std::string(argv[1]) + ".geometry", .window = window, .second = fields.second};
  add_observed(&observed, box);
  Form form{.saved = observed.saved};
  add_form(&form, box);
  g_signal_connect(fields.first, "changed", G_CALLBACK(changed), &fields);
  g_signal_connect(fields.second, "changed", G_CALLBACK(changed), &fields);
  gtk_window::show_and_run<Fields, write_state>(window, fields.first, &fields);
  return 0;
}
