#include "app/viewer/controllers/commands.h"

#include <algorithm>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/viewer/controllers/pads.h"

namespace quillory::controllers {

using Async = boost::asio::awaitable<commands::Result>;

void set_pane_count(state::AppState& state, std::uint64_t count) {
  state.pane_count.store(static_cast<std::size_t>(std::max<std::uint64_t>(count, 1)));
}

void install_controller_commands(commands::Dispatcher& d, Locks& locks) {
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
}

}  // namespace quillory::controllers
