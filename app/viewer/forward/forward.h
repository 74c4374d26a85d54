#pragma once

// A port forward of this viewer: a listener on 127.0.0.1 whose connections
// go, each as one forwarded connection, through a peer session to a service
// another device of the same account shares (one of its tunnel targets).
//
//   forward::Forwards forwards(executor);   // the app's, held by its forwards feature
//   auto list = co_await forward::forward_start(forwards, env, "dev-1", "tunnel-id", "NAS");
//   // list: {"forwards": [...]}
//   forwards.stop();                         // at the end of the app: every pump ended
//
// forward_start finds the device in the account (GET /v1/devices), binds the
// listener (the remembered port when it is free, else a new one, which is
// then remembered), opens the first session, registers the forward and
// starts its listener task serve. A session (open_session) is connected,
// authenticated once with the saved password (or none) within 60 s, named,
// asked for its capabilities and refused unless the host offers "forward";
// its pump task then carries the forward engine's messages, sends a
// keep-alive every 2 s and ends on Bye, 6 s without a message from the host,
// a failed send, a network change or the holder's stop. serve notices the
// end ("idle", 0 connections) and opens a new session on the next local
// connection ("connecting", then "direct" or "relay", or "error" with the
// reason, the connection then closed). A connection the host refuses puts
// the forward in "error" with the host's reason word until one goes through.
// The pumps are kept by a Forwards, which outlives every task that holds it.
//
// Log target quillory_app::forward ("forward: …").
// Thread-safety: every function from any task; a Live belongs to one holder;
// a Forwards' members from any thread, stop() from none of the runtime's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/shared/account/account.h"
#include "app/viewer/forward/registry.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "base/rt/shared_task_set.h"
#include "core/forward/forward.h"

namespace quillory::forward {

// The host has this long to answer the authentication.
inline constexpr std::chrono::seconds kAuthLimit{60};
// A session without a message from the host for this long has ended.
inline constexpr std::chrono::seconds kSilenceLimit{6};
// A keep-alive goes to the host this often, the first at once.
inline constexpr std::chrono::seconds kKeepAlive{2};
// Messages of the engine waiting for the session.
inline constexpr std::size_t kOutgoingQueue = 1024;
// A failed accept is tried again after this long.
inline constexpr std::chrono::milliseconds kAcceptRetry{200};

// One running session of a forward. Dropping it ends the session: the pump
// sends Bye and fires `ended`.
struct Live {
  quillory_core::forward::ForwardClient client;
  quillory_base::rt::OneshotReceiver<std::monostate> ended;
  quillory_base::rt::OneshotSender<std::monostate> stop;
};

// The running forwards (the registry, registry.h) and the pumps of their
// sessions, held by the app's forwards feature (or a test) and handed to
// everything that starts, lists or stops a forward or opens a session. Its
// owner clears and stops it, or drops it only after the runtime has gone.
class Forwards {
 public:
  explicit Forwards(boost::asio::any_io_executor executor) : pumps_(std::move(executor)) {}
  Forwards(const Forwards&) = delete;
  Forwards& operator=(const Forwards&) = delete;
  ~Forwards() {
    clear(*this);
    stop();
  }

  // Keeps a session's pump; ended ones are forgotten. After stop() the pump
  // is dropped at once, which cancels it.
  void keep(quillory_base::rt::Task<void> pump);
  // Cancels every pump and waits until each has ended (each one's session
  // ended, `ended` fired): for the end of the app, while the runtime runs.
  void stop();

  // The port forwards.json remembers for `key`; none when the file is
  // missing, unreadable, not a ports file (a port above 65535 included) or
  // lacks the key.
  std::optional<std::uint16_t> saved_port(const Env& env, const std::string& key);
  // Remembers `port` for `key`: the file is read, changed and rewritten whole
  // (pretty-printed, atomically) under ports_mu_, so saves at once keep each
  // other's entries; an unusable file starts empty. Failures are ignored.
  void save_port(const Env& env, const std::string& key, std::uint16_t port);

 private:
  // Serialises the read-change-write of forwards.json; a leaf lock, held
  // across no wait.
  std::mutex ports_mu_;
  Registry registry_;
  quillory_base::rt::SharedTaskSet pumps_;  // last: dropped first, cancelling what is left

  friend json::Value list_view(Forwards& forwards);
  friend void insert(Forwards& forwards, std::string key, Fwd fwd);
  friend bool contains(Forwards& forwards, const std::string& key);
  friend json::Value stop(Forwards& forwards, const Env& env, const std::string& key);
  friend boost::asio::awaitable<json::Value> stop_and_wait(Forwards& forwards, const Env& env,
                                                           const std::string& key);
  friend std::expected<void, account::CmdError> open(Forwards& forwards, const std::string& key);
  friend void clear(Forwards& forwards);
};

struct Opened {
  Live live;
  bool relayed = false;
};

// Opens a session to `relay_id` whose forwarded connections are counted in
// `counter`. The error texts: "err.online" (no node), the connect's, the
// authentication's, "forward.timeout" (60 s, no Bye), "forward.needPassword",
// "err.denied", the capability query's send error, "forward.oldHost" (no
// "forward" feature, also when no capabilities come within the query's
// limits). Touches no registry entry, and `status` (none: no status at all)
// only through the session's events (connection_events), never for the
// opening itself: that is the caller's.
// Its pump is kept in `forwards`.
boost::asio::awaitable<std::expected<Opened, std::string>> open_session(
    Forwards& forwards, const Env& env, std::string relay_id, Counter counter,
    std::shared_ptr<Status> status = nullptr);

// The engine's events of a session: an open adds one to `counter`, a close
// takes one away (never below 0), a refused connection is logged. With a
// `status`, a refused connection also sets it to "error" with the reason as
// it came ("refused", "target", "unknown", "session", the engine's "limit",
// "closed" or "lost"), and the next connection that opens sets it back to
// `path` ("direct" or "relay"), each through set_status and so with
// "forwards-changed". Called on the engine's task only.
quillory_core::forward::OnEvent connection_events(Counter counter, std::shared_ptr<Status> status = nullptr,
                                                  Env env = {}, std::string path = "direct");

// The listener task of one forward, whose sessions' pumps `forwards` keeps;
// ends only when cancelled.
boost::asio::awaitable<void> serve(Forwards& forwards, Env env, boost::asio::ip::tcp::acceptor listener,
                                   std::string relay_id, std::string service, std::shared_ptr<Status> status,
                                   Counter counter, Live first);

// The forward_start command's body (see above). A key already running gives
// the list at once: no request, no event. Errors are local CmdErrors
// ("forward.noDevice", "No local port: …", open_session's texts) but the
// account's own.
boost::asio::awaitable<std::expected<json::Value, account::CmdError>> forward_start(
    Forwards& forwards, Env env, std::string device_id, std::string service, std::string label);

}  // namespace quillory::forward
