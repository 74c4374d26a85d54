#pragma once

// The lease of quillory-service's machine identity, as the app holds it: one
// Service per app (the app's state keeps it), with its STATE behind one
// mutex, one attempt to lease at a time (held across the blocking request),
// and the "machine-lease-watch" thread that takes the lease again when it
// ends or was displaced.
//
//   machine::Service machine([] { return state::app_file("identity.key"); },
//                            machine::service::client_backend());
//   if (auto leased = machine.lease_secret()) use(*leased);   // blocking
//   machine.held();                                           // never asks the service
//   machine.release();                                        // the host went offline
//
// The service is reached through a Backend: the desktop-service client
// (MachineLease on /run/quillory/desktop.sock, client_backend) or another
// that the owner passes (tests); with none at all the service counts as
// absent and the app uses its own identity.key.
//
// Thread-safety: every member may be called from any thread; lease_secret,
// other_user and the watch block for the length of one lease request while
// they hold the STATE mutex. Asynchronous code runs them on the blocking pool.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/rt/thread.h"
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

// The desktop-service client, the backend the app runs with.
std::shared_ptr<Backend> client_backend();

// How often the watch looks at the lease.
inline constexpr std::chrono::seconds kWatchPeriod{2};

}  // namespace quillory::machine::service

namespace quillory::machine {

// The machine-identity lease of one app: its STATE, its backend and its
// watch thread.
class Service {
 public:
  using Secret = service::Secret;

  // `identity_key` names the app's own identity.key (asked at each use);
  // `backend` is the service (nullptr: no service).
  Service(std::function<std::filesystem::path()> identity_key, std::shared_ptr<service::Backend> backend);
  // Stops and joins the watch (at most one lease request long), then ends
  // the lease.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Replaces the backend (tests; nullptr: no service) and resets STATE to its
  // start: no lease, no last secret, every flag clear.
  void set_backend(std::shared_ptr<service::Backend> backend);

  // The path of the app's own identity.key.
  std::filesystem::path identity_key() const;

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
  // Starts this Service's "machine-lease-watch" thread once; later calls do
  // nothing. It runs until the Service goes. A failure to start a thread is
  // ignored.
  void start_watch();

 private:
  struct State {
    std::unique_ptr<service::Lease> lease;
    std::optional<Secret> last_secret;
    bool given_back = false;
    bool other_user = false;
    bool lease_warned = false;
  };

  // One attempt to lease; the caller holds mu_.
  std::optional<Secret> take();

  const std::function<std::filesystem::path()> identity_key_;
  std::mutex mu_;  // guards state_ and backend_; held across one lease request
  State state_;
  std::shared_ptr<service::Backend> backend_;

  std::mutex watch_mu_;  // guards watch_
  // Last, so it is stopped and joined before what it uses goes.
  quillory_base::rt::Thread watch_;
};

}  // namespace quillory::machine
