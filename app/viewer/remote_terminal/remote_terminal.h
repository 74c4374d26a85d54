#pragma once

// The remote terminal on the viewer's side of the app: the terminal client of
// each play (and of each terminal-only session), the UI events it raises, the
// bodies of the terminal commands, the terminal window, and where the
// terminal messages of a play go. The host's side is host.h.
//
//   record.terminal = remote_terminal::start_client(events::emitter(app), play_id, data_tx, executor);
//   remote_terminal::on_client_msg(state, play_id, std::move(term_msg));   // TermData, TermAck, TermClose
//   auto term = remote_terminal::terminal_open(state, only, play_id, 80, 24);  // the id, or a text for the UI
//   remote_terminal::open_window(app, play_id, "Office", false);          // "terminal-<id>", posted
//
// A session id is first a play's, then a terminal-only session's (the ones
// terminal_session installs in the app's TerminalOnlyTable); both come
// from the one counter of AppState, so they never collide.
//
// Texts the UI shows as they are: "This computer has no remote terminal."
// (the play's host lists no "terminal" feature), "The host allows viewing
// only." (the play is view-only), "the session is not connected" (no play
// and no terminal-only session has the id), a terminal-only session's own
// text, "This session has 4 terminals open." (a fifth terminal), and the
// base64 decoder's text for malformed input. Input bytes are never logged.
//
// Lock order: AppState::plays_mu, then the terminal-only sessions' table,
// then a terminal client's own mutex.
// Log target quillory_app::remote_terminal.
// Thread-safety: every function from any thread; the commands are the
// dispatcher's (main thread); open_window and close_window post their window
// work to the main thread and return at once.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/shared/state/state.h"
#include "base/json/json.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/short_names.h"
#include "core/service/data_msg.h"
#include "core/terminal/client.h"

namespace quillory::shell {
class App;
}

namespace quillory::remote_terminal {

namespace wire = quillory_core::service::wire;
using quillory_core::terminal::client::ClientHandle;

// The terminal window's inner size, and the smallest one it may be resized to.
inline constexpr int kWidth = 860;
inline constexpr int kHeight = 540;
inline constexpr int kMinWidth = 480;
inline constexpr int kMinHeight = 300;

inline constexpr std::string_view kNoTerminal = "This computer has no remote terminal.";
inline constexpr std::string_view kViewOnly = "The host allows viewing only.";
inline constexpr std::string_view kNotConnected = "the session is not connected";
inline constexpr std::string_view kTooMany = "This session has 4 terminals open.";

// ---- UI event payloads (every window; a terminal window picks its `id`)

// "terminal-opened"
struct TermOpened {
  std::uint64_t id = 0;  // the play or terminal-only session
  std::uint32_t term = 0;
  bool operator==(const TermOpened&) const = default;
};
constexpr auto json_shape(json::Tag<TermOpened>) {
  return json::record("TermOpened", json::req("id", &TermOpened::id), json::req("term", &TermOpened::term));
}

// "terminal-data": the output bytes in standard, padded base64.
struct TermData {
  std::uint64_t id = 0;
  std::uint32_t term = 0;
  std::string data;
  bool operator==(const TermData&) const = default;
};
constexpr auto json_shape(json::Tag<TermData>) {
  return json::record("TermData", json::req("id", &TermData::id), json::req("term", &TermData::term),
                      json::req("data", &TermData::data));
}

// "terminal-closed"
struct TermClosed {
  std::uint64_t id = 0;
  std::uint32_t term = 0;
  std::string reason;
  bool operator==(const TermClosed&) const = default;
};
constexpr auto json_shape(json::Tag<TermClosed>) {
  return json::record("TermClosed", json::req("id", &TermClosed::id), json::req("term", &TermClosed::term),
                      json::req("reason", &TermClosed::reason));
}

// Where UI events go: a name and its JSON payload; failures are the
// emitter's to drop.
using Emit = std::function<void(std::string_view name, std::string payload_json)>;

// ---- the client of a session

// A terminal client for session `id` whose messages go into `sender` (the
// session's bounded data channel) and whose events become "terminal-opened",
// "terminal-data" and "terminal-closed" of `id`. Its task runs on `ex` and
// ends with the last copy of the handle.
ClientHandle start_client(Emit emit, std::uint64_t id, quillory_base::rt::Sender<wire::DataMsg> sender,
                          boost::asio::any_io_executor ex,
                          quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// An incoming TermData, TermAck or TermClose of play `play`; dropped when
// there is no such play (or it has no client).
void on_client_msg(state::AppState& state, std::uint64_t play, wire::DataMsg msg);

// ---- the terminal-only sessions, as terminal_session installs them

struct TerminalOnly {
  // Nothing when there is no such session; else its client or its text.
  std::function<std::optional<std::expected<ClientHandle, std::string>>(std::uint64_t id)> client;
  // The session's window closed.
  std::function<void(std::uint64_t id)> window_closed;
};

// The app's one slot for the terminal-only sessions, handed to the terminal
// commands, the window handler and terminal_session, which fills it. It
// outlives all three; its lock is held only to copy the record in or out.
class TerminalOnlyTable {
 public:
  // Installs (or, with an empty record, removes) the terminal-only sessions.
  // The record it replaces is dropped outside the lock.
  void set(TerminalOnly sessions);
  // A copy of the installed record (empty when none is).
  TerminalOnly get() const;

 private:
  mutable std::mutex mu_;
  TerminalOnly sessions_;  // guarded by mu_
};

// The client of session `id`, or one of the texts above.
std::expected<ClientHandle, std::string> client(state::AppState& state, const TerminalOnlyTable& only,
                                                std::uint64_t id);

// ---- the command bodies

// "terminal_open": the new terminal's id.
std::expected<std::uint32_t, std::string> terminal_open(state::AppState& state, const TerminalOnlyTable& only,
                                                        std::uint64_t id, std::uint16_t cols, std::uint16_t rows);
// "terminal_input": `data` is decoded first (standard, padded, canonical
// base64; "" is no input); a decoding error changes nothing. Input past the
// client's queue is dropped and the command still succeeds.
std::expected<void, std::string> terminal_input(state::AppState& state, const TerminalOnlyTable& only,
                                                std::uint64_t id, std::uint32_t term, std::string_view data);
// "terminal_resize"
std::expected<void, std::string> terminal_resize(state::AppState& state, const TerminalOnlyTable& only,
                                                 std::uint64_t id, std::uint32_t term, std::uint16_t cols,
                                                 std::uint16_t rows);
// "terminal_consumed" and "terminal_close": never fail; nothing happens for
// an unknown session or terminal. They skip the feature and view-only checks.
void terminal_consumed(state::AppState& state, const TerminalOnlyTable& only, std::uint64_t id, std::uint32_t term,
                       std::uint64_t n);
void terminal_close(state::AppState& state, const TerminalOnlyTable& only, std::uint64_t id, std::uint32_t term);

// ---- the window "terminal-<id>"

// The start script's object, window.__TERMINAL__.
struct TerminalPage {
  std::uint64_t id = 0;
  std::string peer;
  bool standalone = false;  // a terminal-only session's
};
constexpr auto json_shape(json::Tag<TerminalPage>) {
  return json::record("TerminalPage", json::req("id", &TerminalPage::id), json::req("peer", &TerminalPage::peer),
                      json::req("standalone", &TerminalPage::standalone));
}

struct WindowPlan {
  std::string label;   // "terminal-<id>"
  std::string title;   // "<title base> — <peer>"
  std::string script;  // window.__TERMINAL__={…}; written by the JSON codec
};
std::string label_of(std::uint64_t id);
WindowPlan plan(std::uint64_t id, std::string_view peer, bool standalone, std::string_view title_base);

// Raises session `id`'s window (unminimized, shown, focused; its peer and
// mode stay as first opened), or makes it (the app's index.html, kWidth ×
// kHeight, at least kMinWidth × kMinHeight) and focuses it. A window that
// cannot be made is logged as "terminal window failed to open". Posted.
void open_window(shell::App& app, std::uint64_t id, std::string peer, bool standalone);
// Asks session `id`'s window to close, if there is one. Posted.
void close_window(shell::App& app, std::uint64_t id);
// Session `id`'s window has gone: every terminal of the play closes (each
// tells the host), or the terminal-only session is told.
void window_closed(state::AppState& state, const TerminalOnlyTable& only, std::uint64_t id);

}  // namespace quillory::remote_terminal
