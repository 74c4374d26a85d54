#pragma once

// The account's password vault: the saved peer passwords of the viewer,
// sealed so that the account server only ever stores ciphertext, in two
// records of the account's data store, and kept in step with the local file.
//
//   `vault_key`   the key record: a random 32-byte vault key sealed
//                 (XChaCha20-Poly1305) under a key derived from the account
//                 password with PBKDF2-HMAC-SHA-256;
//   `vault_items` the items record: the saved-password map as compact JSON,
//                 sealed under the vault key.
//
// Every app that opened the vault keeps the vault key in account.json
// (`vault_key`, 64 lower-case hex digits), so it synchronises later without
// the password.
//
//   auto opened = co_await vault::unlock(a, account::Secret(typed), /*verified=*/false);
//   vault::sync_later(a);                       // after a change of peer_passwords.json
//   auto reset = co_await vault::reset(a, account::Secret(typed));
//
// Secrets: the vault key and the derived keys live in SecretBytes; passwords
// are Secrets; the item text and opened plaintext are wiped after use. None
// of them is ever logged.
//
// The saved-password file belongs to the viewer; it lends its entries and
// its merge to the vault through the account's hooks at start-up
// (Hooks::peer_password_entries, Hooks::merge_peer_passwords; tests install
// their own).
//
// Thread-safety: any task. One synchronisation of a lending runs at a time
// (the lent tables' turn, held across its requests); wrap and unwrap run on the
// runtime's blocking pool. The account lock is taken only inside local_key
// and set_local_key; the file's lock only inside the lent entries and merge.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "app/shared/account/secret.h"
#include "app/shared/account/vault/items.h"
#include "base/json/json.h"
#include "base/rt/sync.h"
#include "core/crypto/secret.h"

namespace quillory::account::vault {

namespace crypto = quillory_core::crypto;

// ---- records and keys

// The data keys of the two records.
inline constexpr std::string_view kKeyItem = "vault_key";
inline constexpr std::string_view kItemsItem = "vault_items";

// The record versions and the derivation this program writes and reads.
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::string_view kKdf = "pbkdf2-sha256";
// PBKDF2 rounds written into a new key record: the cost an attacker with the
// server's copy pays per guessed password.
inline constexpr std::uint32_t kIterations = 600'000;
// A record asking for fewer rounds is not one of ours; one asking for more
// would hold the blocking pool for minutes. Both are refused before any
// derivation.
inline constexpr std::uint32_t kMinIterations = 1'000;
inline constexpr std::uint32_t kMaxIterations = 10'000'000;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;
// The associated data of the two seals: fixed, different from each other and
// the same on every device of the account (changing one makes every stored
// record unreadable).
inline constexpr std::string_view kKeyLabel = "quillory-vault-key-v1";
inline constexpr std::string_view kItemsLabel = "quillory-vault-items-v1";
static_assert(kKeyLabel.size() == 21 && kItemsLabel.size() == 23);

using VaultKey = crypto::SecretBytes<kKeyBytes>;

// The key record, as stored under kKeyItem. Every member is required; others
// are ignored when reading.
struct KeyRecord {
  std::uint32_t v = kVersion;
  std::string kdf;
  std::uint32_t iterations = 0;
  std::string salt;   // base64 of the salt
  std::string nonce;  // base64 of the 24-byte nonce
  std::string key;    // base64 of the sealed vault key and its tag
};
// The items record, as stored under kItemsItem.
struct ItemsRecord {
  std::uint32_t v = kVersion;
  std::string nonce;  // base64 of the 24-byte nonce
  std::string data;   // base64 of the sealed item text and its tag
};
constexpr auto json_shape(json::Tag<KeyRecord>) {
  return json::record("KeyRecord", json::req("v", &KeyRecord::v), json::req("kdf", &KeyRecord::kdf),
                      json::req("iterations", &KeyRecord::iterations), json::req("salt", &KeyRecord::salt),
                      json::req("nonce", &KeyRecord::nonce), json::req("key", &KeyRecord::key));
}
constexpr auto json_shape(json::Tag<ItemsRecord>) {
  return json::record("ItemsRecord", json::req("v", &ItemsRecord::v), json::req("nonce", &ItemsRecord::nonce),
                      json::req("data", &ItemsRecord::data));
}

// Why an unwrap failed: Wrong, a well-formed record this password does not
// open (a failed tag, or a nonce that is not 24 bytes); Format, a record this
// program cannot use (not a key record, another version or derivation, a
// round count out of range, text that is not canonical base64, a sealed key
// that is not 32 bytes).
enum class Problem : std::uint8_t { Wrong, Format };

// A key record that passed every check before the derivation: its round
// count in range and its byte strings decoded.
struct ReadKeyRecord {
  std::uint32_t iterations = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> nonce;   // any length: a wrong one fails the opening
  std::vector<std::uint8_t> sealed;
};
// The first steps of unwrap: Problem::Format for anything else.
std::expected<ReadKeyRecord, Problem> read_key_record(const json::Value& record);

// A new key record sealing `key` under `password`: fresh salt and nonce,
// kIterations rounds. Slow: call it on the blocking pool.
json::Value wrap(const Secret& password, const VaultKey& key);
// The vault key of a key record, or why not; the round count is checked
// before the derivation. Slow: call it on the blocking pool.
std::expected<VaultKey, Problem> unwrap(const Secret& password, const json::Value& record);

// A new items record sealing `map` under `key`.
json::Value seal_items(const VaultKey& key, const Map& map);
// The map of an items record; none for a record that does not read or open
// (or whose text is not JSON). Text that is JSON but not a map reads as
// parse_map reads it.
std::optional<Map> open_items(const VaultKey& key, const json::Value& record);

// The vault key of a stored `vault_key` text: exactly 64 hex digits of either
// case; anything else is no key.
std::optional<VaultKey> decode_local_key(std::string_view hex);
// The vault key this app holds (account.json), or none.
std::optional<VaultKey> local_key(Account& a);
// Stores (or with none forgets) the vault key in account.json, then emits the
// "account" event with the new status. Forgetting it also forgets what the
// last synchronisation saw (last_synced).
void set_local_key(Account& a, const std::optional<VaultKey>& key);

// The refusals of the vault, texts from the catalogue: vault.stale (409),
// vault.wrong (403), vault.format and vault.busy (no status).
CmdError stale();
CmdError wrong();
CmdError format();
CmdError busy();

// ---- the account server

// What the data store holds under a key.
struct Item {
  json::Value value;          // null when the answer had none
  std::int64_t version = 0;   // 0 when missing or not a 64-bit integer
};
// GET /v1/data/<key>: the item; none on 404; any other failure as it came.
boost::asio::awaitable<std::expected<std::optional<Item>, CmdError>> get_item(Account& a, std::string key);
// PUT /v1/data/<key> {"value", "base_version" when given}; a conflict is a
// CmdError with status 409.
boost::asio::awaitable<std::expected<void, CmdError>> put_item(Account& a, std::string key, json::Value value,
                                                               std::optional<std::int64_t> base_version);
// POST /v1/me/password/check: true when the account's password, false on 403.
boost::asio::awaitable<std::expected<bool, CmdError>> check_password(Account& a, const Secret& password);

// ---- the local file, lent by the viewer

// The map the latest synchronisation of this lending of the app found equal
// to the vault's (after its upload, or when nothing needed one); none before
// one, after the key was forgotten, and while no app is lent. Sign-out
// deletes the file only while it holds this.
std::optional<Map> last_synced(Account& a);

// ---- flows

// Attempts of a synchronisation whose upload meets a conflict, and of an
// unlock whose creation of a new vault does.
inline constexpr int kSyncAttempts = 3;
inline constexpr int kUnlockAttempts = 2;

// Merges the vault's items into the file and uploads the result when the
// vault lacks something. Without a local key: success, nothing done. A local
// key that no longer opens the items (another device started the vault
// again) is forgotten ("locked"), the file kept; a remote record that does
// not read is never overwritten here. Three conflicts in a row end it with
// success; the next trigger merges again. While no app is lent (tests that
// call it in turn) nothing serialises it.
boost::asio::awaitable<std::expected<void, CmdError>> sync(Account& a);
// sync() in a task of the lent app, its failure logged; nothing while no key
// is held or the account is signed out. Returns at once.
void sync_later(Account& a);
// Opens the vault with the account password, or creates it when the account
// has none; then synchronises. `verified`: the caller has just proven the
// password with the server (a sign-in).
boost::asio::awaitable<std::expected<void, CmdError>> unlock(Account& a, Secret password, bool verified);
// The key record re-sealed under `next`, when a stored one opens with
// `current`; else none.
boost::asio::awaitable<std::optional<json::Value>> rewrap(Account& a, const Secret& current,
                                                          const Secret& next);

// The bodies of the commands account_vault_unlock, account_vault_reset and
// account_change_password.
boost::asio::awaitable<std::expected<Status, CmdError>> unlock_command(Account& a, Secret password);
boost::asio::awaitable<std::expected<Status, CmdError>> reset(Account& a, Secret password);
boost::asio::awaitable<std::expected<void, CmdError>> change_password(Account& a, Secret current,
                                                                      Secret next);

}  // namespace quillory::account::vault
