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

void install_controller_commands(commands::Dispatcher& d) {
  d.set_async("set_pane_count", [](commands::Call c) -> Async {
    set_pane_count(c.state(), c.arg<std::uint64_t>("count"));
    co_return commands::ok_null();
  });
  d.set_async("set_controller_lock", [](commands::Call c) -> Async {
    const auto uuid = c.arg<std::string>("uuid");
    const auto play = c.arg<std::uint64_t>("playId");
    if (c.arg<bool>("locked")) {
      set_controller_lock(uuid, play);
    } else {
      release_controller_lock(uuid, play);
    }
    co_return commands::ok_null();
  });
  d.set_async("set_kbm_lock", [](commands::Call c) -> Async {
    const auto dev = c.arg<std::string>("devKey");
    const auto play = c.arg<std::uint64_t>("playId");
    if (c.arg<bool>("locked")) {
      set_kbm_lock(dev, play);
    } else {
      release_kbm_lock(dev, play);
    }
    co_return commands::ok_null();
  });
}

}  // namespace quillory::controllers
