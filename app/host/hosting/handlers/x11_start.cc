#include "app/host/hosting/handlers/x11_start.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app/host/hosting/cursor/cursor.h"
#include "app/host/hosting/handlers/gst.h"
#include "app/host/hosting/handlers/workers.h"
#include "app/host/hosting/libav.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/process/encoders.h"
#include "app/shared/process/gst_encoders.h"
#include "app/shared/process/process.h"
#include "app/shared/process/stats.h"
#include "app/shared/process/validated.h"
#include "app/shared/util/display.h"
#include "base/log/log.h"
#include "base/sys/sys.h"
#include "core/pipeline/command.h"
#include "core/pipeline/gst.h"

namespace quillory::host::handlers::x11_start {

namespace stats = process::stats;

using pipeline::CaptureMethod;
using pipeline::HwEncoder;
using pipeline::VCodec;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get(kLogTarget);
  return log;
}

std::string host_text(const boost::asio::ip::udp::endpoint& e) { return e.address().to_string(); }

}  // namespace

// ----------------------------------------------------------------- rules

std::optional<std::uint32_t> max_fps_bound(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::uint32_t effective_fps(std::uint32_t wanted, std::optional<std::uint32_t> panel_hz,
                            std::optional<std::uint32_t> bound) {
  const std::uint32_t capped = panel_hz && *panel_hz < wanted ? *panel_hz : wanted;
  const std::uint32_t m = bound ? std::min(*bound, capped) : capped;
  if (m == 0) return kDefaultFps;
  return m <= kMinFps ? kMinFps : m;
}

Size display_bound(Size s, std::optional<util::DisplaySize> display) {
  if (display && (s.width > display->width || s.height > display->height)) {
    s = Size{display->width, display->height};
  }
  s.width = s.width == 0 ? kDefaultWidth : std::max(s.width, kMinSide);
  s.height = s.height == 0 ? kDefaultHeight : std::max(s.height, kMinSide);
  return s;
}

Size output_size(Size bounded, std::optional<std::pair<std::uint32_t, std::uint32_t>> source) {
  if (!source || source->first == 0 || source->second == 0) return bounded;
  const double s = std::min({static_cast<double>(bounded.width) / source->first,
                             static_cast<double>(bounded.height) / source->second, 1.0});
  auto side = [&](std::uint32_t v) {
    const auto scaled = static_cast<std::uint32_t>(static_cast<double>(v) * s);
    return std::max<std::uint32_t>(scaled & ~1u, 2);
  };
  return Size{side(source->first), side(source->second)};
}

VCodec viewer_codec(VCodec codec, const std::vector<std::string>& decode_codecs) {
  if (decode_codecs.empty()) return codec;
  for (const auto& d : decode_codecs) {
    if (pipeline::codec_from_request(d) == codec) return codec;
  }
  for (const auto& d : decode_codecs) {
    if (d != "h265" && d != "av1") return VCodec::H264;
  }
  return pipeline::codec_from_request(decode_codecs.front());
}

bool gst_path_wanted(std::string_view preferred, HwEncoder chosen) {
  return preferred == "rkmpp" || (chosen == HwEncoder::Software && preferred != "software");
}

CaptureMethod capture_method(std::string_view configured) {
  if (configured == "gdigrab") return CaptureMethod::Gdigrab;
  if (configured == "ddagrab") return CaptureMethod::Ddagrab;
  if (configured == "avfoundation") return CaptureMethod::AvFoundation;
  return CaptureMethod::X11grab;
}

process::Candidates candidates(HwEncoder chosen, CaptureMethod capture, VCodec codec,
                               std::string_view encoders_text) {
  static constexpr HwEncoder kOrder[] = {HwEncoder::Nvenc,        HwEncoder::Amf,
                                         HwEncoder::Qsv,          HwEncoder::Vaapi,
                                         HwEncoder::Vulkan,       HwEncoder::VideoToolbox,
                                         HwEncoder::MediaFoundation, HwEncoder::Rkmpp,
                                         HwEncoder::Software};
  process::Candidates out{{chosen, capture}};
  const auto found = pipeline::detect(encoders_text);
  auto offers = [&](HwEncoder e) {
    const auto codecs = pipeline::available_codecs(e, encoders_text);
    return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
  };
  auto listed = [&](HwEncoder e) {
    return std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.first == e; });
  };
  for (HwEncoder e : kOrder) {
    if (e == chosen || std::find(found.begin(), found.end(), e) == found.end() || !offers(e)) continue;
    out.emplace_back(e, capture);
  }
  if (offers(HwEncoder::Software) && !listed(HwEncoder::Software)) out.emplace_back(HwEncoder::Software, capture);
  if (out.size() > process::kMaxCandidates) out.resize(process::kMaxCandidates);
  return out;
}

bool kms_wish(std::optional<std::string_view> e, const wire::StreamReq& request) {
  if (e == std::optional<std::string_view>("1")) return true;
  if (e == std::optional<std::string_view>("0")) return false;
  return request.game_mode || request.cursor_external;
}

std::string with_meter_element(std::string_view part) {
  std::string out(part);
  const auto at = out.find(" ! ");
  if (at != std::string::npos) out.replace(at, 3, " ! identity name=encpace silent=false ! ");
  return out;
}

// ----------------------------------------------------------------- the start

namespace {

struct Settled {
  std::uint32_t wanted_fps = 0, fps = 0, kbps = 0;
  Size size;
  std::string preferred;
  std::string encoders_text;
  HwEncoder encoder = HwEncoder::Software;
  VCodec codec = VCodec::H264;
  std::string ffmpeg;
};

Settled settle(const wire::StreamReq& req, const state::StreamCfg& cfg) {
  Settled s;
  s.wanted_fps = req.fps != 0 ? req.fps : cfg.fps;
  const auto panel = util::host_panel_hz();
  s.fps = effective_fps(s.wanted_fps, panel, max_fps_bound(quillory_base::sys::env("QUILLORY_MAX_FPS")));
  s.size = Size{req.width != 0 ? req.width : cfg.width, req.height != 0 ? req.height : cfg.height};
  s.kbps = req.bitrate_kbps != 0 ? req.bitrate_kbps : cfg.bitrate_kbps;
  logger()->info("host stream fps resolved req_fps={} cfg_fps={} panel_hz={} eff_fps={}", req.fps, cfg.fps,
                 panel ? std::to_string(*panel) : std::string("none"), s.fps);
  s.size = display_bound(s.size, util::display_size(cfg.display));
  s.ffmpeg = process::bundled_bin(std::nullopt, "ffmpeg");
  s.preferred = !req.encoder.empty() ? req.encoder : cfg.encoder;
  s.encoders_text = process::encoders_text(s.ffmpeg);
  const auto found = pipeline::detect(s.encoders_text);
  const HwEncoder resolved = pipeline::resolve(process::encoder_from_str(s.preferred), found);
  s.encoder = process::resolve_encoder_validated(s.ffmpeg, resolved, s.encoders_text, cfg.vaapi_device);
  s.codec = process::resolve_codec_validated(s.ffmpeg, s.encoder, pipeline::codec_from_request(req.codec),
                                             cfg.vaapi_device);
  s.codec = viewer_codec(s.codec, req.decode_codecs);
  return s;
}

// The chosen display's rectangle when the desktop has more than one.
std::optional<pipeline::LinuxDisplay> chosen_display(std::uint32_t idx) {
  const auto displays = pipeline::linux_displays();
  if (displays.size() > 1 && idx < displays.size()) return displays[idx];
  return std::nullopt;
}

// True when the GStreamer path ran (whether or not its child started).
bool try_gst(StreamContext& ctx, const wire::StreamReq& req, const MediaDest& dest, const state::StreamCfg& cfg,
             const Settled& s, const process::Generation& gen) {
  namespace gstp = pipeline::gst;
  const auto display = chosen_display(req.display_idx);
  std::optional<gstp::Region> region;
  if (display) region = gstp::Region{display->x, display->y, display->width, display->height};
  const bool whole = !region || (region->x == 0 && region->y == 0);
  auto validated = process::validated_gst_encoders();
  std::erase_if(validated, [](const auto& v) { return v.family == pipeline::GstEncoder::X264; });
  logger()->info("x11 gst hw-encode candidates families={} enc_pref={} req_codec={}", validated.size(), s.preferred,
                 req.codec);
  const auto pick = process::pick_gst(validated, s.preferred, req.codec);
  if (!pick) return false;
  const auto [family, codec] = *pick;
  const auto part = gstp::encoder_fragment_with(family, codec, s.kbps, s.fps, req.loss_recovery);
  if (!part) return false;
  const std::string encoder = with_meter_element(*part);
  const bool wish = kms_wish(quillory_base::sys::env("QUILLORY_KMS"), req);
  const bool kms_ready = wish && family == pipeline::GstEncoder::Mpp && process::kms_encode_ok(family, codec);
  const bool kms = kms_ready && whole;
  if (kms_ready && req.cursor_external && whole && ctx.workers) {
    auto run = ctx.workers->start_cursor();
    ctx.workers->keep_cursor(cursor::spawn(ctx.data_tx, std::move(run)));
  }
  const std::string host = host_text(dest.video);
  const auto port = dest.video.port();
  const bool mpp = family == pipeline::GstEncoder::Mpp;
  const std::string description = kms ? gstp::kms_pipeline(s.fps, encoder, host, port)
                                      : gstp::x11_pipeline(cfg.display, s.fps, encoder, host, port, mpp, region);
  const auto summary = stats::StreamSummary::make(pipeline::codec_display_name(codec),
                                                  std::pair{s.size.height, req.height}, s.fps, s.wanted_fps, s.kbps);
  const std::string line = summary.line(pipeline::label(family), kms ? " (KMS)" : "");
  const stats::EncodeStats encode_stats(line, ctx.data_tx);
  const bool meter = quillory_base::sys::env("QUILLORY_GST_METER") != std::optional<std::string_view>("0");
  const gst::Launch launch{.generation = gen,
                           .threads = ctx.threads.get(),
                           .private_tmp = ctx.state != nullptr ? &ctx.state->private_tmp : nullptr};
  auto attempt = launch.start(description, meter, encode_stats);
  const bool started = attempt.has_value();
  if (started && !kms && meter && mpp) {
    try {
      attempt->fallback_after(gstp::x11_pipeline(cfg.display, s.fps, encoder, host, port, false, region), encode_stats);
    } catch (const std::system_error&) {
      // no replacement: the child runs as it is
    }
  }
  logger()->info("x11 gst encode spawned encoder={} codec={} started={}", pipeline::wire_id(family),
                 pipeline::codec_text(codec), started);
  std::string detail = fmt::format("{} · {}p", pipeline::label(family), s.size.height);
  if (!started) detail += i18n::t("host.gstFailed");
  announce_stream(ctx, {.summary = line, .detail = detail}, dest, req, s.ffmpeg);
  return true;
}

pipeline::StreamPlan make_plan(const wire::StreamReq& req, const MediaDest& dest, const state::StreamCfg& cfg,
                               const Settled& s, CaptureMethod capture) {
  pipeline::StreamPlan plan;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> source;
  plan.input = cfg.display;
  if (const auto d = chosen_display(req.display_idx)) {
    source = std::pair{d->width, d->height};
    if (d->x != 0 || d->y != 0) plan.input += fmt::format("+{},{}", d->x, d->y);
  } else if (const auto size = util::display_size(cfg.display)) {
    source = std::pair{size->width, size->height};
  }
  const Size out = output_size(s.size, source);
  plan.vaapi_device = cfg.vaapi_device;
  plan.url = fmt::format("{}?pkt_size={}", rtp_url(dest.video), kRtpPacketSize);
  plan.source_size = source;
  plan.width = out.width;
  plan.height = out.height;
  plan.fps = s.fps;
  plan.bitrate_kbps = s.kbps;
  plan.output_index = 0;
  plan.low_latency = req.quality == wire::QualityPref::Latency ||
                     (req.quality == wire::QualityPref::Balanced && req.game_mode);
  plan.zero_copy = false;  // ddagrab with NVENC only, never on this desktop
  plan.hdr = req.hdr;
  plan.yuv444 = req.yuv444;
  plan.codec = s.codec;
  plan.loss_recovery = req.loss_recovery;
  plan.capture = capture;
  plan.encoder = s.encoder;
  return plan;
}

bool try_in_process(StreamContext& ctx, const wire::StreamReq& req, const pipeline::StreamPlan& plan) {
  auto params = libav::Params::from_plan(plan);
  if (!params) return false;
  auto host = libav::LibavHost::start(std::move(*params), *ctx.threads);
  if (!host) {
    logger()->warn("libav host encode failed to start, using the ffmpeg CLI: {}", host.error());
    return false;
  }
  std::shared_ptr<libav::LibavHost> old;
  {
    std::lock_guard lock(ctx.libav->mu);
    old = std::exchange(ctx.libav->value, std::move(*host));
  }
  ctx.previous = req;
  return true;  // `old` (none once the previous encoders are gone) goes here, outside the lock
}

}  // namespace

void start(StreamContext& ctx, const wire::StreamReq& req, const MediaDest& dest, const state::StreamCfg& cfg) {
  // Stop the previous encoders.
  process::drain_procs(*ctx.children);
  const process::Generation gen(ctx.children);
  std::shared_ptr<libav::LibavHost> old;
  {
    std::lock_guard lock(ctx.libav->mu);
    old = std::move(ctx.libav->value);
    ctx.libav->value.reset();
  }
  if (old) {
    old->stop();
    ctx.previous.reset();
  }
  old.reset();

  // Settle the rates, size, encoder and codec.
  const Settled s = settle(req, cfg);

  // The GStreamer path, when wanted and it starts.
  if (gst_path_wanted(s.preferred, s.encoder) && try_gst(ctx, req, dest, cfg, s, gen)) return;

  // Else the FFmpeg paths.
  const CaptureMethod capture = capture_method(cfg.capture);
  const auto plan = make_plan(req, dest, cfg, s, capture);
  {
    std::lock_guard lock(ctx.current_request->mu);
    ctx.current_request->value = req;
  }
  const auto summary = stats::StreamSummary::make(pipeline::codec_display_name(s.codec),
                                                  std::pair{plan.height, req.height}, s.fps, s.wanted_fps, s.kbps);
  const std::string line = summary.line(pipeline::label(s.encoder), "");
  if (!try_in_process(ctx, req, plan)) {
    auto list = candidates(s.encoder, capture, s.codec, s.encoders_text);
    auto* app = ctx.app;
    process::FallbackRun run{.plan = plan,
                             .ffmpeg = s.ffmpeg,
                             .candidates = std::move(list),
                             .generation = gen,
                             .live = stats::LiveStats(ctx.data_tx, line),
                             .summary = summary,
                             .chosen = s.encoder,
                             .viewer = ctx.data_tx,
                             .report = [app, peer = ctx.peer, sid = ctx.sid](const std::string& text) {
                               if (app) report_stream(*app, peer, sid, text);
                             }};
    try {
      process::spawn_encode_with_fallback(*ctx.threads, std::move(run));
    } catch (const std::system_error& e) {
      logger()->error("x11 encode: the fallback runner did not start: {}", e.what());
    }
  }
  announce_stream(ctx, {.summary = line, .detail = fmt::format("{} · {}p", pipeline::label(s.encoder), plan.height)},
                  dest, req, s.ffmpeg);
}

}  // namespace quillory::host::handlers::x11_start
