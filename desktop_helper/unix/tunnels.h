#pragma once

// The service's carrier of the account's public tunnels, for the time no
// app holds the machine identity: while the machine is enrolled, no lease is
// held and at least one tunnel target is stored, one WebSocket to the account
// server ("/v1/tunnel", under the machine token) carries the tunnel
// multiplexer, and every stream the server opens is joined to the local
// target of its tunnel. The target is only ever one the app handed over
// (Machine::tunnels): a stream names a tunnel by its id, nothing the server
// or a visitor sends can point it elsewhere.
//
//   auto supervisor = tunnels::spawn_supervisor(machine);   // thread "service-tunnels", after the host's
//
// The supervisor decides on every store change, and after 5 s of quiet;
// a start follows the conditions by up to 3 s (the lease is looked at once
// more after that wait). A lease, unenrolment or an emptied list stops the
// tunnel task at once ("tunnels: stop"), its streams with it, and ONLINE
// reads false. Tests drive the decisions themselves:
//
//   tunnels::Supervisor sup(runtime, machine, start, recording_wait);
//   sup.step();   // "tunnels: start (no app holds the machine identity)"
//
// The tunnel task (run) opens the socket over HTTPS with the account
// server's certificate and name checked (plain http only to a loopback
// host), then serves it until it ends; failed attempts wait 1, 2, 4 … s up
// to 60 s, a session that was online 1 s, a 404 (no public tunnels) 60 s; a
// 401 unenrols the machine and ends the task. The machine token is never
// logged.
//
// Thread-safety: a Supervisor belongs to one thread. run, open, serve and
// carry run on the supervisor's runtime; client() and tls_connector() are
// built once and then shared read-only. ONLINE may be read anywhere.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/net/http.h"
#include "base/net/websocket.h"
#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "core/tunnel/carry.h"
#include "core/tunnel/socket.h"
#include "desktop_helper/protocol/protocol.h"
#include "desktop_helper/tunnels/online.h"
#include "desktop_helper/unix/machine.h"
#include "proto/tunnel/mux.h"

namespace quillory_desktop_helper::unix::tunnels {

namespace mux = quillory_proto::tunnel::mux;

using quillory_desktop_helper::tunnels::ONLINE;
using quillory_core::tunnel::carry::AnyCertificate;
using quillory_core::tunnel::carry::tls_connector;

inline constexpr std::string_view kPath = "/v1/tunnel";
// Connecting, sending the upgrade and reading the answer's head.
inline constexpr std::chrono::seconds kOpenLimit{20};
// Waits before the next attempt: from the first, doubled after each, never
// above the last; after the server said it has no public tunnels, the last.
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{60};
// A session in which nothing arrived for this long is dead (the server pings
// more often).
inline constexpr std::chrono::seconds kSilenceLimit{70};
// One message is one multiplexer frame (at most 16,389 bytes); a message
// above this ends the session instead of being held in the root daemon.
inline constexpr std::size_t kMaxMessage = 64 * 1024;
// The supervisor: the wait before a start, and the longest quiet between
// two decisions.
inline constexpr std::chrono::seconds kStartDelay{3};
inline constexpr std::chrono::seconds kQuietWait{5};
inline constexpr std::size_t kSupervisorWorkers = 2;

// The tunnels' HTTP client: "Quillory-service/<version>", the system's trust
// roots, 10 s to connect, built on first use; a setup error stays for the
// process and fails every attempt with its text.
const http::Client& client();

// Why one attempt to open the tunnel socket failed: the server's status
// instead of 101, or a text.
struct Open {
  std::optional<std::uint16_t> status{};
  std::string message{};
  // "the server answered 502", or the message.
  std::string text() const;
};

// GET `server` (every trailing "/" removed) + kPath as a WebSocket upgrade
// with the machine token as bearer credential, answered within `limit`
// ("the request timed out" after it). Fails with the status of a non-101
// answer, "the server sent a bad WebSocket accept key", "cannot reach the
// account server (the account server must use https)" for plain http
// beyond loopback (nothing is sent), or the transport's text.
boost::asio::awaitable<std::expected<ws::Connection, Open>> open(std::string server, std::string token,
                                                                 std::chrono::milliseconds limit = kOpenLimit);

// The id of a stream's tunnel as text (proto/tunnel/frame.h).
using quillory_proto::tunnel::id_text;

// The first target whose id is id_text(`id`) ignoring ASCII case, or none.
std::optional<protocol::TunnelTarget> target_of(const std::vector<protocol::TunnelTarget>& targets,
                                                const quillory_proto::tunnel::TargetId& id);

// One stream to its target (refused with 1 without one, with 2 when the
// target is not reached within 8 s or its TLS handshake fails; both logged
// at debug level with the target).
boost::asio::awaitable<void> carry(std::optional<protocol::TunnelTarget> target, mux::Incoming incoming,
                                   rt::Clock& clock);

// One session on an open tunnel socket until it ends; its end reason (see
// core/tunnel/socket.h, kSilenceLimit). Every stream the server opens goes
// to `handler`; the streams end with the session.
boost::asio::awaitable<std::string> serve(ws::Connection& socket, quillory_core::tunnel::socket::OnIncoming handler,
                                          rt::Clock& clock);

struct RunEnv {
  rt::Clock* clock = &rt::system_clock();
  std::chrono::milliseconds open_limit = kOpenLimit;
};

// The tunnel task: attempts, sessions and waits until the machine is not
// enrolled at the top of an attempt or the server answered 401. Its streams
// are its own: cancelling it ends them.
boost::asio::awaitable<void> run(std::shared_ptr<Machine> machine, RunEnv env = {});

class Supervisor {
 public:
  // Starts the tunnel task on the runtime: run(machine) in the daemon.
  using Start = std::function<boost::asio::awaitable<void>(std::shared_ptr<Machine>)>;
  // Waits up to the given time for a change of the store (Machine::wait_change).
  using Wait = std::function<void(std::chrono::milliseconds)>;

  Supervisor(rt::Runtime& runtime, std::shared_ptr<Machine> machine, Start start, Wait wait);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // One decision with its wait: start (after kStartDelay, unless a lease
  // came meanwhile), stop, forget a task that ended, or wait kQuietWait.
  void step();
  bool running() const { return task_.has_value(); }

 private:
  bool wanted() const;

  rt::Runtime& runtime_;
  std::shared_ptr<Machine> machine_;
  Start start_;
  Wait wait_;
  std::optional<rt::Task<void>> task_;
};

// Starts the thread "service-tunnels" with its runtime ("tunnels: no
// runtime" and the thread ends when that cannot be built) and steps the
// Supervisor until the thread's stop is requested (dropping it). When the
// thread cannot be made: "tunnels: cannot start the supervisor" and an empty
// Thread; the process then carries no tunnels.
[[nodiscard]] rt::Thread spawn_supervisor(std::shared_ptr<Machine> machine);

}  // namespace quillory_desktop_helper::unix::tunnels
