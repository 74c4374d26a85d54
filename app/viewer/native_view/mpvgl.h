#pragma once

// A libmpv player drawing through its OpenGL render interface into a GTK GL
// area, and the few GL entry points the in-process surface calls itself,
// looked up at run time.
//
//   namespace mpvgl = quillory::native_view::mpvgl;
//   mpvgl::set_opt(handle, "vo", "libmpv");
//   auto gl = mpvgl::MpvGl::attach(handle, area, x11_display);   // in the area's realize handler
//   gl->render(width, height);                                   // in its render handler
//   gl->release();                                               // context current, before the area goes
//
// Thread: the GTK main thread, with the GL area's context current for
// attach, render and release; on_update from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

typedef struct mpv_handle mpv_handle;
typedef struct mpv_render_context mpv_render_context;
typedef struct _GtkGLArea GtkGLArea;
typedef struct _GMainContext GMainContext;
typedef struct _XDisplay Display;

namespace quillory::native_view::mpvgl {

// Priority of the redraw requests from libmpv's update callback (GLib's
// G_PRIORITY_HIGH_IDLE + 100): after input and layout, before idle work.
inline constexpr int kUpdatePriority = 200;

// What libmpv's update callback needs: the area (a weak reference, cleared
// when the area is finalized; read on the main thread only), the creating
// thread and its main context.
struct Bridge : std::enable_shared_from_this<Bridge> {
  explicit Bridge(GtkGLArea* area);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  GtkGLArea* area = nullptr;
  std::thread::id owner;
  GMainContext* context = nullptr;
};

class MpvGl {
 public:
  // Creates the render context ("opengl", get_proc as the address resolver,
  // the X11 display when there is one) and installs the update callback.
  // On failure `handle` is destroyed and the error is
  // "render_context_create failed: <libmpv error code>".
  static std::expected<std::unique_ptr<MpvGl>, std::string> attach(mpv_handle* handle, GtkGLArea* area,
                                                                    Display* x11);
  // Releases the player if release() has not run (context must be current).
  ~MpvGl();
  MpvGl(const MpvGl&) = delete;
  MpvGl& operator=(const MpvGl&) = delete;

  // Draws one frame into the current framebuffer of `width` x `height`
  // device pixels, and folds the time it took into avg_render_ms.
  void render(int width, int height);
  // A property as a double; none when it cannot be read or is not finite.
  std::optional<double> prop_f64(const char* name) const;
  // Drops every pending libmpv event (log messages included).
  void drain_events();
  // Sends "loadfile" with `path`.
  void load(const std::string& path);
  // Clears the update callback, frees the render context, destroys the
  // handle and lets the bridge go. Idempotent.
  void release();

  double avg_render_ms() const { return avg_render_ms_; }
  mpv_handle* handle() const { return handle_; }

 private:
  MpvGl(mpv_handle* handle, mpv_render_context* ctx, std::shared_ptr<Bridge> bridge)
      : handle_(handle), ctx_(ctx), bridge_(std::move(bridge)) {}

  mpv_handle* handle_;
  mpv_render_context* ctx_;
  std::shared_ptr<Bridge> bridge_;
  double avg_render_ms_ = 0;
};

// Sets option `name` from text; a name or value with an embedded NUL is
// skipped, errors are ignored.
void set_opt(mpv_handle* handle, std::string_view name, std::string_view value);

// The address of GL function `name`: eglGetProcAddress (from "libEGL.so.1",
// "libEGL.so" or "libepoxy.so.0") when it answers, else glXGetProcAddressARB
// (from "libGL.so.1", "libGL.so" or "libepoxy.so.0"), else null.
void* get_proc(void* ctx, const char* name);

// libmpv's update callback: asks the bridge's main context to queue a
// redraw of the area if it still exists.
void on_update(void* bridge);

// The GL entry points the surface calls itself, each looked up once per
// process; null when absent. glClearColor and glClear come from libepoxy
// (its dispatch pointers, which follow GTK's current context), else libGL;
// glGetIntegerv from libepoxy, else "libGL.so.1".
using ClearColorFn = void (*)(float, float, float, float);
using ClearFn = void (*)(unsigned);
using GetIntegervFn = void (*)(unsigned, int*);
ClearColorFn gl_clear_color();
ClearFn gl_clear();
GetIntegervFn gl_get_integerv();

}  // namespace quillory::native_view::mpvgl
