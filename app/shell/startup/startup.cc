#include "app/shell/startup/startup.h"

#include <fstream>
#include <iterator>

#include "app/shell/gl_probe/gl_probe.h"
#include "core/config.h"

namespace quillory::startup {
namespace {

constexpr const char kGdkBackend[] = "GDK_BACKEND";
constexpr const char kSoftwareGl[] = "QUILLORY_SOFTWARE_GL";
constexpr const char kDisableCompositing[] = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr const char kForceAc[] = "QUILLORY_FORCE_AC";
constexpr const char kDisableDmabuf[] = "WEBKIT_DISABLE_DMABUF_RENDERER";

}  // namespace

Probes Probes::real() {
  Probes p;
  p.software_renderer = [] { return gl_probe::software_renderer(); };
  p.nvidia_driver = [] { return gl_probe::nvidia_driver(); };
  return p;
}

VarUpdates webkit_updates(bool accel, bool rk3588, bool nvidia, const Environment& env) {
  VarUpdates out;
  if (!accel || rk3588) {
    const char* var = accel ? kForceAc : kDisableCompositing;
    if (!env.get(var)) out.emplace_back(var, "1");
  }
  if (nvidia && !env.get(kDisableDmabuf)) out.emplace_back(kDisableDmabuf, "1");
  return out;
}

bool is_rk3588(const std::filesystem::path& compatible) {
  std::ifstream in(compatible, std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find("rk3588") != std::string::npos;
}

std::optional<std::filesystem::path> config_path(const Environment& env) {
  std::filesystem::path base;
  if (auto xdg = env.get("XDG_CONFIG_HOME")) {
    base = *xdg;
  } else if (auto home = env.get("HOME")) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "dev.quillory.app" / "config.json";
}

Decision prepare(Environment& env, const Probes& probes) {
  if (!env.get(kGdkBackend)) env.set(kGdkBackend, "x11");
  Decision d;
  d.rk3588 = is_rk3588(probes.device_tree_compatible);
  std::optional<bool> configured;
  if (auto path = config_path(env)) configured = quillory_core::config::Config::load(*path).ui_hardware_accel;
  if (configured) {
    d.accel = *configured;
  } else if (d.rk3588) {
    d.accel = false;
  } else {
    d.probe_ran = true;
    auto software = probes.software_renderer ? probes.software_renderer() : std::nullopt;
    if (software) env.set(kSoftwareGl, *software);
    d.accel = !software;
  }
  d.nvidia = probes.nvidia_driver && probes.nvidia_driver();
  for (const auto& [name, value] : webkit_updates(d.accel, d.rk3588, d.nvidia, env)) env.set(name, value);
  return d;
}

}  // namespace quillory::startup
