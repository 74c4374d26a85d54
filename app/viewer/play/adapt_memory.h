#pragma once

// The remembered start bitrate per peer: a rate the path to a peer sustained
// in one play, so the next play to that peer starts near it instead of at the
// default.
//
//   if (auto kbps = adapt_memory::hint(target)) params.start_kbps = *kbps;   // play start
//   adapt_memory::remember(state, target, controller.proven_rate());       // session loop
//
// The store is "adapt-memory.json" in the per-app directory: one JSON object
// whose member names are peer keys (the play's target text exactly as the UI
// gave it, compared byte for byte) and whose values are {"kbps": u32, "at": u64
// seconds since 1970 UTC}. Reading also takes an entry as [kbps, at] and skips
// other members; a missing or repeated `kbps` or `at` anywhere makes the whole
// file unreadable, which gives no hints and is replaced, holding only the new
// entry, at the next remember. The writer always writes objects, pretty-printed.
//
// No operation reports an error: a file that cannot be read counts as empty,
// a failed write leaves the old file as it was.
//
// Thread-safety: any thread; calls do short blocking file I/O. remember holds
// the writers' lock of the file (AppState::adapt_memory_mu for the app's own)
// from its load to the end of its write, so concurrent plays do not lose each
// other's entries; hint reads without it and sees a whole file because writes
// replace it by rename.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/short_names.h"

namespace quillory::state {
struct AppState;
}

namespace quillory::play::adapt_memory {

inline constexpr const char kFileName[] = "adapt-memory.json";
// An entry this old (seconds) or older gives no hint.
inline constexpr std::uint64_t kHintAgeLimit = 2592000;  // 30 days
// An entry older than this (seconds) is dropped when the file is written.
inline constexpr std::uint64_t kKeepAgeLimit = 7776000;  // 90 days

struct Entry {
  std::uint32_t kbps = 0;  // 0 never gives a hint
  std::uint64_t at = 0;    // when it was remembered, seconds since 1970 UTC
  bool operator==(const Entry&) const = default;
};

constexpr auto json_shape(quillory_base::json::Tag<Entry>) {
  return json::record("Entry", json::req("kbps", &Entry::kbps), json::req("at", &Entry::at));
}

using Memory = std::map<std::string, Entry>;

// The app's "adapt-memory.json".
std::filesystem::path memory_file();

// The store in `file`; empty when it is missing, cannot be read or does not parse.
Memory load(const std::filesystem::path& file);

// The remembered rate of `peer`: its kbps when an entry exists, is not 0 and
// was remembered less than 30 days before the clock's wall time (an entry
// from the future counts as new; with the wall clock before 1970 every entry
// does). Otherwise none.
std::optional<std::uint32_t> hint(const std::filesystem::path& file, std::string_view peer,
                                  const quillory_base::rt::Clock& clock);
std::optional<std::uint32_t> hint(std::string_view peer);

// Records `kbps` for `peer` at the clock's wall time (0 before 1970), replacing
// an older entry, drops entries older than 90 days and writes the file
// owner-only and atomically, all under `writers`, the lock every writer of
// `file` shares. An empty key or kbps 0 writes nothing.
void remember(std::mutex& writers, const std::filesystem::path& file, std::string_view peer,
              std::uint32_t kbps, const quillory_base::rt::Clock& clock);
// The app's own file, under `state`'s adapt_memory_mu.
void remember(state::AppState& state, std::string_view peer, std::uint32_t kbps);

}  // namespace quillory::play::adapt_memory
