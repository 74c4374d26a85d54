#include "app/shell/gtk/file_drop.h"

#include <gtk/gtk.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

namespace quillory::shell::file_drop {

std::string Tracker::notice(std::string_view type, double x, double y) const {
  nlohmann::json n = {{"type", type}, {"paths", paths_}, {"position", {{"x", x}, {"y", y}}}};
  return n.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Tracker::motion(double x, double y) {
  const bool first = !inside_;
  inside_ = true;
  return notice(first ? "enter" : "over", x, y);
}

void Tracker::offered(const std::vector<std::string>& uris) {
  paths_.clear();
  for (const auto& uri : uris) {
    if (auto path = path_of_uri(uri)) paths_.push_back(std::move(*path));
  }
}

std::optional<std::string> Tracker::leave() {
  if (!inside_) return std::nullopt;
  inside_ = false;
  return notice("leave", 0, 0);
}

std::string Tracker::drop(double x, double y) {
  inside_ = false;
  auto out = notice("drop", x, y);
  paths_.clear();
  return out;
}

std::optional<std::string> path_of_uri(std::string_view uri) {
  const std::string text(uri);
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(text.c_str(), &host, nullptr);
  // a file of another machine has no local path
  const bool local = host == nullptr || std::string_view(host) == "localhost";
  g_free(host);
  if (path == nullptr) return std::nullopt;
  std::string out(path);
  g_free(path);
  if (!local) return std::nullopt;
  return out;
}

namespace {

// One per view, freed with it. GTK sends "drag-leave" just before
// "drag-drop" too, so a leave is told from an idle callback, and not at all
// when a drop came first.
struct Watch {
  Tracker tracker;
  std::function<void(std::string)> emit;
  guint pending_leave = 0;
};

void cancel_leave(Watch& w) {
  if (w.pending_leave != 0) g_source_remove(w.pending_leave);
  w.pending_leave = 0;
}

gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto& w = *static_cast<Watch*>(data);
  cancel_leave(w);
  w.emit(w.tracker.motion(x, y));
  return FALSE;  // WebKit answers the drag
}

void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto& w = *static_cast<Watch*>(data);
  cancel_leave(w);
  w.pending_leave = g_idle_add(
      [](gpointer d) -> gboolean {
        auto& w = *static_cast<Watch*>(d);
        w.pending_leave = 0;
        if (auto n = w.tracker.leave()) w.emit(*n);
        return G_SOURCE_REMOVE;
      },
      &w);
}

gboolean on_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto& w = *static_cast<Watch*>(data);
  cancel_leave(w);
  w.emit(w.tracker.drop(x, y));
  return FALSE;
}

void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto& w = *static_cast<Watch*>(data);
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (uris == nullptr) return;
  std::vector<std::string> list;
  for (gchar** u = uris; *u != nullptr; ++u) list.emplace_back(*u);
  g_strfreev(uris);
  w.tracker.offered(list);
}

}  // namespace

void attach(GtkWidget* view, std::function<void(std::string payload)> emit) {
  auto* w = new Watch{.tracker = {}, .emit = std::move(emit)};
  g_object_set_data_full(G_OBJECT(view), "quillory-file-drop", w, [](gpointer d) {
    auto* w = static_cast<Watch*>(d);
    cancel_leave(*w);
    delete w;
  });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), w);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), w);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), w);
}

}  // namespace quillory::shell::file_drop
