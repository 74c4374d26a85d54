#pragma once

// The running app's HostEnv: its AppState, the real clock, its own
// throttle and approved-peer tables, events through the shell, the approval
// window of app/shared/auth/approval.h and the account stand-in.
//
//   owners.host_env = host::make_app_env(app, state, runtime.executor(), *owners.clipboard);
//   auto outcome = co_await host::admit_session(*owners.host_env, transport, incoming);
//
// One per app, held by the app's owners next to its runtime: made once the
// runtime runs and dropped after it, so that tasks it starts (the link spend
// notice) end before it goes, and before the app and the state it refers to.
// Thread-safety: any thread.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/host/auth/host_env.h"

namespace quillory::shell {
class App;
}
namespace quillory::clipboard::os {
struct Clipboard;
}

namespace quillory::host {

// The app's env over `app` and `state`, starting its tasks on `executor`,
// its clipboard service on the desktop's `clipboard`; all four must outlive
// it.
std::unique_ptr<auth::HostEnv> make_app_env(shell::App& app, state::AppState& state,
                                            const boost::asio::any_io_executor& executor,
                                            clipboard::os::Clipboard& clipboard);

}  // namespace quillory::host
