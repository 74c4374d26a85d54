#include "app/shell/title_drag/title_drag.h"

#include "app/shell/gtk/shell.h"
#include "app/shell/title_drag/linux.h"

namespace quillory::title_drag {

void set_drag_areas(shell::App& app, const std::string& label, std::vector<Rect> areas, std::vector<Rect> holes) {
  shell::App* target = &app;
  // Runs at once on the main thread, queued from anywhere else; a window that
  // is gone meanwhile is ignored.
  auto job = [target, label, areas = std::move(areas), holes = std::move(holes)]() mutable {
    if (WebKitWebView* view = target->web_view(label)) linux::set(view, std::move(areas), std::move(holes));
  };
  if (app.main_thread()->on_main_thread()) {
    job();
  } else {
    (void)app.main_thread()->post(std::move(job));
  }
}

}  // namespace quillory::title_drag
