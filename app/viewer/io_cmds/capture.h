#pragma once

// The keyboard capture's commands and its owner: the play and the window
// that armed it. `kbd_capture_start`, `kbd_capture_stop`, `kbd_engage`,
// `kbd_capture_area`, `kbd_capture_pointer` and `list_input_devices`.
//
//   io_cmds::install_capture_commands(dispatcher, app, state, [](const std::string& label) { … });
//   io_cmds::release_capture_window("session-7");   // its window was destroyed
//
// Thread-safety: any thread. Lock order: CAPTURE_OWNER before the capture's
// engagement memory (kbdhook::linux); kbd_engage lets go of the owner before
// it engages.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/shared/state/state.h"
#include "app/shell/commands/dispatcher.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/kbdhook/linux.h"

namespace quillory::io_cmds {

struct CaptureOwner {
  std::uint64_t play_id = 0;
  std::string window;
};

// The capture's owner; none while disarmed.
std::mutex& capture_owner_mutex();
std::optional<CaptureOwner>& capture_owner();  // guarded by capture_owner_mutex()

inline constexpr char kFocusFirst[] = "Focus the session window to take control";

// The capture's outside world for this app: events to every window, the
// real devices, the play table and the pane count of `state`.
kbdhook::linux::Env app_env(shell::App& app, state::AppState& state);

// Whether the window `label` has the keyboard focus; none when it cannot tell.
using WindowFocused = std::function<std::optional<bool>(const std::string& label)>;
// The window that shows play `play_id`.
using WindowOf = std::function<std::string(std::uint64_t play_id)>;

// Arms the capture for `play_id` from window `window`: fails with
// kFocusFirst unless that window shows the play and has the focus, with the
// text of err.session without such a play. A play in game mode gets its
// keys from the app's windows as key codes only.
std::optional<std::string> capture_start(const kbdhook::linux::Env& env, state::AppState& state,
                                         const std::string& window, std::uint64_t play_id, bool mouse,
                                         const WindowFocused& focused, const WindowOf& window_of);
// Disarms when the capture has no owner or `window` owns it.
void capture_stop(const std::string& window);
// Engages when the capture has no owner or `window` owns it.
void capture_engage(const kbdhook::linux::Env& env, const std::string& window);
// Disarms when `label` owns the capture (its window was destroyed or closed).
void release_capture_window(const std::string& label);
// A key that reached window `label`: true when it went to the armed play
// (kbdhook::linux::window_key), which needs `label` to own the capture.
bool window_key(const std::string& label, std::uint16_t code, bool down);
// The window `label` lost the focus: the keys it held on the host are released.
void window_focus_lost(const std::string& label);
// A click into the renderer's own window.
void engage_render(shell::App& app);

void install_capture_commands(commands::Dispatcher& dispatcher, WindowFocused focused, WindowOf window_of);

}  // namespace quillory::io_cmds
