#pragma once

// The UI's calls on the devices of the signed-in account: the account's own
// list and the one organisations share with the user, renaming and removing
// a device, which devices are online, and waking one. Each is one request
// through authed() (a CmdError on failure: signed out, the server's refusal
// with its status and text, an unreachable server); an answer of another
// shape than expected never fails, it gives the default named below.
//
//   auto mine = co_await account::devices::list(account);     // the keys reach host_keys too
//   auto woke = co_await account::devices::wake(account, id); // {"helpers", "sent"}
//
// Thread-safety: any task, concurrently; no lock is held across a request.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "base/json/json.h"

namespace quillory::state {
struct AppState;
}

namespace quillory::account::devices {

using Outcome = std::expected<json::Value, CmdError>;

// "/v1/devices/" and `id` as one path segment (http::path_segment), so that
// no id adds a segment or a query.
std::string path(std::string_view id);

// GET /v1/devices: the answer's `devices` ([] when missing), also handed to
// host_keys::remember.
boost::asio::awaitable<Outcome> list(Account& a);
// GET /v1/orgs/devices: the same; a 404 gives [] and leaves the key table
// alone.
boost::asio::awaitable<Outcome> list_shared(Account& a);
// PATCH /v1/devices/<id as one segment> {"name": trimmed name}: the
// answer's `device` (null when missing); a record whose `current` is the
// JSON value true is this device and goes to device_changed first.
boost::asio::awaitable<Outcome> rename(Account& a, state::AppState& app, std::string id, std::string name);
// DELETE /v1/devices/<id as one segment>: null.
boost::asio::awaitable<Outcome> remove(Account& a, std::string id);
// POST /v1/presence {"ids"}: the answer's `online` ([] when missing). Empty
// `ids` answer [] at once, without a request or a look at the sign-in.
boost::asio::awaitable<Outcome> presence(Account& a, std::vector<std::string> ids);
// POST /v1/devices/<id>/wake with only the hex digits and "-" of `id`, then
// the magic packets of the answer from this machine too (wake::send_answer).
// {"helpers": the answer's `helpers` or 0, "sent": the datagrams this
// machine sent}. A failure to send is logged ("wake: this machine could not
// send the magic packet") and gives "sent" 0; it never fails the call.
boost::asio::awaitable<Outcome> wake(Account& a, std::string id);

}  // namespace quillory::account::devices
