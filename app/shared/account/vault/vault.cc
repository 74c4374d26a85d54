#include "app/shared/account/vault/vault.h"

#include <array>
#include <cassert>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "app/shared/account/data.h"
#include "app/shared/account/internal/lent_tables.h"
#include "app/shared/account/session.h"
#include "app/shared/i18n/i18n.h"
#include "base/log/log.h"
#include "base/net/http.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/pbkdf2.h"
#include "core/crypto/primitives.h"

namespace quillory::account::vault {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Outcome = std::expected<void, CmdError>;

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory::account::vault"); }

Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void wipe(std::string& s) {
  crypto::secure_zero({reinterpret_cast<std::uint8_t*>(s.data()), s.size()});
  s.clear();
}
void wipe(std::vector<std::uint8_t>& v) {
  crypto::secure_zero(v);
  v.clear();
}

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  crypto::random_bytes(out);
  return out;
}

VaultKey new_vault_key() {
  VaultKey key;
  crypto::random_bytes(key.span());
  return key;
}

// The map the last synchronisation agreed on, kept with the lent app.
void set_synced(Account& a, std::optional<Map> map) {
  auto tables = a.lent_tables();
  if (!tables) return;
  std::lock_guard lock(tables->vault_synced.mu);
  tables->vault_synced.map = std::move(map);
}

// The viewer's file, lent through the account's hooks.
struct LocalMap {
  std::function<Map()> entries;
  std::function<std::expected<bool, std::string>(const Map&)> merge_in;
};
LocalMap lent(Account& a) {
  const Hooks hooks = a.hooks();
  return {hooks.peer_password_entries, hooks.merge_peer_passwords};
}

CmdError no_local_map() { return CmdError::local("saved passwords are not available"); }

std::expected<Map, CmdError> local_entries(Account& a) {
  const LocalMap local = lent(a);
  if (!local.entries) return std::unexpected(no_local_map());
  return local.entries();
}

CmdError catalogue_error(std::string_view key, std::optional<std::uint16_t> status) {
  return CmdError{.status = status, .detail = std::string(i18n::t(key))};
}

// ---- the steps of unlock

// The outcome of opening a stored key record with the password.
boost::asio::awaitable<Outcome> open_stored(Account& a, const Secret& password, const json::Value& record,
                                            bool verified);
// Creates the vault: a fresh key sealed under the password, written only if
// the account holds none. Nothing (and no error) when another device won.
boost::asio::awaitable<std::expected<bool, CmdError>> create_vault(Account& a, const Secret& password);

boost::asio::awaitable<std::expected<bool, CmdError>> create_vault(Account& a, const Secret& password) {
  const VaultKey key = new_vault_key();
  auto seal = [&] { return wrap(password, key); };
  auto sealing = rt::spawn_blocking(std::move(seal));
  json::Value record = co_await std::move(sealing);
  auto writing = put_item(a, std::string(kKeyItem), std::move(record), 0);
  auto written = co_await std::move(writing);
  if (!written) {
    if (written.error().status == 409) co_return false;
    co_return std::unexpected(std::move(written.error()));
  }
  set_local_key(a, key);
  logger()->info("account: a new password vault");
  co_return true;
}

boost::asio::awaitable<Outcome> open_stored(Account& a, const Secret& password, const json::Value& record,
                                            bool verified) {
  auto open = [&] { return unwrap(password, record); };
  auto opening = rt::spawn_blocking(std::move(open));
  auto opened = co_await std::move(opening);
  if (opened) {
    set_local_key(a, *opened);
    logger()->info("account: the password vault is open");
    auto syncing = sync(a);
    co_return co_await std::move(syncing);
  }
  if (opened.error() == Problem::Format) co_return std::unexpected(format());
  // The record is ours but the password does not open it: either the
  // password is wrong, or the record was sealed under an older one.
  if (verified) co_return std::unexpected(stale());
  auto checking = check_password(a, password);
  auto right = co_await std::move(checking);
  if (!right) co_return std::unexpected(std::move(right.error()));
  co_return std::unexpected(*right ? stale() : wrong());
}

// ---- the steps of a synchronisation

enum class Attempt : std::uint8_t { Done, Conflict };

boost::asio::awaitable<std::expected<Attempt, CmdError>> sync_attempt(Account& a) {
  // The local key: none, the vault is not open here.
  auto key = local_key(a);
  if (!key) co_return Attempt::Done;

  // The vault's items: nothing stored is an empty map at version 0.
  auto reading = get_item(a, std::string(kItemsItem));
  auto item = co_await std::move(reading);
  if (!item) co_return std::unexpected(std::move(item.error()));
  Map remote;
  std::int64_t version = 0;
  if (*item) {
    auto opened = open_items(*key, (*item)->value);
    if (!opened) {
      logger()->info("account: the vault key of this app is old; the vault is locked");
      set_local_key(a, std::nullopt);
      co_return Attempt::Done;
    }
    remote = std::move(*opened);
    version = (*item)->version;
  }

  // Into the file, then the file as it is now.
  const LocalMap local = lent(a);
  if (!local.entries || !local.merge_in) co_return std::unexpected(no_local_map());
  if (auto merged = local.merge_in(remote); !merged) co_return std::unexpected(CmdError::local(merged.error()));
  Map now = local.entries();

  // Nothing to upload when the vault already holds it (a version-0 record
  // was written without one, so it is written again).
  if (now == remote && (version >= 1 || now.empty())) {
    set_synced(a, std::move(now));
    co_return Attempt::Done;
  }
  auto uploading = put_item(a, std::string(kItemsItem), seal_items(*key, now), version);
  auto uploaded = co_await std::move(uploading);
  if (!uploaded) {
    if (uploaded.error().status == 409) co_return Attempt::Conflict;
    co_return std::unexpected(std::move(uploaded.error()));
  }
  set_synced(a, std::move(now));
  co_return Attempt::Done;
}

}  // namespace

// ---- records and keys

json::Value wrap(const Secret& password, const VaultKey& key) {
  const auto salt = random_array<kSaltBytes>();
  const auto nonce = random_array<crypto::kXChaChaNonceBytes>();
  const VaultKey password_key = crypto::pbkdf2(bytes_of(password.reveal()), salt, kIterations);
  auto sealed = crypto::xchacha20poly1305_seal(password_key.span(), nonce, bytes_of(kKeyLabel), key.span());
  const KeyRecord record{.v = kVersion,
                         .kdf = std::string(kKdf),
                         .iterations = kIterations,
                         .salt = text::base64(salt),
                         .nonce = text::base64(nonce),
                         .key = text::base64(*sealed)};  // sizes are right: sealing cannot fail
  return json::to_value(record);
}

std::expected<ReadKeyRecord, Problem> read_key_record(const json::Value& value) {
  auto record = json::from_value<KeyRecord>(value);
  if (!record) return std::unexpected(Problem::Format);
  if (record->v != kVersion || record->kdf != kKdf || record->iterations < kMinIterations ||
      record->iterations > kMaxIterations)
    return std::unexpected(Problem::Format);
  auto salt = text::base64_decode(record->salt);
  auto nonce = text::base64_decode(record->nonce);
  auto sealed = text::base64_decode(record->key);
  if (!salt || !nonce || !sealed) return std::unexpected(Problem::Format);
  return ReadKeyRecord{.iterations = record->iterations,
                       .salt = std::move(*salt),
                       .nonce = std::move(*nonce),
                       .sealed = std::move(*sealed)};
}

std::expected<VaultKey, Problem> unwrap(const Secret& password, const json::Value& value) {
  // The record's form, its version, derivation and cost: before any derivation.
  auto record = read_key_record(value);
  if (!record) return std::unexpected(record.error());

  // The password key opens the vault key, or the password is not the one.
  const VaultKey password_key = crypto::pbkdf2(bytes_of(password.reveal()), record->salt, record->iterations);
  auto opened =
      crypto::xchacha20poly1305_open(password_key.span(), record->nonce, bytes_of(kKeyLabel), record->sealed);
  if (!opened) return std::unexpected(Problem::Wrong);
  if (opened->size() != kKeyBytes) {
    wipe(*opened);
    return std::unexpected(Problem::Format);
  }
  VaultKey key(std::span<const std::uint8_t, kKeyBytes>(opened->data(), kKeyBytes));
  wipe(*opened);
  return key;
}

json::Value seal_items(const VaultKey& key, const Map& map) {
  std::string item_text = json::write(map);
  const auto nonce = random_array<crypto::kXChaChaNonceBytes>();
  auto sealed = crypto::xchacha20poly1305_seal(key.span(), nonce, bytes_of(kItemsLabel), bytes_of(item_text));
  wipe(item_text);
  return json::to_value(ItemsRecord{.v = kVersion, .nonce = text::base64(nonce), .data = text::base64(*sealed)});
}

std::optional<Map> open_items(const VaultKey& key, const json::Value& value) {
  auto record = json::from_value<ItemsRecord>(value);
  if (!record || record->v != kVersion) return std::nullopt;
  auto nonce = text::base64_decode(record->nonce);
  auto sealed = text::base64_decode(record->data);
  if (!nonce || !sealed || nonce->size() != crypto::kXChaChaNonceBytes) return std::nullopt;
  auto opened = crypto::xchacha20poly1305_open(key.span(), *nonce, bytes_of(kItemsLabel), *sealed);
  if (!opened) return std::nullopt;
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  wipe(*opened);
  if (!parsed) return std::nullopt;
  Map map = parse_map(*parsed);
  // The parsed copy holds the passwords too.
  for (auto& [k, entry] : parsed->items())
    if (entry.is_object() && entry.contains("p") && entry["p"].is_string()) wipe(entry["p"].get_ref<std::string&>());
  return map;
}

std::optional<VaultKey> decode_local_key(std::string_view hex) {
  if (hex.size() != 2 * kKeyBytes) return std::nullopt;
  VaultKey key;
  if (!text::hex_decode_into(hex, key.span())) return std::nullopt;
  return key;
}

std::optional<VaultKey> local_key(Account& a) {
  const std::optional<Secret> stored = a.with_inner([](const Inner& in) { return in.file.vault_key; });
  if (!stored) return std::nullopt;
  return decode_local_key(stored->reveal());
}

void set_local_key(Account& a, const std::optional<VaultKey>& key) {
  a.with_inner([&](Inner& in) {
    if (key) {
      in.file.vault_key = Secret(text::hex_encode(key->span()));
    } else {
      in.file.vault_key.reset();
    }
    in.save();
  });
  if (!key) set_synced(a, std::nullopt);
  emit_status(a);
}

CmdError stale() { return catalogue_error("vault.stale", 409); }
CmdError wrong() { return catalogue_error("vault.wrong", 403); }
CmdError format() { return catalogue_error("vault.format", std::nullopt); }
CmdError busy() { return catalogue_error("vault.busy", std::nullopt); }

// ---- the account server

boost::asio::awaitable<std::expected<std::optional<Item>, CmdError>> get_item(Account& a, std::string key) {
  auto asking = authed(a, http::Method::Get, "/v1/data/" + key, std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) {
    if (answer.error().status == 404) co_return std::nullopt;
    co_return std::unexpected(std::move(answer.error()));
  }
  Item item;
  if (answer->is_object()) {
    if (auto it = answer->find("value"); it != answer->end()) item.value = *it;
    if (auto it = answer->find("version"); it != answer->end()) {
      // A fraction, or a count beyond a signed 64-bit integer, counts as 0.
      if (it->is_number_integer() && !(it->is_number_unsigned() &&
                                       it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())))
        item.version = it->get<std::int64_t>();
    }
  }
  co_return item;
}

boost::asio::awaitable<std::expected<void, CmdError>> put_item(Account& a, std::string key, json::Value value,
                                                               std::optional<std::int64_t> base_version) {
  auto writing = data::put(a, std::move(key), std::move(value), base_version);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Outcome{};
}

boost::asio::awaitable<std::expected<bool, CmdError>> check_password(Account& a, const Secret& password) {
  auto asking =
      authed(a, http::Method::Post, "/v1/me/password/check", json::Value{{"password", password.reveal()}});
  auto answer = co_await std::move(asking);
  if (answer) co_return true;
  if (answer.error().status == 403) co_return false;
  co_return std::unexpected(std::move(answer.error()));
}

// ---- the local file

std::optional<Map> last_synced(Account& a) {
  auto tables = a.lent_tables();
  if (!tables) return std::nullopt;
  std::lock_guard lock(tables->vault_synced.mu);
  return tables->vault_synced.map;
}

// ---- flows

boost::asio::awaitable<std::expected<void, CmdError>> sync(Account& a) {
  // The turn belongs to the lending, as the memory of the last
  // synchronisation does; the tables are held until this one ends.
  auto tables = a.lent_tables();
  std::optional<rt::Permit> held;
  if (tables) {
    auto acquiring = tables->vault_synced.turn.acquire();
    held = co_await std::move(acquiring);
  }
  for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
    auto trying = sync_attempt(a);
    auto tried = co_await std::move(trying);
    if (!tried) co_return std::unexpected(std::move(tried.error()));
    if (*tried == Attempt::Done) co_return Outcome{};
  }
  // Another device keeps writing: its change announcement starts the next one.
  co_return Outcome{};
}

void sync_later(Account& a) {
  if (!local_key(a) || !credentials(a)) return;
  a.start_background("vault-sync", [](AppHandle app) -> boost::asio::awaitable<void> {
    assert(app.account != nullptr);  // the lending sets it
    auto syncing = sync(*app.account);
    auto synced = co_await std::move(syncing);
    if (!synced) logger()->info("account: cannot sync the password vault (error: {})", synced.error().detail);
  });
}

boost::asio::awaitable<std::expected<void, CmdError>> unlock(Account& a, Secret password, bool verified) {
  for (int attempt = 0; attempt < kUnlockAttempts; ++attempt) {
    auto reading = get_item(a, std::string(kKeyItem));
    auto stored = co_await std::move(reading);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (*stored) {
      auto opening = open_stored(a, password, (*stored)->value, verified);
      co_return co_await std::move(opening);
    }

    // No vault yet: the password is proven before it seals anything.
    if (!verified) {
      auto checking = check_password(a, password);
      auto right = co_await std::move(checking);
      if (!right) co_return std::unexpected(std::move(right.error()));
      if (!*right) co_return std::unexpected(wrong());
      verified = true;
    }
    auto creating = create_vault(a, password);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
    if (*created) {
      auto syncing = sync(a);
      co_return co_await std::move(syncing);
    }
    // Another device created it meanwhile: its record opens with this password.
  }
  co_return std::unexpected(busy());
}

boost::asio::awaitable<std::optional<json::Value>> rewrap(Account& a, const Secret& current,
                                                          const Secret& next) {
  auto reading = get_item(a, std::string(kKeyItem));
  auto stored = co_await std::move(reading);
  if (!stored || !*stored) co_return std::nullopt;
  const json::Value record = (*stored)->value;
  auto reseal = [&]() -> std::optional<json::Value> {
    auto key = unwrap(current, record);
    if (!key) return std::nullopt;
    return wrap(next, *key);
  };
  auto resealing = rt::spawn_blocking(std::move(reseal));
  co_return co_await std::move(resealing);
}

boost::asio::awaitable<std::expected<Status, CmdError>> unlock_command(Account& a, Secret password) {
  auto opening = unlock(a, std::move(password), /*verified=*/false);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return status(a);
}

boost::asio::awaitable<std::expected<Status, CmdError>> reset(Account& a, Secret password) {
  // The account password first: a reset abandons every saved password the
  // old vault holds for other devices.
  auto checking = check_password(a, password);
  auto right = co_await std::move(checking);
  if (!right) co_return std::unexpected(std::move(right.error()));
  if (!*right) co_return std::unexpected(wrong());
  auto entries = local_entries(a);
  if (!entries) co_return std::unexpected(std::move(entries.error()));

  // A new key, sealed under the password, replaces the stored record.
  const VaultKey key = new_vault_key();
  auto seal = [&] { return wrap(password, key); };
  auto sealing = rt::spawn_blocking(std::move(seal));
  json::Value record = co_await std::move(sealing);
  auto writing_key = put_item(a, std::string(kKeyItem), std::move(record), std::nullopt);
  auto key_written = co_await std::move(writing_key);
  if (!key_written) co_return std::unexpected(std::move(key_written.error()));

  // This app's passwords, sealed under it, replace the stored items. Until
  // both are written the old local key stays: a repeated reset writes both.
  auto writing_items = put_item(a, std::string(kItemsItem), seal_items(key, *entries), std::nullopt);
  auto items_written = co_await std::move(writing_items);
  if (!items_written) co_return std::unexpected(std::move(items_written.error()));

  set_local_key(a, key);
  set_synced(a, std::move(*entries));
  logger()->info("account: a new password vault replaced the old one");
  co_return status(a);
}

boost::asio::awaitable<std::expected<void, CmdError>> change_password(Account& a, Secret current,
                                                                      Secret next) {
  auto resealing = rewrap(a, current, next);
  std::optional<json::Value> record = co_await std::move(resealing);
  json::Value body{{"current_password", current.reveal()}, {"new_password", next.reveal()}};
  // The re-sealed record travels only in this request: the server keeps it
  // with the new password, so the two never disagree.
  if (record) body["vault_key"] = std::move(*record);
  auto asking = authed(a, http::Method::Post, "/v1/me/password", std::move(body));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  logger()->info("account: password changed");
  co_return Outcome{};
}

}  // namespace quillory::account::vault
