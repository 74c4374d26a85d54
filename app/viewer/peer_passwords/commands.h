#pragma once

// The IPC commands of saved peer passwords: peer_password_ids,
// peer_password_set, peer_password_remove and peer_password_move, over the
// app's peer_passwords.json. A failure answers the plain text of the failed
// set; each successful set is followed by the vault synchronisation.
//
//   peer_passwords::install_commands(dispatcher);   // once, at start

#include "app/shell/commands/dispatcher.h"

namespace quillory::peer_passwords {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::peer_passwords
