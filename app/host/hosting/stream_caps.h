#pragma once

// The host's answer to a viewer's QueryStreamCaps: its displays, the session
// features it offers, the video encoders it can use and the codecs it can
// produce. The start-up probe's LocalCaps is used when it is there; until it
// is, the answer is worked out from the (cached) validated encoders, one way
// under Wayland and another under X11.
//
//   auto features = host::media_features();          // then terminal, forward
//   wire::StreamCaps caps = host::stream_caps(state, sid, std::move(features));
//
// Blocking: without LocalCaps it may run test encodes the first time. The
// receive loop calls it from blocking work, never on a runtime worker; the
// AppState locks are each held only while copying.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shared/process/gst_encoders.h"
#include "app/shared/process/validated.h"
#include "app/shared/state/state.h"
#include "core/pipeline/command.h"
#include "core/service/wire.h"

namespace quillory::host {

namespace wire = quillory_core::service::wire;

// Where the answer looks when no LocalCaps is stored; tests put stand-ins here.
struct CapsProbes {
  std::optional<bool> wayland;  // none: quillory_core::capture::is_wayland()
  std::string ffmpeg;           // companion lookup of "ffmpeg"
  process::EncoderProbeCache* ffmpeg_cache = &process::encoder_probe_cache();
  std::function<std::vector<process::ValidatedGstEncoder>()> gst;        // validated_gst_encoders
  std::function<std::vector<quillory_core::pipeline::LinuxDisplay>()> displays;  // linux_displays
  static CapsProbes system();
};

// The answer for session `sid`. `features` is what the host offers any
// session (media_features and the terminal and forward additions); a session
// admitted with files blocked loses "drop", "terminal" and "drag-out".
// `codecs` holds "av1", "h265", "h264" in that order, "h264" always;
// `encoders` is never empty (["software"] when nothing better is known);
// display i has index i.
wire::StreamCaps stream_caps(state::AppState& state, std::uint64_t sid, std::vector<std::string> features,
                             const CapsProbes& probes = CapsProbes::system());

}  // namespace quillory::host
