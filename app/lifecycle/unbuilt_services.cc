#include "app/lifecycle/unbuilt_services.h"

#include "app/native_view/windows.h"

namespace quillory::lifecycle {

std::string session_windows_owner(std::uint64_t play_id) { return native_view::windows::owner(play_id); }
void remote_terminal_window_closed(shell::App&, std::uint64_t) {}
void audit_watch_init(shell::App&) {}
void audit_watch_app_exit(shell::App&) {}

}  // namespace quillory::lifecycle
