#pragma once

// The account's tunnel list as the UI sees it, and the UI's tunnel commands.
// The list belongs to the account server; this computer adds only the local
// targets of the tunnels it serves (tunnels.h). sync() fetches the list,
// reconciles the local records with it, starts or stops the tunnel socket and
// answers the list object; every command but tunnel_log answers with the
// list object of the sync that ends it, so the UI redraws from each answer.
//
//   auto list = co_await tunnels::sync(account, app);      // or its CmdError
//   auto added = co_await tunnels::tunnel_add(account, app, "NAS", "nas.local:8123", false, std::nullopt);
//   tunnels::sync_later(account);                          // the link said "tunnels_changed"
//
// The list object: {"available", "domain", "max", "usage", "tunnels" (the
// server's, each with "target": the URL of this user's local record or
// null), "socket" ("off", "connecting", "online"), "service" {"available",
// "on", "online"}}.
//
// The local target never reaches the account server: a command sends only
// the label, the Host-header setting and the name. A tunnel id from the UI
// enters a request path as one percent-encoded segment.
//
// The background service's side of the tunnels (tunnels_service_set,
// push_service) is here too: with the `service` flag on, every saved change
// of the records hands the signed-in user's enabled targets to the service.
//
// Thread-safety: any task, concurrently; the tunnel state's lock is taken
// only for its short steps, never across a request or a service call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "app/shared/account/tunnels.h"
#include "base/json/json.h"
#include "desktop_helper/protocol/protocol.h"

namespace quillory::state {
struct AppState;
}

namespace quillory::account::tunnels {

using Outcome = std::expected<json::Value, CmdError>;

inline constexpr std::string_view kListPath = "/v1/tunnels";
// The tunnels a device may serve when the server does not say.
inline constexpr std::uint64_t kDefaultMax = 8;
inline constexpr std::string_view kNoTunnelText = "The account server sent no tunnel.";
inline constexpr std::string_view kBadTargetCode = "bad_target";
inline constexpr std::uint16_t kBadTargetStatus = 422;
// The refusal of a change that would give the service more targets than it
// takes (protocol::kMaxTunnelTargets) while its `service` flag is on.
inline constexpr std::string_view kServiceFullCode = "service_full";
inline constexpr std::uint16_t kServiceFullStatus = 409;

// The text of that refusal, with the service's limit.
std::string service_full_text();

// What the service is handed of `targets`: the first
// protocol::kMaxTunnelTargets, in their order; the newest list it takes.
std::vector<quillory_desktop_helper::protocol::TunnelTarget> for_service(
    std::vector<quillory_desktop_helper::protocol::TunnelTarget> targets);

// "/v1/tunnels/" and `id` as one path segment.
std::string tunnel_path(std::string_view id);

// The list object of a GET /v1/tunnels `answer` with the local `records`,
// for the user `user` (empty: none); its "socket" and "service" are left
// out (sync adds them).
json::Value list_object(const json::Value& answer, const std::vector<Local>& records, std::string_view user);

// GET /v1/tunnels, then the records reconciled (tunnels.json written when
// they changed), the socket started or stopped, and the list object (its
// "service" "available" when `app`'s machine::Service holds the lease). A
// failed request returns its CmdError and changes nothing.
boost::asio::awaitable<Outcome> sync(Account& a, state::AppState& app);
// A sync in the background on the app lent to `a`, only when the signed-in
// user has a record here; "tunnels-changed" after a success, the info line
// "tunnels: no list from the server" after a failure.
void sync_later(Account& a);

// The commands. tunnel_add and tunnel_edit refuse a target that does not
// parse with {"error": "bad_target", "status": 422, "detail": the
// "tunnel.badTarget" text} before anything is sent. While the `service` flag
// is on, tunnel_add, and tunnel_set_enabled of a disabled record of the
// user, refuse with {"error": "service_full", "status": 409, "detail":
// service_full_text()} before anything is sent when the user has as many
// enabled targets as the service takes.
boost::asio::awaitable<Outcome> tunnels_list(Account& a, state::AppState& app);
boost::asio::awaitable<Outcome> tunnel_add(Account& a, state::AppState& app, std::string label,
                                           std::string target, bool rewrite_host, std::optional<std::string> name);
boost::asio::awaitable<Outcome> tunnel_edit(Account& a, state::AppState& app, std::string id,
                                            std::string label, std::string target, bool rewrite_host,
                                            std::optional<std::string> name);
boost::asio::awaitable<Outcome> tunnel_remove(Account& a, state::AppState& app, std::string id);
boost::asio::awaitable<Outcome> tunnel_set_enabled(Account& a, state::AppState& app, std::string id,
                                                   bool enabled);
boost::asio::awaitable<Outcome> tunnel_log(Account& a, std::string id);

// The service's tunnels on or off: without the service socket the
// "tunnel.noService" text; on refuses with the service_full error when the
// user has more enabled targets than the service takes, else enrols an
// unenrolled machine and hands over the current targets; off clears them
// and ends the enrolment unless the service hosts unattended. Then the flag
// is saved and the list synced. A failure before the save leaves the flag as
// it was.
boost::asio::awaitable<Outcome> tunnels_service_set(Account& a, state::AppState& app, bool on);

// Hands for_service(`targets`) to the service in the background (a longer
// list, from a change made elsewhere, is the warning "tunnels: the service
// takes the first targets only"). One worker on the app lent to `a` sends,
// one hand-off at a time and always the newest list given, so an older list
// never lands after a newer one. A failure is the warning "tunnels: the
// service did not take the targets"; nothing is retried.
void push_service(Account& a, std::vector<quillory_desktop_helper::protocol::TunnelTarget> targets);

}  // namespace quillory::account::tunnels
