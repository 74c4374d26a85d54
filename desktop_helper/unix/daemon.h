#pragma once

// The service's side of two sessions on the app socket: the lease of the
// machine identity and the one-shot machine requests.
//
//   auto r = daemon::lease(conn, *machine, req.adopt, client, held);
//   auto r = daemon::machine_requests(conn, *machine, hosting, client, held, first, is_admin);
//
// Both end, without waiting for the client, once `held` (the connection as
// the seat watch follows it, unix/seat_watch.h) is lost: with `err`
// "other_user" and the OtherUser error.
//
// Blocking; runs on the connection's own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop_helper/unix/admission.h"
#include "desktop_helper/unix/error.h"
#include "desktop_helper/unix/machine.h"
#include "desktop_helper/unix/seat_watch.h"
#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::unix::daemon {

// A lease ends when no request comes for this long (the app sends `state`
// every 4 s, so three may go missing).
inline constexpr std::chrono::seconds kLeaseTimeout{15};

// Serves a `machine_lease` connection of `client`: takes a lease of
// `machine` (offering `adopt` when it is 64 hex digits; any other text counts
// as no key), answers `machine_key` with the secret in hex, then answers each
// `state` with `ok` while requests come within `timeout` (kLeaseTimeout but
// in tests). Before each answer the seat is checked again
// (AdmittedPeer::check_seat), and `held` ends the lease whenever the seat
// goes to another user: when the client no longer holds it, it gets `err`
// "other_user" and the lease ends with the OtherUser error. Any other
// request ends the lease quietly; a read failure (hang-up, bad frame,
// silence, the client's process gone) ends it with that error. A lease that
// cannot be taken ends the connection without a reply. The lease is counted
// from the `machine_key` answer to the end of the loop.
std::expected<void, IoError> lease(const Stream& conn, Machine& machine, const std::optional<std::string>& adopt,
                                   const AdmittedPeer& client, const SeatHold& held,
                                   std::chrono::milliseconds timeout = kLeaseTimeout);

// Read time-out of every request after the first of a machine-request connection.
inline constexpr std::chrono::seconds kRequestTimeout{5};

inline constexpr const char kNotAdmin[] = "only an administrator of this computer (the sudo group) can turn this on";
inline constexpr const char kNotEnrolled[] = "the computer is not enrolled";

// Whether the client holding the connection is an administrator (asked for
// each request that needs it, of what admission found).
using AdminCheck = std::function<bool(const Peer&)>;

// True for the five requests this loop serves.
bool is_machine_request(const protocol::Request& request);

// Serves `first` and every further machine request of the connection, one
// reply each, each while the client still holds the seat (the check of a
// session's `state`, AdmittedPeer::check_seat, and `held`; else `err`
// "other_user" and the OtherUser error, also unasked when the seat goes to
// another user between two requests): `machine_info` the "machine" reply
// (with `hosting`); `machine_enroll`, `machine_host` and `tunnel_targets`
// kNotAdmin unless `admin` says yes (the connection stays open), a non-empty
// target list kNotEnrolled while not enrolled; else `ok` or `err` with the
// store's failure text; `machine_unenroll` for anyone. Ends with the error of a failed
// send or read (also the time-out, a hang-up and the client's process gone),
// and quietly, without a reply, on a request that fails validation or is not
// one of the five.
std::expected<void, IoError> machine_requests(const Stream& conn, Machine& machine, const std::atomic<bool>& hosting,
                                              const AdmittedPeer& client, const SeatHold& held,
                                              protocol::Request first, const AdminCheck& admin);

}  // namespace quillory_desktop_helper::unix::daemon
