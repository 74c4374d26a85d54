#pragma once

// What the app does with the shell's window, page-load, tray and run events:
// closing the main window hides it while the tray behaviour is on, the tray
// brings it back and "quit" ends the app; focus is tracked for the keyboard
// capture; closing an approval window refuses its request; closing a play's
// session window is the session windows' own.
//
//   app.on_window_event([&](shell::App& app, const std::string& label, shell::WindowEvent e) {
//     return quillory::lifecycle::on_window_event(app, state, windows, capture, focus, only, label, e);
//   });
//
// Thread: every function here runs on the GTK main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shared/state/state.h"
#include "app/shell/gtk/labels.h"
#include "app/shell/gtk/shell.h"
#include "app/shell/lifecycle/unbuilt_services.h"

namespace quillory::session_windows {
class SessionWindows;
}
namespace quillory::io_cmds {
class Capture;
}

namespace quillory::lifecycle {

class WindowFocus;

using AppState = state::AppState;
using AuthDecision = state::AuthDecision;

inline constexpr const char kMainLabel[] = "main";

// Shows, restores and focuses the main window; each request is sent even when
// an earlier one failed. Nothing happens without a main window.
void reveal_main(shell::App& app);
// Hides the window; a failure is ignored.
void hide_window(shell::App& app, const std::string& label);

// The window-event handler; returns true to veto a close request. The focus
// is recorded in `focus` and in the FOCUSED flag of `capture`; a window
// destroyed or losing the focus gives up the keyboard `capture` it owns or
// the keys it holds there; a terminal window destroyed is told to its play
// or to the terminal-only sessions in `only`.
bool on_window_event(shell::App& app, AppState& state, session_windows::SessionWindows& windows,
                     io_cmds::Capture& capture, WindowFocus& focus, const remote_terminal::TerminalOnlyTable& only,
                     const std::string& label, shell::WindowEvent e);
void on_page_load(const std::string& label, const std::string& url, shell::PageLoad e);
// The exit event closes what the audit watch of `state` has booked.
void on_run_event(AppState& state, shell::RunEvent e);
// Tray menu: "show" reveals the main window, "quit" exits with 0.
void on_tray_item(shell::App& app, const std::string& id);
// A primary click on the icon: hides a visible main window, else reveals it.
// The indicator never reports one (see shell/tray.h); kept for shells that do.
void on_tray_click(shell::App& app);

}  // namespace quillory::lifecycle
