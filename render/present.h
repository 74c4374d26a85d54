#pragma once

// The presenter: takes at most one decoded frame per presentation turn from
// the frame queue, uploads (or imports) it and draws it scaled into the
// window; publishes where the picture lies, keeps the playback statistics
// and announces the picture size ("vidsink-dims <w>x<h>").
//
//   auto presenter = Presenter::create(egl_display);   // GL context current
//   bool drew = presenter->draw(state, mbx(), win_w, win_h);
//
// Main thread only: every method needs the GL context current on the caller.

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "render/frame_route.h"
#include "render/state.h"

namespace quillory_render {

// Colour conversion of a YUV picture: offset and scale of luma, scale of chroma.
struct YuvRange {
  float luma_offset, luma_scale, chroma_scale;
};
// BT.709 limited range (16..235 luma, 16..240 chroma) and full range.
inline constexpr YuvRange kLimitedRange{16.0f / 255.0f, 255.0f / 219.0f, 255.0f / 224.0f};
inline constexpr YuvRange kFullRange{0.0f, 1.0f, 1.0f};

class Presenter {
 public:
  static std::unique_ptr<Presenter> create(EGLDisplay display);
  ~Presenter();
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  // One turn: takes a frame under pacing, draws the current frame into a
  // win_w × win_h window and returns whether a frame was drawn. Nothing is
  // drawn (false) before the first frame or after a failed DRM import.
  bool draw(RendererState& state, FrameQueue& queue, std::int32_t win_w, std::int32_t win_h);

  // The same turn in two steps, for a caller that may put the picture on the
  // window itself: `next` takes a frame under pacing, announces it and places
  // it (false before the first frame); `draw_current` then draws it with GL
  // (false when it cannot be drawn, which drops it).
  bool next(RendererState& state, FrameQueue& queue, std::int32_t win_w, std::int32_t win_h);
  bool draw_current(RendererState& state);

  // The current frame (null before the first) and where `next` placed it,
  // GL window coordinates.
  const AVFrame* frame() const { return current_.get(); }
  Rect placed() const { return placed_; }

  // Drops the current frame and forgets the announced size (after `show`).
  void reset();

  // A turn that draws nothing: keeps the playback statistics going.
  void tick(RendererState& state) { update_stats(state); }

  // Whether the last draw took a new frame from the queue, and its time stamp.
  bool drew_new() const { return drew_new_; }
  std::int64_t current_pts() const;

  // Whether a frame is current (drawn again by the next turn without a new one).
  bool has_frame() const { return current_ != nullptr; }

 private:
  explicit Presenter(EGLDisplay display);
  void take_frame(RendererState& state, FrameQueue& queue);
  void announce(RendererState& state);
  bool bind_textures();
  bool import_drm();
  void upload_planes(int planes);
  void upload_plane(int index, const std::uint8_t* data, int linesize, int w, int h, GLenum format, int bytes_pp,
                    bool fresh);
  // Nearest sampling of the luma plane when the picture is drawn at its own
  // size (every pixel then falls on a texel's centre, so it is the same
  // picture for less work), linear otherwise.
  void filter_luma(bool one_to_one);
  void draw_quad(GLuint program, const Rect& r, std::int32_t win_h);
  void update_stats(RendererState& state);

  EGLDisplay display_;
  GLuint prog_ext_ = 0, prog_planar_ = 0, prog_nv12_ = 0;
  GLuint tex_ext_ = 0;
  GLuint tex_[3] = {};
  GLint luma_filter_ = GL_LINEAR;  // tex_[0]'s filters
  GLuint vbo_ = 0;
  PFNEGLCREATEIMAGEKHRPROC create_image_ = nullptr;
  PFNEGLDESTROYIMAGEKHRPROC destroy_image_ = nullptr;
  PFNGLEGLIMAGETARGETTEXTURE2DOESPROC image_target_ = nullptr;
  EGLImageKHR image_ = EGL_NO_IMAGE_KHR;  // this draw's import

  FramePtr current_;
  bool uploaded_ = false;  // the plane textures hold current_
  bool drew_new_ = false;  // the last draw's frame came from the queue
  struct Upload {
    int w, h, format;
  };
  std::optional<Upload> last_upload_;
  std::vector<std::uint8_t> scratch_;  // a padded plane's rows, without GL_EXT_unpack_subimage
  bool row_length_ = false;             // GL_UNPACK_ROW_LENGTH_EXT is there
  std::int32_t announced_w_ = 0, announced_h_ = 0;
  Rect placed_;
  GLuint current_program_ = 0;

  Pacer pacer_;
  using Clock = std::chrono::steady_clock;
  Clock::time_point window_start_, last_shown_;
  std::uint64_t shown_ = 0, shown_at_window_start_ = 0;
  double max_gap_ms_ = 0;
};

}  // namespace quillory_render
