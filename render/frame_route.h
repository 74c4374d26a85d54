#pragma once

// Decoded frames on their way to the window: the decoded-frame queue between
// the decode thread and the presenter, the router that turns every decoded
// frame into one the presenter can draw, and the pure rules the presenter
// follows (pacing, placement, the EGL attributes of a DRM PRIME import).
//
//   // decode thread
//   FrameRouter router(candidate);
//   if (auto shown = router.prepare(decoded)) mbx().push(std::move(shown), state.QCAP);
//   // main thread
//   Rect r = place(FitMode::Letterbox, 1280, 720, 640, 480);  // {160, 0, 960, 720}
//
// The router runs on the decode thread and touches no GL state; the queue may
// be used from any thread.

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext_drm.h>
#include <libavutil/pixfmt.h>
}

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "render/decode.h"
#include "render/ffmpeg_ptr.h"
#include "render/state.h"

namespace quillory_render {

// The decoded-frame queue `MBX`: first in, first out, holding at most the
// capacity given at each push (older frames are dropped, never the newest).
// Each method locks once, for the push and trim, the take or the emptying.
class FrameQueue {
 public:
  void push(FramePtr frame, std::uint64_t capacity);
  // The pacing rule of one presentation turn: with `keep` frames allowed to
  // stay queued, drops from the front until at most `keep` remain, then takes
  // the front one. `keep_rule` gets the queue length and answers `keep`.
  template <typename KeepRule>
  FramePtr take_paced(KeepRule keep_rule) {
    std::lock_guard lock(mu_);
    const std::size_t keep = keep_rule(frames_.size());
    while (frames_.size() > keep) frames_.pop_front();
    if (frames_.empty()) return nullptr;
    FramePtr f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  void clear();
  std::size_t size() const;
  // Waits until a frame is queued or `limit` has passed; whether one is.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mu_;
  std::condition_variable pushed_;
  std::deque<FramePtr> frames_;  // guarded by mu_
};

// The process's one queue; never destroyed, like shared_state().
FrameQueue& mbx();

// The frames the queue may hold: QUILLORY_QCAP read as an unsigned decimal;
// below 3 gives 2, unset or unparsable the default 3.
std::uint64_t queue_capacity(const std::optional<std::string>& qcap);

// The pacer's memory: the queue lengths of the last 32 turns.
class Pacer {
 public:
  static constexpr std::size_t kTurns = 32;
  // Records `queued` (the queue length of this turn) and returns how many
  // frames may stay queued: 1 when every one of the last 32 turns found more
  // than one frame queued (latency is building up), else `ceil` (at least 1).
  // With pacing off nothing is recorded and the answer is 1.
  std::size_t keep(bool pace, std::size_t queued, std::uint64_t ceil);

 private:
  std::array<std::uint16_t, kTurns> lengths_{};
  std::uint64_t writes_ = 0;
};

// Where a w × h picture goes in a W × H window, GL window coordinates
// (y from the bottom, as the placement is symmetric the same numbers as
// from the top). 64-bit products, division truncating towards zero.
Rect place(FitMode mode, std::int32_t win_w, std::int32_t win_h, std::int32_t w, std::int32_t h);

// Chroma plane size of a planar or NV12 format, (0, 0) for other formats.
struct PlaneSize {
  std::int32_t w = 0, h = 0;
};
PlaneSize chroma_size(AVPixelFormat format, std::int32_t w, std::int32_t h);

// Whether a frame carries full-range ("JPEG") samples: the J formats, or any
// frame whose colour range says so.
bool full_range(AVPixelFormat format, AVColorRange range);

// DRM_FORMAT_MOD_INVALID: the exporter did not say how the planes are laid out.
inline constexpr std::uint64_t kDrmFormatModInvalid = 0x00ffffffffffffffULL;
// An EGL image takes at most three planes.
inline constexpr int kMaxDrmPlanes = 3;

// The attribute list (ending with EGL_NONE) that imports `desc` as a w × h
// EGL image with EGL_LINUX_DMA_BUF_EXT: the first layer's format, then per
// plane (up to three; a plane whose object index is out of range is skipped,
// and the PLANE0/1/2 names follow the plane's own index) its fd, offset and
// pitch, and the modifier when it is not kDrmFormatModInvalid. `clamped` is
// set when the layer had more than three planes.
std::vector<std::int32_t> drm_egl_attribs(const AVDRMFrameDescriptor& desc, std::int32_t w, std::int32_t h,
                                          bool* clamped = nullptr);

// What the router does with a decoded frame.
enum class Route : std::uint8_t {
  Pass,      // displayable or DRM PRIME: shown as it is
  Map,       // hardware frame: map to DRM PRIME
  ReadBack,  // hardware frame: copy into NV12
  Drop,      // nothing the presenter could show
};

// The router's rule as a table lookup: a frame of `format` from `candidate`,
// given whether mapping is disabled (VAAPI) or has failed before.
Route route_for(AVPixelFormat format, const decode::Candidate& candidate, bool map_disabled, bool map_failed);

// Hands decoded frames on in a drawable form. One per opened decoder.
// Decode thread only.
class FrameRouter {
 public:
  explicit FrameRouter(const decode::Candidate& candidate);
  // A frame the presenter can draw, or nothing. `frame` is emptied either way.
  FramePtr prepare(AVFrame* frame);

 private:
  FramePtr read_back(AVFrame* frame);

  const decode::Candidate* candidate_;
  bool map_disabled_;
  bool map_failed_ = false;
  bool warned_ = false;
};

}  // namespace quillory_render
