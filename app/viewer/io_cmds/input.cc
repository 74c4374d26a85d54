#include "app/viewer/io_cmds/input.h"

#include <boost/asio/awaitable.hpp>

#include "app/shared/util/play_channels.h"
#include "base/log/log.h"
#include "base/text/text.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace quillory::io_cmds {
namespace {

namespace wire = quillory_core::service::wire;
namespace ev = wire::event;
using Async = boost::asio::awaitable<commands::Result>;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::io_cmds");
  return log;
}

// Forwards `event` to play `id` and answers null, whatever became of it.
Async forward(commands::Call& c, std::uint64_t id, wire::InputEvent event) {
  co_await util::forward(c.state(), id, std::move(event));
  co_return commands::ok_null();
}

}  // namespace

std::optional<wire::InputEvent> char_event(std::string_view ch) {
  if (ch.empty() || !quillory_base::text::is_valid_utf8(ch)) return std::nullopt;
  std::size_t pos = 0;
  const char32_t c = quillory_base::text::next_scalar(ch, pos);
  if (pos != ch.size()) return std::nullopt;
  return wire::InputEvent(ev::Char{.ch = c});
}

void set_active_session(Capture& capture, state::AppState& state, const std::string& window, std::uint64_t play_id,
                        const WindowFocused& focused, const WindowOf& window_of) {
  const auto is_focused = focused(window);
  if (!is_focused || !*is_focused) return;
  if (window_of(play_id) != window) return;
  const std::uint64_t previous = state.active_play.exchange(play_id);
  if (previous == play_id || state.pane_count.load() <= 1) return;
  std::lock_guard lock(capture.owner_mutex());
  if (capture.owner() && capture.owner()->play_id != play_id) {
    capture.hooks().disable();
    capture.owner().reset();
  }
}

bool may_confine(Capture& capture, const std::string& window) {
  std::lock_guard lock(capture.owner_mutex());
  return !capture.owner() || capture.owner()->window == window;
}

void confine_on_main(shell::App& app, const std::string& window, bool on) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  if (!on) {
    gdk_x11_display_error_trap_push(display);
    XUngrabPointer(x, CurrentTime);
    XFlush(x);
    gdk_x11_display_error_trap_pop_ignored(display);
    return;
  }
  GtkWidget* widget = app.gtk_window(window);
  GdkWindow* gdk_window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  const Window xid = gdk_x11_window_get_xid(gdk_window);
  gdk_x11_display_error_trap_push(display);
  const int status =
      XGrabPointer(x, xid, True, kConfineEventMask, GrabModeAsync, GrabModeAsync, xid, 0L /* no cursor */, CurrentTime);
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (status != GrabSuccess) logger()->warn("confine_pointer: XGrabPointer failed status={}", status);
}

void install_input_commands(commands::Dispatcher& d, Capture& capture, WindowFocused focused, WindowOf window_of) {
  // The capture outlives the dispatcher and the runtime its calls run on.
  Capture* const cap = &capture;
  d.set_async("input_pointer", [](commands::Call c) -> Async {
    co_return co_await forward(c, c.arg<std::uint64_t>("id"),
                               ev::PointerMotion{.x = c.arg<double>("x"), .y = c.arg<double>("y")});
  });
  d.set_async("input_button", [](commands::Call c) -> Async {
    co_return co_await forward(c, c.arg<std::uint64_t>("id"),
                               ev::PointerButton{.button = c.arg<std::uint8_t>("button"), .down = c.arg<bool>("down")});
  });
  d.set_async("input_scroll", [](commands::Call c) -> Async {
    co_return co_await forward(
        c, c.arg<std::uint64_t>("id"),
        ev::Scroll{.dx = c.arg<double>("dx"), .dy = c.arg<double>("dy"), .phase = 0, .momentum = 0});
  });
  d.set_async("input_key", [](commands::Call c) -> Async {
    co_return co_await forward(c, c.arg<std::uint64_t>("id"),
                               ev::Key{.code = c.arg<std::uint32_t>("code"), .down = c.arg<bool>("down")});
  });
  d.set_async("input_char", [](commands::Call c) -> Async {
    auto event = char_event(c.arg<std::string>("ch"));
    if (!event) co_return commands::ok_null();
    co_return co_await forward(c, c.arg<std::uint64_t>("id"), std::move(*event));
  });
  d.set_async("set_active_session", [cap, focused, window_of](commands::Call c) -> Async {
    set_active_session(*cap, c.state(), c.window(), c.arg<std::uint64_t>("playId"), focused, window_of);
    co_return commands::ok_null();
  });
  d.set_async("confine_pointer", [cap](commands::Call c) -> Async {
    if (may_confine(*cap, c.window())) {
      shell::App* app = &c.app();
      // Not awaited: the grab is the main thread's business from here.
      (void)app->main_thread()->post(
          [app, window = c.window(), on = c.arg<bool>("on")] { confine_on_main(*app, window, on); });
    }
    co_return commands::ok_null();
  });
}

}  // namespace quillory::io_cmds
