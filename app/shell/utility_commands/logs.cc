#include "app/shell/utility_commands/logs.h"

#include "app/shared/logging/logging.h"
#include "app/shell/utility_commands/internal/bodies.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::utility_commands {

void ui_log(std::string_view window, std::string_view level, std::string_view msg) {
  const auto kept = text::truncate_scalars(msg, kUiLogMaxChars);
  auto log = quillory_base::log::get("quillory_app::commands");
  const auto lvl = level == "error" ? spdlog::level::warn : spdlog::level::info;
  log->log(lvl, "ui: {} window={}", kept, window);
}

void install_log_commands(commands::Dispatcher& d) {
  d.set_sync("ui_log", [](const Call& c) -> Result {
    ui_log(c.window(), c.arg<std::string>("level"), c.arg<std::string>("msg"));
    return commands::ok_null();
  });
  d.set_async("log_dir_path", [](Call) -> Async {
    const auto dir = logging::log_dir();
    if (!dir) co_return commands::fail("log directory unavailable");
    co_return commands::ok(quillory_base::text::from_utf8_lossy(dir->native()));
  });
  d.set_async("open_log_dir", [](Call) -> Async {
    auto opened = logging::open_log_dir();
    if (!opened) co_return commands::fail(opened.error());
    co_return commands::ok(*opened);
  });
}

}  // namespace quillory::utility_commands
