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
namespace quillory::remote_terminal {
class TerminalOnlyTable;
}

namespace quillory::lifecycle {

// A window "terminal-<n>" has gone (remote_terminal::window_closed).
void remote_terminal_window_closed(state::AppState& state, const remote_terminal::TerminalOnlyTable& only,
                                   std::uint64_t n);

}  // namespace quillory::lifecycle
