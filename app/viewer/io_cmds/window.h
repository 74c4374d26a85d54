#pragma once

// Window commands of the viewer and its privacy-screen request:
// `set_window_fullscreen` puts the calling window into or out of full screen,
// `window_button_layout` answers the theme's window-button layout, and
// `privacy_set` asks a play's host to turn its privacy screen on or off.
//
//   io_cmds::install_window_commands(dispatcher);
//   std::string layout = io_cmds::window_button_layout(gtk_settings_get_default());  // "close,minimize:"
//   co_await io_cmds::privacy_set(state, play_id, true);                           // null, or the error text
//
// Thread: set_window_fullscreen and window_button_layout on the GTK main
// thread; privacy_set in a task of the async runtime. Log target
// quillory::io_cmds::window.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "app/shell/commands/dispatcher.h"

typedef struct _GtkSettings GtkSettings;

namespace quillory::shell {
class App;
}

namespace quillory::io_cmds {

// Posts the change of window `label` to the main thread and returns at once
// (a failure to post is dropped). There, leaving full screen first turns
// always-on-top off; entering leaves it as it is; the window then gets the
// focus. A window that is gone by then is skipped.
void set_window_fullscreen(shell::App& app, const std::string& label, bool on);

// The "gtk-decoration-layout" string of `settings` as GTK gives it (button
// names separated by commas, a colon between the left and the right group);
// "" without a settings object or when the property is unset.
std::string window_button_layout(GtkSettings* settings);

// Sends DataMsg::Privacy(on) to the host of play `id`, waiting while its
// queue is full. Fails with "err.session" for an unknown play and with
// "channel closed" when the play's queue is closed. The host's answer is not
// awaited.
boost::asio::awaitable<commands::Result> privacy_set(state::AppState& state, std::uint64_t id, bool on);

void install_window_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::io_cmds
