#pragma once

// The first stream request of a play and the seed of its bitrate controller:
// frame size, frame rate and bitrate from the player's defaults and the
// developer switches, the clamp of a relayed session, the ceiling, the start
// rate (with the rate remembered for the peer), and every field of the
// StreamReq sent with StartStream.
//
//   auto fps = co_await play::client_auto_fps(*app.main_thread());   // auto_fps.h
//   auto first = play::first_request({.player = play::Player::OwnRenderer, .caps = caps, …, .auto_fps = fps});
//   co_await send(StartStream(first.req));
//   hold_session(…, std::move(first.controller), first.relay_cap);
//
// Developer switches (read through the Env given, the process environment
// by default): QUILLORY_W, QUILLORY_H, QUILLORY_FPS and QUILLORY_KBPS, a
// decimal u32 with an optional "+" ("0" is valid; anything else keeps the
// default), not read at all when no native player shows the video;
// QUILLORY_LAN_KBPS, the same syntax, used when at least 300; QUILLORY_CURSOR_SC
// true for exactly "1", "on" or "true"; QUILLORY_HDR and QUILLORY_YUV444 true
// when present with any value.
//
// Pure apart from its log records and the environment; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapt/controller.h"
#include "core/service/wire.h"

namespace quillory::play {

// A lookup of the environment: the value of a variable, none when unset.
using Env = std::function<std::optional<std::string>(std::string_view name)>;
// The process's own environment.
Env process_env();

// How the play's video is shown.
enum class Player : std::uint8_t {
  NoNative,     // the web UI draws it from the video relay
  OwnRenderer,  // a quillory-render child
  OtherNative,  // the external mpv or the in-process surface
};

// The bitrate ceiling for a peer on a private network: QUILLORY_LAN_KBPS when
// it is a valid number of at least 300, else 30000.
inline constexpr std::uint32_t kDefaultLanCapKbps = 30000;
std::uint32_t lan_cap_kbps(const Env& env = process_env());

// Whether the request asks the host to send the cursor separately.
bool cursor_external_enabled(const Env& env = process_env());

// Relay clamp: a relayed session's rate cap R (kbps, 0 = none) allows R × 9 / 10,
// never below this.
inline constexpr std::uint32_t kMinRelayCapKbps = 2000;
// Ceiling of a peer that is not on a private network when no bitrate is asked for.
inline constexpr std::uint32_t kDefaultCeilingKbps = 15000;
// A private peer's start rate is at most this, unless more was remembered.
inline constexpr std::uint32_t kLanStartKbps = 20000;
// Any other peer starts at most here: the path is unknown until measured.
inline constexpr std::uint32_t kWanStartKbps = 4000;
// Start-up windows the controller counts down.
inline constexpr std::uint32_t kStartupTicks = 12;

struct FirstRequestInput {
  Player player = Player::NoNative;
  quillory_core::service::wire::StreamCaps caps;
  bool relayed = false;
  std::uint32_t relay_cap_kbps = 0;  // 0: the relay sets no cap
  bool private_peer = false;
  bool game = false;
  std::optional<std::string> quality;  // "hq", "fast"; anything else counts as absent
  std::string codec;                   // the codec plan's choice
  std::vector<std::string> negotiated;
  std::string encoder;
  std::optional<std::uint32_t> display_idx;
  std::optional<std::int64_t> window_hwnd;
  std::uint16_t video_port = 0;
  std::uint16_t audio_port = 0;
  bool stored_hdr = false;                    // the stored stream settings' hdr
  std::optional<std::uint32_t> remembered;    // adapt_memory::hint for the target
  std::uint32_t auto_fps = 60;                // client_auto_fps, taken for every play
};

struct FirstRequest {
  quillory_core::service::wire::StreamReq req;
  quillory_core::adapt::controller::ControllerParams params;
  quillory_core::adapt::controller::Controller controller;
  std::uint32_t relay_cap = 0;  // kbps, 0 when not clamped; kept by the session loop
  std::optional<std::uint32_t> hint;  // the remembered start as used, for the log
};

// The request and the seeded controller. Logs "relayed session: clamped
// stream bitrate to per-session cap" (cap_kbps=, req_kbps=) when it clamps and
// "adaptive controller seeded" with the figures it settled on.
FirstRequest first_request(const FirstRequestInput& in, const Env& env = process_env());

}  // namespace quillory::play
