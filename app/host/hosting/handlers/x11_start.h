#pragma once

// The X11 encoder start of a host stream: ends the previous stream's
// encoders, settles frame rate, size, bitrate, encoder and codec, and starts
// exactly one of a validated GStreamer hardware child, the in-process encoder
// (libav::LibavHost) or the ffmpeg command line with its fallback
// candidates; then announces the stream (Stats, DisplayRotation, host audio,
// the "stream" session event).
//
//   x11_start::start(ctx, request, dest, cfg);   // blocking: the blocking pool
//
// The rules are pure functions below so that their tables can be checked on
// their own. Log target quillory_app::host::handlers.
// Thread-safety: start() blocks (drains children, stops an in-process
// encoder, runs `ffmpeg -encoders` and the first-time validation, waits up
// to 5 s for a new in-process encoder); call it from a blocking-pool or plain
// thread while the session's receive loop awaits it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/host/hosting/handlers/stream_context/stream_context.h"
#include "app/shared/process/candidates.h"
#include "app/shared/state/stream_cfg.h"
#include "app/shared/util/xrandr.h"
#include "core/pipeline/types.h"

namespace quillory::host::handlers::x11_start {

namespace pipeline = quillory_core::pipeline;

inline constexpr char kLogTarget[] = "quillory_app::host::handlers";
inline constexpr std::uint32_t kDefaultFps = 60;
inline constexpr std::uint32_t kMinFps = 15;
inline constexpr std::uint32_t kDefaultWidth = 1280;
inline constexpr std::uint32_t kDefaultHeight = 720;
inline constexpr std::uint32_t kMinSide = 320;
inline constexpr int kRtpPacketSize = 1200;

// QUILLORY_MAX_FPS: a decimal u32 with an optional leading "+"; anything
// else (or none) is no bound.
std::optional<std::uint32_t> max_fps_bound(std::optional<std::string_view> text);

// The wanted rate (request, else configured) capped by a lower panel rate
// and the bound; 0 gives kDefaultFps, 1 to 15 give kMinFps.
std::uint32_t effective_fps(std::uint32_t wanted, std::optional<std::uint32_t> panel_hz,
                            std::optional<std::uint32_t> bound);

struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// The size bound: both sides replaced by the display's when either exceeds it; then
// 0 gives 1280 × 720 and other sides are raised to at least 320. Not rounded.
Size display_bound(Size wanted, std::optional<util::DisplaySize> display);

// The FFmpeg output size: `bounded` without a usable source size, else the
// source scaled by min(w / sw, h / sh, 1), each side truncated, made even
// and at least 2.
Size output_size(Size bounded, std::optional<std::pair<std::uint32_t, std::uint32_t>> source);

// The viewer's decoders: when `decode_codecs` is not empty and none maps to
// `codec`, H.264 if some entry is neither "h265" nor "av1", else the first
// entry's codec.
pipeline::VCodec viewer_codec(pipeline::VCodec codec, const std::vector<std::string>& decode_codecs);

// Whether the GStreamer path is tried: preferred "rkmpp", or the chosen
// encoder is Software and the preferred text is not "software".
bool gst_path_wanted(std::string_view preferred, pipeline::HwEncoder chosen);

// "gdigrab", "ddagrab", "avfoundation" name their methods; anything else is X11grab.
pipeline::CaptureMethod capture_method(std::string_view configured);

// The ffmpeg candidates: the chosen encoder, then every other detected
// family offering `codec` in the order Nvenc, Amf, Qsv, Vaapi, Vulkan,
// VideoToolbox, MediaFoundation, Rkmpp, Software, then Software when it
// offers the codec and is not listed yet; at most process::kMaxCandidates.
process::Candidates candidates(pipeline::HwEncoder chosen, pipeline::CaptureMethod capture, pipeline::VCodec codec,
                               std::string_view encoders_text);

// QUILLORY_KMS: "1" yes, "0" no, else when the request asks for game mode or
// an external cursor.
bool kms_wish(std::optional<std::string_view> env, const wire::StreamReq& request);

// The encoder part with the meter's identity element behind the encoder
// element (after the first " ! ").
std::string with_meter_element(std::string_view encoder_part);

// One start; see the top of this file.
void start(StreamContext& ctx, const wire::StreamReq& request, const MediaDest& dest, const state::StreamCfg& cfg);

}  // namespace quillory::host::handlers::x11_start
