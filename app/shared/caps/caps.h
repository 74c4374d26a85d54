#pragma once

// What this machine can encode and decode, found once at start-up: the
// validated FFmpeg and GStreamer encoder families and the decoders the native
// renderer reports for `quillory-render --probe`. The result is kept in
// AppState::caps, sent to the web UI as the event "local-caps" and read by
// the command `local_caps`, the host's capability answer and the viewer's
// codec plan.
//
//   helpers.caps_probe = caps::spawn_startup_probe(app, state);   // once, from the set-up hook
//   if (auto c = caps::local_caps(state)) use(*c);  // none until the probe has finished
//
// The record types are plain values with their JSON shapes (keys in the
// declared order); the probe functions block and run on a thread their caller owns.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/shared/process/gst_encoders.h"
#include "app/shared/process/validated.h"
#include "app/shared/state/local_caps.h"
#include "base/json/json.h"
#include "base/rt/thread.h"
#include "base/short_names.h"

namespace quillory::shell {
class App;
}
namespace quillory::state {
struct AppState;
}

namespace quillory::caps {

// The record types live with the state that keeps them (AppState::caps).
using state::DecoderCap;
using state::EncoderCap;
using state::LocalCaps;

// How long the renderer's `--probe` run may take; it prints one line and
// exits at once, so only a wedged driver runs into this. It is then killed
// and the decoder list is empty.
inline constexpr auto kRendererProbeLimit = std::chrono::seconds(15);

// The programs probe_all runs; tests put stand-ins here.
struct Sources {
  std::string ffmpeg;    // companion lookup of "ffmpeg"
  std::string renderer;  // companion lookup of "quillory-render"
  std::chrono::milliseconds renderer_limit = kRendererProbeLimit;
  // The validated GStreamer encoders (process::validated_gst_encoders), with
  // the stop request of the probe's owner.
  std::function<std::vector<process::ValidatedGstEncoder>(std::stop_token)> gst;
  process::EncoderProbeCache* ffmpeg_cache = &process::encoder_probe_cache();
  static Sources system();
};

// The whole probe on the calling thread, with the VA-API device of the host
// stream settings. Never fails: what cannot be found is left out. A stop
// request ends the probe child running then and starts no other: what was
// found so far comes back.
LocalCaps probe_all(state::AppState& state);
LocalCaps probe_all(const Sources& sources, const std::string& vaapi_device, const std::stop_token& stop = {});

// The renderer's decoders: `--probe` with standard input and error on the
// null device and the render library environment, parsed; empty when it
// cannot start, prints no JSON array or outlives `limit`.
std::vector<DecoderCap> probe_decoders(const std::string& renderer, std::chrono::milliseconds limit);

// A copy of the stored probe result, or none before the probe has finished.
std::optional<LocalCaps> local_caps(state::AppState& state);
// Replaces the stored result.
void store(state::AppState& state, LocalCaps caps);

// Runs `probe` on a new thread ("caps-probe"), logs "local caps probed" with
// its cost and counts, and hands the result to `announce` there. The caller
// owns the thread: dropping it asks the probe to stop (the thread's token) and
// waits for it; a probe stopped so announces nothing.
[[nodiscard]] quillory_base::rt::Thread spawn_probe_thread(std::function<LocalCaps(std::stop_token)> probe,
                                                           std::function<void(LocalCaps)> announce);

// The app's start-up probe: probe_all on its own thread, then, on the GTK main
// thread (which runs only while `app` and `state` live), the result is stored
// and the event "local-caps" emitted; a failed emit is ignored. The thread is
// the caller's, to be dropped before `app` and `state`.
[[nodiscard]] quillory_base::rt::Thread spawn_startup_probe(shell::App& app, state::AppState& state);

}  // namespace quillory::caps
