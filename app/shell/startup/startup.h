#pragma once

// The process environment that GTK and WebKitGTK need, prepared before either
// is loaded: the X11 back-end of GDK, the RK3588 board check, whether the web
// view may composite with hardware acceleration (from config.json or the GL
// probe) and the WebKitGTK switches that follow.
//
//   quillory::startup::ProcessEnvironment env;
//   quillory::startup::Decision d = quillory::startup::prepare(env, quillory::startup::Probes::real());
//
// Nothing here logs: logging is set up later by the application run.
// Thread: the main thread, while the process has no other thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/startup/environment.h"

namespace quillory::startup {

inline constexpr const char kDeviceTreeCompatiblePath[] = "/proc/device-tree/compatible";

// What start-up asks of the machine; tests put their own answers in.
struct Probes {
  // The device-tree compatible list; its bytes are searched for "rk3588".
  std::filesystem::path device_tree_compatible = kDeviceTreeCompatiblePath;
  // The GL probe: the renderer name when it is a software rasterizer.
  std::function<std::optional<std::string>()> software_renderer;
  std::function<bool()> nvidia_driver;

  // The machine's own answers (GL-probe child, /proc files).
  static Probes real();
};

// The facts carried from one start-up step to the next.
struct Decision {
  bool rk3588 = false;
  bool accel = false;  // may the web view composite with hardware acceleration
  bool nvidia = false;
  bool probe_ran = false;
};

using VarUpdates = std::vector<std::pair<std::string, std::string>>;

// The WebKitGTK variables to set, in order, for these facts. Only variables
// absent from `env` are listed; `env` is not changed.
VarUpdates webkit_updates(bool accel, bool rk3588, bool nvidia, const Environment& env);

// True when the file's bytes contain "rk3588" (case-sensitive); a missing or
// unreadable file means no.
bool is_rk3588(const std::filesystem::path& compatible);

// config.json of the per-user configuration directory: dev.quillory.app under
// XDG_CONFIG_HOME (used as given, even empty), else under $HOME/.config;
// nothing when neither variable is present.
std::optional<std::filesystem::path> config_path(const Environment& env);

// Steps of the entry after the child modes: GDK_BACKEND, the board, the
// configured or probed acceleration, the NVIDIA driver, then the WebKitGTK
// variables (and QUILLORY_SOFTWARE_GL when the probe names a software GL).
Decision prepare(Environment& env, const Probes& probes);

}  // namespace quillory::startup
