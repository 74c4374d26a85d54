#pragma once

// Services of other areas that the shell's handlers and the set-up hook call,
// present as no-ops until those areas are built and linked here.
//
// Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <string>

namespace quillory::shell {
class App;
}

namespace quillory::lifecycle {

bool session_windows_close(shell::App& app, const std::string& label);  // false: not a session window
bool session_windows_any();
// The label of the window that owns play `play_id`: "session-<id>" while it is
// detached into its own window, else "main" (no play is detached yet).
std::string session_windows_owner(std::uint64_t play_id);
void remote_terminal_window_closed(shell::App& app, std::uint64_t n);
void audit_watch_init(shell::App& app);
void audit_watch_app_exit(shell::App& app);

}  // namespace quillory::lifecycle
