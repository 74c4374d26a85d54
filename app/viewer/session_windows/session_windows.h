#pragma once

// Session windows: a play shown in a pane of the main window can be detached
// into a window of its own ("session-<id>", 1100 × 720, at least 640 × 400,
// page "?session=<id>") and put back; closing that window ends the play.
//
//   session_windows::SessionWindows windows(capture);   // held by the app's play windows feature
//   windows.set_services({.app = &app, .state = &state, .executor = ex, .ui = play::app_ui(app, capture)});
//   auto done = co_await windows.detach_session(app, state, "main", 7, payload);
//   bool taken = windows.close(app, "session-7");   // window-event handler, main thread
//   windows.stop();                                  // at quit, main thread: the close tasks end
//
// Transfers (detach, reattach, the payload query and the close task) run one
// at a time under TRANSFER, a FIFO lock held across the waits of one
// transfer: the native video surface is moved on the GTK main thread while
// the task waits for the answer. close itself runs on the main thread and
// never waits for TRANSFER: it marks the play CLOSING (so a second close
// request starts no second task and a concurrent reattach fails with
// "Session is closing") and starts the close task, which moves the video back
// into the main window, stops the play, says "play-ended" (the play id) to
// every window, destroys the window and, when no session window is left, the
// tray is off (AppState::quit_on_close) and the main window is hidden, ends
// the app with 0.
//
// Failures answer these texts and leave DETACHED as they found it (a video
// surface moved before a failing step is moved back):
// detach: "Session is not available to detach", "Session already has a
// window", the window system's text, the move's text; reattach: "Session is
// closing", "Wrong session window", "Main window is unavailable", the move's
// text, the event's text; detached_session: "Wrong session window",
// "Session window has closed"; close_session_window: "Wrong session window",
// "Session window is unavailable".
//
// Thread: the awaitable ones in tasks of the runtime (never on the main
// thread); close and close_session_window on the GTK main thread. Windows are
// made, shown, moved and destroyed on the main thread only.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/native_view/windows.h"
#include "app/viewer/play/play_ui.h"
#include "base/rt/shared_task_set.h"
#include "base/rt/sync.h"
#include "base/short_names.h"

namespace quillory::io_cmds {
class Capture;
}

namespace quillory::session_windows {

using native_view::windows::label_of;

inline constexpr int kWidth = 1100;
inline constexpr int kHeight = 720;
inline constexpr int kMinWidth = 640;
inline constexpr int kMinHeight = 400;

using Answer = std::expected<void, std::string>;

// What the close task works with.
struct Services {
  shell::App* app = nullptr;
  state::AppState* state = nullptr;
  boost::asio::any_io_executor executor;
  std::shared_ptr<play::PlayUi> ui;  // the play stop's shell
  controllers::Locks* locks = nullptr;  // the play stop's locks (PlayContext::locks)
};

// "Quillory — " and session.label when a string, else session.target.name
// when a string, else "Session".
std::string window_title(const json::Value& payload);
// The window of play `id`, hidden until shown.
shell::WindowSpec window_spec(std::uint64_t id, const json::Value& payload);

// Moves play `id`'s native video surface into window `target` on the main
// thread and waits for the answer.
boost::asio::awaitable<Answer> move_video(shell::App& app, std::string target, std::uint64_t id);

// The session windows with their DETACHED and CLOSING tables and TRANSFER,
// held by the app's play windows feature (or a test). It keeps the close
// tasks it starts until its stop, and outlives every task that calls it and
// everything it is handed to: the owner stops it while the runtime runs and
// drops it after the runtime has gone.
class SessionWindows {
 public:
  // `capture` (the keyboard capture a closing window gives up) outlives this.
  explicit SessionWindows(io_cmds::Capture& capture) : capture_(capture) {}
  SessionWindows(const SessionWindows&) = delete;
  SessionWindows& operator=(const SessionWindows&) = delete;

  // The keyboard capture it was handed.
  io_cmds::Capture& capture() { return capture_; }

  // Set once at start, before the first close request can arrive (without
  // it, close takes nothing over).
  void set_services(Services services);

  // The tables, which the native views ask for the window a play's video
  // belongs in; the answers other code asks of the session windows keep
  // their names here.
  const native_view::windows::Windows& windows() const { return windows_; }
  bool any() const { return windows_.any(); }
  bool is_closing(std::uint64_t id) const { return windows_.is_closing(id); }
  std::string owner(std::uint64_t id) const { return windows_.owner(id); }

  boost::asio::awaitable<Answer> detach_session(shell::App& app, state::AppState& state, std::string caller,
                                                std::uint64_t id, json::Value payload);
  boost::asio::awaitable<Answer> reattach_session(shell::App& app, std::string caller, std::uint64_t id,
                                                  json::Value payload);
  boost::asio::awaitable<std::expected<json::Value, std::string>> detached_session(std::string caller,
                                                                                   std::uint64_t id);
  // Main thread.
  Answer close_session_window(shell::App& app, const std::string& caller, std::uint64_t id);

  // Main thread. True when `label` is "session-<id>" (decimal, optional "+",
  // 64 bits) of a detached play: the close is then this module's and the
  // caller refuses the native close. False for every other label.
  bool close(shell::App& app, const std::string& label);

  // Cancels the close tasks and waits until each has ended; one a later close
  // starts is cancelled at once. Off the runtime's threads (the main thread
  // at quit).
  void stop();

  // TRANSFER itself; for tests that hold it to order transfers.
  quillory_base::rt::Semaphore& transfer_lock() { return transfer_; }

 private:
  std::optional<Services> services();
  boost::asio::awaitable<void> close_task(Services s, std::string label, std::uint64_t id);

  io_cmds::Capture& capture_;
  native_view::windows::Windows windows_;
  // Serialises detach, reattach, the payload query and the close tasks.
  quillory_base::rt::Semaphore transfer_{1};
  std::mutex services_mu_;
  Services services_;  // guarded by services_mu_; set once at start
  // The close tasks; last: stopped before the tables they use go.
  quillory_base::rt::SharedTaskSet tasks_{boost::asio::any_io_executor{}};
};

}  // namespace quillory::session_windows
