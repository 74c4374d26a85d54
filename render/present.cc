#include "render/present.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext_drm.h>
}

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "render/output.h"

namespace quillory_render {
namespace {

constexpr const char* kVertexShader = R"(
attribute vec2 pos;
attribute vec2 uvin;
varying vec2 uv;
void main() {
  uv = uvin;
  gl_Position = vec4(pos, 0.0, 1.0);
}
)";

constexpr const char* kExternalShader = R"(
#extension GL_OES_EGL_image_external : require
precision mediump float;
varying vec2 uv;
uniform samplerExternalOES tex;
void main() {
  gl_FragColor = vec4(texture2D(tex, uv).rgb, 1.0);
}
)";

// BT.709; `range` is (luma offset, luma scale, chroma scale).
constexpr const char* kPlanarShader = R"(
precision mediump float;
varying vec2 uv;
uniform sampler2D ty;
uniform sampler2D tu;
uniform sampler2D tv;
uniform vec3 range;
void main() {
  float y = (texture2D(ty, uv).r - range.x) * range.y;
  float u = (texture2D(tu, uv).r - 0.5) * range.z;
  float v = (texture2D(tv, uv).r - 0.5) * range.z;
  gl_FragColor = vec4(y + 1.5748 * v, y - 0.1873 * u - 0.4681 * v, y + 1.8556 * u, 1.0);
}
)";

constexpr const char* kNv12Shader = R"(
precision mediump float;
varying vec2 uv;
uniform sampler2D ty;
uniform sampler2D tuv;
uniform vec3 range;
void main() {
  float y = (texture2D(ty, uv).r - range.x) * range.y;
  vec4 c = texture2D(tuv, uv);
  float u = (c.r - 0.5) * range.z;
  float v = (c.a - 0.5) * range.z;
  gl_FragColor = vec4(y + 1.5748 * v, y - 0.1873 * u - 0.4681 * v, y + 1.8556 * u, 1.0);
}
)";

// Two triangles over the viewport; the texture's first row at the top.
constexpr float kQuad[] = {
    -1, -1, 0, 1, 1, -1, 1, 1, 1, 1, 1, 0, -1, -1, 0, 1, 1, 1, 1, 0, -1, 1, 0, 0,
};
constexpr GLsizei kVertexBytes = 16;

GLuint compile(GLenum type, const char* source) {
  const GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof log - 1, nullptr, log);
    diag(fmt::format("video shader: {}", log));
  }
  return shader;
}

GLuint link(const char* fragment, std::initializer_list<const char*> samplers) {
  const GLuint program = glCreateProgram();
  const GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader);
  const GLuint fs = compile(GL_FRAGMENT_SHADER, fragment);
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glBindAttribLocation(program, 0, "pos");
  glBindAttribLocation(program, 1, "uvin");
  glLinkProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  glUseProgram(program);
  GLint unit = 0;
  for (const char* name : samplers) glUniform1i(glGetUniformLocation(program, name), unit++);
  glUseProgram(0);
  return program;
}

void texture_params(GLenum target) {
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

int plane_count(AVPixelFormat f) {
  if (f == AV_PIX_FMT_NV12) return 2;
  return chroma_size(f, 1, 1).w > 0 ? 3 : 0;
}

}  // namespace

Presenter::Presenter(EGLDisplay display) : display_(display) {}

std::unique_ptr<Presenter> Presenter::create(EGLDisplay display) {
  std::unique_ptr<Presenter> p(new Presenter(display));
  p->prog_ext_ = link(kExternalShader, {"tex"});
  p->prog_planar_ = link(kPlanarShader, {"ty", "tu", "tv"});
  p->prog_nv12_ = link(kNv12Shader, {"ty", "tuv"});
  glGenTextures(1, &p->tex_ext_);
  glBindTexture(GL_TEXTURE_EXTERNAL_OES, p->tex_ext_);
  texture_params(GL_TEXTURE_EXTERNAL_OES);
  glGetError();  // drivers without external images refuse the binding; the import then fails per frame
  glGenTextures(3, p->tex_);
  for (GLuint t : p->tex_) {
    glBindTexture(GL_TEXTURE_2D, t);
    texture_params(GL_TEXTURE_2D);
  }
  glGenBuffers(1, &p->vbo_);
  glBindBuffer(GL_ARRAY_BUFFER, p->vbo_);
  glBufferData(GL_ARRAY_BUFFER, sizeof kQuad, kQuad, GL_STATIC_DRAW);  // the one quad, never changed
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  p->create_image_ = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
  p->destroy_image_ = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
  p->image_target_ =
      reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(eglGetProcAddress("glEGLImageTargetTexture2DOES"));
  const auto* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  p->row_length_ = extensions && std::strstr(extensions, "GL_EXT_unpack_subimage") != nullptr;
  p->window_start_ = p->last_shown_ = Clock::now();
  return p;
}

Presenter::~Presenter() {
  current_.reset();
  glDeleteProgram(prog_ext_);
  glDeleteProgram(prog_planar_);
  glDeleteProgram(prog_nv12_);
  glDeleteTextures(1, &tex_ext_);
  glDeleteTextures(3, tex_);
  glDeleteBuffers(1, &vbo_);
}

void Presenter::reset() {
  current_.reset();
  uploaded_ = false;
  announced_w_ = announced_h_ = 0;
}

void Presenter::take_frame(RendererState& s, FrameQueue& queue) {
  const bool pace = s.PACE.load();
  const std::uint64_t ceil = s.PACE_CEIL.load();
  FramePtr f = queue.take_paced([&](std::size_t queued) { return pacer_.keep(pace, queued, ceil); });
  if (!f) return;
  current_ = std::move(f);
  uploaded_ = false;
  drew_new_ = true;
  const auto now = Clock::now();
  max_gap_ms_ = std::max(max_gap_ms_, std::chrono::duration<double, std::milli>(now - last_shown_).count());
  last_shown_ = now;
  ++shown_;
  s.LAST_FRAME_MS = mono_ms();
  s.STALLED = false;
}

void Presenter::announce(RendererState& s) {
  const std::int32_t w = current_->width, h = current_->height;
  if ((w == announced_w_ && h == announced_h_) || w <= 0 || h <= 0) return;
  announced_w_ = w;
  announced_h_ = h;
  s.VID_W = w;
  s.VID_H = h;
  print_status(fmt::format("vidsink-dims {}x{}", w, h));
}

void Presenter::upload_plane(int i, const std::uint8_t* data, int linesize, int w, int h, GLenum format, int bpp,
                             bool fresh) {
  const std::size_t row = static_cast<std::size_t>(w) * bpp;
  const bool padded = linesize != static_cast<int>(row);
  const bool by_row_length = padded && row_length_ && linesize > 0 && linesize % bpp == 0;
  if (by_row_length) {
    glPixelStorei(GL_UNPACK_ROW_LENGTH_EXT, linesize / bpp);  // the driver skips the padding itself
  } else if (padded) {
    scratch_.resize(row * h);
    for (int y = 0; y < h; ++y) std::memcpy(scratch_.data() + row * y, data + static_cast<std::ptrdiff_t>(linesize) * y, row);
    data = scratch_.data();
  }
  glActiveTexture(GL_TEXTURE0 + i);
  glBindTexture(GL_TEXTURE_2D, tex_[i]);
  if (fresh) {
    glTexImage2D(GL_TEXTURE_2D, 0, format, w, h, 0, format, GL_UNSIGNED_BYTE, data);
  } else {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, GL_UNSIGNED_BYTE, data);
  }
  if (by_row_length) glPixelStorei(GL_UNPACK_ROW_LENGTH_EXT, 0);
}

void Presenter::upload_planes(int planes) {
  const AVFrame* f = current_.get();
  const auto format = static_cast<AVPixelFormat>(f->format);
  const bool fresh = !last_upload_ || last_upload_->w != f->width || last_upload_->h != f->height ||
                     last_upload_->format != f->format;
  const PlaneSize c = chroma_size(format, f->width, f->height);
  if (uploaded_ && !fresh) {
    // The textures still hold this frame: only bind them again (the
    // overlay's painter uses the same units).
    for (int i = 0; i < planes; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, tex_[i]);
    }
  } else {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    upload_plane(0, f->data[0], f->linesize[0], f->width, f->height, GL_LUMINANCE, 1, fresh);
    if (planes == 2) {
      upload_plane(1, f->data[1], f->linesize[1], c.w, c.h, GL_LUMINANCE_ALPHA, 2, fresh);
    } else {
      upload_plane(1, f->data[1], f->linesize[1], c.w, c.h, GL_LUMINANCE, 1, fresh);
      upload_plane(2, f->data[2], f->linesize[2], c.w, c.h, GL_LUMINANCE, 1, fresh);
    }
    uploaded_ = true;
  }
  if (fresh) last_upload_ = Upload{f->width, f->height, f->format};
  const YuvRange r = full_range(format, f->color_range) ? kFullRange : kLimitedRange;
  const GLuint program = planes == 2 ? prog_nv12_ : prog_planar_;
  glUseProgram(program);
  glUniform3f(glGetUniformLocation(program, "range"), r.luma_offset, r.luma_scale, r.chroma_scale);
  current_program_ = program;
}

bool Presenter::import_drm() {
  if (!create_image_ || !image_target_) return false;
  const auto* desc = reinterpret_cast<const AVDRMFrameDescriptor*>(current_->data[0]);
  if (!desc) return false;
  bool clamped = false;
  const auto attribs = drm_egl_attribs(*desc, current_->width, current_->height, &clamped);
  static bool clamp_warned = false;
  if (clamped && !clamp_warned) {
    clamp_warned = true;
    diag(fmt::format("DRM descriptor has {} planes; clamping to {} (rest ignored)", desc->layers[0].nb_planes,
                     kMaxDrmPlanes));
  }
  image_ = create_image_(display_, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attribs.data());
  if (image_ == EGL_NO_IMAGE_KHR) return false;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_EXTERNAL_OES, tex_ext_);
  image_target_(GL_TEXTURE_EXTERNAL_OES, image_);
  glUseProgram(prog_ext_);
  current_program_ = prog_ext_;
  return true;
}

bool Presenter::bind_textures() {
  const auto format = static_cast<AVPixelFormat>(current_->format);
  if (format == AV_PIX_FMT_DRM_PRIME) return import_drm();
  const int planes = plane_count(format);
  if (planes == 0) return false;
  upload_planes(planes);
  return true;
}

void Presenter::filter_luma(bool one_to_one) {
  const GLint want = one_to_one ? GL_NEAREST : GL_LINEAR;
  if (want == luma_filter_) return;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex_[0]);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, want);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, want);
  luma_filter_ = want;
}

void Presenter::draw_quad(GLuint program, const Rect& r, std::int32_t) {
  glViewport(r.x, r.y, r.w, r.h);
  glUseProgram(program);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, kVertexBytes, nullptr);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, kVertexBytes, reinterpret_cast<const void*>(8));
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glDisableVertexAttribArray(0);
  glDisableVertexAttribArray(1);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void Presenter::update_stats(RendererState& s) {
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - window_start_).count();
  if (elapsed < 1.0) return;
  const double bytes = static_cast<double>(s.VBYTES.exchange(0));
  s.FPS.set(FpsWindow{static_cast<float>(static_cast<double>(shown_ - shown_at_window_start_) / elapsed),
                      static_cast<float>(bytes * 8.0 / elapsed / 1e6), static_cast<float>(max_gap_ms_)});
  window_start_ = now;
  shown_at_window_start_ = shown_;
  max_gap_ms_ = 0;
}

std::int64_t Presenter::current_pts() const { return current_ ? current_->pts : AV_NOPTS_VALUE; }

bool Presenter::next(RendererState& s, FrameQueue& queue, std::int32_t win_w, std::int32_t win_h) {
  drew_new_ = false;
  take_frame(s, queue);
  if (!current_) return false;
  announce(s);
  placed_ = place(static_cast<FitMode>(s.FIT_MODE.load()), win_w, win_h, current_->width, current_->height);
  s.VIDEO_RECT.set(placed_);
  s.VIDEO_SRC.set(Rect{0, 0, current_->width, current_->height});
  return true;
}

bool Presenter::draw_current(RendererState& s) {
  if (!current_) return false;
  if (!bind_textures()) {
    current_.reset();
    return false;
  }
  const Rect r = placed_;
  if (current_program_ != prog_ext_) filter_luma(r.w == current_->width && r.h == current_->height);
  draw_quad(current_program_, r, 0);
  if (image_ != EGL_NO_IMAGE_KHR) {
    destroy_image_(display_, image_);
    image_ = EGL_NO_IMAGE_KHR;
  }
  glActiveTexture(GL_TEXTURE0);
  update_stats(s);
  return true;
}

bool Presenter::draw(RendererState& s, FrameQueue& queue, std::int32_t win_w, std::int32_t win_h) {
  return next(s, queue, win_w, win_h) && draw_current(s);
}

}  // namespace quillory_render
