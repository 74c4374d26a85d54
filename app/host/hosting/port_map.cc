#include "app/host/hosting/port_map.h"

#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "app/shared/netwatch/netwatch.h"
#include "base/log/log.h"
#include "base/rt/task.h"
#include "base/sys/sys.h"

namespace quillory::host::port_map {

namespace {

namespace config = quillory_core::config;

// Refreshes the held task after every change of the network, until the
// runtime ends; the state and its network watch outlive the runtime.
boost::asio::awaitable<void> watch_network(state::AppState* state) {
  quillory_base::log::get("quillory_app::host::port_map")->info("port mapping: following network changes");
  auto rx = state->network_watch.subscribe();
  for (;;) {
    co_await netwatch::changed(rx);
    std::lock_guard lock(state->port_mapper_mu);
    if (state->port_mapper) state->port_mapper->refresh();
  }
}

}  // namespace

bool wanted(const config::Config& cfg) {
  if (!cfg.port_mapping || cfg.network_mode == config::NetworkMode::RelayOnly) return false;
  return quillory_base::sys::env("QUILLORY_PORTMAP") != std::optional<std::string_view>("0");
}

void start(state::AppState& state, const boost::asio::any_io_executor& ex,
           const std::shared_ptr<quillory_core::connection::node::Node>& node, portmap::Targets targets) {
  bool want = false;
  {
    std::lock_guard lock(state.config_mu);
    want = wanted(state.config);
  }
  if (!want || !node) return;
  auto map = portmap::PortMap::spawn(ex, node, quillory_base::rt::system_clock(), targets);
  std::optional<portmap::PortMap> old;  // aborted after the lock is released
  {
    std::lock_guard lock(state.port_mapper_mu);
    old = std::move(state.port_mapper);
    state.port_mapper = std::move(map);
  }
  if (!state.port_map_watching.exchange(true)) {
    // Detached: one watch for the app's whole run (port_map_watching), over
    // the state, which outlives the runtime; the runtime's end ends it.
    quillory_base::rt::spawn(ex, watch_network(&state), "portmap-netwatch").detach();
  }
}

boost::asio::awaitable<void> stop(state::AppState& state) {
  std::optional<portmap::PortMap> held;
  {
    std::lock_guard lock(state.port_mapper_mu);
    held = std::move(state.port_mapper);
    state.port_mapper.reset();
  }
  if (held) co_await std::move(*held).stop();
}

boost::asio::awaitable<void> setting_changed(state::AppState& state, portmap::Targets targets) {
  bool want = false;
  {
    std::lock_guard lock(state.config_mu);
    want = wanted(state.config);
  }
  bool running = false;
  {
    std::lock_guard lock(state.port_mapper_mu);
    running = state.port_mapper.has_value();
  }
  if (want && !running) {
    std::shared_ptr<quillory_core::connection::node::Node> node;
    {
      std::lock_guard lock(state.node_mu);
      node = state.node;
    }
    const auto ex = co_await boost::asio::this_coro::executor;
    if (node) start(state, ex, node, targets);
  } else if (!want && running) {
    co_await stop(state);
  }
}

void follow_settings(state::AppState& state) {
  state.settings_followers.follow_in_port_mapping(
      [](state::AppState& state, portmap::Targets targets) { return setting_changed(state, std::move(targets)); });
}

}  // namespace quillory::host::port_map
