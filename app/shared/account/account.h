#pragma once

// The account as the rest of the app asks about it: which server, whether a
// user is signed in (a session token is held) or the machine is in guest mode,
// the local consents for AI agents, the relay access the account handed out,
// the view the UI gets (Status), and the authenticated calls to the account
// server. The persistent part is account.json in the app's configuration
// directory, loaded by init(); until then (and without the file) the account
// is signed out and not a guest. The sign-in life cycle is in session.h, the
// device report in report.h.
//
//   auto owner = a.attach({.state = &state, .executor = runtime.executor()});
//   account::init(a, state);                                      // at start-up
//   if (!account::may_go_online(a)) return fail(i18n::t("err.signIn"));
//   auto relay = co_await account::relay_access(a, state, /*refresh=*/false);
//   auto devices = co_await account::authed(a, http::Method::Get, "/v1/devices", std::nullopt);
//   if (auto refusal = account::refuse_guest(a)) return fail(*refusal);
//   emit("account", json::to_value(account::status(a)));
//   account::config_changed(a, name_changed);                     // after every settings save (init installs it)
//
//   a.with_inner([&](account::Inner& in) {                        // a change of the state
//     in.file.allow_agent = false;
//     in.save();
//   });
//
// What the account reaches in other parts of the app (the account link, the
// audit uploader, the UI's events, the host's and the viewer's clean-up at
// sign-out, …) belongs to the modules that own those, which install them
// with Account::set_hook() at start-up; until then they do nothing. The work
// the account starts on its own (background reports, the hourly report) runs
// on the app lent with Account::attach(), whose owner stops it.
//
// Secrets (the session token, the relay key, the vault key) are Secret
// values: they never appear in a log line.
//
// Thread-safety: every function may be called from any thread. One mutex
// guards the state (Inner), held only to copy or change it and across a save
// of the file, never across a request or a wait; the configuration lock of
// AppState is never taken while it is held. Hooks run without it, except
// where a hook says otherwise.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/account/api.h"
#include "app/shared/account/secret.h"
#include "app/shared/account/vault/items.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/rt/task.h"
#include "base/short_names.h"

namespace quillory::state {
struct AppState;
}

namespace quillory::account {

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
  Secret key;              // this device's relay key
  std::string server_key;  // the relay's public key as 64 hex digits, or empty

  // The 32 bytes of `server_key` by the rule of proof::from_hex; else none.
  std::optional<std::array<std::uint8_t, 32>> server_key_bytes() const;
  bool operator==(const RelayAccess&) const = default;
};

// account.json: every key written in this order; vault_key and alert_seen
// only when present, server_key of the relay only when not empty.
struct AccountFile {
  std::string server;
  std::optional<Secret> token;
  std::optional<User> user;
  std::optional<std::string> device_id;
  bool allow_agent = false;
  bool allow_shell = false;
  std::optional<RelayAccess> relay;
  bool guest = false;
  std::optional<Secret> vault_key;  // 64 lower-case hex digits
  std::optional<std::int64_t> alert_seen;
  bool operator==(const AccountFile&) const = default;
};

// The state of the account link, as the UI reads it.
enum class LinkState : std::uint8_t { Offline, Connecting, Online };
// The password vault on this device, as the UI reads it.
enum class VaultState : std::uint8_t { Off, Open, Locked };

// The account state as the UI sees it: the result of the account commands
// that answer with a status, and the payload of the event "account".
struct Status {
  bool signed_in = false;       // a session token is held
  bool guest = false;           // guest mode, and no session token
  std::string server;           // effective_server of the saved server
  std::optional<User> user;
  json::Value device;           // this device's card from the account server, or null
  bool allow_agent = false;
  bool allow_shell = false;     // as stored, not combined with allow_agent
  bool unlock_supported = false;
  bool unlock_password = false;
  LinkState link = LinkState::Offline;
  json::Value guest_agent;      // the guest-machine view while in guest mode, else null
  VaultState vault = VaultState::Off;
  bool operator==(const Status&) const = default;
};

// ---- the state

// The state of an account (Account). The ten persistent fields are `file`;
// the rest lives only in memory.
struct Inner {
  AccountFile file;
  std::optional<std::filesystem::path> path;  // where account.json lives; none before init or load
  std::optional<std::string> relay_id;        // this device's relay id as the node last reported it
  std::optional<json::Value> device;          // this device's card as the account server last sent it
  std::optional<json::Value> last_report;     // the last device card the account server accepted
  std::optional<json::Value> guest_agent;     // the guest-agent view of this machine
  // The running account link; its owner cancels it before the runtime stops.
  std::optional<quillory_base::rt::Task<void>> link_task;
  LinkState link = LinkState::Offline;
  // The file existed at the last load but did not read: the next save moves
  // it aside first (it may hold the only copy of the vault key).
  bool unreadable_on_disk = false;

  // Writes `file` to `path` (nothing without a path): owner-only, atomic,
  // pretty-printed. An unreadable file from the last load is first kept as
  // account.json.bad (owner-only, one warning). A failure is logged as a
  // warning ("account: cannot write account.json") and changes nothing in
  // memory. The caller holds the account lock (with_inner).
  void save();
};

class Account;

// Loads account.json from the app's configuration directory
// (state::app_file), then starts what the state asks for: with a session
// token the account link and the audit uploader; in guest mode the guest
// preset (on the lent app), and the link when AI agents are allowed; in
// every case the hourly device report (on the lent app). It also makes
// config_changed the account's follow-up of every settings save of `state`.
void init(Account& a, state::AppState& state);
// Loads the state from `path` (and saves there from now on) without
// starting anything. A missing file, or one that does not read as an
// AccountFile, gives the empty state (signed out, no guest mode); nothing is
// logged. The in-memory fields stay as they are.
void load(Account& a, const std::filesystem::path& path);
// A copy of the persistent state.
AccountFile snapshot(Account& a);
// The UI's view, computed under one lock.
Status status(Account& a);

// True while guest mode is on and no session token is held.
bool is_guest(Account& a);
// True while a session token is held.
bool is_signed_in(Account& a);
// True with a session token, or else in guest mode: going online and making
// session links need it.
bool may_go_online(Account& a);
// The local consent for AI agents.
bool allow_agent(Account& a);
// Shell commands for AI agents: only with allow_agent too.
bool allow_shell(Account& a);
// The signed-in user's id when a token and a user are held and the id is not
// empty; else none.
std::optional<std::string> user_id(Account& a);

// The catalogue text of "err.guestConnect" in guest mode; none otherwise.
std::optional<std::string> refuse_guest(Account& a);

// The settings were saved (state::set_config, after config.json was
// written): while signed in, renames this device on the account server
// (rename_later) when `name_changed` (the trimmed name differs), else sends
// an ordinary device report; both in the background on the lent app.
// Nothing happens while signed out. Returns at once.
void config_changed(Account& a, bool name_changed);

// The server to talk to: the saved one normalised; else QUILLORY_ACCOUNT_SERVER
// normalised; else kDefaultServer.
std::string effective_server(std::string_view saved);
// The built-in account server; a setting of the deployment.
inline constexpr std::string_view kDefaultServer = "https://account.quillory.app";

struct Credentials {
  std::string server;  // effective_server of the saved server
  Secret token;        // the session token, or the guest key (machine_credentials)
};
// Present only while a session token is held.
std::optional<Credentials> credentials(Account& a);
// credentials(), or, without a session token, this machine's guest-agent
// credentials: in guest mode once relay access is stored, its key. Else none.
std::optional<Credentials> machine_credentials(Account& a);

// Records this device's relay id (decimal text). A new id (not the one
// recorded before, byte for byte) while signed in starts one ordinary device
// report (report_device_later); the same id again, or any id while signed
// out, only records it.
void set_relay_id(Account& a, std::string id);
// The relay id last recorded, or none.
std::optional<std::string> relay_id(Account& a);

// The highest session-protocol version this device speaks: the running
// node's when AppState holds one, else the default of a node.
std::uint8_t session_protocol(state::AppState& app);

// A key of the account data store: 1 to 64 bytes, the first a lower-case
// ASCII letter or a digit, every further one a lower-case letter, a digit,
// "-", "." or "_".
bool valid_key(std::string_view key);

// The account server refused the session token: logs "account: the session
// ended on the server" and runs clear_session (session.h).
void signed_out(Account& a);

// ---- calls to the account server

// The `error` of a CmdError for a call refused here, before a byte was sent:
// a plain "http://" server beyond loopback (api::kHttpsRequired). It has no
// status, like a server that cannot be reached; the code lets the UI tell
// the two apart and show the detail, which says what to change.
inline constexpr std::string_view kHttpsRequiredError = "https_required";

// The failure of an account call as the UI receives it.
struct CmdError {
  std::optional<std::uint16_t> status{};
  std::string detail{};
  std::optional<json::Value> conflict{};
  std::optional<std::string> error{};
  std::optional<Secret> mfa_token{};

  static CmdError local(std::string detail);
  // The status and text of `e`; of a server's answer also its `error`,
  // `mfa_token` and (409) `current` as conflict; kHttpsRequiredError for the
  // refusal of a plain-http server.
  static CmdError from(const api::ApiError& e);
  // {"status", "detail", then conflict, error, mfa_token when present}.
  json::Value to_json() const;
};

// The text of a signed-out session's refusal.
inline constexpr std::string_view kSignedOutText = "You are signed out. Sign in again.";

// `method` on `path` with the session token. Without a session: CmdError
// {401, kSignedOutText} and no request. A 401 answer ends the session when
// its token is still the one used and fails the same way.
boost::asio::awaitable<std::expected<json::Value, CmdError>> authed(Account& a, http::Method method, std::string path,
                                                                    std::optional<json::Value> body);

// The relay access for going online. With `refresh` clear, the remembered one
// when there is one (its missing server key filled from /v1/proof/challenge
// when the server gives one; that never fails). Otherwise asks the account:
// guest mode POST /v1/relay/guest with the guest-relay key proof; signed in,
// a forced device report first, then POST /v1/relay/key with the relay-key
// proof (each without a proof when none can be made); remembers and returns
// the answer. Fails with the text of the failed report or call, "the account
// server gave no relay", or the "err.signIn" text when the mode changed
// meanwhile (nothing is stored then) or there is neither session nor guest
// mode.
boost::asio::awaitable<std::expected<RelayAccess, std::string>> relay_access(Account& a, state::AppState& app,
                                                                              bool refresh);

// The body of the guest relay-key request.
json::Value guest_key_body(std::string_view public_key, std::string_view name);

// The name under which the account lists this device: the configured one
// unless generic, else the default configuration's, else the user's name.
std::string device_name(state::AppState& app);

// ---- hooks

// What the account reaches in the rest of the app, installed at start-up by
// the modules that own it (set_hook). An empty one does nothing.
struct Hooks {
  std::function<void()> start_link{};   // the account link (a new start replaces the running one)
  std::function<void()> stop_link{};    // the account link ends
  std::function<void()> start_audit{};  // the audit uploader (once per lending)
  // A UI event to every window: its name and JSON payload. A failure is ignored.
  std::function<void(std::string_view name, std::string payload_json)> emit{};

  // The end of a session (clear_session), in the order they run.
  std::function<void()> clear_peer_passwords{};  // peer_passwords.json goes (only while a vault key is cached)
  // Runs with the account lock held, so that no new session's links are
  // lost: it must not call into the account.
  std::function<void()> clear_session_links{};
  // Both run with the account lock held: they must not call into the account.
  std::function<void()> hide_badge{};           // the agent badge window
  std::function<void()> stop_agent_commands{};  // every running agent command
  std::function<void()> clear_tunnels{};        // the account's public tunnels
  std::function<void()> clear_forwards{};       // every running port forward
  std::function<void()> go_offline{};           // the host stops being reachable, not awaited
  // Restores, shows and focuses the main window (a sign-in in the browser ended).
  std::function<void()> show_main_window{};
  // One desktop notification with a title and a body; the reason when it
  // could not be shown. None installed: the notification is dropped.
  std::function<std::expected<void, std::string>(const std::string& title, const std::string& body)> notify{};

  // Opens the password vault with the account password (open_vault_later).
  std::function<boost::asio::awaitable<std::expected<void, CmdError>>(Secret password, bool after_sign_in)>
      vault_unlock{};
  // The viewer's saved-password file, lent to the vault: the whole file, read
  // under its lock; and a merge into it, saved under its lock. Without them a
  // synchronisation fails with "saved passwords are not available".
  std::function<vault::Map()> peer_password_entries{};
  std::function<std::expected<bool, std::string>(const vault::Map&)> merge_peer_passwords{};
};

// ---- the running app

// What the work the account starts on its own reaches of the running app:
// the state (settings, node), the runtime's executor, the clock of the
// hourly report.
struct AppHandle {
  state::AppState* state = nullptr;  // required
  boost::asio::any_io_executor executor{};
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  Account* account = nullptr;  // the account it is lent to; attach fills it
};

// The owner of the account's own background work on a lent app: the
// reports and renames started by the life cycle, the hourly report; and of
// the tables of the lending (internal/lent_tables.h: the device-key cache,
// what the vault's last synchronisation saw, the tunnel state and its
// hand-off to the service). Dropping it cancels the work, drops the tables
// and ends the lending (drop it before the runtime goes); whatever would
// start afterwards does not.
class Attachment {
 public:
  ~Attachment();
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  // Blocks until every background task started so far (and those they start)
  // has ended; the hourly report is not waited for. For tests; never on a
  // runtime thread.
  void settle();

 private:
  friend class Account;
  explicit Attachment(Account& account) : account_(account) {}

  Account& account_;
};

namespace internal {
struct LentTables;
}  // namespace internal

// ---- the account

// One account: its state (account.json and what the server said), the hooks
// the other modules install and the lending of the running app, each part
// with its own lock. What is the lending's goes with its Attachment. Not
// copyable: whoever holds the account hands it down by reference.
class Account {
 public:
  // Signed out, no path, no hooks, nothing lent.
  Account();
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Runs `edit` on the state with the account lock held and returns its
  // result. `edit` only copies and changes fields (and calls in.save() after
  // a change of `file`); it must not wait, block on the network or call any
  // function of this header.
  template <class F>
  decltype(auto) with_inner(F&& edit) {
    std::lock_guard lock(state_mu_);
    return std::forward<F>(edit)(inner_);
  }

  // Replaces every hook (tests; an empty Hooks removes them all).
  void set_hooks(Hooks hooks);
  // Installs one hook, leaving the others as they are:
  //   account.set_hook(&account::Hooks::go_offline, [] { … });
  template <class F>
  void set_hook(F Hooks::*which, F hook) {
    std::lock_guard lock(hooks_mu_);
    hooks_.*which = std::move(hook);
  }
  // A copy of one hook, taken under the hooks' lock (empty when it is not
  // installed), to be run without any lock.
  template <class F>
  F hook(F Hooks::*which) {
    std::lock_guard lock(hooks_mu_);
    return hooks_.*which;
  }
  // A copy of every hook, taken under the hooks' lock in one step, to be run
  // without any lock.
  Hooks hooks();
  // Runs one hook (copied out first, so it runs without any lock); nothing
  // when it is not installed.
  void run_hook(std::function<void()> Hooks::*which);

  // Lends `app` to this account until the owner is dropped, with
  // `app.account` set to this account. One at a time: a second attach while
  // one is held is a bug.
  [[nodiscard]] std::unique_ptr<Attachment> attach(AppHandle app);

  // The lent app, if any.
  std::optional<AppHandle> attached();
  // Starts `make(app)` on the lent app as a task its owner holds; nothing
  // without one. Must not be called with the account lock held.
  void start_background(std::string_view name, std::function<boost::asio::awaitable<void>(AppHandle)> make);
  // Keeps the hourly report's task with the lent app (dropped without one).
  void keep_hourly(quillory_base::rt::Task<void> task);
  // Starts `make(app)` on the lent app as a long-lived task its owner holds,
  // once per lending: true when it started now; false when a task of that
  // `name` was started before on the same lending (running or not), or when
  // no app is lent. Must not be called with the account lock held.
  bool start_once(std::string_view name, std::function<boost::asio::awaitable<void>(AppHandle)> make);
  // The tables of the current lending (internal/lent_tables.h): made by
  // attach, dropped with the Attachment once no call holds them; none while
  // no app is lent.
  std::shared_ptr<internal::LentTables> lent_tables();

 private:
  friend class Attachment;

  struct Lent;  // what an Attachment owns

  std::mutex hooks_mu_;
  Hooks hooks_;  // guarded by hooks_mu_
  std::mutex state_mu_;
  Inner inner_;  // guarded by state_mu_
  std::mutex lent_mu_;  // a leaf: nothing is called while it is held
  std::unique_ptr<Lent> lent_;  // guarded by lent_mu_
};

// The account `state` was given (AppState::account). Throws
// std::logic_error("account: the state has no account") when it has none.
Account& of(state::AppState& state);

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
                      json::def("vault_key", &AccountFile::vault_key).skip_if(&absent<Secret>),
                      json::def("alert_seen", &AccountFile::alert_seen).skip_if(&absent<std::int64_t>));
}

constexpr auto json_shape(json::Tag<CmdError>) {
  return json::record("CmdError", json::req("status", &CmdError::status), json::req("detail", &CmdError::detail),
                      json::def("conflict", &CmdError::conflict).skip_if(&absent<json::Value>),
                      json::def("error", &CmdError::error).skip_if(&absent<std::string>),
                      json::def("mfa_token", &CmdError::mfa_token).skip_if(&absent<Secret>));
}

constexpr auto json_shape(json::Tag<LinkState>) {
  return json::names("LinkState", json::name(LinkState::Offline, "offline"),
                     json::name(LinkState::Connecting, "connecting"), json::name(LinkState::Online, "online"));
}

constexpr auto json_shape(json::Tag<VaultState>) {
  return json::names("VaultState", json::name(VaultState::Off, "off"), json::name(VaultState::Open, "open"),
                     json::name(VaultState::Locked, "locked"));
}

constexpr auto json_shape(json::Tag<Status>) {
  return json::record("Status", json::req("signed_in", &Status::signed_in), json::req("guest", &Status::guest),
                      json::req("server", &Status::server), json::req("user", &Status::user),
                      json::req("device", &Status::device), json::req("allow_agent", &Status::allow_agent),
                      json::req("allow_shell", &Status::allow_shell),
                      json::req("unlock_supported", &Status::unlock_supported),
                      json::req("unlock_password", &Status::unlock_password), json::req("link", &Status::link),
                      json::req("guest_agent", &Status::guest_agent), json::req("vault", &Status::vault));
}

}  // namespace quillory::account
