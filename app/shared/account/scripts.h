#pragma once

// The account's script API as the UI may reach it (account_scripts_call):
// a fixed list of method and path pairs, each sent with the signed-in
// account's credentials; every other pair is refused before anything is sent.
//
//   auto method = scripts::route("PATCH", "/v1/scripts/" + id);   // http::Method::Patch, or none
//   auto answer = co_await account::scripts::call(account, "GET", "/v1/scripts/runs", std::nullopt);
//
// The pairs (U a UUID text, text::is_uuid):
//   GET  /v1/scripts        POST /v1/scripts        PATCH, DELETE /v1/scripts/U
//   GET  /v1/scripts/runs   POST /v1/scripts/runs   GET /v1/scripts/runs/U
// Methods compare exactly (upper case); a trailing "/" or a query is not on
// the list.
//
// Thread-safety: route is pure; call runs on any task.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "base/json/json.h"

namespace quillory::account::scripts {

inline constexpr std::string_view kRefused = "This call is not part of the script API.";

// The method of the allowed pair (`method`, `path`), or none.
std::optional<http::Method> route(std::string_view method, std::string_view path);

// The UI's script call: guest mode fails with the refuse_guest text, a pair
// route() refuses with kRefused (both local errors, nothing sent); then the
// call through authed(), with `body` only for POST and PATCH. The answer or
// its CmdError unchanged.
boost::asio::awaitable<std::expected<json::Value, CmdError>> call(Account& a, std::string method,
                                                                  std::string path,
                                                                  std::optional<json::Value> body);

}  // namespace quillory::account::scripts
