#include "app/viewer/play/first_request.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "app/shared/util/xrandr.h"
#include "base/log/log.h"
#include "base/sys/sys.h"

namespace quillory::play {
namespace {

namespace wire = quillory_core::service::wire;
namespace adapt = quillory_core::adapt::controller;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::play::first_request");
  return log;
}

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A number switch: its value when valid, else `fallback`.
std::uint32_t number(const Env& env, std::string_view name, std::uint32_t fallback) {
  const auto value = env(name);
  if (!value) return fallback;
  return util::parse_u32(*value).value_or(fallback);
}

bool present(const Env& env, std::string_view name) { return env(name).has_value(); }

struct Requested {
  std::uint32_t w = 0, h = 0, fps = 0, kbps = 0;
};

Requested requested(const FirstRequestInput& in, const Env& env) {
  switch (in.player) {
    case Player::NoNative:
      return {};
    case Player::OwnRenderer:
      return {number(env, "QUILLORY_W", 1920), number(env, "QUILLORY_H", 1080),
              number(env, "QUILLORY_FPS", in.auto_fps), number(env, "QUILLORY_KBPS", 15000)};
    case Player::OtherNative:
      return {number(env, "QUILLORY_W", 960), number(env, "QUILLORY_H", 540), number(env, "QUILLORY_FPS", 30),
              number(env, "QUILLORY_KBPS", 6000)};
  }
  return {};
}

// The host's primary display, else its first, else 0 × 0.
std::pair<std::uint32_t, std::uint32_t> host_size(const wire::StreamCaps& caps) {
  for (const auto& d : caps.displays) {
    if (d.primary) return {d.width, d.height};
  }
  if (!caps.displays.empty()) return {caps.displays.front().width, caps.displays.front().height};
  return {0, 0};
}

wire::QualityPref quality(const std::optional<std::string>& arg, bool game) {
  if (arg == "hq") return wire::QualityPref::Quality;
  if (arg == "fast") return wire::QualityPref::Latency;
  return game ? wire::QualityPref::Latency : wire::QualityPref::Quality;
}

// The start rate handed to the controller (0: start at the ceiling).
std::uint32_t start_rate(bool private_peer, std::uint32_t ceiling, std::uint32_t bitrate,
                         std::optional<std::uint32_t> hint) {
  if (!private_peer) return std::min(kWanStartKbps, hint.value_or(ceiling));
  const std::uint32_t base = std::min(ceiling, kLanStartKbps);
  const std::uint32_t s = hint ? std::min(ceiling, std::max(*hint, base)) : (bitrate != 0 ? ceiling : base);
  return s < ceiling ? s : 0;
}

}  // namespace

Env process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const auto v = quillory_base::sys::env(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(*v);
  };
}

std::uint32_t lan_cap_kbps(const Env& env) {
  const auto v = env("QUILLORY_LAN_KBPS");
  if (!v) return kDefaultLanCapKbps;
  const auto kbps = util::parse_u32(*v);
  return kbps && *kbps >= adapt::kMinKbps ? *kbps : kDefaultLanCapKbps;
}

bool cursor_external_enabled(const Env& env) {
  const auto v = env("QUILLORY_CURSOR_SC");
  return v == "1" || v == "on" || v == "true";
}

FirstRequest first_request(const FirstRequestInput& in, const Env& env) {
  const Requested want = requested(in, env);

  std::uint32_t relay_cap = 0;
  std::uint32_t bitrate = want.kbps;
  if (in.relayed && in.relay_cap_kbps != 0) {
    relay_cap = std::max(static_cast<std::uint32_t>(std::uint64_t{in.relay_cap_kbps} * 9 / 10), kMinRelayCapKbps);
    bitrate = want.kbps == 0 ? relay_cap : std::min(want.kbps, relay_cap);
    logger()->info("relayed session: clamped stream bitrate to per-session cap cap_kbps={} req_kbps={}", relay_cap,
                   bitrate);
  }

  const auto [src_w, src_h] = want.w != 0 && want.h != 0 ? std::pair(want.w, want.h) : host_size(in.caps);
  const std::uint32_t ceiling =
      bitrate != 0 ? bitrate : (in.private_peer ? lan_cap_kbps(env) : kDefaultCeilingKbps);

  // With a ceiling below 300 (QUILLORY_KBPS set that low) no rate is both at
  // least 300 and within the ceiling; the hint is then the ceiling, which the
  // controller raises to its floor of 300.
  std::optional<std::uint32_t> hint;
  if (in.remembered) {
    const std::uint32_t r = static_cast<std::uint32_t>(std::uint64_t{*in.remembered} * 3 / 5);
    hint = r < adapt::kMinKbps ? adapt::kMinKbps : std::min(r, ceiling);
  }
  const std::uint32_t start = start_rate(in.private_peer, ceiling, bitrate, hint);

  const adapt::ControllerParams params{.width = src_w,
                                       .height = src_h,
                                       .fps = want.fps,
                                       .max_kbps = ceiling,
                                       .start_kbps = start,
                                       .startup_ticks = kStartupTicks,
                                       .codec = adapt::codec_from_wire(in.codec),
                                       .recovery_base = 1,
                                       .auto_ladder = true,
                                       .game = in.game};
  adapt::Controller controller(params);

  const bool mos = has(in.caps.features, "mos");
  const bool lowered = !(controller.point() == controller.ladder()[0]);
  wire::StreamReq req;
  req.port = in.video_port;
  req.codec = in.codec;
  req.encoder = in.encoder;
  req.width = lowered ? controller.point().width : want.w;
  req.height = lowered ? controller.point().height : want.h;
  req.fps = lowered ? controller.point().fps : want.fps;
  req.bitrate_kbps = mos ? controller.target() : bitrate;
  req.audio_port = in.audio_port;
  req.transmit_audio = true;
  req.mute_host = in.game;
  req.game_mode = in.game;
  req.quality = quality(in.quality, in.game);
  req.hdr = in.stored_hdr || present(env, "QUILLORY_HDR");
  req.yuv444 = present(env, "QUILLORY_YUV444");
  req.decode_codecs = in.negotiated;
  req.media_over_session = mos;
  req.cursor_external = cursor_external_enabled(env);
  req.display_idx = in.display_idx.value_or(0);
  req.window_hwnd = in.window_hwnd;
  req.adapt = std::nullopt;
  req.audio_layout = wire::ChannelLayout::Stereo;
  req.loss_recovery = wire::LossRecovery::Normal;
  req.fec = mos;
  req.fec_rs = mos;

  std::vector<std::string> ladder;
  for (std::size_t i = 0; i < controller.ladder().size(); ++i) ladder.push_back(controller.ladder()[i].label());
  logger()->info(
      "adaptive controller seeded native={}x{} lan={} cap={} start={} hint={} point={} ladder={} req_w={} req_h={} "
      "req_fps={} req_kbps={}",
      src_w, src_h, in.private_peer, ceiling, controller.target(), hint ? std::to_string(*hint) : "none",
      controller.point().label(), ladder, req.width, req.height, req.fps, req.bitrate_kbps);

  return FirstRequest{std::move(req), params, std::move(controller), relay_cap, hint};
}

}  // namespace quillory::play
