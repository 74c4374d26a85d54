#pragma once

// Process-wide flags and neighbouring services that the shell's handlers and
// set-up hook use, until those modules are linked here. The services with no
// counterpart yet do nothing.
//
// Thread-safety: the flags are atomic; every function may be called from any thread.

#include <atomic>
#include <cstdint>
#include <string>

namespace quillory::shell {
class App;
}

namespace quillory::lifecycle {

// Keyboard-capture flags: some window of the app has the focus; kiosk mode.
std::atomic<bool>& focused_flag();
std::atomic<bool>& kiosk_engage_flag();

// Services of other areas, present as no-ops until they exist.
bool session_windows_close(shell::App& app, const std::string& label);  // false: not a session window
bool session_windows_any();
void release_capture_window(const std::string& label);
void remote_terminal_window_closed(shell::App& app, std::uint64_t n);
void machine_start_watch(shell::App& app);
void caps_spawn_startup_probe(shell::App& app);
void account_init(shell::App& app);
void audit_watch_init(shell::App& app);
void audit_watch_app_exit(shell::App& app);

}  // namespace quillory::lifecycle
