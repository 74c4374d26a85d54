#pragma once

// The organisation API as the UI may reach it: the paths that
// account_org_call lets through (is_org_path and the segment shapes it is
// made of) and the call itself.
//
//   if (!orgs::is_org_path(path)) return fail("This path is not part of the organization API.");
//   auto answer = co_await account::orgs::call(account, method, path, body);
//
// The allowed paths, after "/v1/" (U a UUID, the query only where shown):
//   orgs                      orgs/devices              orgs/U
//   org-invites/accept        org-invites/<invite code>
//   orgs/U/sso|groups|invites|domains
//   orgs/U/events|audit[?<activity query>]
//   orgs/U/groups/U           orgs/U/invites/U          orgs/U/members/U
//   orgs/U/domains/<domain>   orgs/U/domains/<domain>/verify
//   orgs/U/groups/U/access/U  orgs/U/groups/U/devices/U
// Any method of the five may be used on any of them.
//
// Thread-safety: the validators are pure; call runs on any task.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "base/json/json.h"

namespace quillory::account::orgs {

// The account server's prefix of every organisation invite code (three
// lower-case letters and "_"); it must be the server's own.
inline constexpr std::string_view kInvitePrefix = "inv_";
// The characters of an invite code after its prefix.
inline constexpr std::size_t kInviteTail = 43;
// The longest domain name (RFC 1035 in text form, without the final dot).
inline constexpr std::size_t kMaxDomain = 253;
// The longest query of the event and audit lists.
inline constexpr std::size_t kMaxQuery = 512;

// The texts of the refusals of call().
inline constexpr std::string_view kBadMethod = "This method is not part of the organization API.";
inline constexpr std::string_view kBadPath = "This path is not part of the organization API.";

// kInvitePrefix and then exactly kInviteTail ASCII letters, digits, "-" or "_".
bool is_invite_code(std::string_view text);
// 1 to kMaxDomain bytes of lower-case ASCII letters, digits, "-" and ".";
// no "..", no "." first or last.
bool is_domain(std::string_view text);
// 1 to kMaxQuery bytes of ASCII letters, digits, "&-.=_"; every "&"-separated
// pair (empty ones included) holds "=", the text before its first "=" is
// kind, limit, before, device or direction, the text after holds no "=".
bool is_activity_query(std::string_view text);
// `path` (a query after its first "?") is one of the allowed paths above.
bool is_org_path(std::string_view path);

// The UI's organisation call, in this order: guest mode fails with the
// refuse_guest text; a method other than "GET", "POST", "PUT", "PATCH" or
// "DELETE" (exactly) with kBadMethod; a path is_org_path refuses with
// kBadPath (each status null, nothing sent). Then `method` on `path` as
// given, through authed(), with `body` for POST, PUT and PATCH when it is not
// null (never for GET and DELETE); the answer or its CmdError unchanged.
boost::asio::awaitable<std::expected<json::Value, CmdError>> call(Account& a, std::string method,
                                                                  std::string path,
                                                                  std::optional<json::Value> body);

}  // namespace quillory::account::orgs
