#pragma once

// The sign-in commands of the web UI: a sign-in with e-mail and password,
// its second step with a code, the creation of an account, the sign-out,
// the renaming of the account user and the account status. They hold no
// state of their own: each builds its request afresh, calls the account
// server and commits the outcome through the life cycle (session.h).
//
//   auto status = co_await account::login(a, app, server, email, account::Secret(password));
//   if (!status && status.error().error == "mfa_required") …   // the UI asks for the code
//   auto again = co_await account::login_code(a, app, server, mfa_token, code, account::Secret(password));
//   account::Status out = co_await account::logout(a);
//
// The server is the one given, else QUILLORY_ACCOUNT_SERVER, else the
// built-in one (effective_server). The password travels only in the request
// and to the vault (open_vault_later): it is never stored or logged, and no
// error text carries it.
//
// Thread-safety: any task; the calls may overlap (the later sign-in wins).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "app/shared/account/secret.h"
#include "base/json/json.h"

namespace quillory::account {

// The request bodies, built from the commands' arguments as typed.
// {"email": trimmed, "password": as typed}
json::Value login_body(std::string_view email, const Secret& password);
// {"mfa_token": as given, "code": trimmed (inner spaces and dashes stay)}
json::Value code_body(const Secret& mfa_token, std::string_view code);
// The login body, with "name" (trimmed) only when that is not empty.
json::Value signup_body(std::string_view email, const Secret& password, std::string_view name);
// {"name": trimmed}; a blank name is sent as "".
json::Value rename_body(std::string_view name);

// POST /v1/auth/login without a session. A refusal is the server's CmdError
// (a second step is asked for with `error` "mfa_required" and `mfa_token`)
// and nothing is stored; an accepted answer is signed_in's outcome, after
// which the vault opens in the background with `password`.
boost::asio::awaitable<std::expected<Status, CmdError>> login(Account& a, state::AppState& app, std::string server,
                                                              std::string email, Secret password);
// As login, with the second step's token and code on /v1/auth/login/mfa;
// the password only opens the vault.
boost::asio::awaitable<std::expected<Status, CmdError>> login_code(Account& a, state::AppState& app,
                                                                   std::string server, Secret mfa_token,
                                                                   std::string code, Secret password);
// As login, creating the account on /v1/auth/signup.
boost::asio::awaitable<std::expected<Status, CmdError>> signup(Account& a, state::AppState& app, std::string server,
                                                               std::string email, Secret password,
                                                               std::string name);
// With a session, POST /v1/auth/logout (its outcome ignored, at most
// api::kCallTimeout); then clear_session, "account: signed out", the status.
// Without a session no request is made. Never fails.
boost::asio::awaitable<Status> logout(Account& a);
// PATCH /v1/me with the session (authed); a `user` in the answer becomes the
// stored user; "account" is emitted either way and the status returned.
boost::asio::awaitable<std::expected<Status, CmdError>> set_name(Account& a, std::string name);

}  // namespace quillory::account
