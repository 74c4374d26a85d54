#pragma once

// Starts and stops the port-mapping task of the online host as the settings
// ask, and points it at a new router when the network changes.
//
//   host::port_map::follow_settings(state);         // at start-up
//   host::port_map::start(state, executor, node);   // going online
//   co_await host::port_map::setting_changed(state); // after a settings save
//   co_await host::port_map::stop(state);             // going offline
//
// Mapping is wanted when the settings have `port_mapping` on, the network
// mode is not "relay-only" and QUILLORY_PORTMAP is not exactly "0".
// Thread-safety: any thread; the state's locks are taken one at a time and
// never held across a wait.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "core/config.h"
#include "core/portmap/round.h"

namespace quillory::host::port_map {

namespace portmap = quillory_core::portmap;

// Whether these settings (and the environment) want the router mapping.
bool wanted(const quillory_core::config::Config& config);

// When mapping is wanted, starts the task for `node` on `ex` and stores its
// handle, dropping (without deleting its mapping) any handle held before; the
// first start also starts the network watch. Otherwise does nothing.
// `targets` is for tests.
void start(state::AppState& state, const boost::asio::any_io_executor& ex,
           const std::shared_ptr<quillory_core::connection::node::Node>& node,
           portmap::Targets targets = portmap::Targets::standard());

// Takes the handle out and, if there was one, stops the task (it deletes its
// mapping; at most portmap::kStopWait).
boost::asio::awaitable<void> stop(state::AppState& state);

// Brings the task in line with the settings now held: starts it when wanted,
// not running and the host is online; stops it when running and not wanted.
boost::asio::awaitable<void> setting_changed(state::AppState& state,
                                             portmap::Targets targets = portmap::Targets::standard());

// Makes setting_changed the port-mapping follow-up of every settings save of
// `state` (state::set_config); once at start-up, again is harmless.
void follow_settings(state::AppState& state);

}  // namespace quillory::host::port_map
