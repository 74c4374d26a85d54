#include "app/shared/state/app_file.h"

#include "base/sys/sys.h"

namespace quillory::state {

std::filesystem::path app_file(const std::string& name) {
  std::filesystem::path base;
  if (const auto xdg = quillory_base::sys::env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (const auto home = quillory_base::sys::env("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    return std::filesystem::path(".") / name;
  }
  return base / "dev.quillory.app" / name;
}

}  // namespace quillory::state
