#include "app/shell/utility_commands/utility_commands.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "app/shared/state/app_file.h"
#include "app/shared/state/settings_save.h"
#include "app/shell/utility_commands/internal/bodies.h"
#include "base/log/log.h"
#include "core/discovery/discovery.h"
#include "core/portmap/status.h"

namespace quillory::utility_commands {

namespace {

std::filesystem::path config_path() { return state::app_file("config.json"); }

Async set_config_body(Call call) {
  // Read with the members the record does not know (the dispatcher checked it).
  auto next = quillory_core::config::Config::from_value(call.payload().at("config")).value();
  auto saved = co_await state::set_config(call.state(), std::move(next), config_path());
  if (!saved) co_return commands::fail(saved.error());
  co_return commands::ok_null();
}

Async set_stream_settings_body(Call call) {
  auto cfg = call.arg<state::StreamCfg>("cfg");
  if (auto bad = cfg.validate()) co_return commands::fail(*bad);
  {
    std::lock_guard lock(call.state().stream_cfg_mu);
    call.state().stream_cfg = std::move(cfg);
  }
  co_return commands::ok_null();
}

}  // namespace

void install_settings_commands(commands::Dispatcher& d) {
  d.set_sync("device_user_name",
             [](const Call&) -> Result { return commands::ok(quillory_core::discovery::os_display_name()); });
  d.set_async("get_config", [](Call call) -> Async {
    quillory_base::log::get("quillory_app::commands")->info("get_config invoked (frontend JS is running)");
    quillory_core::config::Config copy;
    {
      std::lock_guard lock(call.state().config_mu);
      copy = call.state().config;
    }
    co_return commands::Result(commands::JsonText{copy.to_json()});  // with the members it does not know
  });
  d.set_async("set_config", set_config_body);
  d.set_async("set_stream_settings", set_stream_settings_body);
  d.set_sync("port_mapping_status", [](const Call& c) -> Result {
    std::lock_guard lock(c.state().port_mapper_mu);
    if (!c.state().port_mapper) return commands::ok_null();
    return commands::JsonText{quillory_core::portmap::status_json(c.state().port_mapper->status())};
  });
}

}  // namespace quillory::utility_commands
