#pragma once

// The IPC commands of approvals, password prompts and disconnecting viewers:
// respond_request, submit_password, disconnect_peer, disconnect_all_peers.
// Each takes its entry out of the AppState map under the map's mutex and
// answers the waiting side after letting go of it; an id that is not (or no
// longer) there does nothing, and every one answers null. The disconnects
// also make the approved-peer memory forget the viewers they stop.
//
//   auth::install_auth_commands(dispatcher, host_env.preauth());   // once, at start

#include "app/host/auth/preauth.h"
#include "app/shell/commands/dispatcher.h"

namespace quillory::auth {

// `preauth` outlives the dispatcher's commands.
void install_auth_commands(commands::Dispatcher& dispatcher, preauth::Table& preauth);

}  // namespace quillory::auth
