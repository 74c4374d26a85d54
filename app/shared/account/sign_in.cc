#include "app/shared/account/sign_in.h"

#include <optional>
#include <utility>

#include "app/shared/account/api.h"
#include "app/shared/account/session.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::account {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account"); }

// One sign-in call to `path` with `body`, then the session it gives and the
// vault opened with the password.
boost::asio::awaitable<std::expected<Status, CmdError>> sign_in_at(Account& a, state::AppState& app,
                                                                   std::string server, std::string path,
                                                                   json::Value body, Secret password) {
  // Each awaited operation is made first, as a named value: g++ 12 mishandles
  // temporaries inside a co_await expression.
  auto calling = api::call(http::Method::Post, server, std::move(path), std::nullopt, std::move(body));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(CmdError::from(answer.error()));
  auto signing_in = signed_in(a, app, std::move(server), std::move(*answer));
  auto status = co_await std::move(signing_in);
  if (!status) co_return std::unexpected(std::move(status.error()));
  open_vault_later(a, std::move(password));
  co_return std::move(*status);
}

}  // namespace

json::Value login_body(std::string_view email, const Secret& password) {
  return json::Value{{"email", std::string(text::trim(email))}, {"password", password.reveal()}};
}

json::Value code_body(const Secret& mfa_token, std::string_view code) {
  return json::Value{{"mfa_token", mfa_token.reveal()}, {"code", std::string(text::trim(code))}};
}

json::Value signup_body(std::string_view email, const Secret& password, std::string_view name) {
  json::Value body = login_body(email, password);
  if (auto trimmed = text::trim(name); !trimmed.empty()) body["name"] = std::string(trimmed);
  return body;
}

json::Value rename_body(std::string_view name) { return json::Value{{"name", std::string(text::trim(name))}}; }

boost::asio::awaitable<std::expected<Status, CmdError>> login(Account& a, state::AppState& app, std::string server,
                                                              std::string email, Secret password) {
  json::Value body = login_body(email, password);
  auto signing_in =
      sign_in_at(a, app, effective_server(server), "/v1/auth/login", std::move(body), std::move(password));
  co_return co_await std::move(signing_in);
}

boost::asio::awaitable<std::expected<Status, CmdError>> login_code(Account& a, state::AppState& app,
                                                                   std::string server, Secret mfa_token,
                                                                   std::string code, Secret password) {
  json::Value body = code_body(mfa_token, code);
  auto signing_in =
      sign_in_at(a, app, effective_server(server), "/v1/auth/login/mfa", std::move(body), std::move(password));
  co_return co_await std::move(signing_in);
}

boost::asio::awaitable<std::expected<Status, CmdError>> signup(Account& a, state::AppState& app, std::string server,
                                                               std::string email, Secret password,
                                                               std::string name) {
  json::Value body = signup_body(email, password, name);
  auto signing_in =
      sign_in_at(a, app, effective_server(server), "/v1/auth/signup", std::move(body), std::move(password));
  co_return co_await std::move(signing_in);
}

boost::asio::awaitable<Status> logout(Account& a) {
  // The server is told first, with the token it knows; whatever it answers,
  // the session ends here.
  if (auto creds = credentials(a)) {
    auto telling = api::call(http::Method::Post, creds->server, "/v1/auth/logout", creds->token, std::nullopt);
    (void)co_await std::move(telling);
  }
  clear_session(a);
  logger()->info("account: signed out");
  co_return status(a);
}

boost::asio::awaitable<std::expected<Status, CmdError>> set_name(Account& a, std::string name) {
  auto renaming = authed(a, http::Method::Patch, "/v1/me", rename_body(name));
  auto answer = co_await std::move(renaming);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::optional<User> user;
  if (answer->is_object() && answer->contains("user")) {
    if (auto read = json::from_value<User>((*answer)["user"])) user = std::move(*read);
  }
  if (user) {
    a.with_inner([&](Inner& in) {
      in.file.user = std::move(*user);
      in.save();
    });
  }
  emit_status(a);
  co_return status(a);
}

}  // namespace quillory::account
