#include "app/state/app_file.h"

#include <cstdlib>

namespace quillory::state {

std::filesystem::path app_file(const std::string& name) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::filesystem::path(".") / name;
  }
  return base / "dev.quillory.app" / name;
}

}  // namespace quillory::state
