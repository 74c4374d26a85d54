#pragma once

// The running app's HostEnv: its AppState, the real clock, the process's
// throttle and approved-peer tables, events through the shell, the approval
// window of app/auth/approval.h and the account stand-in.
//
//   auto& env = host::app_env(app, state, co_await asio::this_coro::executor);
//   auto outcome = co_await host::admit_session(env, transport, incoming);
//
// One instance per process, made by the first call and kept to the end, so
// that tasks it starts (the link spend notice) may outlive their caller.
// Thread-safety: any thread.

#include <boost/asio/any_io_executor.hpp>

#include "app/auth/host_env.h"

namespace quillory::shell {
class App;
}

namespace quillory::host {

// The app's env; the arguments of later calls are ignored.
auth::HostEnv& app_env(shell::App& app, state::AppState& state, const boost::asio::any_io_executor& executor);

}  // namespace quillory::host
