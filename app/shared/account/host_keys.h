#pragma once

// The account's device-key cache: the static keys of the devices a signed-in
// account lists, so that the viewer can demand the right key of a device it
// has never pinned. Filled from "/v1/devices" and "/v1/orgs/devices", and fed
// by every device list the UI is shown (remember).
//
//   auto k = host_keys::lookup(account, id, /*fresh=*/true, clock);
//   if (std::holds_alternative<host_keys::Unknown>(k)) {
//     co_await host_keys::refresh(account, clock);  // at most 2.5 s
//     k = host_keys::lookup(account, id, /*fresh=*/false, clock);
//   }
//   if (auto* key = std::get_if<host_keys::HostKey>(&k)) expect(key->key, key->v6);
//
// The cache belongs to the app lent to the account (Account::attach) and goes
// with its Attachment; while no app is lent, every lookup is Unknown and
// remember, refresh and clear do nothing (refresh sends no request). It
// holds nothing yet, or the time of its last fill (on
// the clock given to refresh) and a map from device id to key. A refresh
// replaces the whole map; a refresh that fails or runs out of time leaves it
// as it was. remember only adds to the map; it creates the cache stamped
// kFreshFor in the past, so that the first stale-checked lookup of an id it
// lacks still asks the account.
//
// Thread-safety: any thread; the cache's mutex is held only to read or
// replace it, never across a request.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/rt/clock.h"
#include "proto/device_id.h"
#include "proto/messages.h"

namespace quillory::account {
class Account;
}

namespace quillory::account::host_keys {

// A cache younger than this that lacks an id is taken as the account's word
// that the id is none of its devices: a typo or a stranger's device does not
// cost a round trip on every connect.
inline constexpr std::chrono::seconds kFreshFor{300};
// A refresh must not delay the connect much; without the keys it goes on
// with none, as for any unknown device.
inline constexpr std::chrono::milliseconds kRefreshLimit{2500};

// A device's static X25519 key and whether it speaks protocol 6.
struct HostKey {
  quillory_proto::PublicKey key{};
  bool v6 = false;
  bool operator==(const HostKey&) const = default;
};
// The cache knows the id is none of the account's devices.
struct Absent {
  bool operator==(const Absent&) const = default;
};
// The cache cannot tell: empty, or too old for the question asked.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
using Lookup = std::variant<HostKey, Absent, Unknown>;

// The key of `id`. Not in the map: with `fresh`, Absent when the cache was
// filled less than kFreshFor ago on `clock`, else Unknown; without `fresh`,
// Absent. An empty cache is Unknown either way.
Lookup lookup(Account& a, quillory_proto::DeviceId id, bool fresh,
              const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// The keys of the "devices" array of an account answer, in array order: each
// element whose `relay_id` text parses as a device id and whose `public_key`
// text, trimmed of white space, is exactly 64 hex digits (either case),
// online or not (a device that is offline now still has its key, and a
// connect to it must find that key); `v6` when `protocol` is an integer above
// 5. Other elements are skipped; a value that is not an array gives none.
std::vector<std::pair<quillory_proto::DeviceId, HostKey>> online_keys(const quillory_base::json::Value& devices);

// Adds the keys of `devices` (online_keys) to the cache, replacing those of
// the same ids; the fill time stays. Without a cache yet, creates it with
// them, filled kFreshFor before `clock`'s now.
void remember(Account& a, const quillory_base::json::Value& devices,
              const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// Under one limit of kRefreshLimit on `clock`: GET "/v1/devices", then GET
// "/v1/orgs/devices", through account::authed. Their keys (the second's only
// when that request succeeded) replace the cache, stamped with `clock`'s now.
// A failed first request leaves the cache as it was; so does the limit, which
// logs "account: the device keys did not come in time" (info).
boost::asio::awaitable<void> refresh(Account& a,
                                     quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// The id of the device the cache lists with `key` (the lowest id when several
// share it); none when no listed device has it.
std::optional<quillory_proto::DeviceId> device_with_key(Account& a, const quillory_proto::PublicKey& key);

// device_with_key, after one refresh when the cache lacks `key` and is empty
// or was filled kFreshFor or longer ago on `clock`: a peer that proved `key`
// is named by its device id when it is one of the account's devices.
boost::asio::awaitable<std::optional<quillory_proto::DeviceId>> find_device(
    Account& a, quillory_proto::PublicKey key,
    quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// Forgets the cache (sign-out; tests).
void clear(Account& a);

}  // namespace quillory::account::host_keys
