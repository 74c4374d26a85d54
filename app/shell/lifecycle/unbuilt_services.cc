#include "app/shell/lifecycle/unbuilt_services.h"

#include "app/viewer/remote_terminal/remote_terminal.h"

namespace quillory::lifecycle {

void remote_terminal_window_closed(state::AppState& state, const remote_terminal::TerminalOnlyTable& only,
                                   std::uint64_t n) {
  remote_terminal::window_closed(state, only, n);
}

}  // namespace quillory::lifecycle
