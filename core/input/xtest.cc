#include "core/input/xtest.h"

#include <dlfcn.h>

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "base/sys/sys.h"
#include "core/input/internal/convert.h"

namespace quillory_core::input::xtest {
namespace {

// Opaque stand-ins for the Xlib types the entry points take.
struct Display;
using XWindow = unsigned long;  // Window and Drawable
using XBool = int;
using XStatus = int;

bool env_set(const char* name) {
  const auto v = quillory_base::sys::env(name);
  return v && !v->empty();
}

bool env_equals(const char* name, std::string_view value) {
  return quillory_base::sys::env(name) == std::optional<std::string_view>(value);
}

template <class F>
bool resolve(const Library& lib, const char* name, F& out, std::string& missing) {
  if (!missing.empty()) return false;
  out = reinterpret_cast<F>(lib.symbol(name));
  if (out == nullptr) missing = name;
  return out != nullptr;
}

}  // namespace

// The entry points, resolved by name with the C signatures of libX11 and
// libXtst, and the display they act on.
struct Xtest::Api {
  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  int (*flush)(Display*) = nullptr;
  XWindow (*default_root_window)(Display*) = nullptr;
  XStatus (*get_geometry)(Display*, XWindow, XWindow*, int*, int*, unsigned*, unsigned*, unsigned*,
                          unsigned*) = nullptr;
  XBool (*query_extension)(Display*, int*, int*, int*, int*) = nullptr;
  int (*fake_motion)(Display*, int, int, int, unsigned long) = nullptr;
  int (*fake_relative_motion)(Display*, int, int, unsigned long) = nullptr;
  int (*fake_button)(Display*, unsigned, XBool, unsigned long) = nullptr;
  int (*fake_key)(Display*, unsigned, XBool, unsigned long) = nullptr;

  Display* display = nullptr;
  XWindow root = 0;
};

std::expected<Library, std::string> Library::load(const std::string& name) {
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(fmt::format(fmt::runtime(kNotInstalledText), name));
  return Library(handle);
}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Library::~Library() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* Library::symbol(const char* name) const { return handle_ == nullptr ? nullptr : ::dlsym(handle_, name); }

std::expected<std::unique_ptr<Xtest>, std::string> Xtest::open(rt::Clock& clock, const Libraries& libraries) {
  if (env_set("WAYLAND_DISPLAY") || env_equals("XDG_SESSION_TYPE", "wayland")) {
    return std::unexpected(kWaylandText);
  }
  if (!env_set("DISPLAY")) return std::unexpected(kNoDisplayText);
  auto x11 = Library::load(libraries.x11);
  if (!x11) return std::unexpected(x11.error());
  auto xtst = Library::load(libraries.xtst);
  if (!xtst) return std::unexpected(xtst.error());

  auto api = std::make_unique<Api>();
  std::string missing;
  resolve(*x11, "XOpenDisplay", api->open_display, missing);
  resolve(*x11, "XCloseDisplay", api->close_display, missing);
  resolve(*x11, "XFlush", api->flush, missing);
  resolve(*x11, "XDefaultRootWindow", api->default_root_window, missing);
  resolve(*x11, "XGetGeometry", api->get_geometry, missing);
  resolve(*xtst, "XTestQueryExtension", api->query_extension, missing);
  resolve(*xtst, "XTestFakeMotionEvent", api->fake_motion, missing);
  resolve(*xtst, "XTestFakeRelativeMotionEvent", api->fake_relative_motion, missing);
  resolve(*xtst, "XTestFakeButtonEvent", api->fake_button, missing);
  resolve(*xtst, "XTestFakeKeyEvent", api->fake_key, missing);
  if (!missing.empty()) return std::unexpected(fmt::format(fmt::runtime(kNoSymbolText), missing));

  api->display = api->open_display(nullptr);
  if (api->display == nullptr) return std::unexpected(kCannotOpenText);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (api->query_extension(api->display, &event_base, &error_base, &major, &minor) == 0) {
    api->close_display(api->display);
    return std::unexpected(kNoExtensionText);
  }
  api->root = api->default_root_window(api->display);
  std::unique_ptr<Xtest> x(new Xtest(clock, std::move(*x11), std::move(*xtst), std::move(api)));
  x->refresh_size();
  return x;
}

Xtest::Xtest(rt::Clock& clock, Library x11, Library xtst, std::unique_ptr<Api> api)
    : clock_(clock), x11_(std::move(x11)), xtst_(std::move(xtst)), api_(std::move(api)) {
  size_stamp_ = clock_.now();
}

Xtest::~Xtest() {
  api_->close_display(api_->display);
  api_.reset();
  // The X client library goes first, then XTest (which holds its own
  // reference to it).
  { Library gone = std::move(x11_); }
  { Library gone = std::move(xtst_); }
}

void Xtest::refresh_size() {
  XWindow root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (api_->get_geometry(api_->display, api_->root, &root, &x, &y, &width, &height, &border, &depth) != 0 &&
      width != 0 && height != 0) {
    width_ = width;
    height_ = height;
  }
  size_stamp_ = clock_.now();
}

void Xtest::pointer(double x, double y) {
  if (width_ == 0 || clock_.now() - size_stamp_ > kSizeRefresh) refresh_size();
  const double span_x = width_ == 0 ? 0.0 : static_cast<double>(width_ - 1);
  const double span_y = height_ == 0 ? 0.0 : static_cast<double>(height_ - 1);
  const std::int32_t px = internal::saturating_i32(std::round(internal::unit_clamp(x) * span_x));
  const std::int32_t py = internal::saturating_i32(std::round(internal::unit_clamp(y) * span_y));
  // Screen -1: the screen the pointer is on.
  api_->fake_motion(api_->display, -1, px, py, 0);
  api_->flush(api_->display);
}

void Xtest::buttons(std::span<const ButtonEvent> events) {
  for (const auto& [button, press] : events) api_->fake_button(api_->display, button, press ? 1 : 0, 0);
  api_->flush(api_->display);
}

void Xtest::fake_key(std::uint32_t keycode, bool press) { api_->fake_key(api_->display, keycode, press ? 1 : 0, 0); }

void Xtest::fake_button(std::uint32_t button, bool press) {
  api_->fake_button(api_->display, button, press ? 1 : 0, 0);
}

void Xtest::fake_relative_motion(std::int32_t dx, std::int32_t dy) {
  api_->fake_relative_motion(api_->display, dx, dy, 0);
}

void Xtest::flush() { api_->flush(api_->display); }

}  // namespace quillory_core::input::xtest
