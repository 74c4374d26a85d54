#pragma once

// The approved-peer memory of the host: per viewer key, which admitted
// sessions are alive and when the local user last admitted that key. A new
// session of a key with a live session, or of a key admitted less than 90 s
// ago, is pre-authorised and needs neither approval nor password again.
// Memory only; emptied whenever the host goes online.
//
//   preauth::Table& table = host_env.preauth();
//   if (auto view_only = table.check(key, state)) {
//     table.join(key, sid, *view_only);            // admitted as a follow-up
//   } else if (approved) {
//     table.approve(key, sid, decision.view_only);
//   }
//   …
//   table.leave(key, sid);                         // at the session's end
//
// The app's table is its host environment's (host::make_app_env), which the
// commands and the sessions reach it through; tests build their own on a
// ManualClock.
//
// Thread-safety: every operation locks the table for its own short in-memory
// run and may be called from any thread; none waits, none fails.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "app/shared/state/conn_info.h"
#include "base/rt/clock.h"
#include "base/rt/counted_mutex.h"
#include "base/short_names.h"

namespace quillory::state {
struct AppState;
}  // namespace quillory::state

namespace quillory::auth::preauth {

// A viewer's 32-byte static public key.
using PeerKey = std::array<std::uint8_t, 32>;

// How long an admission by approval or password spares the key's next
// sessions a new one: long enough for a second window or a reconnect after a
// network change, short enough that a forgotten approval does not linger.
// Counted in whole seconds, rounded down: 89.9 s still counts, 90 s does not.
inline constexpr std::chrono::seconds kApprovalLifetime{90};

class Table {
 public:
  explicit Table(rt::Clock& clock = rt::system_clock());
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Whether a new session of `key` is pre-authorised: none when it is not;
  // otherwise whether only for viewing. Pre-authorised when the key has a live
  // session (view-only is then the OR over its sessions, each read from its
  // record in `connections` when that record exists, else from the flag kept
  // here), or when its approval is younger than kApprovalLifetime (whose flag
  // is ORed in). Takes `connections_mu` briefly per session while holding the
  // table's lock.
  std::optional<bool> check(const PeerKey& key, rt::CountedMutex& connections_mu,
                            const std::map<std::uint64_t, state::ConnInfo>& connections);
  // The same against AppState::connections.
  std::optional<bool> check(const PeerKey& key, state::AppState& state);

  // Records session `sid` under `key` with its flag (overwriting the flag of
  // a session already listed). Leaves the key's approval as it is.
  void join(const PeerKey& key, std::uint64_t sid, bool view_only);

  // As join, and sets the key's approval to (now, view_only), replacing an
  // older one.
  void approve(const PeerKey& key, std::uint64_t sid, bool view_only);

  // Forgets session `sid` of `key`, and the key's session list once empty.
  // The approval stays, so it still counts until it ages out. Nothing when
  // the session is not listed.
  void leave(const PeerKey& key, std::uint64_t sid);

  // Forgets the key holding session `sid` entirely: all its sessions and its
  // approval (the local user disconnected one of them). Nothing when no key
  // holds `sid`.
  void revoke(std::uint64_t sid);

  // The key holding session `sid` loses its approval and `sid` is marked
  // view-only, so the key's follow-ups are view-only while `sid` lives.
  // Nothing when no key holds `sid`.
  void restrict(std::uint64_t sid);

  // Forgets everything. Fine on an empty table.
  void clear_all();

 private:
  struct Approval {
    rt::Clock::time_point at;
    bool view_only = false;
  };
  using Sessions = std::map<std::uint64_t, bool>;  // sid → view-only as admitted

  // The key whose list holds `sid`, or end(); the caller holds mu_.
  std::map<PeerKey, Sessions>::iterator find_holder(std::uint64_t sid);
  void record(const PeerKey& key, std::uint64_t sid, bool view_only);

  rt::Clock& clock_;
  // Lock order: mu_, then AppState::connections_mu (check only). A plain
  // std::mutex, outside the counted-mutex family of AppState, because check
  // must read connection records while holding it; connections_mu is the only
  // lock taken under it, and it is never held across a co_await.
  std::mutex mu_;
  std::map<PeerKey, Sessions> sessions_;   // guarded by mu_; a key only while it has a session
  std::map<PeerKey, Approval> approvals_;  // guarded by mu_; aged ones stay until replaced or removed
};

}  // namespace quillory::auth::preauth
