#include "app/viewer/native_view/mpvgl.h"

#include <dlfcn.h>

#include <cmath>
#include <initializer_list>
#include <string>

#include <gtk/gtk.h>
#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>

namespace quillory::native_view::mpvgl {
namespace {

constexpr unsigned kFramebufferBinding = 0x8CA6;  // GL_FRAMEBUFFER_BINDING

// The first of `libraries` that provides `symbol`, already loaded or loaded
// now (the handle is kept for the process's life); null when none does.
void* lookup(std::initializer_list<const char*> libraries, const char* symbol) {
  for (const char* lib : libraries) {
    void* h = ::dlopen(lib, RTLD_LAZY | RTLD_LOCAL);
    if (h == nullptr) continue;
    if (void* s = ::dlsym(h, symbol)) return s;
  }
  return nullptr;
}

// libepoxy exports its dispatch pointers as data ("epoxy_glClear" holds the
// function, rewritten once epoxy has resolved it, so it is read at each
// call); the plain GL name is looked up in `gl_libraries` when it lacks them.
struct GlEntry {
  void** epoxy = nullptr;
  void* plain = nullptr;
  void* get() const { return epoxy != nullptr ? *epoxy : plain; }
};

GlEntry gl_entry(const char* epoxy_name, std::initializer_list<const char*> gl_libraries, const char* gl_name) {
  GlEntry e;
  e.epoxy = static_cast<void**>(lookup({"libepoxy.so.0", "libepoxy.so"}, epoxy_name));
  if (e.epoxy == nullptr) e.plain = lookup(gl_libraries, gl_name);
  return e;
}

using EglGetProcAddress = void* (*)(const char*);
using GlxGetProcAddress = void* (*)(const unsigned char*);

gboolean queue_redraw(void* data) {
  auto* bridge = static_cast<std::shared_ptr<Bridge>*>(data);
  if ((*bridge)->area != nullptr) gtk_gl_area_queue_render((*bridge)->area);
  return G_SOURCE_REMOVE;
}

void drop_bridge_ref(void* data) { delete static_cast<std::shared_ptr<Bridge>*>(data); }

}  // namespace

Bridge::Bridge(GtkGLArea* a) : area(a), owner(std::this_thread::get_id()), context(g_main_context_default()) {
  g_object_add_weak_pointer(G_OBJECT(area), reinterpret_cast<gpointer*>(&area));
}

Bridge::~Bridge() {
  if (area != nullptr) g_object_remove_weak_pointer(G_OBJECT(area), reinterpret_cast<gpointer*>(&area));
}

std::expected<std::unique_ptr<MpvGl>, std::string> MpvGl::attach(mpv_handle* handle, GtkGLArea* area, Display* x11) {
  mpv_opengl_init_params init{};
  init.get_proc_address = &get_proc;
  mpv_render_param params[4] = {};
  params[0] = {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)};
  params[1] = {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init};
  if (x11 != nullptr) params[2] = {MPV_RENDER_PARAM_X11_DISPLAY, x11};
  mpv_render_context* ctx = nullptr;
  const int rc = mpv_render_context_create(&ctx, handle, params);
  if (rc < 0) {
    mpv_terminate_destroy(handle);
    return std::unexpected("render_context_create failed: " + std::to_string(rc));
  }
  auto bridge = std::make_shared<Bridge>(area);
  mpv_render_context_set_update_callback(ctx, &on_update, bridge.get());
  return std::unique_ptr<MpvGl>(new MpvGl(handle, ctx, std::move(bridge)));
}

MpvGl::~MpvGl() { release(); }

void MpvGl::release() {
  if (ctx_ != nullptr) {
    mpv_render_context_set_update_callback(ctx_, nullptr, nullptr);
    mpv_render_context_free(ctx_);
    ctx_ = nullptr;
  }
  if (handle_ != nullptr) {
    mpv_terminate_destroy(handle_);
    handle_ = nullptr;
  }
  bridge_.reset();
}

void MpvGl::render(int width, int height) {
  if (ctx_ == nullptr) return;
  int fbo = 0;
  if (auto get = gl_get_integerv()) get(kFramebufferBinding, &fbo);
  mpv_opengl_fbo target{fbo, width, height, 0};
  int flip = 1;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_OPENGL_FBO, &target}, {MPV_RENDER_PARAM_FLIP_Y, &flip}, {MPV_RENDER_PARAM_INVALID, nullptr}};
  const auto start = std::chrono::steady_clock::now();
  mpv_render_context_render(ctx_, params);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  avg_render_ms_ = avg_render_ms_ == 0 ? ms : 0.2 * ms + 0.8 * avg_render_ms_;
}

std::optional<double> MpvGl::prop_f64(const char* name) const {
  if (handle_ == nullptr) return std::nullopt;
  double v = 0;
  if (mpv_get_property(handle_, name, MPV_FORMAT_DOUBLE, &v) < 0 || !std::isfinite(v)) return std::nullopt;
  return v;
}

void MpvGl::drain_events() {
  if (handle_ == nullptr) return;
  while (mpv_wait_event(handle_, 0)->event_id != MPV_EVENT_NONE) {
  }
}

void MpvGl::load(const std::string& path) {
  if (handle_ == nullptr) return;
  const char* cmd[] = {"loadfile", path.c_str(), nullptr};
  (void)mpv_command(handle_, cmd);
}

void set_opt(mpv_handle* handle, std::string_view name, std::string_view value) {
  if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) return;
  (void)mpv_set_option_string(handle, std::string(name).c_str(), std::string(value).c_str());
}

void* get_proc(void*, const char* name) {
  static const auto egl =
      reinterpret_cast<EglGetProcAddress>(lookup({"libEGL.so.1", "libEGL.so", "libepoxy.so.0"}, "eglGetProcAddress"));
  static const auto glx = reinterpret_cast<GlxGetProcAddress>(
      lookup({"libGL.so.1", "libGL.so", "libepoxy.so.0"}, "glXGetProcAddressARB"));
  if (egl != nullptr) {
    if (void* p = egl(name)) return p;
  }
  if (glx != nullptr) return glx(reinterpret_cast<const unsigned char*>(name));
  return nullptr;
}

void on_update(void* data) {
  auto* bridge = static_cast<Bridge*>(data);
  auto* keep = new std::shared_ptr<Bridge>(bridge->shared_from_this());
  g_main_context_invoke_full(bridge->context, kUpdatePriority, &queue_redraw, keep, &drop_bridge_ref);
}

ClearColorFn gl_clear_color() {
  static const GlEntry e = gl_entry("epoxy_glClearColor", {"libGL.so.1"}, "glClearColor");
  return reinterpret_cast<ClearColorFn>(e.get());
}

ClearFn gl_clear() {
  static const GlEntry e = gl_entry("epoxy_glClear", {"libGL.so.1"}, "glClear");
  return reinterpret_cast<ClearFn>(e.get());
}

GetIntegervFn gl_get_integerv() {
  static const GlEntry e = gl_entry("epoxy_glGetIntegerv", {"libGL.so.1"}, "glGetIntegerv");
  return reinterpret_cast<GetIntegervFn>(e.get());
}

}  // namespace quillory::native_view::mpvgl
