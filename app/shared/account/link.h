#pragma once

// The account link: the one long-lived WebSocket from this app to the
// account server ("/v1/link"), over which the server pushes what must reach
// this machine unasked: the welcome, this device's record, the guest-machine
// view, alerts, wake requests, tunnel and data-store changes, and the tool
// calls of the account's AI agents, whose results go back on the same
// socket. One link task per account (account::start_link), which runs the
// agents' commands in the worker it was started with; it reconnects with a
// jittered back-off (1, 2, 4, … 30 s), at once when the network changes, and
// signs the account out when the server refuses its session token.
//
//   account::start_link(a, worker);         // sign-in, start-up with a token, guest consent on
//   account::stop_link(a);                  // guest consent off
//   auto conn = co_await link::open_path(server, token, "/v1/tunnel");   // shared opening
//
// Bearer credentials travel only over wss with the certificate checked
// (plain ws only to a loopback server), as every account call. Frames that do
// not parse, have no known type or lack members never end the link. Offers
// to the command and outgoing queues never wait, so a slow agent worker
// never stalls reading; a full command queue is answered with kBusyText.
//
// Thread-safety: start_link, stop_link and set_link from any thread (the
// account lock only around the slot and the state). The link task and the
// agent worker of each connection run on the lent app's runtime; only the
// link task writes to the socket. The link task and its connection reach
// their account through the AppHandle of the lending (`app.account`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "app/shared/account/secret.h"
#include "base/json/json.h"
#include "base/net/websocket.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/short_names.h"

namespace quillory::account::link {

// Back-off between attempts: from the first, doubled after each failed
// wait, never above the last.
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};
// A ping goes out this often; a server that sends nothing (not even a pong)
// for kSilenceLimit is gone.
inline constexpr std::chrono::seconds kPingInterval{10};
inline constexpr std::chrono::seconds kSilenceLimit{25};
// How long the upgrade may take to be answered.
inline constexpr std::chrono::seconds kOpenLimit{20};
// Queues per connection: frames to send, agent commands waiting.
inline constexpr std::size_t kOutgoing = 16;
inline constexpr std::size_t kCommands = 32;
inline constexpr std::string_view kPath = "/v1/link";
inline constexpr std::string_view kBusyText = "This machine is busy with other commands. Try again.";

// One tool call of an AI agent.
struct Command {
  std::string id;
  std::string name;
  std::string agent;
  json::Value args;
  // The frame's members; a missing or non-text one is empty, missing args
  // an empty object (null stays null). Never fails.
  static Command from_message(const json::Value& frame);
};

// Runs the commands of one connection and puts exactly one "result" frame
// per command into the outgoing queue (waiting while it is full). The link
// cancels it when the connection ends. An empty one stands for the stand-in,
// which answers each command with a failed "result" (kNoAgentText).
using Worker = std::function<boost::asio::awaitable<void>(AppHandle app, rt::Receiver<Command> commands,
                                                          rt::Sender<std::string> outgoing)>;
inline constexpr std::string_view kNoAgentText = "AI agent commands are not available on this device.";

// Why open_path gave no connection.
struct OpenError {
  std::optional<std::uint16_t> status{};  // the server's answer to the upgrade when it was not 101
  std::string message;
};

// Opens a WebSocket to `server` (trailing "/" removed) + `path` with the
// bearer credential: "the server answered <status> to the request of <path>"
// (with the status), "the request of <path> timed out" after kOpenLimit, "the
// server sent a bad WebSocket accept key", "Cannot reach the account server
// (<cause>)." for a client or a plain server beyond loopback, else the
// transport's text.
boost::asio::awaitable<std::expected<ws::Connection, OpenError>> open_path(std::string server, Secret bearer,
                                                                           std::string path);

// How one attempt ended.
struct Outcome {
  enum class Kind : std::uint8_t { Welcomed, Refused, Failed };
  Kind kind = Kind::Failed;
  std::string reason{};  // for Failed
};

// One connection, from the device report (or the guest report) to its end;
// its commands go to `worker`.
boost::asio::awaitable<Outcome> attempt(AppHandle app, Worker worker);
// The receive and send loop of one connection, with `worker` running its
// commands: success when it was welcomed.
boost::asio::awaitable<std::expected<void, std::string>> serve(AppHandle app, ws::Connection conn, Worker worker);
// One received frame; never waits.
void handle(AppHandle app, std::string_view text, rt::Sender<Command>& commands, rt::Sender<std::string>& outgoing,
            bool& welcomed);
// The link task: attempts, each connection's commands going to `worker`,
// until the server refuses a signed-in session, or until cancelled.
boost::asio::awaitable<void> run(AppHandle app, Worker worker);
// `d` lengthened by up to 25 % from the nanoseconds of the wall clock `now`.
rt::Clock::duration with_jitter(rt::Clock::duration d, std::chrono::system_clock::time_point now);

}  // namespace quillory::account::link

namespace quillory::account {

// Starts a new link task of `a` on its lent app, replacing (and cancelling)
// the running one; the agents' commands of its connections go to `worker`
// (the stand-in when empty), which the link task keeps until it ends.
// Nothing without a lent app.
void start_link(Account& a, link::Worker worker);
// Cancels the running link task of `a`, if any, and sets the link offline.
void stop_link(Account& a);
// Stores the link's state in `a`; emits "account" when it changed.
void set_link(Account& a, LinkState state);

}  // namespace quillory::account
