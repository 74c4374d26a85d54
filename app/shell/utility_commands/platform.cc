#include "app/shell/utility_commands/platform.h"

#include "app/shell/utility_commands/internal/bodies.h"
#include "base/sys/sys.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace quillory::utility_commands {

bool default_ui_hwaccel(const std::filesystem::path& compatible) {
  std::ifstream in(compatible, std::ios::binary);
  if (in) {
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find("rk3588") != std::string::npos) return false;
  }
  return !quillory_base::sys::env("QUILLORY_SOFTWARE_GL");
}

std::string no_permission(std::string_view kind) { return fmt::format("no {} permission on this platform", kind); }

void install_platform_commands(commands::Dispatcher& d) {
  d.set_sync("default_ui_hwaccel", [](const Call&) -> Result { return commands::ok(default_ui_hwaccel()); });
  // No operating-system permission model, app-wide drag area or system
  // service switch here: these answer as such and change nothing.
  d.set_async("set_app_drag_area", [](Call) -> Async { co_return commands::fail("app drag is macOS only"); });
  d.set_async("request_permission",
              [](Call c) -> Async { co_return commands::fail(no_permission(c.arg<std::string>("kind"))); });
  d.set_async("open_permission_settings",
              [](Call c) -> Async { co_return commands::fail(no_permission(c.arg<std::string>("kind"))); });
  d.set_async("permissions_status", [](Call) -> Async { co_return commands::ok_null(); });
  d.set_async("mac_service_set", [](Call) -> Async {
    co_return commands::fail_with(commands::CmdError::local("This setting is for macOS only."));
  });
}

}  // namespace quillory::utility_commands
