#include "app/shell/lifecycle/unbuilt_services.h"

#include "app/viewer/native_view/windows.h"
#include "app/viewer/remote_terminal/remote_terminal.h"

namespace quillory::lifecycle {

std::string session_windows_owner(std::uint64_t play_id) { return native_view::windows::owner(play_id); }
void remote_terminal_window_closed(state::AppState& state, std::uint64_t n) { remote_terminal::window_closed(state, n); }

}  // namespace quillory::lifecycle
