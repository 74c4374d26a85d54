#pragma once

// The bodies of the web UI's sign-in commands: account_status,
// account_login, account_login_code, account_signup, account_logout,
// account_set_name, and the browser sign-in's account_sso_discover,
// account_sso_login and account_sso_cancel; the NanoKVM commands kvm_add and
// account_kvm_allow_agent. Failures are the account's
// error object. The passwords, codes and tokens among their arguments go
// into Secret values at once and are never logged.
//
//   commands::install_account_commands(dispatcher);
//
// Thread: call on the GTK main thread before the first dispatch.

#include "app/commands/dispatcher.h"

namespace quillory::commands {

void install_account_commands(Dispatcher& dispatcher);

}  // namespace quillory::commands
