#pragma once

// Account-server calls of the shared session links. The host's (create,
// revoke, mark used), unlike authed(), also work in guest mode, with the
// stored relay access key as the credential, and never end the session; the
// viewer's resolution of a link id needs no sign-in at all. A failure comes
// back as a plain sentence for the UI.
//
//   auto answer = co_await account::share::host_call(a, http::Method::Post, "/v1/links", body);
//   if (!answer) return fail(answer.error());
//   auto link = co_await account::share::resolve_link(a, id);   // {"state", "relay_id", "host_name", …}
//
// Thread-safety: any task; the account state is copied under its lock first.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/net/http.h"

namespace quillory::account {
class Account;
}

namespace quillory::account::share {

// `method` on `path` of the effective account server, the session token as
// bearer credential, or in guest mode without a token the relay access key.
// The answer's JSON value, or: the err.signIn text without any credential
// (nothing sent); "Cannot reach the account server (<cause>)." when no
// answer came; the server's error message otherwise (a 401 included).
boost::asio::awaitable<std::expected<quillory_base::json::Value, std::string>> host_call(
    Account& a, quillory_base::net::http::Method method, std::string path,
    std::optional<quillory_base::json::Value> body);

// True for a link id: exactly 22 bytes of A–Z, a–z, 0–9, "-" and "_".
bool valid_link_id(std::string_view id);

// The refusal of an id that is no link id.
inline constexpr std::string_view kNotALink = "This is not an Quillory session link.";

// What the link id stands for: GET /v1/links/<id> on the effective account
// server without any credential, the answer unchanged. Fails with the
// refuse_guest text in guest mode, kNotALink for an invalid id (nothing
// sent either time), "Cannot reach the account server (<cause>)." when no
// answer came, else the server's error message. Signed out it still asks.
boost::asio::awaitable<std::expected<quillory_base::json::Value, std::string>> resolve_link(Account& a,
                                                                                             std::string id);

}  // namespace quillory::account::share
