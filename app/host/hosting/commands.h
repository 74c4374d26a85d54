#pragma once

// The host's IPC command go_online, the host going offline when the account
// session ends, and the port-mapping switch after every settings save.
//
//   host::install_commands(dispatcher, app, state, runtime, *owners.host_env);
//
// Thread: call on the GTK main thread before the first dispatch, as every
// install of command bodies.

namespace quillory::commands {
class Dispatcher;
}
namespace quillory::shell {
class App;
}
namespace quillory::state {
struct AppState;
}
namespace quillory_base::rt {
class Runtime;
}
namespace quillory::auth {
class HostEnv;
}

namespace quillory::host {

// go_online: the grouped device id as a JSON string, or the error text; its
// sessions are admitted with `env` (host::make_app_env). The end of the
// account session forgets `env`'s links and starts go_offline on `runtime`
// without waiting. `app`, `state`, `runtime` and `env` must outlive every call.
void install_commands(commands::Dispatcher& dispatcher, shell::App& app, state::AppState& state,
                      quillory_base::rt::Runtime& runtime, auth::HostEnv& env);

}  // namespace quillory::host
