#pragma once

// The UI's log lines and the log directory: ui_log, log_dir_path and
// open_log_dir.
//
//   utility_commands::ui_log("main", "error", "page failed");   // WARN "ui: page failed window=main"
//   utility_commands::install_log_commands(dispatcher);
//
// Thread-safety: any thread.

#include <cstddef>
#include <string_view>

namespace quillory::commands {
class Dispatcher;
}

namespace quillory::utility_commands {

// Longest UI log message kept, in characters.
inline constexpr std::size_t kUiLogMaxChars = 2000;

// Logs "ui: <msg>" (the first 2000 characters) for window `window` at WARN
// when `level` is exactly "error", else at INFO, on "quillory_app::commands".
void ui_log(std::string_view window, std::string_view level, std::string_view msg);

// ui_log, log_dir_path and open_log_dir.
void install_log_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::utility_commands
