#pragma once

// What the viewer's play code asks of the desktop shell: the native
// containers of plays, the in-process surface and the UI events. The app's
// form (app_ui) posts each operation to the GTK main thread; tests put a
// recorder in its place, so the guard, the pool and the stop run without a
// display.
//
//   auto ui = play::app_ui(app, capture);   // capture: the app's keyboard capture
//   ui->destroy_native_container(7);                   // posted, not awaited
//   auto wid = co_await ui->create_native_container(7);
//
// Thread-safety: every member from any thread or task; the awaitable ones
// never from the GTK main thread itself.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/viewer/native_view/render_stats.h"

namespace quillory::shell {
class App;
}
namespace quillory::state {
struct AppState;
}
namespace quillory::dragdrop::client {
class Drags;
}
namespace quillory::clipboard::client {
class Plays;
}

namespace quillory::controllers {
class Locks;
}
namespace quillory::io_cmds {
class Capture;
}
namespace quillory::play::controller_forwarding {
class Forwarding;
}
namespace quillory::sharebox {
class Service;
}

namespace quillory::play {

class PlayUi {
 public:
  virtual ~PlayUi() = default;
  // Posted without waiting; a failure to post is dropped.
  virtual void destroy_native_container(std::uint64_t id) = 0;
  virtual void rename_native_container(std::uint64_t from, std::uint64_t to) = 0;
  // Shows or hides the play's container; posted without waiting, nothing
  // without a container.
  virtual void set_container_visible(std::uint64_t id, bool visible) = 0;
  // The main window's X11 id; none without one.
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> window_xid() = 0;
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> create_native_container(std::uint64_t id) = 0;
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> container_xid(std::uint64_t id) = 0;
  // The in-process player surface; an error text when it cannot be installed.
  virtual boost::asio::awaitable<std::expected<void, std::string>> install_single_surface(std::uint64_t id,
                                                                                         std::string sdp) = 0;
  virtual boost::asio::awaitable<void> teardown_single_surface(std::uint64_t id) = 0;
  // An event to every window; failures dropped.
  virtual void emit(std::string_view name, std::string payload_json) = 0;
  // This machine's automatic frame rate (play::client_auto_fps).
  virtual boost::asio::awaitable<std::uint32_t> auto_fps() = 0;
  // Where a renderer's status reader reports.
  virtual std::shared_ptr<native_view::render_stats::StatusSink> status_sink() = 0;
  // Closes the play's files window, if it has one; posted without waiting.
  virtual void close_files_window(std::uint64_t /*id*/) {}
  // Closes the play's terminal window, if it has one; posted without waiting.
  virtual void close_terminal_window(std::uint64_t /*id*/) {}
};

// What the play code of one app works on: its state, the runtime its
// tasks and blocking jobs run on, its shell, the clipboard state of its
// plays, their drag-outs and their controller forwarding. Plain handles;
// they outlive every play.
struct PlayContext {
  state::AppState* state = nullptr;
  boost::asio::any_io_executor executor;
  std::shared_ptr<PlayUi> ui;
  // Where a started play keeps its clipboard state (the app's clipboard
  // feature's); none: the plays it starts keep none, as in game mode.
  clipboard::client::Plays* clipboard = nullptr;
  // Where the host's answers to its drag-outs go (the app's drag feature's);
  // none: they are dropped.
  dragdrop::client::Drags* drags = nullptr;
  // Where a play that forwards the game pads runs its loop (the app's
  // controller forwarding feature's); none: its pads are not forwarded and
  // the host's rumble is dropped.
  controller_forwarding::Forwarding* forwarding = nullptr;
  // Where a started play keeps its share box (the app's share boxes, its
  // host environment's); none: its box messages are dropped.
  sharebox::Service* shareboxes = nullptr;
  // The controller and keyboard/mouse locks (the app's controllers
  // feature's): a play's forwarding reads them, its stop drops its own;
  // none: no pad or device is locked to a play.
  controllers::Locks* locks = nullptr;
};

// The app's shell; its status sink drives `capture` (render_stats::app_sink),
// which must outlive the app's event loop. `app` must outlive the returned
// object.
std::shared_ptr<PlayUi> app_ui(shell::App& app, io_cmds::Capture& capture);

}  // namespace quillory::play
