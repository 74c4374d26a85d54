#include "app/host/hosting/handlers/audio_redirect/audio_redirect.h"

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

bool Silence::request(std::uint64_t sid, bool want, ChannelLayout layout) {
  std::lock_guard lock(mu_);
  auto& s = state_;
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

boost::asio::awaitable<void> Silence::release(std::uint64_t sid) {
  auto job = [this, sid] { (void)request(sid, false, ChannelLayout::Stereo); };
  co_await quillory_base::rt::spawn_blocking(std::move(job));
}

bool Silence::owns(std::uint64_t sid) {
  std::lock_guard lock(mu_);
  return state_.owners.contains(sid);
}

AudioInput Silence::effective_input(const AudioInput& configured) {
  std::lock_guard lock(mu_);
  if (state_.active) return audio::settings::PulseSource{state_.active->source};
  return configured;
}

void Silence::mute_after_capture() {
  std::lock_guard lock(mu_);
  apply_mute(state_, true);
}

void Silence::reset() {
  std::lock_guard lock(mu_);
  auto& s = state_;
  if (s.owners.empty()) return;
  s.owners.clear();
  s.active.reset();
  apply_mute(s, false);
}

void restore_stale() {
  audio::sink_unix::restore_stale_host_silent();
  audio::mute::restore_stale_mute_fallback();
}

void Silence::reset_and_restore_stale() {
  reset();
  restore_stale();
}

std::set<std::uint64_t> Silence::owners() {
  std::lock_guard lock(mu_);
  return state_.owners;
}

}  // namespace quillory::host::handlers::audio_redirect
