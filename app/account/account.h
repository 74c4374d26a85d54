#pragma once

// The account as the rest of the app asks about it: guest mode, the session
// token of a signed-in user, the relay access the account handed out, and
// the authenticated calls to the account server. The state is the file
// account.json in the app's configuration directory, loaded by init(); until
// then (and without the file) the account is signed out and not a guest.
//
//   account::init();                                              // at start-up
//   if (!account::may_go_online()) return fail(i18n::t("err.signIn"));
//   auto relay = co_await account::relay_access(state, /*refresh=*/false);
//   auto devices = co_await account::authed(http::Method::Get, "/v1/devices", std::nullopt);
//   if (auto refusal = account::refuse_guest()) return fail(*refusal);
//   account::config_changed(name_changed);                        // after every settings save (init installs it)
//
// This build keeps the sign-in itself, the device report and key proofs to
// the account client proper: the state comes from the file a test or an
// earlier run wrote, and relay requests carry no proof.
//
// Thread-safety: every function may be called from any thread; one mutex
// guards the state, held only to copy or change it (and across a save of the
// file), never across a request.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/account/api.h"
#include "base/json/json.h"

namespace quillory::state {
struct AppState;
}

namespace quillory::account {

namespace json = quillory_base::json;
namespace http = quillory_base::net::http;

// The signed-in user.
struct User {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  bool password = true;  // false: the account signs in only through single sign-on
  bool operator==(const User&) const = default;
};

// Relay credentials the account handed out for this device.
struct RelayAccess {
  std::string address;     // the relay to register with
  std::string key;         // this device's relay key (a secret: never logged)
  std::string server_key;  // the relay's public key as 64 hex digits, or empty

  // The 32 bytes of `server_key` when, trimmed of white space, it is exactly
  // 64 hex digits (either case); else none.
  std::optional<std::array<std::uint8_t, 32>> server_key_bytes() const;
  bool operator==(const RelayAccess&) const = default;
};

// account.json: every key written in this order; vault_key and alert_seen
// only when present, server_key of the relay only when not empty.
struct AccountFile {
  std::string server;
  std::optional<std::string> token;
  std::optional<User> user;
  std::optional<std::string> device_id;
  bool allow_agent = false;
  bool allow_shell = false;
  std::optional<RelayAccess> relay;
  bool guest = false;
  std::optional<std::string> vault_key;
  std::optional<std::int64_t> alert_seen;
  bool operator==(const AccountFile&) const = default;
};

// ---- state

// Loads account.json from the app's configuration directory (state::app_file)
// and makes config_changed the account's follow-up of every settings save.
void init();
// Loads the state from `path` (and saves there from now on). A missing or
// unreadable file, or one that does not read as an AccountFile, gives the
// empty state (signed out, no guest mode); nothing is logged.
void load(const std::filesystem::path& path);
// A copy of the persistent state.
AccountFile snapshot();

// True while guest mode is on and no session token is held.
bool is_guest();
// True while a session token is held.
bool is_signed_in();
// True with a session token, or else in guest mode: going online and making
// session links need it.
bool may_go_online();

// The catalogue text of "err.guestConnect" in guest mode; none otherwise.
std::optional<std::string> refuse_guest();

// Tells the account that the settings were saved: renames this device on the
// account server when `name_changed`, else reports it again. Nothing happens
// while signed out. Returns at once.
void config_changed(bool name_changed);

// The server to talk to: the saved one normalised; else QUILLORY_ACCOUNT_SERVER
// normalised; else kDefaultServer.
std::string effective_server(std::string_view saved);
// The built-in account server; a setting of the deployment.
inline constexpr std::string_view kDefaultServer = "https://account.quillory.app";

struct Credentials {
  std::string server;  // effective_server of the saved server
  std::string token;
};
// Present only while a session token is held.
std::optional<Credentials> credentials();

// Records this device's relay id (decimal text).
void set_relay_id(std::string id);
// The relay id last recorded, or none.
std::optional<std::string> relay_id();

// Ends the session: token, user, device id and relay access are dropped and
// the file saved. Guest mode and the consents stay. When a session was held,
// the session-end handler runs afterwards (without the account lock).
void signed_out();

// What happens when the session ends: the app takes the host offline
// (host::go_offline, started without waiting). One handler; a later call
// replaces it, an empty one removes it.
void on_session_end(std::function<void()> handler);

// ---- calls to the account server

// The failure of an account call as the UI receives it.
struct CmdError {
  std::optional<std::uint16_t> status{};
  std::string detail{};
  std::optional<json::Value> conflict{};
  std::optional<std::string> error{};
  std::optional<std::string> mfa_token{};

  static CmdError local(std::string detail);
  static CmdError from(const api::ApiError& e);
  // {"status", "detail", then conflict, error, mfa_token when present}.
  json::Value to_json() const;
};

// The text of a signed-out session's refusal.
inline constexpr std::string_view kSignedOutText = "You are signed out. Sign in again.";

// `method` on `path` with the session token. Without a session: CmdError
// {401, kSignedOutText} and no request. A 401 answer ends the session when
// its token is still the one used and fails the same way.
boost::asio::awaitable<std::expected<json::Value, CmdError>> authed(http::Method method, std::string path,
                                                                    std::optional<json::Value> body);

// The relay access for going online. With `refresh` clear, the remembered one
// when there is one (its missing server key filled from /v1/proof/challenge
// when the server gives one; that never fails). Otherwise asks the account:
// guest mode POST /v1/relay/guest, signed in POST /v1/relay/key; remembers and
// returns the answer. Fails with the call's error text, "the account server
// gave no relay", or the "err.signIn" text when the mode changed meanwhile or
// there is neither session nor guest mode.
boost::asio::awaitable<std::expected<RelayAccess, std::string>> relay_access(state::AppState& app, bool refresh);

// The body of the guest relay-key request.
json::Value guest_key_body(std::string_view public_key, std::string_view name);

// The name under which the account lists this device: the configured one
// unless generic, else the default configuration's, else the user's name.
std::string device_name(state::AppState& app);

// ---- JSON shapes

constexpr auto json_shape(json::Tag<User>) {
  return json::record("User", json::def("id", &User::id), json::def("email", &User::email),
                      json::def("name", &User::name), json::def("password", &User::password));
}

inline bool empty_text(const std::string& s) { return s.empty(); }
constexpr auto json_shape(json::Tag<RelayAccess>) {
  return json::record("RelayAccess", json::req("address", &RelayAccess::address),
                      json::req("key", &RelayAccess::key),
                      json::def("server_key", &RelayAccess::server_key).skip_if(&empty_text));
}

template <class T>
bool absent(const std::optional<T>& v) {
  return !v.has_value();
}
constexpr auto json_shape(json::Tag<AccountFile>) {
  return json::record("AccountFile", json::def("server", &AccountFile::server),
                      json::def("token", &AccountFile::token), json::def("user", &AccountFile::user),
                      json::def("device_id", &AccountFile::device_id),
                      json::def("allow_agent", &AccountFile::allow_agent),
                      json::def("allow_shell", &AccountFile::allow_shell),
                      json::def("relay", &AccountFile::relay), json::def("guest", &AccountFile::guest),
                      json::def("vault_key", &AccountFile::vault_key).skip_if(&absent<std::string>),
                      json::def("alert_seen", &AccountFile::alert_seen).skip_if(&absent<std::int64_t>));
}

}  // namespace quillory::account
