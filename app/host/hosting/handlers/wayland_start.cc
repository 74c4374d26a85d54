#include "app/host/hosting/handlers/wayland_start.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "app/host/hosting/handlers/linux_capture_state.h"
#include "app/shared/process/process.h"
#include "app/shared/process/stats.h"
#include "app/shared/util/display.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/pipeline/gst.h"

namespace quillory::host::handlers::wayland_start {

namespace client = quillory_desktop_helper::linux::client;
using linux_capture::LinuxCapture;
using linux_capture_state::LinuxCaptureState;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::host::handlers");
  return log;
}

using Size2 = std::pair<std::uint32_t, std::uint32_t>;

// What the start hands its capture task.
struct Task {
  std::shared_ptr<LinuxCaptureState> state;
  std::uint64_t generation = 0;
  std::optional<Size2> virtual_size;
  Size2 kms_size;
  std::string host;
  std::uint16_t port = 0;
  std::string url;  // the same destination as an RTP URL
  bool game_mode = false;
  std::uint32_t fps = 0, kbps = 0;
  std::string encoder;
  std::optional<std::string> restore_token;
  std::shared_ptr<state::Locked<std::optional<std::string>>> token_slot;
  std::string peer;
  std::uint64_t sid = 0;
  Reporter report;
};

using StartResult = std::expected<capture::Started, std::string>;

boost::asio::awaitable<void> run_start(const WaylandStarter* starter, capture::StartRequest request,
                                       std::optional<StartResult>* out) {
  auto result = co_await (*starter)(std::move(request));
  out->emplace(std::move(result));
}

// Ends once the start `generation` is overtaken.
boost::asio::awaitable<void> until_overtaken(const LinuxCaptureState* state, std::uint64_t generation) {
  for (;;) {
    co_await rt::sleep_for(kOvertakenCheck);
    if (!state->current(generation)) co_return;
  }
}

// The KMS capture of the service; none (logged) when it could not be had.
boost::asio::awaitable<std::optional<LinuxCapture>> try_kms(const Task& t, const Backends& b) {
  const KmsRequest request{.width = t.kms_size.first, .height = t.kms_size.second, .fps = t.fps, .kbps = t.kbps,
                           .url = t.url, .low_latency = t.game_mode};
  const KmsStarter* kms = &b.kms;
  auto job = [kms, request] { return (*kms)(request); };
  std::expected<LinuxCapture::Kms, std::string> handle = std::unexpected(std::string());
  try {
    auto got = co_await rt::spawn_blocking(std::move(job));
    handle = std::move(got);
  } catch (const std::exception& e) {
    logger()->warn("linux: the KMS start task failed error={}", e.what());
    co_return std::nullopt;
  }
  if (!handle) {
    logger()->warn("linux: no KMS capture of the service; the portal capture error={}", handle.error());
    co_return std::nullopt;
  }
  co_return LinuxCapture(std::move(*handle));
}

void report(const Task& t, const std::string& detail) {
  if (t.report) t.report(t.peer, t.sid, detail);
}

boost::asio::awaitable<void> capture_task(Task t, Backends b) {
  LinuxCaptureState& state = *t.state;
  // A newer start or the session's end came first.
  if (!state.current(t.generation)) co_return;
  // The previous capture goes.
  if (auto old = state.take()) co_await std::move(*old).stop();

  // The service's KMS capture.
  std::optional<LinuxCapture> cap;
  if (!t.virtual_size && b.kms_wanted && b.kms && b.kms_wanted()) {
    auto kms = co_await try_kms(t, b);
    cap = std::move(kms);
  }

  // The in-process capture, abandoned once overtaken.
  if (!cap) {
    capture::StartRequest request{.restore_token = t.restore_token, .host = t.host, .encoder = t.encoder,
                                  .port = t.port, .virtual_size = t.virtual_size};
    std::optional<StartResult> result;
    std::vector<boost::asio::awaitable<void>> ops;
    ops.push_back(run_start(&b.wayland, std::move(request), &result));
    ops.push_back(until_overtaken(&state, t.generation));
    std::size_t first = 1;
    try {
      first = co_await rt::first_of(std::move(ops));
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;  // the task itself is cancelled: no report
      result.emplace(std::unexpected(std::string(e.what())));
      first = 0;
    } catch (const std::exception& e) {
      result.emplace(std::unexpected(std::string(e.what())));
      first = 0;
    }
    if (first != 0 || !result) co_return;  // overtaken: the unfinished start closed what it had opened
    if (!*result) {
      logger()->error("wayland capture::start failed err={}", result->error());
      report(t, fmt::format("{}{}", kFailedPrefix, result->error()));
      co_return;
    }
    if ((*result)->restore_token && t.token_slot) {
      std::lock_guard lock(t.token_slot->mu);
      t.token_slot->value = std::move((*result)->restore_token);
    }
    cap.emplace(std::move((*result)->capture));
  }

  // Install it, unless overtaken meanwhile.
  const bool kms = cap->is_kms();
  if (auto back = state.publish(t.generation, std::move(*cap))) {
    co_await std::move(*back).stop();
    co_return;
  }
  // Installed: the stream runs on it.
  if (kms) {
    logger()->info("linux: KMS capture of the service w={} h={} fps={} bitrate={}", t.kms_size.first,
                   t.kms_size.second, t.fps, t.kbps);
  }
  report(t, std::string(kms ? kKmsDetail : kWaylandDetail));
}

}  // namespace

std::uint32_t effective_fps(std::uint32_t wanted, std::optional<std::uint32_t> panel_hz) {
  return x11_start::effective_fps(wanted, panel_hz, std::nullopt);
}

std::uint32_t screen_side(std::uint32_t side, std::uint32_t fallback) {
  if (side == 0) return fallback;
  return std::max(side, x11_start::kMinSide) & ~1u;
}

x11_start::Size screen_size(std::uint32_t width, std::uint32_t height) {
  return {screen_side(width, x11_start::kDefaultWidth), screen_side(height, x11_start::kDefaultHeight)};
}

EncoderChoice choose_encoder(const std::vector<process::ValidatedGstEncoder>& validated, std::string_view preferred,
                             std::string_view codec, std::uint32_t kbps, std::uint32_t fps,
                             wire::LossRecovery recovery) {
  namespace gstp = pipeline::gst;
  EncoderChoice c;
  if (const auto pick = process::pick_gst(validated, preferred, codec)) std::tie(c.family, c.codec) = *pick;
  if (auto part = gstp::encoder_fragment_with(c.family, c.codec, kbps, fps, recovery)) {
    c.part = std::move(*part);
    return c;
  }
  c.family = pipeline::GstEncoder::X264;
  c.codec = pipeline::VCodec::H264;
  c.part = gstp::encoder_fragment_with(c.family, c.codec, kbps, fps, recovery).value_or("");
  return c;
}

Backends Backends::system(const std::filesystem::path& socket) {
  Backends b;
  b.wayland = in_process_start;
  b.kms = [socket](const KmsRequest& r) -> std::expected<LinuxCapture::Kms, std::string> {
    auto handle = client::start_kms_capture(r.width, r.height, r.fps, r.kbps, r.url, r.low_latency, socket);
    if (!handle) return std::unexpected(handle.error().message());
    return std::move(*handle);
  };
  b.kms_wanted = [socket] { return linux_capture::kms_wanted(socket); };
  b.has_monitor = [] { return capture::has_monitor(); };
  b.encoders = [] { return process::validated_gst_encoders(); };
  b.panel_hz = util::host_panel_hz;
  return b;
}

std::uint64_t start(StreamContext& ctx, const wire::StreamReq& req, const MediaDest& dest,
                    const state::StreamCfg& cfg, Backends b) {
  if (!ctx.linux_capture || !ctx.runtime) {
    logger()->warn("wayland start: no capture state or runtime sid={}", ctx.sid);
    return 0;
  }
  // Stop the children of the previous stream (an X11 encoder, the host audio).
  const wire::StreamReq begun = req;
  if (ctx.children) process::drain_procs(*ctx.children);

  // The destination, rates and size.
  const std::string host = dest.video.address().to_string();
  const std::uint16_t port = dest.video.port();
  const std::uint32_t wanted = req.fps != 0 ? req.fps : cfg.fps;
  const auto panel = b.panel_hz ? b.panel_hz() : std::nullopt;
  const std::uint32_t fps = effective_fps(wanted, panel);
  logger()->info("host stream fps resolved (wayland) req_fps={} cfg_fps={} panel_hz={} eff_fps={}", req.fps, cfg.fps,
                 panel ? std::to_string(*panel) : std::string("none"), fps);
  const std::uint32_t kbps = req.bitrate_kbps != 0 ? req.bitrate_kbps : cfg.bitrate_kbps;
  const std::uint32_t width = req.width != 0 ? req.width : cfg.width;
  const std::uint32_t height = req.height != 0 ? req.height : cfg.height;

  // A virtual screen when no monitor is connected.
  bool auto_virtual = true;
  if (ctx.state) {
    std::lock_guard lock(ctx.state->config_mu);
    auto_virtual = ctx.state->config.virtual_display == quillory_core::config::VirtualDisplay::Auto;
  }
  std::optional<Size2> virtual_size;
  if (auto_virtual && b.has_monitor && !b.has_monitor()) {
    const auto s = screen_size(width, height);
    virtual_size = Size2{s.width, s.height};
    logger()->info("wayland: no monitor, streaming a virtual screen w={} h={}", s.width, s.height);
  }

  // The encoder part of the pipeline.
  const std::string preferred = !req.encoder.empty() ? req.encoder : cfg.encoder;
  const auto validated = b.encoders ? b.encoders() : std::vector<process::ValidatedGstEncoder>{};
  const EncoderChoice enc = choose_encoder(validated, preferred, req.codec, kbps, fps, req.loss_recovery);

  // The summary line.
  const auto summary =
      process::stats::StreamSummary::make(pipeline::codec_display_name(enc.codec), std::nullopt, fps, wanted, kbps);
  if (ctx.data_tx) {
    (void)ctx.data_tx.try_send(wire::DataMsg(wire::data::Stats{.text = summary.line(pipeline::label(enc.family), "")}));
  }

  // The token, the KMS size and the registration.
  std::optional<std::string> token;
  if (ctx.restore_token) {
    std::lock_guard lock(ctx.restore_token->mu);
    token = ctx.restore_token->value;
  }
  const auto kms = screen_size(width, height);
  const std::uint64_t generation = ctx.linux_capture->begin(begun);

  // The capture task; nobody keeps its handle.
  Reporter reporter = b.report;
  if (!reporter && ctx.app) {
    reporter = [app = ctx.app](const std::string& peer, std::uint64_t sid, const std::string& detail) {
      report_stream(*app, peer, sid, detail);
    };
  }
  Task task{.state = ctx.linux_capture,
            .generation = generation,
            .virtual_size = virtual_size,
            .kms_size = Size2{kms.width, kms.height},
            .host = host,
            .port = port,
            .url = rtp_url(dest.video),
            .game_mode = req.game_mode,
            .fps = fps,
            .kbps = kbps,
            .encoder = enc.part,
            .restore_token = std::move(token),
            .token_slot = ctx.restore_token,
            .peer = ctx.peer,
            .sid = ctx.sid,
            .report = std::move(reporter)};
  // Detached: the session's capture state (held by shared pointer) owns the
  // start through its generation: a newer start or the session's end overtakes
  // it, and it then stops what it built itself, which a cancel would skip.
  rt::spawn(*ctx.runtime, capture_task(std::move(task), std::move(b)), "linux-capture-start").detach();

  // The host audio.
  if (ctx.children && ctx.silence) {
    start_audio_and_mute(*ctx.silence, *ctx.children, process::bundled_bin(std::nullopt, "ffmpeg"), dest.audio,
                         req, ctx.sid);
  }
  return generation;
}

}  // namespace quillory::host::handlers::wayland_start
