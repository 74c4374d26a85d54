#pragma once

// Alerts about the account's devices (went offline, came back, disk almost
// full) become the UI event "account-alert" and desktop notifications, and
// the newest alert handled is remembered (alert_seen of account.json) so
// that none is missed or repeated across reconnections and restarts. They
// arrive one at a time in the account link's "alert" frames (on_frame) and
// in batches fetched after each welcome of a signed-in link
// (catch_up_later). The UI lists the latest alerts and sets a device's alert
// switches with the commands account_alerts and account_device_alerts.
//
//   alerts::on_frame(account, state, frame);        // the link's "alert" frame
//   alerts::catch_up_later(account, state);         // after "welcome", signed in only
//   auto list = co_await alerts::latest(account);   // account_alerts
//
// Notifications go through the account's notify hook (the shell's
// notifications), only while the setting alert_notifications is on; the UI
// event goes out whatever it says. Times are written in the local time zone
// with English month names, whatever the locale.
//
// Thread-safety: every function may be called from any thread; the account
// lock is held only to read or store the seen mark (and to write the file),
// the configuration lock only to read the setting; neither across a request,
// an event or a notification.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::state {
struct AppState;
}

namespace quillory::account::alerts {

// Alerts fetched in one request.
inline constexpr int kLimit = 20;
// A caught-up alert older than this is not shown any more.
inline constexpr std::chrono::seconds kMaxAge{86'400};
// From this many texts on, one notification sums a delivery up.
inline constexpr std::size_t kManyAlerts = 4;

// One "alert" frame of the link: the seen mark moves first, then the alert
// is delivered. A frame without "alert" does nothing.
void on_frame(Account& a, state::AppState& app, const json::Value& frame);
// Starts the catch-up of missed alerts as a task of the lent app; returns at once.
void catch_up_later(Account& a, state::AppState& app);
// The catch-up itself: GET /v1/alerts after the seen mark. The first one
// after sign-in (no mark) only stores the newest id; later ones deliver the
// new alerts, oldest first, leaving out this device's own and those older
// than kMaxAge (or without a readable "created_at").
boost::asio::awaitable<void> catch_up(Account& a, state::AppState& app);
// Emits "account-alert" with `list`, then shows their notifications when
// the setting allows.
void deliver(Account& a, state::AppState& app, const std::vector<json::Value>& list);
// One desktop notification; a failure is logged and dropped.
void show(Account& a, const std::string& title, const std::string& body);
// The notification's (title, body) of one alert at wall time `now`; none
// for an unknown kind.
std::optional<std::pair<std::string, std::string>> text(const json::Value& alert,
                                                        std::chrono::system_clock::time_point now);
// "1 day", "3 days", "2 hours", "45 minutes", "1 minute" (also below 2 minutes).
std::string duration_text(double seconds);
// A byte count in decimal units: "6.4 GB", "511 GB", "1.5 TB".
std::string size_text(std::uint64_t bytes);
// Moves the seen mark to the largest id of `list`, if that is newer.
void advance_seen(Account& a, const std::vector<json::Value>& list);
// Stores the seen mark and writes the account file.
void set_seen(Account& a, std::int64_t id);
// An RFC 3339 time ("2026-03-05T09:05:00Z", "…+01:00", fractions allowed).
std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view text);

// account_alerts: the latest alerts (the answer's "alerts", null when
// absent; an empty array when the server has none to give, 404).
boost::asio::awaitable<std::expected<json::Value, CmdError>> latest(Account& a);
// account_device_alerts: sets the given switches of device `id` (36
// hexadecimal digits and hyphens, else "Unknown device." without a request)
// and gives its record.
boost::asio::awaitable<std::expected<json::Value, CmdError>> set_device_alerts(Account& a, std::string id,
                                                                               std::optional<bool> offline,
                                                                               std::optional<bool> disk);

}  // namespace quillory::account::alerts
