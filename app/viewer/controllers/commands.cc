#include "app/viewer/controllers/commands.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/events/events.h"
#include "app/viewer/controllers/pads.h"
#include "base/rt/runtime.h"

namespace quillory::controllers {

using Async = boost::asio::awaitable<commands::Result>;

void set_pane_count(state::AppState& state, std::uint64_t count) {
  state.pane_count.store(static_cast<std::size_t>(std::max<std::uint64_t>(count, 1)));
}

namespace {

// The open pads as the UI lists them, in the service's order.
std::vector<events::ControllerInfo> controller_rows(PadService& service) {
  std::vector<events::ControllerInfo> rows;
  SdlPads* pads = service.get();
  if (pads == nullptr) return rows;
  std::uint32_t index = 0;
  for (const auto& p : pads->snapshot()) {
    rows.push_back({.index = index++, .uuid = p.uuid, .name = p.name, .kind = std::string(types::to_string(p.kind)),
                    .label = std::string(kind_label(p.kind)), .connected = true,
                    .battery = p.battery ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*p.battery))
                                         : std::nullopt});
  }
  return rows;
}

}  // namespace

void install_controller_commands(commands::Dispatcher& d, Locks& locks, PadService& pads) {
  d.set_async("controllers", [&pads](commands::Call) -> Async {
    auto rows = co_await quillory_base::rt::spawn_blocking([&pads] { return controller_rows(pads); });
    co_return commands::ok(rows);
  });
  d.set_async("set_pane_count", [](commands::Call c) -> Async {
    set_pane_count(c.state(), c.arg<std::uint64_t>("count"));
    co_return commands::ok_null();
  });
  d.set_async("set_controller_lock", [&locks](commands::Call c) -> Async {
    const auto uuid = c.arg<std::string>("uuid");
    const auto play = c.arg<std::uint64_t>("playId");
    if (c.arg<bool>("locked")) {
      locks.set_controller(uuid, play);
    } else {
      locks.release_controller(uuid, play);
    }
    co_return commands::ok_null();
  });
  d.set_async("set_kbm_lock", [&locks](commands::Call c) -> Async {
    const auto dev = c.arg<std::string>("devKey");
    const auto play = c.arg<std::uint64_t>("playId");
    if (c.arg<bool>("locked")) {
      locks.set_kbm(dev, play);
    } else {
      locks.release_kbm(dev, play);
    }
    co_return commands::ok_null();
  });
  d.set_async("set_controller_rumble", [&locks](commands::Call c) -> Async {
    std::map<std::string, std::uint8_t> levels;
    for (const auto& [uuid, word] : c.arg<std::map<std::string, std::string>>("map"))
      levels[uuid] = static_cast<std::uint8_t>(rumble_level(word));
    locks.set_rumble_levels(std::move(levels));
    co_return commands::ok_null();
  });
  d.set_async("test_controller_rumble", [&locks, &pads](commands::Call c) -> Async {
    const auto uuid = c.arg<std::string>("uuid");
    auto job = [&pads, &locks, uuid] { test_controller_rumble(pads, locks, uuid); };
    co_await quillory_base::rt::spawn_blocking(std::move(job));
    co_return commands::ok_null();
  });
  d.set_async("set_disabled_controllers", [&locks](commands::Call c) -> Async {
    const auto list = c.arg<std::vector<std::string>>("uuids");
    locks.set_disabled(std::set<std::string>(list.begin(), list.end()));
    co_return commands::ok_null();
  });
}

}  // namespace quillory::controllers
