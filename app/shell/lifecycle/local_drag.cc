#include "app/shell/lifecycle/local_drag.h"

#include <webkit2/webkit2.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/shared/dragdrop/x11.h"
#include "app/shared/dragdrop/x11/local.h"
#include "app/shell/gtk/main_thread_async.h"
#include "app/shell/gtk/shell.h"
#include "app/shell/lifecycle/window_focus.h"
#include "app/viewer/dragdrop/client.h"
#include "app/viewer/io_cmds/input.h"
#include "base/short_names.h"

namespace quillory::lifecycle {
namespace {

namespace local = dragdrop::x11::local;

// The first focused window with a web view, else "main"; nothing without
// either. GTK main thread.
std::optional<std::string> drag_window(const shell::App& app, const WindowFocus& focus) {
  for (const auto& label : app.labels()) {
    if (!app.web_view(label)) continue;
    if (focus.has(label)) return label;
  }
  if (app.web_view("main")) return std::string("main");
  return std::nullopt;
}

asio::awaitable<std::expected<void, std::string>> begin_local_drag(shell::App* app, local::Source* source,
                                                                   const WindowFocus* focus,
                                                                   dragdrop::os::LocalDrag drag) {
  auto main = app->main_thread();
  auto label = co_await shell::on_main(*main, [app, focus] { return drag_window(*app, *focus); });
  if (!label) co_return std::unexpected(std::string(shell::error_text(label.error())));
  if (!*label) co_return std::unexpected(std::string("no window for the drag"));
  source->store_pending(std::move(drag));
  const bool posted = main->post([app, source, l = std::move(**label)] {
    WebKitWebView* view = app->web_view(l);
    if (!view) return;
    // A controlled session confines the pointer with a core grab, and the X server refuses
    // GTK's device grab for the drag while any grab of the other kind is held, even our own;
    // the drag is meant to leave the window anyway.
    io_cmds::confine_on_main(*app, l, false);
    source->start_pending(GTK_WIDGET(view), webkit_web_view_get_zoom_level(view));
  });
  if (!posted) co_return std::unexpected(std::string(shell::error_text(shell::ShellError::LoopEnded)));
  co_return std::expected<void, std::string>{};
}

}  // namespace

void install_local_drag(shell::App& app, dragdrop::client::Drags& drags, local::Source& source,
                        const WindowFocus& focus) {
  drags.set_local_drags(dragdrop::client::LocalDrags{
      .available = [] { return dragdrop::x11::x11_session(); },
      .begin = [a = &app, s = &source, f = &focus](dragdrop::os::LocalDrag drag) {
        return begin_local_drag(a, s, f, std::move(drag));
      },
      .cancel = [s = &source] { s->cancel_local_drag(); }});
}

}  // namespace quillory::lifecycle
