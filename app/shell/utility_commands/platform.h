#pragma once

// The platform's fixed answers: the web view's hardware acceleration, and
// the permission, app drag area and system service switches that this
// platform does not have (they answer as such and change nothing).
//
//   if (!utility_commands::default_ui_hwaccel()) use_software_painting();
//   utility_commands::install_platform_commands(dispatcher);
//
// Thread-safety: any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillory::commands {
class Dispatcher;
}

namespace quillory::utility_commands {

// False on an RK3588 board (its device tree says so in `compatible`) and
// when QUILLORY_SOFTWARE_GL is set to anything; else true.
bool default_ui_hwaccel(const std::filesystem::path& compatible = "/proc/device-tree/compatible");

// "no <kind> permission on this platform"
std::string no_permission(std::string_view kind);

// default_ui_hwaccel, set_app_drag_area, request_permission,
// open_permission_settings, permissions_status and mac_service_set.
void install_platform_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::utility_commands
