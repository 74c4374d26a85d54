#include "app/lifecycle/unbuilt_services.h"

namespace quillory::lifecycle {

void remote_terminal_window_closed(shell::App&, std::uint64_t) {}
void audit_watch_init(shell::App&) {}
void audit_watch_app_exit(shell::App&) {}

}  // namespace quillory::lifecycle
