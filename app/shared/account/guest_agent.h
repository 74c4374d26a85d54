#pragma once

// The guest machine's side of the account server: in guest mode this
// computer is signed in to nobody but holds the relay access the server gave
// it, whose key (the guest key) is its credential for the few guest calls.
// It tells the server its AI-agent switches, and keeps the guest view the
// server sends back (the linked accounts) for the UI.
//
//   if (auto creds = guest_agent::credentials(account)) …;       // server and guest key, or none
//   auto sent = co_await guest_agent::report(account);           // after a consent change in guest mode
//   guest_agent::view_changed(account, frame["guest"]);         // the server's view
//   guest_agent::turn_off_later(account, *creds);               // the session ends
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

#include "app/shared/account/account.h"
#include "base/json/json.h"
#include "base/net/http.h"

namespace quillory::account::guest_agent {

// The catalogue key of a guest call without guest credentials.
inline constexpr std::string_view kNoKeyKey = "guest.aiNoKey";
// The path of the guest machine's own record.
inline constexpr std::string_view kGuestPath = "/v1/guest";

// (effective server, guest key): only in guest mode, without a session
// token, once relay access is stored. Else none.
std::optional<Credentials> credentials(Account& a);

// `method` on `path` under the guest key. Without guest credentials the
// catalogue text of kNoKeyKey (a local CmdError); a refused key comes back
// as the server's CmdError (status 401), not as a sign-out.
boost::asio::awaitable<std::expected<json::Value, CmdError>> guest_call(Account& a, http::Method method,
                                                                        std::string path,
                                                                        std::optional<json::Value> body);

// PUT /v1/guest {"allow_agent", "allow_shell"} with this machine's switches
// (allow_shell true only while allow_agent is on too); the answer's `guest`
// goes to view_changed. The CmdError of guest_call otherwise.
boost::asio::awaitable<std::expected<void, CmdError>> report(Account& a);

// An object becomes the guest view (replaced whole, kept in memory only)
// and "account" is emitted; any other value is ignored.
void view_changed(Account& a, const json::Value& value);

// The guest switches off on the server with credentials captured before the
// session was cleared: PUT /v1/guest {"allow_agent": false, "allow_shell":
// false}, in the background on the lent app (its owner stops it; nothing
// without one). A failure is logged as "account: cannot turn off the guest
// AI agent setting".
void turn_off_later(Account& a, Credentials credentials);

// ---- guest machines of the signed-in account, and this guest's accounts

// The id with every Unicode white-space character removed, when exactly 9
// ASCII digits remain; else none.
std::optional<std::string> relay_digits(std::string_view id);

// account_unlink_guest: DELETE /v1/guest-machines/<9 digits> under the
// session token; an id that is not 9 digits succeeds at once without a
// request, and a 404 counts as done.
boost::asio::awaitable<std::expected<void, CmdError>> unlink_guest(Account& a, std::string id);
// account_guest_machines: the answer's `machines` (an empty array without one).
boost::asio::awaitable<std::expected<json::Value, CmdError>> guest_machines(Account& a);
// account_guest_remove_account: DELETE /v1/guest/accounts/<user id> under
// the guest key, the trimmed id as one path segment; the answer's `guest`
// goes to view_changed and the account Status is the result. An error
// leaves the view as it was.
boost::asio::awaitable<std::expected<Status, CmdError>> remove_account(Account& a, std::string user_id);

// The guest side of a claim a linking viewer handed over in a session whose
// record says `view_only` (true also when the session is gone): the refusal
// text, or empty when this machine is now linked. In order: "guest.aiViewOnly",
// "guest.aiNotGuest", "guest.aiOff", then POST /v1/guest/claims {token}
// under the guest key (its CmdError's detail refuses); success logs the
// account's email and applies the answer's `guest`. A refusal is logged.
boost::asio::awaitable<std::string> answer_claim(Account& a, std::string token, bool view_only);

}  // namespace quillory::account::guest_agent
