#pragma once

// The guest machine's side of the account server: in guest mode this
// computer is signed in to nobody but holds the relay access the server gave
// it, whose key (the guest key) is its credential for the few guest calls.
// It tells the server its AI-agent switches, and keeps the guest view the
// server sends back (the linked accounts) for the UI.
//
//   if (auto creds = guest_agent::credentials()) …;              // server and guest key, or none
//   auto sent = co_await guest_agent::report();                  // after a consent change in guest mode
//   guest_agent::view_changed(frame["guest"]);                  // the server's view
//   guest_agent::turn_off_later(*creds);                        // the session ends
//
// The guest key is a bearer credential: it goes only over HTTPS (api::call's
// rule) and never into a log line.
//
// Thread-safety: any task. The account lock is held only to read the
// switches or to replace the view, never across a request.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/account/account.h"
#include "base/json/json.h"
#include "base/net/http.h"

namespace quillory::account::guest_agent {

// The catalogue key of a guest call without guest credentials.
inline constexpr std::string_view kNoKeyKey = "guest.aiNoKey";
// The path of the guest machine's own record.
inline constexpr std::string_view kGuestPath = "/v1/guest";

// (effective server, guest key): only in guest mode, without a session
// token, once relay access is stored. Else none.
std::optional<Credentials> credentials();

// `method` on `path` under the guest key. Without guest credentials the
// catalogue text of kNoKeyKey (a local CmdError); a refused key comes back
// as the server's CmdError (status 401), not as a sign-out.
boost::asio::awaitable<std::expected<json::Value, CmdError>> guest_call(http::Method method, std::string path,
                                                                        std::optional<json::Value> body);

// PUT /v1/guest {"allow_agent", "allow_shell"} with this machine's switches
// (allow_shell true only while allow_agent is on too); the answer's `guest`
// goes to view_changed. The CmdError of guest_call otherwise.
boost::asio::awaitable<std::expected<void, CmdError>> report();

// An object becomes the guest view (replaced whole, kept in memory only)
// and "account" is emitted; any other value is ignored.
void view_changed(const json::Value& value);

// The guest switches off on the server with credentials captured before the
// session was cleared: PUT /v1/guest {"allow_agent": false, "allow_shell":
// false}, in the background on the lent app (its owner stops it; nothing
// without one). A failure is logged as "account: cannot turn off the guest
// AI agent setting".
void turn_off_later(Credentials credentials);

}  // namespace quillory::account::guest_agent
