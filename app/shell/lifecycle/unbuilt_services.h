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
namespace quillory::state {
struct AppState;
}

namespace quillory::lifecycle {

// The label of the window that owns play `play_id` (native_view::windows::owner).
std::string session_windows_owner(std::uint64_t play_id);
// A window "terminal-<n>" has gone (remote_terminal::window_closed).
void remote_terminal_window_closed(state::AppState& state, std::uint64_t n);

}  // namespace quillory::lifecycle
