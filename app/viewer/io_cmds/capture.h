#pragma once

// The keyboard capture's commands and its owner: the play and the window
// that armed it. `kbd_capture_start`, `kbd_capture_stop`, `kbd_engage`,
// `kbd_capture_area`, `kbd_capture_pointer` and `list_input_devices`.
//
//   io_cmds::Capture capture;   // held by the app's keyboard capture feature
//   io_cmds::install_capture_commands(dispatcher, capture, locks, focused, window_of);
//   io_cmds::release_capture_window(capture, "session-7");   // its window was destroyed
//
// Thread-safety: any thread. Lock order: the capture's owner before its
// engagement memory (kbdhook::linux::Hooks); kbd_engage lets go of the owner
// before it engages.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/shared/state/state.h"
#include "app/shell/commands/dispatcher.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/controllers/pads.h"
#include "app/viewer/kbdhook/linux.h"

namespace quillory::io_cmds {

struct CaptureOwner {
  std::uint64_t play_id = 0;
  std::string window;
};

// The keyboard capture of the app: its owner and the capture's tables and
// threads. One is held by the app's keyboard capture feature (or a test),
// which outlives the commands, the window events and the keys it is handed
// to; stop() joins its threads.
class Capture {
 public:
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The capture's owner; none while disarmed.
  std::mutex& owner_mutex() { return owner_mu_; }
  std::optional<CaptureOwner>& owner() { return owner_; }  // guarded by owner_mutex()
  kbdhook::linux::Hooks& hooks() { return hooks_; }
  // For the end of the app: disarms and joins the capture threads.
  void stop() { hooks_.stop(); }

 private:
  std::mutex owner_mu_;
  std::optional<CaptureOwner> owner_;
  kbdhook::linux::Hooks hooks_;  // last: its threads
};

inline constexpr char kFocusFirst[] = "Focus the session window to take control";

// The capture's outside world for this app: events to every window, the
// real devices, the play table and the pane count of `state`, and the
// device locks of `locks`, which must outlive every capture thread.
kbdhook::linux::Env app_env(shell::App& app, state::AppState& state, const controllers::Locks& locks);

// Whether the window `label` has the keyboard focus; none when it cannot tell.
using WindowFocused = std::function<std::optional<bool>(const std::string& label)>;
// The window that shows play `play_id`.
using WindowOf = std::function<std::string(std::uint64_t play_id)>;

// Arms the capture for `play_id` from window `window`: fails with
// kFocusFirst unless that window shows the play and has the focus, with the
// text of err.session without such a play. A play in game mode gets its
// keys from the app's windows as key codes only.
std::optional<std::string> capture_start(Capture& capture, const kbdhook::linux::Env& env, state::AppState& state,
                                         const std::string& window, std::uint64_t play_id, bool mouse,
                                         const WindowFocused& focused, const WindowOf& window_of);
// Disarms when the capture has no owner or `window` owns it.
void capture_stop(Capture& capture, const std::string& window);
// Engages when the capture has no owner or `window` owns it.
void capture_engage(Capture& capture, const kbdhook::linux::Env& env, const std::string& window);
// Disarms when `label` owns the capture (its window was destroyed or closed).
void release_capture_window(Capture& capture, const std::string& label);
// A key that reached window `label`: true when it went to the armed play
// (kbdhook::linux::Hooks::window_key), which needs `label` to own the capture.
bool window_key(Capture& capture, const std::string& label, std::uint16_t code, bool down);
// The window `label` lost the focus: the keys it held on the host are released.
void window_focus_lost(Capture& capture, const std::string& label);
// A click into the renderer's own window: engages `capture`, its events to every window of `app`.
void engage_render(Capture& capture, shell::App& app);

// `capture` and `locks` (the controllers feature's) outlive the dispatcher
// and the capture's threads.
void install_capture_commands(commands::Dispatcher& dispatcher, Capture& capture, const controllers::Locks& locks,
                              WindowFocused focused, WindowOf window_of);

}  // namespace quillory::io_cmds
