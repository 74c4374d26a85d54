#pragma once

// The UI's commands of access before sign-in (machine_access.h):
//   machine_access_status  → the access state (never fails)
//   machine_access_set {on} → the access state after the switch, or the
//                              account error of the failed step
//
//   account::install_machine_commands(dispatcher);   // once, at start

#include "app/commands/dispatcher.h"

namespace quillory::account {

void install_machine_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::account
