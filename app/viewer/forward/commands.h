#pragma once

// The port-forward commands on the dispatcher: forward_start {deviceId,
// service, label}, forwards_list, forward_stop {key} and forward_open {key}
// (tasks; registry.h, forward.h) on the forwards, and the sessions' pumps,
// that `forwards` keeps.
//
//   forward::install_commands(dispatcher, forwards);   // once, at start
//
// `forwards` outlives every task of the dispatcher's.

#include <boost/asio/any_io_executor.hpp>

#include "app/shell/commands/dispatcher.h"
#include "app/viewer/forward/forward.h"
#include "app/viewer/forward/registry.h"

namespace quillory::shell {
class App;
}

namespace quillory::forward {

// The app's environment: events to every window of `app`.
Env app_env(shell::App& app, state::AppState& state, boost::asio::any_io_executor executor);

void install_commands(commands::Dispatcher& dispatcher, Forwards& forwards);

}  // namespace quillory::forward
