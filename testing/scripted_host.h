#pragma once

// A scripted host for tests and benchmarks of a viewer's port forwards: it
// takes every session offered to a real node, one after the other, answers
// the first authentication as its script says (or holds the answer until
// released), answers the capability query with the script's features and
// keep-alives with Pong (unless told not to), and runs the real host engine
// of the forward subsystem, whose every connection goes to one loopback
// service, usually the echo server below.
//
//   auto seen = std::make_shared<scripted_host::Seen>();
//   auto host = rt::spawn(runtime, scripted_host::serve_all(node, {}, seen, echo.local_endpoint(), &clock), "host");
//   auto echo = rt::spawn(runtime, scripted_host::echo_server(&acceptor, &echo_conns), "echo");
//
// The host's timers (the engine's) run on `clock`. Thread-safety: Seen's
// members under its mutex, from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "core/connection/node.h"

namespace quillory_testing::scripted_host {

struct Script {
  enum class Auth { Accept, NeedPassword, Deny, Silent } auth = Auth::Accept;
  std::vector<std::string> features{"mos", "forward"};
  bool answers_pings = true;
  // The `error` of the AgentClaimed that answers a claim; none: no answer.
  std::optional<std::string> claim_answer = std::string();
};

// What the host saw, and its hold on the answers.
struct Seen {
  std::mutex mu;  // guards everything below but `release`
  int sessions = 0;
  bool bye = false;
  bool asked_caps = false;
  // While set, the host holds its answer to an authentication until
  // `release` is notified (notify_one: the permit waits for a late holder).
  bool hold = false;
  int holding = 0;   // authentications held so far
  int answered = 0;  // authentications answered so far
  int pings = 0;
  std::vector<std::string> claims;  // the tokens of the AgentClaims received
  // The host engine's check, asked for each forwarded connection: a reason
  // refuses it with that reason, as a host refuses a view-only session
  // ("refused"); none lets it through.
  std::optional<std::string> forward_refusal;
  quillory_base::rt::Notify release;
};

// Serves every session offered to `node`, one after the other, with `script`.
boost::asio::awaitable<void> serve_all(std::shared_ptr<quillory_core::connection::node::Node> node, Script script,
                                       std::shared_ptr<Seen> seen, boost::asio::ip::tcp::endpoint target,
                                       quillory_base::rt::Clock* clock);

// Accepts on `acceptor` until it fails and echoes each connection until it
// ends, in a task kept in `conns`.
boost::asio::awaitable<void> echo_server(boost::asio::ip::tcp::acceptor* acceptor,
                                         std::vector<quillory_base::rt::Task<void>>* conns);

}  // namespace quillory_testing::scripted_host
