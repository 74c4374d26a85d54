#pragma once

// Sign-in through the account's identity provider in the user's own browser:
// the account server's start address opens in the browser with a PKCE
// challenge (S256) and a one-shot redirect to a listener on 127.0.0.1; the
// browser comes back with a code, which is exchanged together with its
// verifier for a session, and that answer ends like a password sign-in
// (signed_in).
//
//   auto found = co_await sso::discover(server, email);   // {"org", "required", "sso"}
//   sso::Attempts attempts;                                  // one per app, kept by its commands
//   auto status = co_await sso::login(a, attempts, app, server, email);  // waits for the browser
//   attempts.cancel();                                       // from another command
//
// At most one attempt of an Attempts waits: a newer login, or cancel(), ends
// the waiting one with "sso_cancelled". The redirect receiver is the small HTTP/1.1 server
// side of the listener: it reads a request head within strict bounds, judges
// it and answers with a page; connections that are not the awaited redirect
// are answered and the attempt goes on waiting.
//
// The code, the verifier, the state and the e-mail address never reach a log
// line. The state and the challenge are visible to local users in the
// browser program's arguments: the verifier, which never leaves this
// process but for the exchange, keeps the code useless to them.
//
// Thread-safety: every function may be called from any task or thread; the
// attempt slot is held only to swap or compare its content.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/shared/account/account.h"
#include "base/json/json.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "base/short_names.h"

namespace quillory::account::sso {

using tcp = boost::asio::ip::tcp;

// How long an attempt waits for the browser, from the start of its wait.
inline constexpr std::chrono::seconds kWaitLimit{300};
// A connection's head must be read whole, and an answer written, within this.
inline constexpr std::chrono::seconds kReadLimit{5};
inline constexpr std::chrono::seconds kAnswerLimit{5};
// One read takes at most kReadChunk bytes; a head longer than kMaxHead
// without its empty line is refused (so at most kMaxHead + kReadChunk bytes).
inline constexpr std::size_t kReadChunk = 1024;
inline constexpr std::size_t kMaxHead = 8192;
// Connections read and waiting for the attempt; further readers wait for room.
inline constexpr std::size_t kArrivalRoom = 8;
// A redirect's error text is cut to this many characters for page and error.
inline constexpr std::size_t kFailedTextMax = 300;

inline constexpr std::string_view kCancelledText = "The sign-in was cancelled.";
inline constexpr std::string_view kCancelledError = "sso_cancelled";
inline constexpr std::string_view kTooLongText = "The sign-in took too long. Try again.";
inline constexpr std::string_view kBadServerText = "The address of the account server is not valid.";
inline constexpr std::string_view kNoCodeText = "The sign-in gave no code.";
inline constexpr std::string_view kWrongStateText = "This sign-in is not the sign-in that Quillory started.";

// ---- the redirect receiver

// The verdict on one request.
struct Other {
  bool operator==(const Other&) const = default;
};
struct WrongState {
  bool operator==(const WrongState&) const = default;
};
struct Failed {
  std::string text;  // at most kFailedTextMax characters, valid UTF-8
  bool operator==(const Failed&) const = default;
};
struct Code {
  std::string code;  // not empty
  bool operator==(const Code&) const = default;
};
using RequestKind = std::variant<Other, WrongState, Failed, Code>;

// Reads up to kReadChunk bytes at a time into `buffer`: true as soon as it
// holds CR LF CR LF; false when it grows beyond kMaxHead bytes without one,
// when the peer closes or a read fails.
boost::asio::awaitable<bool> read_head(tcp::socket& socket, std::string& buffer);

// The (method, target) of the head's first line (up to the first LF, a CR
// before it dropped): exactly three parts split at single spaces, the third
// beginning with "HTTP/", the target beginning with "/". Else none.
std::optional<std::pair<std::string, std::string>> request_target(std::string_view head);

// Judges a request against the attempt's `state`: not GET of /sso is Other;
// a missing or foreign state (the last one counts) WrongState; then an
// error Failed (its description when that is not blank, cut to
// kFailedTextMax characters); then a non-empty code Code; else Failed
// kNoCodeText. Bytes that are not UTF-8 in a decoded value are replaced.
RequestKind classify(std::string_view method, std::string_view target, std::string_view state);

// The page for the browser: signed in without a message, else the failure
// page with the message HTML-escaped.
std::string page(std::optional<std::string_view> message);

// The head of an answer: status line, the fixed headers, Content-Length of
// `body_bytes`, the empty line.
std::string answer_head(std::string_view status, std::size_t body_bytes);

// Writes the answer and shuts the sending side, within kAnswerLimit on
// `clock`; any failure ends it silently. The socket is closed in every case.
boost::asio::awaitable<void> respond(tcp::socket socket, std::string status, std::string body,
                                     rt::Clock& clock = rt::system_clock());

// A connection whose head was read, or judged absent.
struct Arrival {
  tcp::socket socket;
  std::optional<std::string> head;  // the whole buffer, read in time and valid UTF-8
};

// The head reader of one accepted connection: read_head within kReadLimit,
// then the arrival on `to` (waiting for room). A closed channel drops the
// connection unanswered.
boost::asio::awaitable<void> read_arrival(tcp::socket socket, rt::Sender<Arrival> to, rt::Clock& clock);

// ---- the attempt

// 32 random bytes in unpadded base64url: 43 characters.
std::string new_verifier();
// 24 random bytes in unpadded base64url: 32 characters.
std::string new_state();
// base64url(SHA-256(verifier)) without padding: 43 characters.
std::string challenge_of(std::string_view verifier);

// `server` without trailing "/" + "/v1/auth/sso/start" with the pairs client,
// email, redirect_uri, code_challenge and state, form-encoded in that order.
// kBadServerText when the address does not parse as an http or https URL.
std::expected<std::string, std::string> start_url(std::string_view server, std::string_view email,
                                                  std::string_view redirect, std::string_view challenge,
                                                  std::string_view state);

// Starts xdg-open with `url` as its only argument (no shell), not waited
// for; the error's text when it cannot be started.
std::expected<void, std::string> open_in_browser(const std::string& url);

// The error of an attempt that a cancel or a newer attempt ended.
CmdError cancelled();

// The cancel signal of an attempt.
using CancelSender = rt::OneshotSender<bool>;
using CancelReceiver = rt::OneshotReceiver<bool>;

// The attempt slot of one app's sign-ins: held only to swap, take or
// compare its content.
class Attempts {
 public:
  // Registers a new attempt with its cancel sender: its number (from 1,
  // never reused by this slot). A waiting older attempt is cancelled.
  std::uint64_t register_attempt(CancelSender cancel);
  // Forgets attempt `number` when it is still the registered one.
  void clear_pending(std::uint64_t number);
  // Ends the waiting attempt, if any. Never fails.
  void cancel();

 private:
  // The waiting attempt: its number and cancel sender.
  struct Pending {
    std::uint64_t number = 0;
    CancelSender cancel;
  };

  std::mutex mu_;
  std::optional<Pending> pending_;  // guarded by mu_
  std::uint64_t next_ = 1;          // the number of the next attempt; guarded by mu_
};

// Waits for the browser on `listener` until a redirect ends the attempt, the
// cancel receiver fires (cancelled()), or `limit` passes on `clock`
// (kTooLongText). Each accepted connection is read by its own reader, owned
// by the wait; arrivals are handled one at a time. A failed accept that
// leaves the listener as it was (out of descriptors, a client gone before it
// was taken) is tried again after a pause of net::kAcceptBackoff on `clock`;
// after any other failure nothing more is accepted, and only the cancel and
// the deadline end the wait. A code is exchanged with
// the verifier at `server`: its answer, or the converted error (the browser
// gets the failure page with 200 then). The listener is closed before this
// returns; a cancelled wait closes it as its accepting task unwinds.
boost::asio::awaitable<std::expected<json::Value, CmdError>> wait(Account& a, tcp::acceptor listener,
                                                                  CancelReceiver cancel, std::string state,
                                                                  std::string server, std::string verifier,
                                                                  rt::Clock& clock,
                                                                  rt::Clock::duration limit = kWaitLimit);

// ---- the commands

// POST /v1/auth/sso/discover {"email": trimmed} at effective_server(server):
// the answer unchanged; a 404 gives {"org": null, "required": false, "sso": false}.
boost::asio::awaitable<std::expected<json::Value, CmdError>> discover(std::string server, std::string email);

// One attempt from the browser's start to signed_in, registered in
// `attempts` (which outlives it): the listener on 127.0.0.1 (port chosen by
// the system), the start address in the browser, the wait, the main window
// brought forward and the session stored.
boost::asio::awaitable<std::expected<Status, CmdError>> login(Account& a, Attempts& attempts,
                                                              state::AppState& app, std::string server,
                                                              std::string email,
                                                              rt::Clock& clock = rt::system_clock(),
                                                              rt::Clock::duration limit = kWaitLimit);

}  // namespace quillory::account::sso
