#pragma once

// Presenting without the X connection's socket for software GL: llvmpipe's
// buffer swap sends the whole window (megabytes a frame) down the socket
// with XPutImage. Where the renderer is such a rasterizer and the X server
// shares memory with us, each turn draws into an off-screen framebuffer
// instead, reads it back once and puts it on the window from a shared
// memory segment (MIT-SHM).
//
//   auto shm = ShmPresenter::create(window.display, window.window, window.visual, window.depth);  // may be null
//   if (shm) shm->begin(w, h);                  // before the turn's draws
//   if (!shm || !shm->present()) eglSwapBuffers(…);
//
// When nothing is drawn over the picture, a decoded frame can skip GL
// altogether: `show` converts it (BT.709, its own range) and scales it
// straight into the segment, letterboxed in black like the drawn picture.
//
//   if (!shm->show(*frame, rect, w, h)) { /* draw it with GL as above */ }
//
// A put is flushed, not waited for: the server shows it while the next turn
// draws.
//
// Main thread, with the GL context current.

extern "C" {
#include <libavutil/frame.h>
}

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "render/state.h"

struct SwsContext;

namespace quillory_render::linux {

class ShmPresenter {
 public:
  // Nothing when the GL renderer is hardware, the visual is not 24-bit
  // BGRX/BGRA, or the server has no shared memory with this process.
  static std::unique_ptr<ShmPresenter> create(Display* display, ::Window window, ::Visual* visual, int depth);
  ~ShmPresenter();
  ShmPresenter(const ShmPresenter&) = delete;
  ShmPresenter& operator=(const ShmPresenter&) = delete;

  // Binds the off-screen framebuffer at `width` × `height` (made again on a
  // change of size); false when it cannot be made (draws then go to the window).
  bool begin(int width, int height);
  // Reads the turn's picture back and shows it; false when it could not
  // (the caller swaps instead).
  bool present();

  // Puts `frame` on the win_w × win_h window at `rect` (GL window
  // coordinates, y from the bottom) with black around it, without GL; false
  // when it cannot (a hardware frame, a format or placement it does not
  // take), and the caller draws instead.
  bool show(const AVFrame& frame, Rect rect, int win_w, int win_h);

 private:
  ShmPresenter() = default;
  struct Segment;
  bool make_images(int width, int height);
  static std::unique_ptr<Segment> make_segment(Display* display, ::Visual* visual, int depth, int width, int height);
  static void free_segment(Display* display, std::unique_ptr<Segment>& segment);
  void free_images();
  // The off-screen framebuffer and its colour target, bound; false when incomplete.
  bool make_target(int width, int height);
  void free_target();
  // Shows segment `at` on the window, flushed, and turns to the other one.
  void put(int at);

  Display* display_ = nullptr;
  ::Window window_ = 0;
  ::Visual* visual_ = nullptr;
  int depth_ = 0;
  GC gc_ = nullptr;
  bool bgra_read_ = false;  // GL_EXT_read_format_bgra
  // GL_ANGLE_pack_reverse_row_order as well: the read-back goes into the
  // segment as it is, with no flip of the rows on our side.
  bool top_down_read_ = false;
  // GL_EXT_texture_format_BGRA8888 as well: the turn is drawn into a BGRA
  // texture, the order the read-back asks for (cleared when the driver
  // cannot draw into one).
  bool bgra_target_ = false;
  int w_ = 0, h_ = 0;
  unsigned fbo_ = 0, color_ = 0, bgra_texture_ = 0;  // the target: the BGRA texture or an RGBA renderbuffer
  bool bound_ = false;
  // Two segments in turn: the server copies one while the next turn fills
  // the other; a segment is written again only after a round trip has
  // shown its last put done.
  std::unique_ptr<Segment> segments_[2];
  int next_ = 0;
  bool pending_[2] = {false, false};
  // `show`'s converter and the geometry each segment's black border was
  // last filled for (filled again only on a change).
  SwsContext* sws_ = nullptr;
  struct Conversion {
    int w = 0, h = 0, format = -1;
    bool full = false;
    int out_w = 0, out_h = 0;
    bool operator==(const Conversion&) const = default;
  };
  Conversion conversion_;
  struct Border {
    int win_w = 0, win_h = 0, x = 0, top = 0, w = 0, h = 0;
    bool operator==(const Border&) const = default;
  };
  Border border_[2];
  std::vector<std::uint8_t> rows_;  // the read-back, bottom row first (without top_down_read_)
};

}  // namespace quillory_render::linux
