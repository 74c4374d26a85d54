#include "app/host/hosting/link_commands.h"

#include <string>

#include "app/host/session_links/session_links.h"
#include "app/shared/account/account.h"
#include "app/shared/i18n/i18n.h"
#include "base/short_names.h"

namespace quillory::host {

namespace {

using commands::Call;
using commands::Result;
using Async = asio::awaitable<Result>;

Async create_body(Call call, auth::HostEnv* env) {
  const auto expires_in = call.arg<std::uint64_t>("expiresIn");
  const bool ask = call.arg<bool>("ask");
  if (!account::may_go_online(account::of(call.state()))) co_return commands::fail(i18n::t("err.signIn"));
  auto made = co_await session_links::create(*env, expires_in, ask);
  if (!made) co_return commands::fail(made.error());
  co_return commands::ok(*made);
}

Async list_body(Call, auth::HostEnv* env) { co_return commands::ok(session_links::list(*env)); }

Async revoke_body(Call call, auth::HostEnv* env) {
  auto id = call.arg<std::string>("id");
  co_await session_links::revoke(*env, std::move(id));
  co_return commands::ok_null();
}

}  // namespace

void install_link_commands(commands::Dispatcher& d, auth::HostEnv& env) {
  auth::HostEnv* e = &env;
  // Not coroutines themselves: the frame of each body owns its arguments.
  d.set_async("session_link_create", [e](Call call) { return create_body(std::move(call), e); });
  d.set_async("session_link_list", [e](Call call) { return list_body(std::move(call), e); });
  d.set_async("session_link_revoke", [e](Call call) { return revoke_body(std::move(call), e); });
}

}  // namespace quillory::host
