#include "app/commands/account_commands.h"

#include <string>
#include <utility>

#include "app/account/kvm.h"
#include "app/account/alerts.h"
#include "app/account/sign_in.h"
#include "app/account/sso.h"
#include "app/state/app_file.h"
#include "base/net/http.h"

namespace quillory::commands {

namespace {

using Async = boost::asio::awaitable<Result>;
using StatusOutcome = std::expected<account::Status, account::CmdError>;

// The success value of a status command, or its account error.
Result status_result(const StatusOutcome& outcome) {
  return outcome ? ok(*outcome) : fail_with(outcome.error());
}

// The bodies make each awaited operation first, as a named value: g++ 12
// mishandles temporaries inside a co_await expression.

Async login(Call c) {
  auto signing_in = account::login(c.state(), c.arg<std::string>("server"), c.arg<std::string>("email"),
                                   account::Secret(c.arg<std::string>("password")));
  co_return status_result(co_await std::move(signing_in));
}

Async login_code(Call c) {
  auto signing_in = account::login_code(c.state(), c.arg<std::string>("server"),
                                        account::Secret(c.arg<std::string>("mfaToken")), c.arg<std::string>("code"),
                                        account::Secret(c.arg<std::string>("password")));
  co_return status_result(co_await std::move(signing_in));
}

Async signup(Call c) {
  auto signing_up = account::signup(c.state(), c.arg<std::string>("server"), c.arg<std::string>("email"),
                                    account::Secret(c.arg<std::string>("password")), c.arg<std::string>("name"));
  co_return status_result(co_await std::move(signing_up));
}

Async logout(Call) {
  auto signing_out = account::logout();
  co_return ok(co_await std::move(signing_out));
}

Async set_name(Call c) {
  auto renaming = account::set_name(c.arg<std::string>("name"));
  co_return status_result(co_await std::move(renaming));
}

Async sso_discover(Call c) {
  auto asking = account::sso::discover(c.arg<std::string>("server"), c.arg<std::string>("email"));
  auto found = co_await std::move(asking);
  co_return found ? ok(*found) : fail_with(found.error());
}

Async sso_login(Call c) {
  auto signing_in = account::sso::login(c.state(), c.arg<std::string>("server"), c.arg<std::string>("email"));
  co_return status_result(co_await std::move(signing_in));
}

// Installs the service on a NanoKVM board and adds the board to the account.
// The board password goes into a Secret at once and only to the board.
Async kvm_add(Call c) {
  namespace kvm = account::kvm;
  account::Secret password(c.arg<std::string>("password"));
  const auto session = account::credentials();
  if (account::is_guest() || !session) co_return fail_with(account::CmdError::local("Sign in to your account first."));
  auto host = kvm::kvm_host(c.arg<std::string>("address"));
  if (!host) co_return fail_with(account::CmdError::local("Type the address of the KVM."));
  const auto user = account::snapshot().user;
  kvm::AddInput in{.host = std::move(*host),
                   .user = c.arg<std::string>("user"),
                   .password = std::move(password),
                   .name = c.arg<std::string>("name"),
                   .server = session->server,
                   .email = user ? user->email : std::string(),
                   .allow_agent = c.opt<bool>("allowAgent").value_or(false)};
  kvm::AddContext context{
      .call = [](quillory_base::net::http::Method method, std::string path, json::Value body) {
        return account::authed(method, std::move(path), std::move(body));
      },
      .progress = kvm::progress,
      .known_kvms = state::app_file(kvm::kKnownKvmsFile)};
  auto adding = kvm::add(std::move(in), std::move(context));
  auto added = co_await std::move(adding);
  co_return added ? ok(*added) : fail_with(added.error());
}

// Allows or forbids AI agents on one of the account's devices.
Async kvm_allow_agent(Call c) {
  const std::string path = "/v1/devices/" + quillory_base::net::http::path_segment(c.arg<std::string>("id"));
  auto asking = account::authed(quillory_base::net::http::Method::Patch, path,
                                json::Value{{"allow_agent", c.arg<bool>("allow")}});
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail_with(answer.error());
  if (answer->is_object()) {
    if (auto it = answer->find("device"); it != answer->end()) co_return ok(*it);
  }
  co_return ok_null();
}

Async alerts_list(Call) {
  auto asking = account::alerts::latest();
  auto got = co_await std::move(asking);
  co_return got ? ok(*got) : fail_with(got.error());
}

Async device_alerts(Call c) {
  auto setting = account::alerts::set_device_alerts(c.arg<std::string>("id"), c.opt<bool>("offline"),
                                                    c.opt<bool>("disk"));
  auto got = co_await std::move(setting);
  co_return got ? ok(*got) : fail_with(got.error());
}

}  // namespace

void install_account_commands(Dispatcher& dispatcher) {
  dispatcher.set_async("account_status", [](Call) -> Async { co_return ok(account::status()); });
  dispatcher.set_async("account_login", login);
  dispatcher.set_async("account_login_code", login_code);
  dispatcher.set_async("account_signup", signup);
  dispatcher.set_async("account_logout", logout);
  dispatcher.set_async("account_set_name", set_name);
  dispatcher.set_async("account_sso_discover", sso_discover);
  dispatcher.set_async("account_sso_login", sso_login);
  dispatcher.set_async("kvm_add", kvm_add);
  dispatcher.set_async("account_kvm_allow_agent", kvm_allow_agent);
  dispatcher.set_async("account_alerts", alerts_list);
  dispatcher.set_async("account_device_alerts", device_alerts);
  dispatcher.set_async("account_sso_cancel", [](Call) -> Async {
    account::sso::cancel();
    co_return ok_null();
  });
}

}  // namespace quillory::commands
