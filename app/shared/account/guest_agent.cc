#include "app/shared/account/guest_agent.h"

#include <utility>

#include "app/shared/account/api.h"
#include "app/shared/account/session.h"
#include "app/shared/i18n/i18n.h"
#include "base/log/log.h"
#include "base/text/text.h"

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

std::optional<Credentials> credentials(Account& a) {
  return a.with_inner([](const Inner& in) -> std::optional<Credentials> {
    if (!in.file.guest || in.file.token || !in.file.relay) return std::nullopt;
    return Credentials{effective_server(in.file.server), in.file.relay->key};
  });
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> guest_call(Account& a, http::Method method,
                                                                        std::string path,
                                                                        std::optional<json::Value> body) {
  auto creds = guest_agent::credentials(a);
  if (!creds) co_return std::unexpected(CmdError::local(std::string(i18n::t(kNoKeyKey))));
  auto calling = api::call(method, creds->server, std::move(path), creds->token, std::move(body));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(CmdError::from(answer.error()));
  co_return std::move(*answer);
}

boost::asio::awaitable<std::expected<void, CmdError>> report(Account& a) {
  const json::Value body =
      a.with_inner([](const Inner& in) { return switches_body(in.file.allow_agent, in.file.allow_shell); });
  auto calling = guest_call(a, http::Method::Put, std::string(kGuestPath), body);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->is_object()) {
    if (auto it = answer->find("guest"); it != answer->end()) view_changed(a, *it);
  }
  co_return std::expected<void, CmdError>{};
}

void view_changed(Account& a, const json::Value& value) {
  if (!value.is_object()) return;
  a.with_inner([&](Inner& in) { in.guest_agent = value; });
  emit_status(a);
}

void turn_off_later(Account& a, Credentials creds) {
  // Not a coroutine itself: the task's frame owns the credentials.
  a.start_background("account-guest-off", [creds = std::move(creds)](AppHandle) { return turn_off(creds); });
}

std::optional<std::string> relay_digits(std::string_view id) {
  std::string kept;
  for (std::size_t pos = 0; pos < id.size();) {
    const std::size_t start = pos;
    const char32_t c = quillory_base::text::next_scalar(id, pos);
    if (quillory_base::text::is_white_space(c)) continue;
    kept.append(id.substr(start, pos - start));
  }
  constexpr std::size_t kDigits = 9;
  if (kept.size() != kDigits) return std::nullopt;
  for (char c : kept) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return kept;
}

boost::asio::awaitable<std::expected<void, CmdError>> unlink_guest(Account& a, std::string id) {
  auto digits = relay_digits(id);
  if (!digits) co_return std::expected<void, CmdError>{};
  auto calling = authed(a, http::Method::Delete, "/v1/guest-machines/" + *digits, std::nullopt);
  auto answer = co_await std::move(calling);
  constexpr std::uint16_t kNotFound = 404;
  if (!answer && answer.error().status != kNotFound) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, CmdError>{};
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> guest_machines(Account& a) {
  auto calling = authed(a, http::Method::Get, "/v1/guest-machines", std::nullopt);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->is_object()) {
    if (auto it = answer->find("machines"); it != answer->end()) co_return *it;
  }
  co_return json::Value::array();
}

boost::asio::awaitable<std::expected<Status, CmdError>> remove_account(Account& a, std::string user_id) {
  const std::string path = "/v1/guest/accounts/" + http::path_segment(quillory_base::text::trim(user_id));
  auto calling = guest_call(a, http::Method::Delete, path, std::nullopt);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->is_object()) {
    if (auto it = answer->find("guest"); it != answer->end()) view_changed(a, *it);
  }
  co_return status(a);
}

boost::asio::awaitable<std::string> answer_claim(Account& a, std::string token, bool view_only) {
  std::string refusal;
  if (view_only) {
    refusal = i18n::t("guest.aiViewOnly");
  } else if (!is_guest(a)) {
    refusal = i18n::t("guest.aiNotGuest");
  } else if (!allow_agent(a)) {
    refusal = i18n::t("guest.aiOff");
  } else {
    auto calling =
        guest_call(a, http::Method::Post, "/v1/guest/claims", json::Value{{"token", std::move(token)}});
    auto answer = co_await std::move(calling);
    if (!answer) {
      refusal = answer.error().detail;
    } else {
      std::string email;
      if (answer->is_object()) {
        if (auto acc = answer->find("account"); acc != answer->end() && acc->is_object()) {
          if (auto e = acc->find("email"); e != acc->end() && e->is_string()) email = e->get<std::string>();
        }
        if (auto it = answer->find("guest"); it != answer->end()) view_changed(a, *it);
      }
      logger()->info("account: an account linked this guest machine (email: {})", email);
    }
  }
  if (!refusal.empty()) logger()->info("account: agent claim refused (reason: {})", refusal);
  co_return refusal;
}

}  // namespace quillory::account::guest_agent
