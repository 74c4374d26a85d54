#pragma once

// The admission of an incoming session: the first phase of its task, before
// the session is registered anywhere. A viewer comes in by one of four
// routes, tried in this order: a session link the host user handed out;
// account trust (unattended access, the account server vouching for the
// viewer's key); the approved-peer memory; a password, raced against the
// host user's answer in an approval window. Wrong guesses are throttled per
// peer and globally.
//
//   auto outcome = co_await host::admit_session(env, transport, {.peer = label, .sid = sid, .key = key});
//   if (auto* in = std::get_if<host::Admitted>(&outcome)) register_and_serve(*in);   // Ok was sent
//   // Refused: Denied was sent and "session" {kind "rejected"} emitted; Dropped: no answer at all
//
// Every count and slot taken here (the pending-auth slot, a window slot, a
// prompt entry, a link claim) is given back by a guard, also when the
// session's task is cancelled at any await; an admitted session's
// approved-peer membership lives in Admitted::membership until the session
// ends.
//
// Thread-safety: runs in the session's task; many admissions run at once.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/host/auth/host_env.h"
#include "core/service/transport.h"

namespace quillory::host {

// Sessions in admission at once; a further one is dropped unanswered, so
// that unauthenticated viewers cannot hold an unbounded number of tasks.
inline constexpr std::uint64_t kMaxPendingAuth = 32;
// How long the viewer has for its first message (Auth, PakeStart, PakeSkip).
inline constexpr std::chrono::seconds kFirstMessageWait{60};

// One counted session in admission; dropping it takes the count off.
class PendingAuthSlot {
 public:
  // A slot of `count` (a host's count of sessions in admission,
  // HostEnv::pending_auth, which must outlive the slot), or none while
  // kMaxPendingAuth sessions are counted.
  static std::optional<PendingAuthSlot> take(std::atomic<std::uint64_t>& count);
  PendingAuthSlot(PendingAuthSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  PendingAuthSlot& operator=(PendingAuthSlot&&) = delete;
  ~PendingAuthSlot() { release(); }
  void release();

 private:
  explicit PendingAuthSlot(std::atomic<std::uint64_t>& count) : count_(&count) {}
  std::atomic<std::uint64_t>* count_;  // none once released or moved from
};

// An admitted session's place in the approved-peer memory; dropping it
// leaves (preauth leave with the key and sid).
class Membership {
 public:
  Membership(auth::preauth::Table& table, auth::preauth::PeerKey key, std::uint64_t sid)
      : table_(&table), key_(key), sid_(sid) {}
  Membership(Membership&& o) noexcept : table_(std::exchange(o.table_, nullptr)), key_(o.key_), sid_(o.sid_) {}
  Membership& operator=(Membership&&) = delete;
  ~Membership() {
    if (table_ != nullptr) table_->leave(key_, sid_);
  }
  const auth::preauth::PeerKey& key() const { return key_; }
  std::uint64_t sid() const { return sid_; }

 private:
  auth::preauth::Table* table_;
  auth::preauth::PeerKey key_;
  std::uint64_t sid_;
};

// The session as the incoming-session loop offers it.
struct Incoming {
  std::string peer;   // the peer label
  std::uint64_t sid = 0;
  std::optional<auth::preauth::PeerKey> key;  // the viewer's static key, when known
  // What a viewer named by its address says about itself on the LAN, shown in
  // the approval window as not verified; none otherwise.
  std::optional<auth::ViewerClaim> claim;
};

struct Admitted {
  bool view_only = false;
  bool files_blocked = false;             // a trusted member without file rights
  std::optional<Membership> membership;  // none when admitted by trust or a link
};
struct Refused {
  bool operator==(const Refused&) const = default;
};
struct Dropped {
  bool operator==(const Dropped&) const = default;
};
using Admission = std::variant<Admitted, Refused, Dropped>;

// Runs the admission of one session (see the top of this file). Admitted:
// throttle cleared, Ok sent, "session" {kind "connected"} emitted. Refused:
// Denied sent, "session" {kind "rejected"} emitted. Dropped (32 sessions
// already counted, or no usable first message within kFirstMessageWait):
// nothing sent, nothing emitted. The sessions are counted in
// env.pending_auth().
boost::asio::awaitable<Admission> admit_session(auth::HostEnv& env, quillory_core::service::Transport& t,
                                                Incoming in);

}  // namespace quillory::host
