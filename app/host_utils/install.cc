// Puts the host-utility bodies on the command dispatcher.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/dispatcher.h"
#include "app/host_utils/host_utils.h"
#include "app/host_utils/pads.h"
#include "app/process/process.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"

namespace quillory::host_utils {

namespace {

using commands::Call;
using commands::Result;
using Async = boost::asio::awaitable<Result>;

std::filesystem::path config_path() { return lifecycle::app_file("config.json"); }

Async lan_devices_body(Call) {
  auto job = [] { return lan_devices(host_state()); };
  auto rows = co_await quillory_base::rt::spawn_blocking(std::move(job));
  co_return commands::ok(rows);
}

Async set_config_body(Call call) {
  auto next = call.arg<quillory_core::config::Config>("config");
  lifecycle::AppState* state = &call.state();
  auto job = [state, next = std::move(next)]() mutable {
    return set_config(*state, host_state(), std::move(next), config_path());
  };
  auto saved = co_await quillory_base::rt::spawn_blocking(std::move(job));
  if (!saved) co_return commands::fail(saved.error());
  co_return commands::ok_null();
}

Async list_audio_sources_body(Call) {
  auto job = [] { return list_audio_sources(); };
  auto names = co_await quillory_base::rt::spawn_blocking(std::move(job));
  co_return commands::ok(names);
}

Async available_encoders_body(Call) {
  // No GStreamer encoder probe is wired in yet: the ffmpeg families only.
  auto job = [] { return available_encoders(process::bundled_bin(std::nullopt, "ffmpeg"), {}); };
  auto names = co_await quillory_base::rt::spawn_blocking(std::move(job));
  co_return commands::ok(names);
}

Async controllers_body(Call) {
  auto job = [] {
    std::vector<events::ControllerInfo> rows;
    SdlPads* pads = SdlPads::get();
    if (pads == nullptr) return rows;
    std::uint32_t index = 0;
    for (const auto& p : pads->snapshot()) {
      rows.push_back({.index = index++, .uuid = p.uuid, .name = p.name, .kind = p.kind,
                      .label = std::string(kind_label(p.kind)), .connected = true,
                      .battery = p.battery ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*p.battery))
                                           : std::nullopt});
    }
    return rows;
  };
  auto rows = co_await quillory_base::rt::spawn_blocking(std::move(job));
  co_return commands::ok(rows);
}

}  // namespace

void install_host_utils(commands::Dispatcher& d) {
  d.set_sync("device_user_name",
             [](const Call&) -> Result { return commands::ok(quillory_core::discovery::os_display_name()); });
  d.set_async("get_config", [](Call call) -> Async {
    quillory_base::log::get("quillory_app::commands")->info("get_config invoked (frontend JS is running)");
    quillory_core::config::Config copy;
    {
      std::lock_guard lock(call.state().config_mu);
      copy = call.state().config;
    }
    co_return commands::ok(copy);
  });
  d.set_async("lan_devices", lan_devices_body);
  d.set_async("session_password",
              [](Call) -> Async { co_return commands::ok(host_state().password.get()); });
  d.set_async("new_password", [](Call) -> Async { co_return commands::ok(host_state().password.renew()); });
  d.set_async("set_config", set_config_body);
  d.set_sync("ui_log", [](const Call& c) -> Result {
    ui_log(c.window(), c.arg<std::string>("level"), c.arg<std::string>("msg"));
    return commands::ok_null();
  });
  d.set_sync("auto_connect_target", [](const Call&) -> Result {
    auto target = auto_connect_target(config_path(), lifecycle::auto_connect_target());
    return target ? commands::ok(*target) : commands::ok_null();
  });
  d.set_async("list_audio_sources", list_audio_sources_body);
  d.set_async("available_encoders", available_encoders_body);
  d.set_async("controllers", controllers_body);
  d.set_async("set_controller_rumble", [](Call c) -> Async {
    std::map<std::string, int> levels;
    for (const auto& [uuid, word] : c.arg<std::map<std::string, std::string>>("map")) levels[uuid] = rumble_level(word);
    set_rumble_levels(std::move(levels));
    co_return commands::ok_null();
  });
  d.set_async("set_disabled_controllers", [](Call c) -> Async {
    const auto list = c.arg<std::vector<std::string>>("uuids");
    set_disabled_pads(std::set<std::string>(list.begin(), list.end()));
    co_return commands::ok_null();
  });
}

}  // namespace quillory::host_utils
