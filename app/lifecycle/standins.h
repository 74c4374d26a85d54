#pragma once

// The small part of the app's shared state and neighbouring services that
// the shell's handlers and set-up hook use, until those modules are linked
// here. Each is the smallest faithful version: the approval reply channels and
// the tray flag behave as the host and the settings commands will use them;
// the services with no counterpart yet do nothing.
//
// Thread-safety: every member of AppState has its own lock or is atomic.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/rt/sync.h"
#include "core/config.h"

namespace quillory::shell {
class App;
}

namespace quillory::lifecycle {

// The host user's answer to one connection request.
struct AuthDecision {
  bool allowed = false;
  bool view_only = false;
  bool operator==(const AuthDecision&) const = default;
};

struct AppState {
  // Kept inverted: true means closing the main window really closes it; false
  // (the start value) keeps the app in the tray.
  std::atomic<bool> tray_close_exits{false};

  // The node's UDP port once the host is online; 0 before.
  std::atomic<std::uint16_t> node_port{0};

  std::mutex approvals_mu;
  // Request number to the reply channel the host's admission code waits on.
  std::map<std::uint64_t, quillory_base::rt::OneshotSender<AuthDecision>> approvals;  // guarded by approvals_mu

  std::mutex config_mu;
  quillory_core::config::Config config = quillory_core::config::Config::defaults();  // guarded by config_mu
};

// Keyboard-capture flags: some window of the app has the focus; kiosk mode.
std::atomic<bool>& focused_flag();
std::atomic<bool>& kiosk_engage_flag();

// The file `name` in the per-app configuration directory (dev.quillory.app
// under XDG_CONFIG_HOME, else $HOME/.config), or under "." when neither is
// set. Creates nothing.
std::filesystem::path app_file(const std::string& name);

// Services of other areas, present as no-ops until they exist.
bool session_windows_close(shell::App& app, const std::string& label);  // false: not a session window
bool session_windows_any();
void release_capture_window(const std::string& label);
void remote_terminal_window_closed(shell::App& app, std::uint64_t n);
void machine_start_watch(shell::App& app);
void caps_spawn_startup_probe(shell::App& app);
void spawn_pad_watcher(shell::App& app);
void account_init(shell::App& app);
void audit_watch_init(shell::App& app);
void audit_watch_app_exit(shell::App& app);

}  // namespace quillory::lifecycle
