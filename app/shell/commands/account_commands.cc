#include "app/shell/commands/account_commands.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/agent/tools/ui_tasks.h"
#include "app/agent/tools/unlock.h"
#include "app/shared/account/agents.h"
#include "app/shared/account/alerts.h"
#include "app/shared/account/data.h"
#include "app/shared/account/devices.h"
#include "app/shared/account/guest.h"
#include "app/shared/account/guest_agent.h"
#include "app/shared/account/kvm.h"
#include "app/shared/account/machine_access.h"
#include "app/shared/account/orgs.h"
#include "app/shared/account/scripts.h"
#include "app/shared/account/session.h"
#include "app/shared/account/share.h"
#include "app/shared/account/sign_in.h"
#include "app/shared/account/sso.h"
#include "app/shared/account/tunnel_sync.h"
#include "app/shared/account/vault/vault.h"
#include "app/shared/state/app_file.h"
#include "base/log/log.h"
#include "base/net/http.h"
#include "base/rt/runtime.h"
#include "base/text/text.h"

namespace quillory::commands {

namespace {

using Async = boost::asio::awaitable<Result>;
using StatusOutcome = std::expected<account::Status, account::CmdError>;
using ValueOutcome = std::expected<json::Value, account::CmdError>;

// The success value of a status command, or its account error.
Result status_result(const StatusOutcome& outcome) {
  return outcome ? ok(*outcome) : fail_with(outcome.error());
}

// The success value of a command answering JSON, or its account error.
Result value_result(const ValueOutcome& outcome) { return outcome ? ok(*outcome) : fail_with(outcome.error()); }

// The bodies make each awaited operation first, as a named value: g++ 12
// mishandles temporaries inside a co_await expression.

Async login(Call c) {
  auto signing_in = account::login(account::of(c.state()), c.state(), c.arg<std::string>("server"),
                                   c.arg<std::string>("email"), account::Secret(c.arg<std::string>("password")));
  co_return status_result(co_await std::move(signing_in));
}

Async login_code(Call c) {
  auto signing_in = account::login_code(account::of(c.state()), c.state(), c.arg<std::string>("server"),
                                        account::Secret(c.arg<std::string>("mfaToken")), c.arg<std::string>("code"),
                                        account::Secret(c.arg<std::string>("password")));
  co_return status_result(co_await std::move(signing_in));
}

Async signup(Call c) {
  auto signing_up = account::signup(account::of(c.state()), c.state(), c.arg<std::string>("server"),
                                    c.arg<std::string>("email"), account::Secret(c.arg<std::string>("password")),
                                    c.arg<std::string>("name"));
  co_return status_result(co_await std::move(signing_up));
}

Async logout(Call c) {
  auto signing_out = account::logout(account::of(c.state()));
  co_return ok(co_await std::move(signing_out));
}

Async set_name(Call c) {
  auto renaming = account::set_name(account::of(c.state()), c.arg<std::string>("name"));
  co_return status_result(co_await std::move(renaming));
}

Async sso_discover(Call c) {
  auto asking = account::sso::discover(c.arg<std::string>("server"), c.arg<std::string>("email"));
  auto found = co_await std::move(asking);
  co_return found ? ok(*found) : fail_with(found.error());
}

Async sso_login(std::shared_ptr<account::sso::Attempts> attempts, Call c) {
  auto signing_in = account::sso::login(account::of(c.state()), *attempts, c.state(), c.arg<std::string>("server"),
                                        c.arg<std::string>("email"));
  co_return status_result(co_await std::move(signing_in));
}

Async machine_access_status(Call c) {
  auto reading = account::machine_access_status(c.state());
  co_return ok(co_await std::move(reading));
}

Async machine_access_set(Call c) {
  auto switching = account::set_machine_access(account::of(c.state()), c.state(), c.arg<bool>("on"));
  auto after = co_await std::move(switching);
  co_return after ? ok(*after) : fail_with(after.error());
}

Async devices(Call c) {
  auto listing = account::devices::list(account::of(c.state()));
  co_return value_result(co_await std::move(listing));
}

Async shared_devices(Call c) {
  auto listing = account::devices::list_shared(account::of(c.state()));
  co_return value_result(co_await std::move(listing));
}

Async rename_device(Call c) {
  auto renaming = account::devices::rename(account::of(c.state()), c.state(), c.arg<std::string>("id"),
                                           c.arg<std::string>("name"));
  co_return value_result(co_await std::move(renaming));
}

Async remove_device(Call c) {
  auto removing = account::devices::remove(account::of(c.state()), c.arg<std::string>("id"));
  co_return value_result(co_await std::move(removing));
}

Async presence(Call c) {
  auto asking = account::devices::presence(account::of(c.state()), c.arg<std::vector<std::string>>("ids"));
  co_return value_result(co_await std::move(asking));
}

Async wake_device(Call c) {
  auto waking = account::devices::wake(account::of(c.state()), c.arg<std::string>("id"));
  co_return value_result(co_await std::move(waking));
}

Async data_all(Call c) {
  auto reading = account::data::all(account::of(c.state()));
  co_return value_result(co_await std::move(reading));
}

Async data_get(Call c) {
  auto reading = account::data::get(account::of(c.state()), c.arg<std::string>("key"));
  co_return value_result(co_await std::move(reading));
}

Async data_put(Call c) {
  auto writing = account::data::put(account::of(c.state()), c.arg<std::string>("key"),
                                    c.arg<json::Value>("value"), c.opt<std::int64_t>("baseVersion"));
  co_return value_result(co_await std::move(writing));
}

Async org_call(Call c) {
  auto calling = account::orgs::call(account::of(c.state()), c.arg<std::string>("method"),
                                     c.arg<std::string>("path"), c.opt<json::Value>("body"));
  co_return value_result(co_await std::move(calling));
}

Async scripts_call(Call c) {
  auto calling = account::scripts::call(account::of(c.state()), c.arg<std::string>("method"),
                                        c.arg<std::string>("path"), c.opt<json::Value>("body"));
  co_return value_result(co_await std::move(calling));
}

Async link_resolve(Call c) {
  auto asking = account::share::resolve_link(account::of(c.state()), c.arg<std::string>("id"));
  auto link = co_await std::move(asking);
  co_return link ? ok(*link) : fail(link.error());
}

// Installs the service on a NanoKVM board and adds the board to the account;
// a new board's key is pinned through `pins`. The board password goes into a
// Secret at once and only to the board.
Async kvm_add(std::shared_ptr<account::kvm::KnownKvms> pins, Call c) {
  namespace kvm = account::kvm;
  account::Secret password(c.arg<std::string>("password"));
  account::Account& a = account::of(c.state());
  const auto session = account::credentials(a);
  if (account::is_guest(a) || !session)
    co_return fail_with(account::CmdError::local("Sign in to your account first."));
  auto host = kvm::kvm_host(c.arg<std::string>("address"));
  if (!host) co_return fail_with(account::CmdError::local("Type the address of the KVM."));
  const auto user = account::snapshot(a).user;
  kvm::AddInput in{.host = std::move(*host),
                   .user = c.arg<std::string>("user"),
                   .password = std::move(password),
                   .name = c.arg<std::string>("name"),
                   .server = session->server,
                   .email = user ? user->email : std::string(),
                   .allow_agent = c.opt<bool>("allowAgent").value_or(false),
                   .package_file = c.opt<std::string>("package")};
  kvm::AddContext context{
      .call = [&a](quillory_base::net::http::Method method, std::string path, json::Value body) {
        return account::authed(a, method, std::move(path), std::move(body));
      },
      .progress = [&a](const kvm::Step& step) { kvm::progress(a, step); },
      .known_kvms = state::app_file(kvm::kKnownKvmsFile),
      .pins = std::move(pins)};
  auto adding = kvm::add(std::move(in), std::move(context));
  auto added = co_await std::move(adding);
  co_return added ? ok(*added) : fail_with(added.error());
}

// Where the next kvm_add takes its package from, for the dialog to say
// before a run.
Async kvm_package_source(Call) { co_return ok(account::kvm::package_source(account::kvm::default_site())); }

// Forgets the certificate pinned for a board, the one the user was shown
// (`fingerprint`, 64 hex digits), so that the next kvm_add pins the one the
// board shows then; through `pins`, as every writer of the pins.
Async kvm_forget_certificate(std::shared_ptr<account::kvm::KnownKvms> pins, Call c) {
  namespace kvm = account::kvm;
  auto host = kvm::kvm_host(c.arg<std::string>("address"));
  if (!host) co_return fail_with(account::CmdError::local("Type the address of the KVM."));
  quillory_base::net::http::KeyHash key{};
  if (!quillory_base::text::hex_decode_into(c.arg<std::string>("fingerprint"), key))
    co_return fail_with(account::CmdError::local("That is not a certificate fingerprint."));
  auto forgot = pins->forget(state::app_file(kvm::kKnownKvmsFile), *host, key);
  co_return forgot ? ok_null() : fail_with(forgot.error());
}

// Allows or forbids AI agents on one of the account's devices.
Async kvm_allow_agent(Call c) {
  const std::string path = account::devices::path(c.arg<std::string>("id"));
  auto asking = account::authed(account::of(c.state()), quillory_base::net::http::Method::Patch, path,
                                json::Value{{"allow_agent", c.arg<bool>("allow")}});
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail_with(answer.error());
  if (answer->is_object()) {
    if (auto it = answer->find("device"); it != answer->end()) co_return ok(*it);
  }
  co_return ok_null();
}

Async guest_start(Call c) {
  co_return status_result(account::guest_start(account::of(c.state()), c.state(), c.arg<std::string>("server")));
}

Async guest_leave(Call c) { co_return ok(account::guest_leave(account::of(c.state()))); }

Async guest_set_password(Call c) {
  auto set = account::guest_set_password(account::of(c.state()), c.state(), c.arg<std::string>("password"));
  co_return set ? ok_null() : fail_with(set.error());
}

// The two consent switches: one body, the key each passes (a parameter of
// the coroutine, so that its frame owns it).
Async set_consent(Call c, std::string key) {
  auto setting = account::set_consent(account::of(c.state()), c.state(), std::move(key), c.arg<bool>("allow"));
  co_return status_result(co_await std::move(setting));
}
AsyncBody consent(std::string key) {
  return [key = std::move(key)](Call c) { return set_consent(std::move(c), key); };
}

// One call of the unlock password store on the blocking pool; a call that
// throws fails with its text.
using UnlockOutcome = std::expected<void, std::string>;
boost::asio::awaitable<UnlockOutcome> on_blocking_pool(std::function<UnlockOutcome()> job) {
  try {
    auto running = quillory_base::rt::spawn_blocking(std::move(job));
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

quillory_base::log::Logger account_logger() { return quillory_base::log::get("quillory_app::account"); }

// The password goes into a Secret at once and only to the store.
Async set_unlock_password(Call c) {
  account::Secret password(c.arg<std::string>("password"));
  if (!account::is_signed_in(account::of(c.state())))
    co_return fail_with(account::CmdError{.status = 401, .detail = std::string(account::kSignedOutText)});
  auto storing = on_blocking_pool([password = std::move(password)] { return agent::unlock::store(password); });
  if (auto stored = co_await std::move(storing); !stored) co_return fail_with(account::CmdError::local(stored.error()));
  account_logger()->info("account: the login password for the AI agent is saved");
  account::emit_status(account::of(c.state()));
  co_return ok(account::status(account::of(c.state())));
}

Async forget_unlock_password(Call c) {
  auto forgetting = on_blocking_pool([] { return agent::unlock::forget(); });
  if (auto forgot = co_await std::move(forgetting); !forgot)
    co_return fail_with(account::CmdError::local(forgot.error()));
  account_logger()->info("account: the login password for the AI agent is deleted");
  account::emit_status(account::of(c.state()));
  co_return ok(account::status(account::of(c.state())));
}

Async agents(Call c) {
  auto listing = account::agents::list(account::of(c.state()));
  co_return value_result(co_await std::move(listing));
}

Async agent_activity(Call c) {
  auto asking = account::agents::activity(account::of(c.state()));
  co_return value_result(co_await std::move(asking));
}

Async revoke_agent(Call c) {
  auto revoking = account::agents::revoke(account::of(c.state()), c.arg<std::string>("id"));
  co_return value_result(co_await std::move(revoking));
}

Async alerts_list(Call c) {
  auto asking = account::alerts::latest(account::of(c.state()));
  auto got = co_await std::move(asking);
  co_return got ? ok(*got) : fail_with(got.error());
}

Async device_alerts(Call c) {
  auto setting = account::alerts::set_device_alerts(account::of(c.state()), c.arg<std::string>("id"),
                                                    c.opt<bool>("offline"), c.opt<bool>("disk"));
  auto got = co_await std::move(setting);
  co_return got ? ok(*got) : fail_with(got.error());
}

// The password vault: its arguments are secrets from the start (never logged).
Async vault_unlock(Call c) {
  auto opening =
      account::vault::unlock_command(account::of(c.state()), account::Secret(c.arg<std::string>("password")));
  co_return status_result(co_await std::move(opening));
}

Async vault_reset(Call c) {
  auto resetting =
      account::vault::reset(account::of(c.state()), account::Secret(c.arg<std::string>("password")));
  co_return status_result(co_await std::move(resetting));
}

Async change_password(Call c) {
  auto changing = account::vault::change_password(account::of(c.state()),
                                                  account::Secret(c.arg<std::string>("current")),
                                                  account::Secret(c.arg<std::string>("new")));
  auto changed = co_await std::move(changing);
  co_return changed ? ok_null() : fail_with(changed.error());
}

// ---- public tunnels

Async tunnels_list(Call c) {
  auto listing = account::tunnels::tunnels_list(account::of(c.state()), c.state());
  co_return value_result(co_await std::move(listing));
}

Async tunnel_add(Call c) {
  auto adding = account::tunnels::tunnel_add(account::of(c.state()), c.state(), c.arg<std::string>("label"),
                                             c.arg<std::string>("target"), c.arg<bool>("rewriteHost"),
                                             c.opt<std::string>("name"));
  co_return value_result(co_await std::move(adding));
}

Async tunnel_edit(Call c) {
  auto editing = account::tunnels::tunnel_edit(account::of(c.state()), c.state(), c.arg<std::string>("id"),
                                               c.arg<std::string>("label"), c.arg<std::string>("target"),
                                               c.arg<bool>("rewriteHost"), c.opt<std::string>("name"));
  co_return value_result(co_await std::move(editing));
}

Async tunnel_remove(Call c) {
  auto removing =
      account::tunnels::tunnel_remove(account::of(c.state()), c.state(), c.arg<std::string>("id"));
  co_return value_result(co_await std::move(removing));
}

Async tunnel_set_enabled(Call c) {
  auto switching = account::tunnels::tunnel_set_enabled(account::of(c.state()), c.state(),
                                                        c.arg<std::string>("id"), c.arg<bool>("enabled"));
  co_return value_result(co_await std::move(switching));
}

Async tunnel_log(Call c) {
  auto reading = account::tunnels::tunnel_log(account::of(c.state()), c.arg<std::string>("id"));
  co_return value_result(co_await std::move(reading));
}

Async tunnels_service_set(Call c) {
  auto switching =
      account::tunnels::tunnels_service_set(account::of(c.state()), c.state(), c.arg<bool>("on"));
  co_return value_result(co_await std::move(switching));
}

Async unlink_guest(Call c) {
  auto unlinking = account::guest_agent::unlink_guest(account::of(c.state()), c.arg<std::string>("id"));
  auto done = co_await std::move(unlinking);
  co_return done ? ok_null() : fail_with(done.error());
}

Async guest_machines(Call c) {
  auto listing = account::guest_agent::guest_machines(account::of(c.state()));
  co_return value_result(co_await std::move(listing));
}

Async guest_remove_account(Call c) {
  auto removing = account::guest_agent::remove_account(account::of(c.state()), c.arg<std::string>("userId"));
  co_return status_result(co_await std::move(removing));
}

}  // namespace

void install_account_commands(Dispatcher& dispatcher) {
  dispatcher.set_async("account_status",
                       [](Call c) -> Async { co_return ok(account::status(account::of(c.state()))); });
  dispatcher.set_async("account_login", login);
  dispatcher.set_async("account_login_code", login_code);
  dispatcher.set_async("account_signup", signup);
  dispatcher.set_async("account_logout", logout);
  dispatcher.set_async("account_vault_unlock", vault_unlock);
  dispatcher.set_async("account_vault_reset", vault_reset);
  dispatcher.set_async("account_change_password", change_password);
  dispatcher.set_async("account_set_name", set_name);
  dispatcher.set_async("account_sso_discover", sso_discover);
  // The single-sign-on attempt slot, kept by these commands and each run of them.
  auto attempts = std::make_shared<account::sso::Attempts>();
  dispatcher.set_async("account_sso_login", [attempts](Call c) { return sso_login(attempts, std::move(c)); });
  // The writers of the pinned board keys, kept by these commands and each run of them.
  auto pins = std::make_shared<account::kvm::KnownKvms>();
  dispatcher.set_async("kvm_add", [pins](Call c) { return kvm_add(pins, std::move(c)); });
  dispatcher.set_async("account_kvm_allow_agent", kvm_allow_agent);
  dispatcher.set_async("kvm_package_source", kvm_package_source);
  dispatcher.set_async("kvm_forget_certificate",
                       [pins](Call c) { return kvm_forget_certificate(pins, std::move(c)); });
  dispatcher.set_async("account_alerts", alerts_list);
  dispatcher.set_async("account_device_alerts", device_alerts);
  dispatcher.set_async("account_sso_cancel", [attempts](Call) -> Async {
    attempts->cancel();
    co_return ok_null();
  });
  dispatcher.set_async("account_devices", devices);
  dispatcher.set_async("account_shared_devices", shared_devices);
  dispatcher.set_async("account_rename_device", rename_device);
  dispatcher.set_async("account_remove_device", remove_device);
  dispatcher.set_async("account_presence", presence);
  dispatcher.set_async("account_wake_device", wake_device);
  dispatcher.set_async("account_data_all", data_all);
  dispatcher.set_async("account_data_get", data_get);
  dispatcher.set_async("account_data_put", data_put);
  dispatcher.set_async("account_org_call", org_call);
  dispatcher.set_async("account_scripts_call", scripts_call);
  dispatcher.set_async("session_link_resolve", link_resolve);
  dispatcher.set_async("machine_access_status", machine_access_status);
  dispatcher.set_async("machine_access_set", machine_access_set);
  dispatcher.set_async("account_guest_start", guest_start);
  dispatcher.set_async("account_guest_leave", guest_leave);
  dispatcher.set_async("account_guest_set_password", guest_set_password);
  dispatcher.set_async("account_set_allow_agent", consent("allow_agent"));
  dispatcher.set_async("account_set_allow_shell", consent("allow_shell"));
  dispatcher.set_async("account_set_unlock_password", set_unlock_password);
  dispatcher.set_async("account_forget_unlock_password", forget_unlock_password);
  dispatcher.set_async("account_agents", agents);
  dispatcher.set_async("account_agent_activity", agent_activity);
  dispatcher.set_async("account_revoke_agent", revoke_agent);
  dispatcher.set_async("tunnels_list", tunnels_list);
  dispatcher.set_async("tunnel_add", tunnel_add);
  dispatcher.set_async("tunnel_edit", tunnel_edit);
  dispatcher.set_async("tunnel_remove", tunnel_remove);
  dispatcher.set_async("tunnel_set_enabled", tunnel_set_enabled);
  dispatcher.set_async("tunnel_log", tunnel_log);
  dispatcher.set_async("tunnels_service_set", tunnels_service_set);
  dispatcher.set_async("account_unlink_guest", unlink_guest);
  dispatcher.set_async("account_guest_machines", guest_machines);
  dispatcher.set_async("account_guest_remove_account", guest_remove_account);
}

void install_ui_task_commands(Dispatcher& dispatcher, const agent::ui_tasks::LocalTask& local) {
  // The agent badge's view of the last UI task, and its stop button.
  dispatcher.set_sync("account_ui_task_status",
                      [&local](const Call&) -> Result { return ok(agent::ui_tasks::local_status(local)); });
  dispatcher.set_sync("account_ui_task_cancel", [&local](const Call& c) -> Result {
    if (auto cancelled = agent::ui_tasks::local_cancel(local, c.arg<std::string>("taskId")); !cancelled)
      return fail(cancelled.error());
    return ok_null();
  });
}

}  // namespace quillory::commands
