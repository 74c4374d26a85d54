#include "app/shared/account/host_keys.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/shared/account/account.h"
#include "app/shared/account/internal/lent_tables.h"
#include "base/compiler_bugs.h"
#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::account::host_keys {
namespace {

using quillory_proto::DeviceId;

using Keys = internal::HostKeys;
using Filled = Keys::Filled;

// The cache of the lent app, held while it is read; none while no app is lent.
std::shared_ptr<Keys> keys(Account& a) {
  auto tables = a.lent_tables();
  if (!tables) return nullptr;
  return {tables, &tables->host_keys};
}

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::host_keys"); }

std::optional<HostKey> listed_key(const json::Value& device) {
  if (!device.is_object()) return std::nullopt;
  const auto relay_id = device.find("relay_id");
  const auto public_key = device.find("public_key");
  if (relay_id == device.end() || !relay_id->is_string()) return std::nullopt;
  if (public_key == device.end() || !public_key->is_string()) return std::nullopt;
  HostKey out;
  const std::string& hex = public_key->get_ref<const std::string&>();
  if (!quillory_base::text::hex_decode_into(quillory_base::text::trim(hex), out.key)) return std::nullopt;
  const auto protocol = device.find("protocol");
  out.v6 = protocol != device.end() &&
           ((protocol->is_number_unsigned() && protocol->get<std::uint64_t>() > 5) ||
            (protocol->is_number_integer() && protocol->get<std::int64_t>() > 5));
  return out;
}

std::optional<DeviceId> device_of(const json::Value& device) {
  return DeviceId::parse(device.at("relay_id").get_ref<const std::string&>());
}

const json::Value& devices_of(const json::Value& answer) {
  static const json::Value none;
  if (!answer.is_object()) return none;
  const auto it = answer.find("devices");
  return it == answer.end() ? none : *it;
}

// Both requests; none when the first fails.
boost::asio::awaitable<std::optional<std::map<std::uint32_t, HostKey>>> fetch(Account& a) {
  auto mine = co_await authed(a, http::Method::Get, "/v1/devices", std::nullopt);
  if (!mine) co_return std::nullopt;
  std::map<std::uint32_t, HostKey> out;
  for (auto& [id, key] : online_keys(devices_of(*mine))) out.insert_or_assign(id.value(), key);
  auto orgs = co_await authed(a, http::Method::Get, "/v1/orgs/devices", std::nullopt);
  if (orgs) {
    for (auto& [id, key] : online_keys(devices_of(*orgs))) out.insert_or_assign(id.value(), key);
  }
  co_return out;
}

}  // namespace

Lookup lookup(Account& a, DeviceId id, bool fresh, const rt::Clock& clock) {
  const auto k = keys(a);
  if (!k) return Unknown{};
  std::lock_guard lock(k->mu);
  if (!k->filled) return Unknown{};
  if (const auto it = k->filled->keys.find(id.value()); it != k->filled->keys.end()) return it->second;
  if (!fresh) return Absent{};
  return clock.now() - k->filled->at < kFreshFor ? Lookup{Absent{}} : Lookup{Unknown{}};
}

std::vector<std::pair<DeviceId, HostKey>> online_keys(const json::Value& devices) {
  std::vector<std::pair<DeviceId, HostKey>> out;
  if (!devices.is_array()) return out;
  for (const auto& device : devices) {
    auto key = listed_key(device);
    if (!key) continue;
    auto id = device_of(device);
    if (!id) continue;
    out.emplace_back(*id, *key);
  }
  return out;
}

void remember(Account& a, const json::Value& devices, const rt::Clock& clock) {
  auto listed = online_keys(devices);
  const auto k = keys(a);
  if (!k) return;
  std::lock_guard lock(k->mu);
  if (!k->filled) k->filled = Filled{clock.now() - kFreshFor, {}};
  for (auto& [id, key] : listed) k->filled->keys.insert_or_assign(id.value(), key);
}

boost::asio::awaitable<void> refresh(Account& a, rt::Clock& clock) {
  // The cache this refresh fills, held across the requests.
  const auto k = keys(a);
  if (!k) co_return;
  auto got = co_await rt::timeout(clock, kRefreshLimit, fetch(a));
  if (!got) {
    logger()->info("account: the device keys did not come in time");
    co_return;
  }
  if (!*got) co_return;
  std::lock_guard lock(k->mu);
  k->filled = Filled{clock.now(), std::move(**got)};
}

std::optional<DeviceId> device_with_key(Account& a, const quillory_proto::PublicKey& key) {
  const auto k = keys(a);
  if (!k) return std::nullopt;
  std::lock_guard lock(k->mu);
  if (!k->filled) return std::nullopt;
  for (const auto& [id, listed] : k->filled->keys) {
    if (listed.key == key) return DeviceId::create(id);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<DeviceId>> find_device(Account& a, quillory_proto::PublicKey key,
                                                            rt::Clock& clock) {
  if (auto id = device_with_key(a, key)) co_return id;
  bool stale = true;
  if (const auto k = keys(a)) {
    std::lock_guard lock(k->mu);
    stale = !k->filled || clock.now() - k->filled->at >= kFreshFor;
  }
  if (!stale) co_return std::nullopt;
  co_await refresh(a, clock);
  co_return device_with_key(a, key);
}

void clear(Account& a) {
  const auto k = keys(a);
  if (!k) return;
  std::lock_guard lock(k->mu);
  k->filled.reset();
}

}  // namespace quillory::account::host_keys
QUILLORY_GCC12_COROUTINE_FRAMES_END
