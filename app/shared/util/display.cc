#include "app/shared/util/display.h"

#include <cstdlib>
#include <string>

#include "app/shared/process/probe.h"
#include "base/sys/sys.h"

namespace quillory::util {
namespace {

}  // namespace

std::optional<DisplaySize> display_size(std::string_view display) {
  process::Command cmd("xrandr");
  cmd.env("DISPLAY", std::string(display.empty() ? std::string_view(kDefaultDisplay) : display));
  return current_screen_size(process::run_for_output(std::move(cmd), kXrandrLimit));
}

std::optional<std::uint32_t> host_panel_hz() {
  if (auto hz = host_hz_override(quillory_base::sys::env(kHostHzEnv))) return hz;
  return current_refresh_hz(process::run_for_output(process::Command("xrandr"), kXrandrLimit));
}

std::uint32_t display_rotation() { return rotation_override(quillory_base::sys::env(kHostRotateEnv)); }

}  // namespace quillory::util
