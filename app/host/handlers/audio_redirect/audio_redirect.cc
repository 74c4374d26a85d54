#include "app/host/handlers/audio_redirect/audio_redirect.h"

#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "core/audio/marker.h"
#include "core/audio/mute.h"

namespace quillory::host::handlers::audio_redirect {
namespace {

namespace audio = quillory_core::audio;

quillory_base::log::Logger logger() {
  return quillory_base::log::get("quillory_app::host::handlers::audio_redirect");
}

}  // namespace

LockedSilence& SILENCE() {
  static LockedSilence silence;
  return silence;
}

void apply_mute(silence::HostSilence<Redirect>& s, bool mute) {
  if (mute) {
    if (s.owners.empty() || s.muted) return;
    s.muted = true;
    (void)audio::mute::write_mute_fallback_marker();
    if (auto r = audio::mute::set_host_muted(true); !r) logger()->warn("host mute fallback failed error={}", r.error());
    return;
  }
  if (!s.muted) return;
  s.muted = false;
  if (auto r = audio::mute::set_host_muted(false); !r)
    logger()->warn("host unmute (fallback) failed error={}", r.error());
  audio::marker::remove(audio::mute::mute_fallback_marker_path());
}

bool request(std::uint64_t sid, bool want, ChannelLayout layout) {
  auto& silence = SILENCE();
  std::lock_guard lock(silence.mu);
  auto& s = silence.state;
  const bool before = !s.owners.empty();
  if (want) {
    s.owners.insert(sid);
  } else {
    s.owners.erase(sid);
  }
  const bool after = !s.owners.empty();
  if (before == after) return false;
  if (!after) {
    s.active.reset();  // the guard restores the output
    apply_mute(s, false);
    return false;
  }
  logger()->info("host-silent (unix sink-redirect) request sid={} want={} owners={}", sid, want, s.owners.size());
  auto armed = audio::sink_unix::arm(layout);
  if (!armed) {
    logger()->warn("no sinkless device; endpoint mute deferred until after capture");
    return true;
  }
  logger()->info("armed host-silent capture redirect (unix) source={}", armed->source);
  s.active.reset();
  s.active.emplace(Redirect{std::move(armed->source), std::move(armed->guard)});
  return false;
}

boost::asio::awaitable<void> release(std::uint64_t sid) {
  auto job = [sid] { (void)request(sid, false, ChannelLayout::Stereo); };
  co_await quillory_base::rt::spawn_blocking(std::move(job));
}

bool owns(std::uint64_t sid) {
  auto& silence = SILENCE();
  std::lock_guard lock(silence.mu);
  return silence.state.owners.contains(sid);
}

AudioInput effective_input(const AudioInput& configured) {
  auto& silence = SILENCE();
  std::lock_guard lock(silence.mu);
  if (silence.state.active) return audio::settings::PulseSource{silence.state.active->source};
  return configured;
}

void mute_after_capture() {
  auto& silence = SILENCE();
  std::lock_guard lock(silence.mu);
  apply_mute(silence.state, true);
}

void reset() {
  auto& silence = SILENCE();
  std::lock_guard lock(silence.mu);
  auto& s = silence.state;
  if (s.owners.empty()) return;
  s.owners.clear();
  s.active.reset();
  apply_mute(s, false);
}

void reset_and_restore_stale() {
  reset();
  audio::sink_unix::restore_stale_host_silent();
  audio::mute::restore_stale_mute_fallback();
}

std::set<std::uint64_t> owners() {
  auto& silence = SILENCE();
  std::lock_guard lock(silence.mu);
  return silence.state.owners;
}

}  // namespace quillory::host::handlers::audio_redirect
