// Puts the utility command bodies on the command dispatcher.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/account/account.h"
#include "app/commands/dispatcher.h"
#include "app/connect/connect.h"
#include "app/connect/known_peers.h"
#include "app/controllers/pads.h"
#include "app/i18n/i18n.h"
#include "app/logging/logging.h"
#include "app/process/gst_encoders.h"
#include "app/process/process.h"
#include "app/state/app_file.h"
#include "app/state/settings_save.h"
#include "app/utility_commands/utility_commands.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/text/text.h"
#include "core/portmap/status.h"
#include "proto/device_id.h"

namespace quillory::utility_commands {

namespace {

using commands::Call;
using commands::Result;
using Async = boost::asio::awaitable<Result>;
namespace json = quillory_base::json;

std::filesystem::path config_path() { return state::app_file("config.json"); }

Async lan_devices_body(Call call) {
  state::AppState* st = &call.state();
  auto job = [st] { return lan_devices(*st); };
  auto rows = co_await quillory_base::rt::spawn_blocking(std::move(job));
  co_return commands::ok(rows);
}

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

Async set_controller_emulation_body(Call call) {
  auto map = call.arg<std::map<std::string, std::string>>("map");
  if (auto bad = emulation_error(map))
    co_return commands::fail(commands::invalid_args("map", "set_controller_emulation", *bad));
  std::lock_guard lock(call.state().controller_emulation_mu);
  call.state().controller_emulation = std::move(map);
  co_return commands::ok_null();
}

// A connectivity test: opens a session to the target and drops it again.
Async connect_body(Call call) {
  if (auto refusal = account::refuse_guest()) co_return commands::fail(*refusal);
  state::AppState& st = call.state();
  std::shared_ptr<quillory_core::connection::node::Node> node;
  {
    std::lock_guard lock(st.node_mu);
    node = st.node;
  }
  if (!node) co_return commands::fail(i18n::t("err.online"));
  std::shared_ptr<quillory_core::discovery::Discovery> discovery;
  {
    std::lock_guard lock(st.discovery_mu);
    discovery = st.discovery;
  }
  std::string relay;
  quillory_core::config::NetworkMode mode{};
  {
    std::lock_guard lock(st.config_mu);
    relay = st.config.relay;
    mode = st.config.network_mode;
  }
  auto connected = co_await connect::connect_target(std::move(node), std::move(relay), call.arg<std::string>("target"),
                                                 std::move(discovery), mode);
  if (!connected) co_return commands::fail(connected.error());
  ConnInfoView info{.transport = connected->session.via_relay() ? "relay" : "direct", .peer = connected->label};
  // Dropping the session here retires it from the node: the test leaves nothing open.
  { auto done = std::move(connected->session); }
  co_return commands::ok(info);
}

Async forget_peer_body(Call call) {
  const auto id = quillory_proto::DeviceId::parse(call.arg<std::string>("id"));
  if (!id) co_return commands::fail(i18n::t("err.badTarget"));
  std::string relay;
  {
    std::lock_guard lock(call.state().config_mu);
    relay = call.state().config.relay;
  }
  connect::forget_peer_key(relay, *id);
  co_return commands::ok_null();
}

Async list_audio_sources_body(Call) {
  auto job = [] { return list_audio_sources(); };
  auto names = co_await quillory_base::rt::spawn_blocking(std::move(job));
  co_return commands::ok(names);
}

Async available_encoders_body(Call) {
  auto job = [] {
    std::vector<std::string> gst;
    for (const auto& e : process::validated_gst_encoders())
      gst.emplace_back(quillory_core::pipeline::wire_id(e.family));
    return available_encoders(process::bundled_bin(std::nullopt, "ffmpeg"), gst);
  };
  auto names = co_await quillory_base::rt::spawn_blocking(std::move(job));
  co_return commands::ok(names);
}

Async controllers_body(Call) {
  auto job = [] {
    std::vector<events::ControllerInfo> rows;
    controllers::SdlPads* pads = controllers::SdlPads::get();
    if (pads == nullptr) return rows;
    std::uint32_t index = 0;
    for (const auto& p : pads->snapshot()) {
      rows.push_back({.index = index++, .uuid = p.uuid, .name = p.name, .kind = std::string(quillory_core::input::types::to_string(p.kind)),
                      .label = std::string(controllers::kind_label(p.kind)), .connected = true,
                      .battery = p.battery ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*p.battery))
                                           : std::nullopt});
    }
    return rows;
  };
  auto rows = co_await quillory_base::rt::spawn_blocking(std::move(job));
  co_return commands::ok(rows);
}

}  // namespace

void install_utility_commands(commands::Dispatcher& d) {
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
  d.set_async("lan_devices", lan_devices_body);
  d.set_async("session_password",
              [](Call c) -> Async { co_return commands::ok(c.state().one_time_password.get()); });
  d.set_async("new_password",
              [](Call c) -> Async { co_return commands::ok(c.state().one_time_password.renew()); });
  d.set_async("set_config", set_config_body);
  d.set_async("set_stream_settings", set_stream_settings_body);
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
  d.set_async("forget_peer", forget_peer_body);
  d.set_async("connect", connect_body);
  d.set_async("local_ip", [](Call) -> Async { co_return commands::ok(local_ip()); });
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
  d.set_sync("port_mapping_status", [](const Call& c) -> Result {
    std::lock_guard lock(c.state().port_mapper_mu);
    if (!c.state().port_mapper) return commands::ok_null();
    return commands::JsonText{quillory_core::portmap::status_json(c.state().port_mapper->status())};
  });
  d.set_sync("ui_log", [](const Call& c) -> Result {
    ui_log(c.window(), c.arg<std::string>("level"), c.arg<std::string>("msg"));
    return commands::ok_null();
  });
  d.set_async("list_audio_sources", list_audio_sources_body);
  d.set_async("available_encoders", available_encoders_body);
  d.set_async("controllers", controllers_body);
  d.set_async("set_controller_rumble", [](Call c) -> Async {
    std::map<std::string, std::uint8_t> levels;
    for (const auto& [uuid, word] : c.arg<std::map<std::string, std::string>>("map"))
      levels[uuid] = static_cast<std::uint8_t>(controllers::rumble_level(word));
    controllers::set_controller_rumble(std::move(levels));
    co_return commands::ok_null();
  });
  d.set_async("set_controller_order", [](Call c) -> Async {
    auto order = c.arg<std::vector<std::string>>("order");
    std::lock_guard lock(c.state().controller_order_mu);
    c.state().controller_order = std::move(order);
    co_return commands::ok_null();
  });
  d.set_async("set_controller_emulation", set_controller_emulation_body);
  d.set_async("test_controller_rumble", [](Call c) -> Async {
    const auto uuid = c.arg<std::string>("uuid");
    auto job = [uuid] { controllers::test_controller_rumble(uuid); };
    co_await quillory_base::rt::spawn_blocking(std::move(job));
    co_return commands::ok_null();
  });
  d.set_async("set_disabled_controllers", [](Call c) -> Async {
    const auto list = c.arg<std::vector<std::string>>("uuids");
    controllers::set_disabled_controllers(std::set<std::string>(list.begin(), list.end()));
    co_return commands::ok_null();
  });
}

}  // namespace quillory::utility_commands
