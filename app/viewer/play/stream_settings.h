#pragma once

// The stream request of a running play with the user's manual locks, and the
// folding of a live settings change (state::Restream) into it. The play loop
// owns one, applies each change from its restream queue and then sends the
// whole request to the host.
//
//   play::stream_settings::StreamSettings s(first.req);           // base rate = its bitrate
//   s.apply(state::Restream(state::restream::Bitrate{20000}), controller);
//   co_await client::request_stream(t, s.request);
//
// Plain value owned by one task; no lock.

#include <cstdint>
#include <optional>

#include "app/shared/state/play_session.h"
#include "core/adapt/controller.h"
#include "core/service/wire.h"

namespace quillory::play::stream_settings {

struct StreamSettings {
  StreamSettings() = default;
  // `cap_kbps`: the relay's clamp of the play (0: none).
  explicit StreamSettings(quillory_core::service::wire::StreamReq req, std::uint32_t cap_kbps = 0)
      : request(std::move(req)), base_rate(request.bitrate_kbps), cap(cap_kbps) {}
  // The same, for a play whose `controller` is where the request was made:
  // a request made at the controller's first ladder point asks for the
  // host's own size (0 × 0) or the size the start chose, not the point's,
  // and automatic mode returns to that request while the controller stays
  // at its first point.
  StreamSettings(quillory_core::service::wire::StreamReq req, std::uint32_t cap_kbps,
                 const quillory_core::adapt::controller::Controller& controller)
      : StreamSettings(std::move(req), cap_kbps) {
    if (controller.index() == 0)
      first_point = Size{.width = request.width, .height = request.height, .fps = request.fps};
  }

  // What the start asked for at the controller's first ladder point.
  struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
  };

  quillory_core::service::wire::StreamReq request;
  std::optional<Size> first_point;  // none: the play started lower, or without a controller
  std::uint32_t base_rate = 0;  // kbps restored when a manual rate is cleared
  std::uint32_t cap = 0;        // kbps, 0 = none; a manual rate above it is lowered to it
  bool resolution_lock = false;
  bool fps_lock = false;
  bool rate_lock = false;  // the adaptive bitrate leaves the rate alone

  // Folds `change` into the request (and, for size, frame rate and rate,
  // into `controller`):
  // - Resolution (w, h): locked only when both are non-zero; unlocked takes
  //   the controller's current point (and its fps unless the fps is locked),
  //   or first_point while the controller is at its first point;
  // - Fps f: locked when f ≠ 0; 0 takes the current point's fps (first_point's
  //   at the first point);
  // - Bitrate 0 restores the base rate; k ≠ 0 (min(k, cap) with a cap)
  //   locks it, the first one after automatic mode keeping the rate it
  //   replaces as the base;
  // - Encoder, Codec, Quality, Audio, Window, Adapt set their fields;
  //   Monitor sets the display and clears a window target.
  // Audio, Monitor, Window and Adapt are logged.
  void apply(const state::Restream& change, quillory_core::adapt::controller::Controller& controller);

 private:
  Size automatic_size(const quillory_core::adapt::controller::Controller& controller) const;
};

}  // namespace quillory::play::stream_settings
