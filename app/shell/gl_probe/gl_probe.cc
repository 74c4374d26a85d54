#include "app/shell/gl_probe/gl_probe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/proc/proc.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::gl_probe {
namespace {

constexpr const char kTarget[] = "quillory::gl_probe";

// The EGL and GLES values the probe needs; the headers are not a build
// dependency because the libraries are opened at run time.
constexpr std::intptr_t kEglDefaultDisplay = 0;
constexpr std::int32_t kEglOpenGlEsApi = 0x30A0;
constexpr std::int32_t kEglSurfaceType = 0x3033;
constexpr std::int32_t kEglPbufferBit = 0x0001;
constexpr std::int32_t kEglRenderableType = 0x3040;
constexpr std::int32_t kEglOpenGlEs2Bit = 0x0004;
constexpr std::int32_t kEglNone = 0x3038;
constexpr std::int32_t kEglWidth = 0x3057;
constexpr std::int32_t kEglHeight = 0x3056;
constexpr std::int32_t kEglContextClientVersion = 0x3098;
constexpr std::uint32_t kGlRenderer = 0x1F01;

constexpr std::array<std::string_view, 5> kSoftwareMarkers = {"llvmpipe", "softpipe", "swrast",
                                                              "software rasterizer", "swiftshader"};

using EglDisplay = void*;
using EglConfig = void*;
using EglSurface = void*;
using EglContext = void*;
using EglBoolean = unsigned int;

struct Egl {
  EglDisplay (*get_display)(void*);
  EglBoolean (*initialize)(EglDisplay, std::int32_t*, std::int32_t*);
  EglBoolean (*bind_api)(unsigned int);
  EglBoolean (*choose_config)(EglDisplay, const std::int32_t*, EglConfig*, std::int32_t, std::int32_t*);
  EglSurface (*create_pbuffer_surface)(EglDisplay, EglConfig, const std::int32_t*);
  EglContext (*create_context)(EglDisplay, EglConfig, EglContext, const std::int32_t*);
  EglBoolean (*make_current)(EglDisplay, EglSurface, EglSurface, EglContext);
  void* (*get_proc_address)(const char*);
  EglBoolean (*terminate)(EglDisplay);
};

using GlGetString = const unsigned char* (*)(std::uint32_t);

template <class Fn>
bool resolve(void* lib, const char* name, Fn& out) {
  void* sym = dlsym(lib, name);
  out = reinterpret_cast<Fn>(sym);
  return sym != nullptr;
}

std::optional<Egl> load_egl() {
  void* lib = dlopen("libEGL.so.1", RTLD_LAZY);
  if (lib == nullptr) return std::nullopt;
  Egl egl{};
  bool ok = resolve(lib, "eglGetDisplay", egl.get_display) && resolve(lib, "eglInitialize", egl.initialize) &&
            resolve(lib, "eglBindAPI", egl.bind_api) && resolve(lib, "eglChooseConfig", egl.choose_config) &&
            resolve(lib, "eglCreatePbufferSurface", egl.create_pbuffer_surface) &&
            resolve(lib, "eglCreateContext", egl.create_context) &&
            resolve(lib, "eglMakeCurrent", egl.make_current) &&
            resolve(lib, "eglGetProcAddress", egl.get_proc_address) &&
            resolve(lib, "eglTerminate", egl.terminate);
  if (!ok) return std::nullopt;
  return egl;
}

std::optional<std::string> query_renderer(const Egl& egl, EglDisplay display) {
  if (egl.bind_api(kEglOpenGlEsApi) == 0) return std::nullopt;
  const std::int32_t config_attrs[] = {kEglSurfaceType, kEglPbufferBit, kEglRenderableType, kEglOpenGlEs2Bit,
                                       kEglNone};
  EglConfig config = nullptr;
  std::int32_t count = 0;
  if (egl.choose_config(display, config_attrs, &config, 1, &count) == 0 || count < 1) return std::nullopt;
  const std::int32_t surface_attrs[] = {kEglWidth, 1, kEglHeight, 1, kEglNone};
  EglSurface surface = egl.create_pbuffer_surface(display, config, surface_attrs);
  const std::int32_t context_attrs[] = {kEglContextClientVersion, 2, kEglNone};
  EglContext context = egl.create_context(display, config, nullptr, context_attrs);
  if (surface == nullptr || context == nullptr) return std::nullopt;
  if (egl.make_current(display, surface, surface, context) == 0) return std::nullopt;

  GlGetString get_string = nullptr;
  if (void* gles = dlopen("libGLESv2.so.2", RTLD_LAZY); gles != nullptr) resolve(gles, "glGetString", get_string);
  if (get_string == nullptr) get_string = reinterpret_cast<GlGetString>(egl.get_proc_address("glGetString"));
  if (get_string == nullptr) return std::nullopt;
  const unsigned char* name = get_string(kGlRenderer);
  if (name == nullptr) return std::nullopt;
  return text::from_utf8_lossy(reinterpret_cast<const char*>(name));
}

std::string own_executable() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The probe child: this program again with QUILLORY_GL_PROBE=1, its output on
// a pipe and nothing else.
std::optional<proc::Child> start_child(const std::string& exe) {
  proc::Command cmd(exe);
  cmd.env(kProbeEnv, "1")
      .stdin_from(proc::Stdio::Null)
      .stdout_to(proc::Stdio::Pipe)
      .stderr_to(proc::Stdio::Null);
  auto child = proc::spawn(cmd);
  if (!child) return std::nullopt;
  return std::move(*child);
}

void kill_and_reap(proc::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

// The line the exited child wrote, or nothing (no line, a read error, or not
// UTF-8). Non-blocking, so that a grandchild that still holds the pipe open
// cannot stall the start.
std::optional<std::string> renderer_line(proc::Fd out) {
  fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) | O_NONBLOCK);
  proc::LineReader lines(std::move(out));
  auto line = lines.next_line();
  if (!line || !*line) return std::nullopt;
  return std::move(**line);
}

struct Probe {
  std::optional<std::string> answer;  // the software renderer's name
  bool timed_out = false;             // killed at the limit
};

// One probe child, waited for at most `limit`.
Probe probe_once(const std::string& exe, std::chrono::milliseconds limit) {
  auto child = start_child(exe);
  if (!child) return {};
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto exited = child->try_wait();
    if (!exited) {
      kill_and_reap(*child);
      return {};
    }
    if (*exited) {
      const auto line = renderer_line(child->take_stdout());
      if (!line) return {};
      return {.answer = classify(*line)};
    }
    if (std::chrono::steady_clock::now() - start >= limit) {
      kill_and_reap(*child);
      return {.answer = std::nullopt, .timed_out = true};
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace

bool probe_child() {
  if (!quillory_base::sys::env(kProbeEnv)) return false;
  auto egl = load_egl();
  if (!egl) return true;
  EglDisplay display = egl->get_display(reinterpret_cast<void*>(kEglDefaultDisplay));
  if (display == nullptr || egl->initialize(display, nullptr, nullptr) == 0) return true;
  auto name = query_renderer(*egl, display);
  egl->terminate(display);
  if (name) {
    std::fputs(name->c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return true;
}

std::optional<std::string> classify(std::string_view output) {
  std::string trimmed(text::trim_ascii(output));
  const std::string lower = text::ascii_lower(trimmed);
  for (auto marker : kSoftwareMarkers) {
    if (lower.find(marker) != std::string::npos) return trimmed;
  }
  return std::nullopt;
}

std::optional<std::string> software_renderer(const ProbeOptions& options) {
  std::string exe = options.executable.empty() ? own_executable() : options.executable;
  if (exe.empty()) return std::nullopt;
  Probe first = probe_once(exe, options.limit);
  if (!first.timed_out) return first.answer;
  auto log = quillory_base::log::get(kTarget);
  log->warn("gl_probe: probe child gave no answer within {} ms and was killed; trying once more for {} ms",
            options.limit.count(), options.retry_limit.count());
  Probe second = probe_once(exe, options.retry_limit);
  if (second.timed_out) {
    log->warn("gl_probe: probe child gave no answer within {} ms either and was killed; the web view keeps "
              "hardware compositing",
              options.retry_limit.count());
  }
  return second.answer;
}

bool nvidia_driver(const char* version_path) {
  struct stat st;
  return stat(version_path, &st) == 0;
}

}  // namespace quillory::gl_probe
