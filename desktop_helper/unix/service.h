#pragma once

// The root daemon on the app socket (quillory-service --daemon): opens the
// machine store, binds /run/quillory/desktop.sock (mode 0666: who is served
// is decided by admission, unix/admission.h), and serves at most 16
// connections of each user at a time (so that no number of another user's
// connections leaves the seat's user without one), each on its own thread
// "service-conn".
//
//   if (auto r = unix::service::run(unix::kStateDir); !r) fail(r.error().message());
//
// A connection is admitted (or refused: `err` "other_user" for another
// user's screen, closed silently otherwise) and from then on followed by the
// seat watch (unix/seat_watch.h), which ends it with `err` "other_user" once
// the seat goes to another user, whatever its loop is waiting for; its first
// request is read within 5 s, validated and checked against the admitted
// process (still running, the same program), and the connection handed to
// the loop of its kind:
// the lease (daemon::lease), the machine requests (daemon::machine_requests),
// the privacy lock (linux::privacy::lock_loop), the KMS capture
// (linux::service::capture_loop; a capture in another codec than H.264 gets
// kH264Only instead) or, for every other first request, the input session
// (linux::service::input_loop).
//
// Before it serves, it starts the seat watch, and the unattended host's
// supervisor (host/supervisor.h) with the Linux back-end and the account
// server over HTTP (host/api.h).

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>

#include "desktop_helper/unix/daemon.h"
#include "desktop_helper/unix/error.h"
#include "desktop_helper/unix/machine.h"
#include "desktop_helper/unix/seat_watch.h"
#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::unix::service {

inline constexpr const char kSocketDir[] = "/run/quillory";
// The live connections one user may have (counted by the peer's uid at accept).
inline constexpr int kMaxConnections = 16;
// The pause after refusing a connection over the limit, so a flood costs little.
inline constexpr std::chrono::milliseconds kFloodPause{25};
// The first request of a connection must come within this, the whole frame
// (so neither silent nor dripping clients hold one of the kMaxConnections).
inline constexpr std::chrono::seconds kFirstRequestTimeout{5};
// For tests: a lease time-out in whole milliseconds (1 or more) in place of
// daemon::kLeaseTimeout.
inline constexpr const char kLeaseTimeoutVariable[] = "QUILLORY_SERVICE_LEASE_TIMEOUT_MS";

// What the sessions may be given in place of their defaults.
struct Options {
  std::chrono::milliseconds lease_timeout = daemon::kLeaseTimeout;
};
// The options the environment gives (kLeaseTimeoutVariable); a value that
// does not read is ignored with a warning.
Options options_from_env();

using unix::kMustBeRoot;
inline constexpr const char kBadRequest[] = "a bad request";
inline constexpr const char kH264Only[] = "the KMS capture makes H.264 only";

// The daemon. Returns only with a start-up failure (not root, the store, the
// seat watch, the socket directory, the bind or the socket's mode); the
// accept loop never ends.
std::expected<void, IoError> run(const std::filesystem::path& state_dir);

// Serves one connection from admission to its end, registered with `seats`
// once admitted. `hosting` is the daemon's hosting-now flag. The caller
// closes the connection.
std::expected<void, IoError> handle(const Stream& conn, Machine& machine, const std::atomic<bool>& hosting,
                                    SeatWatch& seats, const Options& options = {});

}  // namespace quillory_desktop_helper::unix::service
