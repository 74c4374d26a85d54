#include "app/shared/caps/caps.h"

#include <mutex>

#include "app/shared/caps/plan.h"
#include "app/shared/events/events.h"
#include "app/shared/process/probe.h"
#include "app/shared/process/process.h"
#include "app/shared/state/state.h"
#include "app/shell/gtk/main_thread.h"
#include "app/shell/gtk/shell.h"
#include "base/log/log.h"

namespace quillory::caps {
namespace {

namespace pipeline = quillory_core::pipeline;
constexpr const char kPlatform[] = "linux";

}  // namespace

Sources Sources::system() {
  Sources s;
  s.ffmpeg = process::bundled_bin(std::nullopt, "ffmpeg");
  s.renderer = process::bundled_bin(std::nullopt, "quillory-render");
  s.gst = [](std::stop_token stop) { return process::validated_gst_encoders(stop); };
  return s;
}

std::vector<DecoderCap> probe_decoders(const std::string& renderer, std::chrono::milliseconds limit) {
  process::Command cmd(renderer);
  cmd.arg("--probe");
  process::apply_render_lib_env(cmd);
  return plan::parse_decoders(process::run_for_output(std::move(cmd), limit), kPlatform);
}

LocalCaps probe_all(const Sources& sources, const std::string& vaapi_device, const std::stop_token& stop) {
  LocalCaps caps;
  caps.platform = kPlatform;
  caps.encoders = plan::ffmpeg_caps(sources.ffmpeg, vaapi_device, *sources.ffmpeg_cache, stop);
  if (sources.gst && !stop.stop_requested()) {
    for (const auto& v : sources.gst(stop)) {
      EncoderCap cap{std::string(pipeline::wire_id(v.family)), "gst", {}};
      for (auto c : v.codecs) cap.codecs.emplace_back(pipeline::codec_text(c));
      plan::merge_gst(caps.encoders, cap);
    }
  }
  if (!stop.stop_requested()) caps.decoders = probe_decoders(sources.renderer, sources.renderer_limit);
  return caps;
}

namespace {
std::string vaapi_device_of(state::AppState& state) {
  std::lock_guard lock(state.stream_cfg_mu);
  return state.stream_cfg.vaapi_device;
}
}  // namespace

LocalCaps probe_all(state::AppState& state) { return probe_all(Sources::system(), vaapi_device_of(state)); }

std::optional<LocalCaps> local_caps(state::AppState& state) {
  std::lock_guard lock(state.caps_mu);
  return state.caps;
}

void store(state::AppState& state, LocalCaps caps) {
  auto next = std::optional<LocalCaps>(std::move(caps));
  (void)state::replace(state.caps_mu, state.caps, std::move(next));
}

quillory_base::rt::Thread spawn_probe_thread(std::function<LocalCaps(std::stop_token)> probe,
                                             std::function<void(LocalCaps)> announce) {
  // Ends after one probe, or early on its owner's stop; owns what it was given.
  return quillory_base::rt::Thread("caps-probe", [probe = std::move(probe),
                                                  announce = std::move(announce)](std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    LocalCaps caps = probe(stop);
    if (stop.stop_requested()) return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    quillory_base::log::get("quillory_app::caps")
        ->info("local caps probed elapsed_ms={} encoders={} decoders={}", elapsed, caps.encoders.size(),
               caps.decoders.size());
    announce(std::move(caps));
  });
}

quillory_base::rt::Thread spawn_startup_probe(shell::App& app, state::AppState& state) {
  const std::string vaapi_device = vaapi_device_of(state);
  std::shared_ptr<shell::MainThread> main_thread = app.main_thread();
  shell::App* target = &app;
  state::AppState* st = &state;
  return spawn_probe_thread([vaapi_device](std::stop_token stop) { return probe_all(Sources::system(), vaapi_device, stop); },
                     [main_thread, target, st](LocalCaps caps) {
                       // The main loop runs only while the app and its state live.
                       (void)main_thread->post([target, st, caps = std::move(caps)] {
                         store(*st, caps);
                         (void)events::emit(*target, "local-caps", caps);
                       });
                     });
}

}  // namespace quillory::caps
