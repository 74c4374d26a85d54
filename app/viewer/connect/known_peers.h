#pragma once

// Known peer keys: trust on first use for viewer connections. Per relay and
// per device id the viewer remembers the static X25519 key a peer presented
// the first time a session to it succeeded, and whether that peer has spoken
// protocol version 6. The connect procedure demands the remembered key on the
// next connection (and refuses a protocol downgrade); the UI can forget a pin.
//
//   if (auto pin = connect::known_peer(relay, id)) expect(pin->key, pin->v6);
//   connect::pin_peer_key(state, relay, id, session_key, version >= 6);   // first pin wins
//   connect::forget_peer_key(state, relay, id);
//
// The store is one JSON object of strings in `known_peers.json`:
//   "<relay>/<decimal id>"     → 64 lower-case hex digits of the key
//   "<relay>/<decimal id>#v6"  → "6" once the peer has completed a protocol-6 session
// Members of any other form are kept as they are. Nothing is cached between
// calls: every operation reads the file anew, and no operation reports an error
// (an unreadable file counts as empty; a failed save is logged).
//
// A file that exists but does not read (not JSON, a member that is not a
// string, a read error; not a directory) is never overwritten: the next save
// first moves it aside as an owner-only `known_peers.json.bad` (replacing an
// earlier one) with one warning, so its pins can still be recovered by hand.
// When it cannot be moved, that save does not happen.
//
// Each operation comes in two forms: one on an explicit file (tests, callers
// that know the path) with the lock its writers share, and one on the app's
// own `known_peers.json` with the app state's known_peers_mu.
//
// Thread-safety: any thread. Writers (pin, forget) hold the file's writers'
// lock from the load to the end of the save, so concurrent pins of different
// peers never lose each other's entries; known_peer reads without the lock
// and always sees a whole file because saving replaces it by rename. All
// calls do short, blocking file I/O on the calling thread.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proto/device_id.h"
#include "proto/messages.h"

namespace quillory::state {
struct AppState;
}

namespace quillory::connect {

// The in-memory form of the store; lives only for one call.
using PeerKeys = std::unordered_map<std::string, std::string>;

// A remembered peer key.
struct PeerKey {
  quillory_proto::PublicKey key{};
  bool v6 = false;  // the peer has completed a session with protocol 6 or later
  bool operator==(const PeerKey&) const = default;
};

// The file name of the store in the per-app configuration directory.
inline constexpr const char kKnownPeersFile[] = "known_peers.json";
// Suffix of the protocol-6 mark's member and the only value that counts as a mark.
inline constexpr const char kV6MarkSuffix[] = "#v6";
inline constexpr const char kV6MarkValue[] = "6";

// The app's `known_peers.json` (per-app configuration directory).
std::filesystem::path known_peers_file();

// "<relay>/<id>": `relay` without white space at either end and with ASCII
// letters lower-cased (nothing else changed), then the id in plain decimal.
std::string peer_key_entry(std::string_view relay, quillory_proto::DeviceId id);

// The store in `file`. A missing file, a read error or any parse error
// (including a member whose value is not a string) gives an empty map; nothing
// is logged.
PeerKeys load_peer_keys(const std::filesystem::path& file);

// Writes `keys` as compact JSON to `file`, owner-only and atomically. A failure
// is logged as a warning ("could not save known peer keys", field error) and
// not reported to the caller.
void save_peer_keys(const std::filesystem::path& file, const PeerKeys& keys);

// The pin of `id` behind `relay`. None when there is no entry, or its value is
// not exactly 64 hexadecimal digits (either case is accepted). The v6 flag is
// true only when the mark member exists with the value "6". Takes no lock.
std::optional<PeerKey> known_peer(const std::filesystem::path& file, std::string_view relay,
                                  quillory_proto::DeviceId id);
std::optional<PeerKey> known_peer(std::string_view relay, quillory_proto::DeviceId id);

// Pins `key` for `id` behind `relay` unless an entry exists already. An
// existing entry whose text is not exactly the lower-case hex of `key` is never
// replaced, and then nothing at all changes (no mark either). With `v6` true
// the protocol-6 mark is set; a false `v6` never removes one. Saves only when
// something changed; an unreadable file is moved aside first, and when that
// fails nothing is stored (logged, like a failed save). Under `writers`, the
// lock every writer of `file` shares (the app's file: state.known_peers_mu).
void pin_peer_key(std::mutex& writers, const std::filesystem::path& file, std::string_view relay,
                  quillory_proto::DeviceId id, const quillory_proto::PublicKey& key, bool v6);
void pin_peer_key(state::AppState& state, std::string_view relay, quillory_proto::DeviceId id,
                  const quillory_proto::PublicKey& key, bool v6);

// Removes the pin of `id` behind `relay` and its protocol-6 mark; saves only
// when at least one of them existed. Under `writers`, as pin_peer_key.
void forget_peer_key(std::mutex& writers, const std::filesystem::path& file, std::string_view relay,
                     quillory_proto::DeviceId id);
void forget_peer_key(state::AppState& state, std::string_view relay, quillory_proto::DeviceId id);

}  // namespace quillory::connect
