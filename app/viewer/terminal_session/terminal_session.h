#pragma once

// Terminal-only sessions: this viewer connects to a device for its remote
// terminal alone (no stream, no renderer, no video window). Each session
// has its own id (from the play counter of AppState), its own standalone
// terminal window, and one connection task per attempt that connects,
// authenticates as a screen session does (the host's user may allow it, or
// a password admits it), checks that the host offers "terminal", starts the
// session's terminal client and then carries its messages until it ends.
// The UI follows the session through "terminal-session" {id, conn} and asks
// for it with terminal_session_state; it retries (with a password), stops, or
// asks the main window for a screen session to the same device.
//
//   terminal_session::Sessions sessions(executor);
//   auto env = terminal_session::app_env(app, state, executor);
//   auto id = sessions.start(env, " 123 456 789 ", "", std::nullopt);   // the window opens
//   sessions.retry(env, *id, "hunter2");    // answers the host's question, or a new attempt
//   sessions.stop(env, *id);                // "closed"; the entry stays until its window goes
//
// States ("state" of ConnState): "connecting"; "password" (the host asks for
// a password and waits meanwhile for its user, who may allow the connection:
// the attempt keeps listening, and an Allow there connects; "error" is empty
// when no password was tried, else "The password is not correct."; a retry
// with a password answers on the same session, as a screen session's
// password prompt does); "connected" (with "transport" "direct" or "relay",
// "viewOnly" following the host's policy, "noScreen" when the host announces
// "no-screen"); "closed" (with the text that explains it, or empty after a
// stop). There is no automatic retry.
//
// Every attempt carries a number; a task writes its state, registers or
// clears its client only while its number is still the entry's, checked
// under the table's lock. A new attempt, a stop and the window's close each
// advance or end the entry, so a superseded task ends silently (a stop also
// advances the number: an attempt between its authentication and its main
// loop then ends without reporting "connected"). After the session exists,
// every ending sends Bye. The password is never logged.
//
// Lock order: AppState::plays_mu (when remote_terminal asks), then the
// table's order_mu, then its mu, then a terminal client's mutex.
// Log target quillory_app::terminal_session.
// Thread-safety: every member of Sessions from any thread; the tasks run on
// the environment's executor, and the Sessions own them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/state/state.h"
#include "app/viewer/remote_terminal/remote_terminal.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "base/rt/task_set.h"
#include "base/short_names.h"
#include "core/terminal/client.h"

namespace quillory::shell {
class App;
}

namespace quillory::terminal_session {

using quillory_core::terminal::client::ClientHandle;

// The terminal client's data channel to the session: when it is full, the
// client waits.
inline constexpr std::size_t kChannelCapacity = 1024;
// The host has this long to answer the authentication.
inline constexpr std::chrono::seconds kAuthLimit{90};
// A keep-alive goes to the host this often; the first at once.
inline constexpr std::chrono::seconds kKeepAlive{2};
// Nothing from the host for this long: the link is lost.
inline constexpr std::chrono::seconds kSilenceLimit{10};

enum class Phase : std::uint8_t { Connecting, Password, Connected, Closed };
constexpr auto json_shape(json::Tag<Phase>) {
  return json::names("Phase", json::name(Phase::Connecting, "connecting"), json::name(Phase::Password, "password"),
                     json::name(Phase::Connected, "connected"), json::name(Phase::Closed, "closed"));
}

// The state shown to the UI.
struct ConnState {
  Phase state = Phase::Connecting;
  std::string error;      // empty, or what explains "password" or "closed"
  std::string transport;  // "direct" or "relay" while connected, else empty
  bool view_only = false;
  bool no_screen = false;
  bool operator==(const ConnState&) const = default;
};
constexpr auto json_shape(json::Tag<ConnState>) {
  return json::record("ConnState", json::req("state", &ConnState::state), json::req("error", &ConnState::error),
                      json::req("transport", &ConnState::transport), json::req("viewOnly", &ConnState::view_only),
                      json::req("noScreen", &ConnState::no_screen));
}
// The payload of "terminal-session": session `id` has the state `conn` now.
struct SessionUpdate {
  std::uint64_t id = 0;
  ConnState conn;
};
constexpr auto json_shape(json::Tag<SessionUpdate>) {
  return json::record("SessionUpdate", json::req("id", &SessionUpdate::id), json::req("conn", &SessionUpdate::conn));
}
// The plain state `phase`: no error, no transport, both flags false.
inline ConnState plain(Phase phase) {
  ConnState c;
  c.state = phase;
  return c;
}

// One terminal-only session.
struct Entry {
  std::string target;  // as typed, trimmed: for the connect and for "open-screen"
  std::string name;    // the trimmed name, or the target
  ConnState conn;      // the last state set
  std::uint64_t attempt = 0;
  // Fired or dropped, it ends the running attempt.
  std::optional<quillory_base::rt::OneshotSender<std::monostate>> cancel;
  // The running attempt's client, from "connected" until the attempt ends.
  std::optional<ClientHandle> client;
  // While "password": the running attempt's open question, which a retry
  // with a password answers; its number tells a withdrawn one from a newer.
  std::optional<quillory_base::rt::OneshotSender<std::optional<std::string>>> question;
  std::uint64_t question_id = 0;
};

// The sessions' table. Entries are made by start() and removed only by
// window_closed(); an ended session keeps its last state.
struct Table {
  // Held around storing a state and emitting it, so that the events leave in
  // the order the states were stored (a retry's "connecting" cannot follow
  // the "connected" of the host's Allow that came at the same moment). Never
  // held across a wait; taken before mu.
  std::mutex order_mu;
  std::mutex mu;  // guards everything below; held for short steps, never across a wait
  std::unordered_map<std::uint64_t, Entry> entries;
  // The attempts' tasks; ended ones are forgotten at each new attempt.
  quillory_base::rt::TaskSet tasks;
};

// What the sessions reach outside themselves.
struct Env {
  state::AppState* state = nullptr;
  remote_terminal::Emit emit;  // UI events, to every window
  // Opens the standalone terminal window of a new session.
  std::function<void(std::uint64_t id, std::string name)> open_window;
  // Restores, shows and focuses the main window, in this order, if it exists.
  std::function<void()> reveal_main;
  boost::asio::any_io_executor executor;
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  // The saved peer passwords and the pinned keys; empty: the app's own files.
  std::filesystem::path passwords;
  std::filesystem::path known_peers;
};
// The app's: the shell's events and windows. `app` and `state` outlive it.
Env app_env(shell::App& app, state::AppState& state, boost::asio::any_io_executor executor);

// The text of an i18n key.
std::string t(std::string_view key);

// The terminal-only sessions, held by the app's terminal sessions feature
// (or a test). `executor` is the one their tasks' set is kept for; each
// attempt runs on its environment's executor. Outlives every task it ran:
// the owner drops it after the runtime has gone.
class Sessions {
 public:
  explicit Sessions(boost::asio::any_io_executor executor)
      : table_{.tasks = quillory_base::rt::TaskSet(std::move(executor))} {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Makes these sessions known to remote_terminal (its client lookup and
  // window close) through `only`. Once, at start; the owner takes them back
  // with only.set({}) before it drops them.
  void install(remote_terminal::TerminalOnlyTable& only);
  // Ends every attempt and forgets every session: for the end of the
  // process, before the runtime goes.
  void shut_down();
  // How many sessions are known.
  std::size_t count();

  // ---- the commands

  // "terminal_session_start": the new id. Fails in guest mode with the text of
  // "err.guestConnect" and for an empty trimmed target with the text of
  // "err.noTarget", making nothing.
  std::expected<std::uint64_t, std::string> start(const Env& env, std::string_view target, std::string_view name,
                                                  std::optional<std::string> password);
  // "terminal_session_retry": while the running attempt waits in "password", a
  // non-empty password answers it on the same session ("connecting" until the
  // host decides); otherwise a new attempt. The text of
  // "terminalOnly.notConnected" for an unknown id.
  std::expected<void, std::string> retry(const Env& env, std::uint64_t id, std::optional<std::string> password);
  // "terminal_session_stop": the plain state "closed"; nothing for an unknown id.
  void stop(const Env& env, std::uint64_t id);
  // "terminal_session_state": the entry's state, or none.
  std::optional<ConnState> conn_state(std::uint64_t id);
  // "terminal_session_open_screen": the main window comes up and "open-screen"
  // {id: the target, name} goes out; the session goes on. The text of
  // "terminalOnly.notConnected" for an unknown id.
  std::expected<void, std::string> open_screen(const Env& env, std::uint64_t id);

  // ---- for remote_terminal and the tasks

  // Nothing for an unknown id; else the client, or the text of
  // "terminalOnly.notConnected" (no client) or "terminalOnly.viewOnly".
  std::optional<std::expected<ClientHandle, std::string>> client(std::uint64_t id);
  // The session's window closed: the entry goes, its terminals close and its
  // attempt is cancelled. Emits nothing.
  void window_closed(std::uint64_t id);
  // Stores `conn` and emits "terminal-session" when the entry exists and its
  // attempt is `attempt`; nothing otherwise.
  void set_state(const Env& env, std::uint64_t id, std::uint64_t attempt, const ConnState& conn);
  // A new attempt of an existing entry (nothing for an unknown id): the
  // number goes up, the old client closes its terminals, the old attempt is
  // cancelled, "connecting" is set and the task starts.
  void spawn_attempt(const Env& env, std::uint64_t id, std::optional<std::string> password);
  // One attempt's connection task.
  boost::asio::awaitable<void> run(Env env, std::uint64_t id, std::uint64_t attempt, std::string target,
                                   std::string password, quillory_base::rt::OneshotReceiver<std::monostate> cancel);

 private:
  Table table_;
};

}  // namespace quillory::terminal_session
