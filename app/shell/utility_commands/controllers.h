#pragma once

// The controller settings kept in the app's state: the order and emulation
// settings (the controller list, the rumble and disabled-pad settings and
// the rumble test are the controllers' own commands).
//
//   if (auto bad = utility_commands::emulation_error(map)) refuse(*bad);
//   utility_commands::install_controller_setting_commands(dispatcher);
//
// Thread-safety: any thread.

#include <map>
#include <optional>
#include <string>

namespace quillory::commands {
class Dispatcher;
}

namespace quillory::utility_commands {

// Why `map` (controller id to emulated pad) cannot be stored: the reader's
// text for the first value that is not "auto", "xbox", "xbox360" or "ds4"; none when
// every value is one of them.
std::optional<std::string> emulation_error(const std::map<std::string, std::string>& map);

// set_controller_order and set_controller_emulation.
void install_controller_setting_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::utility_commands
