#pragma once

// The host silence: the first session that wants the host's output silent
// arms the null-sink redirect (or, when that fails, the caller mutes the
// output after starting its capture); the last one to leave undoes it. Later
// owners join without any change to the sound server. The app's one Silence
// belongs to its host environment (auth::HostEnv::silence), which the
// sessions reach; their stream contexts carry it.
//
//   const bool mute_later = silence.request(sid, /*want=*/true, layout);
//   spawn_capture(silence.effective_input(configured));
//   if (mute_later) silence.mute_after_capture();
//   …
//   silence.request(sid, /*want=*/false, ChannelLayout::Stereo);  // stream stop, session end
//
// Log target quillory_app::host::handlers::audio_redirect. Every member
// locks the Silence first and runs its pactl commands under it, so two
// sessions never arm or release at once; blocking, any thread but a runtime
// worker (a slow sound server would stall it): tasks use `release` or
// rt::spawn_blocking. An armed redirect still held when the Silence goes is
// undone by its guard.

#include <cstdint>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <set>
#include <string>

#include "app/host/hosting/handlers/audio_redirect/silence.h"
#include "core/audio/settings.h"
#include "core/audio/sink_unix.h"

namespace quillory::host::handlers::audio_redirect {

using quillory_core::audio::settings::AudioInput;
using quillory_core::audio::settings::ChannelLayout;

// An armed redirect: the monitor the capture reads and the guard that undoes it.
struct Redirect {
  std::string source;
  quillory_core::audio::sink_unix::HostSilentGuard guard;
};

// Turns the fallback mute on or off in the locked `s`; on writes the marker,
// off deletes it.
void apply_mute(silence::HostSilence<Redirect>& s, bool mute);

// The crash restores of the redirect and of the fallback mute, in that order.
void restore_stale();

// The host silence of a host, created empty.
class Silence {
 public:
  Silence() = default;
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

  // Adds (want) or removes `sid` as an owner. True only when this call
  // started the silence and the redirect could not be armed: the caller then
  // calls mute_after_capture once its capture runs.
  bool request(std::uint64_t sid, bool want, ChannelLayout layout);

  // request(sid, false, …) on the runtime's blocking pool, for a task; the
  // Silence outlives it.
  boost::asio::awaitable<void> release(std::uint64_t sid);

  // True when `sid` is an owner now (no sound-server call).
  bool owns(std::uint64_t sid);

  // The armed redirect's monitor while one is armed, else `configured`.
  AudioInput effective_input(const AudioInput& configured);

  // The fallback mute, when owners still want silence and it is not on yet.
  void mute_after_capture();

  // Ends all silence at once (no owners afterwards).
  void reset();

  // What going online runs: reset, then restore_stale.
  void reset_and_restore_stale();

  // The owners now (for the session list and tests).
  std::set<std::uint64_t> owners();

 private:
  std::mutex mu_;
  silence::HostSilence<Redirect> state_;  // guarded by mu_
};

}  // namespace quillory::host::handlers::audio_redirect
