#pragma once

// The drag-and-drop notices of a web view: files dragged over a window reach
// its page as the page event "drag-drop" with {type, paths, position}, type
// "enter", "over", "drop" or "leave", the local paths of the dragged files
// and the pointer in page pixels. WebKit goes on handling the drag itself.
//
//   file_drop::attach(GTK_WIDGET(view), [&app, label](std::string payload) {
//     app.emit_to(label, file_drop::kEvent, payload);
//   });
//
// Thread: the GTK main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace quillory::shell::file_drop {

inline constexpr std::string_view kEvent = "drag-drop";

// What the page is told, in order, for one window. `paths` are what the drag
// last offered as local files (URIs that are not file: ones are left out).
class Tracker {
 public:
  // The pointer moved over the view: "enter" first, "over" after.
  std::string motion(double x, double y);
  // The drag offered its data (text/uri-list lines).
  void offered(const std::vector<std::string>& uris);
  // The drag left the view: "leave", or nothing when it was not inside.
  std::optional<std::string> leave();
  // The files were dropped at (x, y).
  std::string drop(double x, double y);

 private:
  std::string notice(std::string_view type, double x, double y) const;
  bool inside_ = false;
  std::vector<std::string> paths_;
};

// The local path of a file: URI, or nothing.
std::optional<std::string> path_of_uri(std::string_view uri);

// Sends the view's notices to `emit` (the payload as JSON text) for the
// view's life.
void attach(GtkWidget* view, std::function<void(std::string payload)> emit);

}  // namespace quillory::shell::file_drop
