#pragma once

// The account's tables that belong to one lending of the app: made by
// Account::attach, dropped with its Attachment (after the calls still
// holding them let go). Reached through Account::lent_tables(); without a
// lent app there are none: the key cache and the vault's memory are empty
// and nothing fills them, no hand-off to the service is kept, and
// tunnels::with_state works on the records of tunnels.json for one call.
//
//   if (auto tables = a.lent_tables()) {
//     std::lock_guard lock(tables->pushes.mu);
//     …
//   }
//
// Thread-safety: each table has its own lock, named at its members.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "app/shared/account/host_keys.h"
#include "app/shared/account/tunnels.h"
#include "app/shared/account/vault/items.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "desktop_helper/protocol/protocol.h"

namespace quillory::account::internal {

// The hand-off of the tunnel targets to the service (tunnels::push_service):
// the newest list waiting and whether its worker runs.
struct Pushes {
  std::mutex mu;  // a leaf; guards the members
  std::optional<std::vector<quillory_desktop_helper::protocol::TunnelTarget>> newest;  // waiting to be sent
  bool worker = false;                                                               // a worker runs
};

// The map the vault's latest synchronisation found equal to the vault's
// (vault::last_synced), and the turn of the synchronisations: one at a time.
struct VaultSynced {
  std::mutex mu;                  // a leaf
  std::optional<vault::Map> map;  // guarded by mu
  quillory_base::rt::Semaphore turn{1};  // held by vault::sync from its first attempt to its last
};

// The device-key cache (host_keys): nothing until the first successful
// refresh or remember.
struct HostKeys {
  struct Filled {
    quillory_base::rt::Clock::time_point at;
    std::map<std::uint32_t, host_keys::HostKey> keys;
  };
  std::mutex mu;                 // a leaf
  std::optional<Filled> filled;  // guarded by mu
};

struct LentTables {
  HostKeys host_keys;
  VaultSynced vault_synced;
  tunnels::internal::Guarded tunnels;  // its socket tasks are taken out by ~Attachment
  Pushes pushes;
};

}  // namespace quillory::account::internal
