#pragma once

// The connected AI apps of the signed-in account: the apps the user
// authorised to reach the account's computers on the user's behalf, the
// account's recent agent activity, and the removal of an app's access. The
// account server keeps all of it; these only fetch and relay through authed.
//
//   auto apps = co_await account::agents::list(account);            // the answer's `agents`
//   auto seen = co_await account::agents::activity(account);        // the answer's `activity`
//   auto gone = co_await account::agents::revoke(account, "app-1");
//
// Thread-safety: any task; no state of their own.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"

namespace quillory::account::agents {

inline constexpr std::string_view kBadListText = "The server returned an invalid connected-app list.";
inline constexpr std::string_view kBadActivityText = "The server returned invalid agent activity.";
inline constexpr std::string_view kBadIdText = "Invalid connected app id.";
// The longest connected-app id, in bytes.
inline constexpr std::size_t kMaxIdBytes = 64;

// 1 to kMaxIdBytes bytes, each an ASCII letter, a digit, "-" or "_": an id
// that goes into a path as it is.
bool valid_id(std::string_view id);

// GET /v1/agents: the answer's `agents` member as it came (null included);
// an answer without one (or not an object) is kBadListText.
boost::asio::awaitable<std::expected<json::Value, CmdError>> list(Account& a);

// GET /v1/agents/activity: the answer's `activity` member; without one
// kBadActivityText.
boost::asio::awaitable<std::expected<json::Value, CmdError>> activity(Account& a);

// DELETE /v1/agents/<id>: null on any success. An id that is not valid_id is
// kBadIdText before anything else, the sign-in included; nothing is sent.
boost::asio::awaitable<std::expected<json::Value, CmdError>> revoke(Account& a, std::string id);

}  // namespace quillory::account::agents
