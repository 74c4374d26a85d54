#pragma once

// The sign-in life cycle: a sign-in answer becomes the stored session, a
// sign-out removes everything that belongs to the session on this machine,
// this device's record from the account server is applied, and the settings
// that travel with the session (the device name, the two AI-agent consents,
// guest mode's default password) are set and told to the server.
//
//   auto status = co_await account::signed_in(a, app, server, answer);   // after a sign-in call
//   account::clear_session(a);                                           // account_logout
//   account::device_changed(a, app, frame["device"]);                    // the server's record
//   auto s = co_await account::set_consent(a, app, "allow_agent", false);
//
// Each function works on the account `a` it is given.
//
// The consents are decided on this machine: the server's record can withdraw
// them but never grant them; a record that shows one on that is off here
// makes the device report again.
//
// Thread-safety: any task. The account lock is held only for short
// sections, never across a request; the configuration lock of AppState and
// the account lock are never held together here. Two sign-ins, or a sign-in
// and a sign-out, may overlap: each step is atomic and the later write wins.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "base/json/json.h"

namespace quillory::account {

// The text of an answer without a session token.
inline constexpr std::string_view kNoSessionToken = "The account server sent no session token.";
// The catalogue key of a guest default password that is too short.
inline constexpr std::string_view kDefaultPasswordShortKey = "err.defaultPwShort";
// A guest default password has at least this many characters (Unicode scalar values).
inline constexpr std::size_t kMinDefaultPasswordChars = 8;
// Where guest mode's default password may come from at start-up.
inline constexpr const char kGuestPasswordEnv[] = "QUILLORY_GUEST_PASSWORD";

// The members of this device's record that the life cycle reads; the whole
// record is kept as received.
struct DeviceRecord {
  std::optional<std::string> id;    // a string `id`
  std::optional<std::string> name;  // a string `name`
  bool allow_agent = false;         // false unless the JSON bool true
  bool allow_shell = false;
  bool operator==(const DeviceRecord&) const = default;
};
// The record of `value`; none when it is not a JSON object. Pure.
std::optional<DeviceRecord> read_device_record(const json::Value& value);

// An accepted sign-in answer of `server` becomes the session of `a`: its string
// `token` (else CmdError kNoSessionToken, and nothing changes) and its `user`
// (none when it does not read as a User). The old link task is cancelled;
// device id, relay access, vault key, alert mark, device record and
// last_report go; both consents and guest mode are off; account.json is
// saved. Then a forced device report: a 401 is returned at once (the
// refusal has ended the session); another failure is logged ("account:
// cannot register this device yet") and the sign-in goes on: the account
// link starts, "account" is emitted and the status returned.
boost::asio::awaitable<std::expected<Status, CmdError>> signed_in(Account& a, state::AppState& app,
                                                                  std::string server, json::Value answer);

// Ends the session and removes what belonged to it here, in this order: the
// device keys; peer_passwords.json while a vault key is cached and the file
// holds what the vault was last found to hold (the clear_peer_passwords
// hook, peer_passwords::clear); with AI agents allowed and guest credentials,
// guest agents off on the server (not awaited); under the account lock the
// link task (cancelled), token, user, device id, relay access and vault key
// (consents and guest mode off), the session links (the clear_session_links
// hook), the agent badge and commands, device record, last_report and guest
// view, the link offline, account.json saved; the public tunnels; the port
// forwards and "forwards-changed"; "account"; the host offline (not
// awaited). The server address and the alert mark stay. Never fails.
void clear_session(Account& a);

// Applies this device's record as the account server sees it (a value that
// is not an object is ignored): a new `id` is stored; a consent the record
// has off is turned off here (agent badge hidden, commands stopped), one it
// has on while it is off here is not turned on but reported again (forced,
// in the background, while signed in); the record is kept as `device`; a
// string `name` goes to adopt_server_name; "account" is emitted.
void device_changed(Account& a, state::AppState& app, const json::Value& record);

// A device name from the account: trimmed; when not empty and not the
// current device_name(app), stored in config.json ("device-name" emitted
// with it, also when the file cannot be written, which is logged).
void adopt_server_name(Account& a, state::AppState& app, std::string_view name);

// The background work of a new device name: with a device id, PATCH
// /v1/devices/<id> {"name"} and device_changed with the answer's `device`
// (a failure logged as "account: cannot rename this device"); without one,
// a forced device report.
boost::asio::awaitable<void> rename_later(Account& a, state::AppState& app);

// Sets the consent `key` ("allow_agent"; any other key is allow_shell) and
// tells the account server: the change is made and saved here first (the
// badge hidden and commands stopped when it goes off), then in guest mode
// the link follows the agent consent and the guest setting is sent; signed
// in, PATCH /v1/devices/<id> {key: allow}, or a forced report without a
// device id. Neither signed in nor a guest: CmdError {401, kSignedOutText},
// nothing changed. A 401 of the server is returned (the change stays); any
// other failure is logged and the status returned.
boost::asio::awaitable<std::expected<Status, CmdError>> set_consent(Account& a, state::AppState& app,
                                                                    std::string key, bool allow);

// Emits "account" with the current status (the emit hook; nothing without it).
void emit_status(Account& a);

// Opens the password vault with the password a sign-in just accepted, in
// the background (the vault_unlock hook; nothing without it); a failure is
// logged as "account: the password vault did not open".
void open_vault_later(Account& a, Secret password);

// Guest mode at start-up or when it starts: a QUILLORY_GUEST_PASSWORD that
// is not blank becomes the default password when none is set (one of only
// white space counts as none); a set one is never replaced. Too short:
// a warning, nothing stored. Never fails.
void apply_guest_preset(state::AppState& app);

// The default password of guest mode (the host's permanent connection
// password) set and config.json written; the write error's text when it
// cannot be written (the setting keeps the new password in memory).
std::expected<void, std::string> set_default_password(state::AppState& app, std::string password);

// `text` trimmed of white space: the empty text (the default password is
// cleared) or one of kMinDefaultPasswordChars characters or more; anything
// shorter fails with the catalogue text of kDefaultPasswordShortKey.
std::expected<std::string, std::string> check_default_password(std::string_view text);

}  // namespace quillory::account
