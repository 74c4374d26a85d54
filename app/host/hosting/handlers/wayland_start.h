#pragma once

// The Wayland and KMS start of a host stream. No encoder program runs: the
// desktop service grabs and encodes (KMS), or the in-process Wayland capture
// runs a pipeline from the desktop's screen cast. The start settles frame
// rate, size, bitrate, GStreamer encoder and virtual screen, sends the
// summary line, registers the start with the session's LinuxCaptureState and
// starts the capture task on the runtime; the task stops the previous
// capture, tries the service's KMS capture when it is wanted, falls back to
// the in-process capture, installs the new capture unless a newer start (or
// the session's end) overtook it, and reports the result in the session list.
//
//   wayland_start::start(ctx, request, dest, cfg);   // blocking: the blocking pool
//
// The rules are pure functions below. Backends holds what the start reaches
// outside this process, so that tests can stand in for each.
// Log target quillory_app::host::handlers.
// Thread-safety: start() blocks (the first validation of the GStreamer
// encoders, the panel rate); the capture task runs on ctx.runtime.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/host/hosting/handlers/stream_context/stream_context.h"
#include "app/host/hosting/handlers/x11_start.h"
#include "app/host/hosting/linux_capture.h"
#include "app/shared/process/gst_encoders.h"
#include "app/shared/state/stream_cfg.h"
#include "core/capture/wayland.h"
#include "core/pipeline/types.h"

namespace quillory::host::handlers::wayland_start {

namespace pipeline = quillory_core::pipeline;
namespace capture = quillory_core::capture;

inline constexpr std::string_view kKmsDetail = "KMS · screen + control";
inline constexpr std::string_view kWaylandDetail = "Wayland · ekran + kontrol";  // not looked up in the catalogue
inline constexpr std::string_view kFailedPrefix = "Wayland capture failed: ";
// How often a start waiting in the desktop's sharing dialog checks whether it was overtaken.
inline constexpr std::chrono::milliseconds kOvertakenCheck{200};
// The error of the in-process start while this build has none.
inline constexpr std::string_view kNoInProcessCapture = "the in-process Wayland capture is not available in this build";

// The request's rate (else the configured one) capped by a lower panel rate;
// 0 gives 60 and 1 to 15 give 15. No environment bound here.
std::uint32_t effective_fps(std::uint32_t wanted, std::optional<std::uint32_t> panel_hz);

// A virtual screen's or the KMS capture's side: 0 gives `fallback`, any other
// value is raised to at least 320 and rounded down to even.
std::uint32_t screen_side(std::uint32_t side, std::uint32_t fallback);
x11_start::Size screen_size(std::uint32_t width, std::uint32_t height);

struct EncoderChoice {
  pipeline::GstEncoder family = pipeline::GstEncoder::X264;
  pipeline::VCodec codec = pipeline::VCodec::H264;
  std::string part;  // encoder, parser and payloader; the encoder is named "venc"
};
// pick_gst over the validated families (X264 included), else X264 with
// H.264; the encoder part for it, else the X264 H.264 one.
EncoderChoice choose_encoder(const std::vector<process::ValidatedGstEncoder>& validated, std::string_view preferred,
                             std::string_view codec, std::uint32_t kbps, std::uint32_t fps,
                             wire::LossRecovery recovery);

// What the service's KMS capture is asked.
struct KmsRequest {
  std::uint32_t width = 0, height = 0, fps = 0, kbps = 0;
  std::string url;  // "rtp://127.0.0.1:<port>"
  bool low_latency = false;
};

using WaylandStarter =
    std::function<boost::asio::awaitable<std::expected<capture::Started, std::string>>(capture::StartRequest)>;
// Blocks; runs on the blocking pool. The error text when the service refused or was unreachable.
using KmsStarter = std::function<std::expected<linux_capture::LinuxCapture::Kms, std::string>(const KmsRequest&)>;
// The "stream" line of the session list.
using Reporter = std::function<void(const std::string& peer, std::uint64_t sid, const std::string& detail)>;

struct Backends {
  WaylandStarter wayland;
  KmsStarter kms;
  std::function<bool()> kms_wanted;
  std::function<bool()> has_monitor;
  std::function<std::vector<process::ValidatedGstEncoder>()> encoders;
  std::function<std::optional<std::uint32_t>()> panel_hz;
  Reporter report;  // empty: report_stream on the context's app (none without one)

  // This machine's: the in-process capture start, the service at `socket`,
  // sysfs, the validated encoders, the panel rate.
  static Backends system(const std::filesystem::path& socket = quillory_desktop_helper::unix::kSocketPath);
};

// The in-process capture's start that Backends::system() uses.
boost::asio::awaitable<std::expected<capture::Started, std::string>> in_process_start(capture::StartRequest request);

// One start; see the top of this file. Its generation number, or 0 when the
// context has no capture state or runtime (nothing is started then).
std::uint64_t start(StreamContext& ctx, const wire::StreamReq& request, const MediaDest& dest,
                    const state::StreamCfg& cfg, Backends backends = Backends::system());

}  // namespace quillory::host::handlers::wayland_start
