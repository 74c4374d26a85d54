#pragma once

// One life of the unattended host: relay credentials from the account
// server, a node under the machine identity with its port mapped, an accept
// loop that hands every incoming session to the session service, and
// registration at the relay (with back-off and re-keying) until the stop
// request; then the teardown.
//
//   auto [stop_tx, stop_rx] = rt::Watch<bool>::make(false);
//   auto task = rt::spawn(runtime, host::run(machine, std::move(stop_rx), hosting, backend,
//                                            {.api = api, .runtime = &runtime}), "host-run");
//   stop_tx.send(true);   // any change, or dropping stop_tx, is a stop request
//
// Log lines (area "host: "): "the account removed this machine; the
// enrollment ends", "no relay key", "cannot resolve the relay", "cannot bind
// the node", "relay not reachable", "the relay refused the key; a new key",
// "online with the machine identity", "offline".
//
// Thread-safety: run is one task; everything it starts runs on the same
// runtime. `hosting` is written here and by the supervisor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/sync.h"
#include "core/connection/session.h"
#include "core/portmap/round.h"
#include "desktop_helper/unix/host/backend.h"
#include "desktop_helper/unix/host/ctx.h"
#include "desktop_helper/unix/machine.h"

namespace quillory_desktop_helper::unix::host {

// Appended to a relay address that carries no port.
inline constexpr std::uint16_t kDefaultRelayPort = 21116;
// Waits between registration attempts: 2 s, doubled after every wait, at most 60 s.
inline constexpr std::chrono::seconds kFirstBackoff{2};
inline constexpr std::chrono::seconds kMaxBackoff{60};

// The relay address with ":21116" appended unless the text after its last
// ":" is a decimal port (0 to 65535, an optional leading "+").
std::string relay_address(std::string_view address);

// Serves one incoming session (serve_session; tests put their own in).
using ServeSession = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<Ctx>, quillory_core::connection::session::IncomingSession)>;

// What a life needs besides the store, the stop signal, the flag and the back-end.
struct RunEnv {
  std::shared_ptr<AccountApi> api;
  // The runtime run is spawned on: the node's tasks, the accept loop and the
  // sessions run there. Must outlive the task.
  quillory_base::rt::Runtime* runtime = nullptr;
  // Registration waits, back-off and the trust cache.
  quillory_base::rt::Clock* clock = &quillory_base::rt::system_clock();
  // The port mapping's timers, apart from the registration's.
  quillory_base::rt::Clock* map_clock = &quillory_base::rt::system_clock();
  quillory_core::portmap::Targets map_targets = quillory_core::portmap::Targets::standard();
  // Empty: serve_session.
  ServeSession serve{};
};

// One life of the unattended host; ends on its own after a start-up failure
// (not enrolled, no relay key, the relay does not resolve, no node) or after
// the teardown that follows a stop request or an unenrolment while re-keying.
boost::asio::awaitable<void> run(std::shared_ptr<Machine> machine, quillory_base::rt::WatchReceiver<bool> stop,
                                 std::shared_ptr<std::atomic<bool>> hosting, std::shared_ptr<Backend> backend,
                                 RunEnv env);

}  // namespace quillory_desktop_helper::unix::host
