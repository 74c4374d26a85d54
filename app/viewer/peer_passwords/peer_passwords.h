#pragma once

// Saved peer passwords: the viewer remembers the password of each peer it has
// connected to, so that later connections authenticate without asking. Each
// entry holds the password or a removal marker, stamped with the time of the
// change, so that the file can be merged with the copy another device keeps:
// a password saved, changed or removed on one device wins on every device by
// the same order (merge_in).
//
//   auto pw = peer_passwords::get(state, "123 456 789");        // none: ask the user
//   peer_passwords::replace(state, "123 456 789", typed);       // the one that worked
//   auto r = peer_passwords::set(state, "123456789", std::nullopt);  // removal marker
//
// The file `peer_passwords.json` beside config.json is one JSON object, one
// member per peer key, written pretty (two-space indent) in ascending byte
// order of the keys, every entry with both fields:
//   { "123456789": { "p": "hunter2", "t": 1700000000000 },
//     "nas.local": { "p": null, "t": 1690000000000 } }
// `p` is the password, null (or absent) for a removal marker; `t` the time of
// the change in milliseconds since the Unix epoch. The reader is tolerant (see
// parse). The file holds the passwords in the clear, since the viewer
// presents them to its host: it is owner-only (0600) from its creation and is
// replaced in one step (core/fsutil), so no reader ever sees a half-written or
// group-readable file. A file that is there but does not read as JSON is
// first kept as owner-only `peer_passwords.json.bad`, so one damaged byte
// does not cost every saved password at the next save; when it cannot be
// moved, the save fails and the file stays.
//
// Every operation comes in two forms: on an explicit file (tests, callers
// that know the path) with the lock every user of that file shares, and on
// the app's own file with the app state's peer_passwords_mu. Nothing is
// cached: each call reads the file anew.
//
// Thread-safety: any thread. The file's lock serialises every access to the
// file, from the read to the end of the write; it is never held while
// waiting for the network. All calls do short blocking file I/O on the
// calling thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/shared/account/vault/items.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/short_names.h"

namespace quillory::state {
struct AppState;
}
namespace quillory::account {
class Account;
}

namespace quillory::peer_passwords {

// The file name in the per-app configuration directory.
inline constexpr const char kFileName[] = "peer_passwords.json";
// A longer password is refused; counted in Unicode scalar values.
inline constexpr std::size_t kMaxPasswordChars = 256;
// A removal marker older than this is dropped by a merge: by then every
// device that synchronises has seen it. Saved passwords never expire.
inline constexpr std::uint64_t kMarkerLifetimeMs = 90ull * 24 * 3600 * 1000;  // 7,776,000,000

// One peer's entry and the whole map: the model the account's password
// vault seals too.
using Entry = account::vault::Entry;
using Map = account::vault::Map;

// The app's peer_passwords.json (per-app configuration directory).
std::filesystem::path path();

// Deletes the file, under `file_lock`, when it is there. A deletion that fails
// is logged as the warning "peer passwords: cannot delete the file" with the
// error, and the file stays. Never fails.
void clear(std::mutex& file_lock, const std::filesystem::path& file);
// The same at sign-out, only while the file holds exactly `synced` (what the
// account's vault was last found to hold): a password saved since, say while
// the server was down, would be lost with the file, so then the file stays
// and the warning "peer passwords: kept the file; the vault has not seen its
// latest changes" is logged. None: the file stays, with the same warning.
void clear_if_synced(std::mutex& file_lock, const std::filesystem::path& file,
                     const std::optional<Map>& synced);
// The sign-out clean-up of the app's file: nothing while this app holds no
// vault key (the vault has no copy), else clear_if_synced with what this
// run's last synchronisation agreed on.
void clear(state::AppState& state);

// The key of a device identifier: without any White_Space character it is
// the key when exactly nine ASCII digits remain ("123 456 789" and
// "123456789" share one); otherwise the identifier trimmed of White_Space at
// both ends, nothing else changed ("12 34" stays "12 34"). Empty names no device.
std::string key(std::string_view id);

// The map of a parsed file, tolerantly: a top level that is not an object is
// empty; an entry that is a string is that password with t = 0; a two-element
// array is [p, t]; members other than `p` and `t` are ignored; an entry that
// does not read (wrong types, no `t`) is skipped, the others still count.
Map parse(const json::Value& value);

// The file's map. Missing, unreadable or not JSON: empty. Never fails.
Map load(const std::filesystem::path& file);

// The pretty text the file holds for `map` (see above).
std::string to_text(const Map& map);

// Writes `map` over `file` (owner-only, atomic, parents made). A file there
// that does not read as JSON is first moved aside to "<file>.bad"; a failure
// of that move or of the write is the OS error, and the file is left as it was.
std::expected<void, std::error_code> save(const std::filesystem::path& file, const Map& map);

// The whole map, read under the lock.
Map entries(std::mutex& file_lock, const std::filesystem::path& file);
Map entries(state::AppState& state);

// The saved password of key(id); none for no entry or a removal marker.
std::optional<std::string> get(std::mutex& file_lock, const std::filesystem::path& file, std::string_view id);
std::optional<std::string> get(state::AppState& state, std::string_view id);

// Saves, changes or (with none or an empty text) removes the password of
// key(id), stamped with the clock's wall time in milliseconds (0 before the
// epoch). Writes nothing when the entry already is exactly that (the same
// password byte for byte, or a removal marker). Removing an unknown peer
// records a marker, so that an older copy elsewhere cannot bring it back.
// Fails with "no device" for an empty key, "The password is longer than 256
// characters." above the limit (both before touching the file), or the
// save's OS error text.
std::expected<void, std::string> set(
    std::mutex& file_lock, const std::filesystem::path& file, std::string_view id,
    std::optional<std::string_view> password,
    const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());
std::expected<void, std::string> set(state::AppState& state, std::string_view id,
                                     std::optional<std::string_view> password);

// After an authentication that succeeded with a password the user gave in
// place of the saved one: set() it and log the outcome ("peer passwords: the
// host refused the saved password; saved the new one", or the warning
// "peer passwords: cannot save the new password" with the error). A saved
// one asks the vault of `a` to catch up (account::vault::sync_later), as
// the commands do after each successful change. Reports nothing to the caller.
void replace(account::Account& a, std::mutex& file_lock, const std::filesystem::path& file,
             std::string_view id, std::string_view password,
             const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());
void replace(state::AppState& state, std::string_view id, std::string_view password);

// Merges `incoming` into the file: per key the greater entry wins (larger t;
// at equal t a password over a marker, then the bytes that compare greater,
// then the longer; two markers are equal and the local one stays), then
// markers older than kMarkerLifetimeMs before the clock's wall time are
// dropped (one exactly at the cut-off stays). Returns whether the file
// changed; an unchanged result writes nothing. Fails with the save's text.
std::expected<bool, std::string> merge_in(
    std::mutex& file_lock, const std::filesystem::path& file, const Map& incoming,
    const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());
std::expected<bool, std::string> merge_in(state::AppState& state, const Map& incoming);

// The pure merge of merge_in, with `now_ms` as the current time.
Map merged(const Map& local, const Map& incoming, std::uint64_t now_ms);

// The bodies of the commands: peer_password_ids (the keys that hold a
// password, ascending) and peer_password_move (the saved password of `from`
// to `to`, a marker left under `from`: true; nothing and false when `from`
// has none or both name one key; a failed set ends it with its text).
std::vector<std::string> ids(std::mutex& file_lock, const std::filesystem::path& file);
std::expected<bool, std::string> move(
    std::mutex& file_lock, const std::filesystem::path& file, std::string_view from, std::string_view to,
    const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

}  // namespace quillory::peer_passwords
