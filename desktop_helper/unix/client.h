#pragma once

// The app's one-shot calls to the root desktop service: each opens its own
// connection to /run/quillory/desktop.sock (checked to belong to root), sends
// one request, reads one reply and closes.
//
//   namespace client = quillory_desktop_helper::unix::client;
//   if (!client::available()) return;                 // no service: feature off
//   auto info = client::machine_info();
//   if (!info && unix::is_other_user(info.error())) …  // another user's screen
//
// Everything blocks the calling thread (connect, a write of up to 5 s, a read
// of up to 20 s): call from a blocking pool. Calls share nothing and may run
// concurrently, each on its own connection. Nothing is retried. The socket
// argument exists for tests; callers use the default.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/thread.h"
#include "core/crypto/secret.h"
#include "desktop_helper/protocol/protocol.h"
#include "desktop_helper/unix/error.h"
#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::unix::client {

// The read time-out of every reply.
inline constexpr std::chrono::seconds kReplyTimeout{20};

// The "machine" reply's members unchanged.
using MachineInfo = protocol::MachineState;

// recv with kReplyTimeout, then: `err` "other_user" becomes PermissionDenied
// wrapping OtherUser with this process's real uid; any other `err` an Other
// error with its msg unchanged; every other reply is returned as it is.
std::expected<protocol::Reply, IoError> read_reply(const Stream& stream);

// Sends `request` and reads its answer. The answer is read also after a failed
// send: the service may have refused this client (another user's) and closed
// before reading it, its "other_user" answer still waiting. The send's error
// otherwise.
std::expected<protocol::Reply, IoError> ask(const Stream& stream, const protocol::Request& request);

// True when anything exists at the socket path (symbolic links followed);
// false on any error of that look-up. Neither connects nor checks the owner.
bool available(const std::filesystem::path& socket = kSocketPath);

// `machine_info`; only a `machine` reply counts (any other: Other
// kUnexpectedAnswer).
std::expected<MachineInfo, IoError> machine_info(const std::filesystem::path& socket = kSocketPath);

// The four changes below succeed on any reply but `err`. The token is the
// account server's machine-enrolment token: never logged.
std::expected<void, IoError> enroll(const std::string& server, const std::string& token, const std::string& user,
                                    bool host, const std::filesystem::path& socket = kSocketPath);
std::expected<void, IoError> set_host(bool on, const std::filesystem::path& socket = kSocketPath);
std::expected<void, IoError> unenroll(const std::filesystem::path& socket = kSocketPath);
// Takes the list over; it is released also when the connection fails.
std::expected<void, IoError> set_tunnels(std::vector<protocol::TunnelTarget> targets,
                                         const std::filesystem::path& socket = kSocketPath);

// The keeper's pause between two `state` requests of a lease (the service
// drops a lease after 15 s without one).
inline constexpr std::chrono::seconds kLeaseInterval{4};

// The app's lease of the machine identity: while it is held the service
// keeps its own unattended host and tunnels off, and the holder uses the
// machine's secret as its identity.
//
//   auto lease = client::MachineLease::take(own_secret);   // blocks for one round trip
//   if (!lease) { if (unix::is_other_user(lease.error())) …; keep own identity; }
//   use(lease->secret());
//   if (!lease->is_alive()) …;   // lost; displaced() when another user has the screen
//
// A keeper thread "machine-lease" owns the connection and sends `state` every
// kLeaseInterval (plus one round trip). When a send or read fails, or the
// service answers `err`, the lease is lost: displaced() turns true first when
// the answer was "other_user" (also one the service wrote unasked before it
// closed, found after the failed send), then is_alive() turns false; the
// lease is not renewed. Dropping the lease wakes a waiting keeper at once (one in the
// middle of a request finishes it first) and joins it; the closed connection
// ends the lease in the service. Nothing is sent on drop.
//
// Thread-safety: one holder; is_alive() and displaced() may be called from any
// thread. The holder and the keeper share only the two flags and the stop signal.
class MachineLease {
 public:
  using Secret = quillory_core::crypto::SecretBytes<32>;

  // Connects (root-owner check), sends `machine_lease` with `offer` as 64
  // lower-case hex digits (or null), reads the answer. Fails with the connect
  // error; with the OtherUser error when the service refuses this user (also
  // when the send failed but that answer could still be read); else with the
  // send error, then the read error; with Other kUnexpectedAnswer for any
  // answer but `machine_key` and Other kBadMachineKey for a secret that is not
  // 64 hex digits; with the OS error when no thread can be started.
  static std::expected<MachineLease, IoError> take(const std::optional<Secret>& offer,
                                                   const std::filesystem::path& socket = kSocketPath);

  MachineLease(MachineLease&&) noexcept = default;
  MachineLease& operator=(MachineLease&&) noexcept = default;
  // Ends the lease: stops and joins the keeper.
  ~MachineLease() = default;

  bool is_alive() const { return flags_->alive.load(); }
  bool displaced() const { return flags_->displaced.load(); }
  // The machine identity's secret as the service handed it out; never changes.
  const Secret& secret() const { return secret_; }

 private:
  struct Flags {
    std::atomic<bool> alive{true};
    std::atomic<bool> displaced{false};
  };
  MachineLease() = default;

  std::shared_ptr<Flags> flags_;
  Secret secret_;
  quillory_base::rt::Thread keeper_;  // last: joined before the rest goes
};

}  // namespace quillory_desktop_helper::unix::client
