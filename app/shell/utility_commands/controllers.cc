#include "app/shell/utility_commands/controllers.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/shell/utility_commands/internal/bodies.h"

namespace quillory::utility_commands {

std::optional<std::string> emulation_error(const std::map<std::string, std::string>& map) {
  // "xbox" is what the web UI sends; "xbox360" is kept for older callers.
  static constexpr std::string_view kTargets[] = {"auto", "xbox", "xbox360", "ds4"};
  for (const auto& [uuid, target] : map) {
    if (std::find(std::begin(kTargets), std::end(kTargets), target) == std::end(kTargets))
      return fmt::format("unknown variant `{}`, expected one of `auto`, `xbox`, `xbox360`, `ds4`", target);
  }
  return std::nullopt;
}

namespace {

Async set_controller_emulation_body(Call call) {
  auto map = call.arg<std::map<std::string, std::string>>("map");
  if (auto bad = emulation_error(map))
    co_return commands::fail(commands::invalid_args("map", "set_controller_emulation", *bad));
  std::lock_guard lock(call.state().controller_emulation_mu);
  call.state().controller_emulation = std::move(map);
  co_return commands::ok_null();
}

}  // namespace

void install_controller_setting_commands(commands::Dispatcher& d) {
  d.set_async("set_controller_order", [](Call c) -> Async {
    auto order = c.arg<std::vector<std::string>>("order");
    std::lock_guard lock(c.state().controller_order_mu);
    c.state().controller_order = std::move(order);
    co_return commands::ok_null();
  });
  d.set_async("set_controller_emulation", set_controller_emulation_body);
}

}  // namespace quillory::utility_commands
