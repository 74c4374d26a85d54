#pragma once

// Which sessions want the host's own output silent, and how it is silenced
// now: an armed redirect or the fallback mute. Generic over the redirect so
// that the bookkeeping does not depend on the sound server.
//
// A plain record; its owner (audio_redirect::Silence) guards it with a mutex.

#include <cstdint>
#include <optional>
#include <set>

namespace quillory::host::handlers::silence {

template <class R>
struct HostSilence {
  std::optional<R> active;           // the armed redirect, if any
  std::set<std::uint64_t> owners{};  // session ids that want silence
  bool muted = false;                // the fallback mute is on
};

}  // namespace quillory::host::handlers::silence
