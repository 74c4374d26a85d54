#pragma once

// The lease of quillory-service's machine identity, as the app holds it: one
// process-wide STATE behind one mutex, one attempt to lease at a time (held
// across the blocking request), and the "machine-lease-watch" thread that
// takes the lease again when it ends or was displaced.
//
//   if (auto leased = service::lease_secret()) use(*leased);   // blocking
//   service::held();                                           // never asks the service
//   service::release();                                        // the host went offline
//
// The service is reached through a Backend: the desktop-service client
// (MachineLease on /run/quillory/desktop.sock) unless set_backend put another
// in its place; with none at all the service counts as absent and the app
// uses its own identity.key.
//
// Thread-safety: every function may be called from any thread; lease_secret,
// other_user and the watch block for the length of one lease request while
// they hold the STATE mutex. Asynchronous code runs them on the blocking pool.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/crypto/secret.h"

namespace quillory::machine::service {

using Secret = quillory_core::crypto::SecretBytes<32>;

// A lease the service granted; dropping it ends the lease at the service.
class Lease {
 public:
  virtual ~Lease() = default;
  // The service's 32-byte machine secret.
  virtual const Secret& secret() const = 0;
  // False once the lease's keeper ended (the service went away, an I/O error).
  virtual bool is_alive() const = 0;
  // True once the service said another user now has the screen.
  virtual bool displaced() const = 0;
};

// Why no lease was granted.
struct TakeError {
  bool other_user = false;  // the service refused: another user has the screen
  std::string text;         // the client's error text (never a secret)
};

// The service as the lease state uses it.
class Backend {
 public:
  virtual ~Backend() = default;
  // The service socket is present.
  virtual bool available() = 0;
  // One lease request, offering `adopt` as the machine identity when given.
  // Blocking, within the client's time limits.
  virtual std::expected<std::unique_ptr<Lease>, TakeError> take(const std::optional<Secret>& adopt) = 0;
};

// Replaces the backend (tests; nullptr: no service) and resets STATE to its
// start: no lease, no last secret, every flag clear.
void set_backend(std::shared_ptr<Backend> backend);
// The same with the desktop-service client, the backend the process starts with.
void set_backend_to_service();

// The leased secret: the live lease's, else one attempt to take a lease,
// else the secret of the last lease held (kept after it ended), else none.
// Clears given_back first: any use after release() re-arms the watch.
std::optional<Secret> lease_secret();
// A lease is held and alive. Never asks the service.
bool held();
// First tries the lease as lease_secret does, then tells whether the service
// refused it because another user has the screen.
bool other_user();
// Gives the lease back (the watch then stays idle until the next
// lease_secret); the last secret is kept.
void release();

// One round of the watch (what the thread does every kWatchPeriod): drops a
// displaced lease; then, unless given back, never held or refused for another
// user, takes the lease again when it is missing or no longer alive.
void watch_round();
// How often the watch looks at the lease.
inline constexpr std::chrono::seconds kWatchPeriod{2};
// Starts the "machine-lease-watch" thread once per process; later calls do
// nothing. It runs until the process exits (a static owns it and stops it
// then). A failure to start a thread is ignored.
void start_watch();

}  // namespace quillory::machine::service
