#pragma once

// The IPC commands of session links: session_link_create, session_link_list
// and session_link_revoke (app/host/session_links/session_links.h has what they
// do), run on the host's environment of the running app (app_env.h).
//
//   host::install_link_commands(dispatcher, *owners.host_env);   // once, at start

#include "app/host/auth/host_env.h"
#include "app/shell/commands/dispatcher.h"

namespace quillory::host {

// The commands work on `env`'s links; it must outlive every call.
void install_link_commands(commands::Dispatcher& dispatcher, auth::HostEnv& env);

}  // namespace quillory::host
