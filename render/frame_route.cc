#include "render/frame_route.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "render/output.h"
#include "render/words.h"

namespace quillory_render {

void FrameQueue::push(FramePtr frame, std::uint64_t capacity) {
  std::deque<FramePtr> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
    while (frames_.size() > capacity) {
      dropped.push_back(std::move(frames_.front()));
      frames_.pop_front();
    }
  }
  pushed_.notify_one();
}

bool FrameQueue::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return pushed_.wait_for(lock, limit, [&] { return !frames_.empty(); });
}

void FrameQueue::clear() {
  std::deque<FramePtr> old;
  {
    std::lock_guard lock(mu_);
    old.swap(frames_);
  }
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

FrameQueue& mbx() {
  static FrameQueue* const queue = new FrameQueue;  // never destroyed (see the header)
  return *queue;
}

std::uint64_t queue_capacity(const std::optional<std::string>& qcap) {
  if (!qcap) return kDefaultQcap;
  const auto v = words::parse_unsigned(*qcap);
  if (!v) return kDefaultQcap;
  return *v < 3 ? 2 : *v;
}

std::size_t Pacer::keep(bool pace, std::size_t queued, std::uint64_t ceil) {
  if (!pace) return 1;
  lengths_[writes_++ % kTurns] = static_cast<std::uint16_t>(std::min<std::size_t>(queued, 65535));
  const auto smallest = *std::min_element(lengths_.begin(), lengths_.end());
  if (smallest > 1) return 1;
  return static_cast<std::size_t>(std::max<std::uint64_t>(ceil, 1));
}

Rect place(FitMode mode, std::int32_t W, std::int32_t H, std::int32_t w, std::int32_t h) {
  if (w < 1 || h < 1 || mode == FitMode::Stretch) return {0, 0, W, H};
  if (mode == FitMode::Original) return {(W - w) / 2, (H - h) / 2, w, h};
  const std::int64_t ph = std::int64_t{h} * W / w;
  std::int32_t width = W, height = static_cast<std::int32_t>(ph);
  if (H < ph) {
    width = static_cast<std::int32_t>(std::int64_t{w} * H / h);
    height = H;
  }
  return {(W - width) / 2, (H - height) / 2, width, height};
}

PlaneSize chroma_size(AVPixelFormat f, std::int32_t w, std::int32_t h) {
  switch (f) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_NV12: return {(w + 1) / 2, (h + 1) / 2};
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: return {(w + 1) / 2, h};
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P: return {w, h};
    default: return {};
  }
}

bool full_range(AVPixelFormat f, AVColorRange range) {
  return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
         range == AVCOL_RANGE_JPEG;
}

std::vector<std::int32_t> drm_egl_attribs(const AVDRMFrameDescriptor& desc, std::int32_t w, std::int32_t h,
                                          bool* clamped) {
  struct PlaneNames {
    EGLint fd, offset, pitch, mod_lo, mod_hi;
  };
  static constexpr PlaneNames kNames[kMaxDrmPlanes] = {
      {EGL_DMA_BUF_PLANE0_FD_EXT, EGL_DMA_BUF_PLANE0_OFFSET_EXT, EGL_DMA_BUF_PLANE0_PITCH_EXT,
       EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT},
      {EGL_DMA_BUF_PLANE1_FD_EXT, EGL_DMA_BUF_PLANE1_OFFSET_EXT, EGL_DMA_BUF_PLANE1_PITCH_EXT,
       EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT},
      {EGL_DMA_BUF_PLANE2_FD_EXT, EGL_DMA_BUF_PLANE2_OFFSET_EXT, EGL_DMA_BUF_PLANE2_PITCH_EXT,
       EGL_DMA_BUF_PLANE2_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE2_MODIFIER_HI_EXT},
  };
  std::vector<std::int32_t> a;
  const AVDRMLayerDescriptor& layer = desc.layers[0];
  a.insert(a.end(), {EGL_LINUX_DRM_FOURCC_EXT, static_cast<std::int32_t>(layer.format), EGL_WIDTH, w, EGL_HEIGHT, h});
  if (clamped) *clamped = layer.nb_planes > kMaxDrmPlanes;
  const int planes = std::clamp(layer.nb_planes, 0, kMaxDrmPlanes);
  for (int i = 0; i < planes; ++i) {
    const AVDRMPlaneDescriptor& p = layer.planes[i];
    if (p.object_index < 0 || p.object_index >= desc.nb_objects || p.object_index > 3) continue;
    const AVDRMObjectDescriptor& obj = desc.objects[p.object_index];
    const PlaneNames& n = kNames[i];
    a.insert(a.end(), {n.fd, obj.fd, n.offset, static_cast<std::int32_t>(p.offset), n.pitch,
                       static_cast<std::int32_t>(p.pitch)});
    if (obj.format_modifier != kDrmFormatModInvalid) {
      a.insert(a.end(), {n.mod_lo, static_cast<std::int32_t>(obj.format_modifier & 0xffffffffu), n.mod_hi,
                         static_cast<std::int32_t>(obj.format_modifier >> 32)});
    }
  }
  a.push_back(EGL_NONE);
  return a;
}

Route route_for(AVPixelFormat format, const decode::Candidate& c, bool map_disabled, bool map_failed) {
  if (decode::displayable(format) || format == AV_PIX_FMT_DRM_PRIME) return Route::Pass;
  if (c.tier != decode::Tier::Hwaccel || format != c.hw_format) return Route::Drop;
  if (!map_disabled && !map_failed) return Route::Map;
  return Route::ReadBack;
}

FrameRouter::FrameRouter(const decode::Candidate& candidate)
    : candidate_(&candidate), map_disabled_(candidate.device == AV_HWDEVICE_TYPE_VAAPI) {}

FramePtr FrameRouter::prepare(AVFrame* frame) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  switch (route_for(format, *candidate_, map_disabled_, map_failed_)) {
    case Route::Pass: {
      FramePtr out(av_frame_alloc());
      if (out) av_frame_move_ref(out.get(), frame);
      av_frame_unref(frame);
      return out;
    }
    case Route::Map: {
      FramePtr out(av_frame_alloc());
      if (out) {
        out->format = AV_PIX_FMT_DRM_PRIME;
        if (av_hwframe_map(out.get(), frame, AV_HWFRAME_MAP_READ) >= 0) {
          av_frame_unref(frame);
          return out;
        }
      }
      map_failed_ = true;
      diag("hwframe map to DRM_PRIME unavailable \u2014 using readback");
      break;
    }
    case Route::ReadBack: break;
    case Route::Drop: av_frame_unref(frame); return nullptr;
  }
  FramePtr out = read_back(frame);
  av_frame_unref(frame);
  return out;
}

FramePtr FrameRouter::read_back(AVFrame* frame) {
  FramePtr out(av_frame_alloc());
  if (!out) return nullptr;
  out->format = AV_PIX_FMT_NV12;
  if (av_hwframe_transfer_data(out.get(), frame, 0) < 0) {
    av_frame_unref(out.get());
    if (av_hwframe_transfer_data(out.get(), frame, 0) < 0) return nullptr;
  }
  const auto format = static_cast<AVPixelFormat>(out->format);
  if (decode::displayable(format)) {
    av_frame_copy_props(out.get(), frame);
    return out;
  }
  if (!warned_) {
    warned_ = true;
    diag(fmt::format("readback format {} not displayable \u2014 skipping frames", static_cast<int>(format)));
  }
  return nullptr;
}

}  // namespace quillory_render
