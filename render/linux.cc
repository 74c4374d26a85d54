#include "render/linux.h"

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <chrono>
#include <cmath>
#include <tuple>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/sys/sys.h"
#include "render/chrome.h"
#include "render/frame_route.h"
#include "render/frame_times.h"
#include "render/output.h"
#include "render/present.h"
#include "render/shm_present.h"
#include "render/side_cursor.h"
#include "render/state.h"
#include "render/video.h"
#include "render/video_receive.h"
#include "render/words.h"

namespace quillory_render::linux {
namespace {

int on_x_error(Display*, XErrorEvent* event) {
  diag(fmt::format("X error ignored (code={} request={})", event->error_code, event->request_code));
  return 0;
}

std::string egl_failure(std::string_view step) { return fmt::format("{} (EGL error 0x{:x})", step, eglGetError()); }

// The size of `window`, each side at least 1; 1 × 1 when the query fails.
std::pair<int, int> window_size(Display* d, ::Window window) {
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, window, &root, &x, &y, &w, &h, &border, &depth)) return {1, 1};
  return {std::max(1, static_cast<int>(w)), std::max(1, static_cast<int>(h))};
}

int swap_interval() {
  const auto v = quillory_base::sys::env("QUILLORY_VSYNC");
  if (!v) return 1;
  const std::string_view text = *v;
  const bool negative = text.starts_with('-');
  const auto magnitude = words::parse_unsigned(negative ? text.substr(1) : text);
  if (!magnitude || *magnitude > 1'000'000) return 1;
  return negative ? -static_cast<int>(*magnitude) : static_cast<int>(*magnitude);
}

struct Visual {
  ::Visual* visual;
  int depth;
};

Visual visual_for(Display* d, EGLDisplay egl, EGLConfig config) {
  EGLint id = 0;
  eglGetConfigAttrib(egl, config, EGL_NATIVE_VISUAL_ID, &id);
  XVisualInfo templ{};
  templ.visualid = static_cast<VisualID>(id);
  int count = 0;
  XVisualInfo* info = XGetVisualInfo(d, VisualIDMask, &templ, &count);
  if (!info || count == 0) {
    if (info) XFree(info);
    return {DefaultVisual(d, DefaultScreen(d)), DefaultDepth(d, DefaultScreen(d))};
  }
  Visual v{info->visual, info->depth};
  XFree(info);
  return v;
}

void create_x_window(GlWindow& w, const Visual& v) {
  Display* d = w.display;
  w.colormap = XCreateColormap(d, w.parent, v.visual, AllocNone);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0;
  attrs.border_pixel = 0;
  attrs.colormap = w.colormap;
  attrs.event_mask = w.embedded ? StructureNotifyMask | ExposureMask
                                : ButtonPressMask | ButtonReleaseMask | ExposureMask | StructureNotifyMask |
                                      FocusChangeMask;
  w.visual = v.visual;
  w.depth = v.depth;
  w.window = XCreateWindow(d, w.parent, 0, 0, static_cast<unsigned>(w.width), static_cast<unsigned>(w.height), 0,
                           v.depth, InputOutput, v.visual, CWBackPixel | CWBorderPixel | CWColormap | CWEventMask,
                           &attrs);
  if (w.embedded) {
    // The viewer's page under the window takes the pointer: an empty input
    // shape lets every press and motion fall through to the window below.
    XShapeCombineRectangles(d, w.window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    return;
  }
  XStoreName(d, w.window, "Quillory");
  XClassHint hint{const_cast<char*>("quillory"), const_cast<char*>("Quillory")};
  XSetClassHint(d, w.window, &hint);
  w.wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w.window, &w.wm_delete, 1);
  XMapWindow(d, w.window);
  w.mapped = true;
}

void create_blank_pointer(GlWindow& w) {
  static const char kEmpty[1] = {0};
  const Pixmap bitmap = XCreateBitmapFromData(w.display, w.window, kEmpty, 1, 1);
  XColor black{};
  w.blank = XCreatePixmapCursor(w.display, bitmap, bitmap, &black, &black, 0, 0);
  XFreePixmap(w.display, bitmap);
  XSync(w.display, False);
}

std::expected<EGLConfig, std::string> init_egl(GlWindow& w) {
  w.egl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(w.display));
  if (w.egl == EGL_NO_DISPLAY) return std::unexpected(egl_failure("egl display"));
  if (!eglInitialize(w.egl, nullptr, nullptr)) return std::unexpected(egl_failure("egl init"));
  const EGLint attrs[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 8,
                          EGL_GREEN_SIZE,   8,              EGL_BLUE_SIZE,       8,                  EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(w.egl, attrs, &config, 1, &count)) return std::unexpected(egl_failure("choose"));
  if (count < 1) return std::unexpected(egl_failure("no config"));
  return config;
}

std::expected<void, std::string> make_context(GlWindow& w, EGLConfig config) {
  eglBindAPI(EGL_OPENGL_ES_API);
  const EGLint ctx_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  w.context = eglCreateContext(w.egl, config, EGL_NO_CONTEXT, ctx_attrs);
  if (w.context == EGL_NO_CONTEXT) return std::unexpected(egl_failure("ctx"));
  w.surface = eglCreateWindowSurface(w.egl, config, static_cast<EGLNativeWindowType>(w.window), nullptr);
  if (w.surface == EGL_NO_SURFACE) return std::unexpected(egl_failure("surface"));
  if (!eglMakeCurrent(w.egl, w.surface, w.surface, w.context)) return std::unexpected(egl_failure("make_current"));
  eglSwapInterval(w.egl, swap_interval());  // a refusal is harmless
  return {};
}

// What the overlay showed at a swap. A turn without a new frame draws again
// only when this changes; the switching panel's spinner moves every turn.
struct OverlayLook {
  bool switching = false, stalled = false;
  std::optional<std::string> text;
  float opacity = 0;
  std::optional<CursorPos> cursor;
  GLuint cursor_texture = 0;
  bool operator==(const OverlayLook&) const = default;
};

// What the main loop owns besides the window.
struct Scene {
  std::unique_ptr<Presenter> presenter;
  std::unique_ptr<Overlay> overlay;
  std::unique_ptr<ShmPresenter> shm;  // software GL: the picture goes to the window through shared memory
  CursorTexture cursor;
  OverlayLook shown;               // the overlay of the last swap
  bool direct = false;             // the last frame went straight into shared memory
  int drawn_w = 0, drawn_h = 0;    // the window size of the last swap
};

void set_blank_pointer(GlWindow& w, bool want) {
  if (want == w.blank_defined) return;
  if (want) {
    XDefineCursor(w.display, w.window, w.blank);
  } else {
    XUndefineCursor(w.display, w.window);
  }
  w.blank_defined = want;
}

void follow_parent(GlWindow& w) {
  const auto [pw, ph] = window_size(w.display, w.parent);
  if (pw == w.width && ph == w.height) return;
  XResizeWindow(w.display, w.window, static_cast<unsigned>(pw), static_cast<unsigned>(ph));
  w.width = pw;
  w.height = ph;
}

// Handles the queued X events; whether there were any.
bool handle_events(GlWindow& w) {
  bool any = false;
  while (XPending(w.display) > 0) {
    any = true;
    XEvent e;
    XNextEvent(w.display, &e);
    if (w.embedded) continue;
    switch (e.type) {
      case ButtonPress:
        if (e.xbutton.button == Button1) print_status("ov engage");
        break;
      case FocusIn: print_status("ov focus 1"); break;
      case FocusOut: print_status("ov focus 0"); break;
      case ConfigureNotify:
        w.width = std::max(1, e.xconfigure.width);
        w.height = std::max(1, e.xconfigure.height);
        break;
      case ClientMessage:
        if (static_cast<Atom>(e.xclient.data.l[0]) == w.wm_delete) request_stop();
        break;
      default: break;
    }
  }
  return any;
}

void drain_events(Display* d) {
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
  }
}

void set_mapped(GlWindow& w, bool mapped) {
  if (w.mapped == mapped) return;
  if (mapped) {
    XMapWindow(w.display, w.window);
  } else {
    XUnmapWindow(w.display, w.window);
  }
  w.mapped = mapped;
  XSync(w.display, False);
}

// What the overlay shows this turn, all but the cursor's place.
OverlayContent overlay_content(Scene& scene, RendererState& s) {
  scene.cursor.sync(s.CURSOR);
  OverlayContent c;
  c.switching = s.SWITCHING.load();
  c.stalled = s.STALLED.load();
  c.text = s.HINT.hint_now(mono_ms());
  return c;
}

// Paints the overlay, when it has anything to show.
void paint_overlay(GlWindow& w, Scene& scene, RendererState& s, OverlayContent& c, bool drew) {
  if (drew && scene.cursor.texture()) {
    if (const auto pos = s.CURSOR.position()) {
      c.cursor = cursor_rect(*pos, s.VIDEO_RECT.get(), s.VIDEO_SRC.get(), w.height, scene.cursor.geometry());
      c.cursor_texture = scene.cursor.texture();
    }
  }
  if (c.any()) scene.overlay->paint(w.width, w.height, c);
}

void print_fps(const RendererState& s) {
  const FpsWindow f = s.FPS.get();
  print_status(fmt::format("vidsink-fps {:.1f} {}x{} {:.1f} {}", f.fps, s.VID_W.load(), s.VID_H.load(), f.mbps,
                           static_cast<long long>(std::llround(f.max_gap_ms))));
}

// One turn of the loop while shown. A turn waits (up to an idle turn) for
// a decoded frame and draws as soon as one is queued; without a new frame it
// draws only when something else on screen may have changed (events, a
// reset, a new size, what the overlay shows: its text or the text's fade,
// the pointer's place or image, a panel), since the window still shows the
// last picture. A still stream with a still pointer therefore costs a wait
// per turn and nothing else; a frame never waits behind a redraw.
void present_turn(GlWindow& w, Scene& scene, RendererState& s) {
  if (w.embedded) {
    set_blank_pointer(w, s.ENGAGED_R.load());
    follow_parent(w);
  } else {
    set_blank_pointer(w, false);
  }
  const bool events = handle_events(w);
  if (stall_rule(s.LAST_FRAME_MS, s.SWITCHING, s.RTT_AT_MS, mono_ms())) s.STALLED = true;
  const bool reset = s.RESET_VIEW.exchange(false);
  if (reset) {
    scene.presenter->reset();
    video::clear_frames();
    s.VID_W = 0;
    s.VID_H = 0;
    set_mapped(w, false);
  }
  const bool resized = w.width != scene.drawn_w || w.height != scene.drawn_h;
  const bool changed = events || reset || resized;
  const bool fresh = mbx().wait_for(changed ? std::chrono::milliseconds(0) : std::chrono::milliseconds(kIdleTurnMs));
  OverlayContent c = overlay_content(scene, s);
  const OverlayLook look{.switching = c.switching,
                         .stalled = c.stalled,
                         .text = c.text ? std::optional(c.text->text) : std::nullopt,
                         .opacity = c.text ? c.text->opacity : 0.0f,
                         .cursor = scene.cursor.texture() ? s.CURSOR.position() : std::nullopt,
                         .cursor_texture = scene.cursor.texture()};
  if (!fresh && !changed && !look.switching && look == scene.shown) {
    scene.presenter->tick(s);
    return;
  }
  bool drew = scene.presenter->next(s, mbx(), w.width, w.height);
  // Nothing over the picture and software GL: the frame goes straight into
  // shared memory, converted on the CPU, with no draw and no read-back.
  const bool overlaid = c.any() || (scene.cursor.texture() && s.CURSOR.position());
  bool direct = false;
  if (drew && scene.shm && !overlaid) {
    set_mapped(w, true);  // before the put, which an unmapped window would lose
    direct = scene.shm->show(*scene.presenter->frame(), scene.presenter->placed(), w.width, w.height);
  }
  if (drew && scene.shm && direct != scene.direct) {
    scene.direct = direct;
    diag(direct ? "frames put straight from the decoder (nothing drawn over them)" : "frames drawn with GL");
  }
  bool off_screen = false;
  if (!direct) {
    off_screen = scene.shm && scene.shm->begin(w.width, w.height);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, w.width, w.height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (drew) drew = scene.presenter->draw_current(s);
  } else {
    scene.presenter->tick(s);
  }
  if (drew) set_mapped(w, true);
  if (!direct) paint_overlay(w, scene, s, c, drew);
  scene.shown = look;
  scene.drawn_w = w.width;
  scene.drawn_h = w.height;
  const bool timed = drew && scene.presenter->drew_new();
  if (timed) frame_times::drawn(scene.presenter->current_pts());
  if (!direct && (!off_screen || !scene.shm->present())) eglSwapBuffers(w.egl, w.surface);
  if (timed) frame_times::swapped(scene.presenter->current_pts());
}

void run_loop(GlWindow& w, Scene& scene, RendererState& s) {
  bool was_idle = false;
  std::uint64_t last_fps = mono_ms();
  while (!STOP) {
    const bool idle = s.IDLE.load();
    if (idle) {
      if (!was_idle) set_mapped(w, false);
      was_idle = true;
      drain_events(w.display);
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleTurnMs));
      continue;
    }
    if (was_idle) {
      XSync(w.display, False);
      scene.drawn_w = scene.drawn_h = 0;  // the window was unmapped: draw the current frame again at once
    }
    was_idle = false;
    present_turn(w, scene, s);
    const std::uint64_t now = mono_ms();
    if (now - last_fps >= kFpsLineMs) {
      print_fps(s);
      last_fps = now;
    }
  }
}

}  // namespace

bool stall_rule(std::uint64_t last_frame_ms, bool switching, std::uint64_t rtt_at_ms, std::uint64_t now_ms) {
  if (last_frame_ms == 0 || switching || now_ms < last_frame_ms + kStallAfterMs) return false;
  return rtt_at_ms == 0 || now_ms - rtt_at_ms > kRttAliveMs;
}

void request_stop() {
  STOP = true;
  video::STOP = true;
}

std::expected<GlWindow, std::string> open_window(Display* display, std::uint64_t wid) {
  GlWindow w;
  w.display = display;
  w.embedded = wid != 0;
  if (w.embedded) {
    w.parent = static_cast<::Window>(wid);
    std::tie(w.width, w.height) = window_size(display, w.parent);
  } else {
    w.parent = DefaultRootWindow(display);
    w.width = kOwnWidth;
    w.height = kOwnHeight;
  }
  auto config = init_egl(w);
  if (!config) return std::unexpected(config.error());
  create_x_window(w, visual_for(display, w.egl, *config));
  create_blank_pointer(w);
  if (auto made = make_context(w, *config); !made) {
    close_window(w);
    return std::unexpected(made.error());
  }
  return w;
}

void close_window(GlWindow& w) {
  if (w.egl != EGL_NO_DISPLAY) {
    eglMakeCurrent(w.egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (w.surface != EGL_NO_SURFACE) eglDestroySurface(w.egl, w.surface);
    if (w.context != EGL_NO_CONTEXT) eglDestroyContext(w.egl, w.context);
    eglTerminate(w.egl);
  }
  if (w.blank) XFreeCursor(w.display, w.blank);
  if (w.window) XDestroyWindow(w.display, w.window);
  if (w.colormap) XFreeColormap(w.display, w.colormap);
  w = GlWindow{w.display};
}

int run_display(std::uint64_t wid) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    diag("XOpenDisplay failed");
    return 0;
  }
  XSetErrorHandler(on_x_error);
  auto window = open_window(display, wid);
  if (!window) {
    diag(fmt::format("video set-up failed: {}", window.error()));
    XCloseDisplay(display);
    return kExitSetupFailed;
  }
  {
    Scene scene;  // destroyed while the context is still current
    scene.presenter = Presenter::create(window->egl);
    scene.shm = ShmPresenter::create(display, window->window, window->visual, window->depth);
    if (scene.shm) diag("presenting through shared memory (software GL)");
    auto overlay = Overlay::create();
    if (!overlay) {
      diag(fmt::format("video set-up failed: {}", overlay.error()));
      scene.presenter.reset();
      close_window(*window);
      XCloseDisplay(display);
      return kExitSetupFailed;
    }
    scene.overlay = std::move(*overlay);
    run_loop(*window, scene, shared_state());
    // Stop in order: decoding first, then what the main thread owns.
    video::STOP = true;
    mbx().clear();
  }
  close_window(*window);
  XCloseDisplay(display);
  return 0;
}

}  // namespace quillory_render::linux
