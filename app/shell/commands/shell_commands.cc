// The small commands that belong to the shell itself.
#include <vector>

#include "app/shared/events/events.h"
#include "app/shell/app_memory/app_memory.h"
#include "app/shell/commands/dispatcher.h"
#include "app/shell/title_drag/title_drag.h"
#include "base/sys/sys.h"

// Last: Xlib's macros (Bool, Status, None) would clash with the names above.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace quillory::commands {
namespace {

bool env_set(const char* name) { return quillory_base::sys::env(name).has_value(); }

// Whether files can be dragged out of a session window: this session is an
// X11 session whose display is open. Asked once per process.
bool x11_drag_possible() {
  static const bool answer = [] {
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_X11_DISPLAY(display);
  }();
  return answer;
}

}  // namespace

void install_shell_commands(Dispatcher& d) {
  d.set_sync("force_ac", [](const Call&) -> Result { return ok(env_set("QUILLORY_FORCE_AC")); });
  d.set_sync("webview_sw_painted",
             [](const Call&) -> Result { return ok(env_set("WEBKIT_DISABLE_COMPOSITING_MODE")); });
  d.set_sync("self_update_possible", [](const Call&) -> Result { return ok(env_set("APPIMAGE")); });
  d.set_sync("node_port", [](const Call& c) -> Result {
    return ok(c.state().published_port.load(std::memory_order_relaxed));
  });
  d.set_sync("set_tray", [](const Call& c) -> Result {
    // The flag is kept inverted: true means closing the main window closes it.
    c.state().quit_on_close.store(!c.arg<bool>("enabled"));
    return ok_null();
  });
  d.set_sync("drag_caps", [](const Call&) -> Result {
    return ok(events::DragCaps{.drag_out = x11_drag_possible()});
  });
  // Only meaningful on another platform; the arguments are still checked.
  d.set_sync("mac_video_base", [](const Call&) -> Result { return ok_null(); });
  d.set_sync("mac_service_open_settings", [](const Call&) -> Result { return ok_null(); });
  d.set_sync("set_drag_areas", [](const Call& c) -> Result {
    title_drag::set_drag_areas(c.app(), c.window(), c.arg<std::vector<title_drag::Rect>>("areas"),
                               c.arg<std::vector<title_drag::Rect>>("holes"));
    return ok_null();
  });
  d.set_async("app_memory", [](Call) -> boost::asio::awaitable<Result> {
    co_return ok(app_memory::imp::total());
  });
}

}  // namespace quillory::commands
