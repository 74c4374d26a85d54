#include "app/lifecycle/unbuilt_services.h"

namespace quillory::lifecycle {

bool session_windows_close(shell::App&, const std::string&) { return false; }
bool session_windows_any() { return false; }
std::string session_windows_owner(std::uint64_t) { return "main"; }
void remote_terminal_window_closed(shell::App&, std::uint64_t) {}
void audit_watch_init(shell::App&) {}
void audit_watch_app_exit(shell::App&) {}

}  // namespace quillory::lifecycle
