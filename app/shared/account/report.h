#pragma once

// The device report keeps the account server's record of this device
// current: this device's card (its name, platform, version, protocol, the
// two AI-agent consents, relay id, public key, wake card and inventory),
// with a key proof, PUT to /v1/devices/current; the server's record that
// comes back goes to device_changed. The name goes only where it is news to
// the account, so that a name given to this device at the account (from
// another computer) is not undone by its next report but comes back to it.
//
//   auto sent = co_await account::report_device(a, app, /*force=*/true);   // sign-in, enrolment, …
//   account::report_device_later(a, /*force=*/false);                       // settings saved, new relay id
//
// A forced report is always sent; an ordinary one only when the card differs
// (deep JSON equality) from the last one the server accepted, so an unchanged
// card costs no request and no proof challenge. The card's free-form object
// goes out with its members in ascending key order.
//
// Thread-safety: any task; several reports may run at once, the last to
// succeed sets last_report. The account lock and the node lock are held only
// to copy values.

#include <chrono>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "base/json/json.h"

namespace quillory::account {

inline constexpr std::string_view kDevicesCurrent = "/v1/devices/current";
// The hourly report: often enough that free space and the wake card stay
// current, rarely enough to be no load.
inline constexpr std::chrono::seconds kHourlyReport{3600};

// The card:
//   name         device_name(app)
//   platform     "linux"
//   app_version  this build's version
//   protocol     session_protocol(app)
//   allow_agent, allow_shell  the stored consents
//   relay_id     relay_id(a), else the running node's id, in decimal; absent while none is known
//   public_key   machine::public_hex (on the blocking pool)
//   wake         wake::report() (on the blocking pool)
//   inventory    inventory::report of the app's last inventory and its system
//                (AppState::inventory, AppState::inventory_system)
boost::asio::awaitable<json::Value> device_report(Account& a, state::AppState& app);

// Builds the card and, when `force` or it differs from last_report, sends
// it with the device-report key proof (without one when none can be made).
// The card goes without its `name` unless the name may be news to the
// account: while no device id is stored, or when it differs (trimmed) from
// the `name` of the account's last record of this device (`device`; a record
// without a text name counts as different). So once the account has a device
// id and no record has come since the start, the account's name stands too.
// When the card has a consent on and the answer's `device` has it as the
// boolean false, sends it once more (the same members), without a proof, and
// takes the second answer. Then last_report becomes the whole card (never
// with the proof) and device_changed gets the answer's `device` (null when
// missing). The errors of authed; last_report stays as it was on any of them.
boost::asio::awaitable<std::expected<void, CmdError>> report_device(Account& a, state::AppState& app,
                                                                    bool force);

// While signed in, starts report_device on the app lent to `a` in the background
// and returns at once; a failure is logged at info level as "account: cannot
// update this device". Every call starts its own report. Nothing while
// signed out or without a lent app.
void report_device_later(Account& a, bool force);

// Starts the hourly report on the app lent to `a` (its owner stops it): a
// tick every kHourlyReport on the lent clock, the first (at once) skipped,
// each later one report_device_later(false), which does nothing while signed
// out.
void spawn_hourly_report(Account& a);

// The member `device` of an account answer (a report, a rename, a consent
// call), or null when it has none. Pure.
json::Value answer_device(const json::Value& answer);

// True when the card says a consent is on that `answer`'s `device` says is
// the boolean false: the server did not take the card's word. A missing or
// non-boolean member on either side is no contradiction. Pure.
bool consent_contradicted(const json::Value& card, const json::Value& answer);

}  // namespace quillory::account
