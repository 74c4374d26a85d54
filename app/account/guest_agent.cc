#include "app/account/guest_agent.h"

#include <utility>

#include "app/account/api.h"
#include "app/account/session.h"
#include "app/i18n/i18n.h"
#include "base/log/log.h"

namespace quillory::account::guest_agent {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::guest_agent"); }

json::Value switches_body(bool allow_agent, bool allow_shell) {
  return json::Value{{"allow_agent", allow_agent}, {"allow_shell", allow_agent && allow_shell}};
}

boost::asio::awaitable<void> turn_off(Credentials creds) {
  auto sending = api::call(http::Method::Put, creds.server, std::string(kGuestPath), creds.token,
                           switches_body(false, false));
  auto sent = co_await std::move(sending);
  if (!sent) logger()->info("account: cannot turn off the guest AI agent setting (error: {})", sent.error().text());
}

}  // namespace

std::optional<Credentials> credentials() {
  return with_inner([](const Inner& in) -> std::optional<Credentials> {
    if (!in.file.guest || in.file.token || !in.file.relay) return std::nullopt;
    return Credentials{effective_server(in.file.server), in.file.relay->key};
  });
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> guest_call(http::Method method, std::string path,
                                                                        std::optional<json::Value> body) {
  auto creds = credentials();
  if (!creds) co_return std::unexpected(CmdError::local(std::string(i18n::t(kNoKeyKey))));
  auto calling = api::call(method, creds->server, std::move(path), creds->token, std::move(body));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(CmdError::from(answer.error()));
  co_return std::move(*answer);
}

boost::asio::awaitable<std::expected<void, CmdError>> report() {
  const json::Value body =
      with_inner([](const Inner& in) { return switches_body(in.file.allow_agent, in.file.allow_shell); });
  auto calling = guest_call(http::Method::Put, std::string(kGuestPath), body);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->is_object()) {
    if (auto it = answer->find("guest"); it != answer->end()) view_changed(*it);
  }
  co_return std::expected<void, CmdError>{};
}

void view_changed(const json::Value& value) {
  if (!value.is_object()) return;
  with_inner([&](Inner& in) { in.guest_agent = value; });
  emit_status();
}

void turn_off_later(Credentials creds) {
  // Not a coroutine itself: the task's frame owns the credentials.
  internal::start_background("account-guest-off", [creds = std::move(creds)](AppHandle) { return turn_off(creds); });
}

}  // namespace quillory::account::guest_agent
