#pragma once

// The bodies of the web UI's sign-in commands: account_status,
// account_login, account_login_code, account_signup, account_logout,
// account_set_name, and the browser sign-in's account_sso_discover,
// account_sso_login and account_sso_cancel; the NanoKVM commands kvm_add and
// account_kvm_allow_agent; the account's devices (account_devices,
// account_shared_devices, account_rename_device, account_remove_device,
// account_presence, account_wake_device), its data store (account_data_all,
// account_data_get, account_data_put) and its organisation API
// (account_org_call); access before sign-in's machine_access_status (never
// fails) and machine_access_set {on} (the access state after the switch);
// guest mode's account_guest_start {server}, account_guest_leave and
// account_guest_set_password {password}; the local consents
// account_set_allow_agent and account_set_allow_shell {allow}, and the AI
// agent's unlock password (account_set_unlock_password {password}, refused
// by this build's store; account_forget_unlock_password); the account's
// connected AI apps (account_agents, account_agent_activity,
// account_revoke_agent {id}); the public tunnels' tunnels_list, tunnel_add,
// tunnel_edit, tunnel_remove, tunnel_set_enabled, tunnel_log and
// tunnels_service_set; the account's guest machines for AI agents
// (account_unlink_guest {id}, account_guest_machines) and, on a guest
// machine, account_guest_remove_account {userId}. Beside them, the agent
// badge's account_ui_task_status and account_ui_task_cancel {taskId}, over
// the UI task started last.
// Failures are the account's error object, except session_link_resolve's,
// which are plain texts. The passwords, codes and tokens among their arguments go
// into Secret values at once and are never logged.
//
//   commands::install_account_commands(dispatcher);
//   commands::install_ui_task_commands(dispatcher, local_task);  // the agent's record
//
// Thread: call on the GTK main thread before the first dispatch.

#include "app/agent/tools/ui_tasks.h"
#include "app/shell/commands/dispatcher.h"

namespace quillory::commands {

void install_account_commands(Dispatcher& dispatcher);
// `local` outlives the dispatcher's calls.
void install_ui_task_commands(Dispatcher& dispatcher, const agent::ui_tasks::LocalTask& local);

}  // namespace quillory::commands
