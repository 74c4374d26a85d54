#pragma once

// The decode side of the renderer: its stop flag and the requests the control
// thread hands it (loss holds and switches to another stream).
//
//   video::hold_for_ms(state, 500, mono_ms());        // `hold 500`
//   video::request_reopen(state, "/tmp/v.sdp", now);  // `reopen /tmp/v.sdp`
//
// The decode loop itself (opening the stream, the frame queue, the hold and
// switch handling) is in render/video_receive.h.

#include <atomic>
#include <cstdint>
#include <string>

#include "render/state.h"

namespace quillory_render::video {

// Ends decoding. Set by SIGINT/SIGTERM, a window close and the end of the
// presentation loop; lock-free so the signal handler may set it.
inline std::atomic<bool> STOP{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// A switch waits this long for the new stream's first key frame before the
// stream is opened once more without a deadline.
inline constexpr std::uint64_t kSwitchDeadlineMs = 6000;

// Stores the path in REOPEN_SDP, raises REOPEN and SWITCHING and sets the
// switch deadline to now + kSwitchDeadlineMs. Control thread.
void request_reopen(RendererState& state, std::string sdp_path, std::uint64_t now_ms);

// Starts a loss hold of `ms` (0 counts as 1) unless one is still running; a
// running hold is neither extended nor shortened. Control thread.
void hold_for_ms(RendererState& state, std::uint64_t ms, std::uint64_t now_ms);

}  // namespace quillory_render::video
