#pragma once

// The service's side of the sessions on the app socket. For now: the lease of
// the machine identity.
//
//   auto r = daemon::lease(conn, *machine, req.adopt, pid, uid, [] { return active_seat_uid(); });
//
// Blocking; runs on the connection's own thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop_helper/unix/error.h"
#include "desktop_helper/unix/machine.h"
#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::unix::daemon {

// A lease ends when no request comes for this long (the app sends `state`
// every 4 s, so three may go missing).
inline constexpr std::chrono::seconds kLeaseTimeout{15};

// The user id of the computer's active seat, or nothing when none is known.
using SeatUser = std::function<std::optional<std::uint32_t>()>;

// Serves a `machine_lease` connection of the client (pid, uid): takes a lease
// of `machine` (offering `adopt` when it is 64 hex digits; any other text
// counts as no key), answers `machine_key` with the secret in hex, then
// answers each `state` with `ok` while requests come within kLeaseTimeout.
// Before each answer the seat is checked again: when `seat` no longer names
// `uid`, the client gets `err` "other_user" and the lease ends with the
// OtherUser error. Any other request ends the lease quietly; a read failure
// (hang-up, bad frame, silence) ends it with that error. A lease that cannot
// be taken ends the connection without a reply. The lease is counted from the
// `machine_key` answer to the end of the loop.
std::expected<void, IoError> lease(const Stream& conn, Machine& machine, const std::optional<std::string>& adopt,
                                   std::uint32_t pid, std::uint32_t uid, const SeatUser& seat);

}  // namespace quillory_desktop_helper::unix::daemon
