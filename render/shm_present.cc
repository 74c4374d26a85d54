#include "render/shm_present.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "render/frame_route.h"
#include "render/output.h"

namespace quillory_render::linux {

struct ShmPresenter::Segment {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;
};

namespace {

bool g_attach_failed = false;
int note_attach_error(Display*, XErrorEvent*) {
  g_attach_failed = true;
  return 0;
}

bool software_gl() {
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  if (!renderer) return false;
  const std::string_view r(renderer);
  return r.find("llvmpipe") != std::string_view::npos || r.find("softpipe") != std::string_view::npos ||
         r.find("Software Rasterizer") != std::string_view::npos;
}

bool has_extension(const char* name) {
  const auto* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  return ext && std::string_view(ext).find(name) != std::string_view::npos;
}

}  // namespace

std::unique_ptr<ShmPresenter> ShmPresenter::create(Display* display, ::Window window, ::Visual* visual, int depth) {
  if (!display || !visual || !software_gl() || !XShmQueryExtension(display)) return nullptr;
  if ((depth != 24 && depth != 32) || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
      visual->blue_mask != 0xff || ImageByteOrder(display) != LSBFirst) {
    return nullptr;
  }
  std::unique_ptr<ShmPresenter> p(new ShmPresenter);
  p->display_ = display;
  p->window_ = window;
  p->visual_ = visual;
  p->depth_ = depth;
  p->bgra_read_ = has_extension("GL_EXT_read_format_bgra");
  p->top_down_read_ = p->bgra_read_ && has_extension("GL_ANGLE_pack_reverse_row_order");
  p->bgra_target_ = p->bgra_read_ && has_extension("GL_EXT_texture_format_BGRA8888");
  p->gc_ = XCreateGC(display, window, 0, nullptr);
  if (!p->make_images(64, 64)) return nullptr;  // the server shares memory with us
  return p;
}

ShmPresenter::~ShmPresenter() {
  sws_freeContext(sws_);
  free_target();
  free_images();
  if (gc_) XFreeGC(display_, gc_);
}

void ShmPresenter::free_segment(Display* display, std::unique_ptr<Segment>& seg) {
  if (!seg) return;
  if (seg->attached) {
    XShmDetach(display, &seg->info);
    XSync(display, False);
  }
  if (seg->image) {
    seg->image->data = nullptr;  // the segment's memory is not Xlib's to free
    XDestroyImage(seg->image);
  }
  if (seg->info.shmaddr) shmdt(seg->info.shmaddr);
  seg.reset();
}

void ShmPresenter::free_images() {
  for (auto& seg : segments_) free_segment(display_, seg);
  pending_[0] = pending_[1] = false;
  border_[0] = border_[1] = Border{};
}

std::unique_ptr<ShmPresenter::Segment> ShmPresenter::make_segment(Display* display, ::Visual* visual, int depth,
                                                                  int width, int height) {
  auto seg = std::make_unique<Segment>();
  seg->image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &seg->info,
                               static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!seg->image) return nullptr;
  const std::size_t bytes = static_cast<std::size_t>(seg->image->bytes_per_line) * static_cast<std::size_t>(height);
  seg->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (seg->info.shmid < 0) {
    XDestroyImage(seg->image);  // no data yet
    return nullptr;
  }
  seg->info.shmaddr = static_cast<char*>(shmat(seg->info.shmid, nullptr, 0));
  if (seg->info.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(seg->info.shmid, IPC_RMID, nullptr);
    XDestroyImage(seg->image);  // no data yet
    return nullptr;
  }
  seg->image->data = seg->info.shmaddr;
  seg->info.readOnly = False;
  XSync(display, False);
  g_attach_failed = false;
  auto* previous = XSetErrorHandler(note_attach_error);
  seg->attached = XShmAttach(display, &seg->info) != 0;
  XSync(display, False);
  XSetErrorHandler(previous);
  shmctl(seg->info.shmid, IPC_RMID, nullptr);  // freed once both sides detach
  if (!seg->attached || g_attach_failed) {
    seg->attached = false;
    free_segment(display, seg);
    return nullptr;
  }
  return seg;
}

bool ShmPresenter::make_images(int width, int height) {
  free_images();
  for (auto& seg : segments_) {
    seg = make_segment(display_, visual_, depth_, width, height);
    if (!seg) {
      free_images();
      return false;
    }
  }
  next_ = 0;
  return true;
}

void ShmPresenter::free_target() {
  if (fbo_) glDeleteFramebuffers(1, &fbo_);
  if (color_) glDeleteRenderbuffers(1, &color_);
  if (bgra_texture_) glDeleteTextures(1, &bgra_texture_);
  fbo_ = color_ = bgra_texture_ = 0;
}

bool ShmPresenter::make_target(int width, int height) {
  glGenFramebuffers(1, &fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  if (bgra_target_) {
    // Drawn in the byte order X keeps, the read-back is a plain copy instead
    // of a swap of red and blue in every pixel.
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGenTextures(1, &bgra_texture_);
    glBindTexture(GL_TEXTURE_2D, bgra_texture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, width, height, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, bgra_texture_, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) return true;
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glDeleteTextures(1, &bgra_texture_);
    bgra_texture_ = 0;
    bgra_target_ = false;  // not drawable here: the renderbuffer from now on
  }
  glGenRenderbuffers(1, &color_);
  glBindRenderbuffer(GL_RENDERBUFFER, color_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, width, height);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color_);
  return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

bool ShmPresenter::begin(int width, int height) {
  bound_ = false;
  if (width <= 0 || height <= 0) return false;
  if (width != w_ || height != h_ || !fbo_) {
    free_target();
    if (!make_target(width, height) || !make_images(width, height)) {
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      free_target();
      w_ = h_ = 0;
      return false;
    }
    w_ = width;
    h_ = height;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  bound_ = true;
  return true;
}

bool ShmPresenter::present() {
  const int at = next_;
  if (!bound_ || !segments_[at]) return false;
  bound_ = false;
  const std::size_t row = static_cast<std::size_t>(w_) * 4;
  XImage* img = segments_[at]->image;
  const auto wait_for_segment = [&] {
    if (!pending_[at]) return;
    XSync(display_, False);  // its last put is done: requests are handled in order
    pending_[0] = pending_[1] = false;
  };
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  if (top_down_read_ && static_cast<std::size_t>(img->bytes_per_line) == row) {
    // The picture read straight into the segment, top row first, as X wants it.
    wait_for_segment();
    glPixelStorei(GL_PACK_REVERSE_ROW_ORDER_ANGLE, GL_TRUE);
    glReadPixels(0, 0, w_, h_, GL_BGRA_EXT, GL_UNSIGNED_BYTE, img->data);
    glPixelStorei(GL_PACK_REVERSE_ROW_ORDER_ANGLE, GL_FALSE);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    border_[at] = Border{};
    put(at);
    return true;
  }
  rows_.resize(row * static_cast<std::size_t>(h_));
  glReadPixels(0, 0, w_, h_, bgra_read_ ? GL_BGRA_EXT : GL_RGBA, GL_UNSIGNED_BYTE, rows_.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  wait_for_segment();
  for (int y = 0; y < h_; ++y) {
    const std::uint8_t* src = rows_.data() + row * static_cast<std::size_t>(h_ - 1 - y);
    auto* dst = reinterpret_cast<std::uint8_t*>(img->data) + static_cast<std::ptrdiff_t>(img->bytes_per_line) * y;
    if (bgra_read_) {
      std::memcpy(dst, src, row);
    } else {
      for (int x = 0; x < w_; ++x) {
        dst[4 * x] = src[4 * x + 2];
        dst[4 * x + 1] = src[4 * x + 1];
        dst[4 * x + 2] = src[4 * x];
        dst[4 * x + 3] = 0xff;
      }
    }
  }
  border_[at] = Border{};
  put(at);
  return true;
}

namespace {

// The full-range twin of a J format: its range is then told to the
// converter instead of implied by the format.
AVPixelFormat without_range(AVPixelFormat f) {
  switch (f) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    default: return f;
  }
}

// Opaque black in the segment's byte order (B, G, R, A).
constexpr std::uint32_t kBlackPixel = 0xff000000u;

void fill(XImage* img, int x, int y, int w, int h) {
  for (int row = y; row < y + h; ++row) {
    auto* p = reinterpret_cast<std::uint32_t*>(img->data + static_cast<std::ptrdiff_t>(img->bytes_per_line) * row) + x;
    std::fill(p, p + w, kBlackPixel);
  }
}

}  // namespace

bool ShmPresenter::show(const AVFrame& frame, Rect r, int win_w, int win_h) {
  const auto source = static_cast<AVPixelFormat>(frame.format);
  if (source == AV_PIX_FMT_DRM_PRIME || frame.width <= 0 || frame.height <= 0 || win_w <= 0 || win_h <= 0) {
    return false;
  }
  const AVPixelFormat format = without_range(source);
  if (!sws_isSupportedInput(format)) return false;
  // Only a picture that lies wholly inside the window (a larger one at its
  // own size is cropped by the drawn path).
  if (r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0 || r.x + r.w > win_w || r.y + r.h > win_h) return false;
  if (win_w != w_ || win_h != h_ || !segments_[0] || !segments_[1]) {
    free_target();  // made again by the next `begin`
    if (!make_images(win_w, win_h)) {
      w_ = h_ = 0;
      return false;
    }
    w_ = win_w;
    h_ = win_h;
  }
  const int at = next_;
  XImage* img = segments_[at]->image;
  if (img->bits_per_pixel != 32) return false;
  const bool full = full_range(source, frame.color_range);
  const Conversion want{frame.width, frame.height, static_cast<int>(format), full, r.w, r.h};
  if (!sws_ || !(conversion_ == want)) {
    sws_freeContext(sws_);
    sws_ = sws_getContext(frame.width, frame.height, format, r.w, r.h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                          nullptr, nullptr);
    if (!sws_) return false;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws_, bt709, full ? 1 : 0, bt709, 1, 0, 1 << 16, 1 << 16);
    conversion_ = want;
  }
  SwsContext* ctx = sws_;
  if (pending_[at]) {
    XSync(display_, False);  // its last put is done: requests are handled in order
    pending_[0] = pending_[1] = false;
  }
  const int top = win_h - r.y - r.h;  // X rows run from the top
  const Border border{win_w, win_h, r.x, top, r.w, r.h};
  if (border_[at] != border) {
    fill(img, 0, 0, win_w, top);
    fill(img, 0, top + r.h, win_w, win_h - top - r.h);
    fill(img, 0, top, r.x, r.h);
    fill(img, r.x + r.w, top, win_w - r.x - r.w, r.h);
    border_[at] = border;
  }
  std::uint8_t* dst[4] = {reinterpret_cast<std::uint8_t*>(img->data) +
                              static_cast<std::ptrdiff_t>(img->bytes_per_line) * top + std::ptrdiff_t{4} * r.x,
                          nullptr, nullptr, nullptr};
  const int dst_stride[4] = {img->bytes_per_line, 0, 0, 0};
  sws_scale(ctx, frame.data, frame.linesize, 0, frame.height, dst, dst_stride);
  put(at);
  return true;
}

void ShmPresenter::put(int at) {
  XShmPutImage(display_, window_, gc_, segments_[at]->image, 0, 0, 0, 0, static_cast<unsigned>(w_),
               static_cast<unsigned>(h_), False);
  XFlush(display_);
  pending_[at] = true;
  next_ = 1 - at;
}

}  // namespace quillory_render::linux
