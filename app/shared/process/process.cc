#include "app/shared/process/process.h"

#include <cstdlib>

#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::process {
namespace {

constexpr const char kLegacyAvcodec[] = "libavcodec.so.58";  // what app-local FFmpeg builds ship

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path running_exe_dir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

std::string path_text(const fs::path& p) { return quillory_base::text::from_utf8_lossy(p.native()); }

bool is_inside(const fs::path& dir, const fs::path& root) {
  if (root.empty()) return false;
  std::error_code ec;
  const fs::path rel = fs::relative(dir, root, ec);
  return !ec && !rel.empty() && *rel.begin() != "..";
}

}  // namespace

BinPlaces BinPlaces::running() {
  BinPlaces places{.exe_dir = running_exe_dir(), .build_root = QUILLORY_BUILD_ROOT, .build_dirs = {}};
  for (const char* dir : {QUILLORY_BUILD_PROGRAM_DIRS}) places.build_dirs.emplace_back(dir);
  return places;
}

std::string bundled_bin(const std::optional<fs::path>& resource_dir, std::string_view name,
                        const BinPlaces& places) {
  if (resource_dir) {
    if (auto p = *resource_dir / name; is_file(p)) return path_text(p);
    if (auto p = *resource_dir / "resources" / name; is_file(p)) return path_text(p);
  }
  if (auto p = places.exe_dir / name; is_file(p)) return path_text(p);
  if (is_inside(places.exe_dir, places.build_root)) {
    for (const auto& dir : places.build_dirs)
      if (auto p = dir / name; is_file(p)) return path_text(p);
  }
  return std::string(name);
}

std::string gst_launch_bin() {
  if (const auto home = quillory_base::sys::env("HOME")) {
    if (auto p = fs::path(*home) / "quillory-gst-launch"; is_file(p)) return path_text(p);
  }
  return "gst-launch-1.0";
}

RenderLibPaths RenderLibPaths::system() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  return {fs::path("/usr/lib") / (std::string(arch) + "-linux-gnu"), running_exe_dir(), "/dev/mpp_service"};
}

void apply_render_lib_env(Command& cmd, const RenderLibPaths& paths) {
  const auto pref = quillory_base::sys::env("QUILLORY_PREFER_SYSTEM_FFMPEG");
  const std::string_view v = pref.value_or("");
  const bool forced = pref && (v == "1" || v == "on" || v == "true");
  const bool refused = pref && (v == "0" || v == "off" || v == "false");
  if (refused) return;
  if (!forced) {
    const bool app_local = quillory_base::sys::env("APPDIR").has_value() ||
                           is_file(paths.exe_dir / "../lib/Quillory/lib" / kLegacyAvcodec);
    std::error_code ec;
    if (!app_local || !fs::exists(paths.mpp_device, ec)) return;
  }
  if (!is_file(paths.system_lib_dir / kLegacyAvcodec)) return;
  const std::string dir = path_text(paths.system_lib_dir);
  const auto own = quillory_base::sys::env("LD_LIBRARY_PATH");
  cmd.env("LD_LIBRARY_PATH", own && !own->empty() ? dir + ":" + std::string(*own) : dir);
}

void apply_nvidia_prime_env(Command& cmd, const fs::path& driver_file) {
  if (quillory_base::sys::env("__NV_PRIME_RENDER_OFFLOAD")) return;
  std::error_code ec;
  if (!fs::exists(driver_file, ec)) return;
  cmd.env("__NV_PRIME_RENDER_OFFLOAD", "1");
  cmd.env("__GLX_VENDOR_LIBRARY_NAME", "nvidia");
  cmd.env("__VK_LAYER_NV_optimus", "NVIDIA_only");
}

}  // namespace quillory::process
