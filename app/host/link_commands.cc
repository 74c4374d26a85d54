#include "app/host/link_commands.h"

#include <string>

#include <boost/asio/this_coro.hpp>

#include "app/account/account.h"
#include "app/host/app_env.h"
#include "app/i18n/i18n.h"
#include "app/session_links/session_links.h"

namespace quillory::host {

namespace {

namespace asio = boost::asio;
using commands::Call;
using commands::Result;
using Async = asio::awaitable<Result>;

Async create_body(Call call) {
  const auto expires_in = call.arg<std::uint64_t>("expiresIn");
  const bool ask = call.arg<bool>("ask");
  if (!account::may_go_online()) co_return commands::fail(i18n::t("err.signIn"));
  auto& env = host::app_env(call.app(), call.state(), co_await asio::this_coro::executor);
  auto made = co_await session_links::create(env, expires_in, ask);
  if (!made) co_return commands::fail(made.error());
  co_return commands::ok(*made);
}

Async list_body(Call call) {
  auto& env = host::app_env(call.app(), call.state(), co_await asio::this_coro::executor);
  co_return commands::ok(session_links::list(env));
}

Async revoke_body(Call call) {
  auto id = call.arg<std::string>("id");
  auto& env = host::app_env(call.app(), call.state(), co_await asio::this_coro::executor);
  co_await session_links::revoke(env, std::move(id));
  co_return commands::ok_null();
}

}  // namespace

void install_link_commands(commands::Dispatcher& d) {
  d.set_async("session_link_create", create_body);
  d.set_async("session_link_list", list_body);
  d.set_async("session_link_revoke", revoke_body);
}

}  // namespace quillory::host
